// A two-layer legacy model (layers flagged for the accelerator, no
// precompiled sections) through the real runtime and the adaptor's legacy
// path, over the recording HAL fake and the fake driver: the HAL calls from
// oru_init to oru_deinit, and a failure at every HAL step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesu_fake_driver.h"
#include "legacy_hal_fake.h"
#include "oru_test_instance.h"
#include "row_model.h"

namespace {

namespace fd = kesu_fake_driver;
using legacy_fake::Step;
using oru_test::Instance;

const char *step_name(Step s)
{
    static const char *const names[] = {"translate", "get_req",     "ctx_init",      "register_cb",  "ctx_deinit",
                                        "op_init",   "init_complete", "set_hal_ctx", "link",         "register",
                                        "process",   "reinit_io",   "reinit_scratch", "reinit_io_bufs", "reset",
                                        "cache_size", "cache_update", "calc_bw",     "calc_cycle"};
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Step::kCount));
    return names[static_cast<size_t>(s)];
}

std::string names(const std::vector<legacy_fake::Call> &calls, size_t from = 0)
{
    std::string out;
    for (size_t i = from; i < calls.size(); ++i) {
        out += step_name(calls[i].step);
        out += calls[i].op >= 0 ? "(" + std::to_string(calls[i].op) + ")" : std::string();
        out += ' ';
    }
    return out;
}

// Two softmax layers in a chain (8 rows of 16), both flagged for the
// accelerator, on a 512-MAC platform.
oru_model_writer::ModelDesc two_layer_model()
{
    using namespace smln;
    Softmax_Offline r{};
    r.exp_in_requant_scale = 1;
    r.mul_out_requant_scale = 1;
    r.axis = 1;
    RowModel m;
    m.dims = {8, 16};
    m.in_type = kS8;
    m.out_type = kS8;
    m.record = record_bytes(r);
    mw::ModelDesc d = row_model_desc(m);
    // The second layer reads the first one's output and writes a new port.
    mw::TensorSpec mid = d.tensors[1];
    mid.flags = 0x4;
    mw::TensorSpec out = d.tensors[1];
    const int16_t out_index = static_cast<int16_t>(d.tensors.size());
    out.mem_offset = d.scratch_mem_size;
    d.scratch_mem_size += 256;
    d.tensors[1] = mid;
    d.tensors.push_back(out);
    mw::LayerSpec second = d.layers[0];
    second.inputs = {1, -1, 2};
    second.outputs = {out_index};
    d.layers.push_back(second);
    d.model_outputs = {out_index};
    for (auto &l : d.layers) l.flags |= 0x80;
    d.kesu_version = 6;
    d.platform_info = oru_test::platform_512();
    return d;
}

class LegacyRuntime : public testing::Test {
protected:
    void SetUp() override
    {
        fd::reset();
        legacy_fake::reset();
    }
    void TearDown() override
    {
        legacy_fake::reset();
        fd::reset();
    }
};

// The golden sequence: requirements at init (each layer translated, sized
// and released); at apply the HAL context and its event callback, each
// layer's translation, requirement, op, completion and context, the link of
// the second op onto the first, the estimates for the votes, registration and
// cache flags of the head; per run the re-binding of the head and one process;
// at deinit the context's release. No translation is left behind.
TEST_F(LegacyRuntime, CallsTheHalInTheGoldenSequence)
{
    auto inst = std::make_unique<Instance>(two_layer_model());
    ASSERT_EQ(inst->init(), ORU_SUCCESS);
    const size_t after_init = legacy_fake::calls().size();
    ASSERT_EQ(inst->apply(), ORU_SUCCESS);
    const size_t after_apply = legacy_fake::calls().size();
    void *in = inst->new_io_buffer();
    void *out = inst->new_io_buffer();
    ASSERT_EQ(inst->execute(in, out), ORU_SUCCESS);
    const size_t after_run = legacy_fake::calls().size();
    ASSERT_EQ(inst->deinit(), ORU_SUCCESS);
    const auto calls = legacy_fake::calls();
    auto part = [&](size_t from, size_t to) {
        return names(std::vector<legacy_fake::Call>(calls.begin(), calls.begin() + static_cast<long>(to)), from);
    };
    // Init sizes each layer and plans its nodes once (translation,
    // requirements, op init in memory of its own).
    EXPECT_EQ(part(0, after_init),
              "translate(0) get_req(0) translate(0) get_req(0) op_init(0) translate(1) get_req(1) translate(1) "
              "get_req(1) op_init(1) ");
    EXPECT_EQ(part(after_init, after_apply),
              "ctx_init register_cb translate(0) get_req(0) op_init(0) init_complete(0) set_hal_ctx(0) translate(1) "
              "get_req(1) op_init(1) init_complete(1) set_hal_ctx(1) link(0) calc_bw(0) calc_bw(0) calc_cycle(0) "
              "calc_cycle(0) register(0) cache_size(0) cache_update(0) ");
    EXPECT_EQ(part(after_apply, after_run), "reinit_io_bufs(0) reinit_io_bufs(0) process(0) ");
    EXPECT_EQ(part(after_run, calls.size()), "ctx_deinit ");
    EXPECT_EQ(legacy_fake::live_translations(), 0u);
}

