// Differential test: for every setting both can express, the simulator's
// post-processing of a matrix node and the host operators' post-processing
// chain give the same output bytes on seeded random accumulators.
//
// The mapping: dequantisation mode 0/1/2 is BN_Scaling_mode 0/1/2 (per-channel
// scales in the high halves of the scale words, the node's dequantisation
// scale); the chain's shift is the node's scaling shift (a multiple of 4); the
// activation input and output Q factors are the node's activation shifts; the
// PReLU slopes are the halves of the scale words. Left out, because the two
// differ on purpose: an unsigned output without activation or quantisation
// (the simulator reads a negative value as unsigned), 32-bit unsigned outputs
// (the chain has none), the selectors the chain does not run, and PReLU
// together with batch normalisation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../ops/ops_test_util.h"
#include "kesu_gemm_op.h"
#include "kesu_postproc.h"
#include "opbench.h"
#include "oru_op_superlayer.h"

namespace {

struct OutType {
    uint32_t oru;
    u32 bits;
    bool is_signed;
    int16_t min, max;
};

const OutType kOutTypes[] = {
    {ORU_DATA_TYPE_S8, 8, true, -128, 127},
    {ORU_DATA_TYPE_U8, 8, false, 0, 255},
    {ORU_DATA_TYPE_S16, 16, true, -32768, 32767},
    {ORU_DATA_TYPE_U16, 16, false, 0, -1},
    {ORU_DATA_TYPE_S32, 32, true, 0, 0},
};

// An activation with the bases that turn the node's 4-bit input shift and
// 5-bit output shift into the chain's Q factors: inQ = in_base + shift field,
// outQ = out_base - output shift.
struct Act {
    u32 sel;
    int in_base, out_base;
};

const Act kActs[] = {
    {LIN_PROG_MIN_MAX, 0, 0}, {TANH, 16, 30},     {SIGMOID, 15, 31}, {SWISH, 14, 26},
    {EXPONENT, 13, 30},       {GELU, 16, 28},     {HARDSWISH_Q20, 7, 24},
    {PRELU, 0, 0},            {PROG_PRELU, 0, 0}, {DISABLE_ACT, 0, 0},
};

bool is_nonlinear(u32 sel) { return sel != LIN_PROG_MIN_MAX && sel != PRELU && sel != PROG_PRELU && sel != DISABLE_ACT; }

int rand_in(std::mt19937_64 &g, int lo, int hi) { return lo + int(g() % u64(hi - lo + 1)); }

opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, int16_t lo = 0, int16_t hi = 0)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.min = lo;
    d.max = hi;
    return d;
}

