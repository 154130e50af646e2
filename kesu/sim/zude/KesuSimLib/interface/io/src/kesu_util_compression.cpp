// Compressed tensor transfer: which bytes of a tensor form one stream, the
// plain buffers, the chunked decoder and the block encoder.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DBNC_decompression.h"
#include "bfmc_v3_compression.h"
#include "bfmc_v3_decompression.h"
#include "kesu_operator.h"
#include "kesu_util.h"

namespace {

constexpr u32 kChunk = 12;  // stream bytes per decoder call
constexpr u32 kSlack = 512;

u64 round_up(u64 v, u64 m) { return (v + m - 1) / m * m; }

// Decodes one stream starting at `in` (with `avail` bytes of data left) until
// `want` plain bytes exist, placing them at `out` (which holds `cap` bytes).
// The stream is fed no further than its data; decoded bytes beyond `cap` are
// dropped. Returns the plain bytes the stream produced (whole 32- or 64-byte
// groups), or -1 when the decoder refused the stream.
s64 decode_stream(const u8 *in, u64 avail, u8 *out, u64 cap, u64 want, u8 bitwidth, u8 transpose, bool sign, u8 V)
{
    BFMC_v3_Decompression dec;
    BFMC_v3_context ctx;
    dec.init_BFMC_v3_decompressor(&ctx, 0, bitwidth, sign, transpose, V);
    u8 groups[(kChunk + 1) * 64];
    u64 produced = 0, pos = 0;
    while (produced < want && pos < avail) {
        const u64 len = std::min<u64>(kChunk, avail - pos);
        const int n = dec.BFMC_v3_decompress_payload_with_transpose(in + pos, static_cast<int>(len), groups, &ctx);
        pos += len;
        if (n <= 0) {
            if (n < 0) return -1;
            continue;
        }
        if (produced < cap) std::memcpy(out + produced, groups, std::min<u64>(u64(n), cap - produced));
        produced += u64(n);
    }
    return static_cast<s64>(produced);
}

// The activation streams of one compressed input: the data from `skip`
// bytes past `dec_in` (`dec_in_size` bytes in all) decoded into the plain
// buffer `buf` of `cap` bytes from the same offset on.
struct ActivationStreams {
    const char *who;  // the caller, in the lines
    const u8 *in;
    u64 avail;
    u8 *out;
    u64 room;
    u8 bitwidth, transpose;
    bool sign;
    u8 V;

    ActivationStreams(const char *caller, const u8 *dec_in, u64 dec_in_size, u8 *buf, u64 cap, u64 skip, u8 bits,
                      u8 transpose_en, bool sign_en, u8 value)
        : who(caller), in(dec_in + std::min(skip, dec_in_size)), avail(dec_in_size > skip ? dec_in_size - skip : 0),
          out(buf + std::min(skip, cap)), room(cap > skip ? cap - skip : 0), bitwidth(bits), transpose(transpose_en),
          sign(sign_en), V(value)
    {
    }