// One init, apply, two executions and deinit; the first call that fails.
struct Lifecycle {
    ORU_RESULT result = ORU_SUCCESS;
    std::string failed;
};

Lifecycle run_lifecycle()
{
    Lifecycle r;
    auto inst = std::make_unique<Instance>(two_layer_model());
    auto step = [&](const char *name, ORU_RESULT ret) {
        if (ret != ORU_SUCCESS && r.result == ORU_SUCCESS) r.result = ret, r.failed = name;
        return ret == ORU_SUCCESS;
    };
    if (step("oru_init", inst->init())) {
        if (step("oru_apply", inst->apply())) {
            void *in = inst->new_io_buffer();
            void *out = inst->new_io_buffer();
            if (step("oru_execute", inst->execute(in, out))) step("oru_execute", inst->execute(in, out));
        }
        step("oru_deinit", inst->deinit());
    } else {
        inst->handle = nullptr;  // nothing was created
    }
    return r;
}

// Every HAL call of the golden run made to fail in turn (the n-th call of its
// kind): the failure reaches the caller from the call that made it, and
// whatever was set up before it is released: the HAL context as often as it
// was made, the driver connection closed as often as opened, no translation
// block left.
TEST_F(LegacyRuntime, AFailureAtEveryHalStepIsReportedAndReleasesEverything)
{
    ASSERT_EQ(run_lifecycle().result, ORU_SUCCESS);
    const std::vector<legacy_fake::Call> golden = legacy_fake::calls();
    ASSERT_FALSE(golden.empty());
    // The API call that reports each HAL call's failure: the translations,
    // requirements and trial plans of init (the first ten calls), everything that prepares
    // the ops at apply (their translations, requirements, ops, context, the
    // estimates behind the votes, registration and cache flags), the
    // re-binding and process of a run, and the context's release.
    auto expected_call = [](size_t i, Step s) -> const char * {
        if (i < 10) return "oru_init";
        switch (s) {
        case Step::kProcess:
        case Step::kReinitIoBufs: return "oru_execute";
        case Step::kCtxDeinit: return "oru_deinit";
        default: return "oru_apply";
        }
    };
    size_t seen[static_cast<size_t>(Step::kCount)] = {};
    for (size_t i = 0; i < golden.size(); ++i) {
        const Step s = golden[i].step;
        const uint32_t nth = static_cast<uint32_t>(seen[static_cast<size_t>(s)]++);
        SCOPED_TRACE(testing::Message() << "call " << i << ": " << step_name(s) << " #" << nth);
        fd::reset();
        legacy_fake::reset();
        legacy_fake::fail_nth(s, nth);
        testing::internal::CaptureStdout();
        const Lifecycle r = run_lifecycle();
        const std::string log = testing::internal::GetCapturedStdout();
        const std::vector<legacy_fake::Call> calls = legacy_fake::calls();
        if (s == Step::kLink) {
            // A link the HAL refuses leaves the two ops unchained: each runs
            // as a chain of its own.
            EXPECT_EQ(r.result, ORU_SUCCESS) << r.failed << "\n" << log;
            EXPECT_EQ(legacy_fake::count(Step::kRegister), 2u) << names(calls);
            EXPECT_EQ(legacy_fake::count(Step::kProcess), 4u) << names(calls);
        } else if (s == Step::kCacheSize || s == Step::kCacheUpdate) {
            // The cache flags are an optimisation: the model runs without it.
            EXPECT_EQ(r.result, ORU_SUCCESS) << r.failed << "\n" << log;
            EXPECT_NE(log.find("Failed cache optimization"), std::string::npos) << log;
        } else if (s == Step::kCtxDeinit) {
            // Deinit releases what it can and reports success.
            EXPECT_EQ(r.result, ORU_SUCCESS) << r.failed << "\n" << log;
        } else {
            EXPECT_NE(r.result, ORU_SUCCESS) << log;
            EXPECT_EQ(r.failed, expected_call(i, s)) << log;
        }
        EXPECT_EQ(legacy_fake::live_translations(), 0u);
        // Each HAL context made (its init logged and not failed) is released once.
        const size_t made = legacy_fake::count(Step::kCtxInit) - (s == Step::kCtxInit ? 1u : 0u);
        EXPECT_EQ(legacy_fake::count(Step::kCtxDeinit), made) << names(calls);
        // The driver client of the instance was opened.
        if (i >= 10) {
            EXPECT_GE(fd::count(fd::Service::kOpen), 1u);
        }
        EXPECT_EQ(fd::count(fd::Service::kOpen), fd::count(fd::Service::kClose));
    }
}

}  // namespace
