// Element-wise operands end to end through Process_job, worked out by hand:
// bias and scale words of rows with skipped front samples.
#include <string>

#include "core_test_util.h"

namespace {

using namespace coretest;
using opt::Node;

void put32(Harness &h, u32 off, const std::vector<s32> &words)
{
    std::memcpy(h.mem + off, words.data(), 4 * words.size());
}

TEST(ElementwiseOperands, BiasAndScaleWordsOfAFrontSkippedRowFollowTheirColumns)
{
    // Memory holds one bias (and scale) word per column of the whole row; the
    // kept column j (after a front skip f) takes word f + j. The last kept
    // columns used to read past the words staged for them.
    struct Case {
        u32 K, front, back;
        bool scale;
    };
    const Case cases[] = {
        {64, 15, 0, true},
        {64, 3, 2, false},
        {2048, 15, 0, false},  // biases over the default staging capacity
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.K << " front " << c.front << " scale " << c.scale);
        Harness h;
        Node n = ew_node(ELEMENTWISE_ADD, 1, c.K, 8, true, 8, true, 32, true);
        h.place(n, false);
        n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 0);
        n.set(KESU_CFG_front_skip_cnt_in, c.front).set(KESU_CFG_back_skip_cnt_in, c.back);
        n.set(KESU_CFG_bias_en, 1);
        if (c.scale) {
            n.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_BN_shift_r, 0);
            n.set(KESU_CFG_scaleBufOffset, (kScale - kBias) / 32);
        }
        std::vector<u8> in(c.K);
        std::vector<s32> bias(c.K), scale(c.K);
        for (u32 k = 0; k < c.K; k++) {
            in[k] = static_cast<u8>(static_cast<s8>(int(k % 50) - 20));
            bias[k] = 1000 * s32(k + 1);
            scale[k] = s32(u32(k % 7 + 1) << 16);  // the scale is the high half-word
        }
        h.put(kIn, in);
        put32(h, kBias, bias);
        if (c.scale) put32(h, kScale, scale);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        const u32 kept = c.K - c.front - c.back;
        for (u32 j = 0; j < kept; j++) {
            const u32 col = c.front + j;
            const s32 x = s8(in[col]);
            const s32 want = x * (c.scale ? s32(col % 7 + 1) : 1) + bias[col];
            ASSERT_EQ(h.out32(col), want) << j;
        }
    }
}

}  // namespace
