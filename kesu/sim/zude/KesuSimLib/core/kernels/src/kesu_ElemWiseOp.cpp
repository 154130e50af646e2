// Entry points and dispatch tables of the element-wise kernels, expanded from
// kesu_ElemWise_impl.h over the type lists of kesu_elemwise_kernels.h.
#include "kesu_elemwise_kernels.h"

#include "kesu_ElemWise_impl.h"

// Turns type lists into callable element-wise kernels and lets callers find one by element type at
// run time. For each listed type combination, macros generate a typed entry point that forwards to
// a template, and an untyped wrapper that casts its void pointers and calls that entry point. The
// wrappers' addresses fill a table built at compile time. A caller passes element types to a
// lookup, tests the result for null, then calls through the pointer with data of exactly those
// types, since nothing past the lookup checks them.
#define KESU_ADD_SUB_DEFINE_(I, W, O)                                                                              \
    void audio_nn_add_sub_##I##_##W##_##O(const I *pIn, const W *pWgt, W wgt, int32_t *pOut, int32_t N, int32_t K, \
                                          uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start, \
                                          uint16_t out_row_start, bool const_val_enable, bool invert_const_sign,   \
                                          bool is_pp_enabled, bool is_op_add, bool broadcast_en, bool rpt_row)     \
    {                                                                                                              \
        kesu_kernels::audio_nn_add_sub_impl<I, W, O>(pIn, pWgt, wgt, pOut, N, K, in1_row_stride, in2_row_stride,   \
                                                     in_row_start, out_row_start, const_val_enable,                \
                                                     invert_const_sign, is_pp_enabled, is_op_add, broadcast_en,    \
                                                     rpt_row);                                                     \
    }
// The flag order differs from the add-sub entry points: shift sits between const_val_enable and
// is_pp_enabled, and invert_const_sign follows is_pp_enabled. Integers and bools convert to each
// other silently, so a swapped argument would still compile. O shows up only in the name and the
// template argument; the output pointer is int32_t for every O.
#define KESU_MPY_DEFINE_(I, W, O)                                                                                  \
    void audio_nn_mpy_##I##_##W##_##O(const I *pIn, const W *pWgt, W wgt, int32_t *pOut, int32_t N, int32_t K,     \
                                      uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start,     \
                                      uint16_t out_row_start, bool const_val_enable, int32_t shift,                \
                                      bool is_pp_enabled, bool invert_const_sign, bool interleave_en,              \
                                      bool is_gemm_diag_op, bool broadcast_en, bool rpt_row)                       \
    {                                                                                                              \
        kesu_kernels::audio_nn_mpy_impl<I, W, O>(pIn, pWgt, wgt, pOut, N, K, in1_row_stride, in2_row_stride,       \
                                                 in_row_start, out_row_start, const_val_enable, shift,             \
                                                 is_pp_enabled, invert_const_sign, interleave_en, is_gemm_diag_op, \
                                                 broadcast_en, rpt_row);                                           \
    }
// One type serves both inputs and the constant, yet the name repeats it three times to follow the
// pattern of the triples. Here invert_const_sign comes last.
#define KESU_MIN_MAX_DEFINE_(T)                                                                                    \
    void audio_nn_min_max_##T##_##T##_##T(const T *pIn, const T *pWgt, T wgt, int32_t *pOut, int32_t N, int32_t K, \
                                          uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start, \
                                          uint16_t out_row_start, bool const_val_enable, bool is_pp_enabled,       \
                                          bool is_op_min, bool broadcast_en, bool rpt_row, bool invert_const_sign) \
    {                                                                                                              \
        kesu_kernels::audio_nn_min_max_impl<T>(pIn, pWgt, wgt, pOut, N, K, in1_row_stride, in2_row_stride,         \
                                               in_row_start, out_row_start, const_val_enable, is_pp_enabled,       \
                                               is_op_min, broadcast_en, rpt_row, invert_const_sign);               \
    }

// The same three lists later generate the wrappers and the table entries, so a combination added
// to a list gets all of its pieces together. The names are pasted from the list arguments, which
// must therefore be single identifiers and not spellings such as unsigned char.
KESU_ADD_SUB_TYPE_TRIPLES(KESU_ADD_SUB_DEFINE_)
KESU_MPY_TYPE_TRIPLES(KESU_MPY_DEFINE_)
KESU_MIN_MAX_TYPES(KESU_MIN_MAX_DEFINE_)

namespace {

// Gives every type triple the same signature, so that the pointers fit one table without casting
// function pointers, which would be undefined to call through. The constant travels as a 32-bit
// word and is narrowed to W: the word 0xFF becomes -1 for s8 and 255 for u8.
#define KESU_ADD_SUB_UNTYPED_(I, W, O)                                                                            \
    void untyped_audio_nn_add_sub_##I##_##W##_##O(const void *pIn, const void *pWgt, uint32_t wgt_word,           \
                                                  int32_t *pOut, int32_t N, int32_t K, uint32_t s1, uint32_t s2,  \
                                                  uint16_t in0, uint16_t out0, bool cst, bool inv, bool pp,       \
                                                  bool add, bool bc, bool rpt)                                    \
    {                                                                                                             \
        audio_nn_add_sub_##I##_##W##_##O(static_cast<const I *>(pIn), static_cast<const W *>(pWgt),               \
                                         static_cast<W>(wgt_word), pOut, N, K, s1, s2, in0, out0, cst, inv, pp,   \
                                         add, bc, rpt);                                                           \
    }
