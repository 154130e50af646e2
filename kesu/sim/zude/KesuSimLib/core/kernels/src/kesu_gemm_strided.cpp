// Entry points and dispatch tables of the byte-strided matrix-multiply kernels
// and the row-sum correction, expanded from gemm_impl.h over the type lists of
// kesu_gemm_strided.h.
#include "kesu_gemm_strided.h"

#include "gemm_impl.h"

using kesu_kernels::roi_activation;

// Defines three entry points per triple, in the order C type, A type, B type. The interleave form
// goes straight to its own template. The two roi forms share dw_igemm_roi_impl and differ in the
// roi_activation argument: the whole form passes false for both drop flags, while the half form
// passes on the caller's. A and B arrive as byte pointers whatever TA and TB are, so the types
// come only from the template arguments.
#define KESU_DW_IGEMM_DEFINE_(TC, TA, TB)                                                                         \
    void dw_igemm_interleave_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h,            \
                                                int a_stride_w, const uint8_t *B, int b_stride_h, int b_stride_w, \
                                                TC *C, int c_stride_h, int c_stride_w)                            \
    {                                                                                                             \
        kesu_kernels::dw_igemm_interleave_impl<TC, TA, TB>(M, N, K, A, a_stride_h, a_stride_w, B, b_stride_h,     \
                                                           b_stride_w, C, c_stride_h, c_stride_w);                \
    }                                                                                                             \
    void dw_igemm_roi_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h, int a_stride_w,   \
                                         const uint8_t *B, int b_stride_h, int b_stride_w, TC *C, int c_stride_h, \
                                         int c_stride_w, uint8_t in_row_start, uint8_t out_row_start,             \
                                         uint8_t r_shift, bool is_out_signed, bool is_4bit_wgt, bool row_sum_en)  \
    {                                                                                                             \
        kesu_kernels::dw_igemm_roi_impl<TC, TA, TB, roi_activation::whole>(                                       \
            "dw_igemm_roi_" #TC "_" #TA "_" #TB, M, N, K, A, a_stride_h, a_stride_w, B, b_stride_h, b_stride_w,   \
            C, c_stride_h, c_stride_w, in_row_start, out_row_start, r_shift, is_out_signed, is_4bit_wgt, false,   \
            false, row_sum_en);                                                                                   \
    }                                                                                                             \
    void dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h,           \
                                                 int a_stride_w, const uint8_t *B, int b_stride_h,                \
                                                 int b_stride_w, TC *C, int c_stride_h, int c_stride_w,           \
                                                 uint8_t in_row_start, uint8_t out_row_start, uint8_t r_shift,    \
                                                 bool is_out_signed, bool is_4bit_wgt, bool act_lsb_drop_en,      \
                                                 bool act_msb_drop_en, bool row_sum_en)                           \
    {                                                                                                             \
        kesu_kernels::dw_igemm_roi_impl<TC, TA, TB, roi_activation::half>(                                        \
            "dw_igemm_roi_lsb_msb_" #TC "_" #TA "_" #TB, M, N, K, A, a_stride_h, a_stride_w, B, b_stride_h,       \
            b_stride_w, C, c_stride_h, c_stride_w, in_row_start, out_row_start, r_shift, is_out_signed,           \
            is_4bit_wgt, act_lsb_drop_en, act_msb_drop_en, row_sum_en);                                           \
    }

// T selects the template instance but does not appear in the signature: src is an int8_t pointer
// and dst an int32_t pointer for every T. A caller with another element type therefore has to cast
// its source pointer, and the function name alone tells how the data is read.
#define KESU_SUM_ROW_COL_DEFINE_(T)                                                                              \
    void sum_row_col_##T(int32_t *dst, const int8_t *src, int loop_1, int loop_2, int K, int dst_stride_1,       \
                         int dst_stride_2, int src_stride_1, int src_stride_2, int zero)                         \
    {                                                                                                            \
        kesu_kernels::sum_row_col_impl<T>(dst, src, loop_1, loop_2, K, dst_stride_1, dst_stride_2, src_stride_1, \
                                          src_stride_2, zero);                                                   \
    }

// The two kernel families have separate type lists, since the matrix kernels depend on three types
// and the row sum on one. Both are expanded outside the unnamed namespace, which gives the entry
// points external linkage.
KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_DEFINE_)
KESU_SUM_ROW_COL_TYPES(KESU_SUM_ROW_COL_DEFINE_)

namespace {

// Only C needs a cast, because A and B are already byte pointers in the typed entry points.
// Arguments are matched purely by position, and the trailing flags are all bool, so a swapped pair
// would compile without complaint. Here the LSB flag comes before the MSB flag, whereas the
// npu_gemm_msb_lsb_ kernels take dropMsb before dropLsb. Both start rows are uint8_t, so a start
// row of 256 would arrive as 0.
#define KESU_DW_IGEMM_UNTYPED_(TC, TA, TB)                                                                         \
    void untyped_dw_igemm_interleave_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int ash, int asw,   \
                                                        const uint8_t *B, int bsh, int bsw, void *C, int csh,      \
                                                        int csw)                                                   \
    {                                                                                                              \
        dw_igemm_interleave_##TC##_##TA##_##TB(M, N, K, A, ash, asw, B, bsh, bsw, static_cast<TC *>(C), csh, csw); \
    }                                                                                                              \
    void untyped_dw_igemm_roi_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int ash, int asw,          \
                                                 const uint8_t *B, int bsh, int bsw, void *C, int csh, int csw,    \
                                                 uint8_t in0, uint8_t out0, uint8_t rs, bool sgn, bool w4,         \
                                                 bool rsum)                                                        \
    {                                                                                                              \
        dw_igemm_roi_##TC##_##TA##_##TB(M, N, K, A, ash, asw, B, bsh, bsw, static_cast<TC *>(C), csh, csw, in0,    \
                                        out0, rs, sgn, w4, rsum);                                                  \
    }                                                                                                              \
    void untyped_dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int ash, int asw,  \
                                                         const uint8_t *B, int bsh, int bsw, void *C, int csh,     \
                                                         int csw, uint8_t in0, uint8_t out0, uint8_t rs, bool sgn, \
                                                         bool w4, bool lsb, bool msb, bool rsum)                   \
    {                                                                                                              \
        dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB(M, N, K, A, ash, asw, B, bsh, bsw, static_cast<TC *>(C), csh, csw, \
                                                in0, out0, rs, sgn, w4, lsb, msb, rsum);                           \
    }

