// A seeded sweep of one-layer models of several accelerator types (fused
// GEMM, GRU, layer normalisation, fused multiply, average pool), each with
// one word of its layer record or one dim of one of its tensors set to a
// limit, the same change made to the host model and to its accelerator form.
// The two paths must give one verdict: both refuse the model (the offload
// form at load), or both run it to the same bytes (average pools round
// differently by design and are held to the verdict only). A tensor's
// recorded size is left as made, as a changed word leaves it.
// LEGACY_SWEEP_SEEDS sets the cases per family (a short slice in CI); each
// family prints its counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "elemwise_models.h"
#include "family_models.h"
#include "gemm_models.h"
#include "legacy_exact.h"
#include "rnn_models.h"
#include "row_model.h"

namespace word_limits {

namespace mw = oru_model_writer;
using convmodels::FamilyModels;
using convmodels::FamilyOutcome;

enum class Family { kSuperGemm, kGru, kLayerNorm, kMul, kAveragePool, kLstm };

const char *family_name(Family f)
{
    switch (f) {
    case Family::kSuperGemm: return "fused GEMM";
    case Family::kGru: return "GRU";
    case Family::kLayerNorm: return "layer normalisation";
    case Family::kMul: return "fused multiply";
    case Family::kAveragePool: return "average pool";
    case Family::kLstm: return "LSTM";
    }
    return "";
}

std::vector<uint8_t> random_s8(size_t n, std::mt19937 &g)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(static_cast<int>(g() % 97) - 48);
    return v;
}

// The family's layer with sound parameters drawn from `g`: its host form and
// its accelerator form (the same but for the pools' channel-sliced input).
FamilyModels base_models(Family f, std::mt19937 &g)
{
    auto pick = [&](std::initializer_list<int32_t> v) { return *(v.begin() + g() % v.size()); };
    FamilyModels m;
    switch (f) {
    case Family::kSuperGemm: {
        using namespace gemm_models;
        const GemmCase c{"gemm", kS8, kS8, kS8, {}, pick({4, 8, 16}), pick({16, 32, 64}), pick({8, 16, 32}),
                         false, true, 0, 0, Act::kNone, true, false};
        std::mt19937_64 g64(g());
        std::vector<std::vector<uint8_t>> inputs;
        m.host = supergemm_model(c, g64, &inputs);
        m.host_input = inputs.at(0);
        break;
    }
    case Family::kGru:
    case Family::kLstm: {
        rnn_models::Case c{"rnn", f == Family::kLstm, g() % 2 == 0, g() % 2 == 0, pick({2, 4}), g()};
        m.host = rnn_models::model(c);
        m.host_input = rnn_models::seeded_input(c);
        break;
    }
    case Family::kLayerNorm: {
        using namespace smln;
        const int32_t rows = pick({4, 16, 64}), K = pick({16, 32, 64});
        Layernorm_Offline r{};
        r.axis = 1;
        r.shift_m = 18;
        r.shift_square = 0;
        r.inv_m = static_cast<uint16_t>((1u << 18) / static_cast<uint32_t>(K));
        r.scale_requant = 1;
        r.shift_requant = 10;
        RowModel rm;
        rm.layer_type = kLayerLayernorm;
        rm.dims = {rows, K};
        rm.in_type = rm.out_type = kS8;
        rm.record = record_bytes(r);
        m.host = row_model_desc(rm);
        m.host_input = random_s8(static_cast<size_t>(rows) * K, g);
        break;
    }
    case Family::kMul: {
        using namespace elemwise_models;
        Case c;
        c.name = "mul";
        c.kind = MUL;
        // s16 products requantised into s8, as the family's exactness sweep
        // draws them.
        c.a_type = c.b_type = S16;
        c.out_type = S8;
        c.dims = {pick({1, 2}), pick({4, 16}), pick({16, 32})};
        c.scalar_b = g() % 3 == 0;
        c.quant_scale = static_cast<int16_t>(1 + g() % 7);
        c.quant_shift = static_cast<int8_t>(22 + g() % 3);
        c.seed = static_cast<int32_t>(g() % 1000);
        Model mm = make_model(c);
        m.host = mm.desc;
        m.host_input = mm.inputs.at(0);
        break;
    }
    case Family::kAveragePool: {
        convmodels::FamilyLayer l;
        l.type = 81;
        l.cin = pick({8, 16});
        l.h = 3 + static_cast<int32_t>(g() % 8), l.w = 3 + static_cast<int32_t>(g() % 8);
        l.kh = pick({1, 2, 3}), l.kw = pick({1, 2, 3});
        l.sh = pick({1, 2}), l.sw = pick({1, 2});
        return convmodels::family_models(l, static_cast<uint32_t>(g()));
    }
    }
    m.offload = m.host;
    m.offload_input = m.host_input;
    return m;
}

