// Operand transfers with loop-back and compression for matrix and
// dot-product nodes.
#include "kesu_tensor_operand_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kesu_conv_read.h"
#include "kesu_conv_write.h"
#include "kesu_deconv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"

namespace {

void log_error(const char *func, const char *what, u32 type)
{
    std::printf("ZUDE: ERROR: %s:%d operation type %u %s\n", func, __LINE__, type, what);
    std::fflush(stdout);
}

// A port for host copies (decoded operands, compression scratch).
Kesu_HostMemPort g_host;

struct MatrixDims {
    u32 N = 0, K = 0, K_skip = 0;
    bool gemm = false;
};

bool dims_of(const Kesu_Operator &op, MatrixDims &d)
{
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(&op)) {
        d = {g->N, g->K, g->K_skip, true};
        return true;
    }
    if (const auto *p = dynamic_cast<const Kesu_DotProd_Op *>(&op)) {
        d = {p->N, p->K, p->K_skip, false};
        return true;
    }
    return false;
}

// The node's memory footprints.
tensor_sizes_bytes_t footprints(const Kesu_Operator &op)
{
    tensor_sizes_bytes_t sz;
    if (op.m_pCfg != nullptr) Kesu_Util::opMemSizes(op.m_pCfg, &sz, nullptr);
    return sz;
}

}  // namespace

bool Kesu_BoundedMemPort::inside(const u8 *p, size_t bytes) const
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(m_base);
    return m_base != nullptr && at >= base && at - base <= m_limit && bytes <= m_limit - (at - base);
}

void Kesu_BoundedMemPort::read(void *dst, const u8 *src, size_t bytes)
{
    if (!inside(src, bytes)) {
        std::memset(dst, 0, bytes);
        m_refused = true;
        return;
    }
    m_inner.read(dst, src, bytes);
}

void Kesu_BoundedMemPort::write(u8 *dst, const void *src, size_t bytes)
{
    if (!inside(dst, bytes)) {
        m_refused = true;
        return;
    }
    m_inner.write(dst, src, bytes);
}

u32 kesu_weight_footprint(const Kesu_Operator &op) { return footprints(op).wgtSize; }

u32 kesu_output_footprint(const Kesu_Operator &op) { return footprints(op).outSize; }

void kesu_operand_refusal(const char *func, const char *what, u32 type) { log_error(func, what, type); }

Kesu_RESULT Kesu_TensorOperandIO::read_input(Kesu_Operator &op, void *inputBuf)
{
    if (auto *conv = dynamic_cast<Kesu_Conv_Op *>(&op)) {
        if (m_loopback == nullptr && (op.misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN))
            return read_compressed_conv_input(*conv, static_cast<u8 *>(inputBuf));
        if (m_loopback != nullptr || !m_staged)
            return kesu_conv_read_input(*conv, static_cast<u8 *>(inputBuf), op.inputBuf, op.row_stride_in,
                                        m_loopback, m_port);
        // Only the input footprint is staged: rows, slices or circular rows
        // that reach past it fail the node.
        return kesu_bounded_transfer(m_port, op.inputBuf, footprints(op).inSize, op, "read_input",
                                     "input extends past its footprint", [&](Kesu_MemPort &port) {
                                         return kesu_conv_read_input(*conv, static_cast<u8 *>(inputBuf), op.inputBuf,
                                                                     op.row_stride_in, nullptr, port);
                                     });
    }
    MatrixDims d;
    if (!dims_of(op, d)) {
        log_error("read_input", "input is not a matrix read", op.operationType);
        return KESU_FAIL;
    }
    const bool drop = op.is_act_msb_drop_en || op.is_act_lsb_drop_en;
    const u32 wl = op.actBitwidthLocal;
    if (m_loopback != nullptr) {
        // The loop-back cast already left the previous output in this node's
        // local input layout: one plain copy, no skip removal.
        u64 bytes = 0;
        if (d.gemm) {
            const u64 row = u64(wl) * d.K / 8 * (drop ? 2 : 1);
            const u64 skipped = u64(wl) * d.K_skip / 8;
            bytes = u64(d.N) * (row > skipped ? row - skipped : 0);
            op.row_stride_in_local = static_cast<u32>(row);
        } else {
            bytes = u64(d.K) * wl / 8 * (drop ? 2 : 1) * d.N;
        }
        bytes = std::min<u64>(bytes, Kesu_Interface::getInputSize(&op));
        std::memcpy(inputBuf, m_loopback, bytes);
        return KESU_SUCCESS;
    }
    if (!(op.misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN))
        return read_input_rows(op, inputBuf, op.inputBuf, op.row_stride_in, m_port);

    // Compressed rows: decode the plain rows (at the plain row stride) and
    // move them as an uncompressed input.
    const u64 row = (u64(d.K) * (drop ? 2 : 1) * op.actBitwidth + 7) / 8;
    // A row stride of 0 means rows back to back.
    const u64 stride = op.row_stride_in != 0 ? op.row_stride_in : row;
    return read_compressed_rows(op, d.N, row, row, stride,
                                [&](const u8 *plain, Kesu_MemPort &port) {
                                    return read_input_rows(op, inputBuf, plain, stride, port);
                                });
}

