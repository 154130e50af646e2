// Thin wrappers over the fixed-point vector library: the uniform element
// routines of the fused element-wise layers and the wrappers with other
// signatures used by layer normalisation, CONV1D and softmax.
#include "oru_op_superelem.h"
#include "q_vector_lib.h"

namespace {

// Adapts the routines of the fixed-point vector library to the argument lists its callers use. The
// macro-made wrappers share one signature of byte pointers, offsets, shift and length, so a caller
// can hold any of them in one function pointer type; they cast the pointers to the element types
// and pass the output first. The wrappers after them keep typed pointers and mostly reorder
// arguments or read a scalar through its pointer. No wrapper checks its inputs or keeps state, so
// pointers, element types and lengths have to be right when they arrive.
template <typename T>
const T *as(const uint8_t *p)
{
    return reinterpret_cast<const T *>(p);
}

// Output of the shared-signature wrappers is s32 whatever the inputs are, so out must be aligned
// for int32_t and have room for 4 * len bytes: 100 elements of s8 input still need 400 bytes.
int32_t *out32(uint8_t *p)
{
    return reinterpret_cast<int32_t *>(p);
}

}  // namespace

// The one parameter list of all macro-made wrappers. A change here changes every one of their
// signatures, so their declarations and any function pointer type that holds them must change
// along with it.
#define ORU_ARGS                                                                                             \
    const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a, int32_t offset_b, int32_t shift, \
        int32_t len
// The offsets are part of the signature only: their values do not reach the library and have no
// effect on the result.
#define ORU_UNUSED_ARGS \
    (void)offset_a;     \
    (void)offset_b

// a[i] op b[i]
#define ORU_VEC_WRAPPER(name, routine, TA, TB)                                \
    void name(ORU_ARGS)                                                      \
    {                                                                        \
        ORU_UNUSED_ARGS;                                                     \
        (void)shift;                                                         \
        routine(out32(out), as<TA>(a), as<TB>(b), len);                      \
    }
// a[i] op *b
#define ORU_SCALAR_WRAPPER(name, routine, TA, TB)                             \
    void name(ORU_ARGS)                                                      \
    {                                                                        \
        ORU_UNUSED_ARGS;                                                     \
        (void)shift;                                                         \
        routine(out32(out), as<TA>(a), *as<TB>(b), len);                     \
    }
// (a[i] x b[i]) >> shift
#define ORU_VEC_SHIFT_WRAPPER(name, routine, TA, TB)                          \
    void name(ORU_ARGS)                                                      \
    {                                                                        \
        ORU_UNUSED_ARGS;                                                     \
        routine(out32(out), as<TA>(a), as<TB>(b), shift, len);               \
    }
// (a[i] x *b) >> shift
#define ORU_SCALAR_SHIFT_WRAPPER(name, routine, TA, TB)                       \
    void name(ORU_ARGS)                                                      \
    {                                                                        \
        ORU_UNUSED_ARGS;                                                     \
        routine(out32(out), as<TA>(a), *as<TB>(b), shift, len);              \
    }

// The last two arguments name the element types of a and b and have to agree with the routine,
// since the byte pointers carry no type the compiler could check against the caller's data. This
// line makes a function that reads both inputs as int8_t and passes them on with len. The scalar
// variants below dereference b before the call, so b must point to a value even when len is 0.
// Addition, subtraction, minimum and maximum ignore shift; the multiplications forward it.
ORU_VEC_WRAPPER(q_vector_add_vector_offset_s8_s8_wrapper, q_vector_add_s8_s8_vector_s32_default, int8_t, int8_t)
ORU_VEC_WRAPPER(q_vector_add_vector_offset_s16_s16_wrapper, q_vector_add_s16_s16_vector_s32_default, int16_t, int16_t)
ORU_VEC_WRAPPER(q_vector_add_vector_offset_s32_s32_wrapper, q_vector_add_s32_s32_vector_s32_default, int32_t, int32_t)
ORU_SCALAR_WRAPPER(q_vector_add_scalar_offset_s8_s8_wrapper, q_vector_add_s8_s8_scalar_s32_default, int8_t, int8_t)
ORU_SCALAR_WRAPPER(q_vector_add_scalar_offset_s16_s16_wrapper, q_vector_add_s16_s16_scalar_s32_default, int16_t,
                   int16_t)
