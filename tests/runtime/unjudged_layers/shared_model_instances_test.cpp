// Two live instances on one model buffer under different init flags. The
// first owns the model and links its accelerator ops in the model's own node
// configurations; the second works on a private copy of them. Whatever the
// first linked, the second starts from the model's own configurations and
// links (or not) by its own flags: each gives the bytes of an instance of
// its flags alone, and the first's runs are the same before and after the
// second was created. Every caller buffer has exactly the size asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace {

std::vector<uint8_t> shared_regression(const std::string &file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr uint8_t kSharedOutputFill = 0x5A;
constexpr uint8_t kSharedBufferFill = 0x11;

// One instance on a model buffer it may share, taken through init and apply
// with scratch and persistent buffers of exactly the reported sizes.
struct Live {
    oruh_t h = nullptr;
    ORU_RESULT init = ORU_FAIL;
    ORU_RESULT apply = ORU_FAIL;
    std::string printed;
    std::vector<std::unique_ptr<model_ports::LowBuffer>> owned;
    model_ports::Ports ports;

    Live(oru_memory_info_t *model, uint32_t flags)
    {
        testing::internal::CaptureStdout();
        init = oru_init(&h, model, flags);
        if (init == ORU_SUCCESS) {
            for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
                oru_memory_info_t m{};
                EXPECT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
                owned.push_back(std::make_unique<model_ports::LowBuffer>(m.memory_size));
                memset(owned.back()->p, kSharedBufferFill, m.memory_size);
                m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
                EXPECT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
            }
            apply = oru_apply(h);
            if (apply == ORU_SUCCESS) {
                EXPECT_TRUE(model_ports::bind(h, ports, 20261216));
            }
        }
        printed = testing::internal::GetCapturedStdout();
    }
    ~Live()
    {
        if (init == ORU_SUCCESS) {
            testing::internal::CaptureStdout();
            oru_deinit(h);
            testing::internal::GetCapturedStdout();
        }
    }
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

    // Two executions, a reset, a third (after a reset of all layers first
    // when `again`): each one's result and output bytes.
    std::vector<std::vector<uint8_t>> run(std::vector<ORU_RESULT> *results, bool again = false)
    {
        std::vector<std::vector<uint8_t>> outputs;
        testing::internal::CaptureStdout();
        if (again) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            EXPECT_EQ(oru_reset(h, &all), ORU_SUCCESS);
        }
        model_ports::run_three(
            h, ports, kSharedOutputFill, [](ORU_RESULT r) { EXPECT_EQ(r, ORU_SUCCESS); },
            [&](ORU_RESULT r, const std::vector<uint8_t> &out) {
                results->push_back(r);
                outputs.push_back(out);
            });
        printed += testing::internal::GetCapturedStdout();
        return outputs;
    }
};

