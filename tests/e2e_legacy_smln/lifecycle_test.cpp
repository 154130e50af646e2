// A legacy-path model (layer norm and softmax flagged for the accelerator, no
// precompiled sections) through 200 init/execute/deinit cycles on the
// simulated cores: the same bytes every cycle, and the heap stops growing.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>

#include "legacy_diff.h"
#include "row_model.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMLN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SMLN_ASAN 1
#endif
#ifdef SMLN_ASAN
// The address sanitizer's count of bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace smln;

size_t heap_in_use()
{
#ifdef SMLN_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(LegacyLifecycle, TwoHundredInitExecuteDeinitCyclesGiveBackWhatTheyTake)
{
#ifndef SMLN_ASAN
    // The heap reading covers the main arena only: keep the driver's and the
    // cores' threads in it, so that what they hold is counted and a block a
    // thread happens to take from an arena of its own cannot look like growth
    // or hide it.
    mallopt(M_ARENA_MAX, 1);
#endif
    Layernorm_Offline r{};
    r.axis = 1;
    r.shift_m = 18;
    r.inv_m = static_cast<uint16_t>((1u << 18) / 64);
    r.scale_requant = 1;
    r.shift_requant = 3;
    RowModel m;
    m.layer_type = kLayerLayernorm;
    m.dims = {8, 64};
    m.in_type = kS8;
    m.out_type = kS8;
    m.record = record_bytes(r);
    const std::vector<uint8_t> model = mw::write_model(legacy_diff::offload_form(row_model_desc(m))).bytes;
    std::mt19937 g(5);
    std::vector<uint8_t> input(8 * 64);
    for (auto &b : input) b = static_cast<uint8_t>(static_cast<int>(g() % 97) - 48);

    std::vector<std::vector<uint8_t>> first;
    // A cycle can end while the driver's threads still hold a block they free
    // a moment later, so single readings swing by that block. The heap is
    // compared by the highest reading of a window of cycles early and late:
    // a steady growth lifts the late window above the early one.
    size_t settled = 0;
    size_t now = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        // Only the first cycle's output is read (capturing grows the heap itself).
        if (cycle == 0) testing::internal::CaptureStdout();
        const legacy_diff::Run run = legacy_diff::run_model(model, {input}, 2);
        const std::string log = cycle == 0 ? testing::internal::GetCapturedStdout() : std::string();
        ASSERT_EQ(run.result, 0) << "cycle " << cycle << ": " << run.failed_call << "\n" << log;
        ASSERT_EQ(run.offloaded, 1u);
        if (cycle == 0) {
            first = run.outputs;
            EXPECT_EQ(first[0], first[1]);
            // No event was configured: none is complained about.
            EXPECT_EQ(log.find("Invalid event_cfg"), std::string::npos) << log;
        }
        ASSERT_TRUE(run.outputs == first) << "cycle " << cycle;
        if (cycle >= 30 && cycle < 60) settled = std::max(settled, heap_in_use());
        if (cycle >= 170) now = std::max(now, heap_in_use());
    }
    // After the first cycles have set up what lives for the process (the
    // simulated cores stay allocated), the heap stops growing.
    EXPECT_LE(now, settled + 4096) << "heap grew by " << (now - settled) << " bytes from cycles 30-59 to 170-199";
}

}  // namespace
