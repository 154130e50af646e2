// Legacy layer translation of the fused GEMM, MATMUL and the fused
// element-wise layers (add, subtract, multiply, minimum, maximum).
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <utility>

#include "brell_ctx.h"
#include "oru_adaptor_translate_internal.h"
#include "oru_log.h"

namespace adaptor_tr {

namespace {

bool is_constant(const oru_tensor *t) { return (t->offline_tensor->flags & ORU_TENSOR_FLAG_CONSTANT) != 0; }

bool is_4bit(const oru_tensor *t)
{
    const uint32_t type = oru_tensor_offline_get_data_type(t->offline_tensor);
    return type == ORU_DATA_TYPE_S4 || type == ORU_DATA_TYPE_U4;
}

// A 2-dim view {N, K} of a HAL tensor.
void view_2d(hal_tensor *t, uint32_t N, uint32_t K)
{
    t->ndim = 2;
    t->dims[0] = N, t->dims[1] = K;
    t->dims[2] = t->dims[3] = t->dims[4] = 0;
}

// Row stride in bytes of a product operand for the HAL: the tensor's own, or,
// when its rows lie back to back (no row stride) and more than one row is
// read, the packed row size unless that is a whole number of 16-byte units.
// Without it the configurator would take rows rounded up to 16 bytes, which
// such a tensor does not have; with it a row too short for the node's K is
// refused by the configurator's row checks instead of being misread.
uint32_t operand_row_stride(const oru_tensor_offline *t)
{
    const uint32_t own = oru_tensor_offline_get_row_stride(t) * 8u;
    const uint32_t ndim = oru_tensor_offline_get_ndim(t);
    if (own != 0 || ndim < 2 || ndim > ORU_TENSOR_MAX_DIMS) return own;
    const uint64_t row = ((uint64_t)t->dims[ndim - 1] * oru_tensor_offline_get_elem_size_in_bits(t) + 7) / 8;
    const uint64_t rows = oru_tensor_offline_get_elements(t) / (t->dims[ndim - 1] ? t->dims[ndim - 1] : 1);
    return rows > 1 && row % 16 != 0 && row <= UINT32_MAX ? (uint32_t)row : 0;
}

// True when the tensor's rows lie at a row stride other than their packed
// length (a stride equal to the packed row is the packed layout).
bool has_own_row_stride(const oru_tensor_offline *t)
{
    const uint64_t own = static_cast<uint64_t>(oru_tensor_offline_get_row_stride(t)) * 8u;
    const uint32_t ndim = oru_tensor_offline_get_ndim(t);
    if (own == 0 || ndim < 1 || ndim > ORU_TENSOR_MAX_DIMS) return false;
    const uint64_t row = ((uint64_t)t->dims[ndim - 1] * oru_tensor_offline_get_elem_size_in_bits(t) + 7) / 8;
    return own != row;
}

// The host product subtracts the activation zero point from every activation
// when the weights are not constant: Σ(a − za)·w, a term za·Σw that changes
// with the weights at each run. The cores correct only a weight zero point
// (from the activations' row sums), and a bias fixed at load cannot hold a
// term that depends on run-time weights, so such a product is refused.
ORU_RESULT check_activation_zero(const oru_tensor *act, const oru_tensor *wgt)
{
    const int32_t za = act->offline_tensor->zero;
    ORU_ENSURE(is_constant(wgt) || za == 0, ORU_FAIL,
               "activation zero point %d cannot be corrected on the accelerator: the weight is not constant\n",
               static_cast<int>(za));
    return ORU_SUCCESS;
}

// Row stride of a MATMUL operand that the product reads as rows of K values.
// A tensor whose last dimension is K is such rows already (its own stride
// applies as above). One stored otherwise ([K, M] or [K, N]) is read as its
// bytes taken K values at a time, back to back, whatever its stored shape:
// its stride is the packed row of K, given unless that is a whole number of
// 16-byte units (which is what the configurator takes by default).
uint32_t matmul_row_stride(const oru_tensor_offline *t, uint32_t K)
{
    const uint32_t ndim = oru_tensor_offline_get_ndim(t);
    if (ndim >= 1 && ndim <= ORU_TENSOR_MAX_DIMS && static_cast<uint32_t>(t->dims[ndim - 1]) == K)
        return operand_row_stride(t);
    const uint64_t row = ((uint64_t)K * oru_tensor_offline_get_elem_size_in_bits(t) + 7) / 8;
    const uint64_t rows = K != 0 ? oru_tensor_offline_get_elements(t) / K : 0;
    return rows > 1 && row % 16 != 0 && row <= UINT32_MAX ? (uint32_t)row : 0;
}

// dims[n - back] of a tensor, 1 where it has fewer dims.
int32_t dim_from_back(const oru_tensor *t, uint32_t back)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t->offline_tensor);
    return back <= n && n <= ORU_TENSOR_MAX_DIMS ? t->offline_tensor->dims[n - back] : 1;
}

