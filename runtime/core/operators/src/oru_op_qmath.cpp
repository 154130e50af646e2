// DIV, POW, EXP, LOG, SQRT and PRELU over int32 fixed point.
//
// Loads decode the Q values (from the record, or from the tensors for a
// version-0 record); inits check that every tensor a forward walks is large
// enough for the walk, so no forward reads or writes past a tensor.
#include <cstdio>
#include <initializer_list>

#include "oru_log.h"
#include "oru_op_qmath.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

// Fixed length of every dimension and stride array below. Index 0 is Z and index 4 is W, and the
// loops of broadcast_walk use the same order, so the constant, the loops and its index array have
// to change together.
constexpr int kWalkDims = 5;  // Z, N, C, H, W

bool is_s32(const oru_tensor *t) { return oru_op_tensor_data_type(t) == ORU_DATA_TYPE_S32; }

// Q is read from the tensor descriptor. Callers narrow it to uint8_t when they store it in a layer
// object.
uint32_t tensor_q(const oru_tensor *t) { return oru_tensor_offline_get_step_size_q(t->offline_tensor); }

// The last five logical dimensions of a tensor, missing ones 1.
void walk_dims(const oru_tensor *t, int32_t dims[kWalkDims])
{
    // Expanding to a fixed five dimensions lets tensors of different rank be compared and walked
    // axis by axis. A 3x4 tensor becomes 1, 1, 1, 3, 4.
    oru_tensor_offline_expand_dims(t->offline_tensor, kWalkDims, dims);
}

// True when every one of the operand's walked dimensions is 1 or the
// output's, so that reading it through broadcast strides stays inside it.
bool broadcasts_to(const oru_tensor *operand, const oru_tensor *out)
{
    int32_t od[kWalkDims];
    int32_t xd[kWalkDims];
    walk_dims(out, od);
    walk_dims(operand, xd);
    for (int k = 0; k < kWalkDims; ++k) {
        // Only the operand may be stretched, never the output. With an output of 1, 2, 8, 4, 4 an
        // operand of 1, 1, 8, 1, 1 passes, while 1, 2, 4, 4, 4 fails at the channel axis because 4
        // is neither 1 nor 8.
        if (xd[k] != 1 && xd[k] != od[k]) {
            return false;
        }
    }
    // The dimensions above cover only the walked axes, so a match there counts only if both ranks
    // are usable as well.
    return oru_tensor_offline_rank_is_usable(operand->offline_tensor) &&
           oru_tensor_offline_rank_is_usable(out->offline_tensor);
}

// Calls fn(a_element, b_element, out_element) (int32 pointers) for every
// output element, a and b read through their broadcast strides.
template <typename Fn>
void broadcast_walk(const oru_tensor *a, const oru_tensor *b, oru_tensor *c, Fn fn)
{
    // The output alone sets the loop bounds. The operands are not measured here, so callers must
    // have established broadcasts_to for a and b first. An output dimension of 0 makes the walk do
    // nothing.
    int32_t cd[kWalkDims];
    walk_dims(c, cd);
    uint32_t as[kWalkDims];
    uint32_t bs[kWalkDims];
    uint32_t cs[kWalkDims];
    // The strides are added to data before the cast to int32_t, so they count in units of data's
    // own pointer type and not in int32 elements.
    oru_tensor_offline_get_broadcast_strides(a->offline_tensor, kWalkDims, as);
    oru_tensor_offline_get_broadcast_strides(b->offline_tensor, kWalkDims, bs);
    oru_tensor_offline_get_broadcast_strides(c->offline_tensor, kWalkDims, cs);
    for (int32_t z = 0; z < cd[0]; ++z) {
        for (int32_t n = 0; n < cd[1]; ++n) {
            for (int32_t ch = 0; ch < cd[2]; ++ch) {
                for (int32_t h = 0; h < cd[3]; ++h) {
                    for (int32_t w = 0; w < cd[4]; ++w) {
                        // The indices are widened to 64 bits so that index times stride, and the
                        // sum over the axes, is not computed in 32 bits where it could wrap.
                        const uint64_t idx[kWalkDims] = {static_cast<uint64_t>(z), static_cast<uint64_t>(n),
                                                         static_cast<uint64_t>(ch), static_cast<uint64_t>(h),
                                                         static_cast<uint64_t>(w)};
                        uint64_t ao = 0;
                        uint64_t bo = 0;
                        uint64_t co = 0;
                        for (int k = 0; k < kWalkDims; ++k) {
                            // Each tensor gets its own offset from the same index. With strides 0,
                            // 0, 0, 0, 4 the index ch=1, w=2 gives offset 8, and so does ch=0,
                            // w=2: the operand's row is reused for every channel.
                            ao += idx[k] * as[k];
                            bo += idx[k] * bs[k];
                            co += idx[k] * cs[k];
                        }
                        // The callback receives pointers to single elements and writes the result
                        // itself, which lets DIV and POW share this walk.
                        fn(reinterpret_cast<const int32_t *>(a->data + ao),
                           reinterpret_cast<const int32_t *>(b->data + bo), reinterpret_cast<int32_t *>(c->data + co));
                    }
                }
            }
        }
    }
}

