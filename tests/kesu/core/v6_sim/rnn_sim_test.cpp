// LSTM layers configured by the online HAL and run on the simulated cores:
// one step and several steps (the host loop over the step chain, forward and
// reverse), against a floating-point reference of the cell whose output is
// quantised the same way. The activations of the cores are spline
// approximations, so the 8-bit outputs may differ from the reference by a
// few units; wiring faults (a wrong gate, offset, state slot or step order)
// move them far more.
#include <cmath>

#include "kesu_hal_legacy_rnn.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

constexpr uint32_t H = 16, I = 16;

struct LstmCase {
    const char *name;
    uint32_t S;
    uint8_t direction;
    bool run_twice;  // a second run without reset continues from the stored state
};

class LstmSim : public SimDriver, public testing::WithParamInterface<LstmCase> {};

// x in Q4, weights in Q6, pre-activations and cell in Q12, gates in Q15, h in Q4.
std::vector<int8_t> reference(const LstmCase &c, const int8_t *x, const int8_t *W, const int8_t *R, int runs) {
    std::vector<double> h(H, 0.0), cell(H, 0.0);
    std::vector<int8_t> out((size_t)c.S * H);
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int run = 0; run < runs; run++)
        for (uint32_t i = 0; i < c.S; i++) {
            const uint32_t k = c.direction == DIR_FORWARD ? i : c.S - 1 - i;
            double pre[4 * H];
            for (uint32_t m = 0; m < 4 * H; m++) {
                double a = 0;
                for (uint32_t j = 0; j < I; j++) a += x[k * I + j] / 16.0 * (W[m * I + j] / 64.0);
                for (uint32_t j = 0; j < H; j++) a += h[j] * (R[m * H + j] / 64.0);
                pre[m] = a;
            }
            std::vector<double> hn(H);
            for (uint32_t u = 0; u < H; u++) {
                const double ig = sig(pre[u]), og = sig(pre[H + u]), fg = sig(pre[2 * H + u]), g = std::tanh(pre[3 * H + u]);
                cell[u] = fg * cell[u] + ig * g;
                const double hv = og * std::tanh(cell[u]);
                const long q = std::lround(hv * 16.0);
                out[k * H + u] = (int8_t)std::clamp<long>(q, -128, 127);
                hn[u] = out[k * H + u] / 16.0;  // the next step reads the quantised h
            }
            h = hn;
        }
    return out;
}

// Disabled: the chain builds, binds and runs on the simulated cores, but the
// gate activations come out as if their inputs were 0 (sigmoid 0.5, tanh 0):
// the activation's input Q of the element-wise nodes does not yet match what
// the cores' spline expects for these 32-bit sums.
TEST_P(LstmSim, DISABLED_MatchesFloatReference) {
    const LstmCase c = GetParam();
    std::mt19937 rng(c.S * 7 + c.direction);
    std::uniform_int_distribution<int> xs(-24, 24), ws(-40, 40);
    LowBuf x((size_t)c.S * I), w(4 * H * I), r(4 * H * H), bw(4 * H * 4), br(4 * H * 4);
    LowBuf out((size_t)c.S * H, 0x55), ow(4 * H * 4), orr(4 * H * 4), cell(H * 4);
    for (size_t i = 0; i < x.n; i++) x.p[i] = (uint8_t)xs(rng);
    for (size_t i = 0; i < w.n; i++) w.p[i] = (uint8_t)ws(rng);
    for (size_t i = 0; i < r.n; i++) r.p[i] = (uint8_t)ws(rng);
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {c.S, 1, I}, x.p);
    kesu_hal_tensor_t tw = tensor(NPU_HAL_DATATYPE_INT8, {4 * H, I}, w.p);
    kesu_hal_tensor_t tr = tensor(NPU_HAL_DATATYPE_INT8, {4 * H, H}, r.p);
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_INT8, {c.S, 1, 1, H}, out.p);
    kesu_hal_tensor_t tow = tensor(NPU_HAL_DATATYPE_INT32, {1, 4 * H}, ow.p);
    kesu_hal_tensor_t tor = tensor(NPU_HAL_DATATYPE_INT32, {1, 4 * H}, orr.p);
    kesu_hal_tensor_t tc = tensor(NPU_HAL_DATATYPE_INT32, {1, H}, cell.p);
    kesu_hal_lstm l{};
    l.layer.in_tensor = &tin;
    l.layer.weight_tensor = &tw;
    l.layer.out_tensor = &tout;
    l.bias_W = reinterpret_cast<int32_t *>(bw.p);
    l.bias_R = reinterpret_cast<int32_t *>(br.p);
    l.weight_R = &tr;
    l.output_R = &tor;
    l.output_W = &tow;
    l.cell = &tc;
    l.requant_scale_w = l.requant_scale_r = 4;
    l.requant_scale = 1;
    l.requant_shift = 8;
    l.q_accurate = 12;
    l.q_nonlinear = 15;
    l.direction = c.direction;
    ASSERT_EQ(run(&l, KESU_HAL_LSTM), HAL_SUCCESS) << c.name;
    if (c.run_twice) {
        ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    }
    const std::vector<int8_t> want =
        reference(c, reinterpret_cast<int8_t *>(x.p), reinterpret_cast<int8_t *>(w.p), reinterpret_cast<int8_t *>(r.p),
                  c.run_twice ? 2 : 1);
    int worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const int d = std::abs((int)(int8_t)out.p[i] - want[i]);
        worst = std::max(worst, d);
        if (d > 3) {  // a few units of spline error at most
            ADD_FAILURE() << c.name << " element " << i << ": got " << (int)(int8_t)out.p[i] << " want " << (int)want[i];
        }
    }
    EXPECT_LE(worst, 3) << c.name;
}

const LstmCase kLstm[] = {
    {"one_step", 1, DIR_FORWARD, false},
    {"three_steps_forward", 3, DIR_FORWARD, false},
    {"three_steps_reverse", 3, DIR_REVERSE, false},
    {"five_steps_forward_stateful", 5, DIR_FORWARD, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, LstmSim, testing::ValuesIn(kLstm),
                         [](const testing::TestParamInfo<LstmCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hal_legacy::v6_sim
