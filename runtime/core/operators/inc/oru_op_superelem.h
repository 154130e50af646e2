// Fused element-wise layers (SUPERADD, SUPERSUB, SUPERMUL, SUPERMIN,
// SUPERMAX) and SUPERSCALE: each computes into a 32-bit accumulator and then
// runs the post-processing chain of the fused layers.
//
// Also the library of thin element-routine wrappers: the uniform
// `vector_op_offset_intf` members that the fused element-wise layers pick at
// load2, and the wrappers with other signatures used by layer normalisation,
// CONV1D and softmax.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_elem.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_records_elem.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- element routines -----------------------------------------------------

#define ORU_VECTOR_OP_OFFSET_ARGS                                                                             \
    const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a, int32_t offset_b, int32_t shift, \
        int32_t len
// Both operands and the output are passed as byte pointers whatever their element type, so that
// every member of this set has one signature and can be held as a `vector_op_offset_intf`. The
// price is that the compiler cannot catch a member picked for the wrong element width; the choice
// made at load2 has to match the tensors' types.
void q_vector_add_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// Addition commutes, so one scalar form per type pair is declared here, where subtraction below
// has two. An operand's offset must move with it if the two are exchanged.
void q_vector_add_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// These two are the only unsigned members of the uniform set. Signedness matters as much as width:
// the byte 0xFA is 250 here but -6 to an s8 member.
void q_vector_add_scalar_offset_u8_u8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_u16_u16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// Subtraction needs its own form for a scalar on the left, because order changes the sign: 3 - 7
// is -4 while 7 - 3 is 4. Exchanging this group with the vector-minus-scalar group above would
// still compile.
void q_scalar_sub_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_scalar_sub_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_scalar_sub_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// Before offsets, an s8 product is at most 16384 in magnitude and an s16 product at most 2^30, so
// both fit a 32-bit accumulator even with no shift.
void q_vector_mul_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// The only mixed-width vector pair in this set has the s16 operand first. There is no s8-first
// vector member, so such a pair has to be exchanged, together with its offsets, to use this one.
void q_vector_mul_vector_offset_s16_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// With a scalar both mixed orders exist, because the roles are fixed: exchanging the operands to
// suit the types would also exchange which one is the scalar.
void q_vector_mul_scalar_offset_s16_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s8_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// Minimum and maximum carry the same offset and shift parameters as the arithmetic members, which
// keeps them assignable to the same function pointer type.
void q_vector_min_vector_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_vector_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_vector_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// A minimum against a scalar caps the vector: 5, -2, 9 against 4 gives 4, -2, 4. Operand order
// does not change the result, so there is no separate scalar-first form.
void q_vector_min_scalar_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_scalar_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_scalar_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
// A maximum against a scalar raises the low elements instead: 5, -2, 9 against 4 gives 5, 4, 9.
void q_vector_max_scalar_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_scalar_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_scalar_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
#undef ORU_VECTOR_OP_OFFSET_ARGS

// Wrappers with other signatures (layer normalisation, CONV1D, softmax).
void q_vector_add_scalar_s8_s8_s8_wrapper(const int8_t *vector, const int8_t *scalar, int8_t *out, int32_t len);
void q_vector_add_scalar_s16_s16_s16_wrapper(const int16_t *vector, const int16_t *scalar, int16_t *out,
                                             int32_t len);
// The scalar is passed by pointer and is unsigned. An s8 x u16 product is at most 128 x 65535 =
// 8388480 in magnitude, well inside s32.
void q_vector_mul_scalar_s8_u16_s32_wrapper(const int8_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                            int32_t len);
// The widest product here, -32768 x 65535 = -2147450880, still just fits s32, so the raw product
// needs no 64-bit intermediate.
void q_vector_mul_scalar_s16_u16_s32_wrapper(const int16_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                             int32_t len);
// The output comes first in the two muladd wrappers, unlike their neighbours, where it follows the
// inputs. All three buffers are int8_t, so arguments given in the usual order can compile and
// write over an input.
void q_vector_muladd_vector_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *in2, int32_t zero_a,
                                             int32_t len);