// Whole bytes per element; 0 for sub-byte types.
uint32_t elem_bytes(const oru_tensor *t)
{
    const uint32_t bits = oru_tensor_offline_get_elem_size_in_bits(t->offline_tensor);
    return bits % 8u == 0 ? bits / 8u : 0;
}

// Operand element types the accelerator takes in a product: the host
// product's pairs (8 or 16 bits signed, or 32-bit activations with 8-bit
// weights), and the narrow types the cores compute exactly (4, 8 and 16 bits,
// signed or not), which give the bytes of the host product over the same
// values widened. A 32-bit weight, or a type of another kind, has no product.
bool narrow_operand(uint32_t type)
{
    switch (type) {
    case ORU_DATA_TYPE_S4:
    case ORU_DATA_TYPE_U4:
    case ORU_DATA_TYPE_S8:
    case ORU_DATA_TYPE_U8:
    case ORU_DATA_TYPE_S16:
    case ORU_DATA_TYPE_U16:
        return true;
    default:
        return false;
    }
}

bool gemm_types_supported(uint32_t activation, uint32_t weight)
{
    if (activation == ORU_DATA_TYPE_S32) return weight == ORU_DATA_TYPE_S8;
    return narrow_operand(activation) && narrow_operand(weight);
}

// True when `t` is in the model's input or output list.
bool listed_as_model_io(const oru_op_layer *layer, const oru_tensor *t)
{
    const brell_ctx_t *ctx = layer->oru_context;
    if (ctx == nullptr) return false;
    for (const oru_list_interface_t *list : {ctx->model_input_tensors, ctx->model_output_tensors}) {
        const uint32_t n = list == nullptr ? 0 : list->count;
        for (uint32_t i = 0; i < n; ++i)
            if (online_tensor_ptr_list_get_element(list, i) == t) return true;
    }
    return false;
}

