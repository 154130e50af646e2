// A failure of each call the adaptor makes into the HAL, one at a time, through
// the whole life of an instance (init, apply, runs, reset, deinit): the API call
// that meets it gives the expected result and prints the expected lines, no
// other call fails, and deinit leaves no HAL client and no driver client behind
// (the pre-init memory is the adaptor's heap block: AddressSanitizer reports it
// if it leaks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_model.h"

namespace {

namespace fd = kesu_fake_driver;
namespace fh = kesu_fake_hal;
using chain_model::Instance;
using chain_model::Item;
using chain_model::Kind;

enum Stage { kInit, kApply, kRun, kReset, kDeinit, kStages };
const char *const kStageNames[] = {"init", "apply", "run", "reset", "deinit"};

struct Outcome {
    ORU_RESULT result[kStages];
    bool reached[kStages];
    std::string out;
};

// The instance's whole life over two accelerator layers that link; every stage
// after a failed init or apply is skipped, except that an instance that was
// created is always deinitialised.
Outcome live_once()
{
    Outcome o{};
    Instance inst(chain_model::model({Item{Kind::kHw}, Item{Kind::kHw}}));
    testing::internal::CaptureStdout();
    o.reached[kInit] = true;
    o.result[kInit] = inst.init();
    if (o.result[kInit] == ORU_SUCCESS) {
        o.reached[kApply] = true;
        o.result[kApply] = inst.apply();
        if (o.result[kApply] == ORU_SUCCESS) {
            o.reached[kRun] = true;
            // Two runs on fresh buffers: both re-bind, the first also resets.
            o.result[kRun] = inst.execute(inst.new_io_buffer(), inst.new_io_buffer());
            const ORU_RESULT second = inst.execute(inst.new_io_buffer(), inst.new_io_buffer());
            o.result[kRun] = o.result[kRun] != ORU_SUCCESS ? o.result[kRun] : second;
            o.reached[kReset] = true;
            oru_layer_reset_t reset = {ORU_RESET_FLAG_ONE_LAYER, 0};
            o.result[kReset] = oru_reset(inst.handle, &reset);
        }
        o.reached[kDeinit] = true;
        o.result[kDeinit] = inst.deinit();
    }
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

class FailureInjection : public chain_model::FakeHalTest {
protected:
    // Nothing is left behind and the HAL was used in its order.
    static void expect_released()
    {
        EXPECT_EQ(fh::live_clients(), 0u);
        EXPECT_EQ(fd::count(fd::Service::kOpen), fd::count(fd::Service::kClose));
        EXPECT_TRUE(fh::violations().empty()) << testing::PrintToString(fh::violations());
    }
};

struct Case {
    const char *name;
    fh::Step step;
    uint32_t nth;           // which call of the step fails (0: the first)
    Stage stage;            // the API call that fails (kStages: none)
    ORU_RESULT result;
    std::vector<const char *> lines;  // printed in this order
};

const Case kCases[] = {
    {"PreinitSize", fh::Step::kPreinitGetMem, 0, kInit, ORU_FAIL, {"Invalid handle size\n", "failed to set kesu context\n"}},
    {"Preinit", fh::Step::kPreinitInit, 0, kInit, ORU_FAIL,
     {"Fail to preinitialze HAL\n", "failed to set kesu context\n"}},
    {"FirstOpPreinit", fh::Step::kOpPreinit, 0, kInit, ORU_FAIL,
     {"Fail to preinit layer, sts=1\n", "fail to get hal memory req\n", "fail to get memory details\n"}},
    {"SecondOpPreinit", fh::Step::kOpPreinit, 1, kInit, ORU_FAIL,
     {"Fail to preinit layer, sts=1\n", "fail to get hal memory req\n", "fail to get memory details\n"}},
    {"PreinitFinalize", fh::Step::kPreinitFinalize, 0, kInit, ORU_FAIL,
     {"Fail to finalize preinit\n", "Fail to finalize preinit\n", "fail to get memory details\n"}},
    {"TotalMemory", fh::Step::kPreinitGetTotalMem, 0, kInit, ORU_FAIL,
     {"Fail to retrieve total memory\n", "Fail to retrieve adaptor mem req\n", "fail to get memory details\n"}},
    {"ClientInit", fh::Step::kClientInit, 0, kApply, ORU_FAIL,
     {"Fail to initialize client handle, sts=1\n", "fail to init hal ctx memory\n",
      "Failed at preparing adaptor handle, including mem types and event cfg settings\n",
      "failed to prepare for offloading\n"}},
    {"FirstOpInit", fh::Step::kOpInit, 0, kApply, ORU_FAIL,
     {"Fail to initialize layer 0, sts=1\n", "Failed to complete init for layer 0\n",
      "failed to initialize offloaded layers\n", "failed to prepare for offloading\n"}},
    {"SecondOpInit", fh::Step::kOpInit, 1, kApply, ORU_FAIL,
     {"Fail to initialize layer 1, sts=1\n", "Failed to complete init for layer 1\n",
      "failed to initialize offloaded layers\n"}},
    {"FirstBindingAtOpInit", fh::Step::kOpSetIo, 0, kApply, ORU_FAIL,
     {"Fail to update IO buffers\n", "Fail to initialize IO buffers\n", "Failed to complete init for layer 0\n"}},
    // The runtime does not look at the link's result: the pair stays apart.
    {"Link", fh::Step::kLink, 0, kStages, ORU_SUCCESS, {}},
    {"OpBandwidth", fh::Step::kOpCalcBw, 1, kApply, ORU_FAIL,
     {"Failed to evaluate bw\n", "Failed to evaluate bw for layer 1\n", "Failed to commit kesu cycles and bw\n"}},
    {"OpCommit", fh::Step::kOpCommit, 0, kApply, ORU_FAIL,
     {"Fail to commit layer, 0\n", "Failed to set job for layer 0\n", "Failed setting jobs\n"}},
    {"ResetBeforeTheFirstRun", fh::Step::kOpReset, 1, kRun, ORU_FAIL, {"Failed to reset layer 1\n"}},
    {"BindingAtRun", fh::Step::kOpSetIo, 2, kRun, ORU_FAIL,
     {"Fail to update IO buffers\n", "Failed to update io buffer address for layer 0\n"}},
    {"Process", fh::Step::kProcess, 0, kRun, ORU_FAIL,
     {"Failed to execute layer 0 on kesu\n", "Unexpected result:1 from layer[0]\n"}},
    {"ResetOfOneLayer", fh::Step::kOpReset, 2, kReset, ORU_FAIL, {}},
    // Deinit does not look at the HAL's answer and still closes everything.
    {"ClientDeinit", fh::Step::kClientDeinit, 0, kStages, ORU_SUCCESS, {"Fail to deinit hal ctx\n"}},
};

TEST_F(FailureInjection, EachStepGivesItsResultAndLinesAndReleasesTheInstance)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        fd::reset();
        fh::reset();
        fh::fail_nth(c.step, c.nth);
        const Outcome o = live_once();
        for (int s = 0; s < kStages; ++s) {
            if (!o.reached[s]) {
                EXPECT_LT(c.stage, s) << kStageNames[s] << " not reached\n" << o.out;
                continue;
            }
            const ORU_RESULT want = s == c.stage ? c.result : ORU_SUCCESS;
            EXPECT_EQ(o.result[s], want) << kStageNames[s] << "\n" << o.out;
        }
        size_t at = 0;
        for (const char *line : c.lines) {
            const size_t found = o.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << o.out;
            at = found == std::string::npos ? at : found + 1;
        }
        expect_released();
    }
}

