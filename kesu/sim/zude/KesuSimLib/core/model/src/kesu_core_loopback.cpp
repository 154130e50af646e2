// The previous node's output, looped back inside the core, in the current
// node's input layout.
#include <algorithm>
#include <cstring>

#include "kesu_conv_op.h"
#include "kesu_core.h"
#include "kesu_dotprod_op.h"
#include "kesu_elementwise_op.h"
#include "kesu_gemm_op.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

bool is_conv_family(u8 t)
{
    return t == CONV_OP || t == MAXPOOL_OP || t == AVGPOOL_OP || t == CONV_DEPTHWISE_OP || t == TRANS_CONV_OP ||
           t == DIRECT_POST_PROC_OP || t == CV_FLIP_OP || t == CV_SCALING_OP || t == CV_ROTATION_OP;
}

u32 bytes_of(u32 bits, u32 n) { return static_cast<u32>((u64(bits) * n + 7) / 8); }

}  // namespace

Kesu_RESULT Kesu_Core::loopback_fmt_cast(Kesu_Operator *op, u8 *loopback_buf, u8 *prev_out_buf, u32 bufSize)
{
    const char *fn = "loopback_fmt_cast";
    const Kesu_inter_node_param &p = inter_node_param;
    u32 row_size = 0, rows = 0;
    const u32 wl = op->actBitwidthLocal;
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) {
        row_size = Kesu_Util::get_GEMM_in_row_size(g, static_cast<u8>(wl)) - bytes_of(wl, g->K_skip);
        rows = g->N;
    } else if (const auto *e = dynamic_cast<const Kesu_Elementwise_Op *>(op)) {
        if (e->m_is_softmax_enabled || e->m_layer_norm_en) {
            KESU_OP_ERROR(fn, "Incoming loopback to softmax/layernorm OP not supported\n");
            return KESU_FAIL;
        }
        row_size = bytes_of(wl, e->K) - bytes_of(wl, e->m_K_skip);
        rows = e->N;
    } else if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) {
        row_size = bytes_of(wl, d->K) - bytes_of(wl, d->K_skip);
        rows = d->N;
    }
    const bool prev_conv = is_conv_family(p.prev_op_type);

    if (!p.loopback_fmt_cast_en && !prev_conv) {
        if (op->actBitwidth > 4 || p.prev_op.matrix_state.co_m_pad % 2 == 0) {
            std::memcpy(loopback_buf, prev_out_buf, std::min<u64>(bufSize, outputTCMBuf.size()));
            return KESU_SUCCESS;
        }
        // Packed 4-bit rows with odd padding: one byte of padding dropped per row.
        if (row_size == 0) return KESU_SUCCESS;
        for (u32 r = 0; r < rows && u64(r + 1) * row_size <= bufSize; r++)
            std::memcpy(loopback_buf + u64(r) * row_size, prev_out_buf + u64(r) * (row_size - 1), row_size - 1);
        return KESU_SUCCESS;
    }
    if (!p.loopback_fmt_cast_en && prev_conv && !is_conv_family(op->operationType)) {
        KESU_OP_ERROR(fn, "Wrong Conv-to-Conv loopback without fmt_cast_en\n");
        return KESU_FAIL;
    }
    // Convolution outputs cannot be produced yet, and the layout casts into a
    // convolution input are not modelled: such a node is refused rather than
    // computed on an input that was never filled.
    if (prev_conv || is_conv_family(op->operationType)) {
        KESU_OP_ERROR(fn, "loopback cast from operation type %u to %u not supported\n", p.prev_op_type,
                      op->operationType);
        return KESU_FAIL;
    }
    KESU_OP_ERROR(fn, "WARNING: lb_format_cast_en set for unsupported next job\n");
    return KESU_FAIL;
}
