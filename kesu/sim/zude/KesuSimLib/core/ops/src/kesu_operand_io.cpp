// Operand transfers of GEMM and dot-product nodes (uncompressed, no loop-back).
#include "kesu_operand_io.h"

#include <cstring>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

void Kesu_HostMemPort::read(void *dst, const u8 *src, size_t bytes) { std::memcpy(dst, src, bytes); }

void Kesu_HostMemPort::write(u8 *dst, const void *src, size_t bytes) { std::memcpy(dst, src, bytes); }

namespace {

// The matrix geometry both operators share.
struct MatrixShape {
    u32 rows_in = 0;        // input rows
    u32 K = 0;              // samples per row, skips included
    u32 K_skip = 0, front_K_skip = 0;
    u32 wgt_rows = 0;       // weight rows as stored
    u32 out_rows = 0, out_samples = 0;  // output rows and samples per row
    u32 channels = 0;       // biases and scales
};

bool shape_of(const Kesu_Operator &op, MatrixShape &s)
{
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(&op)) {
        s.rows_in = g->N, s.K = g->K, s.K_skip = g->K_skip, s.front_K_skip = g->front_K_skip;
        s.wgt_rows = (g->m_padding != 0 && g->weight_interleave_on) ? g->M + g->m_padding : g->M;
        s.out_rows = g->gemm_trans_en ? g->M : g->N;
        s.out_samples = g->gemm_trans_en ? g->N : g->M;
        s.channels = g->M;
        return true;
    }
    if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(&op)) {
        s.rows_in = d->N, s.K = d->K, s.K_skip = d->K_skip, s.front_K_skip = d->front_K_skip;
        s.wgt_rows = d->N, s.out_rows = 1, s.out_samples = d->N, s.channels = d->N;
        return true;
    }
    return false;
}

// Keeps samples [front, front + kept) of every row of `from` samples of
// `bytes` bytes each, rows packed back to back, in place.
void compact_rows(u8 *buf, u32 rows, u32 from, u32 front, u32 kept, u32 bytes)
{
    if (kept == from) return;
    for (u64 r = 0; r < rows; r++) std::memmove(buf + r * kept * bytes, buf + (r * from + front) * bytes, u64(kept) * bytes);
}

// `n` samples of `bits` bits packed back to back at `buf`, expanded in place to
// their local width.
void expand_in_place(u8 *buf, u32 n, u8 bits, bool is_signed)
{
    const u64 packed = (u64(n) * bits + 7) / 8;
    std::vector<u8> scratch(buf, buf + packed);
    Kesu_Util::unpack_unaligned_data(bits, n, scratch.data(), buf, is_signed);
}

}  // namespace