// Every HAL call of the instance's life, failed in turn: whatever fails, the
// instance is released and the HAL is used in its order.
TEST_F(FailureInjection, EveryCallInTurnLeavesNothingBehind)
{
    const Outcome clean = live_once();
    for (int s = 0; s < kStages; ++s) {
        ASSERT_TRUE(clean.reached[s]);
        ASSERT_EQ(clean.result[s], ORU_SUCCESS) << kStageNames[s] << clean.out;
    }
    const std::vector<fh::Call> golden = fh::calls();
    ASSERT_GT(golden.size(), 20u);
    std::vector<uint32_t> seen(static_cast<size_t>(fh::Step::kCount), 0);
    for (size_t k = 0; k < golden.size(); ++k) {
        const fh::Step step = golden[k].step;
        const uint32_t nth = seen[static_cast<size_t>(step)]++;
        SCOPED_TRACE(std::string(fh::step_name(step)) + " #" + std::to_string(nth));
        fd::reset();
        fh::reset();
        fh::fail_nth(step, nth);
        const Outcome o = live_once();
        // The failure is seen by exactly one API call, or by none for the
        // calls whose results are not looked at.
        int failed = 0;
        for (int s = 0; s < kStages; ++s) {
            failed += o.reached[s] && o.result[s] != ORU_SUCCESS ? 1 : 0;
        }
        const bool ignored = step == fh::Step::kLink || step == fh::Step::kClientDeinit;
        EXPECT_EQ(failed, ignored ? 0 : 1) << o.out;
        expect_released();
    }
}

}  // namespace

namespace {

// An apply that failed after making the HAL client leaves it for the next
// apply, which de-initialises it before making the new one in the same memory.
TEST_F(FailureInjection, ApplyAfterAFailedApplyStartsTheHalClientAfresh)
{
    Instance inst(chain_model::model({Item{Kind::kHw}, Item{Kind::kHw}}));
    ASSERT_EQ(inst.init(), ORU_SUCCESS);
    fh::fail_nth(fh::Step::kOpCalcBw, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(inst.apply(), ORU_FAIL);
    const ORU_RESULT again = oru_apply(inst.handle);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again, ORU_SUCCESS) << out;
    EXPECT_EQ(fh::count(fh::Step::kClientInit), 2u);
    EXPECT_EQ(fh::count(fh::Step::kClientDeinit), 1u);
    EXPECT_EQ(fh::live_clients(), 1u);
    EXPECT_TRUE(fh::violations().empty()) << testing::PrintToString(fh::violations());
    ASSERT_EQ(inst.execute(inst.new_io_buffer(), inst.new_io_buffer()), ORU_SUCCESS);
    ASSERT_EQ(inst.deinit(), ORU_SUCCESS);
    EXPECT_EQ(fh::live_clients(), 0u);
}

}  // namespace