// The layer must be one the host operator computes with these operands: the
// accelerator is to give the host's bytes, so the operands, their shapes and
// the output are refused as the host refuses them. The operands are chosen as
// the host chooses them (the first unless it is constant is the activation;
// layer flag 0x8 exchanges the product's sides), their inner lengths agree,
// the accumulator (output32 when given, else the output) holds N rows of M
// per batch and the output takes every value, the element types form a
// product, and a model input or output is marked as one (the accelerator's
// buffer is bound anew at each run only then).
ORU_RESULT check_host_supergemm(const oru_op_layer *layer, const oru_tensor *in0,
                                const oru_tensor *in1, const oru_tensor *out)
{
    const unsigned idx = layer->layer_index;
    const oru_tensor *out32 = oru_op_layer_get_input(layer, SUPERGEMM_TENSOR_OUTPUT32);
    const oru_tensor *acc = out32 != nullptr && out32->offline_tensor != nullptr ? out32 : out;
    const uint32_t n0 = oru_tensor_offline_get_ndim(in0->offline_tensor);
    const uint32_t n1 = oru_tensor_offline_get_ndim(in1->offline_tensor);
    ORU_ENSURE(n0 >= 1 && n0 <= 4 && n1 >= 1 && n1 <= 4, ORU_FAIL,
               "Layer %u: SUPERGEMM operands of %u and %u dimensions\n", idx, n0, n1);
    const oru_tensor *P = is_constant(in0) ? in1 : in0, *Q = is_constant(in0) ? in0 : in1;
    const bool swapped = (layer->flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) != 0;
    const oru_tensor *A = swapped ? Q : P, *B = swapped ? P : Q;
    const int32_t N = dim_from_back(A, 2), M = dim_from_back(B, 2), K = dim_from_back(P, 1);
    ORU_ENSURE(K == dim_from_back(Q, 1) && K >= 1 && N >= 1 && M >= 1, ORU_FAIL,
               "Layer %u: SUPERGEMM operands do not agree: inner lengths %d and %d, rows %d and %d\n", idx, K,
               dim_from_back(Q, 1), dim_from_back(P, 2), dim_from_back(Q, 2));
    bool batches_fit = true;
    for (const oru_tensor *t : {A, B})
        for (uint32_t back = 3; back <= 4; ++back)
            batches_fit = batches_fit && (dim_from_back(t, back) == 1 || dim_from_back(t, back) == dim_from_back(acc, back));
    ORU_ENSURE((acc == out || elem_bytes(acc) == 4) && dim_from_back(acc, 1) == M &&
                   dim_from_back(acc, 2) == N && oru_tensor_offline_get_ndim(acc->offline_tensor) <= 4 &&
                   batches_fit &&
                   oru_tensor_offline_get_elements(out->offline_tensor) ==
                       oru_tensor_offline_get_elements(acc->offline_tensor),
               ORU_FAIL, "Layer %u: SUPERGEMM accumulator does not hold the product of %d x %d per batch\n", idx, N,
               M);
    // The host picks its kernel with B as the activation when A is constant.
    const bool a_is_weight = is_constant(A);
    const uint32_t ta = oru_tensor_offline_get_data_type((a_is_weight ? B : A)->offline_tensor);
    const uint32_t tw = oru_tensor_offline_get_data_type((a_is_weight ? A : B)->offline_tensor);
    ORU_ENSURE(gemm_types_supported(ta, tw), ORU_FAIL,
               "Layer %u: SUPERGEMM activation type %u with weight type %u has no product\n", idx, ta, tw);
    for (const oru_tensor *t : {in0, in1, out}) {
        ORU_ENSURE(!listed_as_model_io(layer, t) || oru_tensor_offline_is_model_io(t->offline_tensor), ORU_FAIL,
                   "Layer %u: SUPERGEMM tensor %u is a model input or output not marked as one\n", idx,
                   static_cast<unsigned>(t->offline_tensor->index));
    }
    return ORU_SUCCESS;
}

// A transposed output (layer flag 0x8) is written by the cores as pairs of
// the product's columns: of an odd count the last column (the output's last
// row, of every image) would be left unwritten. Such a layer is refused.
ORU_RESULT check_transposed_rows(const oru_op_layer *layer, const oru_tensor *out)
{
    if ((layer->flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) == 0) return ORU_SUCCESS;
    const int32_t rows = dim_from_back(out, 2);
    ORU_ENSURE(rows % 2 == 0, ORU_FAIL,
               "SUPERGEMM layer %u: a transposed output of %d product columns; the accelerator writes them in "
               "pairs\n",
               layer->layer_index, static_cast<int>(rows));
    return ORU_SUCCESS;
}

