// BFMC v3 streaming decoder.
#include "bfmc_v3_decompression.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// Decodes a BFMC v3 stream that arrives in small chunks, which may split a super-frame at any
// byte. After init_BFMC_v3_decompressor has set up the context, each call to
// BFMC_v3_decompress_payload_with_transpose runs the state machine into one staging buffer,
// appends the result to a second and releases complete groups from there. The state machine reads
// the mode byte, then all masks, then the payloads, and keeps its position in the context. One
// context therefore serves one stream, with chunks given in order.
constexpr int kDecoderBufferBytes = 768;

// Clears only the per-super-frame counters; stream settings, staging buffers and bytes waiting for
// a full group are left alone.
void start_super_frame(BFMC_v3_context *c)
{
    c->decoded_bytes = 0;
    c->decoded_super_frame_bytes = 0;
    c->subFrameCount = 0;
    c->remaining_non_zero_subframe_header_count = 0;
    c->payload_total_size_super_frame = 0;
    c->payload_temp_buf_index = 0;
    c->decoder_trailing_zeros = 0;
    c->state = BFMC_V3_IN_STAGE1_HEADER;
}

}  // namespace

int BFMC_v3_Decompression::init_BFMC_v3_decompressor(BFMC_v3_context *decoder_context, int frame_len, int bitwidth,
                                                     u16 output_sign, u16 transpose_output,
                                                     u8 non_zero_compress_value)
{
    (void)frame_len;
    BFMC_v3_context &c = *decoder_context;
    // The reset wipes every field, buffer pointers included, so it has to come before the
    // assignments below.
    c = BFMC_v3_context{};
    c.state = BFMC_V3_INIT;
    c.uncompressed_super_frame_len = BFMC_V3_SUPER_FRAME_BYTES;
    c.uncompressed_frame_len = BFMC_V3_SUB_FRAME_BYTES;
    c.uncompressed_super_transposed_grp_len = BFMC_V3_TRANSPOSED_GROUP_BYTES;
    c.numSubFramePerFrame = 4;
    c.max_compressed_frame_len = 12;
    c.header_len_bytes = 4;
    c.bitwidth = bitwidth;
    c.sign = output_sign;
    c.bit_plane_transpose = transpose_output;
    c.non_zero_compress_value = non_zero_compress_value;
    c.decoder_buffer_length = kDecoderBufferBytes;
    c.decoded_buffer = memory_allocator.allocate(kDecoderBufferBytes);
    c.temp_decoded_buffer = memory_allocator.allocate(kDecoderBufferBytes);
    c.decoded_buffer_cur_size = 0;
    return 0;
}

