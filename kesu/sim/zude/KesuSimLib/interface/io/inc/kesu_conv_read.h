// Input reads of convolution-family nodes: rows of a circular buffer,
// channel-interleaved (optionally in sub-slice mode) or channel-sliced,
// expanded to the local width, with force-padding channels appended to each
// pixel; or the previous node's output looped back.
#pragma once

#include "kesu_conv_op.h"
#include "kesu_operand_io.h"

// Bytes the read may write into the core's input buffer: the operator's local
// input size, or more when its rows hold more than that size says (the read
// warns and still places every row).
u32 kesu_conv_input_staging_size(const Kesu_Conv_Op &op);

// Reads the input of `op` from `src` (rows `src_stride` bytes apart) or, when
// `loopback` is given, from the previous node's output in this node's layout,
// into `dst` (at least kesu_conv_input_staging_size bytes). Grouped
// convolutions with channel-interleaved input and transposed convolutions are
// refused (KESU_FAIL, with a message).
Kesu_RESULT kesu_conv_read_input(Kesu_Conv_Op &op, u8 *dst, const u8 *src, u32 src_stride, const u8 *loopback,
                                 Kesu_MemPort &port);
