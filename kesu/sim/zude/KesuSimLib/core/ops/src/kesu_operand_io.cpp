// Operand transfers of GEMM and dot-product nodes (uncompressed, no loop-back).
#include "kesu_operand_io.h"

#include <cstring>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

// A transfer of no bytes touches nothing; its addresses may be those of an
// empty buffer (null), which memcpy must not be given.
void Kesu_HostMemPort::read(void *dst, const u8 *src, size_t bytes)
{
    if (bytes != 0) std::memcpy(dst, src, bytes);
}

void Kesu_HostMemPort::write(u8 *dst, const void *src, size_t bytes)
{
    if (bytes != 0) std::memcpy(dst, src, bytes);
}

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
    Kesu_Interface::remove_k_skip(buf, static_cast<u16>(front), static_cast<u16>(from - kept - front),
                                  static_cast<u8>(8 * bytes), static_cast<u16>(rows), static_cast<u16>(kept));
}

// `n` samples of `bits` bits packed back to back at `buf`, expanded in place to
// their local width.
void expand_in_place(u8 *buf, u32 n, u8 bits, bool is_signed)
{
    const u64 packed = (u64(n) * bits + 7) / 8;
    std::vector<u8> scratch(buf, buf + packed);
    Kesu_Util::unpack_unaligned_data(bits, n, scratch.data(), buf, is_signed);
}

// Output bytes skipped at the start and at the end of every matrix output row
// (8 each when the configuration's skip modes ask; element-wise nodes skip
// samples instead).
void out_skip_bytes(const Kesu_Operator &op, u64 &front, u64 &back)
{
    front = back = 0;
    if (op.m_pCfg == nullptr) return;
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(op.m_pCfg);
    front = 8 * u64(kesu_cfg_field_get_bits(cfg, KESU_CFG_front_skip_mode_out));
    back = 8 * u64(kesu_cfg_field_get_bits(cfg, KESU_CFG_back_skip_mode_out));
}

}  // namespace

bool kesu_weight_shape(const Kesu_Operator &op, Kesu_WeightShape &w)
{
    w = {};
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(&op)) {
        if (c->operationType == CV_SCALING_OP) {
            // Sixteen kernels of four 8-bit taps, read as stored.
            w.rows = 16, w.cols = 4;
            return true;
        }
        if (Kesu_Interface::getWgtSize(c, false) == 0) return false;
        w.rows = c->num_kernels;
        w.cols = static_cast<u32>(u64(c->kernel_padding) + c->kernel_size);
        if (!c->is_DW_conv && c->m_force_slice_mode_on) {
            const u64 k = Kesu_Interface::get_force_slice_wgtsize(c), row = kesu_force_slice_kernel_row(c);
            w.cols = static_cast<u32>(row);
            w.src_kernel_padding = static_cast<u16>(row - k);
            w.subslice = true;
        }
        return true;
    }
    MatrixShape s;
    if (!shape_of(op, s)) return false;
    w.rows = s.wgt_rows, w.cols = s.K, w.front_skip = s.front_K_skip, w.skip = s.K_skip;
    return true;
}

Kesu_RESULT Kesu_MatrixOperandIO::read_input(Kesu_Operator &op, void *inputBuf)
{
    KESU_OP_ENSURE(!op.loopback_on && (op.misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN) == 0 && !op.packed_row_rd,
                   KESU_FAIL, "read_input", "operation type %u input is not a plain matrix read\n", op.operationType);
    return read_input_rows(op, inputBuf, op.inputBuf, op.row_stride_in, m_port);
}

