// Softmax layers configured by the online HAL and run on the simulated cores,
// against a plain floating-point softmax of the dequantised input: one row,
// row jobs with residual rows, repeated row jobs and long rows.
#include <algorithm>
#include <cmath>
#include <string>

#include "kesu_hal_legacy_sm_ln.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

struct SmCase {
    const char *name;
    uint32_t R, K;
    uint32_t stride;  // input and output row stride in bytes (0: K packed)
};

class SoftmaxSim : public SimDriver, public testing::WithParamInterface<SmCase> {};

// Input s8 with a step of 1/16; exponent in Q11 in, Q15 out; the product with
// the row's reciprocal (2^30 / sum) shifted by 15 and requantised to u8 of
// step 1/256.
TEST_P(SoftmaxSim, MatchesFloatSoftmax) {
    const SmCase c = GetParam();
    const uint32_t s = c.stride ? c.stride : c.K;
    LowBuf in((size_t)c.R * s + 64), out((size_t)c.R * s + 64, 0xA5);
    std::mt19937 g(c.R * 7 + c.K);
    for (size_t i = 0; i < in.n; i++) in.p[i] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, in.p);
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_UINT8, {c.R, c.K}, out.p);
    kesu_hal_softmax_t sm{};
    sm.layer.in_tensor = &tin;
    sm.layer.out_tensor = &tout;
    sm.layer.cu_shift = 15;
    sm.inQ = 16;  // the dequantised input in Q16: the exponent unit's input shift 0
    sm.outQ = 15;
    sm.in_scale = 4096;
    sm.in_shift = 0;
    sm.out_scale = 1;
    sm.out_shift = 7;
    sm.out_offset = 0;
    sm.input_row_stride = sm.output_row_stride = c.stride;
    ASSERT_EQ(run(&sm, KESU_HAL_SOFTMAX), HAL_SUCCESS) << c.name;

    int worst = 0;
    for (uint32_t r = 0; r < c.R; r++) {
        const int8_t *x = reinterpret_cast<const int8_t *>(in.p + (size_t)r * s);
        int mx = -128;
        for (uint32_t k = 0; k < c.K; k++) mx = std::max(mx, (int)x[k]);
        double sum = 0;
        for (uint32_t k = 0; k < c.K; k++) sum += std::exp((x[k] - mx) / 16.0);
        for (uint32_t k = 0; k < c.K; k++) {
            const double want = std::min(255.0, std::round(std::exp((x[k] - mx) / 16.0) / sum * 256.0));
            const int got = out.p[(size_t)r * s + k];
            const int d = std::abs(got - (int)want);
            if (d > worst) worst = d;
            if (d > 2 && worst == d)
                ADD_FAILURE() << c.name << " row " << r << " col " << k << ": got " << got << " want " << want;
        }
    }
    EXPECT_LE(worst, 2) << c.name;
}

const SmCase kSmCases[] = {
    {"one_row", 1, 64, 0},
    {"rows_in_one_job", 10, 32, 0},
    // 64-row jobs repeated, then residual rows.
    {"repeated_row_jobs_with_residue", 150, 16, 0},
    // K 1024: 24 rows per job.
    {"long_rows", 30, 1024, 0},
    {"padded_rows", 20, 100, 112},
    // Eight repeated jobs of 24 rows and a residue of 8.
    {"many_long_rows", 200, 1024, 0},
    // Rows as long as one job takes: one row per job, repeated.
    {"one_row_per_job", 3, 24576, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SoftmaxSim, testing::ValuesIn(kSmCases),
                         [](const testing::TestParamInfo<SmCase> &i) { return std::string(i.param.name); });

// Layer norm without gamma and beta: y = (x - mean) / deviation of the row,
// out = y * 32 as s8 (the reciprocal of the deviation in Q15, the product
// shifted by 7, requantised by 3).
struct LnCase {
    const char *name;
    uint32_t R, K;
};

class LayernormSim : public SimDriver, public testing::WithParamInterface<LnCase> {};

TEST_P(LayernormSim, MatchesFloatLayerNorm) {
    const LnCase c = GetParam();
    LowBuf in((size_t)c.R * c.K + 64), out((size_t)c.R * c.K + 64, 0xA5);
    std::mt19937 g(c.R * 11 + c.K);
    for (size_t i = 0; i < in.n; i++) in.p[i] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, in.p);
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, out.p);
    kesu_hal_layernorm_t ln{};
    ln.layer.in_tensor = &tin;
    ln.layer.out_tensor = &tout;
    ln.layer.cu_shift = 7;
    ln.requant_shift = 3;
    ln.inv_m = (uint16_t)((1u << 18) / c.K);
    ln.in_quant_scale = 1;
    ln.requant_scale = 1;
    ASSERT_EQ(run(&ln, KESU_HAL_LAYERNORM), HAL_SUCCESS) << c.name;
    int worst = 0;
    for (uint32_t r = 0; r < c.R; r++) {
        const int8_t *x = reinterpret_cast<const int8_t *>(in.p + (size_t)r * c.K);
        double mean = 0, var = 0;
        for (uint32_t k = 0; k < c.K; k++) mean += x[k];
        mean /= c.K;
        for (uint32_t k = 0; k < c.K; k++) var += (x[k] - mean) * (x[k] - mean);
        const double dev = std::sqrt(var / c.K);
        for (uint32_t k = 0; k < c.K; k++) {
            const double want = std::clamp(std::round((x[k] - mean) / dev * 32.0), -128.0, 127.0);
            const int got = (int8_t)out.p[(size_t)r * c.K + k];
            const int d = std::abs(got - (int)want);
            if (d > worst) worst = d;
            if (d > 4 && worst == d)
                ADD_FAILURE() << c.name << " row " << r << " col " << k << ": got " << got << " want " << want;
        }
    }
    EXPECT_LE(worst, 4) << c.name;
}

