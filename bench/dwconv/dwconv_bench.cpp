// Depth-wise convolution on the simulated core: a 3 x 3 depth-wise node of
// 64 channels of 8 bits over a 40 x 20 input, computed per channel (each
// channel with its own kernel) and, as the baseline in the same run, through
// the kernels expanded to all 64 channels, as the hardware does. Both give the
// same bits; the useful work is one multiply-accumulate per tap and channel.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_hw_cfg_intf.h"

namespace {

constexpr u32 kC = 64, kX = 40, kY = 20, kK = 3;

struct node {
    alignas(64) Kesu_HW_Config_V6 cfg{};
    std::vector<u8> in, wgt, out;
    node()
    {
        kesu_hw_cfg_init(&cfg, 0);
        hw_cfg_set_op_type(&cfg, CONV_OP);
        hw_cfg_set_in_bw(&cfg, 8, true);
        hw_cfg_set_wgt_bw(&cfg, 8, true);
        hw_cfg_set_out_bw(&cfg, 32, true);
        kesu_cfg_field_set(&cfg, KESU_CFG_in_x, kX - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_in_y, kY - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_in_channels, kC / 4 - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_num_kernels, kC / 8 - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_kernel_x, kK - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_kernel_y, kK - 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_conv_padding_l_val, 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_conv_padding_r_val, 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_conv_padding_t_val, 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_conv_padding_b_val, 1);
        kesu_cfg_field_set(&cfg, KESU_CFG_wgt_channels, 0);
        kesu_cfg_field_set(&cfg, KESU_CFG_no_channel_slicing_in, 1);
        std::mt19937 g(11);
        in.resize(size_t(kX) * kY * kC);
        wgt.resize(size_t(kC) * 16);
        out.resize(size_t(kX) * kY * kC * 4);
        for (auto &v : in) v = static_cast<u8>(g());
        for (auto &v : wgt) v = static_cast<u8>(g());
    }
};

void run(benchmark::State &state, bool direct)
{
    node n;
    for (auto _ : state) {
        Kesu_Conv_Op op(&n.cfg);
        op.m_dw_direct_en = direct;
        if (op.constraints_check() != KESU_SUCCESS || op.Process(n.in.data(), n.wgt.data(), n.out.data()) != KESU_SUCCESS) {
            state.SkipWithError("node refused");
            return;
        }
        benchmark::DoNotOptimize(n.out.data());
    }
    state.counters["useful MAC/s"] =
        benchmark::Counter(double(kX) * kY * kC * kK * kK, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_dwconv_per_channel(benchmark::State &state) { run(state, true); }
void BM_dwconv_expanded_baseline(benchmark::State &state) { run(state, false); }

}  // namespace

BENCHMARK(BM_dwconv_per_channel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dwconv_expanded_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