    // One stream at byte `at` of the data, ending at `end` (where the next
    // stream begins, or the end of the data), decoded until `want` plain
    // bytes exist at the same offset of the plain buffer. A stream that ends
    // before its plain bytes are whole is refused: the rest of the unit would
    // be left as zeros and taken for input.
    bool one(u64 at, u64 end, u64 want) const
    {
        end = std::min(end, avail);
        const u64 len = end > at ? end - at : 0;
        // No stream bytes decode to nothing (and `in` may then be no buffer at all).
        s64 got = at < room ? 0 : -1;
        if (at < room && len != 0)
            got = decode_stream(in + at, len, out + at, std::min(want, room - at), want, bitwidth, transpose, sign, V);
        if (got >= 0 && u64(got) >= want) return true;
        std::printf("ZUDE: ERROR: %s:%d compressed input stream at byte %llu (%llu bytes) ends before its %llu plain "
                    "bytes\n",
                    who, __LINE__, static_cast<unsigned long long>(at), static_cast<unsigned long long>(len),
                    static_cast<unsigned long long>(want));
        return false;
    }
};

// Encodes `len` bytes at `src` (zero-padded to whole 32-byte blocks) to `dst`
// and pads the stream with zeros to the next 32-byte boundary of its
// accelerator address `addr`. The stream may take its worst case W(len) but
// no more than the `room` bytes before the next stream or the end of the
// output. Sets `bytes` to what it wrote; returns false (after one line) when
// the encoded data does not fit: the rest of the stream would be lost, so the
// caller fails the write-back instead of reporting an incomplete output.
bool encode_stream(const u8 *src, u64 len, u8 *dst, u64 room, u64 addr, u8 bitwidth, u8 transpose, bool sign, u8 V,
                   u64 &bytes)
{
    BFMC_v3_Compression enc;
    const u64 worst = std::min<u64>(Kesu_Util::bfmc_compressed_bound_unrounded(len), room);
    u64 out = 0;
    bool ok = true;
    for (u64 at = 0; at < len; at += 32) {
        u8 block[32] = {};
        std::memcpy(block, src + at, std::min<u64>(32, len - at));
        u8 coded[BFMC_V3_MAX_SUPER_FRAME_BYTES];
        const int n = enc.compress_bitfield_masking_v3(block, 32, bitwidth, coded, sign, transpose, {V});
        if (n < 0) {
            std::printf("ZUDE: ERROR: %s:%d output encoding issue encoded_bytes is %u\n", "encode_stream", __LINE__,
                        static_cast<u32>(n));
            ok = false;
            break;
        }
        if (out + u64(n) > worst) {
            std::printf("ZUDE: ERROR: %s:%d output encoding issue: stream of %llu plain bytes needs more than its "
                        "%llu bytes of room\n",
                        "encode_stream", __LINE__, static_cast<unsigned long long>(len),
                        static_cast<unsigned long long>(worst));
            ok = false;
            break;
        }
        std::memcpy(dst + out, coded, static_cast<size_t>(n));
        out += u64(n);
    }
    u32 zeros = 0;
    Kesu_Util::set_bfmc_residual_row_with_zeros(static_cast<u8>(addr % 32), static_cast<u32>(out),
                                                static_cast<u32>(worst), zeros);
    std::memset(dst + out, 0, zeros);
    bytes = out + zeros;
    return ok;
}

// Room of a stream that starts at `at`: up to `next` (where the following
// stream begins, when that lies beyond `at`), never past `capacity`. A
// stream that ran into the next one would be overwritten by it.
u64 stream_room(u64 at, u64 next, u64 capacity)
{
    const u64 end = (next > at && next < capacity) ? next : capacity;
    return end - at;
}

void record(std::vector<Kesu_Bfmc_Extent> *written, u64 offset, u64 bytes)
{
    if (written != nullptr && bytes != 0) written->push_back({offset, bytes});
}

}  // namespace

u32 Kesu_Util::decompress_weights(const u8 *dec_in, u32 compr_size_bytes, u8 **dec_out_buf,
                                  ManagedBufferAllocator &allocator, u64 usable_bytes)
{
    u16 B = 0, header_size = 0, sign = 0;
    s16 offsets[2] = {0, 0};
    u32 size = 0;
    if (compr_size_bytes < DBNC_STREAM_HEADER_BYTES) {
        std::printf("ZUDE: ERROR: %s:%d DBNC stream of %u bytes holds no header\n", "decompress_weights", __LINE__,
                    compr_size_bytes);
        return 0xFFFFFFFFu;
    }
    DBNC_decode_header(dec_in, &B, &header_size, offsets, &sign, &size);
    if ((B != 1 && B != 2) || (header_size != 1 && header_size != 2)) {
        std::printf("ZUDE: ERROR: %s:%d Unsupported Config: Output bytewidth %u header_size_bytes %u\n",
                    "decompress_weights", __LINE__, B, header_size);
        return 0xFFFFFFFFu;
    }
    // The size claim is checked before anything is allocated: a block header
    // byte stands for at most DBNC_MAX_BYTES_PER_STREAM_BYTE plain bytes, so
    // a larger claim cannot be the stream's; and only what the node uses is
    // decoded and held.
    const u64 most = u64(compr_size_bytes - DBNC_STREAM_HEADER_BYTES) * DBNC_MAX_BYTES_PER_STREAM_BYTE;
    if (size > most) {
        std::printf("ZUDE: ERROR: %s:%d DBNC stream of %u bytes claims %u plain bytes, more than its blocks can "
                    "hold (%llu)\n",
                    "decompress_weights", __LINE__, compr_size_bytes, size, static_cast<unsigned long long>(most));
        return 0xFFFFFFFFu;
    }
    const u32 keep = static_cast<u32>(std::min<u64>(size, usable_bytes));
    u8 *out = allocator.allocate(keep);
    if (DBNC_decompress_stream(dec_in, compr_size_bytes, out, keep) != 0) {
        std::printf("ZUDE: ERROR: %s:%d malformed DBNC stream\n", "decompress_weights", __LINE__);
        return 0xFFFFFFFFu;
    }
    *dec_out_buf = out;
    return keep;
}

