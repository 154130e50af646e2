// Tensor interface of the simulated core: moves tensors between simulated
// memory and the core's staging buffers. Stateless.
#pragma once

#include "kesu_sim_types.h"

class Kesu_Operator;
class Kesu_Conv_Op;

class Kesu_Interface {
public:
    Kesu_Interface() {}

    // Bytes each operand of an operator occupies in the core's staging buffers
    // (local layout). Operators of a family without its own sizes answer 0.
    static u32 getInputSize(const Kesu_Operator *op);
    static u32 getOutputSize(const Kesu_Operator *op);
    // `expanded` asks for depth-wise convolution weights in their expanded form.
    static u32 getWgtSize(const Kesu_Operator *op, bool expanded);
    static u32 getBiasSize(const Kesu_Operator *op);
    static u32 getBnSize(const Kesu_Operator *op);

    // Packs n expanded samples (one per byte for w < 8, one per 16-bit word for
    // w 9..15) into the little-endian bit stream, writing exactly
    // ceil(n * w / 8) bytes. Other widths write nothing (callers copy them).
    static void pack_unaligned_data(u8 w, u32 n, const void *in, void *out);

    // Strided row copy: each row copies row_bytes, then src advances by
    // src_step + extra_src_step and dst by dst_step + extra_dst_step.
    static void copy_matrix(u8 *dst, const u8 *src, s32 rows, u32 row_bytes, u32 dst_step, u32 src_step,
                            u32 extra_src_step, u32 extra_dst_step);

    // Keeps `kept` samples of `bits` bits after `front` skipped ones of every
    // row of front + kept + back samples, rows packed back to back, in place.
    static void remove_k_skip(u8 *rows, u16 front, u16 back, u8 bits, u16 num_rows, u16 kept);

    // ---- convolution kernel reshaping (library kesu_sim_ops) -------------

    // Samples per kernel of a convolution in force-slice mode: a full input
    // slice per kernel pixel, rounded up to the kernel-row granule.
    static u32 get_force_slice_wgtsize(const Kesu_Conv_Op *op);
    // Kernels stored with a full input slice per pixel (and src_kernel_padding
    // samples after each kernel) keep the first Ci channels of every pixel and
    // end with the operator's kernel padding; row_stride_wgt_local follows.
    static void subslice_weight_removal(Kesu_Conv_Op *op, void *weights, u16 src_kernel_padding);
    // Depth-wise kernels (one channel each) expanded in place to full kernels
    // over every channel, zeros outside their own channel. `weights` must hold
    // num_kernels x num_kernels x (kernel_size + kernel_padding) samples.
    static void DW_Conv_expand_weights(Kesu_Conv_Op *op, void *weights);

    // ---- loop-back layout casts (library kesu_sim_io) --------------------

    // Y rows of a convolution output (source stride apart) to a matrix
    // (destination stride apart), cut into channel slices unless the tensor has
    // at most one slice or is channel-first. 0, or 1 (with a message) when the
    // destination stride is not slice stride x slices.
    static int conv_tensor2matrix(u8 *tensor, u8 *matrix, u16 Y, u16 X, u16 channels, u16 bits, u32 src_stride,
                                  u32 dst_stride, u32 slice_stride, u8 channel_first);
    // Matrix rows to tensor rows: min(source stride, destination row size)
    // bytes a row, written in slices of cast_slice_size bytes when there are
    // several. Always 0.
    static int conv_matrix2tensor(u8 *matrix, u8 *tensor, u16 rows, u16 columns, u16 padding, u16 bits,
                                  u32 src_stride, u32 cast_slice_size, u32 dst_row_size, u32 dst_stride);
    // Keeps the first `kept` of `channels` channels of each of X x Y pixels, in
    // place. Always 0.
    static int remove_Co_pad_local_output(u8 *tensor, u8 bits, u16 channels, u16 kept, u16 X, u16 Y);
};