Kesu_RESULT Kesu_TensorOperandIO::read_compressed_rows(Kesu_Operator &op, u32 rows, u64 row, u64 used, u64 stride,
                                                       const std::function<Kesu_RESULT(const u8 *, Kesu_MemPort &)> &read)
{
    // The input's footprint is staged and its streams decoded into a plain
    // copy laid out as memory would hold the rows.
    const tensor_sizes_bytes_t sz = footprints(op);
    std::vector<u8> staged(sz.inSize);
    if (sz.inSize != 0) m_port.read(staged.data(), op.inputBuf, sz.inSize);
    u64 plain = stride * (rows - 1) + row;
    if (rows == 1 && !op.packed_row_rd && stride > row) plain = stride;
    if (rows == 0) plain = 0;
    if (plain > 0xFFFFFFFFu) {
        log_error("read_input", "compressed input rows do not fit 32 bits", op.operationType);
        return KESU_FAIL;
    }
    u8 *decoded = nullptr;
    if (Kesu_Util::bfmc_activation_decompression(staged.data(), sz.inSize, &decoded, op.actBitwidthLocal,
                                                 static_cast<u32>(plain), rows, static_cast<u32>(stride),
                                                 static_cast<u32>(used), op.packed_row_rd, 0, op.m_allocator, 0,
                                                 op.inputType, 0, 0) != 0)
        return KESU_FAIL;  // a stream cut short: its rows are not the input
    // The decoded copy holds its capacity and no more: rows that reach past
    // it fail the node instead of reading past the copy.
    Kesu_HostMemPort host;
    return kesu_bounded_transfer(host, decoded, Kesu_Util::bfmc_activation_decoded_capacity(static_cast<u32>(plain)),
                                 op, "read_input", "input extends past its decoded rows",
                                 [&](Kesu_MemPort &port) { return read(decoded, port); });
}

Kesu_RESULT Kesu_TensorOperandIO::read_compressed_conv_input(Kesu_Conv_Op &op, u8 *inputBuf)
{
    // A transposed convolution reads its input at its own extent.
    const auto *deconv = dynamic_cast<const Kesu_Deconv_Op *>(&op);
    const u64 X = deconv ? deconv->m_im_x : op.Xi;
    const tensor_sizes_bytes_t sz = footprints(op);
    std::vector<u8> staged(sz.inSize);
    if (sz.inSize != 0) m_port.read(staged.data(), op.inputBuf, sz.inSize);

    const u64 w = op.actBitwidth, Q = (op.actBitwidthLocal > 8 && op.actBitwidthLocal <= 16) ? 4 : 8;
    const u64 slices = op.Ci / Q;
    u64 rows = deconv ? deconv->m_im_y : op.Yi;
    if (op.circ_buf_rows_delta_in != 0) rows += std::min(op.row_start_idx_in, op.circ_buf_rows_delta_in);
    const u64 f = op.sub_slice_mode ? op.m_front_skip_in_subslice_mode_samples : 0;
    u64 row = ((u64(op.Ci) * X + f) * w + 7) / 8;
    if (op.sub_slice_mode && op.packed_row_rd) row = op.row_stride_in;
    const u64 front = op.sub_slice_mode ? f : op.m_front_skip_in_slice_mode_bytes;
    const u64 stride = op.row_stride_in != 0 ? op.row_stride_in : row;
    u64 plain = Kesu_Util::get_conv_input_size(&op, op.operationType, true, false);
    u8 *decoded = nullptr;
    int dec_rc = 0;
    if (slices >= 2 && !op.m_no_channel_slicing_in) {
        // The sliced streams fill rows x row stride bytes: the plain buffer
        // holds that much when it exceeds the input size.
        plain = std::max<u64>(plain, stride * rows);
        dec_rc = Kesu_Util::bfmc_activation_chan_slic_decompression(
            staged.data(), sz.inSize, &decoded, op.actBitwidthLocal, static_cast<u32>(plain),
            static_cast<u32>(slices), static_cast<u32>(rows), static_cast<u32>(stride),
            static_cast<u32>(Q * X * w / 8), op.m_chan_slice_stride_in, op.packed_row_rd,
            static_cast<u32>(front), op.m_allocator, 0, op.inputType, 0);
    } else {
        plain = std::max<u64>(plain, stride * rows);
        dec_rc = Kesu_Util::bfmc_activation_decompression(staged.data(), sz.inSize, &decoded, op.actBitwidthLocal,
                                                          static_cast<u32>(plain), static_cast<u32>(rows),
                                                          static_cast<u32>(stride), static_cast<u32>(row),
                                                          op.packed_row_rd, static_cast<u32>(front), op.m_allocator,
                                                          0, op.inputType, 0, op.sub_slice_mode);
    }
    // Slices that do not fit in their rows, or a stream cut short: the line
    // is printed where it was found, and nothing past the staged input was read.
    if (dec_rc != 0) return KESU_HW_SPEC_VIOLATION;
    // The decoded copy holds its capacity and no more: rows or slices that
    // reach past it fail the node instead of reading past the copy.
    Kesu_HostMemPort host;
    return kesu_bounded_transfer(host, decoded, Kesu_Util::bfmc_activation_decoded_capacity(static_cast<u32>(plain)),
                                 op, "read_input", "input extends past its decoded rows", [&](Kesu_MemPort &port) {
                                     return kesu_conv_read_input(op, inputBuf, decoded, static_cast<u32>(stride),
                                                                 nullptr, port);
                                 });
}

