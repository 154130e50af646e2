// The output serving as a fused layer's 32-bit accumulator: a host layer
// given no accumulator and an s32 output computes its main operation into
// the output and runs the post-processing chain over it in place. Each fused
// type with an accumulator runs here through the runtime in that form and in
// its twin, the same layer with an s8 output and an accumulator of its own.
// Both requantise the same sums; the twin's values are the in-place form's
// clipped to the s8 range, and every in-place byte is written. With inline
// pooling the operators do not compute in place: refused with their lines.
// An accumulator placed over the layer's data input is refused at apply.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conv_models.h"
#include "family_models.h"
#include "oru_op_superelem.h"

namespace {

using namespace convmodels;

struct Built {
    mw::ModelDesc desc;
    std::vector<std::vector<uint8_t>> inputs;
    uint32_t acc_position;  // the layer's input that is its accumulator
};

Built family(uint32_t type, uint32_t pool_mode, uint32_t seed)
{
    FamilyLayer l;
    l.type = type;
    l.cin = 8, l.cout = 8, l.h = 5, l.w = 6;
    l.kh = 3, l.kw = 3;
    if (type == 80) l.kh = 2, l.kw = 2, l.sh = 2, l.sw = 2;
    l.pool_mode = pool_mode;
    const FamilyModels m = family_models(l, seed);
    return {m.host, {m.host_input}, type == 81 || type == 82 ? 5u : 6u};
}

// [1, 8, 4, 6] s8 A op a [1, 8, 4, 6] s8 constant B, with a bias.
Built elementwise(uint32_t type, uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<int32_t> dims = {1, 8, 4, 6};
    Builder b;
    const int16_t a = b.port_in(dims, kS8);
    const int16_t bb = b.constant(dims, kS8, random_values(count(dims), kS8, -100, 100, g), kFormNwhc);
    std::vector<int32_t> bias(8);
    for (auto &v : bias) v = static_cast<int32_t>(g() % 201) - 100;
    const int16_t bs = b.constant({8}, kS32, s32_bytes(bias));
    const int16_t acc = b.scratch(dims, kS32);
    const int16_t out = b.port_out(dims, kS8);
    // Sums and differences within 300, products shifted by 2 within 2600,
    // minima and maxima within 200: requantised into about [-100, 100].
    SuperLayerProps p = quant_props(64, type == 79 ? 11 : (type == 77 || type == 78 ? 8 : 7), 2);
    p.cu_out_r_shift = type == 79 ? 2 : 0;
    return {b.finish(type, bytes_of(&p, sizeof(p)), {a, bb, bs, -1, -1, -1, acc}, {out}),
            {random_values(count(dims), kS8, -100, 100, g)},
            6};
}

// [6, 16] s8 activation times a [5, 16] s8 constant weight, with a bias.
Built gemm(uint32_t seed)
{
    std::mt19937 g(seed);
    Builder b;
    const int16_t a = b.port_in({6, 16}, kS8, 0, 0x43210);
    const int16_t w = b.constant({5, 16}, kS8, random_values(80, kS8, -60, 60, g));
    std::vector<int32_t> bias(5);
    for (auto &v : bias) v = static_cast<int32_t>(g() % 2001) - 1000;
    const int16_t bs = b.constant({5}, kS32, s32_bytes(bias));
    const int16_t acc = b.scratch({6, 5}, kS32, 0x43210);
    const int16_t out = b.port_out({6, 5}, kS8, 0, 0x43210);
    const SuperLayerProps p = quant_props(64, 14, 1);  // sums of 16 products within 96000
    return {b.finish(76, bytes_of(&p, sizeof(p)), {a, w, bs, -1, -1, -1, acc}, {out}),
            {random_values(96, kS8, -100, 100, g)},
            6};
}

// [1, 8, 5, 6] s8 widened and requantised, with a bias of 8.
Built directpp(uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<int32_t> dims = {1, 8, 5, 6};
    Builder b;
    const int16_t x = b.port_in(dims, kS8);
    std::vector<int32_t> bias(8);
    for (auto &v : bias) v = static_cast<int32_t>(g() % 201) - 100;
    const int16_t bs = b.constant({8}, kS32, s32_bytes(bias));
    const int16_t acc = b.scratch(dims, kS32);
    const int16_t out = b.port_out(dims, kS8);
    const SuperLayerProps p = quant_props(64, 6, 5);
    return {b.finish(74, bytes_of(&p, sizeof(p)), {x, bs, -1, -1, -1, acc}, {out}),
            {random_values(count(dims), kS8, -127, 127, g)},
            5};
}

// [1, 8, 6, 4] s8 resampled to 11 positions along H.
Built superscale(uint32_t seed)
{
    std::mt19937 g(seed);
    SuperScale_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.props = quant_props(64, 12, 0);
    rec.scale_ratio = static_cast<uint32_t>((int64_t(6 - 1) * 65536) / (11 - 1));
    rec.accumulator_init_value = 0x8000;
    rec.scaling_mode = SUPERSCALE_HORIZONTAL;
    Builder b;
    const int16_t x = b.port_in({1, 8, 6, 4}, kS8);
    const int16_t wt = b.constant({16, 1, 4, 1}, kS8, random_values(64, kS8, -40, 100, g), kFormNwhc);
    const int16_t acc = b.scratch({1, 8, 11, 4}, kS32);
    const int16_t out = b.port_out({1, 8, 11, 4}, kS8);
    return {b.finish(84, bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16),
                     {x, wt, -1, -1, -1, -1, acc}, {out}),
            {random_values(8 * 6 * 4, kS8, -128, 127, g)},
            6};
}