// The operands a, b and the output c of DIV and POW: after the default init
// (for an init) or with their data bound (for a forward). false when one is
// missing.
struct Operands {
    const oru_tensor *a;
    const oru_tensor *b;
    oru_tensor *c;
};

// Fills ops and then judges it. With a null layer ops stays unwritten, so callers must return on
// false before they read it.
bool binary_operands(const oru_op_layer *layer, bool need_data, Operands *ops)
{
    if (layer == nullptr) {
        return false;
    }
    ops->a = oru_op_layer_get_input(layer, 0);
    ops->b = oru_op_layer_get_input(layer, 1);
    ops->c = oru_op_layer_get_output(layer, 0);
    // A forward dereferences the data pointers, so it asks for usable tensors. An init passes
    // false for need_data and is content with descriptors, because it looks only at shapes and
    // types.
    if (need_data) {
        return oru_op_tensor_usable(ops->a) && oru_op_tensor_usable(ops->b) && oru_op_tensor_usable(ops->c);
    }
    return qmath_has_descriptor(ops->a) && qmath_has_descriptor(ops->b) && qmath_has_descriptor(ops->c);
}

// ---- DIV shape rules ------------------------------------------------------------

// The broadcasting rules of the last dimension, with the assertion texts of
// the operator library; then the other four dimensions, each 1 or the
// output's. A layer that breaks them is refused: dividing anyway would read
// past a or b.
ORU_RESULT div_check_shapes(const oru_tensor *a, const oru_tensor *b, const oru_tensor *c)
{
    // A rank-0 tensor is one element and walks as such: reported, not refused.
    if (oru_op_tensor_ndim(a) == 0 || oru_op_tensor_ndim(b) == 0 || oru_op_tensor_ndim(c) == 0) {
        oru_op_assert_failed("(oru_tensor_get_rank(a) > 0) && (oru_tensor_get_rank(b) > 0) && "
                             "(oru_tensor_get_rank(c) > 0)");
    }
    // Counting from the back lines up tensors of different rank: shapes 8x4 and 4 both give 4
    // here.
    const int32_t aw = oru_op_tensor_dim_from_back(a, 1);
    const int32_t bw = oru_op_tensor_dim_from_back(b, 1);
    const int32_t cw = oru_op_tensor_dim_from_back(c, 1);
    // When both operands have a last dimension of 1, the output's must be 1 too. This is stricter
    // than broadcasts_to, which would accept stretching both of them to an output width of 4.
    if (aw == 1 && bw == 1) {
        if (cw != 1) {
            oru_op_assert_failed("oru_tensor_get_dim_w(c) == 1");
            return ORU_FAIL;
        }
    } else if (bw == 1) {
        if (aw != cw) {
            oru_op_assert_failed("oru_tensor_get_dim_w(a) == oru_tensor_get_dim_w(c)");
            return ORU_FAIL;
        }
    } else if (aw == 1) {
        if (bw != cw) {
            oru_op_assert_failed("oru_tensor_get_dim_w(b) == oru_tensor_get_dim_w(c)");
            return ORU_FAIL;
        }
    } else if (aw != cw || bw != cw) {
        oru_op_assert_failed("oru_tensor_get_dim_w(a) == oru_tensor_get_dim_w(c) && "
                             "oru_tensor_get_dim_w(b) == oru_tensor_get_dim_w(c)");
        return ORU_FAIL;
    }
    // The branches above settle only the last dimension. For example a=6, b=1, c=6 gets this far,
    // and a channel mismatch between b and c is then caught here.
    ORU_ENSURE(broadcasts_to(a, c) && broadcasts_to(b, c), ORU_FAIL,
               "Div operands do not broadcast to the output's shape\n");
    return ORU_SUCCESS;
}