Kesu_RESULT Kesu_TensorOperandIO::read_weights(Kesu_Operator &op, void *wgtBuf)
{
    const u32 mode = (op.miscCtrlFlags >> 6) & 3;
    if (mode == 0 && !m_staged) return read_weight_rows(op, wgtBuf, op.weightBuf, false, m_port);
    if (mode == 0 || mode == 3) {
        // Weights read as stored, of which only the node's weight footprint
        // (the stored weight size in mode 3) is staged: a read beyond it is
        // refused and fails the node.
        return kesu_bounded_transfer(
            m_port, op.weightBuf, footprints(op).wgtSize, op, "read_weights",
            mode == 3 ? "weights extend past their stored size" : "weights extend past their footprint",
            [&](Kesu_MemPort &port) { return read_weight_rows(op, wgtBuf, op.weightBuf, false, port); });
    }

    // The decoded weights must hold every packed weight the node computes with.
    Kesu_WeightShape ws;
    if (!kesu_weight_shape(op, ws)) {
        log_error("read_weights", "weights are not a matrix read", op.operationType);
        return KESU_FAIL;
    }
    const u8 *plain = nullptr;
    const Kesu_RESULT rc = decode_weights(op, u64(ws.rows) * ((u64(ws.cols) * op.wgtBitwidth + 7) / 8), plain);
    if (rc != KESU_SUCCESS) return rc;
    return read_weight_rows(op, wgtBuf, plain, true, g_host);
}

