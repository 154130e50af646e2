// Shared pieces of the recurrent layers (oru_op_recurrent_util.h).
#include "oru_op_recurrent_util.h"

#include "brell_ctx.h"
#include "oru_model_info.h"
#include "oru_op_common.h"
#include "q_vector_lib.h"

namespace oru_recurrent {

bool default_stateful(const oru_op_layer *layer)
{
    uint32_t major = 0;
    uint32_t minor = 0;
    if (layer->oru_context != nullptr) {
        get_compiler_version(layer->oru_context->oru_model.oru_header, &major, &minor);
    }
    const bool new_builder = major > 5 || (major == 5 && minor > 5);
    return !new_builder || (layer->flags & ORU_LAYER_FLAG_STATEFUL) != 0;
}

int64_t dim_stride(const oru_tensor *t, uint32_t d)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    if (d >= n || n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_strides(t->offline_tensor, strides);
    return strides[d];
}

int64_t pos_stride(const oru_tensor *t, uint32_t pos)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    if (pos >= n || n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    uint8_t inv[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_inv_slots(t->offline_tensor, inv);
    return dim_stride(t, inv[pos]);
}

int32_t dim(const oru_tensor *t, uint32_t d)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return (d < n && n <= ORU_TENSOR_MAX_DIMS) ? t->offline_tensor->dims[d] : 0;
}

bool span_fits(const oru_tensor *t, int64_t offset, int64_t rows, int64_t row_stride, int64_t row_bytes)
{
    if (!oru_op_tensor_usable(t) || offset < 0 || rows < 0 || row_stride < 0 || row_bytes < 0) {
        return false;
    }
    if (rows == 0) {
        return true;
    }
    const int64_t bytes = static_cast<int64_t>(oru_op_tensor_elements(t)) * oru_op_tensor_elem_bytes(t);
    return offset + (rows - 1) * row_stride + row_bytes <= bytes;
}

void fill_zero_point(oru_tensor *t)
{
    oru_tensor_set_value(t, t->offline_tensor->zero);
}

ORU_RESULT gate_product(const GateProduct &p, const Gemm_Helpers *helpers)
{
    gemm_info_t g{};
    g.M = p.gates;
    g.N = p.batch;
    g.K = p.k;
    g.A = p.act;
    g.B = p.w;
    g.C = p.out;
    g.offset_a = p.act_offset;
    g.offset_b = p.w_offset;
    g.offset_c = 0;
    g.a_stride_h = static_cast<int32_t>(p.k * oru_op_tensor_elem_bytes(p.act));
    g.a_stride_w = static_cast<int32_t>(oru_op_tensor_elem_bytes(p.act));
    g.b_stride_h = static_cast<int32_t>(oru_op_tensor_elem_bytes(p.w));
    g.b_stride_w = static_cast<int32_t>(p.k * oru_op_tensor_elem_bytes(p.w));
    g.c_stride_h = p.gates;
    g.c_stride_w = 1;
    const ORU_RESULT r = do_gemm_with_helpers(&g, helpers);
    if (r != ORU_SUCCESS) {
        return r;
    }
    const int32_t *bias =
        p.bias != nullptr ? reinterpret_cast<const int32_t *>(p.bias->data + p.bias_offset) : nullptr;
    for (int32_t b = 0; b < p.batch; ++b) {
        int32_t *row = reinterpret_cast<int32_t *>(p.out->data + b * p.out_row_stride);
        if (bias != nullptr) {
            q_vector_add_s32_vector_s32_inplace_default(row, bias, p.gates);
        }
        q_vector_mul_s32_scalar_s32_inplace_default(row, p.scale, p.shift, p.gates);
    }
    return ORU_SUCCESS;
}

}  // namespace oru_recurrent
