// Models that returned 0 with an output not whole, or one that followed the
// caller's memory, through the public API where users run them: each runs
// three times with a reset before the third, with its output ports and its
// scratch and persistent buffers filled with one byte, then in a new instance
// with another, under init flags 0 and 0x8. Each is refused at oru_init with
// one line, or gives the bytes of its sound twin with both fills.
//   - a NO_OP marked skippable (flag 0x100) writing the model output, or
//     between a GEMM and its reader, its output not its input's bytes: the
//     loop skips it, so nothing writes that output;
//   - the model output listed twice among the model's outputs: the tensor is
//     bound to one caller buffer, the other port's is never written;
//   - a window over persistent bytes no layer writes (the framer's history
//     moved): it held whatever the caller's buffer held.
// (Host, precompiled and legacy forms; files in the fuzz target's regression
// inputs, named promise_*.)
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "e2e_harness.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

std::vector<uint8_t> regression(const std::string &file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Filled {
    ORU_RESULT init = ORU_FAIL;
    ORU_RESULT apply = ORU_FAIL;
    std::string printed;
    std::vector<ORU_RESULT> results;
    std::vector<std::vector<uint8_t>> outputs;  // per run: every output port's tensor bytes, port after port
};

// One instance: buffers filled with `buffers`, output ports with `outputs`
// before each of three runs (a reset of all layers before the third), seeded
// inputs.
Filled run_filled(const std::vector<uint8_t> &bytes, uint32_t flags, uint8_t outputs, uint8_t buffers)
{
    Filled f;
    mw::ModelBuffer model(bytes, 0, 256);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    testing::internal::CaptureStdout();
    f.init = oru_init(&h, &info, flags);
    f.printed = testing::internal::GetCapturedStdout();
    if (f.init != ORU_SUCCESS) {
        return f;
    }
    std::vector<std::unique_ptr<e2e::LowMem>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        EXPECT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
        owned.push_back(std::make_unique<e2e::LowMem>(m.memory_size));
        memset(owned.back()->p, buffers, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        EXPECT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
    }
    testing::internal::CaptureStdout();
    f.apply = oru_apply(h);
    f.printed += testing::internal::GetCapturedStdout();
    std::vector<oru_buffer_info_t> ports[2];
    std::vector<uint32_t> sizes;
    std::mt19937 g(20261216);
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; f.apply == ORU_SUCCESS && side < 2; ++side) {
        oru_ports_info_t count{directions[side], 0};
        EXPECT_EQ(oru_get_property(h, ORU_PROP_PORTS_NUM, &count), ORU_SUCCESS);
        for (uint32_t i = 0; i < count.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            EXPECT_EQ(oru_get_property(h, ORU_PROP_TENSOR_INFO, &t), ORU_SUCCESS);
            owned.push_back(std::make_unique<e2e::LowMem>(t.aligned_size));
            for (uint32_t k = 0; side == 0 && k < t.aligned_size; ++k) {
                owned.back()->bytes()[k] = static_cast<uint8_t>(g() & 0x3F);
            }
            if (side == 1) {
                sizes.push_back(std::min(t.tensor_size, t.aligned_size));
            }
            ports[side].push_back({i, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    for (int run = 0; f.apply == ORU_SUCCESS && run < 3; ++run) {
        testing::internal::CaptureStdout();
        if (run == 2) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            EXPECT_EQ(oru_reset(h, &all), ORU_SUCCESS);
        }
        for (const oru_buffer_info_t &p : ports[1]) {
            memset(p.addr, outputs, p.buffer_size);
        }
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        f.results.push_back(oru_execute(h, &batch, 1));
        f.printed += testing::internal::GetCapturedStdout();
        std::vector<uint8_t> out;
        for (size_t i = 0; i < ports[1].size(); ++i) {
            const auto *p = static_cast<const uint8_t *>(ports[1][i].addr);
            out.insert(out.end(), p, p + sizes[i]);
        }
        f.outputs.push_back(std::move(out));
    }
    testing::internal::CaptureStdout();
    oru_deinit(h);
    testing::internal::GetCapturedStdout();
    return f;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Runs with both fills: every run returned 0, wrote every output byte and
// gave the same bytes with both fills. The runs with the first fill.
Filled expect_sound(const std::vector<uint8_t> &bytes, uint32_t flags)
{
    const Filled a = run_filled(bytes, flags, 0x5A, 0x11);
    const Filled b = run_filled(bytes, flags, 0xA5, 0xEE);
    EXPECT_EQ(a.init, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(a.apply, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(a.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << a.printed;
    EXPECT_EQ(b.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << b.printed;
    for (size_t run = 0; run < a.outputs.size() && run < b.outputs.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        size_t unwritten = 0, differ = 0;
        for (size_t i = 0; i < a.outputs[run].size(); ++i) {
            unwritten += a.outputs[run][i] == 0x5A && b.outputs[run][i] == 0xA5;
            differ += a.outputs[run][i] != b.outputs[run][i];
        }
        EXPECT_EQ(unwritten, 0u);
        EXPECT_EQ(differ, 0u);
    }
    return a;
}

const char *const kForms[] = {"host", "accel", "legacy"};

TEST(OutputPromise, ReproducersAreRefusedAtInitWithTheirLine)
{
    const struct {
        const char *model;  // promise_<model>_<form>.oru
        const char *line;
    } cases[] = {
        {"noopview", "a NO_OP marked skippable, which the loop skips, and its output is not its input's bytes in "
                     "the same place (its byte 0)"},
        {"noopmidview", "names as written, a NO_OP marked skippable, which the loop skips, and its output is not its "
                        "input's bytes in the same place\n"},
        {"twoout", "Model output 1 names tensor"},
    };
    for (const auto &c : cases) {
        for (const char *form : kForms) {
            const std::string file = std::string("promise_") + c.model + "_" + form + ".oru";
            const std::vector<uint8_t> bytes = regression(file);
            ASSERT_FALSE(bytes.empty()) << file;
            for (uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
                const Filled f = run_filled(bytes, flags, 0x5A, 0x11);
                EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
                EXPECT_EQ(occurrences(f.printed, c.line), 1u) << f.printed;
            }
        }
    }
    const std::vector<uint8_t> window = regression("promise_persist_unwritten_window_host.oru");
    for (uint32_t flags : {0u, 0x8u}) {
        const Filled f = run_filled(window, flags, 0x5A, 0x11);
        EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
        EXPECT_EQ(occurrences(f.printed, "Layer 1 (execution table entry 1) reads tensor 2, whose byte 0 (the "
                                         "persistent buffer) no layer writes"),
                  1u)
            << f.printed;
    }
}

// The twins: the same models without the change run and write every output
// byte, whatever the caller's buffers held.
TEST(OutputPromise, SoundTwinsGiveTheSameBytesWithEitherFill)
{
    std::vector<std::string> files = {"promise_persist_base_host.oru"};
    for (const char *model : {"base", "noopplain", "noopmidplain"}) {
        for (const char *form : kForms) {
            files.push_back(std::string("promise_") + model + "_" + form + ".oru");
        }
    }
    for (const std::string &file : files) {
        const std::vector<uint8_t> bytes = regression(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
            expect_sound(bytes, flags);
        }
    }
}

// A precompiled LSTM whose nodes leave its persistent cell-state input unread
// (not stateful: no initialisation jobs write it, and no layer does): the
// check does not judge an accelerator layer's reads of persistent bytes no
// layer writes, and apply zeroes them, so the output never follows the
// caller's persistent buffer.
TEST(OutputPromise, AcceleratorReadOfUnwrittenPersistentBytesFollowsNoFill)
{
    std::vector<uint8_t> model = regression("lstm_y_nodes_narrower_than_tensor_inputs_as_ports.oru");
    ASSERT_EQ(model.size(), 5152u);
    for (uint32_t i : {9u, 19u}) {  // the sound Y nodes (HW_CFGS at byte 2560)
        auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(model.data() + 2560 + 128 * i);
        kesu_cfg_field_set(cfg, KESU_CFG_outputBitWidth, 3);
        kesu_cfg_field_set(cfg, KESU_CFG_outputType, 1);
    }
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        expect_sound(model, flags);
    }
}

}  // namespace
