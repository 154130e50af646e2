// The row-wise dot-product operator of operation type 11.
//
// For each of N rows one weight row is multiplied element by element with one
// input row and summed, giving one 32-bit result per row (a 64-bit row sum with
// asymmetric weights); input and output rows are addressed circularly.
#pragma once

#include "kesu_operator.h"

class Kesu_DotProd_Op : public Kesu_Operator {
public:
    explicit Kesu_DotProd_Op(const void *pCfg);

    Kesu_RESULT constraints_check() override;
    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;

    // 0, 1 (rows of zero bytes with more than one row) or 5 (a width no kernel serves).
    Kesu_RESULT dot_product(void *pIn, void *pWgt, void *pOut);
    void DEBUG_LOGS() {}

    u32 K = 0;                  // elements per row before skips
    u32 M = 0;                  // the N field, as the row count of the weights
    u32 N = 0;                  // rows
    u32 K_skip = 0;             // skipped samples per row
    u32 front_K_skip = 0;       // skipped samples at the start of a row
    u8 m_in_pre_skip = 0;       // front skip count as configured
    u8 m_back_skip_cnt = 0;     // back skip count as configured
    u32 m_in1_row_size = 0;     // input row step in the core's buffer, bytes
    u32 m_in2_row_size = 0;     // weight row step, bytes
    u8 m_dropLsbMsbCntrl = 0;   // bit 0 LSB drop, bit 1 MSB drop
    bool m_is_pp_enabled = false;
    u8 m_asymmetric_wgt_en = 0;
    u8 m_BN_Scaling_mode = 0;
    u8 m_in_row_start = 0;      // low 8 bits of the input start row
    u8 m_out_row_start = 0;     // low 8 bits of the output start row
};