Kesu_RESULT Kesu_MatrixOperandIO::read_input(Kesu_Operator &op, void *inputBuf)
{
    MatrixShape s;
    if (!shape_of(op, s) || op.loopback_on || (op.misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN) || op.packed_row_rd) {
        KESU_OP_ERROR("read_input", "operation type %u input is not a plain matrix read\n", op.operationType);
        return KESU_FAIL;
    }
    const bool drop = op.is_act_msb_drop_en || op.is_act_lsb_drop_en;
    const u64 row_bits = u64(op.actBitwidth) * s.K * (drop ? 2 : 1);
    if (row_bits % 8 != 0) {
        KESU_OP_ERROR("read_input", "rows of %llu bits do not end on a byte\n", static_cast<unsigned long long>(row_bits));
        return KESU_FAIL;
    }
    const u64 row = row_bits / 8;
    const u64 stride = op.row_stride_in != 0 ? op.row_stride_in : row;
    auto *dst = static_cast<u8 *>(inputBuf);
    for (u64 r = 0; r < s.rows_in; r++) m_port.read(dst + r * row, op.inputBuf + r * stride, row);
    if (op.actBitwidth % 8 != 0) expand_in_place(dst, s.rows_in * s.K, op.actBitwidth, op.inputType);
    const u32 sample = op.actBitwidthLocal / 8u * (drop ? 2 : 1);
    compact_rows(dst, s.rows_in, s.K, s.front_K_skip, s.K - s.K_skip, sample);
    if (dynamic_cast<Kesu_GEMM_Op *>(&op) != nullptr) op.row_stride_in_local = static_cast<u32>(row);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_MatrixOperandIO::read_weights(Kesu_Operator &op, void *wgtBuf)
{
    MatrixShape s;
    if (!shape_of(op, s) || (op.miscCtrlFlags & (3u << 6)) != 0) {
        KESU_OP_ERROR("read_weights", "operation type %u weights are not a plain matrix read\n", op.operationType);
        return KESU_FAIL;
    }
    const u8 w = op.wgtBitwidth, wl = op.wgtBitwidthLocal;
    const u64 packed_row = (u64(s.K) * w + 7) / 8;
    auto *dst = static_cast<u8 *>(wgtBuf) + op.m_wgt_tcm_offset;
    if (op.weight_interleave_on) {
        // Groups of G rows, each group stored chunk by chunk; groups lie a group
        // stride apart, or back to back when no stride is given.
        const u32 G = w <= 4 ? 16 : 8;
        if (s.wgt_rows % G != 0 || (u64(s.K) * w) % 8 != 0) {
            KESU_OP_ERROR("read_weights", "%u rows of %u-bit weights cannot be de-interleaved\n", s.wgt_rows, w);
            return KESU_FAIL;
        }
        const u64 group = G * (u64(s.K) * w / 8);
        const u64 stride = op.row_stride_wgt != 0 ? u64(op.row_stride_wgt) / 2 : group;
        const u64 groups = s.wgt_rows / G;
        std::vector<u8> src(groups == 0 ? 0 : (groups - 1) * stride + group);
        for (u64 g = 0; g < groups; g++) m_port.read(src.data() + g * stride, op.weightBuf + g * stride, group);
        Kesu_Util::weights_deinterleave(src.data(), dst, s.wgt_rows, s.K, w, static_cast<u32>(stride));
        if (w % 8 != 0) expand_in_place(dst, s.wgt_rows * s.K, w, op.weightType);
    } else {
        const u64 stride = op.row_stride_wgt != 0 ? op.row_stride_wgt : packed_row;
        const u64 local_row = u64(s.K) * wl / 8;
        std::vector<u8> row(packed_row);
        for (u64 r = 0; r < s.wgt_rows; r++) {
            m_port.read(row.data(), op.weightBuf + r * stride, packed_row);
            if (w % 8 != 0) Kesu_Util::unpack_unaligned_data(w, s.K, row.data(), dst + r * local_row, op.weightType);
            else std::memcpy(dst + r * local_row, row.data(), packed_row);
        }
    }
    op.row_stride_wgt_local = s.K * wl / 8u;
    compact_rows(dst, s.wgt_rows, s.K, s.front_K_skip, s.K - s.K_skip, wl / 8u);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_MatrixOperandIO::read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf)
{
    MatrixShape s;
    if (!shape_of(op, s)) {
        KESU_OP_ERROR("read_bias_scales", "operation type %u has no matrix biases\n", op.operationType);
        return KESU_FAIL;
    }
    const u64 bytes = 4 * u64(s.channels);
    if (Kesu_Interface::getBiasSize(&op) != 0) m_port.read(static_cast<u8 *>(biasBuf) + op.m_bias_tcm_offset, op.biasBuf, bytes);
    if (kesu_scale_buffer_in_use(op.BN_Scaling_mode, op.actv_sel)) {
        m_port.read(static_cast<u8 *>(scaleBuf) + op.m_bias_tcm_offset, op.scaleBuf, bytes);
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_MatrixOperandIO::write_output(Kesu_Operator &op, const void *outputBuf)
{
    MatrixShape s;
    if (!shape_of(op, s) || op.out_compression_en) {
        KESU_OP_ERROR("write_output", "operation type %u output is not a plain matrix write\n", op.operationType);
        return KESU_FAIL;
    }
    if (op.output_write_dis) return KESU_SUCCESS;
    const u8 w = op.outBitwidth, wl = op.outBitwidthLocal;
    const u64 local_row = u64(s.out_samples) * wl / 8;
    const u64 row = (u64(s.out_samples) * w + 7) / 8;
    // A row stride of 0 means rows packed back to back.
    const u64 stride = op.row_stride_out != 0 ? op.row_stride_out : row;
    const auto *src = static_cast<const u8 *>(outputBuf);
    std::vector<u8> packed(row);
    for (u64 r = 0; r < s.out_rows; r++) {
        const u8 *from = src + r * local_row;
        if (w % 8 != 0) {
            Kesu_Interface::pack_unaligned_data(w, s.out_samples, from, packed.data());
            from = packed.data();
        }
        m_port.write(op.outputBuf + r * stride, from, row);
    }
    return KESU_SUCCESS;
}