// The cores add one bias value per product column, read from the bias
// address; the host adds the tensor's values (one value to every column). A
// bias of another count would be read past its tensor or added otherwise:
// such a layer is refused.
ORU_RESULT check_bias_columns(const oru_op_layer *layer, const char *type, const oru_tensor *bias, int64_t columns)
{
    if (bias == nullptr || bias->offline_tensor == nullptr) return ORU_SUCCESS;
    const uint32_t n = oru_tensor_offline_get_elements(bias->offline_tensor);
    ORU_ENSURE(static_cast<int64_t>(n) == columns, ORU_FAIL,
               "%s layer %u: a bias of %u values over %lld product columns; the accelerator adds one per column\n",
               type, layer->layer_index, n, static_cast<long long>(columns));
    return ORU_SUCCESS;
}

// Values of the last two dims of a tensor (1 for a missing one).
int64_t matrix_values(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS) return 0;
    const int64_t rows = n >= 2 ? t->dims[n - 2] : 1, cols = n >= 1 ? t->dims[n - 1] : 1;
    return rows * cols;
}

// The product reads N x K activation values and M x K weight values and
// writes N x M results per image: operands that hold fewer values than that
// would be read past (the host refuses them too), and an output of another
// extent would be written past or keep bytes no node writes.
ORU_RESULT check_matmul_shapes(const oru_op_layer *layer, const gemm_info_base_t &g, const oru_tensor *out)
{
    const int64_t n = g.N, m = g.M, k = g.K;
    const int64_t act = matrix_values(g.activation->offline_tensor), wgt = matrix_values(g.weight->offline_tensor);
    const int64_t res = matrix_values(out->offline_tensor);
    ORU_ENSURE(n >= 1 && m >= 1 && k >= 1 && act >= n * k && wgt >= m * k && res == n * m, ORU_FAIL,
               "MATMUL layer %u: operands of %lld and %lld values and an output of %lld do not make the product "
               "of N %d, M %d, K %d\n",
               layer->layer_index, static_cast<long long>(act), static_cast<long long>(wgt),
               static_cast<long long>(res), static_cast<int>(g.N), static_cast<int>(g.M), static_cast<int>(g.K));
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT translate_supergemm(adaptor_translate *tr, uint32_t record_size)
{
    const oru_op_layer *layer = tr->oru_layer;
    const oru_tensor *in1 = oru_op_layer_get_input(layer, 0), *in2 = oru_op_layer_get_input(layer, 1);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(in1 != nullptr && in2 != nullptr && out != nullptr, ORU_FAIL,
               "bad layer input/output tensor In1 %p In2 %p Out %p\n", static_cast<const void *>(in1),
               static_cast<const void *>(in2), static_cast<const void *>(out));
    ORU_RESULT r = check_host_supergemm(layer, in1, in2, out);
    if (r != ORU_SUCCESS) return r;
    // The constant operand is the weight.
    const oru_tensor *act = in1, *wgt = in2;
    if (is_constant(in1)) act = in2, wgt = in1;
    r = check_activation_zero(act, wgt);
    if (r != ORU_SUCCESS) return r;

    auto *rec = reinterpret_cast<hal_super_op *>(tr->hal_layer);
    hal_tensor *s = block_slots(tr, record_size);
    const SuperGemm *op = reinterpret_cast<const SuperGemm *>(layer);
    r = check_no_inline_pooling(layer, op->props, "SUPERGEMM");
    if (r != ORU_SUCCESS) return r;
    const superlayer_io io{act, wgt, out, oru_op_layer_get_input(layer, 2), oru_op_layer_get_input(layer, 3),
                           &s[0], &s[1], &s[7]};
    r = init_hal_superlayer(rec, tr, &op->props, &io);
    if (r != ORU_SUCCESS) return r;
    if (!is_constant(wgt)) s[1].flags.non_const = 1;

    const oru_tensor_offline *da = act->offline_tensor, *dw = wgt->offline_tensor, *dout = out->offline_tensor;
    hal_legacy::kesu_hal_roi_info_t &roi = rec->roi;
    roi.row_stride_in = operand_row_stride(da);
    roi.row_stride_wgt = operand_row_stride(dw);
    roi.row_stride_out = oru_tensor_offline_get_row_stride(dout) * 8u;
    roi.front_skip_in_bytes = static_cast<uint8_t>(oru_tensor_offline_get_front_skip_cnt(da));
    roi.back_skip_in_bytes = static_cast<uint8_t>(oru_tensor_offline_get_back_skip_cnt(da));
    roi.front_skip_wgt_bytes = static_cast<uint8_t>(oru_tensor_offline_get_front_skip_cnt(dw));
    roi.back_skip_wgt_bytes = static_cast<uint8_t>(oru_tensor_offline_get_back_skip_cnt(dw));
    roi.front_skip_out_bytes = static_cast<uint8_t>(oru_tensor_offline_get_front_skip_cnt(dout));
    roi.back_skip_out_bytes = static_cast<uint8_t>(oru_tensor_offline_get_back_skip_cnt(dout));
    r = check_transposed_rows(layer, out);
    if (r != ORU_SUCCESS) return r;
    // The product's columns: the output's last dim, or its rows when transposed.
    const uint32_t ndim = oru_tensor_offline_get_ndim(dout);
    const bool transposed = (layer->flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) != 0;
    const int64_t columns = ndim < 1 || ndim > ORU_TENSOR_MAX_DIMS ? 0
                            : transposed ? (ndim >= 2 ? dout->dims[ndim - 2] : 1)
                                         : dout->dims[ndim - 1];
    return check_bias_columns(layer, "SUPERGEMM", oru_op_layer_get_input(layer, 2), columns);
}

ORU_RESULT translate_matmul(adaptor_translate *tr, uint32_t record_size)
{
    const Matmul *op = reinterpret_cast<const Matmul *>(tr->oru_layer);
    const oru_tensor *act = op->gemm_info.activation, *wgt = op->gemm_info.weight;
    const oru_tensor *out = oru_op_layer_get_output(tr->oru_layer, 0);
    ORU_ENSURE(act != nullptr && wgt != nullptr && out != nullptr, ORU_FAIL, "Invalid matmul tensors\n");
    ORU_RESULT r = check_matmul_shapes(tr->oru_layer, op->gemm_info, out);
    if (r != ORU_SUCCESS) return r;
    r = check_activation_zero(act, wgt);
    if (r == ORU_SUCCESS) r = check_bias_columns(tr->oru_layer, "MATMUL", oru_op_layer_get_input(tr->oru_layer, 2),
                                                 op->gemm_info.M);
    if (r != ORU_SUCCESS) return r;

    // The product alone: no dequantisation, no quantisation, no activation.
    SuperLayerProps props{};
    props.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, 0, ORU_FUSED_ACTIVATION_DISABLED,
                                                      INLINE_POOL_NONE);
    auto *rec = reinterpret_cast<hal_super_op *>(tr->hal_layer);
    hal_tensor *s = block_slots(tr, record_size);
    const superlayer_io io{act, wgt, out, oru_op_layer_get_input(tr->oru_layer, 2), nullptr, &s[0], &s[1], &s[3]};
    r = init_hal_superlayer(rec, tr, &props, &io);
    if (r != ORU_SUCCESS) return r;
    // The host writes the sums as int32 values; the cores write them in the
    // output type's own range (an unsigned output turns a negative sum into
    // 0). Only an s32 output holds the host's bytes.
    const uint32_t out_type = oru_tensor_offline_get_data_type(out->offline_tensor);
    ORU_ENSURE(out_type == ORU_DATA_TYPE_S32, ORU_FAIL,
               "MATMUL layer %u: output data type %u; the product is written as s32 values\n",
               tr->oru_layer->layer_index, out_type);
    if (!is_constant(wgt)) s[1].flags.non_const = 1;
    // MATMUL has no transposed form: its product is N rows of M, as the
    // output's dims and the host operator give it, whatever layer flag 0x8
    // says (the fused GEMM's "output transposed"). Passed on, the flag would
    // have the cores write M rows of N into the same bytes.
    rec->layer.flags.output_transpose = 0;

    // The operands as the product reads them: N rows of K, M rows of K.
    const uint32_t N = static_cast<uint32_t>(op->gemm_info.N), M = static_cast<uint32_t>(op->gemm_info.M);
    const uint32_t K = static_cast<uint32_t>(op->gemm_info.K);
    rec->roi.row_stride_in = matmul_row_stride(act->offline_tensor, K);
    rec->roi.row_stride_wgt = matmul_row_stride(wgt->offline_tensor, K);
    for (auto [t, rows] : {std::pair<hal_tensor *, uint32_t>{&s[0], N}, {&s[1], M}}) {
        if (t->ndim < 2) {
            view_2d(t, rows, K);
        } else {
            t->dims[t->ndim - 2] = rows;
            t->dims[t->ndim - 1] = K;
        }
    }
    return ORU_SUCCESS;
}

