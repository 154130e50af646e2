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

// The bytes a tensor flagged compressed takes from its data address: the
// room its streams may need whatever the data (the whole tensor as one
// stream, or one stream per row of its last dim, each from its row's place,
// rows a row stride apart or back to back), never less than the plain bytes
// of its dims nor than its recorded size. Every check that bounds such a
// tensor (its relocation, the layers' reach) takes this figure.
uint64_t oru_adaptor_compressed_extent(const oru_tensor_offline *t);
