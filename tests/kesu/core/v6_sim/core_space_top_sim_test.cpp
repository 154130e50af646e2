// Softmax and layer-norm ops with a buffer at the top of the 4 GB the cores
// address, run on the simulated cores. A buffer whose last byte is 0xFFFFFFFF
// is bound at init and by both re-binding entries and gives the bytes of the
// same op on buffers lower down; a buffer one byte longer than the space left
// is refused at each of them with a line, and the op keeps its old buffers.
//
// The column nodes of these ops work in place on the output and take their
// input (the row node's wider intermediate values) from the core's loop-back:
// only what they write counts at the top.
#include <string>
#include <vector>

#include "core_space_top.h"
#include "kesu_hal_legacy_sm_ln.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

struct SmLnCase {
    const char *name;
    KESU_HAL_LAYER_TYPE type;
    uint32_t R, K;
    uint32_t stride;  // input and output row stride in bytes (0: K packed)
    bool gamma;       // layer norm with per-column gamma and beta
};
void PrintTo(const SmLnCase &c, std::ostream *os) { *os << c.name; }

// One layer's description over caller buffers, s8 in, u8 (softmax) or s8
// (layer norm) out, and its input bytes.
struct SmLn {
    SmLnCase c;
    std::vector<uint8_t> x;
    kesu_hal_tensor_t tin{}, tout{};
    kesu_hal_softmax_t sm{};
    kesu_hal_layernorm_t ln{};
    std::unique_ptr<LowBuf> gam, beta;

    explicit SmLn(const SmLnCase &cs) : c(cs), x(in_bytes()) {
        std::mt19937 g(c.R * 13 + c.K);
        for (uint8_t &b : x) b = (uint8_t)(int8_t)((int)(g() % 97) - 48);
        if (c.gamma) {
            gam = std::make_unique<LowBuf>((size_t)c.K * 4);
            beta = std::make_unique<LowBuf>((size_t)c.K * 4);
            auto *gp = reinterpret_cast<gamma_scale_t *>(gam->p);
            auto *bp = reinterpret_cast<int32_t *>(beta->p);
            for (uint32_t k = 0; k < c.K; k++) {
                gp[k] = gamma_scale_t{0, (int16_t)(192 + 64 * (k % 3))};
                bp[k] = ((int32_t)(k % 4) - 2) * 64;
            }
        }
    }
    // The bytes the op reads and writes: rows a stride apart, the last one
    // only as long as its samples.
    size_t in_bytes() const { return c.stride ? (size_t)(c.R - 1) * c.stride + c.K : (size_t)c.R * c.K; }
    size_t out_bytes() const { return in_bytes(); }

    void *layer(void *in, void *out) {
        const bool softmax = c.type == KESU_HAL_SOFTMAX;
        tin = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, in);
        tout = tensor(softmax ? NPU_HAL_DATATYPE_UINT8 : NPU_HAL_DATATYPE_INT8, {c.R, c.K}, out);
        tin.data_size = tout.data_size = (uint32_t)in_bytes();
        if (softmax) {
            sm = kesu_hal_softmax_t{};
            sm.layer.in_tensor = &tin;
            sm.layer.out_tensor = &tout;
            sm.layer.cu_shift = 15;
            sm.inQ = 16;
            sm.outQ = 15;
            sm.in_scale = 4096;
            sm.out_scale = 1;
            sm.out_shift = 7;
            sm.input_row_stride = sm.output_row_stride = c.stride;
            return &sm;
        }
        ln = kesu_hal_layernorm_t{};
        ln.layer.in_tensor = &tin;
        ln.layer.out_tensor = &tout;
        ln.layer.cu_shift = 7;
        ln.requant_shift = 3;
        ln.requant_scale = 1;
        ln.in_quant_scale = 1;
        ln.inv_m = (uint16_t)((1u << 18) / c.K);
        ln.input_row_stride = ln.output_row_stride = c.stride;
        if (c.gamma) {
            ln.gamma_scale_intv = reinterpret_cast<gamma_scale_t *>(gam->p);
            ln.beta_offset = reinterpret_cast<int32_t *>(beta->p);
            ln.shift_gamma = 8;
        }
        return &ln;
    }
};