// One change made to both forms: a record word (after the head) set to a
// limit, the fused types' inline pooling mode set in their props, or one dim
// of one of the layer's tensors (by its place in the layer's I/O) set to a
// limit.
struct Change {
    enum Kind { kRecordWord, kPoolingMode, kTensorDim } kind = kRecordWord;
    size_t word = 0;
    uint32_t value = 0;
    bool output = false;
    size_t position = 0, dim = 0;
    std::string describe() const
    {
        char b[96];
        if (kind == kRecordWord) std::snprintf(b, sizeof b, "record word %zu = 0x%x", word, value);
        if (kind == kPoolingMode) std::snprintf(b, sizeof b, "inline pooling mode %u", value);
        if (kind == kTensorDim)
            std::snprintf(b, sizeof b, "%s %zu dim %zu = %d", output ? "output" : "input", position, dim,
                          static_cast<int32_t>(value));
        return b;
    }
};

Change draw_change(Family f, const mw::ModelDesc &d, std::mt19937 &g)
{
    const mw::LayerSpec &l = d.layers.at(0);
    Change c;
    const uint32_t roll = static_cast<uint32_t>(g() % 8);
    if ((f == Family::kSuperGemm || f == Family::kMul) && roll < 2) {
        c.kind = Change::kPoolingMode;
        c.value = 1 + static_cast<uint32_t>(g() % 7);
        return c;
    }
    if (roll < 5 && l.body.size() >= 4) {
        const uint32_t limits[] = {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u, 0x100u, 0u, 0x8000u, 0xFFFF8000u};
        c.kind = Change::kRecordWord;
        c.word = static_cast<size_t>(g() % (l.body.size() / 4));
        c.value = limits[g() % 8];
        return c;
    }
    // A tensor the layer names, and one of its dims.
    std::vector<std::pair<bool, size_t>> named;
    for (size_t i = 0; i < l.inputs.size(); ++i)
        if (l.inputs[i] >= 0) named.emplace_back(false, i);
    for (size_t i = 0; i < l.outputs.size(); ++i)
        if (l.outputs[i] >= 0) named.emplace_back(true, i);
    const auto [output, position] = named.at(g() % named.size());
    const int16_t id = output ? l.outputs[position] : l.inputs[position];
    const size_t ndim = d.tensors.at(static_cast<size_t>(id)).dims.size();
    const int32_t limits[] = {0, 1, 1, 2, 3, 0x7FFFFFFF, -1, 0x10000};
    c.kind = Change::kTensorDim;
    c.output = output;
    c.position = position;
    c.dim = ndim == 0 ? 0 : static_cast<size_t>(g() % ndim);
    c.value = static_cast<uint32_t>(limits[g() % 8]);
    return c;
}

void apply(const Change &c, mw::ModelDesc *d)
{
    mw::LayerSpec &l = d->layers.at(0);
    switch (c.kind) {
    case Change::kRecordWord:
        if (c.word * 4 + 4 <= l.body.size()) std::memcpy(l.body.data() + c.word * 4, &c.value, 4);
        break;
    case Change::kPoolingMode: {
        // The props begin the body of the fused types' records.
        uint16_t bits = 0;
        const size_t at = offsetof(SuperLayerProps, mode_bits);
        std::memcpy(&bits, l.body.data() + at, 2);
        bits = static_cast<uint16_t>((bits & ~(0x7u << 7)) | (c.value << 7));
        std::memcpy(l.body.data() + at, &bits, 2);
        break;
    }
    case Change::kTensorDim: {
        const int16_t id = c.output ? l.outputs.at(c.position) : l.inputs.at(c.position);
        std::vector<int32_t> &dims = d->tensors.at(static_cast<size_t>(id)).dims;
        if (c.dim < dims.size()) dims[c.dim] = static_cast<int32_t>(c.value);
        break;
    }
    }
}

TEST(LegacyWordLimits, OneWordOrDimAtALimitGivesOneVerdictOnBothPaths)
{
    const int per_family = legacy_diff::sweep_seeds(24);
    const Family families[] = {Family::kSuperGemm, Family::kGru,         Family::kLayerNorm,
                               Family::kMul,       Family::kAveragePool, Family::kLstm};
    std::string report;
    for (Family f : families) {
        convmodels::FamilyTally tally;
        std::mt19937 g(0x5EED0000u + static_cast<uint32_t>(f) * 104729u);
        for (int i = 0; i < per_family; ++i) {
            FamilyModels m = base_models(f, g);
            ASSERT_EQ(m.host.layers.size(), 1u);
            const Change c = draw_change(f, m.host, g);
            apply(c, &m.host);
            apply(c, &m.offload);
            SCOPED_TRACE(std::string(family_name(f)) + " case " + std::to_string(i) + ": " + c.describe());
            testing::internal::CaptureStdout();
            const FamilyOutcome o = convmodels::run_family_models(m);
            const std::string host_log = testing::internal::GetCapturedStdout();
            tally.add(o);
            EXPECT_EQ(o.host.past_writes, 0u);
            EXPECT_EQ(o.offload.past_writes, 0u) << o.log;
            EXPECT_NE(o.kind, FamilyOutcome::kRefusedLater) << o.offload.failed_call << "\n" << o.log;
            const bool offload_ran = o.kind == FamilyOutcome::kIdentical || o.kind == FamilyOutcome::kDiffering;
            if (o.host.result != 0) {
                EXPECT_FALSE(offload_ran) << "the host refuses at " << o.host.failed_call
                                          << ", the offload form runs\n"
                                          << host_log;
            }
            if (offload_ran && f != Family::kAveragePool) {
                EXPECT_EQ(o.kind, FamilyOutcome::kIdentical) << o.differing << " bytes differ\n" << host_log;
            }
        }
        report += tally.line(family_name(f)) + "\n";
    }
    std::printf("%s", report.c_str());
}