// ---- POW, EXP, LOG, SQRT ------------------------------------------------------------

// The Q values of a POW, EXP, LOG or SQRT record: version 1 from the record,
// version 0 from the tensors (inQ from the input, outQ from the output).
enum class QmnKind { pow, exp, log, sqrt };

// POW, EXP, LOG and SQRT all keep their state in a PowOp, so one size serves the four loads. The
// size field is 16 bits wide, and PowOp must stay small enough to fit it.
void set_qmn_size(oru_op_layer *layer) { layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(PowOp)); }

// The shared load of EXP, LOG and SQRT (their texts differ).
ORU_RESULT unary_load(oru_op_layer *layer, QmnKind kind)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    // The record is requested with the full size of QmnOp_Offline, since inQ and outQ are read
    // from it further down. A null result ends the load before anything in the layer is changed.
    const auto *rec = reinterpret_cast<const QmnOp_Offline *>(oru_op_get_record(layer, sizeof(QmnOp_Offline)));
    const char *name = kind == QmnKind::exp ? "exp" : (kind == QmnKind::log ? "log" : "sqrt");
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "Bad pointers %s_offline %p layer %p\n", name,
               static_cast<const void *>(layer->offline_layer_ptr), static_cast<void *>(layer));
    set_qmn_size(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    const char *null_text = kind == QmnKind::exp ? "Input or output is null.\n"
                            : kind == QmnKind::log ? "Input or output is null\n"
                                                   : "Input or output tensor is null.\n";
    // This has to come before the type checks and the version-0 path, which both go through the
    // tensors' descriptors.
    ORU_ENSURE(qmath_has_descriptor(in) && qmath_has_descriptor(out), ORU_FAIL, "%s", null_text);
    // The kinds differ in strictness as well as in text. EXP refuses a wrong type without a
    // message, LOG reports it, and SQRT looks at the input type alone at this point. unary_init
    // later requires 4-byte elements on both sides for all three.
    switch (kind) {
    case QmnKind::exp:
        if (!is_s32(in) || !is_s32(out)) {
            return ORU_FAIL;
        }
        break;
    case QmnKind::log:
        ORU_ENSURE(is_s32(in) && is_s32(out), ORU_FAIL, "Invalid input or output datatype\n");
        break;
    default:
        ORU_ENSURE(is_s32(in), ORU_FAIL, "Invalid input data type.\n");
        break;
    }
    auto *op = reinterpret_cast<PowOp *>(layer);
    // The Q values stored here are the ones unary_forward uses. It does not read them from the
    // record or the tensors again, so each accepted version must set both fields.
    switch (rec->base.version) {
    case OFFLINE_LAYER_VERSION_1:
        op->inQ = rec->inQ;
        op->outQ = rec->outQ;
        return ORU_SUCCESS;
    case OFFLINE_LAYER_VERSION_0:
        op->inQ = static_cast<uint8_t>(tensor_q(in));
        op->outQ = static_cast<uint8_t>(tensor_q(out));
        // A version-0 EXP whose output tensor has Q 0 keeps the input's Q: inQ 12 with outQ 0 ends
        // as outQ 12. A version-1 record gets no such replacement, and its outQ of 0 is kept as
        // written.
        if (kind == QmnKind::exp && op->outQ == 0) {
            op->outQ = op->inQ;
        }
        return ORU_SUCCESS;
    default:
        // An unknown version fails for every kind, but only LOG and SQRT print something. EXP
        // returns the failure silently.
        if (kind == QmnKind::log) {
            printf("Invalid offline layer version %u\n", static_cast<unsigned>(rec->base.version));
        } else if (kind == QmnKind::sqrt) {
            printf("Unsupported layer version.\n");
        }
        return ORU_FAIL;
    }
}

