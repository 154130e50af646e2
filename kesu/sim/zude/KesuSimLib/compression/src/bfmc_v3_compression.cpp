// BFMC v3 block encoder.
#include "bfmc_v3_compression.h"

#include <cstdio>
#include <cstring>

// Encodes a block of up to 64 bytes by dropping zero bytes, or bytes equal to V, from 8-byte
// sub-frames. compress_bitfield_masking_v3 copies or transposes the input into a local block, has
// each 32-byte super-frame classified, then writes the masks and payloads that the chosen modes
// call for. The mode byte is written first because a decoder needs it to know how many masks
// follow.
int BFMC_v3_Compression::bfmc_v3_create_stage1_header(const u8 *inBuf, int blockSize, int bitwidth,
                                                      u8 *stage1_header,
                                                      bfmcv3_encoder_params_struct bfmcv3_encoder_params)
{
    (void)blockSize, (void)bitwidth;
    const u8 V = bfmcv3_encoder_params.non_zero_compress_value;
    u8 header = 0;
    int masked = 0;
    for (int k = 0; k < 4; k++) {
        int zeros = 0, vs = 0;
        for (int i = 0; i < BFMC_V3_SUB_FRAME_BYTES; i++) {
            const u8 d = inBuf[k * BFMC_V3_SUB_FRAME_BYTES + i];
            zeros += d == 0;
            vs += d == V;
        }
        u8 mode = 3;
        if (zeros == 8) mode = 0;
        else if (zeros > 1 || vs > 1) mode = zeros < vs ? 2 : 1;
        if (mode == 1 || mode == 2) masked++;
        header |= static_cast<u8>(mode << (2 * k));
    }
    *stage1_header = header;
    return masked;
}

int BFMC_v3_Compression::bfmc_v3_encode_bfmc_stage2_header(u8 *header, int index, bool zero)
{
    u8 &b = header[index / 8];
    // The compressor passes `keep` here, so a set bit marks a byte stored in the payload.
    b = static_cast<u8>((b & ~(1u << (index % 8))) | (u32(zero) << (index % 8)));
    return 0;
}

int BFMC_v3_Compression::compress_bitfield_masking_v3(const u8 *inBuf, int blockSize, int bitwidth, u8 *encBuf,
                                                      int sign, int plane_transpose,
                                                      bfmcv3_encoder_params_struct bfmcv3_encoder_params)
{
    u8 block[BFMC_V3_TRANSPOSED_GROUP_BYTES] = {};
    if (plane_transpose == 1) {
        if (blockSize != BFMC_V3_TRANSPOSED_GROUP_BYTES) {
            std::printf("ZUDE: ERROR: %s:%d BFMC_v3 compression error: Block size needs to be %u, for transposed mode\n\n",
                        "compress_bitfield_masking_v3", __LINE__, BFMC_V3_TRANSPOSED_GROUP_BYTES);
            return -1;
        }
        traspose_bit_plane(block, inBuf, sign, 0);
    } else {
        if (blockSize < BFMC_V3_SUPER_FRAME_BYTES) return 0;
        // Only whole super-frames are encoded: a 40-byte block yields one, and its last 8 bytes
        // are not written.
        if (blockSize > BFMC_V3_TRANSPOSED_GROUP_BYTES) blockSize = BFMC_V3_TRANSPOSED_GROUP_BYTES;
        std::memcpy(block, inBuf, static_cast<size_t>(blockSize));
    }
    const u8 V = bfmcv3_encoder_params.non_zero_compress_value;
    int out = 0;
    for (int sf = 0; sf < blockSize / BFMC_V3_SUPER_FRAME_BYTES; sf++) {
        const u8 *data = block + sf * BFMC_V3_SUPER_FRAME_BYTES;
        u8 stage1 = 0;
        const int masked = bfmc_v3_create_stage1_header(data, BFMC_V3_SUPER_FRAME_BYTES, bitwidth, &stage1,
                                                        bfmcv3_encoder_params);
        encBuf[out++] = stage1;
        // Space for the masks is reserved ahead of the payloads, and each mask is filled in once
        // its sub-frame is scanned. If only sub-frame 1 is non-zero, holding 5, six zeros and 9,
        // the output is 04 81 05 09.
        int mask_at = out;
        out += masked;
        for (int k = 0; k < 4; k++) {
            const u8 mode = (stage1 >> (2 * k)) & 3;
            const u8 *sub = data + k * BFMC_V3_SUB_FRAME_BYTES;
            if (mode == 3) {
                std::memcpy(encBuf + out, sub, BFMC_V3_SUB_FRAME_BYTES);
                out += BFMC_V3_SUB_FRAME_BYTES;
            } else if (mode != 0) {
                const u8 cmp = mode == 1 ? 0 : V;
                u8 mask = 0;
                for (int i = 0; i < BFMC_V3_SUB_FRAME_BYTES; i++) {
                    const bool keep = sub[i] != cmp;
                    bfmc_v3_encode_bfmc_stage2_header(&mask, i, keep);
                    if (keep) encBuf[out++] = sub[i];
                }
                encBuf[mask_at++] = mask;
            }
        }
    }
    return out;
}
