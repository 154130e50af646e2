// The matrix-product front end: helper selection by operand types, the product
// with its zero-point corrections, and the bias addition offered beside it.
#include "oru_op_gemm.h"

#include <cstdio>

#include "oru_op_common.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

sum_row_col_intf row_sum_for(uint32_t type)
{
    switch (type) {
    case ORU_DATA_TYPE_S8:
        return sum_row_col_s8_default;
    case ORU_DATA_TYPE_S16:
        return sum_row_col_s16_default;
    case ORU_DATA_TYPE_S32:
        return sum_row_col_s32_default;
    default:
        return nullptr;
    }
}

// The product kernel that reads A with type a and B with type b.
dw_igemm_intf kernel_for(uint32_t a, uint32_t b)
{
    if (a == ORU_DATA_TYPE_S8 && b == ORU_DATA_TYPE_S8) {
        return dw_igemm_s32_s8_s8_default;
    }
    if (a == ORU_DATA_TYPE_S8 && b == ORU_DATA_TYPE_S16) {
        return dw_igemm_s32_s8_s16_default;
    }
    if (a == ORU_DATA_TYPE_S16 && b == ORU_DATA_TYPE_S8) {
        return dw_igemm_s32_s16_s8_default;
    }
    if (a == ORU_DATA_TYPE_S16 && b == ORU_DATA_TYPE_S16) {
        return dw_igemm_s32_s16_s16_default;
    }
    if (a == ORU_DATA_TYPE_S32 && b == ORU_DATA_TYPE_S8) {
        return dw_igemm_s32_s32_s8_default;
    }
    if (a == ORU_DATA_TYPE_S8 && b == ORU_DATA_TYPE_S32) {
        return dw_igemm_s32_s8_s32_default;
    }
    return nullptr;
}

// The (activation, weight) type pairs the front end supports.
bool pair_supported(uint32_t activation, uint32_t weight)
{
    const bool narrow = activation == ORU_DATA_TYPE_S8 || activation == ORU_DATA_TYPE_S16;
    if (narrow) {
        return weight == ORU_DATA_TYPE_S8 || weight == ORU_DATA_TYPE_S16;
    }
    return activation == ORU_DATA_TYPE_S32 && weight == ORU_DATA_TYPE_S8;
}

}  // namespace

ORU_RESULT get_gemm_helpers(const oru_tensor *A, const oru_tensor *B, Gemm_Helpers *helpers)
{
    if (A == nullptr || B == nullptr || helpers == nullptr || A->offline_tensor == nullptr ||
        B->offline_tensor == nullptr) {
        printf("Invalid parameters passed: %p, %p, %p\n", static_cast<const void *>(A),
               static_cast<const void *>(B), static_cast<void *>(helpers));
        return ORU_FAIL;
    }
    // The activation side is A, or B when A is a constant; the weight side is
    // the other. The kernel and the row sums read each operand with its own
    // type, whichever side it is on.
    const bool a_is_weight = oru_op_tensor_is_constant(A);
    const uint32_t activation = a_is_weight ? oru_op_tensor_data_type(B) : oru_op_tensor_data_type(A);
    const uint32_t weight = a_is_weight ? oru_op_tensor_data_type(A) : oru_op_tensor_data_type(B);
    if (!pair_supported(activation, weight)) {
        printf("Not supported GEMM inputs A:%d, B:%d!!!", static_cast<int>(oru_op_tensor_data_type(A)), static_cast<int>(oru_op_tensor_data_type(B)));
        fflush(stdout);
        return ORU_FAIL;
    }
    helpers->_sum_row_col_A = row_sum_for(oru_op_tensor_data_type(A));
    helpers->_sum_row_col_B = row_sum_for(oru_op_tensor_data_type(B));
    helpers->_dw_igemm = kernel_for(oru_op_tensor_data_type(A), oru_op_tensor_data_type(B));
    return ORU_SUCCESS;
}

ORU_RESULT do_gemm_asm(void)
{
    return ORU_FAIL;
}

