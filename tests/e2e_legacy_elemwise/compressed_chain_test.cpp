// Two element-wise layers, ADD then SUB, whose middle tensor is flagged
// compressed: the ADD's nodes would write streams and the SUB's would decode
// them. Shapes whose bytes are no multiple of 16 and shapes of rows, 8- and
// 16-bit data. With the SUB on the cores, each model either gives the bytes
// of the same chain without the flag or is refused when it is loaded, with a
// line (a row's stream may need more room than the tensor leaves it); with
// the SUB on the host, which cannot decode streams, it is refused at oru_init
// with the line naming the tensor and the layer. Either way nothing is
// written past the caller's buffers. The flag used to give other bytes and
// a result of 0, or a refusal at oru_execute, depending on the data.
#include <gtest/gtest.h>

#include <string>

#include "elemwise_models.h"

namespace {

using namespace elemwise_models;

constexpr uint32_t kCompressed = 0x20000u;

struct Chain {
    mw::ModelDesc desc;  // host form
    std::vector<std::vector<uint8_t>> inputs;
};

// A -> ADD(B) -> mid -> SUB(C) -> out, B and C constants, every tensor of
// `type`, 32-bit accumulators between.
// With `mid_out`, mid is a model output too (port 1).
Chain chain(uint32_t type, std::vector<int32_t> dims, bool compressed_mid, uint32_t seed, bool mid_out = false)
{
    std::mt19937 g(seed);
    Chain c;
    mw::ModelDesc &d = c.desc;
    d.model_name = "add_sub";
    const uint32_t n = count_of(dims);
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, dims, type));  // 0: A
    d.tensors.push_back(tensor(kFlagConstant, dims, type));                      // 1: B
    mw::place_constant(d, d.tensors.back(), random_elems(type, n, g), 64);
    d.tensors.push_back(tensor(kFlagActivation, dims, S32));                                   // 2
    d.tensors.push_back(tensor(kFlagActivation | (compressed_mid ? kCompressed : 0) | (mid_out ? kFlagModelOutput : 0),
                               dims, type));  // 3: mid
    d.tensors.push_back(tensor(kFlagConstant, dims, type));                                    // 4: C
    mw::place_constant(d, d.tensors.back(), random_elems(type, n, g), 64);
    d.tensors.push_back(tensor(kFlagActivation, dims, S32));                                   // 5
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelOutput, dims, type));               // 6: out
    d.model_inputs = {0};
    d.model_outputs = {6};
    if (mid_out) d.model_outputs.push_back(3);
    mw::lay_out_scratch(d, {0, 2, 3, 5, 6}, 64);
    Case props;
    props.out_type = type;
    for (const auto &[kind, in, b, acc, out] : {std::tuple{ADD, 0, 1, 2, 3}, std::tuple{SUB, 3, 4, 5, 6}}) {
        mw::LayerSpec l;
        l.type = kind;
        props.kind = kind;
        l.body = props_of(props);
        l.inputs = {static_cast<int16_t>(in), static_cast<int16_t>(b), -1, -1, -1, -1, static_cast<int16_t>(acc)};
        l.outputs = {static_cast<int16_t>(out)};
        d.layers.push_back(std::move(l));
    }
    c.inputs = {random_elems(type, n, g)};
    return c;
}

