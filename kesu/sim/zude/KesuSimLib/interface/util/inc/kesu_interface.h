// Tensor interface of the simulated core: moves tensors between simulated
// memory and the core's staging buffers. Stateless.
#pragma once

#include "kesu_sim_types.h"

class Kesu_Operator;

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
};