void q_vector_muladd_scalar_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *scalar, int32_t zero_a,
                                             int32_t len);
// output[i] = input[i] - max(input).
void q_vector_sub_max_s8_out_s32_wrapper(const int8_t *input, int32_t *output, int32_t len);
// The results are zero or negative: 3, 7, 5 gives -4, 0, -2. With s16 input they can go down to
// -65535, which is why the output is wider than the input.
void q_vector_sub_max_s16_out_s32_wrapper(const int16_t *input, int32_t *output, int32_t len);
void q_vector_sub_max_s32_out_s32_wrapper(const int32_t *input, int32_t *output, int32_t len);
// Further members of the library.
void q_vector_add_vector_inplace_s8_s8_wrapper(const int8_t *vector, int8_t *out, int32_t len);
// The signature has a single input vector, so the other addend is what `out` already holds; it
// must be filled before the call.
void q_vector_add_vector_inplace_s16_s16_wrapper(const int16_t *vector, int16_t *out, int32_t len);
void q_vector_add_vector_inplace_s32_s32_wrapper(const int32_t *vector, int32_t *out, int32_t len);
void q_vector_mul_vector_rnd_s8_s8_s8_wrapper(const int8_t *a, const int8_t *b, int8_t *out, int32_t q, int32_t len);
void q_vector_mul_vector_rnd_s16_s16_s16_wrapper(const int16_t *a, const int16_t *b, int16_t *out, int32_t q,
                                                 int32_t len);
void q_vector_mul_vector_rnd_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q,
                                                 int32_t len);
// This has the same parameter types as the `rnd` variant above, so mixing up the two is not a
// compile error.
void q_vector_mul_vector_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q,
                                             int32_t len);
void q_vector_mul_scalar_s32_s32_s32_wrapper(const int32_t *a, const int32_t *scalar, int32_t *out, int32_t q,
                                             int32_t len);
// The two dw wrappers take no length, and they return a value besides having an output pointer.
int8_t q_dw_multiply_s8_s8_s8_wrapper(const int8_t *in1, const int8_t *in2, int8_t *out, int32_t q);
int32_t q_dw_multiply_s32_s32_s32_wrapper(const int32_t *in1, const int32_t *in2, int32_t *out, int32_t q);

// ---- fused element-wise layers -------------------------------------------------

// Fills the helpers from the operands' shapes and the three routines a load2
// offers (any may be NULL); returns the broadcasting mode.
int32_t elem_op_helpers_init(SuperElem_Helpers *helpers, const oru_tensor *a, const oru_tensor *b,
                             vector_op_offset_intf scalar_first, vector_op_offset_intf scalar_second,
                             vector_op_offset_intf vector);
// The broadcasting core: A op B into the s32 accumulator. 0 or 1.
ORU_RESULT elem_op_core(const oru_tensor *a, const oru_tensor *b, oru_tensor *accumulator,
                        const SuperElem_Helpers *helpers, int32_t cu_out_r_shift);

// Each operation has its own init, load and load2 but no forward of its own. Init runs after all
// loads, so it may rely on what load decoded.
ORU_RESULT superadd_init(oru_op_layer *layer);
ORU_RESULT supersub_init(oru_op_layer *layer);
ORU_RESULT supermul_init(oru_op_layer *layer);
ORU_RESULT supermin_init(oru_op_layer *layer);
ORU_RESULT supermax_init(oru_op_layer *layer);
// Load runs twice, for the memory plan and again at apply, each time on a zeroed object, so it
// must give the same result both times and not use anything init prepares.
ORU_RESULT superadd_load(oru_op_layer *layer);
ORU_RESULT supersub_load(oru_op_layer *layer);
ORU_RESULT supermul_load(oru_op_layer *layer);
ORU_RESULT supermin_load(oru_op_layer *layer);
ORU_RESULT supermax_load(oru_op_layer *layer);
// This is where the five types part ways: each load2 picks the routines for its operation and the
// operand types. A form that does not exist can be given as NULL to `elem_op_helpers_init`.
ORU_RESULT superadd_load2(oru_op_layer *layer);
ORU_RESULT supersub_load2(oru_op_layer *layer);
ORU_RESULT supermul_load2(oru_op_layer *layer);
ORU_RESULT supermin_load2(oru_op_layer *layer);
ORU_RESULT supermax_load2(oru_op_layer *layer);
// One forward serves all five types. It relies on the helpers that load2 set up to know which
// operation to run, so load2 must have succeeded first.
ORU_RESULT superelem_forward(oru_op_layer *layer);
// It works from the model record and the input count alone, so no layer object is needed to call
// it.
uint32_t superelem_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- SUPERSCALE ---------------------------------------------------------------------