ORU_SCALAR_WRAPPER(q_vector_add_scalar_offset_s32_s32_wrapper, q_vector_add_s32_s32_scalar_s32_default, int32_t,
                   int32_t)
ORU_SCALAR_WRAPPER(q_vector_add_scalar_offset_u8_u8_wrapper, q_vector_add_u8_u8_scalar_s32_default, uint8_t, uint8_t)
ORU_SCALAR_WRAPPER(q_vector_add_scalar_offset_u16_u16_wrapper, q_vector_add_u16_u16_scalar_s32_default, uint16_t,
                   uint16_t)
ORU_VEC_WRAPPER(q_vector_sub_vector_offset_s8_s8_wrapper, q_vector_sub_s8_s8_vector_s32_default, int8_t, int8_t)
ORU_VEC_WRAPPER(q_vector_sub_vector_offset_s16_s16_wrapper, q_vector_sub_s16_s16_vector_s32_default, int16_t, int16_t)
ORU_VEC_WRAPPER(q_vector_sub_vector_offset_s32_s32_wrapper, q_vector_sub_s32_s32_vector_s32_default, int32_t, int32_t)
ORU_SCALAR_WRAPPER(q_vector_sub_scalar_offset_s8_s8_wrapper, q_vector_sub_s8_s8_scalar_s32_default, int8_t, int8_t)
ORU_SCALAR_WRAPPER(q_vector_sub_scalar_offset_s16_s16_wrapper, q_vector_sub_s16_s16_scalar_s32_default, int16_t,
                   int16_t)
ORU_SCALAR_WRAPPER(q_vector_sub_scalar_offset_s32_s32_wrapper, q_vector_sub_s32_s32_scalar_s32_default, int32_t,
                   int32_t)

// *a - b[i]: a is the scalar.
#define ORU_SCALAR_FIRST_SUB_WRAPPER(name, routine, T)                        \
    void name(ORU_ARGS)                                                      \
    {                                                                        \
        ORU_UNUSED_ARGS;                                                     \
        (void)shift;                                                         \
        routine(out32(out), *as<T>(a), as<T>(b), len);                       \
    }
ORU_SCALAR_FIRST_SUB_WRAPPER(q_scalar_sub_vector_offset_s8_s8_wrapper, q_scalar_sub_s8_s8_vector_s32_default, int8_t)
ORU_SCALAR_FIRST_SUB_WRAPPER(q_scalar_sub_vector_offset_s16_s16_wrapper, q_scalar_sub_s16_s16_vector_s32_default,
                             int16_t)
ORU_SCALAR_FIRST_SUB_WRAPPER(q_scalar_sub_vector_offset_s32_s32_wrapper, q_scalar_sub_s32_s32_vector_s32_default,
                             int32_t)

ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_s8_s8_wrapper, q_vector_mul_s8_s8_vector_s32_default, int8_t, int8_t)
ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_s16_s16_wrapper, q_vector_mul_s16_s16_vector_s32_default, int16_t,
                      int16_t)
ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_s16_s8_wrapper, q_vector_mul_s16_s8_vector_s32_default, int16_t,
                      int8_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_s8_s8_wrapper, q_vector_mul_s8_s8_scalar_s32_default, int8_t,
                         int8_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_s16_s16_wrapper, q_vector_mul_s16_s16_scalar_s32_default, int16_t,
                         int16_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_s16_s8_wrapper, q_vector_mul_s16_s8_scalar_s32_default, int16_t,
                         int8_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_s8_s16_wrapper, q_vector_mul_s8_s16_scalar_s32_default, int8_t,
                         int16_t)
ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_rnd_s32_s32_wrapper, q_vector_mul_s32_s32_vector_s32_rnd_default,
                      int32_t, int32_t)
ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_rnd_s32_s8_wrapper, q_vector_mul_s32_s8_vector_s32_rnd_default,
                      int32_t, int8_t)