const LnCase kLnCases[] = {
    {"one_row", 1, 64},
    {"repeated_row_jobs_with_residue", 150, 32},
    {"long_rows", 30, 1024},
};

// Gamma and beta per column over rows of 1024 (two job-2 blocks of 512 columns
// that work in place on the output): out = (y * 256 * gamma / 256 + beta) / 8.
TEST_F(SimDriver, LayerNormWithGammaSplitAlongK) {
    const uint32_t R = 30, K = 1024;
    LowBuf in((size_t)R * K + 64), out((size_t)R * K + 64, 0xA5);
    LowBuf gam((size_t)K * 4 + 64), beta((size_t)K * 4 + 64);
    std::mt19937 g(99);
    for (size_t i = 0; i < in.n; i++) in.p[i] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
    auto *gp = reinterpret_cast<gamma_scale_t *>(gam.p);
    auto *bp = reinterpret_cast<int32_t *>(beta.p);
    for (uint32_t k = 0; k < K; k++) {
        gp[k] = gamma_scale_t{0, (int16_t)(192 + 64 * (k % 3))};
        bp[k] = ((int32_t)(k % 4) - 2) * 64;
    }
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {R, K}, in.p);
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_INT8, {R, K}, out.p);
    kesu_hal_layernorm_t ln{};
    ln.layer.in_tensor = &tin;
    ln.layer.out_tensor = &tout;
    ln.layer.cu_shift = 7;
    ln.requant_shift = 3;
    ln.requant_scale = 1;
    ln.in_quant_scale = 1;
    ln.inv_m = (uint16_t)((1u << 18) / K);
    ln.gamma_scale_intv = gp;
    ln.beta_offset = bp;
    ln.shift_gamma = 8;
    ASSERT_EQ(run(&ln, KESU_HAL_LAYERNORM), HAL_SUCCESS);
    int worst = 0;
    for (uint32_t r = 0; r < R; r++) {
        const int8_t *x = reinterpret_cast<const int8_t *>(in.p + (size_t)r * K);
        double mean = 0, var = 0;
        for (uint32_t k = 0; k < K; k++) mean += x[k];
        mean /= K;
        for (uint32_t k = 0; k < K; k++) var += (x[k] - mean) * (x[k] - mean);
        const double dev = std::sqrt(var / K);
        for (uint32_t k = 0; k < K; k++) {
            const double y = (x[k] - mean) / dev;
            const double want = std::clamp(std::round((y * gp[k].gamma_scale + bp[k]) / 8.0), -128.0, 127.0);
            const int got = (int8_t)out.p[(size_t)r * K + k];
            const int d = std::abs(got - (int)want);
            if (d > worst) worst = d;
            if (d > 5 && worst == d) ADD_FAILURE() << "row " << r << " col " << k << ": got " << got << " want " << want;
        }
    }
    EXPECT_LE(worst, 5);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayernormSim, testing::ValuesIn(kLnCases),
                         [](const testing::TestParamInfo<LnCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hal_legacy::v6_sim