ORU_RESULT check_superscale_layout(const oru_tensor *x, const oru_tensor *output, int32_t offloaded);
// Unlike the element routines above, this takes whole tensors and returns a result code that the
// caller has to check.
ORU_RESULT scale_s8_s32_NWHC(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernels,
                             int32_t kernel_size, int32_t kernel_off, uint32_t scale_ratio, uint32_t scaling_mode,
                             uint32_t position);

// SUPERSCALE shares no stage function with the element-wise layers, so a change to
// `superelem_forward` does not reach it.
ORU_RESULT superscale_init(oru_op_layer *layer);
ORU_RESULT superscale_load(oru_op_layer *layer);
ORU_RESULT superscale_load2(oru_op_layer *layer);
ORU_RESULT superscale_forward(oru_op_layer *layer);
uint32_t superscale_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

// The fused element-wise layers and SUPERSCALE: their 32-bit accumulator.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_superelem, SUPERELEM_TENSOR_OUTPUT32)
ORU_OP_WRITTEN_INPUTS(oru_op_writes_superscale, SUPERSCALE_TENSOR_OUTPUT32)

inline constexpr oru_op_row oru_op_row_superadd = {
    .type = ORU_LAYER_TYPE_SUPERADD_v5,
    .init = superadd_init,
    .load = superadd_load,
    .forward = superelem_forward,
    .load2 = superadd_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
    .writes = oru_op_writes_superelem,
};
// Only the type, init, load and load2 differ from the SUPERADD row. C++ requires designated
// initialisers in member order, so keep the order when adding or editing a row.
inline constexpr oru_op_row oru_op_row_supersub = {
    .type = ORU_LAYER_TYPE_SUPERSUB_v5,
    .init = supersub_init,
    .load = supersub_load,
    .forward = superelem_forward,
    .load2 = supersub_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
    .writes = oru_op_writes_superelem,
};
inline constexpr oru_op_row oru_op_row_supermul = {
    .type = ORU_LAYER_TYPE_SUPERMUL_v5,
    .init = supermul_init,
    .load = supermul_load,
    .forward = superelem_forward,
    .load2 = supermul_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
    .writes = oru_op_writes_superelem,
};
// The null reset means `oru_reset` has nothing to call for this type; a layer that began to keep
// state between executions would need an entry here.
inline constexpr oru_op_row oru_op_row_supermin = {
    .type = ORU_LAYER_TYPE_SUPERMIN,
    .init = supermin_init,
    .load = supermin_load,
    .forward = superelem_forward,
    .load2 = supermin_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
    .writes = oru_op_writes_superelem,
};
inline constexpr oru_op_row oru_op_row_supermax = {
    .type = ORU_LAYER_TYPE_SUPERMAX,
    .init = supermax_init,
    .load = supermax_load,
    .forward = superelem_forward,
    .load2 = supermax_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
    .writes = oru_op_writes_superelem,
};
// This row names its own forward, size function and written-inputs list, since its accumulator
// sits at SUPERSCALE_TENSOR_OUTPUT32 in its own tensor order.
inline constexpr oru_op_row oru_op_row_superscale = {
    .type = ORU_LAYER_TYPE_SUPERSCALE,
    .init = superscale_init,
    .load = superscale_load,
    .forward = superscale_forward,
    .load2 = superscale_load2,
    .reset = nullptr,
    .online_size = superscale_online_size,
    .writes = oru_op_writes_superscale,
};
