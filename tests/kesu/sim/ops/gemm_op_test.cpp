// The matrix operator against a plain reference written from the operator's
// description, over seeded random shapes, for every kernel selection of
// matrix_mult; start rows at and beyond N wrap modulo N.
#include <memory>

#include "kesu_gemm_op.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

enum Drop { NO_DROP, MSB, LSB, BOTH };

struct Selection {
    u32 in_bits;
    bool in_signed;
    Drop drop;
    u32 wgt_bits;
    bool wgt_signed;
    bool acc64;
    unsigned in_bytes;  // local input element size the kernel reads
    bool computes;      // false: no kernel serves the combination
};

// What one matrix_mult call must produce, worked from the description alone.
std::vector<int64_t> reference(const Selection &s, u32 N, u32 M, u32 K, u32 in0, u32 out0, bool mac_shift,
                               const std::vector<u8> &in, const std::vector<u8> &wgt)
{
    const unsigned wbytes = s.wgt_bits <= 8 ? 1 : 2;
    const int rshift = mac_shift ? (s.wgt_bits < 5 ? 0 : 8) : 0;
    // Unsigned activations: the MSB drop wins (lower half); else the LSB drop
    // (upper half). Signed ones know only the LSB drop.
    const bool msb = !s.in_signed && (s.drop == MSB || s.drop == BOTH);
    const bool lsb_used = s.in_bits == 16 && (s.drop == LSB || (s.in_signed && s.drop == BOTH)) && !msb;
    std::vector<int64_t> out(size_t(N) * M);
    for (u32 i = 0; i < N; i++) {
        const u32 r_in = (in0 % N + i) % N, r_out = (out0 % N + i) % N;
        for (u32 m = 0; m < M; m++) {
            int64_t acc = rshift ? int64_t(1) << (rshift - 1) : 0;
            const int wrap = (s.wgt_bits < 5 && (m & 1)) ? 32 : 40;
            for (u32 k = 0; k < K; k++) {
                int64_t x = opt::elem(in, size_t(r_in) * K + k, s.in_bytes, s.in_signed);
                if (s.in_bits == 16 && msb) x = x & 0xFFFF;
                else if (lsb_used) x = s.in_signed ? (x >> 16) : int64_t(uint64_t(uint32_t(x)) >> 16);
                const int64_t w = opt::elem(wgt, size_t(m) * K + k, wbytes, s.wgt_signed);
                acc = opt::wrap_signed(acc + w * x, wrap);
            }
            if (!s.acc64) acc = opt::clamp64(acc >> rshift, INT32_MIN, INT32_MAX);
            out[size_t(r_out) * M + m] = acc;
        }
    }
    return out;
}

std::vector<Selection> all_selections()
{
    std::vector<Selection> v;
    const struct { u32 bits; bool sgn; } weights[] = {{8, true}, {8, false}, {16, true}, {16, false}, {4, true}};
    for (bool acc64 : {false, true}) {
        for (auto w : weights) {
            for (bool sgn : {true, false}) v.push_back({8, sgn, NO_DROP, w.bits, w.sgn, acc64, 1, true});
            v.push_back({16, false, NO_DROP, w.bits, w.sgn, acc64, 2, true});
            v.push_back({16, false, MSB, w.bits, w.sgn, acc64, 4, true});
            v.push_back({16, false, BOTH, w.bits, w.sgn, acc64, 4, true});
            v.push_back({16, false, LSB, w.bits, w.sgn, acc64, 4, true});
            v.push_back({16, true, LSB, w.bits, w.sgn, acc64, 4, true});
            v.push_back({16, true, BOTH, w.bits, w.sgn, acc64, 4, true});
            v.push_back({16, true, NO_DROP, w.bits, w.sgn, acc64, 2, true});
            v.push_back({16, true, MSB, w.bits, w.sgn, acc64, 2, true});  // MSB flag ignored: plain s16
            // 32-bit activations: only with 32-bit accumulators and 8-bit weights.
            const bool fits = !acc64 && w.bits <= 8;
            for (bool sgn : {true, false}) v.push_back({32, sgn, NO_DROP, w.bits, w.sgn, acc64, 4, fits});
        }
    }
    return v;
}

