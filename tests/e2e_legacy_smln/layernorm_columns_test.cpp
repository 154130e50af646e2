// Layer norms whose scaling job reads a per-column vector over long rows: an
// element-wise node with beta (or gamma) over several rows holds at most 512
// columns, and a row job must be one node. Such a layer is either built (a
// single row, rows of at most 512, or gamma splitting the columns) and gives
// the host's bytes, or refused at oru_init with the reason, never later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy_diff.h"
#include "row_model.h"

namespace ln_columns {

using namespace smln;

std::vector<uint8_t> random_rows(uint32_t count, uint32_t type, uint64_t seed, int lo, int hi)
{
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(count * elem_bytes(type));
    for (uint32_t i = 0; i < count; ++i) {
        const int x = lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo + 1));
        if (elem_bytes(type) == 1) v[i] = static_cast<uint8_t>(x);
        else v[2 * i] = static_cast<uint8_t>(x), v[2 * i + 1] = static_cast<uint8_t>(x >> 8);
    }
    return v;
}

RowModel layernorm(int32_t R, int32_t K, uint32_t type, int8_t shift_m, bool gamma, bool beta)
{
    Layernorm_Offline r{};
    r.axis = 1;
    r.shift_m = shift_m;
    r.shift_square = 2;
    r.inv_m = static_cast<uint16_t>(std::min<uint32_t>(0xFFFFu, (1u << shift_m) / static_cast<uint32_t>(K)));
    r.scale_requant = 1;
    r.shift_requant = type == kS8 ? 10 : 6;
    RowModel m;
    m.layer_type = kLayerLayernorm;
    m.dims = {R, K};
    m.in_type = m.out_type = type;
    if (gamma) {
        r.shift_gamma = 8;
        for (int32_t k = 0; k < K; ++k) m.gamma.push_back(static_cast<int16_t>(128 + 32 * (k % 5)));
    }
    if (beta)
        for (int32_t k = 0; k < K; ++k) m.beta.push_back((k % 4 - 2) * 64);
    m.record.resize(sizeof(r));
    std::memcpy(m.record.data(), &r, sizeof(r));
    return m;
}

struct Case {
    int32_t R, K;
    uint32_t type;
    int8_t shift_m;
    bool gamma, beta;
    bool refused;
};

// The host runs gamma as one value per column; the accelerator's model
// carries it as {mean 0, scale} pairs.
TEST(LayernormColumns, PerColumnVectorOverLongRowsIsRefusedAtInitOrMatchesHost)
{
    const Case cases[] = {
        {40, 1184, kS16, 23, false, true, true},    // the reported layer: 20 rows per job
        {40, 1184, kS16, 18, false, true, true},
        {40, 528, kS8, 18, false, true, true},      // just past one block
        {2, 1184, kS16, 23, false, true, true},     // two rows already share a node
        {40, 512, kS16, 23, false, true, false},    // one block: one node
        {40, 1184, kS16, 23, false, false, false},  // no per-column vector
        {40, 1184, kS16, 23, true, true, false},    // gamma splits the columns
        {40, 1184, kS16, 23, true, false, false},
        {1, 1184, kS16, 23, false, true, false},    // a single row: no column limit
        {1, 2048, kS8, 18, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.R << " x " << c.K << (c.type == kS16 ? " s16" : " s8") << " shift_m "
                                        << int(c.shift_m) << (c.gamma ? " gamma" : "") << (c.beta ? " beta" : ""));
        RowModel m = layernorm(c.R, c.K, c.type, c.shift_m, c.gamma, c.beta);
        m.gamma_pairs = c.gamma;
        RowModel host = m;
        host.gamma_pairs = false;
        const uint32_t n = static_cast<uint32_t>(c.R * c.K);
        const auto in = c.type == kS16 ? random_rows(n, kS16, n, -3000, 3000) : random_rows(n, kS8, n, -48, 48);
        const legacy_diff::Run h = legacy_diff::run_model(mw::write_model(row_model_desc(host)).bytes, {in});
        ASSERT_EQ(h.result, 0) << h.failed_call;
        std::string log;
        const legacy_diff::Run off = legacy_diff::run_offload(row_model_desc(m), {in}, &log);
        if (c.refused) {
            EXPECT_NE(off.result, 0);
            EXPECT_EQ(off.failed_call, "oru_init") << log;
            const std::string line = "ERR layernorm: beta over rows of " + std::to_string(c.K) + " columns";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            EXPECT_NE(log.find("at most 512 columns"), std::string::npos) << log;
            EXPECT_EQ(log.find("row jobs took"), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(off.result, 0) << off.failed_call << "\n" << log;
        EXPECT_EQ(off.offloaded, 1u);
        ASSERT_EQ(off.outputs.size(), 1u);
        ASSERT_EQ(h.outputs[0].size(), off.outputs[0].size());
        size_t differing = 0;
        for (size_t i = 0; i < h.outputs[0].size(); ++i) differing += h.outputs[0][i] != off.outputs[0][i];
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace ln_columns
