// Entry points and dispatch tables of the matrix-multiply kernels: every type
// triple of KESU_GEMM_TYPE_TRIPLES expands the two templates of
// AudioNNGemm_impl.h under its npu_gemm_ and npu_gemm_msb_lsb_ names.
#include "kesu_gemm.h"

#include "AudioNNGemm_impl.h"

// Defines the typed entry point for one triple by pasting the type names into the function name,
// so each list entry must be a single identifier. The isOutSigned argument is accepted but unused,
// because the plain template takes no such parameter. The remaining arguments are passed on in the
// same order.
#define KESU_GEMM_DEFINE_(O, W, I)                                                                              \
    void npu_gemm_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const W *pWgt, const I *pIn, O *pOut,     \
                                  uint8_t outputRndSatCtrl, uint8_t rShift, uint8_t offsetToNxtKrnlWgts,        \
                                  bool /*isOutSigned*/, uint16_t in_row_start, uint16_t out_row_start,          \
                                  uint8_t asymmetric_wgt_en)                                                    \
    {                                                                                                           \
        kesu_kernels::npu_gemm_impl<O, W, I>(M, N, K, pWgt, pIn, pOut, outputRndSatCtrl, rShift,               \
                                             offsetToNxtKrnlWgts, in_row_start, out_row_start,                  \
                                             asymmetric_wgt_en);                                                \
    }
// Unlike the plain entry point, this one forwards isOutSigned, and it adds dropMsb and dropLsb
// ahead of asymmetric_wgt_en. The template also receives the function's own name as a string: the
// triple (s32, s8, u8) would pass "npu_gemm_msb_lsb_s32_s8_u8". Keep that literal in step with the
// pasted name if either changes.
#define KESU_GEMM_MSB_LSB_DEFINE_(O, W, I)                                                                      \
    void npu_gemm_msb_lsb_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const W *pWgt, const I *pIn,      \
                                          O *pOut, uint8_t outputRndSatCtrl, uint8_t rShift,                    \
                                          uint8_t offsetToNxtKrnlWgts, bool isOutSigned, uint16_t in_row_start, \
                                          uint16_t out_row_start, uint8_t dropMsb, uint8_t dropLsb,             \
                                          uint8_t asymmetric_wgt_en)                                            \
    {                                                                                                           \
        kesu_kernels::npu_gemm_msb_lsb_impl<O, W, I>("npu_gemm_msb_lsb_" #O "_" #W "_" #I, M, N, K, pWgt, pIn,  \
                                                     pOut, outputRndSatCtrl, rShift, offsetToNxtKrnlWgts,       \
                                                     isOutSigned, in_row_start, out_row_start, dropMsb, dropLsb, \
                                                     asymmetric_wgt_en);                                        \
    }

// Both expansions stand outside the unnamed namespace so that the entry points keep external
// linkage. The forwarders further down call them by name.
KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_DEFINE_)
KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_MSB_LSB_DEFINE_)

namespace {

// Untyped forwarders for the dispatch tables.
#define KESU_GEMM_UNTYPED_(O, W, I)                                                                             \
    void untyped_npu_gemm_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const void *pWgt, const void *pIn, \
                                          void *pOut, uint8_t ctrl, uint8_t rShift, uint8_t offs, bool sgn,     \
                                          uint16_t in0, uint16_t out0, uint8_t asym)                            \
    {                                                                                                           \
        npu_gemm_##O##_##W##_##I(M, N, K, static_cast<const W *>(pWgt), static_cast<const I *>(pIn),            \
                                 static_cast<O *>(pOut), ctrl, rShift, offs, sgn, in0, out0, asym);             \
    }                                                                                                           \
    void untyped_npu_gemm_msb_lsb_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const void *pWgt,         \
                                                  const void *pIn, void *pOut, uint8_t ctrl, uint8_t rShift,    \
                                                  uint8_t offs, bool sgn, uint16_t in0, uint16_t out0,          \
                                                  uint8_t dropMsb, uint8_t dropLsb, uint8_t asym)               \
    {                                                                                                           \
        npu_gemm_msb_lsb_##O##_##W##_##I(M, N, K, static_cast<const W *>(pWgt), static_cast<const I *>(pIn),    \
                                         static_cast<O *>(pOut), ctrl, rShift, offs, sgn, in0, out0, dropMsb,   \
                                         dropLsb, asym);                                                        \
    }

KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_UNTYPED_)

#define KESU_GEMM_SLOT_(O, W, I) kesu_elem_triple_index(kesu_elem_type_v<O>, kesu_elem_type_v<W>, kesu_elem_type_v<I>)

struct gemm_tables {
    // Indexed by the output, weight, input triple; a null entry means that the triple has no
    // kernel.
    npu_gemm_kernel_t plain[KESU_ELEM_TRIPLE_COUNT];
    // Uses the same index as plain, but its function type carries the two extra drop arguments.
    npu_gemm_msb_lsb_kernel_t msb_lsb[KESU_ELEM_TRIPLE_COUNT];
};

// Builds both tables in a constant expression. The value-initialised t starts with null pointers,
// and only the listed triples overwrite them.
constexpr gemm_tables make_gemm_tables()
{
    gemm_tables t{};
// One entry fills the same slot in both tables, so a triple added to the type list gains its plain
// and its msb_lsb kernel together.
#define KESU_GEMM_ENTRY_(O, W, I)                                                   \
    t.plain[KESU_GEMM_SLOT_(O, W, I)] = &untyped_npu_gemm_##O##_##W##_##I;          \
    t.msb_lsb[KESU_GEMM_SLOT_(O, W, I)] = &untyped_npu_gemm_msb_lsb_##O##_##W##_##I;
    KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_ENTRY_)
#undef KESU_GEMM_ENTRY_
    return t;
}

// Being constexpr, the tables are initialised at compile time, so a lookup made during another
// object's static initialisation already sees them filled.
constexpr gemm_tables kGemmTables = make_gemm_tables();

}  // namespace

// Returns the forwarder for a triple, or null when there is none, so callers must test the result
// before calling it. The argument order is output, weight, input, the same as in the table index;
// swapping two arguments still compiles and selects another slot.
npu_gemm_kernel_t npu_gemm_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in)
{
    // The triple is checked first because the index is used on the array without any further
    // bounds test.
    if (!kesu_kernels::valid_triple(out, wgt, in)) return nullptr;
    return kGemmTables.plain[kesu_elem_triple_index(out, wgt, in)];
}

// Same contract as the plain lookup, but the returned pointer has a different type and needs
// dropMsb and dropLsb in its call.
npu_gemm_msb_lsb_kernel_t npu_gemm_msb_lsb_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in)
{
    if (!kesu_kernels::valid_triple(out, wgt, in)) return nullptr;
    return kGemmTables.msb_lsb[kesu_elem_triple_index(out, wgt, in)];
}