TEST(GemmOperator, EveryKernelSelectionMatchesTheReference)
{
    opt::rng g(20261214);
    for (const Selection &s : all_selections()) {
        for (int round = 0; round < 6; round++) {
            const u32 N = 1 + g() % 6, M = 2 * (1 + g() % 8), K = 2 * (3 + g() % 10);
            const u32 in0 = g() % (2 * N + 3), out0 = g() % (2 * N + 3);
            const bool mac_shift = (g() & 1) != 0;
            SCOPED_TRACE(testing::Message() << "in " << s.in_bits << (s.in_signed ? "s" : "u") << " drop " << s.drop
                                            << " wgt " << s.wgt_bits << (s.wgt_signed ? "s" : "u") << " acc64 "
                                            << s.acc64 << " N " << N << " M " << M << " K " << K << " starts "
                                            << in0 << "," << out0 << " shift " << mac_shift);
            Node n(GEMM_V2_OP, s.in_bits, s.in_signed, s.wgt_bits, s.wgt_signed, 32, true);
            n.dims(N, M, K);
            ASSERT_EQ(hw_cfg_set_row_idx_in(&n.cfg, in0), HAL_SUCCESS);
            ASSERT_EQ(hw_cfg_set_row_idx_out(&n.cfg, out0), HAL_SUCCESS);
            n.set(KESU_CFG_MAC_out_R_shift_On, mac_shift);
            n.set(KESU_CFG_act_msb_drop_en, s.drop == MSB || s.drop == BOTH);
            n.set(KESU_CFG_act_lsb_drop_en, s.drop == LSB || s.drop == BOTH);
            n.set(KESU_CFG_asymmetric_wgt_en, 1);
            if (s.acc64) {
                if (g() & 1) set_cfg_wgt_zero_point(&n.cfg, -5);
                else n.set(KESU_CFG_BN_Scaling_mode, 3);
            } else {
                n.set(KESU_CFG_BN_Scaling_mode, 2);  // asymmetric, but no row sums needed
            }
            // A few skipped samples: the kernel sees rows of K - K_skip.
            const u32 front = g() % 2, back = g() % 2;
            n.set(KESU_CFG_front_skip_cnt_in, front).set(KESU_CFG_back_skip_cnt_in, back);
            Kesu_GEMM_Op op(n.ptr());
            ASSERT_LE(op.K_skip, K);
            const u32 Kk = K - op.K_skip;

            const unsigned wbytes = s.wgt_bits <= 8 ? 1 : 2;
            const unsigned obytes = s.acc64 ? 8 : 4;
            const std::vector<u8> in = opt::random_bytes(g, size_t(N) * Kk * s.in_bytes);
            const std::vector<u8> wgt = opt::random_bytes(g, size_t(M) * Kk * wbytes);
            std::vector<u8> out(size_t(N) * M * obytes + 16, 0xCD);
            std::vector<u8> in_copy = in, wgt_copy = wgt;
            ASSERT_EQ(op.Process(in_copy.data(), wgt_copy.data(), out.data()), KESU_SUCCESS);

            if (!s.computes) {
                EXPECT_EQ(out, std::vector<u8>(out.size(), 0xCD)) << "no kernel may touch the output";
                continue;
            }
            const std::vector<int64_t> want = reference(s, N, M, Kk, in0, out0, mac_shift, in, wgt);
            for (size_t j = 0; j < want.size(); j++) {
                ASSERT_EQ(opt::elem(out, j, obytes, true), want[j]) << "output " << j;
            }
            for (size_t j = size_t(N) * M * obytes; j < out.size(); j++) ASSERT_EQ(out[j], 0xCD) << "past the output";
        }
    }
}

TEST(GemmOperator, StartRowsAtAndBeyondNWrapModuloN)
{
    // N = 3 rows of K = 2 unsigned 8-bit samples, 2 weight rows of ones: output
    // row r holds the sum of the input row placed there.
    const u8 in[] = {1, 2, 10, 20, 100, 50};
    const u8 wgt[] = {1, 1, 1, 1};
    const struct { u32 in0, out0; int32_t want[6]; } cases[] = {
        {0, 0, {3, 3, 30, 30, 150, 150}},
        {3, 0, {3, 3, 30, 30, 150, 150}},   // a start of N is row 0
        {4, 0, {30, 30, 150, 150, 3, 3}},   // beyond N: row 1
        {0, 5, {30, 30, 150, 150, 3, 3}},   // output start 5 is row 2
        {300, 3, {3, 3, 30, 30, 150, 150}}, // 300 mod 3 = 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in0 << "," << c.out0);
        Node n(GEMM_V2_OP, 8, false, 8, false, 32, true);
        n.dims(3, 2, 2);
        hw_cfg_set_row_idx_in(&n.cfg, c.in0);
        hw_cfg_set_row_idx_out(&n.cfg, c.out0);
        Kesu_GEMM_Op op(n.ptr());
        int32_t out[6 + 2] = {0, 0, 0, 0, 0, 0, -7, -7};
        u8 in_copy[sizeof in];
        u8 wgt_copy[sizeof wgt];
        std::memcpy(in_copy, in, sizeof in);
        std::memcpy(wgt_copy, wgt, sizeof wgt);
        ASSERT_EQ(op.Process(in_copy, wgt_copy, out), KESU_SUCCESS);
        for (int j = 0; j < 6; j++) EXPECT_EQ(out[j], c.want[j]) << j;
        EXPECT_EQ(out[6], -7);
        EXPECT_EQ(out[7], -7);
    }
}

TEST(GemmOperator, RoundedShiftKnownAnswer)
{
    // 3 samples of 10 x 20 = 600; with the accumulator shift: (600 + 128) >> 8 = 2.
    Node n(GEMM_V2_OP, 8, true, 8, true, 32, true);
    n.dims(1, 2, 4);
    n.set(KESU_CFG_MAC_out_R_shift_On, 1).set(KESU_CFG_back_skip_cnt_in, 1);
    Kesu_GEMM_Op op(n.ptr());
    s8 in[3] = {20, 20, 20};
    s8 wgt[6] = {10, 10, 10, -10, -10, -10};
    int32_t out[2] = {};
    ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], -2);  // (-600 + 128) >> 8 = -472 >> 8 = -2
}

}  // namespace
