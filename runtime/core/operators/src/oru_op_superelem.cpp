// Fused element-wise layers with their broadcasting core, and SUPERSCALE.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_op_superelem.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"

namespace {

// A's and B's dims right-aligned to the accumulator's rank must broadcast to
// exactly the accumulator's dims (each 1 or equal, and the accumulator 1
// only where both are 1); dims beyond that rank must be 1.
bool operand_fits(const oru_tensor *t, const oru_tensor *acc)
{
    // The loop visits just the leading dims beyond the accumulator's rank: n = 5 and d = 4 tests
    // dims[0] alone. Writing i + d < n rather than i < n - d matters because the ranks are
    // unsigned, and n - d would wrap to a huge value for an operand of lower rank.
    const uint32_t n = oru_op_tensor_ndim(t);
    const uint32_t d = oru_op_tensor_ndim(acc);
    for (uint32_t i = 0; i + d < n; ++i) {
        if (t->offline_tensor->dims[i] != 1) {
            return false;
        }
    }
    return true;
}

// For an accumulator of [1, 8, 4], A = [1, 8, 1] with B = [4] passes: B expands to [1, 1, 4], so A
// supplies the 8 and B the 4. With B = [1] it fails, because neither operand supplies the last
// extent.
bool shapes_broadcast(const oru_tensor *a, const oru_tensor *b, const oru_tensor *acc)
{
    const uint32_t d = oru_op_tensor_ndim(acc);
    // The ranks are bounded before the expansion below, as ad and bd have room for
    // ORU_TENSOR_MAX_DIMS entries.
    if (d > ORU_TENSOR_MAX_DIMS || oru_op_tensor_ndim(a) > ORU_TENSOR_MAX_DIMS || oru_op_tensor_ndim(b) > ORU_TENSOR_MAX_DIMS ||
        !operand_fits(a, acc) || !operand_fits(b, acc)) {
        return false;
    }
    int32_t ad[ORU_TENSOR_MAX_DIMS];
    int32_t bd[ORU_TENSOR_MAX_DIMS];
    oru_tensor_offline_expand_dims(a->offline_tensor, d, ad);
    oru_tensor_offline_expand_dims(b->offline_tensor, d, bd);
    for (uint32_t i = 0; i < d; ++i) {
        const int32_t c = acc->offline_tensor->dims[i];
        if ((ad[i] != c && ad[i] != 1) || (bd[i] != c && bd[i] != 1)) {
            return false;
        }
        // Without this test an accumulator larger than the real broadcast of A and B would be
        // accepted.
        if (c != 1 && ad[i] == 1 && bd[i] == 1) {
            return false;
        }
    }
    return true;
}

// The checks the core makes before it walks: ranks, an accumulator of s32
// that is the broadcast of A and B, and layouts a flat walk honours.
bool core_operands_ok(const oru_tensor *a, const oru_tensor *b, const oru_tensor *acc,
                      const SuperElem_Helpers *helpers)
{
    // Used both by superelem_load2_common and by elem_op_core. helpers->broadcasting must already
    // be set, because it decides whether the memory order matters.
    ORU_ENSURE(oru_op_tensor_data_type(acc) == ORU_DATA_TYPE_S32 && shapes_broadcast(a, b, acc), false,
               "The accumulator is not the broadcast of the inputs.\n");
    // The two other modes make one flat pass over memory, so element i of an operand must be
    // element i of the accumulator. The vector-vector walk goes through each tensor's own strides
    // and can cope with differing orders.
    if (helpers->broadcasting != SUPERELEM_BROADCAST_VECTOR_VECTOR) {
        // A single element has no order to compare, so it is exempt.
        const bool a_vector = oru_op_tensor_elements(a) > 1;
        const bool b_vector = oru_op_tensor_elements(b) > 1;
        ORU_ENSURE((!a_vector || oru_op_tensors_same_order(a, acc)) &&
                       (!b_vector || oru_op_tensors_same_order(b, acc)),
                   false, "Inputs and accumulator layouts differ.\n");
    }
    return true;
}

// Init, load2 and forward all obtain the accumulator here, which keeps the tensor that was checked
// and the tensor that is written the same.
oru_tensor *superelem_accumulator(const oru_op_layer *layer, const SuperLayerProps *props)
{
    return superlayer_pick_accumulator(oru_op_layer_get_input(layer, SUPERELEM_TENSOR_OUTPUT32),
                                       oru_op_layer_get_output(layer, 0), props);
}

// Selects the type rules, the pooling message and the routine table. It is needed only during init
// and load2; by the time of forward the choice is held in the helpers as a function pointer.
enum class ElemKind { ADD, SUB, MUL, MIN, MAX };

// Type checks of each kind at init; prints its line and gives false.
bool elem_types_ok(ElemKind kind, const oru_tensor *a, const oru_tensor *b)
{
    const uint32_t ta = oru_op_tensor_data_type(a);
    const uint32_t tb = oru_op_tensor_data_type(b);
    // Describes A alone. Whether B's type suits it is tested per kind below or later in
    // pick_routines.
    const bool signed_type = ta == ORU_DATA_TYPE_S8 || ta == ORU_DATA_TYPE_S16 || ta == ORU_DATA_TYPE_S32;
    switch (kind) {
    case ElemKind::SUB:
        // An s8 minus s16 pair gets through here and is refused at load2, where pick_routines
        // finds no routine for it.
        ORU_ENSURE(signed_type, false, "Invalid input datatype %d.\n", static_cast<int>(ta));
        return true;
    case ElemKind::MUL:
        // The narrower type has to be B: s16 times s8 and s32 times s8 have routines, the reverse
        // orders have none.
        ORU_ENSURE(ta != ORU_DATA_TYPE_S8 || (tb != ORU_DATA_TYPE_S16 && tb != ORU_DATA_TYPE_S32), false,
                   "Input datatype not supported\n");
        // A single-element A is handled by swapping the operands, which would need a routine for
        // an s8 vector and an s32 scalar. The table has only the s32 vector with s8 scalar one, so
        // this case is refused.
        ORU_ENSURE(ta != ORU_DATA_TYPE_S32 || tb != ORU_DATA_TYPE_S8 || oru_op_tensor_elements(a) != 1, false,
                   "Datatype not supported for scalar input\n");
        return true;
    case ElemKind::MIN:
    case ElemKind::MAX:
        ORU_ENSURE(ta == tb && signed_type, false, "Invalid a datatype %u.\n", ta);
        return true;
    // An addition is not restricted at init; an unsupported pair is turned down by pick_routines
    // at load2.
    default:
        return true;
    }
}

// Inline pooling is refused for all five kinds; the kind merely decides which text is printed.
const char *pooling_text(ElemKind kind)
{
    switch (kind) {
    case ElemKind::MUL:
        return "Inline pooling not supported.";
    case ElemKind::SUB:
        return "Inline poooling not supported.";
    default:
        return "Unsupported pooling mode.";
    }
}

// Shared init of the five kinds. Descriptors and ranks come first because the later checks read
// types and extents through them, and the props must already have been filled by the load entry.
ORU_RESULT superelem_init_common(oru_op_layer *layer, ElemKind kind)
{
    oru_tensor *a = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_A);
    oru_tensor *b = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_B);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(a != nullptr && b != nullptr && output != nullptr && a->offline_tensor != nullptr &&
               b->offline_tensor != nullptr && output->offline_tensor != nullptr, ORU_FAIL,
               "Input or output tensor is null.\n");
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    if (!elem_types_ok(kind, a, b)) {
        return ORU_FAIL;
    }
    const SuperElem *obj = reinterpret_cast<const SuperElem *>(layer);
    // Placed ahead of the offload exit, so a pooling mode is refused for offloaded layers as well.
    if (superlayer_props_inline_pooling_mode(&obj->props) != INLINE_POOL_NONE) {
        puts(pooling_text(kind));
        return ORU_FAIL;
    }
    // The remaining checks concern the host walk and the post-processing chain, neither of which
    // an offloaded layer uses here.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    // Which tensor this is depends on the props, and check_superlayer_mode then judges it together
    // with the output and the scale and bias inputs.
    oru_tensor *acc = superelem_accumulator(layer, &obj->props);
    if (check_superlayer_mode(&obj->props, output, acc, oru_op_layer_get_input(layer, SUPERELEM_TENSOR_SCALE_0),
                              oru_op_layer_get_input(layer, SUPERELEM_TENSOR_SCALE_1),
                              oru_op_layer_get_input(layer, SUPERELEM_TENSOR_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // The chain maps accumulator element i to output element i.
    ORU_ENSURE(oru_op_tensor_elements(acc) == oru_op_tensor_elements(output), ORU_FAIL, "Unsupported superlayer.\n");
    // The core walks A and B by their packed strides (the accumulator and
    // the output are the chain's, checked with its record above).
    ORU_ENSURE(oru_op_tensor_packed_layout(a) && oru_op_tensor_packed_layout(b), ORU_FAIL,
               "Layer %u: an input has a row stride or channel slices the host element-wise walk does not follow.\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

// Copies only the props out of the record. The helpers, including the routine pointer, are left to
// superelem_load2_common, which needs the tensors as well.
ORU_RESULT superelem_load_common(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperElem));
    SuperElem *obj = reinterpret_cast<SuperElem *>(layer);
    // The offset of props within the offline struct is passed on so that the reader can test the
    // record's length. A record that is too short fails the load.
    if (superlayer_props_read(layer->offline_layer_ptr, offsetof(SuperElem_Offline, props), &obj->props) !=
        ORU_SUCCESS) {
        printf("Fused element-wise record of layer %u is too short\n", layer->layer_index);
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// The candidate routines for one kind and type pair. elem_op_helpers_init takes one of them
// according to which operand, if any, is a single element.
struct ElemRoutines {
    // For a single-element A with the operand order kept. Null tells elem_op_helpers_init to swap
    // the operands and use scalar_second, which is valid only for commutative kinds.
    vector_op_offset_intf scalar_first;
    // Takes the vector as first operand and the single element as second. After a swap the vector
    // is B, so the types in the routine must follow that order.
    vector_op_offset_intf scalar_second;
    // Takes runs from both operands. Null means the pair works only when one operand is a single
    // element.
    vector_op_offset_intf vector;
};

// The routines of a kind for the pair (type of A, type of B); false for a
// pair the kind has none for.
bool pick_routines(ElemKind kind, uint32_t ta, uint32_t tb, bool a_single, ElemRoutines *r)
{
    *r = ElemRoutines{nullptr, nullptr, nullptr};
    // The match is ordered: (s16, s32) and (s32, s16) are different pairs with different routines.
    const auto pair = [&](uint32_t x, uint32_t y) { return ta == x && tb == y; };
    constexpr uint32_t S8 = ORU_DATA_TYPE_S8;
    constexpr uint32_t S16 = ORU_DATA_TYPE_S16;
    constexpr uint32_t S32 = ORU_DATA_TYPE_S32;
    constexpr uint32_t U8 = ORU_DATA_TYPE_U8;
    constexpr uint32_t U16 = ORU_DATA_TYPE_U16;
    switch (kind) {
    case ElemKind::ADD:
        // Addition is commutative, so scalar_first stays null and a scalar A is swapped. The u8
        // and u16 pairs also leave vector null, which limits them to a single-element operand;
        // superelem_load2_common rejects the rest.
        if (pair(S8, S8)) {
            *r = {nullptr, q_vector_add_scalar_offset_s8_s8_wrapper, q_vector_add_vector_offset_s8_s8_wrapper};
        } else if (pair(S16, S16)) {
            *r = {nullptr, q_vector_add_scalar_offset_s16_s16_wrapper, q_vector_add_vector_offset_s16_s16_wrapper};
        } else if (pair(S32, S32)) {
            *r = {nullptr, q_vector_add_scalar_offset_s32_s32_wrapper, q_vector_add_vector_offset_s32_s32_wrapper};
        } else if (pair(U8, U8)) {
            *r = {nullptr, q_vector_add_scalar_offset_u8_u8_wrapper, nullptr};
        } else if (pair(U16, U16)) {
            *r = {nullptr, q_vector_add_scalar_offset_u16_u16_wrapper, nullptr};
        } else {
            return false;
        }
        return true;
    case ElemKind::SUB:
        // The order of operands matters for a difference, so this kind has true scalar-first
        // routines. With A = 5 and B = {1, 2} the result must be {4, 3}; swapping would give {-4,
        // -3}.
        if (pair(S8, S8)) {
            *r = {q_scalar_sub_vector_offset_s8_s8_wrapper, q_vector_sub_scalar_offset_s8_s8_wrapper,
                  q_vector_sub_vector_offset_s8_s8_wrapper};
        } else if (pair(S16, S16)) {
            *r = {q_scalar_sub_vector_offset_s16_s16_wrapper, q_vector_sub_scalar_offset_s16_s16_wrapper,
                  q_vector_sub_vector_offset_s16_s16_wrapper};
        } else if (pair(S32, S32)) {
            *r = {q_scalar_sub_vector_offset_s32_s32_wrapper, q_vector_sub_scalar_offset_s32_s32_wrapper,
                  q_vector_sub_vector_offset_s32_s32_wrapper};
        } else {
            return false;
        }
        return true;
    case ElemKind::MUL:
        // For mixed types a_single picks the scalar routine that fits after the swap. If A is one
        // s16 value and B an s32 vector, the call receives B first, so the s32_s16 routine is
        // taken although the pair is (s16, s32). With a multi-element A nothing is swapped and the
        // s16_s32 routine fits directly.
        if (pair(S8, S8)) {
            *r = {nullptr, q_vector_mul_scalar_offset_s8_s8_wrapper, q_vector_mul_vector_offset_s8_s8_wrapper};
        } else if (pair(S16, S16)) {
            *r = {nullptr, q_vector_mul_scalar_offset_s16_s16_wrapper, q_vector_mul_vector_offset_s16_s16_wrapper};
        } else if (pair(S32, S32)) {
            *r = {nullptr, q_vector_mul_scalar_offset_rnd_s32_s32_wrapper,
                  q_vector_mul_vector_offset_rnd_s32_s32_wrapper};
        } else if (pair(S16, S32)) {
            *r = {nullptr,
                  a_single ? q_vector_mul_scalar_offset_rnd_s32_s16_wrapper
                           : q_vector_mul_scalar_offset_rnd_s16_s32_wrapper,
                  q_vector_mul_vector_offset_rnd_s16_s32_wrapper};
        } else if (pair(S32, S16)) {
            *r = {nullptr,
                  a_single ? q_vector_mul_scalar_offset_rnd_s16_s32_wrapper
                           : q_vector_mul_scalar_offset_rnd_s32_s16_wrapper,
                  q_vector_mul_vector_offset_rnd_s32_s16_wrapper};
        } else if (pair(S32, S8)) {
            *r = {nullptr, q_vector_mul_scalar_offset_rnd_s32_s8_wrapper,
                  q_vector_mul_vector_offset_rnd_s32_s8_wrapper};
        } else if (pair(S16, S8)) {
            *r = {nullptr,
                  a_single ? q_vector_mul_scalar_offset_s8_s16_wrapper : q_vector_mul_scalar_offset_s16_s8_wrapper,
                  q_vector_mul_vector_offset_s16_s8_wrapper};
        } else {
            return false;
        }
        return true;
    case ElemKind::MIN:
        // Minimum and maximum do not depend on operand order, so both kinds leave scalar_first
        // null and rely on the swap. Only equal signed types are listed, matching elem_types_ok.
        if (pair(S8, S8)) {
            *r = {nullptr, q_vector_min_scalar_s8_s8_s32_wrapper, q_vector_min_vector_s8_s8_s32_wrapper};
        } else if (pair(S16, S16)) {
            *r = {nullptr, q_vector_min_scalar_s16_s16_s32_wrapper, q_vector_min_vector_s16_s16_s32_wrapper};
        } else if (pair(S32, S32)) {
            *r = {nullptr, q_vector_min_scalar_s32_s32_s32_wrapper, q_vector_min_vector_s32_s32_s32_wrapper};
        } else {
            return false;
        }
        return true;
    case ElemKind::MAX:
        if (pair(S8, S8)) {
            *r = {nullptr, q_vector_max_scalar_s8_s8_s32_wrapper, q_vector_max_vector_s8_s8_s32_wrapper};
        } else if (pair(S16, S16)) {
            *r = {nullptr, q_vector_max_scalar_s16_s16_s32_wrapper, q_vector_max_vector_s16_s16_s32_wrapper};
        } else if (pair(S32, S32)) {
            *r = {nullptr, q_vector_max_scalar_s32_s32_s32_wrapper, q_vector_max_vector_s32_s32_s32_wrapper};
        } else {
            return false;
        }
        return true;
    }
    // Reached only if kind holds a value outside the enumeration, since each case above returns.
    return false;
}

// Turns the kind and the operand types into one routine pointer plus a broadcasting mode, then
// proves the shapes for that mode. superelem_forward depends on the helpers set here.
ORU_RESULT superelem_load2_common(oru_op_layer *layer, ElemKind kind)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    oru_tensor *a = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_A);
    oru_tensor *b = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_B);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (a == nullptr || b == nullptr || output == nullptr || a->offline_tensor == nullptr ||
        b->offline_tensor == nullptr || output->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    SuperElem *obj = reinterpret_cast<SuperElem *>(layer);
    ElemRoutines r{};
    const uint32_t ta = oru_op_tensor_data_type(a);
    const uint32_t tb = oru_op_tensor_data_type(b);
    // The flag for a single-element A has to describe the same tensor that elem_op_helpers_init
    // inspects next, since the routine's type order and the swap must go together.
    ORU_ENSURE(pick_routines(kind, ta, tb, oru_op_tensor_elements(a) == 1, &r), ORU_FAIL,
               "Invalid data type mix: %d, %d, %d\n", static_cast<int>(ta), static_cast<int>(tb),
               static_cast<int>(oru_op_tensor_data_type(output)));
    // Has to run before core_operands_ok, which reads the broadcasting mode stored here. The
    // returned mode is not needed; failure shows as a null routine.
    elem_op_helpers_init(&obj->helpers, a, b, r.scalar_first, r.scalar_second, r.vector);
    if (obj->helpers._elem_op_core == nullptr) {
        // For example two multi-element u8 operands of an addition.
        printf("Invalid data type mix: %d, %d, %d\n", static_cast<int>(ta), static_cast<int>(tb),
               static_cast<int>(oru_op_tensor_data_type(output)));
        return ORU_FAIL;
    }
    oru_tensor *acc = superelem_accumulator(layer, &obj->props);
    ORU_ENSURE(acc != nullptr && acc->offline_tensor != nullptr, ORU_FAIL, "output32 is empty\n");
    // elem_op_core repeats this check on each run. Doing it here as well makes an unsuitable shape
    // fail at load instead of at the first execution.
    return core_operands_ok(a, b, acc, &obj->helpers) ? ORU_SUCCESS : ORU_FAIL;
}

// The broadcasting of operands a and b: one of them a single element, the
// same shapes, or shapes that differ (one broadcast over the other).
SUPERELEM_BROADCAST superelem_broadcast_of(const oru_tensor_offline *a, const oru_tensor_offline *b)
{
    // The comparison is <= 1, so an operand with no elements also counts as a scalar; elem_op_core
    // returns early when the accumulator is empty.
    if (oru_tensor_offline_get_elements(a) <= 1 || oru_tensor_offline_get_elements(b) <= 1)
        return SUPERELEM_BROADCAST_VECTOR_SCALAR;
    // Shapes that merely differ, such as [2, 3] and [3, 2], are classed as vector-vector too.
    // Whether they really broadcast is decided later by shapes_broadcast.
    return oru_tensor_offline_is_same_shape(a, b) ? SUPERELEM_BROADCAST_NONE : SUPERELEM_BROADCAST_VECTOR_VECTOR;
}

}  // namespace

// ---- element-wise core -------------------------------------------------------------

int32_t elem_op_helpers_init(SuperElem_Helpers *helpers, const oru_tensor *a, const oru_tensor *b,
                             vector_op_offset_intf scalar_first, vector_op_offset_intf scalar_second,
                             vector_op_offset_intf vector)
{
    // The fields are reset first so that a repeated call leaves nothing from an earlier choice.
    // The function returns the mode and reports no error itself: callers must test _elem_op_core
    // for null.
    helpers->_elem_op_core = nullptr;
    helpers->swap_inputs_required = 0;
    helpers->broadcasting = SUPERELEM_BROADCAST_NONE;
    const uint32_t na = oru_op_tensor_elements(a);
    // If either descriptor is missing the shapes cannot be compared, and the pair is treated as
    // vector and scalar.
    const SUPERELEM_BROADCAST mode = a->offline_tensor != nullptr && b->offline_tensor != nullptr
                                         ? superelem_broadcast_of(a->offline_tensor, b->offline_tensor)
                                         : SUPERELEM_BROADCAST_VECTOR_SCALAR;
    // Same-shape and broadcast pairs use one routine; the difference lies in how elem_op_core
    // calls it, once over everything or once per run.
    if (mode != SUPERELEM_BROADCAST_VECTOR_SCALAR) {
        helpers->_elem_op_core = vector;
        helpers->broadcasting = mode;
    } else if (na > 1) {
        helpers->_elem_op_core = scalar_second;
        helpers->broadcasting = SUPERELEM_BROADCAST_VECTOR_SCALAR;
    } else {
        // A is the scalar. For an addition of 1 element and 10 elements scalar_first is null, so
        // scalar_second is stored with the swap flag and elem_op_core passes B first. A
        // subtraction keeps its order through scalar_first.
        if (scalar_first != nullptr) {
            helpers->_elem_op_core = scalar_first;
        } else {
            helpers->_elem_op_core = scalar_second;
            helpers->swap_inputs_required = 1;
        }
        helpers->broadcasting = SUPERELEM_BROADCAST_VECTOR_SCALAR;
    }
    return helpers->broadcasting;
}

// Writes the raw 32-bit results to the accumulator, either in one flat call or, for operands that
// broadcast against each other, in one call per contiguous run. cu_out_r_shift is handed unchanged
// to the routine.
ORU_RESULT elem_op_core(const oru_tensor *a, const oru_tensor *b, oru_tensor *accumulator,
                        const SuperElem_Helpers *helpers, int32_t cu_out_r_shift)
{
    if (!oru_op_tensor_usable(a) || !oru_op_tensor_usable(b) || !oru_op_tensor_usable(accumulator) || helpers == nullptr) {
        return ORU_FAIL;
    }
    // The fixed arrays below have ORU_TENSOR_MAX_DIMS entries, so larger ranks must be stopped
    // before they are filled.
    ORU_ENSURE(oru_op_tensor_ndim(a) <= ORU_TENSOR_MAX_DIMS && oru_op_tensor_ndim(b) <= ORU_TENSOR_MAX_DIMS &&
               oru_op_tensor_ndim(accumulator) <= ORU_TENSOR_MAX_DIMS, ORU_FAIL,
               "Invalid tensor dimensions.\n");
    ORU_ENSURE(helpers->_elem_op_core != nullptr, ORU_FAIL, "No element routine for these inputs.\n");
    if (!core_operands_ok(a, b, accumulator, helpers)) {
        return ORU_FAIL;
    }
    const vector_op_offset_intf op = helpers->_elem_op_core;
    // The accumulator's element count, rather than an operand's, sets the length, since one
    // operand may be a single element.
    const uint32_t n = oru_op_tensor_elements(accumulator);
    if (n == 0) {
        // Nothing to compute; a scalar routine would still read its operand.
        return ORU_SUCCESS;
    }
    // Covers equal shapes and the scalar case. core_operands_ok has established that the orders
    // match, so memory can be walked from start to end without strides.
    if (helpers->broadcasting != SUPERELEM_BROADCAST_VECTOR_VECTOR) {
        // The swap puts the vector first, as scalar_second requires. swap_inputs_required is set
        // only together with that routine.
        const uint8_t *first = helpers->swap_inputs_required ? b->data : a->data;
        const uint8_t *second = helpers->swap_inputs_required ? a->data : b->data;
        op(first, second, accumulator->data, 0, 0, cu_out_r_shift, static_cast<int32_t>(n));
        return ORU_SUCCESS;
    }
    const uint32_t d = oru_op_tensor_ndim(accumulator);
    // Extents start at 1 and strides at 0, so an unused dimension adds nothing to an offset.
    int32_t ad[ORU_TENSOR_MAX_DIMS] = {1, 1, 1, 1, 1};
    int32_t bd[ORU_TENSOR_MAX_DIMS] = {1, 1, 1, 1, 1};
    uint32_t sa[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    uint32_t sb[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    uint32_t sc[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    // Maps a memory position to its dimension, position 0 being the outermost and d - 1 the
    // innermost. It starts as the identity and is then replaced by the accumulator's own order.
    uint8_t inv[ORU_TENSOR_MAX_DIMS] = {0, 1, 2, 3, 4};
    oru_tensor_offline_expand_dims(a->offline_tensor, d, ad);
    oru_tensor_offline_expand_dims(b->offline_tensor, d, bd);
    // The walk multiplies an index by this stride even where the operand has extent 1, so
    // repeating an element relies on the stride being 0 there. The strides are in bytes, as they
    // are added to byte pointers below.
    oru_tensor_offline_get_broadcast_strides(a->offline_tensor, d, sa);
    oru_tensor_offline_get_broadcast_strides(b->offline_tensor, d, sb);
    oru_tensor_offline_get_strides(accumulator->offline_tensor, sc);
    oru_tensor_offline_get_inv_slots(accumulator->offline_tensor, inv);
    const int32_t *cd = accumulator->offline_tensor->dims;
    const uint64_t ea = oru_op_tensor_elem_bytes(a);
    const uint64_t eb = oru_op_tensor_elem_bytes(b);
    // Merge memory positions, innermost first, into one run while A, B and the
    // accumulator are all contiguous over them with equal extents.
    uint64_t run = 1;
    // Starts at the innermost position. When the loop ends, positions above level belong to the
    // run and positions 0 to level still have to be stepped.
    int32_t level = static_cast<int32_t>(d) - 1;
    for (; level >= 0; --level) {
        const uint32_t dim = inv[level];
        // A dimension of extent 1 keeps index 0, so its stride has no effect and it need not
        // interrupt a run.
        if (cd[dim] == 1) {
            continue;
        }
        // A stride equal to run times the element size means the dimension continues exactly where
        // the merged block ends. For an s32 accumulator and A of [2, 3, 4] with B of [1, 1, 4],
        // the innermost 4 merges, then B's extent of 1 against 3 stops the loop: run = 4 and level
        // = 1. The accumulator's elements are 4 bytes, as core_operands_ok requires s32.
        if (ad[dim] != cd[dim] || bd[dim] != cd[dim] || sa[dim] != run * ea || sb[dim] != run * eb ||
            sc[dim] != run * 4u) {
            break;
        }
        run *= static_cast<uint64_t>(cd[dim]);
    }
    // All dimensions merged, so the whole accumulator is one run and a single call is enough.
    if (level < 0) {
        op(a->data, b->data, accumulator->data, 0, 0, cu_out_r_shift, static_cast<int32_t>(run));
        return ORU_SUCCESS;
    }
    // Odometer over positions 0..level, outermost slowest; one call per index.
    uint32_t idx[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    // With outer extents of 2 and 3 and a run of 4, this makes 6 calls of 4 elements. If nothing
    // merged, as for A = [8, 1] and B = [1, 4], run is 1 and there is one call for each of the 32
    // elements. The body runs before the end test, which is valid because an empty accumulator has
    // already returned.
    for (;;) {
        uint64_t oa = 0;
        uint64_t ob = 0;
        uint64_t oc = 0;
        // Offsets are rebuilt from the indices for each call, so nothing has to be rewound when a
        // counter wraps. All three tensors use the same dimension for a position, each with its
        // own stride.
        for (int32_t pos = 0; pos <= level; ++pos) {
            const uint32_t dim = inv[pos];
            oa += static_cast<uint64_t>(idx[pos]) * sa[dim];
            ob += static_cast<uint64_t>(idx[pos]) * sb[dim];
            oc += static_cast<uint64_t>(idx[pos]) * sc[dim];
        }
        op(a->data + oa, b->data + ob, accumulator->data + oc, 0, 0, cu_out_r_shift, static_cast<int32_t>(run));
        int32_t pos = level;
        // Increments the innermost open position and carries outward: with extents 2 and 3, index
        // (0, 2) becomes (1, 0). After (1, 2) both counters wrap and pos reaches -1.
        for (; pos >= 0; --pos) {
            if (++idx[pos] < static_cast<uint32_t>(cd[inv[pos]])) {
                break;
            }
            idx[pos] = 0;
        }
        // The carry ran past the outermost position, so all index combinations have been visited.
        if (pos < 0) {
            break;
        }
    }
    return ORU_SUCCESS;
}

// ---- entries of the five types -----------------------------------------------------

uint32_t superelem_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    // The five kinds share one object layout, so one fixed size serves them all.
    return ORU_OP_OBJECT_SIZE(SuperElem);
}

// The null test sits in these init entries because superelem_init_common reads the layer without
// testing it. The load and load2 helpers make that test themselves.
ORU_RESULT superadd_init(oru_op_layer *layer) { return layer ? superelem_init_common(layer, ElemKind::ADD) : ORU_FAIL; }
ORU_RESULT supersub_init(oru_op_layer *layer) { return layer ? superelem_init_common(layer, ElemKind::SUB) : ORU_FAIL; }
ORU_RESULT supermul_init(oru_op_layer *layer) { return layer ? superelem_init_common(layer, ElemKind::MUL) : ORU_FAIL; }
ORU_RESULT supermin_init(oru_op_layer *layer) { return layer ? superelem_init_common(layer, ElemKind::MIN) : ORU_FAIL; }
ORU_RESULT supermax_init(oru_op_layer *layer) { return layer ? superelem_init_common(layer, ElemKind::MAX) : ORU_FAIL; }
// Loading does not depend on the kind, so these entries pass none on; the kind returns at load2,
// where the routine is chosen.
ORU_RESULT superadd_load(oru_op_layer *layer) { return superelem_load_common(layer); }
ORU_RESULT supersub_load(oru_op_layer *layer) { return superelem_load_common(layer); }
ORU_RESULT supermul_load(oru_op_layer *layer) { return superelem_load_common(layer); }
ORU_RESULT supermin_load(oru_op_layer *layer) { return superelem_load_common(layer); }
ORU_RESULT supermax_load(oru_op_layer *layer) { return superelem_load_common(layer); }
ORU_RESULT superadd_load2(oru_op_layer *layer) { return superelem_load2_common(layer, ElemKind::ADD); }
ORU_RESULT supersub_load2(oru_op_layer *layer) { return superelem_load2_common(layer, ElemKind::SUB); }
ORU_RESULT supermul_load2(oru_op_layer *layer) { return superelem_load2_common(layer, ElemKind::MUL); }
ORU_RESULT supermin_load2(oru_op_layer *layer) { return superelem_load2_common(layer, ElemKind::MIN); }
ORU_RESULT supermax_load2(oru_op_layer *layer) { return superelem_load2_common(layer, ElemKind::MAX); }

// Serves all five kinds, as the operation is already fixed in helpers._elem_op_core. If load2 has
// not stored a routine, elem_op_core returns a failure.
ORU_RESULT superelem_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperElem *obj = reinterpret_cast<SuperElem *>(layer);
    oru_tensor *a = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_A);
    oru_tensor *b = oru_op_layer_get_input(layer, SUPERELEM_TENSOR_B);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(a) || !oru_op_tensor_usable(b) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    // In the case where the picked accumulator is the output itself, elem_op_core and apply_pp
    // work on the same buffer.
    oru_tensor *acc = superelem_accumulator(layer, &obj->props);
    if (!oru_op_tensor_usable(acc)) {
        return ORU_FAIL;
    }
    const ORU_RESULT ret = elem_op_core(a, b, acc, &obj->helpers, obj->props.cu_out_r_shift);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // The chain reads what elem_op_core has just written, and superelem_init_common has checked
    // for host layers that accumulator and output have equal element counts.
    return apply_pp(output, acc, oru_op_layer_get_input(layer, SUPERELEM_TENSOR_SCALE_0),
                    oru_op_layer_get_input(layer, SUPERELEM_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERELEM_TENSOR_BIAS), &obj->props, 0, 0,
                    oru_op_tensor_elements(output));
}

// ---- SUPERSCALE -----------------------------------------------------------------------

namespace {

// The record is looked up anew at every stage instead of being copied into the object. The result
// is null when it is shorter than SuperScale_Offline, and callers must test for that.
const SuperScale_Offline *superscale_record(const oru_op_layer *layer)
{
    return reinterpret_cast<const SuperScale_Offline *>(oru_op_get_record(layer, sizeof(SuperScale_Offline)));
}

oru_tensor *superscale_accumulator(const oru_op_layer *layer, const SuperLayerProps *props)
{
    return superlayer_pick_accumulator(oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_OUTPUT32),
                                       oru_op_layer_get_output(layer, SUPERSCALE_TENSOR_OUTPUT), props);
}

// The resampling reads and writes inside its tensors: an s8 input and an s32
// accumulator of 4 dims with the same batch, channels and walked axis, and a
// filter bank of 16 phases of 4 taps.
bool superscale_geometry_ok(const oru_tensor *input, const oru_tensor *acc, const oru_tensor *kernels,
                            uint32_t scaling_mode)
{
    // The enumeration's upper end is the vertical mode, and the code below treats whatever is not
    // horizontal as vertical.
    ORU_ENSURE(scaling_mode <= SUPERSCALE_VERTICAL, false, "Invalid scaling mode %u.\n", scaling_mode);
    // The bank needs at least 16 * 4 = 64 coefficients, because phase 15 with tap 3 reads index
    // 63. A larger bank is accepted.
    if (oru_op_tensor_data_type(input) != ORU_DATA_TYPE_S8 || oru_op_tensor_data_type(acc) != ORU_DATA_TYPE_S32 ||
        oru_op_tensor_data_type(kernels) != ORU_DATA_TYPE_S8 ||
        oru_op_tensor_elements(kernels) < SUPERSCALE_PHASES * SUPERSCALE_TAPS_PER_PHASE) {
        puts("Invalid layout or data type");
        return false;
    }
    ORU_ENSURE(oru_op_tensor_ndim(input) <= 4 && oru_op_tensor_ndim(acc) <= 4, false, "Invalid input or output dims\n");
    int32_t in[4];
    int32_t out[4];
    // Expanding to 4 dims lets tensors of lower rank be compared by the same fixed indices.
    oru_tensor_offline_expand_dims(input->offline_tensor, 4, in);
    oru_tensor_offline_expand_dims(acc->offline_tensor, 4, out);
    // Horizontal scaling changes dimension 2 and walks along dimension 3; vertical scaling
    // exchanges the two roles. scale_s8_s32_NWHC makes the same selection, and the two must stay
    // in step.
    const uint32_t walked = scaling_mode == SUPERSCALE_HORIZONTAL ? 3u : 2u;
    const uint32_t resized = scaling_mode == SUPERSCALE_HORIZONTAL ? 2u : 3u;
    // The resized extent may differ between input and accumulator, so it is not compared. It has
    // to be at least 1 on the input side, since source positions are clamped to extent - 1, which
    // would be -1 for an empty axis.
    ORU_ENSURE(in[0] == out[0] && in[1] == out[1] && in[walked] == out[walked] && in[resized] >= 1, false,
               "Invalid input or output dims\n");
    return true;
}

}  // namespace

// Input and output must share one form even when offloaded; the restriction to NWHC applies only
// to the host.
ORU_RESULT check_superscale_layout(const oru_tensor *x, const oru_tensor *output, int32_t offloaded)
{
    if (x == nullptr || output == nullptr || x->offline_tensor == nullptr || output->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t form = x->offline_tensor->dims_form;
    if (form != output->offline_tensor->dims_form) {
        return ORU_FAIL;
    }
    ORU_ENSURE(offloaded != 0 || form == ORU_DIMS_FORM_NWHC, ORU_FAIL,
               "Dims form is not supported for s/w scaling: %lx, %lx\n", static_cast<unsigned long>(form),
               static_cast<unsigned long>(form));
    return ORU_SUCCESS;
}

// Resamples one axis with a polyphase filter. The position p is fixed point: the upper 16 bits
// give the source index and the next 4 bits the filter phase. Starting at 0 with scale_ratio
// 0x8000 and kernel_off 1, outputs 0, 1 and 2 use phases 0, 8 and 0 with first taps at -1, -1 and
// 0, so the axis is doubled.
ORU_RESULT scale_s8_s32_NWHC(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernels,
                             int32_t kernel_size, int32_t kernel_off, uint32_t scale_ratio, uint32_t scaling_mode,
                             uint32_t position)
{
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output) || !oru_op_tensor_usable(kernels)) {
        return ORU_FAIL;
    }
    // Keeping kernel_size within the taps of one phase prevents taps[j] from running into the next
    // phase's coefficients. A size of 0 is accepted and leaves just the fill value.
    if (input->offline_tensor->dims_form != ORU_DIMS_FORM_NWHC ||
        output->offline_tensor->dims_form != ORU_DIMS_FORM_NWHC || kernel_size > SUPERSCALE_TAPS_PER_PHASE ||
        kernel_size < 0) {
        return ORU_FAIL;
    }
    // Repeated here because the function is reachable through a pointer and indexes memory on the
    // strength of these facts.
    if (!superscale_geometry_ok(input, output, kernels, scaling_mode)) {
        return ORU_FAIL;
    }
    int32_t in_dims[4];
    int32_t out_dims[4];
    uint32_t in_strides[4] = {0, 0, 0, 0};
    uint32_t out_strides[4] = {0, 0, 0, 0};
    oru_tensor_offline_expand_dims(input->offline_tensor, 4, in_dims);
    oru_tensor_offline_expand_dims(output->offline_tensor, 4, out_dims);
    oru_tensor_offline_get_broadcast_strides(input->offline_tensor, 4, in_strides);
    oru_tensor_offline_get_broadcast_strides(output->offline_tensor, 4, out_strides);
    const uint32_t out_elem = oru_op_tensor_elem_bytes(output);
    // The accumulator is addressed through a uint32_t pointer, so its byte strides become element
    // strides. The input is s8, where a byte and an element are the same.
    for (uint32_t i = 0; i < 4; ++i) {
        out_strides[i] /= out_elem;
    }
    // Must come before the loops, which add to the destination. Every sum therefore starts from
    // the output tensor's zero value.
    oru_tensor_set_value(output, output->offline_tensor->zero);
    const int8_t *w = reinterpret_cast<const int8_t *>(kernels->data);
    const int32_t z = kernels->offline_tensor->zero;
    const uint32_t resized = scaling_mode == SUPERSCALE_HORIZONTAL ? 2u : 3u;
    const uint32_t walked = scaling_mode == SUPERSCALE_HORIZONTAL ? 3u : 2u;
    // Upper limit for the clamp on source positions below.
    const int32_t src_extent = in_dims[resized];
    const int32_t channels = in_dims[1];
    const int8_t *in = reinterpret_cast<const int8_t *>(input->data);
    uint32_t *acc = reinterpret_cast<uint32_t *>(output->data);  // 32-bit wrapping sums
    for (int32_t n = 0; n < out_dims[0]; ++n) {
        // Each image starts from the first source position.
        uint32_t p = position;
        for (int32_t k = 0; k < out_dims[resized]; ++k) {
            // For p = 0x1C000 the phase is 12, so the taps start at coefficient 48; the source
            // index is 1, and with kernel_off 1 the first tap reads index 0. The low 12 bits do
            // not affect the phase, but they stay in p and add up over the steps.
            const uint32_t phase = (p >> 12) & 0xFu;
            const int32_t t0 = static_cast<int32_t>(p >> 16) - kernel_off;
            const int8_t *taps = w + phase * SUPERSCALE_TAPS_PER_PHASE;
            // Phase and source position depend only on k, so one set of taps serves the whole line
            // along the walked axis.
            for (int32_t l = 0; l < out_dims[walked]; ++l) {
                uint32_t *dst = acc + static_cast<uint64_t>(n) * out_strides[0] +
                                static_cast<uint64_t>(k) * out_strides[resized] +
                                static_cast<uint64_t>(l) * out_strides[walked];
                for (int32_t j = 0; j < kernel_size; ++j) {
                    // Taps beyond either end repeat the edge sample. With an extent of 10, t0 = -1
                    // and three taps read 0, 0, 1, while t0 = 8 reads 8, 9, 9. The sum is formed
                    // in 64 bits so that t0 + j cannot overflow before the clamp.
                    int64_t src = static_cast<int64_t>(t0) + j;
                    src = src < 0 ? 0 : (src > src_extent - 1 ? src_extent - 1 : src);
                    const int8_t *s = in + static_cast<uint64_t>(n) * in_strides[0] +
                                      static_cast<uint64_t>(src) * in_strides[resized] +
                                      static_cast<uint64_t>(l) * in_strides[walked];
                    // The zero point is removed in signed arithmetic and the result then
                    // converted, so products wrap modulo 2^32 instead of overflowing as signed
                    // values. A coefficient of -3 times a sample of 5 gives 0xFFFFFFF1, which read
                    // back as s32 is -15.
                    const uint32_t coeff = static_cast<uint32_t>(static_cast<int32_t>(taps[j]) - z);
                    // Steps through the channels without a stride, which relies on them lying next
                    // to each other in both tensors, as the NWHC test above demands.
                    for (int32_t c = 0; c < channels; ++c) {
                        dst[c] += coeff * static_cast<uint32_t>(static_cast<int32_t>(s[c]));
                    }
                }
            }
            // Advances by the full fixed-point ratio, keeping the fraction, so the rounding of one
            // step is not carried into the next.
            p += scale_ratio;
        }
    }
    return ORU_SUCCESS;
}