ORU_VEC_SHIFT_WRAPPER(q_vector_mul_vector_offset_rnd_s32_s16_wrapper, q_vector_mul_vector_s32_s32_s16_default, int32_t,
                      int16_t)

// s16 first: the library routine takes the s32 operand first.
void q_vector_mul_vector_offset_rnd_s16_s32_wrapper(ORU_ARGS)
{
    ORU_UNUSED_ARGS;
    // Only the operands trade places, b becoming the s32 input and a the s16 one. A product does
    // not depend on their order, so the same library routine serves both pairings.
    q_vector_mul_vector_s32_s32_s16_default(out32(out), as<int32_t>(b), as<int16_t>(a), shift, len);
}

// Unlike the vector form above, the s16 by s32 scalar form in this group needs no swap, because
// its routine takes the s16 vector first. The scalar is the b operand in all four.
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_rnd_s32_s32_wrapper, q_vector_mul_s32_s32_scalar_s32_rnd_default,
                         int32_t, int32_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_rnd_s32_s8_wrapper, q_vector_mul_s32_s8_scalar_s32_rnd_default,
                         int32_t, int8_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_rnd_s32_s16_wrapper, q_vector_mul_s32_s16_scalar_s32_rnd_default,
                         int32_t, int16_t)
ORU_SCALAR_SHIFT_WRAPPER(q_vector_mul_scalar_offset_rnd_s16_s32_wrapper, q_vector_mul_s16_s32_scalar_s32_rnd_default,
                         int16_t, int32_t)

ORU_VEC_WRAPPER(q_vector_min_vector_s8_s8_s32_wrapper, q_vector_min_vector_s8_s8_s32_default, int8_t, int8_t)
ORU_VEC_WRAPPER(q_vector_min_vector_s16_s16_s32_wrapper, q_vector_min_vector_s16_s16_s32_default, int16_t, int16_t)
ORU_VEC_WRAPPER(q_vector_min_vector_s32_s32_s32_wrapper, q_vector_min_vector_s32_s32_s32_default, int32_t, int32_t)
ORU_VEC_WRAPPER(q_vector_max_vector_s8_s8_s32_wrapper, q_vector_max_vector_s8_s8_s32_default, int8_t, int8_t)
ORU_VEC_WRAPPER(q_vector_max_vector_s16_s16_s32_wrapper, q_vector_max_vector_s16_s16_s32_default, int16_t, int16_t)
ORU_VEC_WRAPPER(q_vector_max_vector_s32_s32_s32_wrapper, q_vector_max_vector_s32_s32_s32_default, int32_t, int32_t)
ORU_SCALAR_WRAPPER(q_vector_min_scalar_s8_s8_s32_wrapper, q_vector_min_scalar_s8_s8_s32_default, int8_t, int8_t)
ORU_SCALAR_WRAPPER(q_vector_min_scalar_s16_s16_s32_wrapper, q_vector_min_scalar_s16_s16_s32_default, int16_t, int16_t)
ORU_SCALAR_WRAPPER(q_vector_min_scalar_s32_s32_s32_wrapper, q_vector_min_scalar_s32_s32_s32_default, int32_t, int32_t)
ORU_SCALAR_WRAPPER(q_vector_max_scalar_s8_s8_s32_wrapper, q_vector_max_scalar_s8_s8_s32_default, int8_t, int8_t)
ORU_SCALAR_WRAPPER(q_vector_max_scalar_s16_s16_s32_wrapper, q_vector_max_scalar_s16_s16_s32_default, int16_t, int16_t)
ORU_SCALAR_WRAPPER(q_vector_max_scalar_s32_s32_s32_wrapper, q_vector_max_scalar_s32_s32_s32_default, int32_t, int32_t)

