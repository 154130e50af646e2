// Write-back of convolution-family outputs: channel slices or channel-first
// rows, padding channels dropped, rows of a circular buffer, optional BFMC v3
// compression. Every byte goes through the memory port.
#pragma once

#include "kesu_conv_op.h"
#include "kesu_operand_io.h"

// Writes the local output (channel-interleaved rows of Co channels of
// outBitwidthLocal bits) of a convolution-family operator to its outputBuf.
// A slice stride too small for its slice is a hardware-spec violation (6):
// the node fails and nothing is written.
Kesu_RESULT kesu_conv_write_output(Kesu_Conv_Op &op, const u8 *local, Kesu_MemPort &port);

// Cuts channel-interleaved rows (Y rows of X pixels of `num_chans` samples of
// `bitwidth` bits, byte-aligned, row_stride_src apart) into channel slices of
// 8 channels (4 for 9 to 16 bits), slice_stride apart within rows
// row_stride_dst apart.
void kesu_conv_channel_slice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth, u32 row_stride_src,
                             u32 slice_stride, u32 row_stride_dst);
