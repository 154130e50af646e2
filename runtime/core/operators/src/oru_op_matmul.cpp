// MATMUL: operand roles chosen at load, the batched products and the bias.
#include "oru_op_matmul.h"

#include <cstdio>
#include <initializer_list>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_gemm.h"

namespace {

// A rank-1 tensor counts as a single row: dims {8} give 1 row here and 8 columns from cols_of.
int32_t rows_of(const oru_tensor *t)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return n >= 2 ? t->offline_tensor->dims[n - 2] : 1;
}

// The last dimension; a tensor without dims counts as 1 x 1.
int32_t cols_of(const oru_tensor *t)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return n >= 1 ? t->offline_tensor->dims[n - 1] : 1;
}

// Byte stride of dims[rank - back], and whether that dim takes part (present
// and above 1; otherwise the operand is broadcast along it).
int64_t batch_stride(const oru_tensor *t, uint32_t back)
{
    // The rank test has to come first: n and back are unsigned, so n - back would wrap for a
    // dimension the tensor lacks.
    const uint32_t n = oru_op_tensor_ndim(t);
    if (back > n || t->offline_tensor->dims[n - back] == 1) {
        return 0;
    }
    return oru_op_tensor_stride_from_back(t, back);
}

// Reads a missing leading dimension as 1, so that operands of lower rank can be compared with the
// output's batch dims.
int32_t dim_or_one(const oru_tensor *t, uint32_t back)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return back <= n ? t->offline_tensor->dims[n - back] : 1;
}

}  // namespace

uint32_t matmul_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(Matmul);
}

// Settles which input is the activation (N rows of K) and which the weight (M rows of K), and
// stores that with M, N and K in gemm_info. Both matmul_init, which checks the sizes, and
// matmul_forward, which multiplies, work from that record and never look at the input order again.
ORU_RESULT matmul_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Matmul *op = reinterpret_cast<Matmul *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Matmul));
    oru_tensor *a = oru_op_layer_get_input(layer, 0);
    oru_tensor *b = oru_op_layer_get_input(layer, 1);
    oru_tensor *c = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(a != nullptr && b != nullptr && c != nullptr && a->offline_tensor != nullptr &&
               b->offline_tensor != nullptr && c->offline_tensor != nullptr, ORU_FAIL, "a, b or c is null.\n");
    const uint32_t na = oru_op_tensor_ndim(a), nb = oru_op_tensor_ndim(b);
    ORU_ENSURE(na >= 1 && na <= 4 && nb >= 1 && nb <= 4, ORU_FAIL, "a or b has invalid ndim.\n");
    gemm_info_base_t &g = op->gemm_info;
    // A constant operand takes the weight role on either side. The first input is tested first, so
    // it becomes the weight when both are constant.
    if (oru_op_tensor_is_constant(a)) {
        g.weight = a;
        g.M = rows_of(a);
        g.K = cols_of(a);
        g.activation = b;
        // The side of b that is not K gives N. With K 8, dims {5, 8} have matching columns and
        // give N 5 from the rows; dims {8, 5} do not match and give N 5 from the columns.
        g.N = cols_of(b) == g.K ? rows_of(b) : cols_of(b);
    } else if (oru_op_tensor_is_constant(b)) {
        g.activation = a;
        g.N = rows_of(a);
        g.K = cols_of(a);
        g.weight = b;
        g.M = cols_of(b) == g.K ? rows_of(b) : cols_of(b);
    } else if (c->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT) {
        // With two variable operands the output's layout decides the roles. In the default form,
        // output rows follow the first input and output columns the second.
        g.activation = a;
        g.N = rows_of(a);
        g.K = cols_of(a);
        g.weight = b;
        g.M = cols_of(b);
    } else {
        // In the other output forms the roles are swapped: N comes from the columns of the second
        // input and M from the rows of the first.
        g.weight = a;
        g.M = rows_of(a);
        g.K = cols_of(a);
        g.activation = b;
        g.N = cols_of(b);
    }
    return ORU_SUCCESS;
}