#undef ORU_VEC_WRAPPER
#undef ORU_SCALAR_WRAPPER
#undef ORU_VEC_SHIFT_WRAPPER
#undef ORU_SCALAR_SHIFT_WRAPPER
#undef ORU_SCALAR_FIRST_SUB_WRAPPER
#undef ORU_UNUSED_ARGS
#undef ORU_ARGS

// ---- other signatures ----------------------------------------------------------

void q_vector_add_scalar_s8_s8_s8_wrapper(const int8_t *vector, const int8_t *scalar, int8_t *out, int32_t len)
{
    // The output moves from third place to first and the scalar is passed by value. Sums are
    // stored in s8, so how one beyond that range, such as 100 + 100, is stored depends on the
    // library routine.
    q_vector_add_s8_s8_scalar_s8_default(out, vector, *scalar, len);
}

// The s16 counterpart, again with a result no wider than its inputs.
void q_vector_add_scalar_s16_s16_s16_wrapper(const int16_t *vector, const int16_t *scalar, int16_t *out, int32_t len)
{
    q_vector_add_s16_s16_scalar_s16_default(out, vector, *scalar, len);
}

// The scalar is unsigned: a stored 40000 multiplies as 40000, where reading it as int16_t would
// give -25536. The products go to s32, and q is forwarded unchanged.
void q_vector_mul_scalar_s8_u16_s32_wrapper(const int8_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                            int32_t len)
{
    q_vector_mul_s8_u16_scalar_s32_default(out, vector, *scalar, q, len);
}

// Takes s16 elements with the same unsigned multiplier, so it can replace the s8 wrapper when the
// input is wider.
void q_vector_mul_scalar_s16_u16_s32_wrapper(const int16_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                             int32_t len)
{
    q_vector_mul_s16_u16_scalar_s32_default(out, vector, *scalar, q, len);
}

// The output is already the first parameter here, unlike in the wrappers above, so the arguments
// pass straight through. Mind this when exchanging one wrapper for another.
void q_vector_muladd_vector_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *in2, int32_t zero_a,
                                             int32_t len)
{
    q_vector_muladd_s8_s8_vector_s8_default(out, in1, in2, zero_a, len);
}

// Differs from the vector form in its third argument, which points to a single value used for all
// len elements.
void q_vector_muladd_scalar_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *scalar, int32_t zero_a,
                                             int32_t len)
{
    q_vector_muladd_s8_s8_scalar_s8_default(out, in1, *scalar, zero_a, len);
}

// Works in two passes, finding the maximum of the input and then subtracting it from each value,
// so that the largest becomes 0 and the rest negative: 3, 7, 5 gives -4, 0, -2. The s32 output is
// needed because -128 less 127 is -255, which does not fit in s8.
void q_vector_sub_max_s8_out_s32_wrapper(const int8_t *input, int32_t *output, int32_t len)
{
    q_vector_sub_s8_s8_scalar_s32_default(output, input, q_vector_get_max_s8_default(input, len), len);
}

// The same two passes over s16. The lowest possible result is -32768 less 32767, or -65535, which
// again needs the wider output.
void q_vector_sub_max_s16_out_s32_wrapper(const int16_t *input, int32_t *output, int32_t len)
{
    q_vector_sub_s16_s16_scalar_s32_default(output, input, q_vector_get_max_s16_default(input, len), len);
}