Kesu_RESULT Kesu_TensorOperandIO::decode_weights(Kesu_Operator &op, u64 needed, const u8 *&decoded)
{
    const u32 stored = op.compr_wgt_size_bytes;
    if (op.weightBuf == nullptr) {
        log_error("read_weights", "weights were never staged", op.operationType);
        return KESU_MEMORY_BOUND_ERROR;
    }
    std::vector<u8> staged(stored);
    if (stored != 0) m_port.read(staged.data(), op.weightBuf, stored);
    const u32 mode = (op.miscCtrlFlags >> 6) & 3;
    u8 *plain = nullptr;
    u64 plain_size = 0;
    if (mode == 1) {
        // The stream carries one 4-bit weight per byte: the node uses twice
        // its packed bytes of it.
        const u64 usable = op.wgtBitwidth == 4 ? 2 * needed : needed;
        const u32 n = Kesu_Util::decompress_weights(staged.data(), stored, &plain, op.m_allocator, usable);
        if (n == 0xFFFFFFFFu) {
            log_error("read_weights", "DBNC weights refused", op.operationType);
            return KESU_FAIL;
        }
        plain_size = n;
        if (op.wgtBitwidth == 4) {
            Kesu_Util::remap_8bit_to_4bit(plain, plain, n);
            plain_size = n / 2;
        }
    } else {
        u32 n = 0;
        if (Kesu_Util::bfmc_weights_decompression(staged.data(), &plain, op.wgtBitwidthLocal, stored, op.m_allocator,
                                                  op.BMFC_transpose_en, op.weightType, op.BFMC_sparsity_value_1,
                                                  &n) != 0) {
            log_error("read_weights", "BFMC weights refused", op.operationType);
            return KESU_FAIL;
        }
        plain_size = n;
    }
    // A stream that ends before the node's weights are whole fails the node:
    // the rest would be taken as zero weights.
    if (needed > plain_size) {
        std::printf("ZUDE: ERROR: %s:%d decompressed weights hold %llu bytes, the node needs %llu\n", "read_weights",
                    __LINE__, static_cast<unsigned long long>(plain_size), static_cast<unsigned long long>(needed));
        return KESU_FAIL;
    }
    decoded = plain;
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_TensorOperandIO::read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf)
{
    const tensor_sizes_bytes_t sz = footprints(op);
    auto one = [&](u8 *dst, const u8 *src, u64 bytes, u64 footprint) {
        const u64 n = std::min(bytes, footprint);
        if (n != 0) m_port.read(dst, src, n);
        std::memset(dst + n, 0, bytes - n);
    };
    const u64 bias = Kesu_Interface::getBiasSize(&op), bn = Kesu_Interface::getBnSize(&op);
    if (bias != 0) one(static_cast<u8 *>(biasBuf) + op.m_bias_tcm_offset, op.biasBuf, bias, sz.biasSize);
    if (bn != 0) one(static_cast<u8 *>(scaleBuf) + op.m_bias_tcm_offset, op.scaleBuf, bn, sz.bnSize);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_TensorOperandIO::write_output(Kesu_Operator &op, const void *outputBuf)
{
    if (auto *conv = dynamic_cast<Kesu_Conv_Op *>(&op)) {
        if (op.output_write_dis) return KESU_SUCCESS;
        return kesu_conv_write_output(*conv, static_cast<const u8 *>(outputBuf), m_port);
    }
    // Type 2 is written uncompressed even when compression is asked for.
    if (!op.out_compression_en || op.operationType == 2) {
        if (op.output_write_dis) return KESU_SUCCESS;
        return write_in_footprint(op, [&](Kesu_MemPort &port) {
            return write_output_rows(op, outputBuf, op.outputBuf, op.row_stride_out, port);
        });
    }
    if (op.output_write_dis) return KESU_SUCCESS;
    u32 rows = 0, samples = 0;
    if (!output_shape(op, rows, samples)) {
        log_error("write_output", "output is not a matrix write", op.operationType);
        return KESU_FAIL;
    }
    const u64 row = output_row_bytes(op);
    // A row stride of 0 means rows back to back: the plain rows then span
    // rows x row size, never nothing. One stream for the whole tensor takes
    // the rows back to back too.
    const u64 stride = (op.row_stride_out != 0 && !op.packed_row_wr) ? op.row_stride_out : row;
    return write_compressed_rows(op, rows, row, stride, [&](u8 *scratch, Kesu_MemPort &port) {
        return write_output_rows(op, outputBuf, scratch, stride, port);
    });
}

Kesu_RESULT Kesu_TensorOperandIO::write_compressed_rows(Kesu_Operator &op, u32 rows, u64 row, u64 stride,
                                                        const std::function<Kesu_RESULT(u8 *, Kesu_MemPort &)> &fill)
{
    const u64 plain = ((stride * rows + 31) / 32) * 32;
    std::vector<u8> scratch(plain + 32, 0);
    Kesu_RESULT rc = fill(scratch.data(), g_host);
    if (rc != KESU_SUCCESS) return rc;

    const tensor_sizes_bytes_t sz = footprints(op);
    // Every stream has the room the output's footprint gives it: up to where
    // the next row's stream starts, the last one up to the end of the
    // footprint (its padding too); a stream that does not fit fails the node
    // with a line. Written into a staged copy, a row that starts past the
    // footprint fails the node as any output transfer past it does.
    const u64 cap = sz.outSize;
    const u64 last_row = (rows == 0 || op.packed_row_wr) ? 0 : stride * (rows - 1);
    if (m_staged && rows != 0 && last_row >= cap) {
        kesu_operand_refusal("write_output", "output extends past its footprint", op.operationType);
        return KESU_MEMORY_BOUND_ERROR;
    }
    std::vector<u8> enc(cap, 0);
    const int enc_rc = Kesu_Util::bfmc_output_compression_nonconv(
        scratch.data(), op.outBitwidthLocal, enc.data(), static_cast<u32>(cap), op.output_addr(),
        static_cast<u32>(row), static_cast<u32>(stride), rows, op.packed_row_wr, 0, op.outputType, 0);
    if (enc_rc != 0) return KESU_FAIL;  // an incomplete compressed output fails the node
    // The whole footprint is written in one transfer: each stream and its
    // padding, then zeros up to where the next stream starts (the last one:
    // to the end of the footprint), so no byte of the output keeps what
    // memory held before.
    return write_in_footprint(op, [&](Kesu_MemPort &port) {
        if (cap != 0) port.write(op.outputBuf, enc.data(), cap);
        return KESU_SUCCESS;
    });
}

// ---- element-wise operand rules -------------------------------------------

Kesu_RESULT kesu_elem_write_rows(const Kesu_ElemOutGeometry &g, u8 *dst, const u8 *src, Kesu_MemPort &port)
{
    if (g.K_skip > g.K || g.front_K_skip > g.K_skip) return KESU_HW_SPEC_VIOLATION;
    const u32 kept = g.K - g.K_skip;
    const u64 first_bit = u64(g.front_K_skip) * g.w;
    const u64 end_bit = first_bit + u64(kept) * g.w;
    const u64 b0 = first_bit / 8, b1 = (end_bit + 7) / 8;  // bytes the kept samples touch
    const u64 stride = g.row_stride != 0 ? g.row_stride : (u64(g.K) * g.w + 7) / 8;
    const u64 local_row = u64(kept) * g.wl / 8;
    const bool whole_bytes = first_bit % 8 == 0 && end_bit % 8 == 0;
    std::vector<u8> packed(b1 - b0 + 1);
    for (u64 r = 0; r < g.N; r++) {
        u8 *row = dst + r * stride;
        const u8 *from = src + r * local_row;
        if (g.w % 8 == 0) {
            port.write(row + b0, from, b1 - b0);
            continue;
        }
        if (whole_bytes) {
            Kesu_Interface::pack_unaligned_data(g.w, kept, from, packed.data());
            port.write(row + b0, packed.data(), b1 - b0);
            continue;
        }
        // The kept samples start or end inside a byte: merge them with what
        // memory holds before them, bit by bit. The bits after the last kept
        // sample in its byte are zero, as packing leaves them.
        port.read(packed.data(), row + b0, b1 - b0);
        std::vector<u8> bits((u64(kept) * g.w + 7) / 8 + 1, 0);
        Kesu_Interface::pack_unaligned_data(g.w, kept, from, bits.data());
        for (u64 i = 0; i < u64(kept) * g.w; i++) {
            const u64 at = first_bit + i - b0 * 8;
            const u8 bit = (bits[i / 8] >> (i % 8)) & 1;
            packed[at / 8] = static_cast<u8>((packed[at / 8] & ~(1u << (at % 8))) | (bit << (at % 8)));
        }
        const u64 tail = end_bit - b0 * 8;
        if (tail % 8 != 0) packed[tail / 8] &= static_cast<u8>((1u << (tail % 8)) - 1);
        port.write(row + b0, packed.data(), b1 - b0);
    }
    return KESU_SUCCESS;
}

u32 kesu_elem_read_local_fifo(u8 *dst, const u16 fifo[64], u32 rows)
{
    for (u32 i = 0; i < rows; i++) {
        const u16 v = i < 64 ? fifo[i] : 0;
        dst[2 * i] = static_cast<u8>(v);
        dst[2 * i + 1] = static_cast<u8>(v >> 8);
    }
    return 2 * rows;
}

Kesu_ElemWeightShape kesu_elem_weight_shape(u8 type, u32 N, u32 K, bool const_enable, bool local_buf_en,
                                            bool broadcast_en, bool rpt_row)
{
    Kesu_ElemWeightShape s;
    if (const_enable && !local_buf_en) return s;  // the weight word is the constant: nothing is read
    s.columns = const_enable ? 0 : K;
    s.rows = (!const_enable || local_buf_en) ? N : 0;
    if (type == GEMM_DIAG_WGT_OP) s.rows = 1;
    else if (broadcast_en && rpt_row) s.rows = 1;
    if (broadcast_en && !const_enable) {
        // One block: K samples (one repeated row) or N samples (one per row).
        s.columns = rpt_row ? K : N;
        s.rows = 1;
    }
    return s;
}