int BFMC_v3_Decompression::BFMC_v3_decompress_payload(const u8 *pBufIn, int inSize, u8 *pBufOut,
                                                      BFMC_v3_context *decoder_context)
{
    BFMC_v3_context &c = *decoder_context;
    int pos = 0, written = 0;
    while (pos < inSize || c.decoder_trailing_zeros == 1) {
        const int pos_before = pos, written_before = written, state_before = c.state;
        const u8 sub_before = c.subFrameCount;
        // A finished super-frame is reset only when more input arrives, so the state may rest at
        // DONE between chunks.
        if (c.state == BFMC_V3_INIT || c.state == BFMC_V3_DONE_SUPER_FRAME) start_super_frame(&c);
        switch (c.state) {
        case BFMC_V3_IN_STAGE1_HEADER:
            if (pos >= inSize) break;
            c.header_stage1 = pBufIn[pos++];
            if (c.header_stage1 == 0) {
                std::memset(pBufOut + written, 0, BFMC_V3_SUPER_FRAME_BYTES);
                written += BFMC_V3_SUPER_FRAME_BYTES;
                c.state = BFMC_V3_DONE_SUPER_FRAME;
            } else {
                c.state = BFMC_V3_EXTRACT_SUB_FRAME_HEADERS;
            }
            break;
        case BFMC_V3_EXTRACT_SUB_FRAME_HEADERS:
            for (int k = 0; k < 4; k++) {
                c.non_zero_payload_sub_frame[k] = (c.header_stage1 >> (2 * k)) & 3;
                // Raw sub-frames are counted although they have no mask. The count then cannot
                // reach zero while one exists, which keeps the trailing flag off during the mask
                // pass.
                if (c.non_zero_payload_sub_frame[k] != 0) c.remaining_non_zero_subframe_header_count++;
            }
            c.subFrameCount = 0;
            c.state = BFMC_V3_SUB_FRAME_START;
            break;
        case BFMC_V3_SUB_FRAME_START: {
            const int k = c.subFrameCount;
            const u8 mode = c.non_zero_payload_sub_frame[k];
            u16 size = 0;
            if (mode == 3) {
                size = BFMC_V3_SUB_FRAME_BYTES;
            } else if (mode != 0) {
                if (pos >= inSize) {
                    std::printf("ZUDE: ERROR: %s:%d Error: BFMC_V3 decoder trying to read subframe header when no "
                                "payload remaining\n\n",
                                "BFMC_v3_decompress_payload", __LINE__);
                    return -1;
                }
                c.header[k][0] = pBufIn[pos++];
                c.remaining_non_zero_subframe_header_count--;
                // Each set mask bit stands for one stored byte: mask 0x81 announces a payload of
                // 2.
                size = static_cast<u16>(std::popcount(c.header[k][0]));
            }
            c.payload_size_per_sub_frame[k] = size;
            c.payload_total_size_super_frame = static_cast<u16>(c.payload_total_size_super_frame + size);
            // With all masks read and no payload due, the rest of the super-frame needs no input.
            // The flag keeps the loop running past the chunk's end so that those bytes are still
            // written.
            c.decoder_trailing_zeros =
                (c.payload_total_size_super_frame == 0 && c.remaining_non_zero_subframe_header_count == 0) ? 1 : 0;
            // subFrameCount indexes two passes, first over the masks and then over the payloads,
            // so it restarts at 0 in between.
            if (++c.subFrameCount == 4) {
                c.subFrameCount = 0;
                c.decoded_bytes = 0;
                c.state = BFMC_V3_IN_SUBFRAME;
            }
            break;
        }
        case BFMC_V3_IN_SUBFRAME: {
            const int k = c.subFrameCount;
            const u8 mode = c.non_zero_payload_sub_frame[k];
            if (mode == 0) {
                std::memset(pBufOut + written, 0, BFMC_V3_SUB_FRAME_BYTES - c.decoded_bytes);
                written += BFMC_V3_SUB_FRAME_BYTES - c.decoded_bytes;
                c.decoded_bytes = BFMC_V3_SUB_FRAME_BYTES;
            } else if (mode == 3) {
                if (pos < inSize) {
                    pBufOut[written++] = pBufIn[pos++];
                    c.payload_temp_buf_index++;
                    c.decoded_bytes++;
                }
            } else {
                const u8 cmp = mode == 1 ? 0 : c.non_zero_compress_value;
                bool took = false;
                // Each pass takes at most one payload byte, plus the fill bytes around it up to
                // the next set bit. Mask 0x81 gives byte 0 and six fills in one pass, byte 7 in
                // the next. decoded_bytes keeps the position if the chunk runs out.
                while (c.decoded_bytes < BFMC_V3_SUB_FRAME_BYTES) {
                    if ((c.header[k][0] >> c.decoded_bytes) & 1) {
                        if (took || pos >= inSize) break;
                        pBufOut[written++] = pBufIn[pos++];
                        c.payload_temp_buf_index++;
                        took = true;
                    } else {
                        pBufOut[written++] = cmp;
                    }
                    c.decoded_bytes++;
                }
            }
            // Once the last payload byte is consumed, what remains is fill. Setting the flag
            // completes the super-frame in this call instead of waiting for another chunk.
            if (c.payload_temp_buf_index == c.payload_total_size_super_frame) c.decoder_trailing_zeros = 1;
            if (c.decoded_bytes > BFMC_V3_SUB_FRAME_BYTES) {
                std::printf("ZUDE: ERROR: %s:%d error in decodeed bytes\n\n", "BFMC_v3_decompress_payload", __LINE__);
                return -1;
            }
            if (c.decoded_bytes == BFMC_V3_SUB_FRAME_BYTES) {
                c.decoded_bytes = 0;
                if (++c.subFrameCount == 4) {
                    c.decoder_trailing_zeros = 0;
                    c.state = BFMC_V3_DONE_SUPER_FRAME;
                }
            }
            break;
        }
        default:
            return -1;
        }
        c.decoded_super_frame_bytes += written - written_before;
        // A pass that moved nothing cannot make progress on this chunk.
        if (pos == pos_before && written == written_before && c.state == state_before && c.subFrameCount == sub_before)
            break;
    }
    return written;
}

int BFMC_v3_Decompression::BFMC_v3_decompress_payload_with_transpose(const u8 *pBufIn, int inSize, u8 *pBufOut,
                                                                     BFMC_v3_context *decoder_context)
{
    BFMC_v3_context &c = *decoder_context;
    // An oversized chunk is refused before any state changes. The limit also bounds the expansion:
    // twelve zero mode bytes become 384 bytes, which fit the 768-byte staging buffer.
    if (inSize < 0 || inSize > c.max_compressed_frame_len) return -1;
    const int n = BFMC_v3_decompress_payload(pBufIn, inSize, c.temp_decoded_buffer, &c);
    if (n < 0) return -1;
    // Fewer bytes than one group are left over from earlier calls, and the new ones go behind them
    // to keep stream order.
    std::memcpy(c.decoded_buffer + c.decoded_buffer_cur_size, c.temp_decoded_buffer, static_cast<size_t>(n));
    c.decoded_buffer_cur_size += n;
    const int group = c.bit_plane_transpose ? BFMC_V3_TRANSPOSED_GROUP_BYTES : BFMC_V3_SUPER_FRAME_BYTES;
    int out = 0, at = 0;
    // In transposed mode, 32 bytes carried over plus 40 new ones release one 64-byte group and
    // leave 8 for the next call.
    while (c.decoded_buffer_cur_size - at >= group) {
        if (c.bit_plane_transpose) traspose_bit_plane(pBufOut + out, c.decoded_buffer + at, c.sign, 1);
        else std::memcpy(pBufOut + out, c.decoded_buffer + at, static_cast<size_t>(group));
        out += group;
        at += group;
    }
    c.decoded_buffer_cur_size -= at;
    // If no group was complete, `at` is 0 and source and destination coincide, which memmove
    // allows and memcpy does not.
    std::memmove(c.decoded_buffer, c.decoded_buffer + at, static_cast<size_t>(c.decoded_buffer_cur_size));
    return out;
}