// Fixed for this type; superscale_load writes the same figure into layer->size.
uint32_t superscale_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(SuperScale);
}

// Confirms that the record is long enough but copies nothing from it. The later stages read it
// again through superscale_record.
ORU_RESULT superscale_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperScale));
    ORU_ENSURE(superscale_record(layer) != nullptr, ORU_FAIL,
               "SUPERSCALE record of layer %u is too short\n", layer->layer_index);
    return ORU_SUCCESS;
}

// Rank and layout are checked for every layer. Host layers go on to the props, the resampling
// geometry and the match between accumulator and output.
ORU_RESULT superscale_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    oru_tensor *input = oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_IN);
    oru_tensor *weights = oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_WGT);
    oru_tensor *output = oru_op_layer_get_output(layer, SUPERSCALE_TENSOR_OUTPUT);
    const SuperScale_Offline *rec = superscale_record(layer);
    ORU_ENSURE(input != nullptr && weights != nullptr && output != nullptr && input->offline_tensor != nullptr &&
               weights->offline_tensor != nullptr && output->offline_tensor != nullptr, ORU_FAIL,
               "Input, weight or output is null.\n");
    if (rec == nullptr) {
        return ORU_FAIL;
    }
    // The props are copied into a local object, so the helpers get an ordinary aligned struct
    // whatever the record's alignment is.
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *acc = superscale_accumulator(layer, &props);
    // A layer of type NO_OP is treated as not offloaded even when its flag is set.
    const int32_t offloaded = (layer->type != ORU_LAYER_TYPE_NO_OP && (layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0);
    // Stricter than superscale_geometry_ok, which also takes lower ranks: here the input must have
    // exactly 4 dims, offloaded or not.
    ORU_ENSURE(oru_op_tensor_ndim(input) == 4, ORU_FAIL,
               "Invalid input. ndim is %d.\n", static_cast<int>(oru_op_tensor_ndim(input)));
    ORU_ENSURE(check_superscale_layout(input, output, offloaded) == ORU_SUCCESS, ORU_FAIL, "Invalid layout.\n");
    if (offloaded) {
        return ORU_SUCCESS;
    }
    ORU_ENSURE(acc != nullptr, ORU_FAIL, "output32 is null for not offloaded op.\n");
    if (check_superlayer_mode(&props, output, acc, oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_SCALE_0),
                              oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_SCALE_1),
                              oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // Inline pooling lets the output have a different element count from the accumulator. Without
    // it the chain maps them one to one, so the counts must be equal.
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    ORU_ENSURE(acc->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC &&
               superscale_geometry_ok(input, acc, weights, rec->scaling_mode) &&
               (pooling || oru_op_tensor_elements(acc) == oru_op_tensor_elements(output)), ORU_FAIL,
               "Unsupported superlayer.\n");
    return ORU_SUCCESS;
}

