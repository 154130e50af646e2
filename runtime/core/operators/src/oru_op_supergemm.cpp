// SUPERGEMM: C = A x B-transposed per batch into the accumulator, then the
// post-processing chain into the output.
#include "oru_op_supergemm.h"

#include <cstdio>

#include "oru_op_common.h"

namespace {

// Byte stride of dims[n - back]; 0 when the tensor has no such dim or it is 1
// (a broadcast batch stays put).
int64_t batch_step(const oru_tensor *t, uint32_t back)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    if (n < back || n > ORU_TENSOR_MAX_DIMS || t->offline_tensor->dims[n - back] == 1) {
        return 0;
    }
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, strides);
    return strides[n - back];
}

// A batch dim of an operand must be 1 (shared by every batch) or match the
// accumulator's.
bool batch_dims_fit(const oru_tensor *operand, const oru_tensor *acc)
{
    for (uint32_t back = 3; back <= 4; ++back) {
        const int32_t d = oru_op_tensor_dim_from_back(operand, back);
        if (d != 1 && d != oru_op_tensor_dim_from_back(acc, back)) {
            return false;
        }
    }
    return true;
}

// A strided activation is a plain matrix of `rows` rows `stride` bytes apart:
// no batch dims, not channel-sliced, and its last row ends inside the bytes
// its descriptor records.
bool supergemm_strided_rows_fit(const oru_tensor *a, int32_t rows, int64_t stride, int64_t row)
{
    const oru_tensor_offline *d = a->offline_tensor;
    if (oru_tensor_offline_is_csf(d) || oru_op_tensor_dim_from_back(a, 3) > 1 || oru_op_tensor_dim_from_back(a, 4) > 1 ||
        rows < 1) {
        return false;
    }
    return static_cast<int64_t>(rows - 1) * stride + row <= static_cast<int64_t>(d->size);
}

}  // namespace

uint32_t supergemm_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(SuperGemm);
}

ORU_RESULT supergemm_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperGemm *op = reinterpret_cast<SuperGemm *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperGemm));
    if (superlayer_props_read(layer->offline_layer_ptr, offsetof(SuperGemm_Offline, props), &op->props) !=
        ORU_SUCCESS) {
        puts("SUPERGEMM record too short for its properties.");
        return ORU_FAIL;
    }
    op->gemm_info = gemm_info_t{};
    op->helpers = Gemm_Helpers{};
    return ORU_SUCCESS;
}