// The output bytes the op's rows hold (the bytes between rows are not the op's).
std::vector<uint8_t> rows_of(const SmLn &l, const uint8_t *out) {
    std::vector<uint8_t> v;
    const size_t s = l.c.stride ? l.c.stride : l.c.K;
    for (uint32_t r = 0; r < l.c.R; r++) v.insert(v.end(), out + (size_t)r * s, out + (size_t)r * s + l.c.K);
    return v;
}

class SmLnTop : public SimDriver, public testing::WithParamInterface<SmLnCase> {
protected:
    // A fresh op on `in` and `out`, run once; its handle in op_.
    HAL_RESULT run_on(SmLn &l, void *in, void *out) {
        std::memcpy(in, l.x.data(), l.x.size());
        return run(l.layer(in, out), l.c.type);
    }
};
class SmLnAtTop : public SmLnTop {};
class SmLnPastTop : public SmLnTop {};

// The output, then the input, ends at the top: at init and by both
// re-binding entries the op runs and gives the bytes it gives lower down.
TEST_P(SmLnAtTop, BufferEndingAtTheTopRunsRight) {
    SmLn l(GetParam());
    const size_t n = l.in_bytes();
    ASSERT_EQ(n % 16, 0u) << "a buffer ending at the top starts 16-byte aligned";
    CoreSpaceTop top(n);
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    LowBuf in(n), out(n, 0xA5);
    ASSERT_EQ(run_on(l, in.p, out.p), HAL_SUCCESS);
    const std::vector<uint8_t> want = rows_of(l, out.p);

    // Init with the output at the top.
    top.fill(0x5A);
    auto *at_top = static_cast<uint8_t *>(top.ending(n));
    ASSERT_EQ(run_on(l, in.p, at_top), HAL_SUCCESS);
    EXPECT_EQ(rows_of(l, at_top), want) << "output at the top, bound at init";
    // Init with the input at the top.
    LowBuf out2(n, 0xA5);
    ASSERT_EQ(run_on(l, at_top, out2.p), HAL_SUCCESS);
    EXPECT_EQ(rows_of(l, out2.p), want) << "input at the top, bound at init";

    // Re-bound there, through each entry, by an op that ran lower down.
    for (const bool through_reinit : {false, true}) {
        LowBuf in3(n), out3(n, 0xA5);
        ASSERT_EQ(run_on(l, in3.p, out3.p), HAL_SUCCESS);
        top.fill(0x5A);
        std::string line;
        ASSERT_EQ(rebind_one(op_, Buf::Out, at_top, through_reinit, &line), HAL_SUCCESS) << line;
        ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
        EXPECT_EQ(rows_of(l, at_top), want) << "output re-bound to the top, reinit " << through_reinit;
        ASSERT_EQ(rebind_one(op_, Buf::Out, out3.p, through_reinit, &line), HAL_SUCCESS) << line;
        std::memcpy(at_top, l.x.data(), n);
        ASSERT_EQ(rebind_one(op_, Buf::In, at_top, through_reinit, &line), HAL_SUCCESS) << line;
        ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
        EXPECT_EQ(rows_of(l, out3.p), want) << "input re-bound to the top, reinit " << through_reinit;
    }
}