// A model of two accelerator ops linked with loopback (first op's last node
// loops its output into the second's first node): the first instance, with
// linking, edits the model's node configurations; the second, under flags
// that keep the ops apart, must not inherit those edits. Both orders, and a
// second instance with forced write-back.
TEST(SharedModelInstances, EachInstanceLinksTheModelsOwnNodesByItsOwnFlags)
{
    const std::vector<uint8_t> bytes = shared_regression("second_instance_after_a_linking_owner.oru");
    ASSERT_FALSE(bytes.empty());
    const struct {
        uint32_t first, second;
    } cases[] = {{0, 0x8}, {0x8, 0}, {0, 0x18}, {0x18, 0}, {0x8, 0x8}, {0, 0}};
    for (const auto &c : cases) {
        char trace[64];
        snprintf(trace, sizeof(trace), "init flags 0x%x then 0x%x", c.first, c.second);
        SCOPED_TRACE(trace);
        // Each flag's instance alone, on a model buffer of its own.
        const oru_test::Filled first_alone = oru_test::run_filled(bytes, c.first, kSharedOutputFill, kSharedBufferFill);
        const oru_test::Filled second_alone = oru_test::run_filled(bytes, c.second, kSharedOutputFill, kSharedBufferFill);
        ASSERT_EQ(first_alone.apply, ORU_SUCCESS) << first_alone.printed;
        ASSERT_EQ(second_alone.apply, ORU_SUCCESS) << second_alone.printed;
        ASSERT_EQ(first_alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << first_alone.printed;
        ASSERT_EQ(second_alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << second_alone.printed;

        oru_model_writer::ModelBuffer model(bytes, 0, 256);
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        Live first(&info, c.first);
        ASSERT_EQ(first.apply, ORU_SUCCESS) << first.printed;
        std::vector<ORU_RESULT> results;
        EXPECT_TRUE(first.run(&results) == first_alone.outputs) << first.printed;

        Live second(&info, c.second);
        ASSERT_EQ(second.init, ORU_SUCCESS) << second.printed;
        EXPECT_EQ(second.apply, ORU_SUCCESS) << second.printed;
        if (second.apply == ORU_SUCCESS) {
            results.clear();
            EXPECT_TRUE(second.run(&results) == second_alone.outputs) << second.printed;
            EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << second.printed;
        }
        results.clear();
        EXPECT_TRUE(first.run(&results, true) == first_alone.outputs) << first.printed;
        EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << first.printed;
    }
}

// A model whose first op's stored last node already loops its output back
// without storing it: linked (init flags 0), the next op takes it; unlinked
// (0x8) the model is refused at apply. A second instance gets the model's
// own bits back, not bits cleared: refused under 0x8 after a linking first,
// and linked under 0 after a first that linked nothing.
TEST(SharedModelInstances, ASecondInstanceGetsTheModelsOwnLoopbackBitsBack)
{
    const char *const kLine = "ERR Layer 1: its last node loops its output back into the core, but no op of its job "
                              "takes it from there: the output is never stored";
    const std::vector<uint8_t> bytes = shared_regression("lt3_first_node_loops_back.oru");
    ASSERT_FALSE(bytes.empty());
    const oru_test::Filled linked_alone = oru_test::run_filled(bytes, 0, kSharedOutputFill, kSharedBufferFill);
    ASSERT_EQ(linked_alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << linked_alone.printed;

    oru_model_writer::ModelBuffer model(bytes, 0, 256);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    {
        Live first(&info, 0);
        ASSERT_EQ(first.apply, ORU_SUCCESS) << first.printed;
        Live second(&info, 0x8);
        ASSERT_EQ(second.init, ORU_SUCCESS) << second.printed;
        EXPECT_NE(second.apply, ORU_SUCCESS) << second.printed;
        EXPECT_EQ(oru_test::occurrences(second.printed, kLine), 1u) << second.printed;
        std::vector<ORU_RESULT> results;
        EXPECT_TRUE(first.run(&results) == linked_alone.outputs) << first.printed;
    }
    // Neither is live now; a first under 0x8 is refused and links nothing.
    Live refused(&info, 0x8);
    EXPECT_NE(refused.apply, ORU_SUCCESS) << refused.printed;
    EXPECT_EQ(oru_test::occurrences(refused.printed, kLine), 1u) << refused.printed;
    Live second(&info, 0);
    ASSERT_EQ(second.apply, ORU_SUCCESS) << second.printed;
    std::vector<ORU_RESULT> results;
    EXPECT_TRUE(second.run(&results) == linked_alone.outputs) << second.printed;
    EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << second.printed;
}

// The instance owning the model linked in the model's own configurations;
// after its deinit the next instance on the buffer owns the model and works
// there itself, from the model's own bits: under flags that keep the ops
// apart it runs as an instance of those flags alone.
TEST(SharedModelInstances, TheNextOwnerStartsFromTheModelsOwnNodes)
{
    const std::vector<uint8_t> bytes = shared_regression("second_instance_after_a_linking_owner.oru");
    ASSERT_FALSE(bytes.empty());
    for (uint32_t flags : {0x8u, 0x18u, 0x0u}) {
        char trace[64];
        snprintf(trace, sizeof(trace), "next owner under init flags 0x%x", flags);
        SCOPED_TRACE(trace);
        const oru_test::Filled alone = oru_test::run_filled(bytes, flags, kSharedOutputFill, kSharedBufferFill);
        ASSERT_EQ(alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << alone.printed;
        oru_model_writer::ModelBuffer model(bytes, 0, 256);
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        auto first = std::make_unique<Live>(&info, 0);
        ASSERT_EQ(first->apply, ORU_SUCCESS) << first->printed;
        std::vector<ORU_RESULT> results;
        first->run(&results);
        first.reset();
        Live next(&info, flags);
        ASSERT_EQ(next.apply, ORU_SUCCESS) << next.printed;
        results.clear();
        EXPECT_TRUE(next.run(&results) == alone.outputs) << next.printed;
        EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << next.printed;
    }
}

}  // namespace
