// Pieces the LSTM and GRU share: record field reads, the statefulness rule,
// strides, the span checks that keep every access of a step inside its
// tensor, and the gate product (product, bias per row, scale).
#pragma once

#include <cstdint>
#include <cstring>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_result.h"
#include "oru_tensor.h"

namespace oru_recurrent {

template <typename T>
T read_field(const oru_op_layer_offline *record, uint32_t offset)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(record) + offset, sizeof(v));
    return v;
}

// Bits [lo, lo + width) of a record word.
inline int8_t bits(uint32_t word, uint32_t lo, uint32_t width)
{
    return static_cast<int8_t>((word >> lo) & ((1u << width) - 1u));
}

// A current-record layer keeps its state across calls unless the model's
// builder is 5.6 or later and the layer does not carry the stateful flag.
bool default_stateful(const oru_op_layer *layer);

// Byte stride of logical dimension `dim` (0 when the tensor has no such dim).
int64_t dim_stride(const oru_tensor *t, uint32_t dim);
// Byte stride of the dimension at memory position `pos` (0 outermost).
int64_t pos_stride(const oru_tensor *t, uint32_t pos);

// Logical dimension `dim` (0 when missing).
int32_t dim(const oru_tensor *t, uint32_t d);

// True when `rows` rows of `row_bytes`, `row_stride` apart from `offset`,
// lie inside the tensor's data.
bool span_fits(const oru_tensor *t, int64_t offset, int64_t rows, int64_t row_stride, int64_t row_bytes);

// Fills a tensor with its zero point.
void fill_zero_point(oru_tensor *t);

// One gate product of a step: out rows (batch of them, `out_row_stride`
// bytes apart) = act x w-transposed (gates rows of w, k long), then the bias
// (when present) added per row with saturation, then every value multiplied
// by `scale` with the rounding shift `shift`, saturating.
struct GateProduct {
    oru_tensor *act;
    int64_t act_offset;
    oru_tensor *w;
    int64_t w_offset;
    const oru_tensor *bias;
    int64_t bias_offset;
    oru_tensor *out;
    int64_t out_row_stride;
    int32_t gates;  // gate rows (G x hidden)
    int32_t batch;
    int32_t k;
    int32_t scale;
    int32_t shift;
};
ORU_RESULT gate_product(const GateProduct &p, const Gemm_Helpers *helpers);

}  // namespace oru_recurrent