// The layer with 2x1 average pooling inline (props at the start of the
// record body): the output has half the accumulator's rows.
Built pooled(Built b)
{
    mw::LayerSpec &l = b.desc.layers[0];
    SuperLayerProps p;
    std::memcpy(&p, l.body.data(), sizeof(p));
    p.mode_bits = superlayer_props_make_mode_bits(superlayer_props_dequant_mode(&p), superlayer_props_quant_en(&p),
                                                  superlayer_props_activation_type(&p), INLINE_POOL_2x1_AVGPOOL);
    std::memcpy(l.body.data(), &p, sizeof(p));
    mw::TensorSpec &out = b.desc.tensors[static_cast<size_t>(l.outputs[0])];
    out.dims[out.dims.size() - 2] /= 2;
    out.size /= 2;
    return b;
}

// The model with its output s32 (placed past every scratch tensor) and
// without its accumulator.
mw::ModelDesc in_place(mw::ModelDesc d, uint32_t acc_position)
{
    mw::LayerSpec &l = d.layers[0];
    mw::TensorSpec &out = d.tensors[static_cast<size_t>(l.outputs[0])];
    out.data_type = kS32;
    out.min = -32768, out.max = 32767;
    out.size = count(out.dims) * 4;
    out.mem_offset = (d.scratch_mem_size + 63) / 64 * 64;
    d.scratch_mem_size = (out.mem_offset + out.size + 63) / 64 * 64;
    l.inputs[acc_position] = -1;
    return d;
}

struct Row {
    const char *name;
    std::function<Built()> build;
    // Null: the in-place form gives its twin's values. Else the in-place
    // form is refused at oru_apply with these lines.
    const char *refused_line;
};

std::vector<Row> fused_rows()
{
    return {
        {"DIRECTPP (74)", [] { return directpp(11); }, nullptr},
        {"SUPERCONV_v5 (75)", [] { return family(75, 0, 12); }, nullptr},
        {"SUPERGEMM_v5 (76)", [] { return gemm(13); }, nullptr},
        {"SUPERADD_v5 (77)", [] { return elementwise(77, 14); }, nullptr},
        {"SUPERSUB_v5 (78)", [] { return elementwise(78, 15); }, nullptr},
        {"SUPERMUL_v5 (79)", [] { return elementwise(79, 16); }, nullptr},
        {"SUPERDECONV_v5 (80)", [] { return family(80, 0, 17); }, nullptr},
        {"SUPERAVGPOOL_v5 (81)", [] { return family(81, 0, 18); }, nullptr},
        {"SUPERMAXPOOL_v5 (82)", [] { return family(82, 0, 19); }, nullptr},
        {"SUPERSCALE (84)", [] { return superscale(20); }, nullptr},
        {"SUPERMIN (86)", [] { return elementwise(86, 21); }, nullptr},
        {"SUPERMAX (87)", [] { return elementwise(87, 22); }, nullptr},
        // Inline pooling reads the quantised values back from the accumulator
        // into a smaller output: the types that pool inline need an
        // accumulator of their own (the others refuse inline pooling in any form).
        {"DIRECTPP (74) pooled", [] { return pooled(directpp(23)); },
         "Output32 tensor is null.\nlayer init failed, ret = 1, type = 74, index = 0\n"},
        {"SUPERCONV_v5 (75) pooled", [] { return family(75, INLINE_POOL_2x1_AVGPOOL, 24); },
         "output32 is empty\nUnsupported superlayer.\nlayer init failed, ret = 1, type = 75, index = 0\n"},
        {"SUPERDECONV_v5 (80) pooled", [] { return family(80, INLINE_POOL_2x1_AVGPOOL, 25); },
         "output32 is empty\nUnsupported superlayer.\nlayer init failed, ret = 1, type = 80, index = 0\n"},
        {"SUPERSCALE (84) pooled", [] { return pooled(superscale(26)); },
         "output32 is null for not offloaded op.\nlayer init failed, ret = 1, type = 84, index = 0\n"},
    };
}