// EXP, LOG and SQRT write one int32 per input element into the output.
ORU_RESULT unary_init(oru_op_layer *layer)
{
    // The base init runs first and its own error code is passed on unchanged. The tensors are
    // fetched only after it has succeeded.
    const ORU_RESULT ret = oru_op_layer_init_base(layer);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(qmath_has_descriptor(in) && qmath_has_descriptor(out), ORU_FAIL, "Input or output is null.\n");
    // Only element size and count have to agree, not shape, because the forward treats both
    // tensors as flat int32 arrays. A 2x3 input with an output of 6 elements passes.
    ORU_ENSURE(oru_op_tensor_elem_bytes(out) == 4 && oru_op_tensor_elem_bytes(in) == 4 &&
                   oru_op_tensor_elements(in) == oru_op_tensor_elements(out),
               ORU_FAIL, "Input (%u elements of type %u) and output (%u elements of type %u) do not match\n",
               oru_op_tensor_elements(in), oru_op_tensor_data_type(in), oru_op_tensor_elements(out),
               oru_op_tensor_data_type(out));
    return ORU_SUCCESS;
}

// Computes in up to two steps: an optional rescaling of the input into the output buffer, then the
// function itself. The Q values come from the PowOp filled by unary_load, and the equal element
// counts come from unary_init, so both must have succeeded before.
ORU_RESULT unary_forward(oru_op_layer *layer, QmnKind kind)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    // The record pointer is checked along with the tensors because its version is read below to
    // decide on the rescaling.
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || layer->offline_layer_ptr == nullptr) {
        return ORU_FAIL;
    }
    const auto *op = reinterpret_cast<const PowOp *>(layer);
    // SQRT takes its count from the output, EXP and LOG from the input. unary_init has made the
    // two counts equal, so the choice does not change the number of elements processed.
    const int32_t n = static_cast<int32_t>(oru_op_tensor_elements(kind == QmnKind::sqrt ? out : in));
    const auto *x = reinterpret_cast<const int32_t *>(in->data);
    auto *y = reinterpret_cast<int32_t *>(out->data);
    int32_t in_q = op->inQ;
    const int32_t out_q = op->outQ;
    const int32_t step = in->offline_tensor->step_size;
    // Step sizes matter only for version-0 records, and a step of 1 or less needs no
    // multiplication. As an example, 1000 at Q10 with step 3 stands for 3000/1024, about 2.93, and
    // the same value at Q8 is 750. The shift passed for that case is 10 - 8 = 2, and it turns
    // negative when outQ is larger than inQ.
    if (layer->offline_layer_ptr->version == OFFLINE_LAYER_VERSION_0 && step > 1) {
        // Bring the values to the output's Q first, then apply in place.
        q_vector_mul_s32_s32_scalar_s32_default(y, x, step, in_q - out_q, n);
        // From here the output buffer is both source and destination, so the input tensor itself
        // is not modified. in_q must follow in the next statement, since the values now carry the
        // output's Q and the function would otherwise scale them a second time.
        x = y;
        in_q = out_q;
    }
    switch (kind) {
    case QmnKind::exp:
        q_vector_exp_default(y, x, in_q, out_q, n);
        break;
    case QmnKind::log:
        q_vector_log_default(y, x, in_q, out_q, 0, n);
        break;
    default:
        q_vector_sqrt_default(y, x, in_q, out_q, n);
        break;
    }
    return ORU_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- DIV

uint32_t div_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    // The size is constant: neither the record nor the number of inputs affects it. div_load
    // writes the same expression into layer->size, and the two have to stay equal.
    return ORU_OP_OBJECT_SIZE(DivOp);
}