// Shapes whose bytes are not whole 16-byte units: placed 16-byte aligned
// with their last byte one past the top, the output or the input is refused
// at init and by both re-binding entries, with a line; after the refused
// re-bindings the op runs on its old buffers. Ending 15 bytes below the top
// they run right.
TEST_P(SmLnPastTop, OneBytePastTheTopIsRefused) {
    SmLn l(GetParam());
    const size_t n = l.in_bytes();
    ASSERT_EQ(n % 16, 1u) << "one byte past the top from a 16-byte aligned start";
    CoreSpaceTop top(n + 16);
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    LowBuf in(n), out(n, 0xA5);
    ASSERT_EQ(run_on(l, in.p, out.p), HAL_SUCCESS);
    const std::vector<uint8_t> want = rows_of(l, out.p);
    kesu_hal_t low = op_;

    auto *past = static_cast<uint8_t *>(top.ending(n, 1));
    auto *below = static_cast<uint8_t *>(top.ending(n + 15));
    ASSERT_EQ((uintptr_t)past % 16, 0u);
    ASSERT_EQ((uintptr_t)below % 16, 0u);
    std::string line;
    for (const bool output : {true, false}) {
        for (const bool through_reinit : {false, true}) {
            const HAL_RESULT r = rebind_one(low, output ? Buf::Out : Buf::In, past, through_reinit, &line);
            EXPECT_NE(r, HAL_SUCCESS) << (output ? "output" : "input") << " re-bound one byte past, reinit "
                                      << through_reinit;
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        }
        std::memset(out.p, 0xA5, n);
        ASSERT_EQ(kesu_hal_process_legacy(low, nullptr), HAL_SUCCESS);
        EXPECT_EQ(rows_of(l, out.p), want) << "the op after its refused re-bindings";
    }
    // Fresh ops (the op above is done with).
    for (const bool output : {true, false}) {
        LowBuf other(n, 0xA5);
        testing::internal::CaptureStdout();
        const HAL_RESULT r = output ? run_on(l, in.p, past) : run(l.layer(past, other.p), l.c.type);
        line = testing::internal::GetCapturedStdout();
        EXPECT_NE(r, HAL_SUCCESS) << (output ? "output" : "input") << " bound one byte past at init";
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
    }
    top.fill(0x5A);
    ASSERT_EQ(run_on(l, in.p, below), HAL_SUCCESS);
    EXPECT_EQ(rows_of(l, below), want) << "output ending 15 bytes below the top";
}

const SmLnCase kAtTop[] = {
    // Repeated row jobs of 64 rows and residual rows.
    {"softmax_150x16", KESU_HAL_SOFTMAX, 150, 16, 0, false},
    // 24 rows per job, repeated, and residual rows.
    {"softmax_200x1024", KESU_HAL_SOFTMAX, 200, 1024, 0, false},
    {"softmax_10x32", KESU_HAL_SOFTMAX, 10, 32, 0, false},
    {"layernorm_150x32", KESU_HAL_LAYERNORM, 150, 32, 0, false},
    // Gamma over rows of 1024: column nodes of 512 that read the output.
    {"layernorm_gamma_30x1024", KESU_HAL_LAYERNORM, 30, 1024, 0, true},
};
// Rows of 17 bytes a stride of 32 apart: 16 x n + 1 bytes in all.
const SmLnCase kPastTop[] = {
    {"softmax_1x17", KESU_HAL_SOFTMAX, 1, 17, 32, false},
    {"softmax_3x17", KESU_HAL_SOFTMAX, 3, 17, 32, false},
    {"layernorm_1x17", KESU_HAL_LAYERNORM, 1, 17, 32, false},
    {"layernorm_3x17", KESU_HAL_LAYERNORM, 3, 17, 32, false},
};

std::string case_name(const testing::TestParamInfo<SmLnCase> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Shapes, SmLnAtTop, testing::ValuesIn(kAtTop), case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, SmLnPastTop, testing::ValuesIn(kPastTop), case_name);

}  // namespace
}  // namespace hal_legacy::v6_sim