int Kesu_Util::bfmc_weights_decompression(const u8 *dec_in, u8 **dec_out_buf, u8 bitwidth, u32 compr_size_bytes,
                                          ManagedBufferAllocator &allocator, u8 BMFC_transpose_en, bool outputType,
                                          u8 non_zero_compress_value, u32 *dec_out_size)
{
    const u64 cap = (kChunk + 1) * ((u64(compr_size_bytes) + kChunk - 1) / kChunk) * 64;
    u8 *out = allocator.allocate(cap);
    const s64 got = decode_stream(dec_in, compr_size_bytes, out, cap, cap, bitwidth, BMFC_transpose_en, outputType,
                                  non_zero_compress_value);
    *dec_out_buf = out;
    // What the stream produced (whole super-frames, or whole 64-byte groups
    // when transposed), not the buffer's capacity: the caller compares it
    // with the weights the node needs.
    const u64 produced = got < 0 ? 0 : std::min<u64>(u64(got), cap);
    if (dec_out_size != nullptr) *dec_out_size = static_cast<u32>(produced);
    return got < 0 ? -1 : 0;
}

u64 Kesu_Util::bfmc_activation_decoded_capacity(u32 uncompr_size_bytes) { return u64(uncompr_size_bytes) + kSlack; }

int Kesu_Util::bfmc_activation_decompression(const u8 *dec_in, u32 dec_in_size, u8 **dec_out_buf, u8 bitwidth,
                                             u32 uncompr_size_bytes, u32 num_rows_slices, u32 in_row_stride,
                                             u32 row_slice_size, u8 packed_rd_mode, u32 front_skip_bytes,
                                             ManagedBufferAllocator &allocator, u8 BMFC_transpose_en,
                                             bool outputType, u8 non_zero_compress_value, u8 sub_slice_mode)
{
    const char *who = "bfmc_activation_decompression";
    const u64 cap = bfmc_activation_decoded_capacity(uncompr_size_bytes);
    u8 *buf = allocator.allocate(cap);
    *dec_out_buf = buf;
    if (num_rows_slices == 0) return 0;
    const ActivationStreams streams(who, dec_in, dec_in_size, buf, cap, sub_slice_mode ? 0 : front_skip_bytes,
                                    bitwidth, BMFC_transpose_en, outputType, non_zero_compress_value);
    if (packed_rd_mode) return streams.one(0, streams.avail, u64(num_rows_slices) * in_row_stride) ? 0 : -1;
    for (u64 r = 0; r < num_rows_slices; r++) {
        const u64 at = r * in_row_stride;
        // A row's stream ends where the next row's begins; the last row's at
        // the end of the data, as far as the writer gives it room.
        const u64 end = (in_row_stride != 0 && r + 1 < num_rows_slices) ? at + in_row_stride : streams.avail;
        if (!streams.one(at, end, row_slice_size)) return -1;
    }
    return 0;
}