// Stores the record version and the output Q in the DivOp. The tensors are checked before the
// version switch because a version-0 record takes its Q from the output tensor.
ORU_RESULT div_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec = reinterpret_cast<const Div_Offline *>(oru_op_get_record(layer, sizeof(Div_Offline)));
    if (rec == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(DivOp));
    const oru_tensor *a = oru_op_layer_get_input(layer, 0);
    const oru_tensor *b = oru_op_layer_get_input(layer, 1);
    const oru_tensor *c = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(qmath_has_descriptor(a) && qmath_has_descriptor(b) && qmath_has_descriptor(c), ORU_FAIL,
               "Input or output is null (in1: %p, in2: %p, out: %p)\n", static_cast<const void *>(a),
               static_cast<const void *>(b), static_cast<const void *>(c));
    // All three must be int32, since div_forward reads and writes every element through int32_t
    // pointers.
    ORU_ENSURE(is_s32(a) && is_s32(b) && is_s32(c), ORU_FAIL, "Invalid datatype for div op!\n");
    auto *op = reinterpret_cast<DivOp *>(layer);
    op->version = rec->base.version;
    switch (rec->base.version) {
    case OFFLINE_LAYER_VERSION_1:
        // DIV keeps only an output Q. No Q or step size of the two inputs is stored or handed to
        // the division.
        op->outQ = rec->outQ;
        return ORU_SUCCESS;
    case OFFLINE_LAYER_VERSION_0:
        op->outQ = static_cast<uint8_t>(tensor_q(c));
        return ORU_SUCCESS;
    default:
        printf("Invalid version on div layer: %u\n", static_cast<unsigned>(rec->base.version));
        return ORU_FAIL;
    }
}

ORU_RESULT div_init(oru_op_layer *layer)
{
    Operands ops;
    // The order matters: the operands are looked up only once the base init has succeeded, and ops
    // is read only if both calls did.
    if (oru_op_layer_init_base(layer) != ORU_SUCCESS || !binary_operands(layer, false, &ops)) {
        return ORU_FAIL;
    }
    const oru_tensor *a = ops.a;
    const oru_tensor *b = ops.b;
    const oru_tensor *c = ops.c;
    // Ranks are checked for the layer as a whole before the shape rules start reading individual
    // dimensions.
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    return div_check_shapes(a, b, c);
}

ORU_RESULT div_forward(oru_op_layer *layer)
{
    Operands ops;
    // Asks for bound data this time, unlike div_init, because the walk reads a and b and writes c.
    if (!binary_operands(layer, true, &ops)) {
        return ORU_FAIL;
    }
    const oru_tensor *a = ops.a;
    const oru_tensor *b = ops.b;
    oru_tensor *c = ops.c;
    // Checked again here: a layer that skipped init must not walk past a or b.
    const ORU_RESULT ret = div_check_shapes(a, b, c);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // Q is copied into a local and captured by value, so the per-element callback does not go back
    // to the layer.
    const int32_t q = reinterpret_cast<const DivOp *>(layer)->outQ;
    // A zero divisor never reaches the division. It gives INT32_MAX whatever the numerator is, so
    // x = -5 and d = 0 yields 2147483647, as does x = 0.
    broadcast_walk(a, b, c, [q](const int32_t *x, const int32_t *d, int32_t *y) {
        *y = *d == 0 ? INT32_MAX : q_divide_qx_default(*x, *d, q);
    });
    return ORU_SUCCESS;
}

// ---------------------------------------------------------------- POW

uint32_t qmn_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(PowOp);
}