// The arguments are passed on by position, so this parameter list has to keep the order of the
// multiply entry point, with shift right after the constant flag.
#define KESU_MPY_UNTYPED_(I, W, O)                                                                                \
    void untyped_audio_nn_mpy_##I##_##W##_##O(const void *pIn, const void *pWgt, uint32_t wgt_word, int32_t *pOut, \
                                              int32_t N, int32_t K, uint32_t s1, uint32_t s2, uint16_t in0,       \
                                              uint16_t out0, bool cst, int32_t shift, bool pp, bool inv,          \
                                              bool intv, bool diag, bool bc, bool rpt)                            \
    {                                                                                                             \
        audio_nn_mpy_##I##_##W##_##O(static_cast<const I *>(pIn), static_cast<const W *>(pWgt),                   \
                                     static_cast<W>(wgt_word), pOut, N, K, s1, s2, in0, out0, cst, shift, pp,     \
                                     inv, intv, diag, bc, rpt);                                                   \
    }
// The wrapper's name carries the type once while the entry point it calls carries it three times;
// the table entry macro relies on the short form.
#define KESU_MIN_MAX_UNTYPED_(T)                                                                                  \
    void untyped_audio_nn_min_max_##T(const void *pIn, const void *pWgt, uint32_t wgt_word, int32_t *pOut,        \
                                      int32_t N, int32_t K, uint32_t s1, uint32_t s2, uint16_t in0,               \
                                      uint16_t out0, bool cst, bool pp, bool is_min, bool bc, bool rpt, bool inv) \
    {                                                                                                             \
        audio_nn_min_max_##T##_##T##_##T(static_cast<const T *>(pIn), static_cast<const T *>(pWgt),              \
                                         static_cast<T>(wgt_word), pOut, N, K, s1, s2, in0, out0, cst, pp,        \
                                         is_min, bc, rpt, inv);                                                   \
    }

// Expanded inside the unnamed namespace, so the wrappers stay local to this translation unit and
// are reached from outside only through the table pointers.
KESU_ADD_SUB_TYPE_TRIPLES(KESU_ADD_SUB_UNTYPED_)
KESU_MPY_TYPE_TRIPLES(KESU_MPY_UNTYPED_)
KESU_MIN_MAX_TYPES(KESU_MIN_MAX_UNTYPED_)

#define KESU_EW_SLOT_(I, W, O) kesu_elem_triple_index(kesu_elem_type_v<I>, kesu_elem_type_v<W>, kesu_elem_type_v<O>)

struct elemwise_tables {
    // Indexed by the combined input, weight and output type; a triple that is not in the list
    // keeps a null slot.
    audio_nn_add_sub_kernel_t add_sub[KESU_ELEM_TRIPLE_COUNT];
    audio_nn_mpy_kernel_t mpy[KESU_ELEM_TRIPLE_COUNT];
    // Indexed directly by the one element type, as min-max has no mixed-type variants.
    audio_nn_min_max_kernel_t min_max[KESU_ELEM_TYPE_COUNT];
};

constexpr elemwise_tables make_elemwise_tables()
{
    // The empty braces set every slot to null before the lists fill theirs, which is what lets a
    // lookup report an unlisted combination.
    elemwise_tables t{};
// The slot comes from the same index function that the lookups use, so filling and reading cannot
// drift apart if the numbering changes.
#define KESU_ADD_SUB_ENTRY_(I, W, O) t.add_sub[KESU_EW_SLOT_(I, W, O)] = &untyped_audio_nn_add_sub_##I##_##W##_##O;
#define KESU_MPY_ENTRY_(I, W, O) t.mpy[KESU_EW_SLOT_(I, W, O)] = &untyped_audio_nn_mpy_##I##_##W##_##O;
#define KESU_MIN_MAX_ENTRY_(T) t.min_max[kesu_elem_type_v<T>] = &untyped_audio_nn_min_max_##T;
    KESU_ADD_SUB_TYPE_TRIPLES(KESU_ADD_SUB_ENTRY_)
    KESU_MPY_TYPE_TRIPLES(KESU_MPY_ENTRY_)
    KESU_MIN_MAX_TYPES(KESU_MIN_MAX_ENTRY_)
#undef KESU_ADD_SUB_ENTRY_
#undef KESU_MPY_ENTRY_
#undef KESU_MIN_MAX_ENTRY_
    return t;
}

// Being a compile-time constant, the table is complete before any dynamic initialisation runs, so
// lookups work even from static constructors, and concurrent reads need no lock.
constexpr elemwise_tables kElemwiseTables = make_elemwise_tables();

}  // namespace

// Returns null both for types that valid_triple rejects and for valid triples without an add-sub
// kernel, so the caller has to test the pointer before calling it.
audio_nn_add_sub_kernel_t audio_nn_add_sub_kernel_lookup(kesu_elem_type in, kesu_elem_type wgt, kesu_elem_type out)
{
    // The check must come before the indexing, because a rejected type could produce an index
    // outside the array.
    return kesu_kernels::valid_triple(in, wgt, out) ? kElemwiseTables.add_sub[kesu_elem_triple_index(in, wgt, out)] : nullptr;
}

// Multiply has its own type list, so finding an add-sub kernel for a triple does not imply that a
// multiply kernel exists for it. A missing one gives null.
audio_nn_mpy_kernel_t audio_nn_mpy_kernel_lookup(kesu_elem_type in, kesu_elem_type wgt, kesu_elem_type out)
{
    return kesu_kernels::valid_triple(in, wgt, out) ? kElemwiseTables.mpy[kesu_elem_triple_index(in, wgt, out)] : nullptr;
}

audio_nn_min_max_kernel_t audio_nn_min_max_kernel_lookup(kesu_elem_type type)
{
    // KESU_ELEM_TYPE_COUNT is the array length, so it is itself rejected along with anything above
    // it; a type below it that is not in the min-max list also yields null, from its empty slot.
    return type < KESU_ELEM_TYPE_COUNT ? kElemwiseTables.min_max[type] : nullptr;
}
