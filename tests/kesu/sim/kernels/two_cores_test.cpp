// The two simulated cores run their nodes on two worker threads at the same
// time: kernels that saturate (and so set the fixed-point flags) must give
// each thread its own correct results.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kesu_elemwise_kernels.h"
#include "kesu_gemm.h"

namespace {

TEST(TwoCores, SaturatingKernelsRunConcurrently)
{
    constexpr int kRounds = 200;
    constexpr uint32_t K = 600;  // 600 x 127 x 32767 exceeds the s32 range
    const std::vector<s8> w(64 * K, 127);
    const std::vector<s16> x(8 * K, 32767);
    const std::vector<s8> ew_in(16 * 16, 100);
    bool gemm_ok = true, ew_ok = true;

    std::thread core0([&] {
        std::vector<s32> out(8 * 64);
        for (int i = 0; i < kRounds && gemm_ok; ++i) {
            npu_gemm_s32_s8_s16(64, 8, K, w.data(), x.data(), out.data(), 3, 0, 4, true, 0, 0, 0);
            for (s32 v : out) gemm_ok = gemm_ok && v == INT32_MAX;
        }
    });
    std::thread core1([&] {
        std::vector<int32_t> out(16 * 16);
        for (int i = 0; i < kRounds && ew_ok; ++i) {
            audio_nn_add_sub_s8_s8_s8(ew_in.data(), nullptr, 100, out.data(), 16, 16, 16, 16, 0, 0, true, false,
                                      false, true, false, false);
            for (int32_t v : out) ew_ok = ew_ok && v == 127;
        }
    });
    core0.join();
    core1.join();
    EXPECT_TRUE(gemm_ok);
    EXPECT_TRUE(ew_ok);
}

}  // namespace
