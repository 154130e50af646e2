// DBNC stream header, block header and payload decoding.
#include "DBNC_decompression.h"

#include <cstdio>

// Turns a DBNC stream back into plain 8- or 16-bit weights, block by block. DBNC_decompress_stream
// drives the work: it reads the stream header once, then for each block decodes the block header,
// unpacks the payload into a stack buffer and copies out the part still wanted. The decoders it
// calls take no input length, so its bounds checks have to come before the matching calls.
int32_t DBNC_decode_header(const u8 *pBufIn, u16 *uncmprBytewidth, u16 *headerSize, s16 *offset_buf,
                           u16 *compr_data_sign, u32 *uncompressedSize)
{
    *uncompressedSize = u32(pBufIn[0]) | u32(pBufIn[1]) << 8 | u32(pBufIn[2]) << 16 | u32(pBufIn[3]) << 24;
    const u8 mode = pBufIn[4];
    // Bits 0-2 hold the width code, bits 3-4 the block-header size less one, bit 5 the sign flag:
    // 0x23 means one-byte samples, a 1-byte block header and signed fields.
    const u8 code = mode & 7;
    if (code == 3) *uncmprBytewidth = 1;
    if (code == 4) *uncmprBytewidth = 2;
    *headerSize = static_cast<u16>(((mode >> 3) & 3) + 1);
    *compr_data_sign = (mode >> 5) & 1;
    offset_buf[0] = static_cast<s16>(u16(pBufIn[5]) | u16(pBufIn[6]) << 8);
    offset_buf[1] = static_cast<s16>(u16(pBufIn[7]) | u16(pBufIn[8]) << 8);
    return 0;
}

int32_t DBNC_decode_block_header(const u8 *pBufIn, u16 bitwidth, u16 header_size_bits, u16 *blockNorm,
                                 u16 *block_len, u16 *offset_idx)
{
    u16 len_code = 0;
    if (header_size_bits == 8) {
        const u8 h = pBufIn[0];
        *offset_idx = h >> 7;
        // For 8-bit samples 0xB2 splits into offset index 1, norm 3 and length code 2: 16 * 3 = 48
        // samples of 5 bits, a payload of 30 bytes.
        if (bitwidth == 8) {
            *blockNorm = (h >> 4) & 7;
            len_code = h & 15;
        } else {
            *blockNorm = (h >> 3) & 15;
            len_code = h & 7;
        }
    } else if (header_size_bits == 16) {
        *offset_idx = pBufIn[0] >> 6;
        *blockNorm = (pBufIn[0] >> 2) & 15;
        len_code = pBufIn[1] & 31;
    } else {
        std::printf("decode_block_header: ERROR header size\n");
        *block_len = 0;
        return -1;
    }
    // A block spans 16 * (len_code + 1) plain bytes at either width, at most 512, which is the
    // size of the walk's block buffer. The sample count is a multiple of 8, so payloads end on a
    // byte boundary.
    const u16 bytes = bitwidth / 8;
    *block_len = static_cast<u16>((16 / bytes) * (len_code + 1));
    if (*blockNorm + 1 >= bitwidth) return 0;  // a constant block (or a norm the walk refuses)
    return static_cast<int32_t>((u32(bitwidth - *blockNorm) * *block_len) / 8);
}