ORU_RESULT do_gemm_with_helpers(const gemm_info_t *g, const Gemm_Helpers *helpers)
{
    if (helpers == nullptr || helpers->_dw_igemm == nullptr || helpers->_sum_row_col_A == nullptr ||
        helpers->_sum_row_col_B == nullptr) {
        puts("Gemm helpers are NULL");
        return ORU_FAIL;
    }
    if (g == nullptr || g->A == nullptr || g->B == nullptr || g->C == nullptr || g->A->offline_tensor == nullptr ||
        g->B->offline_tensor == nullptr || g->C->offline_tensor == nullptr || g->A->data == nullptr ||
        g->B->data == nullptr || g->C->data == nullptr) {
        puts("Invalid gemm description: missing operand");
        return ORU_FAIL;
    }
    const uint32_t c_elem = oru_tensor_offline_get_elem_size(g->C->offline_tensor);
    if (oru_op_tensor_elem_bytes(g->C) != 4) {
        printf("Invalid element size: %d.\n", static_cast<int>(c_elem));
        return ORU_FAIL;
    }
    if (g->K < 1 || g->N < 0 || g->M < 0) {
        printf("Invalid gemm dimensions: N %d, M %d, K %d.\n", g->N, g->M, g->K);
        return ORU_FAIL;
    }

    const uint8_t *a = g->A->data + g->offset_a;
    const uint8_t *b = g->B->data + g->offset_b;
    int32_t *c = reinterpret_cast<int32_t *>(g->C->data + g->offset_c);

    // No optimised kernel exists here (do_gemm_asm always declines), so the
    // reference kernel computes every product.
    const uint32_t a_bytes = oru_op_tensor_elem_bytes(g->A);
    const uint32_t b_bytes = oru_op_tensor_elem_bytes(g->B);
    const bool strided = static_cast<int64_t>(g->K) * a_bytes < g->a_stride_h ||
                         static_cast<int64_t>(g->K) * b_bytes < g->b_stride_w || g->N < g->c_stride_w ||
                         g->M < g->c_stride_h || g->accum_r_shift != 0;
    if (strided || do_gemm_asm() != ORU_SUCCESS) {
        helpers->_dw_igemm(g->N, g->M, g->K, a, g->a_stride_h, b, g->b_stride_w, c, g->c_stride_h, g->c_stride_w,
                           g->accum_r_shift);
    }

    // Zero-point corrections by the other operand's row sums. Each operand
    // that is not a constant has the other side's zero point (or the
    // per-channel negated weight zero points) corrected here; constant terms
    // such as K * zA * zB belong to the bias, which the model folds.
    const int32_t zA = g->A->offline_tensor->zero;
    const int32_t zB = g->B->offline_tensor->zero;
    const int16_t *nwz = g->neg_wgt_zero;
    if (!oru_op_tensor_is_constant(g->A) && (zB != 0 || nwz != nullptr)) {
        helpers->_sum_row_col_A(c, a, g->N, g->M, g->K, g->c_stride_h, g->c_stride_w, g->a_stride_h, g->a_stride_w,
                                zB, nwz);
    }
    if (!oru_op_tensor_is_constant(g->B) && (zA != 0 || nwz != nullptr)) {
        helpers->_sum_row_col_B(c, b, g->M, g->N, g->K, g->c_stride_w, g->c_stride_h, g->b_stride_w, g->b_stride_h,
                                zA, nwz);
    }
    return ORU_SUCCESS;
}

ORU_RESULT do_gemm(const gemm_info_t *gemm_info)
{
    if (gemm_info == nullptr) {
        puts("Invalid gemm description: missing operand");
        return ORU_FAIL;
    }
    Gemm_Helpers helpers;
    if (get_gemm_helpers(gemm_info->A, gemm_info->B, &helpers) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    return do_gemm_with_helpers(gemm_info, &helpers);
}

ORU_RESULT gemm_add_bias(oru_tensor *output, const oru_tensor *bias)
{
    if (output == nullptr || bias == nullptr || output->data == nullptr || bias->data == nullptr ||
        output->offline_tensor == nullptr || bias->offline_tensor == nullptr) {
        puts("Invalid parameter passed: missing output or bias");
        return ORU_FAIL;
    }
    if (oru_op_tensor_elem_bytes(output) != 4 || oru_op_tensor_elem_bytes(bias) != 4) {
        puts("Invalid parameter passed: output and bias must be 32-bit");
        return ORU_FAIL;
    }
    const oru_tensor_offline *od = output->offline_tensor;
    // The rows and the row length are read from the descriptors' dims.
    if (!oru_tensor_offline_rank_is_usable(od) || !oru_tensor_offline_rank_is_usable(bias->offline_tensor)) {
        puts("Invalid parameter passed: output or bias has more than 5 dims");
        return ORU_FAIL;
    }
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(od));
    const int32_t outer = n >= 1 ? od->dims[0] : 1;
    const int32_t inner = n >= 1 ? od->dims[n - 1] : 1;
    const int32_t count = static_cast<int32_t>(oru_op_tensor_elements(output));
    const int32_t bias_count = static_cast<int32_t>(oru_op_tensor_elements(bias));
    int32_t *out = reinterpret_cast<int32_t *>(output->data);
    const int32_t *b = reinterpret_cast<const int32_t *>(bias->data);

    if (bias_count == 1) {
        q_vector_add_s32_scalar_s32_inplace_default(out, b[0], count);
        return ORU_SUCCESS;
    }
    if (bias_count == inner && inner > 0) {
        const int32_t rows = count / inner;
        if (rows > 1) {
            return add_bias(out, b, inner, rows);
        }
        q_vector_add_s32_vector_s32_inplace_default(out, b, count);
        return ORU_SUCCESS;
    }
    const int32_t bias_n = static_cast<int32_t>(oru_tensor_offline_get_ndim(bias->offline_tensor));
    if (bias_n >= 1 && bias->offline_tensor->dims[0] == outer && bias->offline_tensor->dims[bias_n - 1] == inner &&
        bias_count == count) {
        q_vector_add_s32_vector_s32_inplace_default(out, b, count);
        return ORU_SUCCESS;
    }
    printf("Invalid parameter passed: bias %d, output %d %d.\n", bias_count, outer, inner);
    return ORU_FAIL;
}