TEST(CompressedChain, GivesThePlainChainsBytesOrIsRefusedAtLoad)
{
    const struct {
        uint32_t type;
        std::vector<int32_t> dims;
    } shapes[] = {
        {S8, {3, 33}}, {S8, {1, 100}}, {S8, {4, 32}}, {S8, {2, 48}},
        {S16, {40, 1}}, {S16, {3, 33}}, {S16, {4, 24}},
    };
    int refused = 0, same = 0;
    for (const auto &s : shapes) {
        for (uint32_t seed : {1u, 2u}) {
            const std::string name = std::string(s.type == S8 ? "s8 " : "s16 ") + std::to_string(s.dims[0]) + "x" +
                                     std::to_string(s.dims[1]) + " seed " + std::to_string(seed);
            SCOPED_TRACE(name);
            const Chain plain = chain(s.type, s.dims, false, seed), flagged = chain(s.type, s.dims, true, seed);
            std::string console;
            const legacy_diff::Run want = legacy_diff::run_offload(plain.desc, plain.inputs, &console, 0x5A);
            ASSERT_EQ(want.result, 0) << want.failed_call << "\n" << console;
            const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(plain.desc).bytes, plain.inputs, 1);
            ASSERT_EQ(host.result, 0);
            EXPECT_EQ(want.outputs, host.outputs) << "the plain chain on the cores differs from the host";

            // Both layers on the cores.
            std::string got_console;
            const legacy_diff::Run got = legacy_diff::run_offload(flagged.desc, flagged.inputs, &got_console, 0x5A);
            EXPECT_EQ(got.past_writes, 0u);
            if (got.result == 0) {
                EXPECT_EQ(got.outputs, want.outputs) << got_console;
                ++same;
            } else {
                EXPECT_TRUE(got.failed_call == "oru_init" || got.failed_call == "oru_apply")
                    << got.failed_call << "\n" << got_console;
                EXPECT_NE(got_console.find("compressed"), std::string::npos) << got_console;
                ++refused;
            }

            // The SUB on the host: it reads the streams as plain elements.
            const mw::ModelDesc host_reader =
                legacy_diff::offload_form(flagged.desc, [](const mw::LayerSpec &l) { return l.type == ADD; });
            legacy_diff::Console cap;
            const legacy_diff::Run hr = legacy_diff::run_model(mw::write_model(host_reader).bytes, flagged.inputs, 1);
            const std::string hr_console = cap.finish();
            EXPECT_EQ(hr.failed_call, "oru_init") << hr_console;
            EXPECT_NE(hr_console.find("Layer 1 (type 78) reads tensor 3, flagged compressed, as its input 0, which it "
                                      "takes as plain elements"),
                      std::string::npos)
                << hr_console;
            // And with both layers on the host: the ADD writes plain
            // elements, which the SUB reads as such.
            legacy_diff::Console cap2;
            const legacy_diff::Run hh = legacy_diff::run_model(mw::write_model(flagged.desc).bytes, flagged.inputs, 1);
            const std::string hh_console = cap2.finish();
            EXPECT_EQ(hh.result, 0) << hh.failed_call << "\n" << hh_console;
            EXPECT_EQ(hh.outputs, host.outputs);
        }
    }
    std::printf("compressed ADD->SUB chains: %d with the plain bytes, %d refused at load\n", same, refused);
}

// The ADD on the host writes mid, flagged compressed, in plain elements;
// the SUB reads it on the cores (or on the host). Mid alone, and mid as a
// model output too (the caller reads it). Under both init flags and two
// fills of the caller's buffers, every run gives the all-host chain's bytes
// without the flag, and the tensor information reports every port plain.
// The cores used to decode the host's plain bytes as streams: other bytes
// with a result of 0, or a failure at oru_execute, depending on the data.
TEST(CompressedChain, HostWrittenMiddleIsReadPlainByEveryReader)
{
    const struct {
        uint32_t type;
        std::vector<int32_t> dims;
    } shapes[] = {{S8, {2, 64}}, {S8, {3, 33}}, {S16, {4, 24}}};
    for (const auto &s : shapes) {
        for (bool mid_out : {false, true}) {
            for (bool sub_on_cores : {true, false}) {
                SCOPED_TRACE(testing::Message() << (s.type == S8 ? "s8 " : "s16 ") << s.dims[0] << "x" << s.dims[1]
                                                << (mid_out ? ", mid a model output" : "")
                                                << (sub_on_cores ? ", SUB on the cores" : ", SUB on the host"));
                const Chain plain = chain(s.type, s.dims, false, 3, mid_out);
                const Chain flagged = chain(s.type, s.dims, true, 3, mid_out);
                const legacy_diff::Run want =
                    legacy_diff::run_model(mw::write_model(plain.desc).bytes, plain.inputs, 1);
                ASSERT_EQ(want.result, 0);
                const mw::ModelDesc form =
                    sub_on_cores
                        ? legacy_diff::offload_form(flagged.desc, [](const mw::LayerSpec &l) { return l.type == SUB; })
                        : flagged.desc;
                const std::vector<uint8_t> bytes = mw::write_model(form).bytes;
                for (uint32_t flags : {0u, 0x8u}) {
                    for (int fill : {0x11, 0xEE}) {
                        SCOPED_TRACE(testing::Message() << "init flags " << flags << ", fill " << fill);
                        legacy_diff::RunHooks hooks;
                        hooks.buffer_fill = fill;
                        hooks.output_fill = [fill](int) { return fill ^ 0xFF; };
                        legacy_diff::Console cap;
                        const legacy_diff::Run got = legacy_diff::run_model(bytes, flagged.inputs, 2, flags, hooks);
                        const std::string console = cap.finish();
                        ASSERT_EQ(got.result, 0) << got.failed_call << "\n" << console;
                        EXPECT_EQ(got.offloaded, sub_on_cores ? 1u : 0u);
                        ASSERT_EQ(got.outputs.size(), 2u);
                        EXPECT_EQ(got.outputs[0], want.outputs[0]);
                        EXPECT_EQ(got.outputs[1], want.outputs[0]);
                        EXPECT_EQ(got.past_writes, 0u);
                        EXPECT_EQ(got.output_info_flags, std::vector<uint16_t>(mid_out ? 2 : 1, 0));
                        EXPECT_EQ(got.tensor_info_flags, std::vector<uint16_t>(7, 0));
                        EXPECT_EQ(got.dump_compressed, std::vector<int>(7, 0));
                    }
                }
            }
        }
    }
}

}  // namespace