namespace hal_legacy::v6_sim {
namespace {

// ---- Element-wise layers --------------------------------------------------------------------

// An s8 addition of two N x K operands; which of its buffers lies at the top.
using Role = Buf;
struct EwCase {
    const char *name;
    uint32_t N, K;
    Role role;
};
void PrintTo(const EwCase &c, std::ostream *os) { *os << c.name; }

struct EwLayer {
    EwCase c;
    std::vector<uint8_t> a, b;
    kesu_hal_tensor_t tin{}, tw{}, tout{};
    kesu_hal_super_op op{};
    explicit EwLayer(const EwCase &cs) : c(cs), a(bytes()), b(bytes()) {
        std::mt19937 g(c.N * 31 + c.K);
        for (uint8_t &v : a) v = (uint8_t)(int8_t)((int)(g() % 101) - 50);
        for (uint8_t &v : b) v = (uint8_t)(int8_t)((int)(g() % 101) - 50);
    }
    size_t bytes() const { return (size_t)c.N * c.K; }
    // The description over in, wgt, out (the operands' bytes copied in).
    void *layer(uint8_t *in, uint8_t *wgt, void *out) {
        std::memcpy(in, a.data(), a.size());
        std::memcpy(wgt, b.data(), b.size());
        tin = tensor(NPU_HAL_DATATYPE_INT8, {c.N, c.K}, in);
        tw = tensor(NPU_HAL_DATATYPE_INT8, {c.N, c.K}, wgt);
        tout = tensor(NPU_HAL_DATATYPE_INT8, {c.N, c.K}, out);
        op = kesu_hal_super_op{};
        op.layer.in_tensor = &tin;
        op.layer.weight_tensor = &tw;
        op.layer.out_tensor = &tout;
        return &op;
    }
};

class ElemwiseAtTop : public SimDriver, public testing::WithParamInterface<EwCase> {};

// The input, the second operand or the output with its last byte at
// 0xFFFFFFFF gives the bytes of the op on low buffers, bound at init and by
// both re-binding entries; a shape of 16 x n + 1 bytes placed one byte past
// the top from an aligned start is refused at each of them with a line.
TEST_P(ElemwiseAtTop, ExactlyAtTheTopRunsAndOneBytePastIsRefused) {
    const EwCase c = GetParam();
    EwLayer l(c);
    const size_t n = l.bytes();
    const bool odd = n % 16 != 0;
    CoreSpaceTop top(n + 32);
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    LowBuf in(n), w(n), out(n, 0xA5);
    ASSERT_EQ(run(l.layer(in.p, w.p, out.p), KESU_HAL_ADD_SUPER), HAL_SUCCESS);
    const std::vector<uint8_t> want(out.p, out.p + n);
    auto *place = static_cast<uint8_t *>(odd ? top.ending(n, 1) : top.ending(n));
    ASSERT_EQ((uintptr_t)place % 16, 0u);
    // The buffer's bytes at `place` when it is an operand.
    auto stage = [&] {
        top.fill(0x5A);
        if (c.role != Role::Out) std::memcpy(place, c.role == Role::In ? l.a.data() : l.b.data(), odd ? n - 1 : n);
    };
    std::string line;
    for (const bool through_reinit : {false, true}) {
        stage();
        const HAL_RESULT r = rebind_one(op_, c.role, place, through_reinit, &line);
        if (odd) {
            EXPECT_NE(r, HAL_SUCCESS) << "re-bound one byte past the top, reinit " << through_reinit;
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            std::memset(out.p, 0xA5, n);
            ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(out.p, out.p + n), want) << "on the old buffers";
            continue;
        }
        ASSERT_EQ(r, HAL_SUCCESS) << line;
        ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
        const uint8_t *got = c.role == Role::Out ? place : out.p;
        EXPECT_EQ(std::vector<uint8_t>(got, got + n), want) << "re-bound to the top, reinit " << through_reinit;
        // Back to the low buffer for the next entry.
        uint8_t *own = c.role == Role::In ? in.p : c.role == Role::Wgt ? w.p : out.p;
        ASSERT_EQ(rebind_one(op_, c.role, own, through_reinit, &line), HAL_SUCCESS) << line;
    }
    // Bound at init.
    stage();
    LowBuf in2(n), w2(n), out2(n, 0xA5);
    uint8_t *po = c.role == Role::Out ? place : out2.p;
    void *desc = l.layer(in2.p, w2.p, po);
    if (c.role == Role::In) l.tin.data = place;
    if (c.role == Role::Wgt) l.tw.data = place;
    stage();
    testing::internal::CaptureStdout();
    const HAL_RESULT r = run(desc, KESU_HAL_ADD_SUPER);
    line = testing::internal::GetCapturedStdout();
    if (odd) {
        EXPECT_NE(r, HAL_SUCCESS) << "bound one byte past the top at init";
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        return;
    }
    ASSERT_EQ(r, HAL_SUCCESS) << line;
    EXPECT_EQ(std::vector<uint8_t>(po, po + n), want) << "bound at init to end at the top";
}

const EwCase kEwCases[] = {
    {"rows_in", 4, 64, Role::In},
    {"rows_wgt", 4, 64, Role::Wgt},
    {"rows_out", 4, 64, Role::Out},
    // 17 elements: one packed row, one byte past the top.
    {"odd_in", 1, 17, Role::In},
    {"odd_wgt", 1, 17, Role::Wgt},
    {"odd_out", 1, 17, Role::Out},
};
std::string ew_name(const testing::TestParamInfo<EwCase> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Add, ElemwiseAtTop, testing::ValuesIn(kEwCases), ew_name);

}  // namespace
}  // namespace hal_legacy::v6_sim