int Kesu_Util::bfmc_activation_chan_slic_decompression(const u8 *dec_in, u32 dec_in_size, u8 **dec_out_buf,
                                                       u8 bitwidth, u32 uncompr_size_bytes, u32 num_slices,
                                                       u32 out_y, u32 in_row_stride, u32 slice_size,
                                                       u32 slice_stride, u8 packed_rd_mode, u32 front_skip_bytes,
                                                       ManagedBufferAllocator &allocator, u8 BMFC_transpose_en,
                                                       bool outputType, u8 non_zero_compress_value)
{
    const char *who = "bfmc_activation_chan_slic_decompression";
    const u64 cap = bfmc_activation_decoded_capacity(uncompr_size_bytes);
    u8 *buf = allocator.allocate(cap);
    *dec_out_buf = buf;
    // With a stream per slice, every slice's stream starts inside its row and
    // the row's slices end by the next row: slices that reach past their row
    // have no stream of their own to read (the last one would start where the
    // row already ended). A packed row is one stream that starts at the row.
    if (!packed_rd_mode && !bfmc_chan_slices_fit(num_slices, slice_stride, in_row_stride)) {
        std::printf("ZUDE: ERROR: %s:%d %u channel slices %u bytes apart do not fit in the input row stride %u\n",
                    who, __LINE__, num_slices, slice_stride, in_row_stride);
        return -1;
    }
    if (out_y == 0 || num_slices == 0) return 0;
    const ActivationStreams streams(who, dec_in, dec_in_size, buf, cap, front_skip_bytes, bitwidth, BMFC_transpose_en,
                                    outputType, non_zero_compress_value);
    for (u64 r = 0; r < out_y; r++) {
        const u64 row = r * in_row_stride;
        const u64 row_end = row + in_row_stride;
        if (packed_rd_mode) {
            if (!streams.one(row, row_end, round_up(u64(num_slices) * slice_stride, 32))) return -1;
            continue;
        }
        for (u64 s = 0; s < num_slices; s++) {
            const u64 at = row + s * slice_stride;
            const u64 end = s + 1 < num_slices ? at + slice_stride : row_end;
            if (!streams.one(at, end, round_up(slice_size, 32))) return -1;
        }
    }
    return 0;
}

bool Kesu_Util::bfmc_chan_slices_fit(u32 num_slices, u32 slice_stride, u32 in_row_stride)
{
    return num_slices < 2 || (slice_stride != 0 && u64(num_slices) * slice_stride <= in_row_stride);
}

u32 Kesu_Util::get_bfmc_output_compressed_size(const Kesu_Operator *Op, u32 outMatrixSize, u32 skip_cnt, u16 Co,
                                               u16 Yo)
{
    const u8 type = Op->operationType;
    const bool out_cmprs = (Op->misc_ctrl_param & KESU_MISC_OUT_CMPRS_EN) != 0;
    const bool conv_like = type == 2 || type == 4 || type == 5 || type == 6 || type == 10 || type == 12 ||
                           (type >= 14 && type <= 17);
    u64 size = outMatrixSize;
    if (!conv_like) {
        if (out_cmprs) size = Op->packed_row_wr ? bfmc_compressed_bound_unrounded(outMatrixSize) + skip_cnt
                                                : outMatrixSize;
    } else {
        if (Co == 0 || Yo == 0) return outMatrixSize;
        size = std::max<u64>(outMatrixSize, u64(Yo) * Op->row_stride_out);
        const u32 Q = (Op->outBitwidth > 8 && Op->outBitwidth <= 16) ? 4 : 8;
        const u32 slices = Co > Q ? Co / Q : 1;
        if (Op->packed_row_wr && out_cmprs && (Op->channel_first_out_en || slices == 1))
            size = bfmc_compressed_bound_unrounded(size);
        size += skip_cnt;
    }
    const u64 unit = (Op->misc_ctrl_param & (1u << 2)) ? 32 : 16;  // par_wr_dis
    size = round_up(size, unit);
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
}