TEST(PostprocVsHost, SameBytesOnSeededRandomAccumulators)
{
    std::mt19937_64 g(20261214);
    int compared = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const OutType &ot = kOutTypes[g() % std::size(kOutTypes)];
        const Act &act = kActs[g() % std::size(kActs)];
        const u32 mode = u32(g() % 3);
        const bool quant_en = g() & 1;
        const bool with_bias = g() & 1;
        const bool prelu = act.sel == PRELU || act.sel == PROG_PRELU;
        if (prelu && mode == 1) continue;
        if (!ot.is_signed && act.sel == DISABLE_ACT && !quant_en) continue;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " out " << ot.oru << " act " << act.sel << " mode "
                                        << mode << " quant " << quant_en);

        const u32 N = u32(rand_in(g, 1, 4)), M = 2u * u32(rand_in(g, 1, 4));
        const int bn_shift4 = rand_in(g, -1, 4);  // scaling shift / 4
        const int q_shift = rand_in(g, ot.bits == 32 ? 16 : 10, 24);
        const int in_field = rand_in(g, 0, 15), out_shift = rand_in(g, 0, 30);
        std::vector<s32> acc(N * M), bias(M);
        std::vector<s16> s0(M), s1(M);
        for (auto &v : acc) v = s32(u32(g())) >> rand_in(g, 0, 24);
        for (auto &v : bias) v = s32(u32(g())) >> rand_in(g, 8, 30);
        for (u32 j = 0; j < M; ++j) {
            s0[j] = s16(g());
            s1[j] = s16(g());
        }
        const s16 dq = s16(g()), qscale = s16(g()), qoffset = s16(g() % 2001) - 1000;
        s32 th[2] = {s32(u32(g())) >> 12, s32(u32(g())) >> 12};
        if (th[0] > th[1]) std::swap(th[0], th[1]);
        if (act.sel == PRELU) th[0] = th[1] = 0;
        const s32 off[3] = {s32(u32(g())) >> 12, s32(u32(g())) >> 12, s32(u32(g())) >> 12};
        const s16 lin_scale[3] = {s16(g()), s16(g()), s16(g())};

        // ---- the simulator: a matrix node of N rows of M accumulators
        opt::Node n(GEMM_V2_OP, 8, true, 8, true, ot.bits, ot.is_signed);
        n.dims(N, M, 2).set(KESU_CFG_actv_sel, act.sel).set(KESU_CFG_quantization_en, quant_en);
        n.set(KESU_CFG_BN_Scaling_mode, mode).set(KESU_CFG_BN_shift_r, u32(bn_shift4) & 0xF);
        n.set(KESU_CFG_bias_en, with_bias).set(KESU_CFG_Quant_shift_r, u32(q_shift));
        n.set(KESU_CFG_quantizationScale, u16(qscale)).set(KESU_CFG_quantizationOffset, u16(qoffset));
        n.set(KESU_CFG_actv_inp_shift_fac, u32(in_field)).set(KESU_CFG_act_func_out_shft_fac, u32(out_shift));
        if (!is_nonlinear(act.sel)) {
            n.set(KESU_CFG_minInpValue, th[0]).set(KESU_CFG_maxInpValue, th[1]);
            n.set(KESU_CFG_minYIntercept, off[0]).set(KESU_CFG_midYIntercept, off[1]);
            n.set(KESU_CFG_maxYIntercept, off[2]).set(KESU_CFG_minSlope, u16(lin_scale[0]));
            n.set(KESU_CFG_midSlope, u16(lin_scale[1])).set(KESU_CFG_maxSlope, u16(lin_scale[2]));
        }
        if (mode == 2) n.set(KESU_CFG_dequant_scale, u16(dq));
        std::vector<s32> scale_words(64), bias_words(64);
        for (u32 j = 0; j < M; ++j) {
            scale_words[j] = s32((u32(u16(s1[j])) << 16) | u16(s0[j]));
            bias_words[j] = bias[j];
        }
        std::vector<s32> sim = acc;
        Kesu_GEMM_Op op(n.ptr());
        Kesu_POSTPROC pp(&op);
        u32 regs[2] = {0, 0};
        u16 fifo[64] = {};
        testing::internal::CaptureStdout();  // exponent warnings
        const Kesu_RESULT sr = pp.Process(&op, nullptr, sim.data(), regs, fifo, bias_words.data(), scale_words.data(),
                                          nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(sr, KESU_SUCCESS);

        // ---- the host chain on the same accumulators
        opbench::OpBench b;
        oru_tensor *acc_t = b.add_tensor(desc(ORU_DATA_TYPE_S32, {int32_t(N), int32_t(M)}));
        oru_tensor *out_t = b.add_tensor(desc(ot.oru, {int32_t(N), int32_t(M)}, ot.min, ot.max));
        oru_tensor *s0_t = b.add_tensor(desc(ORU_DATA_TYPE_S16, {int32_t(M)}));
        oru_tensor *s1_t = b.add_tensor(desc(ORU_DATA_TYPE_S16, {int32_t(M)}));
        oru_tensor *bias_t = b.add_tensor(desc(ORU_DATA_TYPE_S32, {int32_t(M)}));
        std::memcpy(acc_t->data, acc.data(), acc.size() * 4);
        std::memcpy(s0_t->data, s0.data(), M * 2);
        std::memcpy(s1_t->data, s1.data(), M * 2);
        std::memcpy(bias_t->data, bias.data(), M * 4);
        SuperLayerProps p;
        std::memset(&p, 0, sizeof p);
        p.mode_bits = superlayer_props_make_mode_bits(mode, quant_en, act.sel, INLINE_POOL_NONE);
        p.dequant_scale = dq;
        p.dequant_shift = int8_t(4 * bn_shift4);
        p.quant_scale = qscale;
        p.quant_offset = qoffset;
        p.quant_shift = int8_t(q_shift);
        p.non_linear_inQ = int8_t(act.in_base + in_field);
        p.non_linear_outQ = int8_t(act.out_base - out_shift);
        p.min_threshold = th[0];
        p.max_threshold = th[1];
        p.min_offset = off[0];
        p.mid_offset = off[1];
        p.max_offset = off[2];
        p.min_scale = lin_scale[0];
        p.mid_scale = lin_scale[1];
        p.max_scale = lin_scale[2];
        ASSERT_EQ(apply_pp(out_t, acc_t, s0_t, s1_t, with_bias ? bias_t : nullptr, &p, 0, 0, N * M), ORU_SUCCESS);

        const size_t bytes = size_t(N) * M * ot.bits / 8;
        std::vector<u8> host_bytes(out_t->data, out_t->data + bytes), sim_bytes(bytes);
        std::memcpy(sim_bytes.data(), sim.data(), bytes);
        ASSERT_EQ(sim_bytes, host_bytes);
        ++compared;
    }
    EXPECT_GT(compared, 2000);
}

}  // namespace
