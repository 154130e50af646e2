// The previous node's output, looped back inside the core, in the current
// node's input layout.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kesu_conv_op.h"
#include "kesu_core.h"
#include "kesu_deconv_op.h"
#include "kesu_interface.h"
#include "kesu_dotprod_op.h"
#include "kesu_elementwise_op.h"
#include "kesu_gemm_op.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

bool is_conv_family(u8 t) { return kesu_op_is_tensor_in(t); }

u32 bytes_of(u32 bits, u32 n) { return static_cast<u32>((u64(bits) * n + 7) / 8); }

// Bytes of one pixel slice of a width: 4 up to 4 bits, 4 samples of 9 to 16
// bits, 8 samples otherwise.
u32 slice_pixel_bytes(u32 bits)
{
    if (bits <= 4) return 4;
    if (bits > 8 && bits <= 16) return (bits + 7) / 8 * 4;
    return (bits + 7) / 8 * 8;
}

// The bytes Kesu_Conv_Op::conv_actv_channel_slice reads from its source
// (`src`) and writes to its destination (`dst`) for Y rows of X pixels of
// `chans` channels: whole slices of each pixel at `slice` bytes apart in the
// destination, or the packed row as it is when the pixel is one slice or less.
struct SliceExtent {
    u64 src = 0, dst = 0;
};
SliceExtent channel_slice_extent(u32 chans, u32 X, u32 Y, u32 bits, u64 src_stride, u64 slice, u64 dst_stride)
{
    SliceExtent e;
    if (Y == 0) return e;
    const u64 S = kesu_chans_per_slice(bits);
    if (chans <= S) {
        const u64 row = (u64(chans) * X * bits + 7) / 8;
        if (row == 0) return e;
        e.src = (Y - 1) * src_stride + row;
        e.dst = (Y - 1) * dst_stride + row;
        return e;
    }
    const u64 E = S * bits / 8, pixel = u64(chans) * bits / 8, slices = chans / S;
    if (X == 0 || E == 0) return e;
    e.src = (Y - 1) * src_stride + (X - 1) * pixel + slices * E;
    e.dst = (Y - 1) * dst_stride + (slices - 1) * slice + X * E;
    return e;
}

bool to_matrix_allowed(u8 type, u8 format) { return kesu_loopback_to_matrix_allowed(type, format); }

}  // namespace

