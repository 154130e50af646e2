// Instances sharing one model buffer while they are applied. The instance
// that owns the model works in the model's own node configurations (op init,
// linking and commit edit them); every other instance copies them at its
// apply and starts from the model's own bits. Whatever the others do at the
// same moment, or left behind by an apply that failed, each instance gives
// the bytes of an instance of its init flags alone on a model buffer of its
// own. Every caller buffer has exactly the size asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_model_writer.h"
#include "oru_property.h"

// The runtime's step that commits the jobs of each accelerator layer, after
// every layer was initialised and linked: made to fail on request.
std::atomic<bool> g_fail_commit{false};

extern "C" ORU_RESULT __real__Z20oru_adaptor_set_jobsP13adaptor_ctx_tP12oru_op_layer(void *handle, void *layer);
extern "C" ORU_RESULT __wrap__Z20oru_adaptor_set_jobsP13adaptor_ctx_tP12oru_op_layer(void *handle, void *layer)
{
    if (g_fail_commit.load()) {
        return ORU_FAIL;
    }
    return __real__Z20oru_adaptor_set_jobsP13adaptor_ctx_tP12oru_op_layer(handle, layer);
}

namespace {

constexpr uint8_t kOutputFill = 0x5A;
constexpr uint8_t kBufferFill = 0x11;
constexpr uint32_t kPortSeed = 20261216;  // the seed run_filled binds its ports with

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/" + path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One instance on a shared model buffer: init, then its scratch and
// persistent buffers of exactly the reported sizes; applied by the caller
// (on any thread).
struct Instance {
    oruh_t h = nullptr;
    ORU_RESULT init = ORU_FAIL;
    std::atomic<ORU_RESULT> apply{ORU_FAIL};
    std::vector<std::unique_ptr<model_ports::LowBuffer>> owned;
    model_ports::Ports ports;

    Instance(oru_memory_info_t *model, uint32_t flags)
    {
        init = oru_init(&h, model, flags);
        if (init == ORU_SUCCESS) {
            oru_test::give_filled_buffers(h, kBufferFill, owned);
        }
    }
    ~Instance()
    {
        if (init == ORU_SUCCESS) {
            oru_deinit(h);
        }
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // Three executions as run_filled runs them: each one's output bytes, and
    // the results.
    std::vector<std::vector<uint8_t>> run(std::vector<ORU_RESULT> *results)
    {
        std::vector<std::vector<uint8_t>> outputs;
        EXPECT_TRUE(model_ports::bind(h, ports, kPortSeed));
        model_ports::run_three(
            h, ports, kOutputFill, [](ORU_RESULT r) { EXPECT_EQ(r, ORU_SUCCESS); },
            [&](ORU_RESULT r, const std::vector<uint8_t> &out) {
                results->push_back(r);
                outputs.push_back(out);
            });
        return outputs;
    }
};

std::string flags_name(const std::vector<uint32_t> &flags)
{
    std::string s = "init flags {";
    for (size_t i = 0; i < flags.size(); ++i) {
        char b[16];
        snprintf(b, sizeof(b), "%s0x%x", i ? ", " : "", flags[i]);
        s += b;
    }
    return s + "}";
}

struct SharedModel {
    const char *name;
    const char *path;
};
const SharedModel kModels[] = {
    {"two looped precompiled ops", "tests/fuzz/accel_models/regressions/unjudged_accel_lt3_view_base.oru"},
    {"the bundled accelerator model", "models/vad_encoder_oru.oru"},
};

// Two and three instances of one model buffer, each applied on a thread of
// its own at the same moment (the owner among them: the first initialised,
// which alternates between the flag sets' first and last), then run: every
// apply succeeds and every instance gives its lone-instance bytes.
TEST(SharedApply, InstancesAppliedAtOnceEachGiveTheirOwnBytes)
{
    const std::vector<std::vector<uint32_t>> sets = {{0, 0x8}, {0, 0x18}, {0, 0x8, 0x18}};
    constexpr int kRounds = 3;
    for (const SharedModel &m : kModels) {
        SCOPED_TRACE(m.name);
        const std::vector<uint8_t> bytes = read_file(m.path);
        ASSERT_FALSE(bytes.empty()) << m.path;
        std::vector<std::vector<std::vector<uint8_t>>> alone(0x19);
        for (uint32_t f : {0x0u, 0x8u, 0x18u}) {
            const oru_test::Filled lone = oru_test::run_filled(bytes, f, kOutputFill, kBufferFill);
            ASSERT_EQ(lone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << lone.printed;
            alone[f] = lone.outputs;
        }
        for (const std::vector<uint32_t> &set : sets) {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<uint32_t> order = set;
                if (round % 2 == 1) {
                    order.assign(set.rbegin(), set.rend());
                }
                SCOPED_TRACE(flags_name(order) + ", round " + std::to_string(round));
                oru_model_writer::ModelBuffer model(bytes, 0, 256);
                oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
                testing::internal::CaptureStdout();
                std::vector<std::unique_ptr<Instance>> live;
                for (uint32_t f : order) {
                    live.push_back(std::make_unique<Instance>(&info, f));
                }
                std::atomic<size_t> ready{0};
                std::vector<std::thread> threads;
                for (auto &inst : live) {
                    if (inst->init != ORU_SUCCESS) {
                        continue;
                    }
                    Instance *p = inst.get();
                    threads.emplace_back([p, &ready, n = live.size()] {
                        ready.fetch_add(1);
                        while (ready.load() < n) {
                            std::this_thread::yield();
                        }
                        p->apply.store(oru_apply(p->h));
                    });
                }
                for (std::thread &t : threads) {
                    t.join();
                }
                std::string printed = testing::internal::GetCapturedStdout();
                for (size_t i = 0; i < live.size(); ++i) {
                    SCOPED_TRACE("instance under init flags 0x" + std::to_string(order[i]));
                    ASSERT_EQ(live[i]->init, ORU_SUCCESS);
                    EXPECT_EQ(live[i]->apply.load(), ORU_SUCCESS) << printed;
                }
                if (HasFailure()) {
                    return;
                }
                testing::internal::CaptureStdout();
                for (size_t i = 0; i < live.size(); ++i) {
                    SCOPED_TRACE("instance " + std::to_string(i));
                    std::vector<ORU_RESULT> results;
                    const auto outputs = live[i]->run(&results);
                    EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS));
                    EXPECT_TRUE(outputs == alone[order[i]]);
                }
                live.clear();
                printed = testing::internal::GetCapturedStdout();
                if (HasFailure()) {
                    std::printf("%s", printed.c_str());
                    return;
                }
            }
        }
    }
}

