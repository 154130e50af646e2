// Layer records of the recurrent layers LSTM (type 8) and GRU (type 10):
// tensor order, direction flags, the byte offsets of their model file records
// and the online objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_records_gemm.h"

// ---- tensor order -------------------------------------------------------------

typedef enum LSTM_LAYOUT_VANILLA {
    LSTM_VANILLA_INPUT = 0,
    LSTM_VANILLA_W = 1,
    LSTM_VANILLA_R = 2,
    LSTM_VANILLA_BIAS_W = 3,
    LSTM_VANILLA_BIAS_R = 4,
    LSTM_VANILLA_INITIAL_H = 5,
    LSTM_VANILLA_INITIAL_C = 6,
    LSTM_VANILLA_SEQ_LENS = 7,
    LSTM_VANILLA_CELL = 8,
    LSTM_VANILLA_OUTPUT_W = 9,
    LSTM_VANILLA_OUTPUT_R = 10,
    LSTM_VANILLA_OUTPUT32 = 11,
    LSTM_VANILLA_DBG = 12,
    LSTM_VANILLA_NUM_INPUTS = 13,
} LSTM_LAYOUT_VANILLA;

typedef enum LSTM_OUTPUTS {
    LSTM_OUTPUT_Y = 0,
    LSTM_OUTPUT_Y_H = 1,
    LSTM_OUTPUT_Y_C = 2,
} LSTM_OUTPUTS;

typedef enum GRU_INPUTS {
    GRU_INPUT_X = 0,
    GRU_INPUT_W = 1,
    GRU_INPUT_BIAS_W = 2,
    GRU_INPUT_R = 3,
    GRU_INPUT_BIAS_R = 4,
    GRU_INPUT_INITIAL_H = 5,
    GRU_INPUT_G_X = 6,
    GRU_INPUT_G_H = 7,
    GRU_INPUT_OUTPUT32 = 8,
} GRU_INPUTS;

typedef enum GRU_OUTPUTS {
    GRU_OUTPUT_Y = 0,
    GRU_OUTPUT_Y_H = 1,
} GRU_OUTPUTS;

// Direction bits of the LSTM `flags` field.
#define LSTM_DIR_FORWARD 0x1
#define LSTM_DIR_REVERSE 0x2
// Direction values of the GRU `dir_flags`; bit 0 of the record's flags byte
// is linear-before-reset.
#define GRU_LINEAR_BEFORE_RESET 0x1
#define GRU_DIR_FORWARD 2
#define GRU_DIR_REVERSE 4
#define GRU_DIR_BOTH 8

// ---- records (model file), read at explicit byte offsets ------------------------

// Lstm_Offline (version 1, 32 bytes).
#define LSTM_OFFLINE_SIZE 32u
#define LSTM_OFFLINE_NUM_NODES 16u     // u16
#define LSTM_OFFLINE_NUM_INPUTS 18u    // u16
#define LSTM_OFFLINE_PARAMS 20u        // u32 bit fields
#define LSTM_OFFLINE_SCALE 24u         // i16
#define LSTM_OFFLINE_SCALE_W 26u       // i16
#define LSTM_OFFLINE_SCALE_R 28u       // i16
// Lstm_Offline_Legacy (version 0, 40 bytes).
#define LSTM_LEGACY_SIZE 40u
#define LSTM_LEGACY_NUM_NODES 16u      // i32
#define LSTM_LEGACY_NUM_INPUTS 20u     // i32
#define LSTM_LEGACY_LAYOUT_TYPE 24u    // i32
#define LSTM_LEGACY_FLAGS 28u          // i8
#define LSTM_LEGACY_SCALE 32u          // u32
#define LSTM_LEGACY_SHIFT 36u          // i32
// Gru_Offline (version 1, 40 bytes).
#define GRU_OFFLINE_SIZE 40u
#define GRU_OFFLINE_NUM_NODES 16u      // u16
#define GRU_OFFLINE_NUM_INPUTS 18u     // u16
#define GRU_OFFLINE_SCALE 20u          // i16
#define GRU_OFFLINE_SCALE_W 22u        // i16
#define GRU_OFFLINE_SCALE_R 24u        // i16
#define GRU_OFFLINE_SCALE_INIT_H 26u   // u16
#define GRU_OFFLINE_PARAMS 28u         // u32 bit fields
#define GRU_OFFLINE_FLAGS 32u          // u8
// Gru_Offline_Legacy (version 0, 40 bytes).
#define GRU_LEGACY_SIZE 40u
#define GRU_LEGACY_NUM_NODES 16u       // i32
#define GRU_LEGACY_NUM_INPUTS 20u      // i32
#define GRU_LEGACY_LAYOUT_TYPE 24u     // i32
#define GRU_LEGACY_FLAGS 28u           // i32
#define GRU_LEGACY_SCALE 32u           // u32
#define GRU_LEGACY_SHIFT 36u           // i32

// ---- online objects ---------------------------------------------------------------

typedef struct Lstm {
    oru_op_layer layer;
    int32_t num_nodes;    // hidden size
    int32_t num_inputs;   // input size
    int8_t flags;         // LSTM_DIR_* bits
    int16_t requant_scale;
    int16_t requant_scale_w;
    int16_t requant_scale_r;
    int8_t requant_shift;
    int8_t requant_shift_w;
    int8_t requant_shift_r;
    int8_t Q_accurate;
    int8_t Q_nonlinear;
    bool is_stateful;
    uint32_t frame_index;  // calls since the state was last initialised
    Gemm_Helpers helper_1;  // recurrent product (Y x R)
    Gemm_Helpers helper_2;  // input product (x x W)
    uint8_t *carried_state;  // the state area the loader gives a stateful layer (NULL without)
    uint32_t carried_bytes;  // its size
} Lstm;

typedef struct Gru {
    oru_op_layer layer;
    int32_t num_nodes;
    int32_t num_inputs;
    int8_t linear_before_reset;
    int8_t dir_flags;  // GRU_DIR_*
    int16_t requant_scale;
    int16_t requant_scale_w;
    int16_t requant_scale_r;
    uint16_t requant_scale_init_h;
    int8_t requant_shift;
    int8_t requant_shift_w;
    int8_t requant_shift_r;
    int8_t requant_shift_init_h;
    int8_t Q_accurate;
    int8_t Q_nonlinear;
    bool is_stateful;
    uint32_t frame_index;
    Gemm_Helpers helpers_1;  // input product (x x W)
    Gemm_Helpers helpers_2;  // recurrent product (Y x R)
    uint8_t *carried_state;  // the state area the loader gives a stateful layer (NULL without)
    uint32_t carried_bytes;  // its size
} Gru;

// The steps of one call: x [seq, batch, in] gives them, and Y [seq, dirs,
// batch, hidden] holds one slot per step. A Y of more steps than x gives
// would keep slots that no step writes (the call still reports its output
// whole), one of fewer would be written past: both are refused, by the host
// operators and by the adaptor's translation alike.
inline bool recurrent_steps_agree(const oru_tensor *x, const oru_tensor *y)
{
    if (x == nullptr || y == nullptr || x->offline_tensor == nullptr || y->offline_tensor == nullptr) {
        return false;
    }
    const oru_tensor_offline *dx = x->offline_tensor, *dy = y->offline_tensor;
    return oru_tensor_offline_get_ndim(dx) >= 1 && oru_tensor_offline_get_ndim(dy) >= 1 && dx->dims[0] == dy->dims[0];
}