// These must be expanded before the table builder, which takes their addresses. There is no
// wrapper for the row-sum functions, as they already share one signature.
KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_UNTYPED_)

struct strided_tables {
    // Null where the triple is not in KESU_STRIDED_GEMM_TYPE_TRIPLES; the two roi tables follow
    // the same rule.
    dw_igemm_interleave_kernel_t interleave[KESU_ELEM_TRIPLE_COUNT];
    // Kernels of the whole-activation form, whose signature has no drop flags.
    dw_igemm_roi_kernel_t roi[KESU_ELEM_TRIPLE_COUNT];
    // Kernels of the half-activation form, which take the LSB and MSB drop flags just before the
    // row-sum flag.
    dw_igemm_roi_lsb_msb_kernel_t roi_lsb_msb[KESU_ELEM_TRIPLE_COUNT];
    // Sized by the number of element types rather than of triples, because the element type itself
    // is the index.
    sum_row_col_kernel_t sum_row_col[KESU_ELEM_TYPE_COUNT];
};

// Evaluated at compile time to fill all four tables.
constexpr strided_tables make_strided_tables()
{
    // The empty braces set every pointer to null, and the lookups rely on this to report a
    // combination that was never listed.
    strided_tables t{};
// The inner braces give each expansion its own scope. Without them the second triple would declare
// slot again in the same function and fail to compile. Computing slot once also keeps the three
// forms of a triple at the same position.
#define KESU_DW_IGEMM_ENTRY_(TC, TA, TB)                                                                  \
    {                                                                                                     \
        const unsigned slot =                                                                             \
            kesu_elem_triple_index(kesu_elem_type_v<TC>, kesu_elem_type_v<TA>, kesu_elem_type_v<TB>);     \
        t.interleave[slot] = &untyped_dw_igemm_interleave_##TC##_##TA##_##TB;                             \
        t.roi[slot] = &untyped_dw_igemm_roi_##TC##_##TA##_##TB;                                           \
        t.roi_lsb_msb[slot] = &untyped_dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB;                           \
    }
    // The helper macros are undefined right after use, as they refer to the local t and have no
    // meaning outside this function.
    KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_ENTRY_)
#undef KESU_DW_IGEMM_ENTRY_
#define KESU_SUM_ROW_COL_ENTRY_(T) t.sum_row_col[kesu_elem_type_v<T>] = &sum_row_col_##T;
    KESU_SUM_ROW_COL_TYPES(KESU_SUM_ROW_COL_ENTRY_)
#undef KESU_SUM_ROW_COL_ENTRY_
    return t;
}

// A constant-initialised table needs no start-up code and is never written afterwards, so lookups
// can run from several threads without locking.
constexpr strided_tables kStridedTables = make_strided_tables();

}  // namespace

// Looks up by result type first, then A, then B, matching the order in the kernel names. Null
// means that the combination is out of range or has no kernel, so the result must be tested before
// it is called.
dw_igemm_interleave_kernel_t dw_igemm_interleave_kernel_lookup(kesu_elem_type c, kesu_elem_type a, kesu_elem_type b)
{
    // The conditional evaluates the index only once valid_triple has accepted the types, which
    // keeps a rejected triple from reaching the array.
    return kesu_kernels::valid_triple(c, a, b) ? kStridedTables.interleave[kesu_elem_triple_index(c, a, b)] : nullptr;
}

// The returned kernel takes C as a void pointer and casts it to the type given as c, so the buffer
// must hold that type.
dw_igemm_roi_kernel_t dw_igemm_roi_kernel_lookup(kesu_elem_type c, kesu_elem_type a, kesu_elem_type b)
{
    return kesu_kernels::valid_triple(c, a, b) ? kStridedTables.roi[kesu_elem_triple_index(c, a, b)] : nullptr;
}

// Takes the same triple as the whole-activation lookup and reads the same slot number, but from
// the table whose kernels accept the drop flags. The two pointer types are not interchangeable.
dw_igemm_roi_lsb_msb_kernel_t dw_igemm_roi_lsb_msb_kernel_lookup(kesu_elem_type c, kesu_elem_type a,
                                                                 kesu_elem_type b)
{
    return kesu_kernels::valid_triple(c, a, b) ? kStridedTables.roi_lsb_msb[kesu_elem_triple_index(c, a, b)] : nullptr;
}

// Needs one type only, the T of the row sum. The result is the typed entry point itself, not a
// forwarder.
sum_row_col_kernel_t sum_row_col_kernel_lookup(kesu_elem_type t)
{
    // A plain range test is enough here because t is used directly as the index. A type that is in
    // range but absent from KESU_SUM_ROW_COL_TYPES finds the null left by the builder.
    return t < KESU_ELEM_TYPE_COUNT ? kStridedTables.sum_row_col[t] : nullptr;
}