int32_t DBNC_decompress_payload(const u8 *pBufIn, u8 *pBufOut, u16 bitwidth, s16 offset_val, u16 compr_data_sign,
                                u16 header_size_bits, u16 blockNorm, u16 block_len)
{
    (void)header_size_bits;
    if (block_len == 0) {
        std::printf("decompress_payload: ERROR\n");
        return -1;
    }
    const u16 B = bitwidth / 8;
    auto store = [&](u8 *out, s32 v) {
        out[0] = static_cast<u8>(v);
        if (B == 2) out[1] = static_cast<u8>(v >> 8);
    };
    // Must come before the first fetch below: a constant block has no payload, and pBufIn may
    // already be at the stream's end.
    if (blockNorm + 1 >= bitwidth) {
        for (u32 i = 0; i < block_len; i++) store(pBufOut + i * B, offset_val);
        return block_len;
    }
    const u32 E = bitwidth - blockNorm;
    const u32 mask = (1u << E) - 1;
    const u32 total_bits = E * block_len;
    u32 acc = pBufIn[0], held = 8, read = 8, next = 1;
    u32 n = 0;
    for (; n < block_len; n++) {
        bool exhausted = false;
        while (held < E) {
            if (read >= total_bits) {
                exhausted = true;
                break;
            }
            // At most 15 bits are held here, since E is at most 16, so acc never exceeds 23 bits.
            acc |= u32(pBufIn[next++]) << held;
            held += 8, read += 8;
        }
        if (exhausted) break;
        s32 field = static_cast<s32>(acc & mask);
        // Sign extension: with E = 5 the field 29 has its top bit set and becomes 29 - 32 = -3, so
        // an offset of 10 yields 7.
        if (compr_data_sign && ((field >> (E - 1)) & 1)) field -= static_cast<s32>(1u << E);
        store(pBufOut + n * B, offset_val + field);
        acc >>= E;
        held -= E;
    }
    if (n < block_len) std::printf("decompress_payload: ERROR: sample_cntr %u, block_len %d\n", n, block_len);
    return static_cast<int32_t>(n);
}

int32_t DBNC_decompress_stream(const u8 *pBufIn, u32 compr_size, u8 *out, u32 out_size)
{
    if (compr_size < DBNC_STREAM_HEADER_BYTES) {
        std::printf("DBNC: ERROR: stream of %u bytes holds no header\n", compr_size);
        return -1;
    }
    u16 B = 0, header_size = 0, sign = 0;
    s16 offsets[2] = {0, 0};
    u32 size = 0;
    DBNC_decode_header(pBufIn, &B, &header_size, offsets, &sign, &size);
    // B is still 0 after an unknown width code, and the 2-bit size field can also give 3 or 4.
    if ((B != 1 && B != 2) || (header_size != 1 && header_size != 2)) {
        std::printf("DBNC: ERROR: unsupported sample width %u or block header size %u\n", B, header_size);
        return -1;
    }
    const u16 W = static_cast<u16>(8 * B), header_bits = static_cast<u16>(8 * header_size);
    u64 cursor = DBNC_STREAM_HEADER_BYTES, produced = 0;
    u8 block[DBNC_MAX_BLOCK_SAMPLES * 2];
    const u64 wanted = out_size < size ? out_size : size;
    while (produced < wanted) {
        if (cursor + header_size > compr_size) {
            std::printf("DBNC: ERROR: stream ends at byte %u inside a block header\n", compr_size);
            return -1;
        }
        u16 norm = 0, len = 0, idx = 0;
        const int32_t payload = DBNC_decode_block_header(pBufIn + cursor, W, header_bits, &norm, &len, &idx);
        if (payload < 0) return -1;
        // A 2-byte block header can carry index 2 or 3, so this check must precede the read of
        // offsets[idx].
        if (idx > 1 || norm >= W) {
            std::printf("DBNC: ERROR: block at byte %llu has offset index %u, norm %u for %u-bit samples\n",
                        static_cast<unsigned long long>(cursor), idx, norm, W);
            return -1;
        }
        if (cursor + header_size + u64(payload) > compr_size) {
            std::printf("DBNC: ERROR: block at byte %llu needs %d payload bytes past the stream end %u\n",
                        static_cast<unsigned long long>(cursor), payload, compr_size);
            return -1;
        }
        const int32_t n = DBNC_decompress_payload(pBufIn + cursor + header_size, block, W, offsets[idx], sign,
                                                  header_bits, norm, len);
        if (n != len) return -1;
        const u64 bytes = u64(n) * B;
        // Only the last block is clipped; produced still grows by the whole block, which ends the
        // loop.
        const u64 keep = produced + bytes > wanted ? wanted - produced : bytes;
        for (u64 i = 0; i < keep; i++) out[produced + i] = block[i];
        produced += bytes;
        cursor += header_size + u64(payload);
    }
    return 0;
}