// An instance owning the model whose apply fails after its layers were
// initialised and linked, kept alive: an instance applied after it on the
// same model buffer starts from the model's own configurations and gives the
// bytes of its flags alone, under 0 (links), 0x8 and 0x18 (keep the ops
// apart). The first, applied again, then gives its own.
TEST(SharedApply, AnApplyThatFailsAfterLinkingLeavesTheModelsOwnNodes)
{
    const std::vector<uint8_t> bytes = read_file(kModels[0].path);
    ASSERT_FALSE(bytes.empty());
    const oru_test::Filled first_alone = oru_test::run_filled(bytes, 0, kOutputFill, kBufferFill);
    ASSERT_EQ(first_alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << first_alone.printed;
    for (uint32_t flags : {0x0u, 0x8u, 0x18u}) {
        SCOPED_TRACE("second instance under init flags 0x" + std::to_string(flags));
        const oru_test::Filled alone = oru_test::run_filled(bytes, flags, kOutputFill, kBufferFill);
        ASSERT_EQ(alone.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << alone.printed;
        oru_model_writer::ModelBuffer model(bytes, 0, 256);
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        testing::internal::CaptureStdout();
        Instance first(&info, 0);
        g_fail_commit.store(true);
        first.apply.store(first.init == ORU_SUCCESS ? oru_apply(first.h) : ORU_FAIL);
        g_fail_commit.store(false);
        Instance second(&info, flags);
        second.apply.store(second.init == ORU_SUCCESS ? oru_apply(second.h) : ORU_FAIL);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(first.init, ORU_SUCCESS) << printed;
        EXPECT_NE(first.apply.load(), ORU_SUCCESS) << printed;
        EXPECT_NE(printed.find("Failed setting jobs"), std::string::npos) << printed;
        ASSERT_EQ(second.apply.load(), ORU_SUCCESS) << printed;
        testing::internal::CaptureStdout();
        std::vector<ORU_RESULT> results;
        const auto outputs = second.run(&results);
        printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << printed;
        EXPECT_TRUE(outputs == alone.outputs) << printed;
        // The first, applied again without the failure, gives its own.
        testing::internal::CaptureStdout();
        first.apply.store(oru_apply(first.h));
        results.clear();
        const auto again = first.apply.load() == ORU_SUCCESS ? first.run(&results) : outputs;
        printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(first.apply.load(), ORU_SUCCESS) << printed;
        EXPECT_EQ(results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << printed;
        EXPECT_TRUE(again == first_alone.outputs) << printed;
    }
}

}  // namespace
