// Convolution-family write-back.
#include "kesu_conv_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kesu_circular_rows.h"
#include "kesu_interface.h"
#include "kesu_util.h"

void kesu_conv_channel_slice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth, u32 row_stride_src,
                             u32 slice_stride, u32 row_stride_dst)
{
    const u32 B = bitwidth / 8, Q = kesu_chans_per_slice(bitwidth);
    for (u64 y = 0; y < Y; y++)
        for (u64 x = 0; x < X; x++)
            for (u64 c = 0; c < num_chans; c++) {
                const u64 s = c / Q, within = c % Q;
                const u64 slice_chans = std::min<u64>(Q, num_chans - s * Q);
                std::memcpy(dst + y * row_stride_dst + s * slice_stride + (x * slice_chans + within) * B,
                            src + y * row_stride_src + (x * num_chans + c) * B, B);
            }
}

Kesu_RESULT kesu_conv_write_output(Kesu_Conv_Op &op, const u8 *local, Kesu_MemPort &port)
{
    const u32 w = op.outBitwidth, wl = op.outBitwidthLocal, Bl = wl / 8;
    const u32 Q = (w > 8 && w < 17) ? 4 : 8;
    const u32 Co = op.Co, Cn = std::min<u32>(op.m_Co_no_padding, Co);
    const u64 Xo = op.Xo, Yo = op.Yo, F = op.m_front_skip_out_bytes;
    // A row stride of 0 means rows back to back, each after its front skip.
    const u64 S = op.row_stride_out != 0 ? op.row_stride_out : (u64(Cn) * Xo * w + 7) / 8 + F;
    const bool channel_first = op.m_channel_first_out_en;

    // Slices of the kept channels.
    u32 n = 1, q = Cn;
    if (channel_first) {
        q = Cn;
    } else if (Cn > Q) {
        q = Q, n = Cn / Q;
    }
    const u64 L = (Xo * q * w + 7) / 8, Ll = Xo * q * Bl;
    u64 T = channel_first ? S : (L + 7) / 8 * 8;
    if (!channel_first && n > 1) {
        T = op.slice_stride_out;
        if (T < L && !op.co_padding) {
            std::printf("ZUDE: ERROR: %s:%d slice_stride_out %u is greater than slice_size_out %u \n",
                        "Conv_write_output", __LINE__, static_cast<u32>(T), static_cast<u32>(L));
            std::fflush(stdout);
            return KESU_HW_SPEC_VIOLATION;
        }
    }

    // Local rows of the kept channels, slice after slice (one block channel-first).
    // Sliced rows hold whole slices only: of 12 kept channels in slices of 8,
    // one slice of 8 is written, as the output's footprint holds.
    const u64 row_local = Ll * n;
    const u32 Cw = channel_first ? Cn : n * q;
    std::vector<u8> kept(Yo * row_local + 64, 0);
    std::vector<u8> compact(Yo * Xo * Cw * Bl);
    // A node that keeps no bytes (no channels, rows or columns) copies nothing.
    if (!compact.empty()) {
        for (u64 p = 0; p < Yo * Xo; p++) std::memcpy(compact.data() + p * Cw * Bl, local + p * Co * Bl, Cw * Bl);
        if (channel_first || n == 1) std::memcpy(kept.data(), compact.data(), compact.size());
        else kesu_conv_channel_slice(kept.data(), compact.data(), static_cast<u16>(Cw), static_cast<u16>(Xo),
                                     static_cast<u16>(Yo), static_cast<u8>(wl), static_cast<u32>(Xo * Cw * Bl),
                                     static_cast<u32>(Ll), static_cast<u32>(row_local));
    }

    // Rows to memory, or to a compression scratch laid out as memory.
    tensor_sizes_bytes_t sz;
    Kesu_Util::opMemSizes(op.m_pCfg, &sz, nullptr);
    const bool compress = op.out_compression_en;
    const u64 buf_rows = Yo + op.circ_buf_rows_delta_out;
    // Output row i lands in buffer row circ(i): the same circular rows for
    // plain and compressed rows.
    auto circ = [&](u64 i) { return kesu_circular_row(op.row_start_idx_out, op.row_reverse_wr != 0, i, buf_rows, op.Yo); };
    std::vector<u8> scratch;
    if (compress) {
        scratch.assign(std::max<u64>(Kesu_Util::get_bfmc_output_compressed_size(
                                         &op, static_cast<u32>((Yo * S + 31) / 32 * 32), static_cast<u32>(F),
                                         static_cast<u16>(Co), static_cast<u16>(Yo)),
                                     F + buf_rows * std::max<u64>(S, n * T)) + 64,
                       0);
    }
    // Plain rows go straight to the node's output, which holds its footprint
    // and no more: a node whose rows reach past it fails before anything is
    // written.
    if (!compress) {
        u64 last_row = 0;
        for (u64 i = 0; i < Yo; i++) last_row = std::max<u64>(last_row, circ(i));
        const u64 reach = Yo == 0 || n == 0 ? 0 : F + last_row * S + (n - 1) * T + L;
        if (reach > sz.outSize) {
            std::printf("ZUDE: ERROR: %s:%d output rows reach %llu bytes, the output holds %u\n", "Conv_write_output",
                        __LINE__, static_cast<unsigned long long>(reach), sz.outSize);
            std::fflush(stdout);
            return KESU_MEMORY_BOUND_ERROR;
        }
    }
    Kesu_HostMemPort host;
    Kesu_MemPort &to = compress ? static_cast<Kesu_MemPort &>(host) : port;
    u8 *base = compress ? scratch.data() + F : op.outputBuf + F;
    std::vector<u8> packed(L + 1), zeros(T > L ? T - L : 0, 0);
    for (u64 i = 0; i < Yo; i++) {
        const u64 r = circ(i);
        for (u64 j = 0; j < n; j++) {
            const u8 *from = kept.data() + i * row_local + j * Ll;
            if (w % 8 != 0) {
                Kesu_Interface::pack_unaligned_data(static_cast<u8>(w), static_cast<u32>(Ll / Bl), from, packed.data());
                from = packed.data();
            }
            const u64 off = F + r * S + j * T;
            to.write(base + r * S + j * T, from, L);
            // The zeros after a slice of a packed row stop at the end of the
            // output's footprint: the last slice of the last row ends there.
            const u64 end = compress ? scratch.size() : sz.outSize;
            if (op.packed_row_wr && L < T && off + L < end)
                to.write(base + r * S + j * T + L, zeros.data(), std::min<u64>(T - L, end - off - L));
        }
    }
    if (!compress) return KESU_SUCCESS;

    std::vector<u8> enc(sz.outSize > F ? sz.outSize - F : 0, 0);
    std::vector<Kesu_Bfmc_Extent> written;
    const u64 cap = enc.size(), addr = op.output_addr() + F;
    // Encodes `rows` rows from byte `at` of the output into at most `room`
    // bytes from there; `out` receives the extents written.
    auto encode = [&](u64 at, u64 room, u64 rows, std::vector<Kesu_Bfmc_Extent> *out) {
        return Kesu_Util::bfmc_output_compression(scratch.data() + F + at, static_cast<u16>(n), static_cast<u8>(w),
                                                  enc.data() + at, static_cast<u32>(room), addr + at,
                                                  static_cast<u32>(L), static_cast<u32>(T), static_cast<u32>(S),
                                                  static_cast<u32>(rows), op.packed_row_wr, 0, op.outputType, 0, out);
    };
    int enc_rc = 0;
    if (op.packed_row_wr && n <= 1) {
        // One stream for the whole tensor, whose rows follow each other from
        // the buffer's first row: rows written elsewhere in a circular buffer
        // cannot be part of it without the rows between them.
        for (u64 i = 0; i < Yo; i++)
            if (circ(i) != i) {
                std::printf("ZUDE: ERROR: %s:%d output row %llu goes to circular row %llu, which one compressed "
                            "stream for the whole output cannot hold\n",
                            "Conv_write_output", __LINE__, static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(circ(i)));
                std::fflush(stdout);
                return KESU_FAIL;
            }
        enc_rc = encode(0, cap, Yo, &written);
    } else {
        // Each row's streams start at its circular row and may not run into
        // the buffer's next row (the last buffer row: the end of the output).
        for (u64 i = 0; i < Yo && enc_rc == 0; i++) {
            const u64 r = circ(i), at = r * S;
            const u64 end = std::min<u64>(r + 1 < buf_rows ? at + S : cap, cap);
            if (at >= end) {
                std::printf("ZUDE: ERROR: %s:%d output row %llu starts past the %llu bytes of the output\n",
                            "Conv_write_output", __LINE__, static_cast<unsigned long long>(r),
                            static_cast<unsigned long long>(cap));
                std::fflush(stdout);
                return KESU_FAIL;
            }
            std::vector<Kesu_Bfmc_Extent> row_written;
            enc_rc = encode(at, end - at, 1, &row_written);
            for (const auto &e : row_written) written.push_back({e.offset + at, e.bytes});
        }
    }
    if (enc_rc != 0) return KESU_FAIL;  // an incomplete compressed output fails the node
    // Every row the node writes is written whole: its streams and their
    // padding, then zeros up to the next buffer row (the last buffer row: up
    // to the end of the output), so none of its bytes keeps what memory held.
    // Rows of a circular buffer that the node does not write keep theirs. One
    // stream for the whole tensor fills the rows it stands for, or the whole
    // output when the buffer holds no other rows.
    if (op.packed_row_wr && n <= 1) {
        u64 end = buf_rows == Yo ? cap : std::min<u64>(cap, Yo * S);
        for (const auto &e : written) end = std::max<u64>(end, e.offset + e.bytes);
        if (end != 0) port.write(op.outputBuf + F, enc.data(), end);
        return KESU_SUCCESS;
    }
    for (u64 i = 0; i < Yo; i++) {
        const u64 r = circ(i), at = r * S;
        const u64 end = std::min<u64>(r + 1 < buf_rows ? at + S : cap, cap);
        port.write(op.outputBuf + F + at, enc.data() + at, end - at);
    }
    return KESU_SUCCESS;
}