Kesu_RESULT Kesu_MatrixOperandIO::read_input_rows(Kesu_Operator &op, void *inputBuf, const u8 *src, u64 stride,
                                                  Kesu_MemPort &port)
{
    MatrixShape s;
    KESU_OP_ENSURE(shape_of(op, s), KESU_FAIL, "read_input", "operation type %u input is not a plain matrix read\n",
                   op.operationType);
    const bool drop = op.is_act_msb_drop_en || op.is_act_lsb_drop_en;
    const u32 samples = s.K * (drop ? 2 : 1);  // a dropped half counts as a sample in memory
    const u8 w = op.actBitwidth;
    // A row of sub-byte samples may end inside a byte: each row is read at its
    // whole bytes and expanded on its own, so the next row starts aligned.
    const u64 row = (u64(samples) * w + 7) / 8;
    const u64 local_row = u64(samples) * op.actBitwidthLocal / 8;
    if (stride == 0) stride = row;  // rows back to back
    auto *dst = static_cast<u8 *>(inputBuf);
    std::vector<u8> packed(w % 8 != 0 ? row : 0);
    for (u64 r = 0; r < s.rows_in; r++) {
        if (w % 8 == 0) {
            port.read(dst + r * local_row, src + r * stride, row);
            continue;
        }
        port.read(packed.data(), src + r * stride, row);
        Kesu_Util::unpack_unaligned_data(w, samples, packed.data(), dst + r * local_row, op.inputType);
    }
    const u32 sample = op.actBitwidthLocal / 8u * (drop ? 2 : 1);
    compact_rows(dst, s.rows_in, s.K, s.front_K_skip, s.K - s.K_skip, sample);
    if (dynamic_cast<Kesu_GEMM_Op *>(&op) != nullptr) op.row_stride_in_local = static_cast<u32>(row);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_MatrixOperandIO::read_weights(Kesu_Operator &op, void *wgtBuf)
{
    KESU_OP_ENSURE((op.miscCtrlFlags & (3u << 6)) == 0, KESU_FAIL, "read_weights",
                   "operation type %u weights are not a plain matrix read\n", op.operationType);
    return read_weight_rows(op, wgtBuf, op.weightBuf, false, m_port);
}

Kesu_RESULT Kesu_MatrixOperandIO::read_weight_rows(Kesu_Operator &op, void *wgtBuf, const u8 *src, bool decompressed,
                                                   Kesu_MemPort &port)
{
    Kesu_WeightShape s;
    if (!kesu_weight_shape(op, s)) {
        if (dynamic_cast<Kesu_Conv_Op *>(&op) != nullptr) return KESU_SUCCESS;  // a node without weights
        KESU_OP_ERROR("read_weights", "operation type %u weights are not a plain matrix read\n", op.operationType);
        return KESU_FAIL;
    }
    // Weights that were never staged (no copy, no address) cannot be read:
    // the node fails rather than reading from address 0.
    KESU_OP_ENSURE(src != nullptr, KESU_MEMORY_BOUND_ERROR, "read_weights",
                   "operation type %u weights were never staged\n", op.operationType);
    const u8 w = op.wgtBitwidth, wl = op.wgtBitwidthLocal;
    const u64 packed_row = (u64(s.cols) * w + 7) / 8;
    auto *dst = static_cast<u8 *>(wgtBuf) + op.m_wgt_tcm_offset;
    if (op.operationType == CV_SCALING_OP) {
        port.read(dst, src, u64(s.rows) * s.cols);
        return KESU_SUCCESS;
    }
    if (op.weight_interleave_on) {
        // Groups of G rows, each group stored chunk by chunk; groups lie a group
        // stride apart, or back to back when no stride is given. The stride is
        // eight times the row-stride field in bytes: G = 8 rows of one row stride,
        // or G = 16 rows for 4-bit weights, whose field holds twice the row
        // stride. A row count the groups cannot hold leaves no weights to compute
        // with: the node fails.
        const u32 G = w <= 4 ? 16 : 8;
        KESU_OP_ENSURE(s.rows % G == 0 && (u64(s.cols) * w) % 8 == 0, KESU_HW_SPEC_VIOLATION, "read_weights",
                       "%u rows of %u-bit weights cannot be de-interleaved\n", s.rows, w);
        const u64 group = G * (u64(s.cols) * w / 8);
        const u64 stride = (op.row_stride_wgt != 0 && !decompressed) ? u64(op.row_stride_wgt) * 8 : group;
        const u64 groups = s.rows / G;
        std::vector<u8> staged(groups == 0 ? 0 : (groups - 1) * stride + group);
        for (u64 g = 0; g < groups; g++) port.read(staged.data() + g * stride, src + g * stride, group);
        if (Kesu_Util::weights_deinterleave(staged.data(), dst, s.rows, s.cols, w, static_cast<u32>(stride)) != 0)
            return KESU_HW_SPEC_VIOLATION;
        if (w % 8 != 0) expand_in_place(dst, s.rows * s.cols, w, op.weightType);
    } else {
        const u64 stride = (op.row_stride_wgt != 0 && !decompressed) ? op.row_stride_wgt : packed_row;
        const u64 local_row = u64(s.cols) * wl / 8;
        std::vector<u8> row(packed_row);
        for (u64 r = 0; r < s.rows; r++) {
            port.read(row.data(), src + r * stride, packed_row);
            if (w % 8 != 0) Kesu_Util::unpack_unaligned_data(w, s.cols, row.data(), dst + r * local_row, op.weightType);
            else std::memcpy(dst + r * local_row, row.data(), packed_row);
        }
    }
    op.row_stride_wgt_local = s.cols * wl / 8u;
    if (s.subslice) {
        Kesu_Interface::subslice_weight_removal(static_cast<Kesu_Conv_Op *>(&op), dst, s.src_kernel_padding);
        return KESU_SUCCESS;
    }
    // Depth-wise kernels stay one channel each: the operator multiplies each
    // channel with its own kernel.
    if (s.skip != 0) compact_rows(dst, s.rows, s.cols, s.front_skip, s.cols - s.skip, wl / 8u);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_MatrixOperandIO::read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf)
{
    MatrixShape s;
    KESU_OP_ENSURE(shape_of(op, s), KESU_FAIL, "read_bias_scales", "operation type %u has no matrix biases\n",
                   op.operationType);
    const u64 bytes = 4 * u64(s.channels);
    if (Kesu_Interface::getBiasSize(&op) != 0) m_port.read(static_cast<u8 *>(biasBuf) + op.m_bias_tcm_offset, op.biasBuf, bytes);
    if (kesu_scale_buffer_in_use(op.BN_Scaling_mode, op.actv_sel)) {
        m_port.read(static_cast<u8 *>(scaleBuf) + op.m_bias_tcm_offset, op.scaleBuf, bytes);
    }
    return KESU_SUCCESS;
}

bool Kesu_MatrixOperandIO::output_shape(const Kesu_Operator &op, u32 &rows, u32 &samples)
{
    MatrixShape s;
    if (!shape_of(op, s)) return false;
    rows = s.out_rows, samples = s.out_samples;
    return true;
}

u64 Kesu_MatrixOperandIO::output_row_bytes(const Kesu_Operator &op)
{
    u32 rows = 0, samples = 0;
    if (!output_shape(op, rows, samples)) return 0;
    u64 front = 0, back = 0;
    out_skip_bytes(op, front, back);
    const u64 row = (u64(samples) * op.outBitwidth + 7) / 8;
    return row > front + back ? row - front - back : 0;
}

Kesu_RESULT Kesu_MatrixOperandIO::write_output(Kesu_Operator &op, const void *outputBuf)
{
    KESU_OP_ENSURE(!op.out_compression_en, KESU_FAIL, "write_output",
                   "operation type %u output is not a plain matrix write\n", op.operationType);
    if (op.output_write_dis) return KESU_SUCCESS;
    return write_output_rows(op, outputBuf, op.outputBuf, op.row_stride_out, m_port);
}

Kesu_RESULT Kesu_MatrixOperandIO::write_output_rows(Kesu_Operator &op, const void *outputBuf, u8 *dst, u64 stride,
                                                    Kesu_MemPort &port)
{
    u32 rows = 0, samples = 0;
    KESU_OP_ENSURE(output_shape(op, rows, samples), KESU_FAIL, "write_output",
                   "operation type %u output is not a plain matrix write\n", op.operationType);
    const u8 w = op.outBitwidth, wl = op.outBitwidthLocal;
    const u64 local_row = u64(samples) * wl / 8;
    const u64 row = (u64(samples) * w + 7) / 8;
    // Skipped output bytes are left out of every row: a row occupies its
    // computed bytes less the skipped ones from the row start, so the rows stay
    // inside the node's output footprint.
    u64 front = 0, back = 0;
    out_skip_bytes(op, front, back);
    const u64 kept = row > front + back ? row - front - back : 0;
    // A row stride of 0 means rows packed back to back.
    if (stride == 0) stride = kept;
    const auto *src = static_cast<const u8 *>(outputBuf);
    std::vector<u8> packed(row);
    for (u64 r = 0; r < rows; r++) {
        const u8 *from = src + r * local_row;
        if (w % 8 != 0) {
            Kesu_Interface::pack_unaligned_data(w, samples, from, packed.data());
            from = packed.data();
        }
        if (kept != 0) port.write(dst + r * stride, from + front, kept);
    }
    return KESU_SUCCESS;
}