// The changes the sweep found run on one path only, each made once to a
// sound layer of its family: both paths refuse the model.
TEST(LegacyWordLimits, ChangesOnePathRanAreRefusedOnBoth)
{
    struct Point {
        const char *name;
        Family family;
        Change change;
        bool laid_out = false;  // the changed tensor's recorded size follows its dims
        uint32_t lstm_dirs = 0;  // LSTM: the direction bits of the record's parameters instead
    };
    auto word = [](size_t w, uint32_t v) {
        Change c;
        c.word = w, c.value = v;
        return c;
    };
    auto pooling = [](uint32_t mode) {
        Change c;
        c.kind = Change::kPoolingMode, c.value = mode;
        return c;
    };
    auto dim = [](bool output, size_t position, size_t d, int32_t v) {
        Change c;
        c.kind = Change::kTensorDim, c.output = output, c.position = position, c.dim = d;
        c.value = static_cast<uint32_t>(v);
        return c;
    };
    const Point points[] = {
        {"GEMM asking for average pooling", Family::kSuperGemm, pooling(2)},
        {"multiply asking for max pooling", Family::kMul, pooling(6)},
        // The GRU record's flags word: both directions over one direction's weights.
        {"GRU flags of both directions", Family::kGru, word(4, 0xFFFFFFFFu)},
        // x of one step, Y of the case's steps (two at least): Y's second
        // slot would be written by no step.
        {"GRU input of one step", Family::kGru, dim(false, 0, 0, 1)},
        {"LSTM input of one step", Family::kLstm, dim(false, 0, 0, 1)},
        {"LSTM flags of both directions", Family::kLstm, Change{}, false, 3},
        {"layer norm output of one column", Family::kLayerNorm, dim(true, 0, 1, 1)},
        {"layer norm output of one column, laid out for it", Family::kLayerNorm, dim(true, 0, 1, 1), true},
        {"layer norm output of no column, laid out for it", Family::kLayerNorm, dim(true, 0, 1, 0), true},
    };
    for (const Point &p : points) {
        SCOPED_TRACE(p.name);
        std::mt19937 g(7);
        FamilyModels m = base_models(p.family, g);
        if (p.family == Family::kGru || p.family == Family::kLstm) {
            // At least two steps, so that a one-step input leaves Y a slot.
            ASSERT_GE(m.host.tensors.at(static_cast<size_t>(m.host.layers.at(0).outputs.at(0))).dims.at(0), 2);
        }
        for (mw::ModelDesc *d : {&m.host, &m.offload}) {
            if (p.lstm_dirs != 0) {
                // Bits 25 and 26 of the parameters word (record offset 20).
                std::vector<uint8_t> &body = d->layers.at(0).body;
                uint32_t params = 0;
                std::memcpy(&params, body.data() + 4, 4);
                params = (params & ~(0x3u << 25)) | (p.lstm_dirs << 25);
                std::memcpy(body.data() + 4, &params, 4);
                continue;
            }
            apply(p.change, d);
            if (!p.laid_out) continue;
            const mw::LayerSpec &l = d->layers.at(0);
            mw::TensorSpec &t =
                d->tensors.at(static_cast<size_t>(p.change.output ? l.outputs.at(p.change.position)
                                                                  : l.inputs.at(p.change.position)));
            uint32_t n = 1;
            for (int32_t v : t.dims) n *= static_cast<uint32_t>(v);
            t.size = n;  // s8
        }
        testing::internal::CaptureStdout();
        const FamilyOutcome o = convmodels::run_family_models(m);
        const std::string host_log = testing::internal::GetCapturedStdout();
        EXPECT_NE(o.host.result, 0) << host_log;
        EXPECT_EQ(o.kind, FamilyOutcome::kRefusedAtInit) << o.log;
        // One line says why: it names the layer, the tensor whose record no
        // longer fits its dims, or the model output left without bytes.
        EXPECT_TRUE(o.log.find("layer 0") != std::string::npos || o.log.find("Layer 0") != std::string::npos ||
                    o.log.find("Layernorm output holds") != std::string::npos ||
                    o.log.find("; its dims hold") != std::string::npos ||
                    o.log.find("spans no bytes") != std::string::npos)
            << o.log;
    }
}

}  // namespace word_limits