ORU_RESULT matmul_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    // The products read N x K activation values, M x K weight values and write
    // N x M results per batch entry: each operand must hold that much, and its
    // batch dims must match the output's or be 1.
    const Matmul *op = reinterpret_cast<const Matmul *>(layer);
    const gemm_info_base_t &g = op->gemm_info;
    const oru_tensor *c = oru_op_layer_get_output(layer, 0);
    // The output's rows, columns and batch dims are read by its rank.
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    ORU_ENSURE(g.activation != nullptr && g.weight != nullptr && oru_op_tensor_usable(c) &&
               oru_op_tensor_elem_bytes(c) == 4 && g.M >= 0 && g.N >= 0 && g.K >= 1, ORU_FAIL,
               "MATMUL needs an int32 output and K of at least 1.\n");
    // Widened to 64 bits so that the products n * k, m * k and n * m compared below cannot
    // overflow.
    const int64_t m = g.M, n = g.N, k = g.K;
    const int64_t act = static_cast<int64_t>(rows_of(g.activation)) * cols_of(g.activation);
    const int64_t wgt = static_cast<int64_t>(rows_of(g.weight)) * cols_of(g.weight);
    const int64_t out = static_cast<int64_t>(rows_of(c)) * cols_of(c);
    bool batches_fit = true;
    // These are the two batch dims that matmul_forward loops over. An operand dim of 1 is reused
    // for each output entry; an operand dim of 2 against an output dim of 1 is refused.
    for (uint32_t back : {3u, 4u}) {
        const int32_t dc = dim_or_one(c, back);
        for (const oru_tensor *t : {g.activation, g.weight}) {
            const int32_t d = dim_or_one(t, back);
            batches_fit = batches_fit && (d == dc || d == 1);
        }
    }
    // For N 2, M 4, K 3 the activation needs at least 6 values, the weight 12 and the output 8.
    ORU_ENSURE(act >= n * k && wgt >= m * k && out >= n * m && batches_fit, ORU_FAIL,
               "MATMUL operands do not fit the output: N %d, M %d, K %d.\n", g.N, g.M, g.K);
    // Each product fills N rows of M results, the whole of one batch entry of
    // the output: more rows or columns would keep whatever was there before.
    ORU_ENSURE(out == n * m, ORU_FAIL, "MATMUL output holds %lld values per batch entry, the product N %d x M %d.\n",
               static_cast<long long>(out), g.N, g.M);
    // The bias is added as int32 values; another element type would be read
    // beyond its end.
    const oru_tensor *bias =
        oru_op_layer_get_input_count(layer) >= 3 ? oru_op_layer_get_input(layer, 2) : nullptr;
    // A null third input passes this check; matmul_load2 is the step that refuses it.
    ORU_ENSURE(bias == nullptr || oru_op_tensor_data_type(bias) == ORU_DATA_TYPE_S32, ORU_FAIL,
               "MATMUL bias must be s32: data type %u.\n", oru_op_tensor_data_type(bias));
    return ORU_SUCCESS;
}

// Prepares the helpers for the bias addition. With two inputs fptrs stays untouched, which is fine
// because matmul_forward returns before using it.
ORU_RESULT matmul_load2(oru_op_layer *layer)
{
    oru_tensor *c = oru_op_layer_get_output(layer, 0);
    if (c == nullptr) {
        return ORU_FAIL;
    }
    if (oru_op_layer_get_input_count(layer) >= 3) {
        const oru_tensor *bias = oru_op_layer_get_input(layer, 2);
        if (bias == nullptr) {
            return ORU_FAIL;
        }
        Matmul *op = reinterpret_cast<Matmul *>(layer);
        elem_op_helpers_init(&op->fptrs, c, bias, nullptr, q_vector_add_scalar_offset_s32_s32_wrapper,
                             q_vector_add_vector_offset_s32_s32_wrapper);
    }
    return ORU_SUCCESS;
}

// Runs one do_gemm per batch entry, then adds the bias to the whole output in a single pass. M, N,
// K and the operand roles must already be set by matmul_load.
ORU_RESULT matmul_forward(oru_op_layer *layer)
{
    Matmul *op = reinterpret_cast<Matmul *>(layer);
    oru_tensor *c = oru_op_layer_get_output(layer, 0);
    const gemm_info_base_t &base = op->gemm_info;
    if (c == nullptr || base.activation == nullptr || base.weight == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t rank = oru_op_tensor_ndim(c);
    const uint32_t ae = oru_op_tensor_elem_bytes(base.activation);
    const uint32_t we = oru_op_tensor_elem_bytes(base.weight);
    gemm_info_t g{};
    g.M = base.M;
    g.N = base.N;
    g.K = base.K;
    g.A = base.activation;
    g.B = base.weight;
    g.C = c;
    // Input steps are in bytes and assume dense rows of K. With K 3 and 2-byte elements, a steps 6
    // along h and 2 along w; b has the two exchanged, because its K values run along h.
    g.a_stride_h = base.K * static_cast<int32_t>(ae);
    g.a_stride_w = static_cast<int32_t>(ae);
    g.b_stride_w = base.K * static_cast<int32_t>(we);
    g.b_stride_h = static_cast<int32_t>(we);
    // Unlike the input steps, these count values: M from row to row and 1 from column to column of
    // the 4-byte output.
    g.c_stride_h = base.M;
    g.c_stride_w = 1;
    // An output of rank 2 or less runs both loops once.
    const int32_t outer = rank >= 4 ? c->offline_tensor->dims[rank - 4] : 1;
    const int32_t inner = rank >= 3 ? c->offline_tensor->dims[rank - 3] : 1;
    const int64_t c3 = batch_stride(c, 3), c4 = batch_stride(c, 4);
    const int64_t a3 = batch_stride(base.activation, 3), a4 = batch_stride(base.activation, 4);
    const int64_t w3 = batch_stride(base.weight, 3), w4 = batch_stride(base.weight, 4);
    for (int32_t i = 0; i < outer; ++i) {
        for (int32_t j = 0; j < inner; ++j) {
            // Offsets are in bytes. An operand whose batch dim is 1 has stride 0, so the same
            // matrix is read again while offset_c moves on.
            g.offset_a = i * a4 + j * a3;
            g.offset_b = i * w4 + j * w3;
            g.offset_c = i * c4 + j * c3;
            const ORU_RESULT r = do_gemm(&g);
            // The first failing product ends the run; batch entries written before it stay in the
            // output.
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
    }
    if (oru_op_layer_get_input_count(layer) < 3) {
        return ORU_SUCCESS;
    }
    const oru_tensor *bias = oru_op_layer_get_input(layer, 2);
    if (bias == nullptr) {
        return ORU_FAIL;
    }
    // The output is both source and destination here, so the bias can only be added once all
    // products are written.
    return elem_op_core(c, bias, c, &op->fptrs, 0);
}
