// Element-wise maths on 32-bit fixed point: DIV, POW, EXP, LOG, SQRT and
// PRELU, and the row-wise SOFTMAX, LOGSOFTMAX and LAYERNORM_v5. A Q value is a
// number of fractional bits; the arithmetic is that of the fixed-point library
// (q_basic_ops.h, q_vector_lib.h).
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_qmath.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_common.h"
#include "oru_op_registry.h"
#include "oru_records_qmath.h"
#include "oru_result.h"

// ---- helpers shared by these operators ---------------------------------------

// A tensor with a descriptor (its data may be bound later).
inline bool qmath_has_descriptor(const oru_tensor *t) { return t != nullptr && t->offline_tensor != nullptr; }

// The load of a type whose object has a fixed size: writes the size.
inline ORU_RESULT qmath_load_fixed_size(oru_op_layer *layer, uint32_t bytes)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(bytes);
    return ORU_SUCCESS;
}

// Row sums into an int32 that wraps rather than saturates.
int32_t vector_sum_s8_s32(const int8_t *vec, int32_t len);
int32_t vector_sum_s16_s32(const int16_t *vec, int32_t len);

// ---- entries ------------------------------------------------------------------------

ORU_RESULT div_init(oru_op_layer *layer);
ORU_RESULT div_load(oru_op_layer *layer);
ORU_RESULT div_forward(oru_op_layer *layer);
ORU_RESULT pow_init(oru_op_layer *layer);
ORU_RESULT pow_load(oru_op_layer *layer);
ORU_RESULT pow_forward(oru_op_layer *layer);
ORU_RESULT exp_init(oru_op_layer *layer);
ORU_RESULT exp_load(oru_op_layer *layer);
ORU_RESULT exp_forward(oru_op_layer *layer);
ORU_RESULT log_init(oru_op_layer *layer);
ORU_RESULT log_load(oru_op_layer *layer);
ORU_RESULT log_forward(oru_op_layer *layer);
ORU_RESULT sqrt_init(oru_op_layer *layer);
ORU_RESULT sqrt_load(oru_op_layer *layer);
ORU_RESULT sqrt_forward(oru_op_layer *layer);
ORU_RESULT prelu_init(oru_op_layer *layer);
ORU_RESULT prelu_load(oru_op_layer *layer);
ORU_RESULT prelu_forward(oru_op_layer *layer);
ORU_RESULT softmax_init(oru_op_layer *layer);
ORU_RESULT softmax_load(oru_op_layer *layer);
ORU_RESULT softmax_forward(oru_op_layer *layer);
ORU_RESULT logsoftmax_init(oru_op_layer *layer);
ORU_RESULT logsoftmax_load(oru_op_layer *layer);
ORU_RESULT logsoftmax_forward(oru_op_layer *layer);
ORU_RESULT layernorm_init(oru_op_layer *layer);
ORU_RESULT layernorm_load(oru_op_layer *layer);
ORU_RESULT layernorm_load2(oru_op_layer *layer);
ORU_RESULT layernorm_forward(oru_op_layer *layer);

uint32_t div_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t qmn_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t layernorm_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

// SOFTMAX computes in its optional int32 work buffer; LAYERNORM in its work row.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_softmax, SOFTMAX_OUTPUT_32)
ORU_OP_WRITTEN_INPUTS(oru_op_writes_layernorm, LAYERNORM_OUTPUT_32)

#define ORU_QMATH_ROW(row_name, layer_type, init_fn, load_fn, forward_fn, load2_fn, size_fn, writes_of) \
    inline constexpr oru_op_row row_name = {                                                 \
        .type = layer_type,                                                                  \
        .init = init_fn,                                                                     \
        .load = load_fn,                                                                     \
        .forward = forward_fn,                                                               \
        .load2 = load2_fn,                                                                   \
        .reset = nullptr,                                                                    \
        .online_size = size_fn,                                                              \
        .writes = writes_of,                                                                \
    };
ORU_QMATH_ROW(oru_op_row_div, ORU_LAYER_TYPE_DIV, div_init, div_load, div_forward, nullptr,
              div_online_size, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_pow, ORU_LAYER_TYPE_POW, pow_init, pow_load, pow_forward, nullptr,
              qmn_online_size, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_exp, ORU_LAYER_TYPE_EXP, exp_init, exp_load, exp_forward, nullptr,
              qmn_online_size, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_log, ORU_LAYER_TYPE_LOG, log_init, log_load, log_forward, nullptr,
              qmn_online_size, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_sqrt, ORU_LAYER_TYPE_SQRT, sqrt_init, sqrt_load, sqrt_forward, nullptr,
              qmn_online_size, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_prelu, ORU_LAYER_TYPE_PRELU, prelu_init, prelu_load, prelu_forward, nullptr,
              oru_op_online_size_header_only, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_softmax, ORU_LAYER_TYPE_SOFTMAX, softmax_init, softmax_load, softmax_forward, nullptr,
              oru_op_online_size_header_only, oru_op_writes_softmax)
ORU_QMATH_ROW(oru_op_row_logsoftmax, ORU_LAYER_TYPE_LOGSOFTMAX, logsoftmax_init, logsoftmax_load,
              logsoftmax_forward, nullptr, oru_op_online_size_header_only, oru_op_writes_none)
ORU_QMATH_ROW(oru_op_row_layernorm, ORU_LAYER_TYPE_LAYERNORM_v5, layernorm_init, layernorm_load, layernorm_forward,
              layernorm_load2, layernorm_online_size, oru_op_writes_layernorm)
#undef ORU_QMATH_ROW