int Kesu_Util::bfmc_output_compression_nonconv(const u8 *inBuf, u8 bitwidth, u8 *encBuf, u32 enc_capacity,
                                               u64 enc_addr, u32 row_size, u32 row_stride, u32 out_y,
                                               u8 packed_wr_mode, u8 BMFC_transpose_en, bool outputType,
                                               u8 non_zero_compress_value, std::vector<Kesu_Bfmc_Extent> *written)
{
    int rc = 0;
    u64 n = 0;
    if (packed_wr_mode) {
        if (!encode_stream(inBuf, u64(row_size) * out_y, encBuf, enc_capacity, enc_addr, bitwidth, BMFC_transpose_en,
                           outputType, non_zero_compress_value, n))
            rc = 1;
        record(written, 0, n);
        return rc;
    }
    for (u64 r = 0; r < out_y; r++) {
        const u64 at = r * row_stride;
        if (at >= enc_capacity) {
            std::printf("ZUDE: ERROR: %s:%d output row %llu starts past the %u bytes of the output\n",
                        "bfmc_output_compression_nonconv", __LINE__, static_cast<unsigned long long>(r),
                        enc_capacity);
            return 1;
        }
        const u64 room = stream_room(at, r + 1 < out_y ? at + row_stride : enc_capacity, enc_capacity);
        if (!encode_stream(inBuf + at, row_size, encBuf + at, room, enc_addr + at, bitwidth, BMFC_transpose_en,
                           outputType, non_zero_compress_value, n))
            rc = 1;
        record(written, at, n);
        if (rc != 0) return rc;
    }
    return rc;
}

int Kesu_Util::bfmc_output_compression(const u8 *inBuf, u16 num_out_chan_slices, u8 bitwidth, u8 *encBuf,
                                       u32 enc_capacity, u64 enc_addr, u32 slice_size, u32 slice_stride,
                                       u32 row_stride, u32 out_y, u8 packed_wr_mode, u8 BMFC_transpose_en,
                                       bool outputType, u8 non_zero_compress_value,
                                       std::vector<Kesu_Bfmc_Extent> *written)
{
    // One stream of `len` plain bytes at `at`, with room up to `next`.
    auto one = [&](u64 at, u64 len, u64 next) {
        if (at >= enc_capacity) {
            std::printf("ZUDE: ERROR: %s:%d output stream at byte %llu starts past the %u bytes of the output\n",
                        "bfmc_output_compression", __LINE__, static_cast<unsigned long long>(at), enc_capacity);
            return false;
        }
        u64 n = 0;
        const bool ok = encode_stream(inBuf + at, len, encBuf + at, stream_room(at, next, enc_capacity),
                                      enc_addr + at, bitwidth, BMFC_transpose_en, outputType,
                                      non_zero_compress_value, n);
        record(written, at, n);
        return ok;
    };
    if (packed_wr_mode && num_out_chan_slices <= 1) return one(0, u64(row_stride) * out_y, enc_capacity) ? 0 : 1;
    for (u64 r = 0; r < out_y; r++) {
        const u64 row = r * row_stride;
        const u64 next_row = r + 1 < out_y ? row + row_stride : enc_capacity;
        if (packed_wr_mode) {
            if (!one(row, u64(num_out_chan_slices) * slice_stride, next_row)) return 1;
            continue;
        }
        for (u64 s = 0; s < num_out_chan_slices; s++) {
            const u64 at = row + s * slice_stride;
            const u64 next = s + 1 < num_out_chan_slices ? at + slice_stride : next_row;
            if (!one(at, slice_size, next)) return 1;
        }
    }
    return 0;
}

void Kesu_Util::set_bfmc_residual_row_with_zeros(u8 initial_align_wr_size, u32 total_encoded_bytes_row,
                                                 u32 worst_case_compr_size, u32 &zero_size)
{
    const u32 a = (total_encoded_bytes_row + initial_align_wr_size) % 32;
    const u32 room = worst_case_compr_size - total_encoded_bytes_row;
    zero_size = a != 0 ? std::min(32 - a, room) : std::min(zero_size, room);
}
