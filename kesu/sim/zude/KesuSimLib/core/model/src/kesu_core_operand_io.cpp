// Element-wise operand transfers; other operators go to the tensor interface.
#include "kesu_core_operand_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kesu_interface.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Reads `rows` rows of `samples` samples of `w` bits, `stride` bytes apart
// (0: back to back), expanded to the local width `wl`.
void read_rows(u8 *dst, const u8 *src, u32 rows, u32 samples, u8 w, u8 wl, u64 stride, bool is_signed,
               Kesu_MemPort &port)
{
    const u64 row = (u64(samples) * w + 7) / 8, local_row = u64(samples) * wl / 8;
    if (stride == 0) stride = row;
    std::vector<u8> packed(row);
    for (u32 r = 0; r < rows; r++) {
        if (w % 8 == 0) {
            port.read(dst + r * local_row, src + r * stride, row);
            continue;
        }
        port.read(packed.data(), src + r * stride, row);
        Kesu_Util::unpack_unaligned_data(w, samples, packed.data(), dst + r * local_row, is_signed);
    }
}

u32 fifo_entries(const Kesu_Elementwise_Op &op)
{
    if (op.m_elem_wgt_broadcast_en) return op.m_elem_wgt_rpt_row ? op.kept() : op.N;
    if (op.m_elementwise_const_enable) return op.N;
    if (op.m_is_gemm_diag_op) return op.kept();
    return op.N * op.kept();
}

bool uses_scale(const Kesu_Operator &op) { return kesu_scale_buffer_in_use(op.BN_Scaling_mode, op.actv_sel); }

}  // namespace

u32 Kesu_CoreOperandIO::elem_input_size(const Kesu_Elementwise_Op &op)
{
    return static_cast<u32>(u64(op.N) * op.K * op.actBitwidthLocal / 8);
}

u32 Kesu_CoreOperandIO::elem_weight_size(const Kesu_Elementwise_Op &op)
{
    const u64 samples = op.m_local_buf_en ? std::max<u64>(fifo_entries(op), 64) : u64(op.N) * op.K;
    return static_cast<u32>(samples * std::max<u32>(op.wgtBitwidthLocal, 16) / 8);
}

u32 Kesu_CoreOperandIO::elem_output_size(const Kesu_Elementwise_Op &op)
{
    return static_cast<u32>(u64(op.N) * op.K * 4);
}

// One bias and one scale word per column of the whole row, skipped columns
// included, as memory holds them: post-processing passes over the words of
// the front skip and takes the kept columns' words after them.
u32 Kesu_CoreOperandIO::elem_bias_size(const Kesu_Elementwise_Op &op) { return op.bias_on ? 4 * op.K : 0; }

u32 Kesu_CoreOperandIO::elem_scale_size(const Kesu_Elementwise_Op &op) { return uses_scale(op) ? 4 * op.K : 0; }

Kesu_RESULT Kesu_CoreOperandIO::read_input(Kesu_Operator &o, void *inputBuf)
{
    auto *op = dynamic_cast<Kesu_Elementwise_Op *>(&o);
    if (op == nullptr) return Kesu_TensorOperandIO::read_input(o, inputBuf);
    auto *dst = static_cast<u8 *>(inputBuf);
    if (m_lb != nullptr) {
        // The loop-back cast left the previous output as packed kept rows.
        std::memcpy(dst, m_lb, u64(op->N) * op->m_in1_row_size);
        return KESU_SUCCESS;
    }
    if (op->inputBuf == nullptr) return KESU_FAIL;
    // N rows of K samples `stride` bytes apart, expanded, then stripped of
    // their skipped samples.
    auto rows_from = [&](const u8 *src, u64 stride, Kesu_MemPort &port) {
        read_rows(dst, src, op->N, op->K, op->actBitwidth, op->actBitwidthLocal, stride, op->inputType, port);
        Kesu_Interface::remove_k_skip(dst, op->m_front_K_skip, static_cast<u16>(op->m_K_skip - op->m_front_K_skip),
                                      op->actBitwidthLocal, static_cast<u16>(op->N), static_cast<u16>(op->kept()));
        return KESU_SUCCESS;
    };
    if (op->misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN) {
        // Compressed rows (softmax and layer norm read theirs here too): each
        // row's stream is decoded up to the row's last kept sample first (the
        // back skip is dropped unread, as a writer need not encode it).
        const u64 row = (u64(op->K) * op->actBitwidth + 7) / 8;
        const u64 used = (u64(op->m_front_K_skip + op->kept()) * op->actBitwidth + 7) / 8;
        const u64 stride = op->row_stride_in != 0 ? op->row_stride_in : row;
        return read_compressed_rows(*op, op->N, row, std::min(used, row), stride,
                                    [&](const u8 *plain, Kesu_MemPort &port) {
            return rows_from(plain, stride, port);
        });
    }
    return rows_from(op->inputBuf, op->row_stride_in, m_port);
}

