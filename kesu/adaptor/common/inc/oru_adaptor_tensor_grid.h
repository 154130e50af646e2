// The element bytes of a tensor (not its row or slice padding) as a grid of
// contiguous pieces, for the HAL checks that the bytes an op's nodes write
// cover the op's output.
#pragma once

#include "kesu_hal_node_spans.h"
#include "oru_tensor.h"

// Its dims (a channel-sliced tensor's in their five places) ordered by
// stride, the packed innermost run and the levels contiguous with it merged
// into one piece, from the tensor's data address. False for a type the table
// lacks, an unusable rank, an empty or broadcast dim or a layout of more than
// three strided levels. A layout that lays elements over each other gives
// one piece of all the tensor's bytes (its dense size).
bool oru_adaptor_element_grid(const oru_tensor_offline *t, kesu_hal_byte_grid *g);

// Bytes a layer's tensor occupies from its data address, as the HAL's reach
// and size checks bound its nodes: the recorded size, or the dense size of
// its dims when that is larger (a compressed activation as any other: never
// its recorded size alone, which may be 0; a compressed constant is the
// stream the model holds, its recorded size). A model input or output lives in the
// caller's buffer of the run, which is held only to the dense size of its
// dims: its nodes must stay inside those bytes, whatever the descriptor
// records.
uint64_t oru_adaptor_tensor_bytes(const oru_tensor_offline *t);
