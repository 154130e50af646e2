// BFMC v3 block encoder (stateless).
#pragma once

#include "bfmc_v3_common.h"

class BFMC_v3_Compression {
public:
    BFMC_v3_Compression() {}

    // Encodes blockSize / 32 super-frames of inBuf (blockSize at most 64) into
    // encBuf; with plane_transpose the block must be 64 bytes and is transposed
    // first. Returns the bytes written, 0 for a block below 32 bytes, -1 (with
    // a message) for a transposed block of another size.
    int compress_bitfield_masking_v3(const u8 *inBuf, int blockSize, int bitwidth, u8 *encBuf, int sign,
                                     int plane_transpose, bfmcv3_encoder_params_struct bfmcv3_encoder_params);

    // Mode of each sub-frame of one 32-byte super-frame; returns the number of
    // masked sub-frames (modes 1 and 2).
    int bfmc_v3_create_stage1_header(const u8 *inBuf, int blockSize, int bitwidth, u8 *stage1_header,
                                     bfmcv3_encoder_params_struct bfmcv3_encoder_params);

    // Sets bit index % 8 of byte index / 8 of `header` to `zero`. Always 0.
    int bfmc_v3_encode_bfmc_stage2_header(u8 *header, int index, bool zero);
};
