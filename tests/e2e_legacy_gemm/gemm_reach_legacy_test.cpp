// Matrix products on the legacy path whose tensors the planned nodes must fit:
// a SUPERGEMM whose output tensor is smaller than its operands make it is
// refused when the model is prepared; a MATMUL whose second operand is a
// model input stored [K, M] (read as M rows of K values) gives the host's
// bytes for rows that are not whole 16-byte units.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "legacy_diff.h"

namespace gemm_reach {

namespace mw = oru_model_writer;

enum : uint32_t { kS8 = 3, kS16 = 5, kS32 = 6 };
constexpr uint32_t kConstant = 0x1, kActivation = 0x4, kModelIn = 0x40000000, kModelOut = 0x80000000;

uint32_t bytes_per(uint32_t type) { return type == kS8 ? 1 : type == kS16 ? 2 : 4; }

std::vector<uint8_t> random_bytes(uint32_t type, size_t count, int lo, int hi, std::mt19937_64 &g)
{
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> b(count * bytes_per(type));
    for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(d(g));
        for (uint32_t k = 0; k < bytes_per(type); ++k) b[i * bytes_per(type) + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
}

// A one-layer model: constants in TENSOR_DATA, the others one after the
// other in scratch, each on a 64-byte boundary.
struct Model {
    mw::ModelDesc d;
    std::vector<std::vector<uint8_t>> inputs;

    int16_t add(uint32_t flags, std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes = {})
    {
        mw::TensorSpec t;
        t.kind = (flags & kConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
        t.flags = flags;
        t.dims = std::move(dims);
        t.data_type = type;
        t.min = type == kS8 ? -128 : -32768;
        t.max = type == kS8 ? 127 : 32767;
        size_t n = 1;
        for (int32_t v : t.dims) n *= static_cast<size_t>(v);
        t.size = static_cast<uint32_t>(n * bytes_per(type));
        if (flags & (kModelIn | kModelOut)) t.padding_size = 64;
        auto up = [](uint32_t v) { return (v + 63) / 64 * 64; };
        if (flags & kConstant) {
            t.mem_offset = up(static_cast<uint32_t>(d.tensor_data.size()));
            d.tensor_data.resize(t.mem_offset, 0);
            d.tensor_data.insert(d.tensor_data.end(), bytes.begin(), bytes.end());
        } else {
            t.mem_offset = up(d.scratch_mem_size);
            d.scratch_mem_size = up(t.mem_offset + t.size);
        }
        d.tensors.push_back(std::move(t));
        const auto i = static_cast<int16_t>(d.tensors.size() - 1);
        if (flags & kModelIn) d.model_inputs.push_back(i), inputs.push_back(bytes);
        if (flags & kModelOut) d.model_outputs.push_back(i);
        return i;
    }
};

// SuperLayerProps: quantisation by 64 / 2^shift, no activation.
std::vector<uint8_t> quant_props(int8_t shift)
{
    std::vector<uint8_t> p(40, 0);
    p[28] = 64;                                           // quant_scale
    const uint16_t mode = static_cast<uint16_t>((1u << 2) | (15u << 3));  // quantisation on, activation DISABLED
    p[32] = static_cast<uint8_t>(mode), p[33] = static_cast<uint8_t>(mode >> 8);
    p[35] = static_cast<uint8_t>(shift);
    return p;
}

// The output holds [15, 3] where the activation [15, 64] and the constant
// weight [536, 64] make [15, 536]: the nodes would write 15 rows of 536.
// The host refuses the shapes, and so does the translation, as the memory
// plan asks for the layer's requirements.
TEST(LegacyGemmReach, SuperGemmOutputSmallerThanTheProductIsRefusedWhenPrepared)
{
    struct Case {
        const char *name;
        int32_t N, K, M, out_rows, out_cols;
        uint32_t out_type;
    };
    const Case cases[] = {
        {"s16 [15,536] into [15,3]", 15, 64, 536, 15, 3, kS16},
        {"s8 [16,32] into [4,32]", 16, 64, 32, 4, 32, kS8},
    };
    for (const Case &c : cases) {
        std::mt19937_64 g(5);
        Model m;
        const int16_t a = m.add(kActivation | kModelIn, {c.N, c.K}, kS8, random_bytes(kS8, size_t(c.N) * c.K, -20, 20, g));
        const int16_t w = m.add(kConstant, {c.M, c.K}, kS8, random_bytes(kS8, size_t(c.M) * c.K, -20, 20, g));
        const int16_t acc = m.add(kActivation, {c.out_rows, c.out_cols}, kS32);
        const int16_t out = m.add(kActivation | kModelOut, {c.out_rows, c.out_cols}, c.out_type);
        mw::LayerSpec l;
        l.type = 76;
        l.body = quant_props(10);
        l.inputs = {a, w, -1, -1, -1, -1, acc};
        l.outputs = {out};
        m.d.layers.push_back(std::move(l));
        std::string log;
        const legacy_diff::Run run = legacy_diff::run_offload(m.d, m.inputs, &log);
        EXPECT_NE(run.result, 0) << c.name;
        EXPECT_EQ(run.failed_call, "oru_init") << c.name << ":\n" << log;
        const std::string line = "Layer 0: SUPERGEMM accumulator does not hold the product of " +
                                 std::to_string(c.N) + " x " + std::to_string(c.M) + " per batch";
        EXPECT_NE(log.find(line), std::string::npos) << c.name << ":\n" << log;
    }
}

// MATMUL of an activation [N, K] and a second model input stored [K, M],
// which both sides read as M rows of K values back to back. Rows of K that
// are whole 16-byte units run and give the host's bytes whatever M is; a
// row of K the cores would have to pad (K = 472 of s16 activations is read
// as 480) does not fit the packed rows and is refused when the model is
// loaded, instead of being read at a padded stride past the operand.
TEST(LegacyMatmulRows, SecondInputStoredKByMRunsOrIsRefusedAtLoad)
{
    struct Case {
        const char *name;
        uint32_t a_type, w_type;
        int32_t N, K, M;
        const char *refusal;  // nullptr: the host's bytes
    };
    const Case cases[] = {
        {"s16 x s8, N 31, K 472, M 112", kS16, kS8, 31, 472, 112,
         "wgt Keffective (480) in bytes must fit in row_stride 472"},
        {"s8 x s8, K 40, M 32", kS8, kS8, 8, 40, 32, "Keffective (48) in bytes must fit in row_stride 40"},
        {"s8 x s8, K 64, M 24 (stored rows of 24 bytes)", kS8, kS8, 8, 64, 24, nullptr},
        {"s8 x s8, K 32, M 40 (stored rows of 40 bytes)", kS8, kS8, 3, 32, 40, nullptr},
        {"s16 x s8, K 96, M 20", kS16, kS8, 7, 96, 20, nullptr},
    };
    for (const Case &c : cases) {
        std::mt19937_64 g(23);
        Model m;
        const int alim = c.a_type == kS16 ? 300 : 20, wlim = c.w_type == kS16 ? 300 : 20;
        const int16_t a = m.add(kActivation | kModelIn, {c.N, c.K}, c.a_type,
                                random_bytes(c.a_type, size_t(c.N) * c.K, -alim, alim, g));
        const int16_t w = m.add(kActivation | kModelIn, {c.K, c.M}, c.w_type,
                                random_bytes(c.w_type, size_t(c.M) * c.K, -wlim, wlim, g));
        const int16_t out = m.add(kActivation | kModelOut, {c.N, c.M}, kS32);
        mw::LayerSpec l;
        l.type = 17;
        l.inputs = {a, w};
        l.outputs = {out};
        m.d.layers.push_back(std::move(l));
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.d, m.inputs);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.host.result, 0) << c.name << " host " << p.host.failed_call;
        if (c.refusal != nullptr) {
            EXPECT_NE(p.offload.result, 0) << c.name;
            EXPECT_EQ(p.offload.failed_call, "oru_init") << c.name;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << c.name << ":\n" << log;
            continue;
        }
        EXPECT_EQ(p.offload.result, 0) << c.name << " offload " << p.offload.failed_call << ":\n" << log;
        EXPECT_EQ(p.offload.offloaded, 1u) << c.name;
        EXPECT_TRUE(p.host.outputs == p.offload.outputs && !p.host.outputs.empty()) << c.name;
    }
}

}  // namespace gemm_reach