ORU_RESULT pow_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    // The count is checked before input 1 is fetched, so a layer with a single input gets this
    // specific message.
    ORU_ENSURE(oru_op_layer_get_input_count(layer) >= 2, ORU_FAIL, "Layer number of inputs is less than 2.\n");
    const auto *rec = reinterpret_cast<const QmnOp_Offline *>(oru_op_get_record(layer, sizeof(QmnOp_Offline)));
    if (rec == nullptr) {
        return ORU_FAIL;
    }
    set_qmn_size(layer);
    const oru_tensor *a = oru_op_layer_get_input(layer, 0);
    const oru_tensor *b = oru_op_layer_get_input(layer, 1);
    const oru_tensor *c = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(qmath_has_descriptor(a) && qmath_has_descriptor(b) && qmath_has_descriptor(c), ORU_FAIL, "Input or output is null\n");
    ORU_ENSURE(is_s32(a) && is_s32(b) && is_s32(c), ORU_FAIL, "Invalid datatype for pow op!\n");
    // POW fills the same PowOp fields as the unary operators, though it has its own load because
    // it needs a second input and a rule on step sizes.
    auto *op = reinterpret_cast<PowOp *>(layer);
    switch (rec->base.version) {
    case OFFLINE_LAYER_VERSION_1:
        op->inQ = rec->inQ;
        op->outQ = rec->outQ;
        return ORU_SUCCESS;
    case OFFLINE_LAYER_VERSION_0:
        // The input Q is taken from the base tensor a alone. b's own Q is not read.
        op->inQ = static_cast<uint8_t>(tensor_q(a));
        op->outQ = static_cast<uint8_t>(tensor_q(c));
        // pow_forward applies no step size, so a version-0 layer whose tensors carry another step
        // is refused here. EXP, LOG and SQRT differ: unary_forward multiplies the input's step in.
        ORU_ENSURE(a->offline_tensor->step_size == 1 && b->offline_tensor->step_size == 1 &&
                       c->offline_tensor->step_size == 1,
                   ORU_FAIL, "Invalid tensors of pow, step size of input, output, constant tensors have to be 1.\n");
        return ORU_SUCCESS;
    default:
        return ORU_FAIL;
    }
}

ORU_RESULT pow_init(oru_op_layer *layer)
{
    Operands ops;
    if (oru_op_layer_init_base(layer) != ORU_SUCCESS || !binary_operands(layer, false, &ops)) {
        return ORU_FAIL;
    }
    const oru_tensor *a = ops.a;
    const oru_tensor *b = ops.b;
    const oru_tensor *c = ops.c;
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    // Equal input shapes select the flat path, and pow_forward repeats this same test to choose
    // its path. The two tests must stay identical, or the forward would take a path whose sizes
    // were not checked. On this path c needs only the right element count: inputs of 2x3 accept an
    // output of 6.
    if (oru_tensor_offline_is_same_shape(a->offline_tensor, b->offline_tensor)) {
        // The flat walk goes over a's elements.
        ORU_ENSURE(oru_op_tensor_elements(c) == oru_op_tensor_elements(a), ORU_FAIL,
                   "Pow output holds %u elements, inputs %u\n", oru_op_tensor_elements(c),
                   oru_op_tensor_elements(a));
        return ORU_SUCCESS;
    }
    // Reached only when the input shapes differ. Each input must then fit the output by itself,
    // for example a 1x4 and a 3x1 input with a 3x4 output.
    ORU_ENSURE(broadcasts_to(a, c) && broadcasts_to(b, c), ORU_FAIL,
               "Pow inputs do not broadcast to the output's shape\n");
    return ORU_SUCCESS;
}

// Relies on the size checks of pow_init and on the Q values set by pow_load. Only the presence of
// the tensors and their data is tested again here.
ORU_RESULT pow_forward(oru_op_layer *layer)
{
    Operands ops;
    if (!binary_operands(layer, true, &ops)) {
        return ORU_FAIL;
    }
    const oru_tensor *a = ops.a;
    const oru_tensor *b = ops.b;
    oru_tensor *c = ops.c;
    const auto *op = reinterpret_cast<const PowOp *>(layer);
    const int32_t in_q = op->inQ;
    const int32_t out_q = op->outQ;
    if (oru_tensor_offline_is_same_shape(a->offline_tensor, b->offline_tensor)) {
        // With equal shapes element i of a pairs with element i of b, so a single vector call over
        // a's element count replaces the five nested loops.
        q_vector_pow_vector_default(reinterpret_cast<int32_t *>(c->data), reinterpret_cast<const int32_t *>(a->data),
                                    reinterpret_cast<const int32_t *>(b->data), in_q, out_q,
                                    static_cast<int32_t>(oru_op_tensor_elements(a)));
        return ORU_SUCCESS;
    }
    // The scalar routine writes through y itself, so this callback returns nothing and assigns
    // nothing.
    broadcast_walk(a, b, c, [in_q, out_q](const int32_t *x, const int32_t *e, int32_t *y) {
        q_scalar_pow_default(y, *x, *e, in_q, out_q);
    });
    return ORU_SUCCESS;
}

