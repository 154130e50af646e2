// BFMC v3 streaming decoder: fed a stream in chunks of at most
// max_compressed_frame_len (12) bytes, it keeps its state in a context between
// calls and releases whole groups (32 bytes, 64 when transposed).
#pragma once

#include "bfmc_v3_common.h"
#include "kesu_managed_buffer.h"

class BFMC_v3_Decompression {
public:
    BFMC_v3_Decompression() {}

    // Starts a stream: every counter cleared, a fresh pair of 768-byte staging
    // buffers from memory_allocator. Always 0.
    int init_BFMC_v3_decompressor(BFMC_v3_context *decoder_context, int frame_len, int bitwidth, u16 output_sign,
                                  u16 transpose_output, u8 non_zero_compress_value);

    // Decodes one chunk; returns the bytes written at pBufOut, or -1 on an
    // inconsistency.
    int BFMC_v3_decompress_payload(const u8 *pBufIn, int inSize, u8 *pBufOut, BFMC_v3_context *decoder_context);

    // Decodes one chunk (at most max_compressed_frame_len bytes) and writes the
    // whole groups that are complete (de-transposed when the stream is);
    // returns the bytes written, or -1 for a chunk larger than that.
    int BFMC_v3_decompress_payload_with_transpose(const u8 *pBufIn, int inSize, u8 *pBufOut,
                                                  BFMC_v3_context *decoder_context);

    ManagedBufferAllocator memory_allocator;
};