TEST(OutputAccumulator, EveryFusedTypeRunsWithItsOutputAsTheAccumulator)
{
    for (const Row &r : fused_rows()) {
        const Built b = r.build();
        const std::vector<uint8_t> apart = mw::write_model(b.desc).bytes;
        const std::vector<uint8_t> own = mw::write_model(in_place(b.desc, b.acc_position)).bytes;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(r.name) + ", init flags " + std::to_string(flags));
            legacy_diff::Console console;
            const legacy_diff::Run run = legacy_diff::run_model(own, b.inputs, 1, flags, 0xA5);
            const std::string printed = console.finish();
            if (r.refused_line != nullptr) {
                EXPECT_NE(run.result, 0);
                EXPECT_EQ(run.failed_call, "oru_apply");
                EXPECT_NE(printed.find(r.refused_line), std::string::npos) << printed;
                continue;
            }
            ASSERT_EQ(run.result, 0) << run.failed_call << "\n" << printed;
            const legacy_diff::Run twin = legacy_diff::run_model(apart, b.inputs, 1, flags, 0x5C);
            ASSERT_EQ(twin.result, 0) << twin.failed_call;
            ASSERT_EQ(run.outputs.size(), 1u);
            ASSERT_EQ(twin.outputs.size(), 1u);
            const std::vector<uint8_t> &wide = run.outputs[0], &narrow = twin.outputs[0];
            ASSERT_EQ(wide.size(), 4 * narrow.size());
            EXPECT_EQ(run.past_writes, 0u);
            size_t wrong = 0, inside = 0, filled = 0;
            for (size_t i = 0; i < narrow.size(); ++i) {
                int32_t v;
                std::memcpy(&v, wide.data() + 4 * i, 4);
                filled += v == static_cast<int32_t>(0xA5A5A5A5u);
                inside += v > -128 && v < 127;
                const int32_t clipped = v < -128 ? -128 : (v > 127 ? 127 : v);
                if (static_cast<int8_t>(narrow[i]) != clipped && wrong++ < 5) {
                    ADD_FAILURE() << "element " << i << ": in place " << v << ", twin "
                                  << int(static_cast<int8_t>(narrow[i]));
                }
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(filled, 0u);
            // Most values lie inside the s8 range, where the two forms must agree exactly.
            EXPECT_GT(inside, narrow.size() / 2);
            EXPECT_GT(std::set<uint8_t>(narrow.begin(), narrow.end()).size(), 8u);
        }
    }
}

// The same layers (s8 output) with their accumulator placed on the bytes
// of their data input: the layer would overwrite its input while it reads
// it. Refused at oru_apply with the positions.
TEST(OutputAccumulator, AnAccumulatorOverTheDataInputIsRefusedForEveryFusedType)
{
    for (const Row &r : fused_rows()) {
        if (r.refused_line != nullptr) continue;
        Built b = r.build();
        const mw::LayerSpec &l = b.desc.layers[0];
        const int16_t acc = l.inputs[b.acc_position], in = l.inputs[0];
        b.desc.tensors[static_cast<size_t>(acc)].mem_offset = b.desc.tensors[static_cast<size_t>(in)].mem_offset;
        const std::vector<uint8_t> over = mw::write_model(b.desc).bytes;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(r.name) + ", init flags " + std::to_string(flags));
            legacy_diff::Console console;
            const legacy_diff::Run run = legacy_diff::run_model(over, b.inputs, 1, flags, 0xA5);
            const std::string printed = console.finish();
            EXPECT_EQ(run.result, ORU_INVALID_MODEL);
            EXPECT_EQ(run.failed_call, "oru_apply");
            const std::string line = "Layer 0 (type " + std::to_string(l.type) + "): its input " +
                                     std::to_string(b.acc_position) + " (tensor " + std::to_string(acc) +
                                     "), which it writes, and its input 0 (tensor " + std::to_string(in) +
                                     ") share bytes, which the layer cannot compute in place\n";
            EXPECT_NE(printed.find(line), std::string::npos) << printed;
        }
    }
}

}  // namespace
