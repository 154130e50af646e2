// Differential test: the subtract-maximum step of a row-mode softmax node in
// the simulated core against the host operators' per-row subtract-maximum, on
// seeded random rows. The node adds each row's negated maximum (the constant
// sign flag) to the row; its constant and broadcast flags, which a row-mode
// operand overrides, are drawn at random too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../core/core_test_util.h"
#include "oru_op_superelem.h"

namespace {

using namespace coretest;

TEST(ElementwiseVsHost, RowSoftmaxSubtractsEachRowsMaximumLikeTheHost)
{
    std::mt19937_64 g(2024);
    for (int trial = 0; trial < 40; trial++) {
        const u32 bits = trial % 2 ? 16 : 8, bytes = bits / 8;
        const u32 N = 1 + u32(g() % 64), K = 16 * (1 + u32(g() % 4));
        const bool cst = g() % 2, bcast = g() % 2, rpt = g() % 2;
        SCOPED_TRACE(testing::Message() << "bits " << bits << " N " << N << " K " << K << " const " << cst
                                        << " broadcast " << bcast << " repeated row " << rpt);
        std::vector<u8> in(size_t(N) * K * bytes);
        for (auto &b : in) b = static_cast<u8>(g());
        Harness h;
        opt::Node n = ew_node(ELEMENTWISE_ADD, N, K, bits, true, bits, true, 32, true);
        h.place(n, false);
        n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1).set(KESU_CFG_constant_neg_en, 1);
        n.set(KESU_CFG_elementwise_const_enable, cst).set(KESU_CFG_EW_scalar_const, 7);
        n.set(KESU_CFG_EW_wgt_broadcast_EN, bcast).set(KESU_CFG_EW_wgt_rpt_row, rpt);
        // Zero biases turn the post-processing on, so that the differences
        // reach the 32-bit output unsaturated, as the host computes them.
        n.set(KESU_CFG_bias_en, 1);
        h.put(kIn, in);
        std::string text;
        Kesu_RESULT rc;
        {
            opt::StdoutCapture cap;
            rc = h.run(n);
            text = cap.text();
        }
        ASSERT_EQ(rc, KESU_SUCCESS) << text;
        std::vector<s32> want(K);
        for (u32 r = 0; r < N; r++) {
            const u8 *row = in.data() + size_t(r) * K * bytes;
            if (bits == 8) q_vector_sub_max_s8_out_s32_wrapper(reinterpret_cast<const int8_t *>(row), want.data(), s32(K));
            else q_vector_sub_max_s16_out_s32_wrapper(reinterpret_cast<const int16_t *>(row), want.data(), s32(K));
            for (u32 i = 0; i < K; i++) ASSERT_EQ(h.out32(r * K + i), want[i]) << r << " " << i;
        }
    }
}

}  // namespace
