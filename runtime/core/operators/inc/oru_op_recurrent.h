// Recurrent layers: LSTM (type 8) and GRU (type 10). One call runs the input's
// sequence of time steps in integer arithmetic, forward, backward or in both
// directions; a stateful layer keeps its hidden (and cell) state from call to
// call until it is reset.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_recurrent.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_op_registry.h"
#include "oru_records_recurrent.h"
#include "oru_result.h"

// ---- entries ----------------------------------------------------------------------

ORU_RESULT lstm_load(oru_op_layer *layer);
ORU_RESULT lstm_load_vanilla(oru_op_layer *layer);
ORU_RESULT lstm_load_vanilla_legacy(oru_op_layer *layer);
ORU_RESULT lstm_init(oru_op_layer *layer);
ORU_RESULT lstm_load2(oru_op_layer *layer);
ORU_RESULT lstm_forward(oru_op_layer *layer);
ORU_RESULT lstm_reset(oru_op_layer *layer);
uint32_t lstm_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT gru_load(oru_op_layer *layer);
ORU_RESULT load_from_gru_offline(oru_op_layer *layer);
ORU_RESULT load_from_gru_offline_legacy(oru_op_layer *layer);
ORU_RESULT gru_init(oru_op_layer *layer);
ORU_RESULT gru_load2(oru_op_layer *layer);
ORU_RESULT gru_forward(oru_op_layer *layer);
ORU_RESULT gru_reset(oru_op_layer *layer);
uint32_t gru_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) --------------------

// LSTM: its cell state, its two product scratch tensors and its 32-bit hidden state.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_lstm, LSTM_VANILLA_CELL, LSTM_VANILLA_OUTPUT_W, LSTM_VANILLA_OUTPUT_R,
                      LSTM_VANILLA_OUTPUT32)
// GRU: its two product scratch tensors and its 32-bit hidden state.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_gru, GRU_INPUT_G_X, GRU_INPUT_G_H, GRU_INPUT_OUTPUT32)

// oru_op_lstm.cpp
inline constexpr oru_op_row oru_op_row_lstm = {
    .type = ORU_LAYER_TYPE_LSTM,
    .init = lstm_init,
    .load = lstm_load,
    .forward = lstm_forward,
    .load2 = lstm_load2,
    .reset = lstm_reset,
    .online_size = lstm_online_size,
    .writes = oru_op_writes_lstm,
};
// oru_op_gru.cpp
inline constexpr oru_op_row oru_op_row_gru = {
    .type = ORU_LAYER_TYPE_GRU,
    .init = gru_init,
    .load = gru_load,
    .forward = gru_forward,
    .load2 = gru_load2,
    .reset = gru_reset,
    .online_size = gru_online_size,
    .writes = oru_op_writes_gru,
};