// Here the output is no wider than the input, so the spread of the values matters: INT32_MIN with
// a maximum of 1 already leaves the s32 range, and the library routine decides what is stored.
void q_vector_sub_max_s32_out_s32_wrapper(const int32_t *input, int32_t *output, int32_t len)
{
    // The maximum is an argument and so is complete before the subtraction starts; output written
    // over the input cannot change it.
    q_vector_sub_s32_s32_scalar_s32_default(output, input, q_vector_get_max_s32_default(input, len), len);
}

// The out buffer is both the second operand and the destination, so it must hold valid values
// before the call, and its old contents are lost.
void q_vector_add_vector_inplace_s8_s8_wrapper(const int8_t *vector, int8_t *out, int32_t len)
{
    q_vector_add_s8_vector_s8_inplace_default(out, vector, len);
}

// Same contract for s16: len counts elements of both buffers, and vector is only read.
void q_vector_add_vector_inplace_s16_s16_wrapper(const int16_t *vector, int16_t *out, int32_t len)
{
    q_vector_add_s16_vector_s16_inplace_default(out, vector, len);
}

// The s32 version completes the set, with the same reversal of the two pointers on the way to the
// library.
void q_vector_add_vector_inplace_s32_s32_wrapper(const int32_t *vector, int32_t *out, int32_t len)
{
    q_vector_add_s32_vector_s32_inplace_default(out, vector, len);
}

// Both inputs and the output are s8, so q must be chosen to bring the scaled products back into
// that range.
void q_vector_mul_vector_rnd_s8_s8_s8_wrapper(const int8_t *a, const int8_t *b, int8_t *out, int32_t q, int32_t len)
{
    q_vector_mul_s8_s8_vector_s8_rnd_default(out, a, b, q, len);
}

// Keeps s16 throughout, with the output moved to the front and q passed on as given.
void q_vector_mul_vector_rnd_s16_s16_s16_wrapper(const int16_t *a, const int16_t *b, int16_t *out, int32_t q,
                                                 int32_t len)
{
    q_vector_mul_s16_s16_vector_s16_rnd_default(out, a, b, q, len);
}

// Calls the library's rounding routine. The next wrapper has the same parameter list but calls the
// one without rounding, so the compiler will not notice if the two are mixed up.
void q_vector_mul_vector_rnd_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q,
                                                 int32_t len)
{
    q_vector_mul_s32_s32_vector_s32_rnd_default(out, a, b, q, len);
}

// The variant without rounding, for callers that want the plain scaled product.
void q_vector_mul_vector_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q, int32_t len)
{
    q_vector_mul_s32_s32_vector_s32_default(out, a, b, q, len);
}

// Also uses a routine without rounding, with one multiplier for all elements. The scalar pointer
// is dereferenced here, so it must be valid even for a len of 0.
void q_vector_mul_scalar_s32_s32_s32_wrapper(const int32_t *a, const int32_t *scalar, int32_t *out, int32_t q,
                                             int32_t len)
{
    q_vector_mul_s32_s32_scalar_s32_default(out, a, *scalar, q, len);
}

// Multiplies two single values instead of vectors. The result is returned and, if out is given,
// stored as well, so a caller that needs only the return value may pass null for out. Both inputs
// are read unconditionally and must not be null.
int8_t q_dw_multiply_s8_s8_s8_wrapper(const int8_t *in1, const int8_t *in2, int8_t *out, int32_t q)
{
    // The result is held in a local before out is written, so out may point to one of the inputs.
    const int8_t r = q_dw_s8_multiply_s8_s8_default(*in1, *in2, q);
    if (out != nullptr) {
        *out = r;
    }
    return r;
}

// The s32 form of the single multiply, with the same optional output and the same need for two
// valid input pointers.
int32_t q_dw_multiply_s32_s32_s32_wrapper(const int32_t *in1, const int32_t *in2, int32_t *out, int32_t q)
{
    const int32_t r = q_dw_s32_multiply_s32_s32_default(*in1, *in2, q);
    // Only the store depends on out; the return value is the same either way.
    if (out != nullptr) {
        *out = r;
    }
    return r;
}
