// BFMC v3: bit-field masking compression of byte data in super-frames of 32
// bytes, each split into four 8-byte sub-frames stored as all-zero (mode 0),
// masked against zero (1), masked against a configured byte V (2) or raw (3).
//
// A super-frame is a stage-1 byte (mode of sub-frame k in bits 2k, 2k+1), one
// mask byte per masked sub-frame, then the payloads in sub-frame order. An
// optional bit-plane transposition of 64-byte groups runs in front of the
// encoder and behind the decoder.
#pragma once

#include "kesu_sim_types.h"

constexpr int BFMC_V3_SUPER_FRAME_BYTES = 32;
constexpr int BFMC_V3_SUB_FRAME_BYTES = 8;
constexpr int BFMC_V3_TRANSPOSED_GROUP_BYTES = 64;
// The largest super-frame: a stage-1 byte and 32 raw bytes.
constexpr int BFMC_V3_MAX_SUPER_FRAME_BYTES = 33;

struct bfmcv3_encoder_params_struct {
    u8 non_zero_compress_value = 0;
};

enum BFMC_v3_states {
    BFMC_V3_INIT = 0,
    BFMC_V3_IN_STAGE1_HEADER = 1,
    BFMC_V3_EXTRACT_SUB_FRAME_HEADERS = 2,
    BFMC_V3_SUB_FRAME_START = 3,
    BFMC_V3_IN_SUBFRAME = 4,
    BFMC_V3_DONE_SUPER_FRAME = 5,
    BFMC_V3_UNCOMPRESSED_DATA = 9,
};

// Decoder state of one stream, carried from chunk to chunk.
struct BFMC_v3_context {
    int state = BFMC_V3_INIT;
    int uncompressed_super_frame_len = 0;
    int uncompressed_frame_len = 0;
    int uncompressed_super_transposed_grp_len = 0;
    int bitwidth = 0;
    int max_compressed_frame_len = 0;
    int decoded_bytes = 0;
    int decoded_super_frame_bytes = 0;
    u16 sign = 0;
    u16 bit_plane_transpose = 0;
    u8 non_zero_compress_value = 0;
    u8 header_stage1 = 0;
    u8 header[4][8] = {};
    u8 numSubFramePerFrame = 0;
    u8 subFrameCount = 0;
    u8 remaining_non_zero_subframe_header_count = 0;
    u8 non_zero_payload_sub_frame[4] = {};
    u16 payload_size_per_sub_frame[4] = {};
    u16 payload_total_size_super_frame = 0;
    u8 payload_temp_buf_index = 0;
    u8 decoder_trailing_zeros = 0;
    u8 *decoded_buffer = nullptr;
    u8 *temp_decoded_buffer = nullptr;
    int decoded_buffer_cur_size = 0;
    int decoder_buffer_length = 0;
    int header_len_bytes = 0;
    int read_header_bytes = 0;
};

// Transposes (mode 0) or de-transposes (mode 1) one 64-byte group: transposed
// byte 8b + j holds bit b of data bytes 8j..8j+7, data byte 8j+t giving bit t.
// With `sign` set, data bytes whose top bit is set have their other seven bits
// inverted (before transposing, after de-transposing). Other modes do nothing.
// Always 0.
int traspose_bit_plane(u8 *trasnposed_buf, const u8 *inBuf, int sign, u8 mode);