namespace {

// The cores walk an element-wise layer's operands and its output in step,
// element after element of their bytes, and a broadcast operand (or rows at
// a stride of their own) by rows of the last dim, the dims in their order.
// The host walks each tensor by its dims form. A full operand stored in
// another order than the output (a [R, C] tensor column after column), or,
// where rows are walked, a tensor stored out of its dims' order, would give
// the cores other elements than the host takes: refused, naming the tensor.
ORU_RESULT check_elementwise_orders(const oru_op_layer *layer, const oru_tensor *in, const oru_tensor *w,
                                    const oru_tensor *out, bool by_rows)
{
    const oru_tensor_offline *dout = out->offline_tensor;
    const uint32_t out_count = oru_tensor_offline_get_elements(dout);
    const std::pair<const oru_tensor *, const char *> tensors[] = {{in, "first input"}, {w, "second input"},
                                                                   {out, "output"}};
    for (const auto &[t, name] : tensors) {
        const oru_tensor_offline *d = t->offline_tensor;
        if (by_rows) {
            ORU_ENSURE(oru_tensor_offline_in_dims_order(d), ORU_FAIL,
                       "Layer %u: its %s stores its elements out of its dims' order (dims form 0x%x); the "
                       "accelerator walks broadcast or strided operands by rows in that order\n",
                       static_cast<unsigned>(layer->layer_index), name, static_cast<unsigned>(d->dims_form));
        } else if (t != out && oru_tensor_offline_get_elements(d) == out_count) {
            ORU_ENSURE(oru_tensor_offline_same_order(d, dout), ORU_FAIL,
                       "Layer %u: its %s stores its elements in another order than its output (dims forms 0x%x, "
                       "0x%x); the accelerator walks them in step\n",
                       static_cast<unsigned>(layer->layer_index), name, static_cast<unsigned>(d->dims_form),
                       static_cast<unsigned>(dout->dims_form));
        }
    }
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT translate_elementwise(adaptor_translate *tr, uint32_t record_size)
{
    const oru_op_layer *layer = tr->oru_layer;
    const oru_tensor *in = oru_op_layer_get_input(layer, 0), *w = oru_op_layer_get_input(layer, 1);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(in != nullptr && w != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output/weight tensors\n");
    const oru_tensor *bias = oru_op_layer_get_input(layer, 2);

    auto *rec = reinterpret_cast<hal_super_op *>(tr->hal_layer);
    hal_tensor *s = block_slots(tr, record_size);
    const SuperElem *op = reinterpret_cast<const SuperElem *>(layer);
    // A product's shift goes to the HAL in a 5-bit field, which refuses the
    // shifts the node has no multiplier shift for; one the field cannot hold
    // is refused here, named as the layer gives it, not as the field would
    // wrap it.
    const int32_t cu = op->props.cu_out_r_shift;
    ORU_ENSURE(layer->type != ORU_LAYER_TYPE_SUPERMUL_v5 || (cu >= 0 && cu < 32), ORU_FAIL,
               "Layer %u: MUL cu_out_r_shift %d is not one the accelerator has (0, 7, 15 or 16)\n",
               layer->layer_index, static_cast<int>(cu));
    ORU_RESULT r = check_no_inline_pooling(layer, op->props, "Element-wise");
    if (r != ORU_SUCCESS) return r;
    const superlayer_io io{in, w, out, bias, oru_op_layer_get_input(layer, 3), &s[0], &s[1], &s[7]};
    r = init_hal_superlayer(rec, tr, &op->props, &io);
    if (r != ORU_SUCCESS) return r;

    // A broadcast operand (neither one element nor as many as the other)
    // keeps the rows of the input and output: the configurator walks them at
    // the row strides it is given, by default rows rounded up to 16 bytes.
    // Tensors whose rows lie back to back at another length get their real
    // strides, which the configurator takes or refuses. Full operands walk
    // the rows too as soon as one operand lies at a row stride of its own
    // (the writer of that tensor walks it there). Every operand gets its own
    // stride, the second as well: the configurator may exchange the two.
    // Only operands that all lie back to back may be taken as one long row.
    const uint32_t w_count = oru_tensor_offline_get_elements(w->offline_tensor);
    const bool broadcast = w_count != 1 && w_count != oru_tensor_offline_get_elements(in->offline_tensor);
    const bool scalar_w = w_count == 1;
    const bool strided = has_own_row_stride(in->offline_tensor) || has_own_row_stride(out->offline_tensor) ||
                         (!scalar_w && has_own_row_stride(w->offline_tensor));
    ORU_ENSURE(!strided || bias == nullptr, ORU_FAIL,
               "Layer %u: an element-wise layer with a bias reads rows of 16 values; an operand at a row stride "
               "cannot be read so\n",
               static_cast<unsigned>(layer->layer_index));
    r = check_elementwise_orders(layer, in, w, out, broadcast || strided);
    if (r != ORU_SUCCESS) return r;
    if (broadcast || strided) {
        // A broadcast operand is read as one row (or one value per row): only
        // a stride of its own is passed on.
        const uint32_t out_count = oru_tensor_offline_get_elements(out->offline_tensor);
        auto stride_of = [out_count](const oru_tensor *t) {
            const oru_tensor_offline *d = t->offline_tensor;
            return oru_tensor_offline_get_elements(d) == out_count ? operand_row_stride(d)
                                                                    : oru_tensor_offline_get_row_stride(d) * 8u;
        };
        rec->roi.row_stride_in = stride_of(in);
        rec->roi.row_stride_out = operand_row_stride(out->offline_tensor);
        if (!scalar_w) rec->roi.row_stride_wgt = stride_of(w);
    }

    if (bias != nullptr) {
        const oru_tensor_offline *dw = w->offline_tensor;
        const uint32_t w_elems = oru_tensor_offline_get_elements(dw);
        const bool scalar = w_elems == 1 && oru_tensor_offline_get_ndim(dw) == 1;
        ORU_ENSURE(scalar || w_elems == oru_tensor_offline_get_elements(in->offline_tensor), ORU_FAIL,
                   "Input and weight size doesn't match\n");
        // The bias repeats over rows of K values.
        const uint32_t K = (is_4bit(in) || is_4bit(w) || is_4bit(out)) ? 32u : 16u;
        const uint32_t bias_elems = oru_tensor_offline_get_elements(bias->offline_tensor);
        ORU_ENSURE(bias_elems == K, ORU_FAIL, "Wrong bias size: %d\n", static_cast<int>(bias_elems));
        const uint32_t N = (oru_tensor_offline_get_elements(out->offline_tensor) + K - 1) / K;
        view_2d(&s[0], N, K);
        view_2d(&s[7], N, K);
        if (!scalar) view_2d(&s[1], N, K);
    }
    return ORU_SUCCESS;
}

}  // namespace adaptor_tr