// ---------------------------------------------------------------- EXP, LOG, SQRT

ORU_RESULT exp_load(oru_op_layer *layer) { return unary_load(layer, QmnKind::exp); }
// The three loads share one body. The kind passed here picks the type checks, the messages and the
// EXP-only fallback for an output Q of 0.
ORU_RESULT log_load(oru_op_layer *layer) { return unary_load(layer, QmnKind::log); }
ORU_RESULT sqrt_load(oru_op_layer *layer) { return unary_load(layer, QmnKind::sqrt); }
ORU_RESULT exp_init(oru_op_layer *layer) { return unary_init(layer); }
// No kind is passed to the init, since the size requirements of the three operators are the same.
ORU_RESULT log_init(oru_op_layer *layer) { return unary_init(layer); }
ORU_RESULT sqrt_init(oru_op_layer *layer) { return unary_init(layer); }
ORU_RESULT exp_forward(oru_op_layer *layer) { return unary_forward(layer, QmnKind::exp); }
ORU_RESULT log_forward(oru_op_layer *layer) { return unary_forward(layer, QmnKind::log); }
ORU_RESULT sqrt_forward(oru_op_layer *layer) { return unary_forward(layer, QmnKind::sqrt); }

// ---------------------------------------------------------------- PRELU

ORU_RESULT prelu_load(oru_op_layer *layer) { return qmath_load_fixed_size(layer, ORU_OP_OBJECT_SIZE(oru_op_layer)); }

// x and the output must agree in shape and dims form, while the slope may be smaller and is tested
// axis by axis, counted from the back so that its rank may differ from the output's.
ORU_RESULT prelu_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *slope = oru_op_layer_get_input(layer, 1);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(qmath_has_descriptor(x) && qmath_has_descriptor(slope) && qmath_has_descriptor(out), ORU_FAIL,
               "Invalid input/output tensors.\n");
    ORU_ENSURE(oru_tensor_offline_is_same_shape(x->offline_tensor, out->offline_tensor), ORU_FAIL,
               "Input and output are not in same dim.\n");
    ORU_ENSURE(x->offline_tensor->dims_form == out->offline_tensor->dims_form, ORU_FAIL,
               "Input and output dims form don't match.\n");
    if (oru_op_tensor_elements(slope) == 2) {
        return ORU_SUCCESS;
    }
    const int32_t channels = oru_op_tensor_dim_from_back(out, 3);
    const int32_t slope_channels = oru_op_tensor_dim_from_back(slope, 3);
    // The slope holds two values per channel, either one pair shared by all channels or a pair for
    // each. With 16 output channels its channel axis must therefore be 2 or 32, and 16 is refused.
    ORU_ENSURE(slope_channels == 2 || slope_channels == 2 * channels, ORU_FAIL,
               "Slope channel has to be either 2 or double of output channel.\n");
    // Axis 3 from the back, the channel, is left out because it was checked above under its own
    // rule. The other four must be 1 or equal to the output's: for an output height of 8, slope
    // heights of 1 and 8 pass and 4 does not.
    for (uint32_t back : {5u, 4u, 2u, 1u}) {
        const int32_t s = oru_op_tensor_dim_from_back(slope, back);
        ORU_ENSURE(s == 1 || s == oru_op_tensor_dim_from_back(out, back), ORU_FAIL,
                   "Slope dims other than channel have to be either one or match output dim for unidirectional "
                   "broadcastable.\n");
    }
    return oru_op_layer_init_base(layer);
}

ORU_RESULT prelu_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *slope = oru_op_layer_get_input(layer, 1);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    // The tensors must be usable before the slope's descriptor is read for its Q in the call
    // below.
    if (!oru_op_tensor_usable(x) || !oru_op_tensor_usable(slope) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    // Only the slope's Q is passed along. It is read from the tensor on every call, because
    // PRELU's load reserves just a plain oru_op_layer with no field for it.
    return prelu(x, slope, out, static_cast<int16_t>(oru_tensor_offline_get_step_size_q(slope->offline_tensor)));
}