Kesu_RESULT Kesu_CoreOperandIO::read_weights(Kesu_Operator &o, void *wgtBuf)
{
    auto *op = dynamic_cast<Kesu_Elementwise_Op *>(&o);
    if (op == nullptr) return Kesu_TensorOperandIO::read_weights(o, wgtBuf);
    auto *dst = static_cast<u8 *>(wgtBuf) + op->m_wgt_tcm_offset;
    // Softmax and layer norm prepare their second operand from the input.
    if (op->m_is_softmax_enabled || op->m_layer_norm_en) return KESU_SUCCESS;
    if (op->m_local_buf_en) {
        kesu_elem_read_local_fifo(dst, m_fifo, fifo_entries(*op));
        op->wgtBitwidthLocal = 16;
        return KESU_SUCCESS;
    }
    const Kesu_ElemWeightShape s =
        kesu_elem_weight_shape(op->operationType, op->N, op->K, op->m_elementwise_const_enable, false,
                               op->m_elem_wgt_broadcast_en, op->m_elem_wgt_rpt_row);
    if (s.rows == 0 || s.columns == 0) return KESU_SUCCESS;
    KESU_OP_ENSURE(op->weightBuf != nullptr, KESU_MEMORY_BOUND_ERROR, "read_weights",
                   "operation type %u weights were never staged\n", op->operationType);
    const u32 mode = (op->miscCtrlFlags >> 6) & 3;
    if (mode == KESU_DBNC_COMPRESSION || mode == KESU_BFMC_V3_COMPRESSION) {
        // Compressed weights decode to packed rows back to back.
        const u64 row = (u64(s.columns) * op->wgtBitwidth + 7) / 8;
        const u8 *plain = nullptr;
        const Kesu_RESULT rc = decode_weights(*op, u64(s.rows) * row, plain);
        if (rc != KESU_SUCCESS) return rc;
        Kesu_HostMemPort host;
        read_rows(dst, plain, s.rows, s.columns, op->wgtBitwidth, op->wgtBitwidthLocal, row, op->weightType, host);
    } else {
        // Of staged weights only the node's weight footprint is there: rows
        // that reach past it fail the node.
        Kesu_BoundedMemPort bounded(m_port, op->weightBuf, kesu_weight_footprint(*op));
        read_rows(dst, op->weightBuf, s.rows, s.columns, op->wgtBitwidth, op->wgtBitwidthLocal,
                  s.rows > 1 ? op->row_stride_wgt : 0, op->weightType,
                  staged_copies() ? static_cast<Kesu_MemPort &>(bounded) : m_port);
        KESU_OP_ENSURE(!bounded.refused(), KESU_MEMORY_BOUND_ERROR, "read_weights",
                       "operation type %u weights extend past their footprint\n", op->operationType);
    }
    // Rows of K samples lose their skipped samples like the input rows; the
    // per-row form holds one value per row, which no skip touches (even when
    // N equals K).
    const bool per_row = op->m_elem_wgt_broadcast_en && !op->m_elem_wgt_rpt_row;
    if (!per_row && s.columns == op->K)
        Kesu_Interface::remove_k_skip(dst, op->m_front_K_skip, static_cast<u16>(op->m_K_skip - op->m_front_K_skip),
                                      op->wgtBitwidthLocal, static_cast<u16>(s.rows), static_cast<u16>(op->kept()));
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_CoreOperandIO::read_bias_scales(Kesu_Operator &o, void *biasBuf, void *scaleBuf)
{
    auto *op = dynamic_cast<Kesu_Elementwise_Op *>(&o);
    if (op == nullptr) return Kesu_TensorOperandIO::read_bias_scales(o, biasBuf, scaleBuf);
    const u32 bias = elem_bias_size(*op), scale = elem_scale_size(*op);
    if (bias != 0 && op->biasBuf != nullptr) m_port.read(static_cast<u8 *>(biasBuf) + op->m_bias_tcm_offset, op->biasBuf, bias);
    if (scale != 0 && op->scaleBuf != nullptr)
        m_port.read(static_cast<u8 *>(scaleBuf) + op->m_bias_tcm_offset, op->scaleBuf, scale);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_CoreOperandIO::write_output(Kesu_Operator &o, const void *outputBuf)
{
    auto *op = dynamic_cast<Kesu_Elementwise_Op *>(&o);
    if (op == nullptr) return Kesu_TensorOperandIO::write_output(o, outputBuf);
    if (op->output_write_dis) return KESU_SUCCESS;
    if (op->outputBuf == nullptr) return KESU_FAIL;
    Kesu_ElemOutGeometry g;
    g.N = op->N, g.K = op->K, g.K_skip = op->m_K_skip, g.front_K_skip = op->m_front_K_skip;
    g.w = op->outBitwidth, g.wl = op->outBitwidthLocal, g.row_stride = op->row_stride_out;
    g.is_signed = op->outputType != 0;
    if (op->out_compression_en) {
        // The rows are encoded as BFMC v3 streams, each at its plain row's
        // place (or one stream for the whole tensor with packed rows). A
        // row's stream holds its bytes from the row's start up to its last
        // kept sample: the skipped front samples as zeros, the kept ones
        // where they stand. Rows lie K samples apart when no stride is given,
        // as the plain writer and the readers place them.
        const u64 full = (u64(g.K) * g.w + 7) / 8;
        const u64 kept_end = (u64(g.front_K_skip + op->kept()) * g.w + 7) / 8;
        const u64 stride = (g.row_stride != 0 && !op->packed_row_wr) ? g.row_stride : full;
        const u64 row = op->packed_row_wr ? full : kept_end;
        Kesu_ElemOutGeometry plain = g;
        plain.row_stride = static_cast<u32>(stride);
        return write_compressed_rows(*op, g.N, row, stride, [&](u8 *scratch, Kesu_MemPort &port) {
            return kesu_elem_write_rows(plain, scratch, static_cast<const u8 *>(outputBuf), port);
        });
    }
    return write_in_footprint(*op, [&](Kesu_MemPort &port) {
        return kesu_elem_write_rows(g, op->outputBuf, static_cast<const u8 *>(outputBuf), port);
    });
}
