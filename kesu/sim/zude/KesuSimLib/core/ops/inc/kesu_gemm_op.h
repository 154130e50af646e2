// The matrix-multiply operator of operation types 0 to 3.
//
// N input rows of K samples (K_skip of them skipped) times M weight rows give
// N rows of M 32-bit (or 64-bit) accumulators, computed by `matrix_mult`.
#pragma once

#include "kesu_operator.h"

class Kesu_GEMM_Op : public Kesu_Operator {
public:
    explicit Kesu_GEMM_Op(const void *pCfg);

    Kesu_RESULT constraints_check() override;
    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;

    u32 K = 0;             // elements per input row, skipped ones included
    u32 N = 0;             // input rows
    u32 M = 0;             // weight rows (outputs per row), padding removed
    u32 front_K_skip = 0;  // samples skipped at the start of every row
    u32 K_skip = 0;        // samples skipped per row in all
    u8 gemm_trans_en = 0;  // output written transposed
    u8 m_padding = 0;      // padding weight rows to drop
};