// Stores the resampling routine in the object. NWHC with s8 is the one supported combination; for
// anything else the load fails and fptr is not assigned here.
ORU_RESULT superscale_load2(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const SuperScale_Offline *rec = superscale_record(layer);
    if (rec == nullptr) {
        return ORU_FAIL;
    }
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *input = oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_IN);
    oru_tensor *acc = superscale_accumulator(layer, &props);
    if (input == nullptr || acc == nullptr || input->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    SuperScale *obj = reinterpret_cast<SuperScale *>(layer);
    if (input->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC && oru_op_tensor_data_type(input) == ORU_DATA_TYPE_S8) {
        obj->fptr = scale_s8_s32_NWHC;
        return ORU_SUCCESS;
    }
    puts("Invalid layout or data type");
    return ORU_FAIL;
}

// Resamples into the accumulator, then lets apply_pp produce the output. It needs the pointer
// stored by superscale_load2 and reads its parameters straight from the record.
ORU_RESULT superscale_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const SuperScale_Offline *rec = superscale_record(layer);
    oru_tensor *input = oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_IN);
    oru_tensor *weights = oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_WGT);
    oru_tensor *output = oru_op_layer_get_output(layer, SUPERSCALE_TENSOR_OUTPUT);
    if (rec == nullptr || !oru_op_tensor_usable(input) || !oru_op_tensor_usable(weights) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *acc = superscale_accumulator(layer, &props);
    const SuperScale *obj = reinterpret_cast<const SuperScale *>(layer);
    // Checked before the call because the routine is reached through this pointer, and it stays
    // unassigned when superscale_load2 fails.
    if (!oru_op_tensor_usable(acc) || obj->fptr == nullptr) {
        return ORU_FAIL;
    }
    // Uses three taps with an offset of 1, so they lie on the source index and its two neighbours;
    // the fourth coefficient of each phase is not read. The record's accumulator_init_value is
    // passed as the starting position of p, not as a fill value: the routine fills the accumulator
    // with the tensor's zero.
    const ORU_RESULT ret = obj->fptr(input, acc, weights, 3, 1, rec->scale_ratio, rec->scaling_mode,
                                     rec->accumulator_init_value);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // With inline pooling the chain reads every accumulator value.
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    return apply_pp(output, acc, oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_SCALE_0),
                    oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERSCALE_TENSOR_BIAS), &props, 0, 0,
                    pooling ? oru_op_tensor_elements(acc) : oru_op_tensor_elements(output));
}