Kesu_RESULT Kesu_Core::loopback_fmt_cast(Kesu_Operator *op, u8 *loopback_buf, u8 *prev_out_buf, u32 bufSize)
{
    const char *fn = "loopback_fmt_cast";
    const Kesu_inter_node_param &p = inter_node_param;
    u32 row_size = 0, rows = 0, slice_size = 0;
    const u32 wl = op->actBitwidthLocal;
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) {
        row_size = Kesu_Util::get_GEMM_in_row_size(g, static_cast<u8>(wl)) - bytes_of(wl, g->K_skip);
        rows = g->N;
    } else if (const auto *e = dynamic_cast<const Kesu_Elementwise_Op *>(op)) {
        KESU_OP_ENSURE(!e->m_is_softmax_enabled && !e->m_layer_norm_en, KESU_FAIL, fn,
                       "Incoming loopback to softmax/layernorm OP not supported\n");
        row_size = bytes_of(wl, e->K) - bytes_of(wl, e->m_K_skip);
        rows = e->N;
    } else if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) {
        row_size = bytes_of(wl, d->K) - bytes_of(wl, d->K_skip);
        rows = d->N;
    } else if (const auto *dc = dynamic_cast<const Kesu_Deconv_Op *>(op)) {
        row_size = Kesu_Util::get_deconv_in_row_size(dc, false);
        slice_size = dc->m_deconv_slice_stride_in_local;
    } else if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) {
        row_size = Kesu_Util::get_conv_in_row_size(c, false);
        slice_size = c->m_slice_stride_in_local;
    }
    const bool prev_conv = is_conv_family(p.prev_op_type);

    if (!p.loopback_fmt_cast_en && !prev_conv) {
        if (op->actBitwidth > 4 || p.prev_op.matrix_state.co_m_pad % 2 == 0) {
            // A node that reads no input bytes has an empty loopback buffer
            // (no storage at all): nothing is copied.
            const u64 n = std::min<u64>(bufSize, outputTCMBuf.size());
            if (n != 0) std::memcpy(loopback_buf, prev_out_buf, n);
            return KESU_SUCCESS;
        }
        // Packed 4-bit rows with odd padding: one byte of padding dropped per row.
        if (row_size == 0) return KESU_SUCCESS;
        for (u32 r = 0; r < rows && u64(r + 1) * row_size <= bufSize; r++)
            std::memcpy(loopback_buf + u64(r) * row_size, prev_out_buf + u64(r) * (row_size - 1), row_size - 1);
        return KESU_SUCCESS;
    }
    auto *conv = dynamic_cast<Kesu_Conv_Op *>(op);
    auto *deconv = dynamic_cast<Kesu_Deconv_Op *>(op);
    const kesu_conv_state &cs = p.prev_op.conv_state;
    u32 prev_stride = p.row_stride_out_local;
    // Padding channels of the previous output are dropped in place.
    auto drop_padding = [&] {
        if (cs.Co == cs.Co_without_padding) return;
        Kesu_Interface::remove_Co_pad_local_output(prev_out_buf, p.outBitwidthLocal, cs.Co, cs.Co_without_padding,
                                                   cs.Xo, cs.Yo);
        prev_stride = static_cast<u32>(u64(cs.Co_without_padding) * cs.Xo * p.outBitwidthLocal / 8);
    };

    if (!p.loopback_fmt_cast_en && prev_conv) {
        KESU_OP_ENSURE(conv != nullptr, KESU_FAIL, fn, "Wrong Conv-to-Conv loopback without fmt_cast_en\n");
        drop_padding();
        const u64 bytes = u64(cs.Yo) * prev_stride;
        const u64 rows_in = deconv ? deconv->m_im_y : conv->Yi;
        auto copy = [&] {
            KESU_OP_ENSURE(bytes == rows_in * row_size && bytes <= bufSize, KESU_FAIL, fn,
                           "Loopback copy buf size mismatch\n");
            if (bytes != 0) std::memcpy(loopback_buf, prev_out_buf, bytes);
            return KESU_SUCCESS;
        };
        if (cs.channel_first_out_en && !conv->is_group_conv) {
            conv->in_chan_slice_first = 0;
            return copy();
        }
        conv->in_chan_slice_first = 1;
        if (op->operationType == CV_SCALING_OP || conv->sub_slice_mode) return copy();
        const u64 S = kesu_chans_per_slice(p.outBitwidthLocal);
        // The sliced rows land prev_stride apart: every byte the cast writes
        // must lie in the temporary, every byte it reads in the previous
        // output.
        const SliceExtent ext = channel_slice_extent(cs.Co_without_padding, cs.Xo, cs.Yo, p.outBitwidthLocal,
                                                     prev_stride, slice_size, prev_stride);
        KESU_OP_ENSURE(u64(cs.Yo) * row_size <= bufSize && u64(cs.Co_without_padding / S) * slice_size <= row_size &&
                           ext.dst <= bufSize &&
                           (prev_out_buf != outputTCMBuf.data() || ext.src <= outputTCMBuf.size()),
                       KESU_FAIL, fn, "Loopback copy buf size mismatch\n");
        Kesu_Conv_Op::conv_actv_channel_slice(loopback_buf, prev_out_buf, cs.Co_without_padding, cs.Xo, cs.Yo,
                                              p.outBitwidthLocal, prev_stride, slice_size, prev_stride);
        return KESU_SUCCESS;
    }
    if (prev_conv) {
        // Tensor to matrix. A successor that cannot take the cast would
        // compute on an input never filled: the node is refused.
        KESU_OP_ENSURE(to_matrix_allowed(op->operationType, p.loopback_format), KESU_FAIL, fn,
                       "WARNING: lb_format_cast_en set for unsupported 2nd job, loopback_format %u\n",
                       p.loopback_format);
        drop_padding();
        KESU_OP_ENSURE(rows != 0 && u64(cs.Yo) * row_size <= bufSize, KESU_FAIL, fn,
                       "Loopback copy buf size mismatch\n");
        const int rc = Kesu_Interface::conv_tensor2matrix(prev_out_buf, loopback_buf, cs.Yo, cs.Xo,
                                                          cs.Co_without_padding, p.outBitwidthLocal, prev_stride,
                                                          row_size, cs.slice_stride_out_local_BW,
                                                          cs.channel_first_out_en);
        return rc != 0 ? KESU_FAIL : KESU_SUCCESS;
    }
    // Matrix to tensor.
    KESU_OP_ENSURE(conv != nullptr, KESU_FAIL, fn, "WARNING: lb_format_cast_en set for unsupported next job\n");
    const kesu_matrix_state &ms = p.prev_op.matrix_state;
    u32 dst_stride = conv->row_stride_in_local, cast_slice = 0;
    if (deconv != nullptr) {
        cast_slice = conv->sub_slice_mode ? 0 : deconv->m_im_x * slice_pixel_bytes(op->actBitwidth);
        dst_stride = deconv->m_deconv_row_stride_in_local;
        KESU_OP_ENSURE(dst_stride >= row_size && p.row_stride_out_local >= row_size, KESU_FAIL, fn,
                       "Op2 row_size_in_bytes %u > op1/op2 row stride local\n", row_size);
    } else {
        cast_slice = conv->sub_slice_mode ? 0 : conv->Xi * slice_pixel_bytes(wl);
        KESU_OP_ENSURE((dst_stride >= row_size && p.row_stride_out_local >= row_size) || op->actBitwidth <= 7,
                       KESU_FAIL, fn, "Op2 row_size_in_bytes %u > op1/op2 row stride local\n", row_size);
    }
    // The rows written must stay inside the temporary.
    const u64 per_row = cast_slice != 0 && row_size > cast_slice
                            ? (u64(row_size) + cast_slice - 1) / cast_slice * cast_slice
                            : dst_stride;
    KESU_OP_ENSURE(u64(ms.rows) * per_row <= bufSize, KESU_FAIL, fn, "Loopback copy buf size mismatch\n");
    Kesu_Interface::conv_matrix2tensor(prev_out_buf, loopback_buf, static_cast<u16>(ms.rows),
                                       static_cast<u16>(ms.cols), ms.co_m_pad, p.outBitwidthLocal,
                                       p.row_stride_out_local, cast_slice, row_size, dst_stride);
    if (deconv != nullptr) return KESU_SUCCESS;
    const u32 S = (op->actBitwidth > 8 && op->actBitwidth <= 16) ? 4 : 8;
    if (!conv->in_chan_slice_first && conv->Ci > S) {
        // The cast cannot lay the rows out as this input: the node fails
        // rather than read the loop-back buffer in another layout.
        KESU_OP_ERROR(fn, "LB - Matrix to Tensor casting, Op2/conv input must be channel slice first format\n");
        return KESU_FAIL;
    } else if (op->operationType == CV_SCALING_OP && conv->in_chan_slice_first && !conv->sub_slice_mode) {
        const u64 n = u64(conv->Yi) * conv->row_stride_in_local;
        std::vector<u8> tmp(n, 0);
        Kesu_Conv_Op::conv_actv_channel_deslice(tmp.data(), loopback_buf, conv->Ci, conv->Xi, conv->Yi, wl,
                                                conv->row_stride_in_local, conv->m_slice_stride_in_local,
                                                conv->row_stride_in_local);
        if (std::min<u64>(n, bufSize) != 0) std::memcpy(loopback_buf, tmp.data(), std::min<u64>(n, bufSize));
    }
    return KESU_SUCCESS;
}
