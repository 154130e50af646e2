// A GEMM layer whose activation is an intermediate of the scratch buffer,
// run again after the caller gives a new scratch buffer and new
// port buffers: every layer's buffers are bound again, and each run after the
// move must give the host's bytes exactly as the run before it.
#include <gtest/gtest.h>

#include <random>

#include "../e2e_legacy_elemwise/elemwise_models.h"
#include "gemm_models.h"

namespace gemm_models {

namespace {

namespace ld = legacy_diff;

struct ChainCase {
    const char *name;
    int32_t N, K, M;  // X {N,K} + B -> mid {N,K}; mid x W {M,K} -> out {N,M}
};

// X + B -> mid (8-bit, in scratch) on the host, then the offloaded GEMM
// mid x W -> out (model output): the GEMM's activation lies in the scratch
// buffer, so a new scratch buffer moves it.
mw::ModelDesc chain_model(const ChainCase &c, std::vector<std::vector<uint8_t>> *inputs)
{
    namespace em = elemwise_models;
    std::mt19937_64 g(0x5EED + static_cast<uint64_t>(c.N * 131 + c.K));
    Builder b;
    b.d.model_name = c.name;
    const int16_t x = b.add(tensor(kFlagActivation | kFlagModelInput, {c.N, c.K}, kS8),
                            encode(kS8, random_ints(size_t(c.N) * c.K, -60, 60, g)));
    const int16_t bx = b.add(tensor(kFlagConstant, {c.N, c.K}, kS8),
                             encode(kS8, random_ints(size_t(c.N) * c.K, -60, 60, g)));
    const int16_t acc0 = b.add(tensor(kFlagActivation, {c.N, c.K}, kS32));
    const int16_t m = b.add(tensor(kFlagActivation, {c.N, c.K}, kS8));
    const GemmCase l1{"gemm", kS8, kS8, kS8, {}, c.N, c.K, c.M, false, true, 0, 0, Act::kNone, true, false};
    const int16_t w = b.add(tensor(kFlagConstant, {c.M, c.K}, kS8),
                            encode(kS8, random_ints(size_t(c.M) * c.K, -128, 127, g)));
    const int16_t bias = b.add(tensor(kFlagConstant, {c.M}, kS32), encode(kS32, random_ints(size_t(c.M), -3000, 3000, g)));
    const int16_t acc1 = b.add(tensor(kFlagActivation, {c.N, c.M}, kS32));
    const int16_t out = b.add(tensor(kFlagActivation | kFlagModelOutput, {c.N, c.M}, kS8));
    mw::LayerSpec first;
    first.type = em::ADD;
    first.body = em::props_of(em::Case{"add", em::ADD, kS8, kS8, kS8, {c.N, c.K}});
    first.inputs = {x, bx, -1, -1, -1, -1, acc0};
    first.outputs = {m};
    mw::LayerSpec second;
    second.type = kLayerSuperGemm;
    second.body = props_bytes(l1, quant_shift(l1));
    second.inputs = {m, w, bias, -1, -1, -1, acc1};
    second.outputs = {out};
    b.d.layers.push_back(std::move(first));
    b.d.layers.push_back(std::move(second));
    *inputs = b.inputs;
    return b.d;
}

// Four executions; the caller moves every buffer before the second and the
// third. Each side fills its outputs with its own two bytes in turn.
ld::RunHooks moving_hooks(int fill_a, int fill_b)
{
    ld::RunHooks h;
    h.output_fill = [fill_a, fill_b](int e) { return e % 2 == 0 ? fill_a : fill_b; };
    h.move_buffers = [](int e) { return e == 1 || e == 2; };
    h.buffer_fill = 0x3C;
    return h;
}

}  // namespace

TEST(GemmMovedBuffers, ScratchActivationGivesHostBytesAfterMove)
{
    const ChainCase cases[] = {
        {"8 rows of 64, 32 columns", 8, 64, 32},
        {"5 rows of 96, 16 columns", 5, 96, 16},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> inputs;
        const mw::ModelDesc host = chain_model(c, &inputs);
        const std::vector<uint8_t> host_bytes = mw::write_model(host).bytes;
        const std::vector<uint8_t> off_bytes =
            mw::write_model(ld::offload_form(host, [](const mw::LayerSpec &l) { return l.type == kLayerSuperGemm; })).bytes;
        ASSERT_FALSE(host_bytes.empty());
        ASSERT_FALSE(off_bytes.empty());
        ld::Console con;
        const ld::Run h = ld::run_model(host_bytes, inputs, 4, 0, moving_hooks(ld::kHostOutputFill, 0x11));
        const ld::Run o = ld::run_model(off_bytes, inputs, 4, 0, moving_hooks(ld::kOffloadOutputFill, 0x82));
        const std::string log = con.finish();
        ASSERT_EQ(h.result, 0) << h.failed_call << "\n" << log;
        ASSERT_EQ(o.result, 0) << o.failed_call << "\n" << log;
        EXPECT_EQ(o.offloaded, 1u);
        ASSERT_EQ(h.outputs.size(), 4u);
        ASSERT_EQ(o.outputs.size(), 4u);
        EXPECT_GT(std::set<uint8_t>(h.outputs[0].begin(), h.outputs[0].end()).size(), 3u);
        for (size_t e = 0; e < 4; ++e) {
            EXPECT_EQ(h.outputs[e], h.outputs[0]) << "host execution " << e;
            EXPECT_EQ(o.outputs[e], h.outputs[0]) << "offload execution " << e;
        }
        EXPECT_EQ(h.past_writes + o.past_writes, 0u);
    }
}

}  // namespace gemm_models