ORU_RESULT supergemm_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperGemm *op = reinterpret_cast<SuperGemm *>(layer);
    oru_tensor *in0 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_A);
    oru_tensor *in1 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_B);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (in0 == nullptr || in1 == nullptr || out == nullptr) {
        puts("Not enough input/output tensors.");
        return ORU_FAIL;
    }
    oru_tensor *out32 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_OUTPUT32);
    if (out32 == nullptr && oru_tensor_offline_get_data_type(out->offline_tensor) != ORU_DATA_TYPE_S32) {
        puts("No output32 tensor");
        return ORU_FAIL;
    }
    oru_tensor *acc = out32 != nullptr ? out32 : out;
    const uint32_t n0 = oru_op_tensor_ndim(in0);
    const uint32_t n1 = oru_op_tensor_ndim(in1);
    if (n0 < 1 || n0 > 4 || n1 < 1 || n1 > 4) {
        puts("Invalid dimensions for input tensors.");
        return ORU_FAIL;
    }
    if (superlayer_props_inline_pooling_mode(&op->props) != INLINE_POOL_NONE) {
        puts("Inline pooling not supported.");
        return ORU_FAIL;
    }
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0 &&
        check_superlayer_mode(&op->props, out, acc, oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_SCALE_0),
                              oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_SCALE_1),
                              oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }

    // P is the activation, Q the other operand; layer flag 0x8 puts Q first.
    oru_tensor *P = in0;
    oru_tensor *Q = in1;
    if (oru_op_tensor_is_constant(in0)) {
        P = in1;
        Q = in0;
    }
    const int32_t rows_p = oru_op_tensor_dim_from_back(P, 2);
    const int32_t rows_q = oru_op_tensor_dim_from_back(Q, 2);
    const int32_t k_p = oru_op_tensor_dim_from_back(P, 1);
    const int32_t k_q = oru_op_tensor_dim_from_back(Q, 1);
    gemm_info_t &g = op->gemm_info;
    g = gemm_info_t{};
    if ((layer->flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) != 0) {
        g.A = Q;
        g.B = P;
        g.N = rows_q;
        g.M = rows_p;
    } else {
        g.A = P;
        g.B = Q;
        g.N = rows_p;
        g.M = rows_q;
    }
    g.K = k_p;
    g.C = acc;
    const int32_t ea = static_cast<int32_t>(oru_op_tensor_elem_bytes(g.A));
    const int32_t eb = static_cast<int32_t>(oru_op_tensor_elem_bytes(g.B));
    // Row strides in bytes; a row that does not fit a 32-bit stride is
    // refused below, before the products are formed. The activation's rows
    // lie back to back unless its descriptor gives a row stride, which may be
    // shorter than a row: a window whose rows overlap (row t reads the
    // window's entries t to t + K / entry - 1).
    const int64_t a_row = static_cast<int64_t>(g.K) * ea;
    const int64_t b_row = static_cast<int64_t>(g.K) * eb;
    const bool rows_fit = a_row <= INT32_MAX && b_row <= INT32_MAX;
    const int64_t a_given = static_cast<int64_t>(oru_tensor_offline_get_row_stride(g.A->offline_tensor)) * 8;
    if (a_given != 0 && !supergemm_strided_rows_fit(g.A, g.N, a_given, a_row)) {
        printf("SUPERGEMM activation rows %lld bytes apart leave its tensor\n", static_cast<long long>(a_given));
        return ORU_FAIL;
    }
    g.a_stride_h = rows_fit ? static_cast<int32_t>(a_given != 0 ? a_given : a_row) : 0;
    g.a_stride_w = ea;
    g.b_stride_h = eb;
    g.b_stride_w = rows_fit ? static_cast<int32_t>(b_row) : 0;
    g.c_stride_h = g.M;
    g.c_stride_w = 1;
    g.accum_r_shift = op->props.cu_out_r_shift;
    g.neg_wgt_zero = nullptr;

    // The accumulator must hold the whole product: the operands' inner
    // lengths agree, it is 32-bit with N rows of M, each operand's batch dims
    // are 1 or the accumulator's, and the output takes every value.
    if (k_p != k_q || g.K < 1 || g.N < 1 || g.M < 1 || !rows_fit) {
        printf("SUPERGEMM operands do not agree: inner lengths %d and %d, rows %d and %d\n", k_p, k_q, rows_p,
               rows_q);
        return ORU_FAIL;
    }
    if (oru_op_tensor_elem_bytes(acc) != 4 || ea == 0 || eb == 0 || oru_op_tensor_dim_from_back(acc, 1) != g.M ||
        oru_op_tensor_dim_from_back(acc, 2) != g.N || oru_op_tensor_ndim(acc) > 4 || !batch_dims_fit(g.A, acc) || !batch_dims_fit(g.B, acc) ||
        oru_op_tensor_elements(out) != oru_op_tensor_elements(acc)) {
        printf("SUPERGEMM accumulator does not hold the product: %d x %d per batch, %u accumulator and %u output "
               "elements\n",
               g.N, g.M, oru_op_tensor_elements(acc), oru_op_tensor_elements(out));
        return ORU_FAIL;
    }
    // Operand types without a product kernel are refused here, not at the
    // first run, where load2 picks the kernel.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0 && get_gemm_helpers(g.A, g.B, &op->helpers) != ORU_SUCCESS) {
        printf("\nSUPERGEMM operand types %u and %u have no product\n", oru_op_tensor_data_type(g.A),
               oru_op_tensor_data_type(g.B));
        return ORU_FAIL;
    }
    return base;
}

ORU_RESULT supergemm_load2(oru_op_layer *layer)
{
    oru_tensor *in0 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_A);
    oru_tensor *in1 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_B);
    if (in0 == nullptr || in1 == nullptr) {
        return ORU_FAIL;
    }
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    SuperGemm *op = reinterpret_cast<SuperGemm *>(layer);
    // The kernel reads A and B as init assigned them, so it is picked for
    // their types in that order.
    const oru_tensor *a = op->gemm_info.A != nullptr ? op->gemm_info.A : in0;
    const oru_tensor *b = op->gemm_info.B != nullptr ? op->gemm_info.B : in1;
    return get_gemm_helpers(a, b, &op->helpers) == ORU_SUCCESS ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT supergemm_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperGemm *op = reinterpret_cast<SuperGemm *>(layer);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    gemm_info_t g = op->gemm_info;
    if (g.A == nullptr || g.B == nullptr || g.C == nullptr || out == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *acc = g.C;
    const uint32_t k = oru_op_tensor_ndim(acc);
    const int32_t loops4 = k >= 4 ? acc->offline_tensor->dims[k - 4] : 1;
    const int32_t loops3 = k >= 3 ? acc->offline_tensor->dims[k - 3] : 1;
    const int64_t a3 = batch_step(g.A, 3);
    const int64_t a4 = batch_step(g.A, 4);
    const int64_t b3 = batch_step(g.B, 3);
    const int64_t b4 = batch_step(g.B, 4);
    int64_t c3 = 0;
    if (k >= 3) {
        uint32_t strides[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
        oru_tensor_offline_get_strides(acc->offline_tensor, strides);
        c3 = strides[k - 3];
    }
    g.offset_c = 0;
    for (int32_t o = 0; o < loops4; ++o) {
        g.offset_a = o * a4;
        g.offset_b = o * b4;
        for (int32_t i = 0; i < loops3; ++i) {
            const ORU_RESULT r = do_gemm_with_helpers(&g, &op->helpers);
            if (r != ORU_SUCCESS) {
                return r;
            }
            g.offset_a += a3;
            g.offset_b += b3;
            g.offset_c += c3;
        }
    }
    return apply_pp(out, g.C, oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_SCALE_0),
                    oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_BIAS), &op->props, 0, 0,
                    oru_op_tensor_elements(out));
}
