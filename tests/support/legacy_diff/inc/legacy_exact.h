// What the legacy exactness tests take from one differential run: whether the
// offload form was refused at load (and the captured log that says why), how
// many output bytes differ from the host's, and how many distinct byte values
// the host wrote (a case that exercises nothing writes few). Also the seed
// count of the seeded sweeps and their tally. Header-only: it reports through
// GoogleTest's expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "legacy_diff.h"

namespace legacy_diff {

struct Outcome {
    bool refused = false;
    bool refused_late = false;   // refused after oru_init (at oru_apply or later)
    std::string failed_call;     // the offload run's failing call when refused
    bool host_refused = false;   // the host twin refused the model too
    std::string log;
    size_t past_writes = 0;     // canary bytes changed past the caller's exact-size buffers
    size_t differing = 0;
    size_t distinct = 0;
    std::vector<uint8_t> host, offload;  // the one execution's output bytes of each side that ran
};

// Host run and offload run of one model with one output port, each side's
// output filled with its own byte before the execution (a byte left
// unwritten differs); the offload is either refused while the model is
// prepared (at oru_init, or at oru_apply, where every planned node's reach is
// checked against the bound tensors) or runs to the end. The host twin must
// run, unless `host_may_refuse`: then a model the host refuses must be
// refused by the offload at oru_init too.
inline Outcome run_pair(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &inputs,
                        bool host_may_refuse = false)
{
    Outcome o;
    testing::internal::CaptureStdout();
    const Pair p = run_both(host, inputs, 1, {}, true);
    o.log = testing::internal::GetCapturedStdout();
    o.host_refused = p.host.result != 0;
    if (!host_may_refuse) {
        EXPECT_EQ(p.host.result, 0) << p.host.failed_call << "\n" << o.log;
    }
    if (p.host.result == 0 && p.host.outputs.size() == 1) o.host = p.host.outputs[0];
    o.past_writes = p.host.past_writes + p.offload.past_writes;
    EXPECT_EQ(o.past_writes, 0u) << "writes past the caller's buffers\n" << o.log;
    if (p.offload.result != 0) {
        EXPECT_TRUE(p.offload.failed_call == "oru_init" || p.offload.failed_call == "oru_apply") << o.log;
        o.refused = true;
        o.refused_late = p.offload.failed_call != "oru_init";
        o.failed_call = p.offload.failed_call;
        if (o.host_refused) {
            EXPECT_EQ(o.failed_call, "oru_init") << "the host twin refuses the model\n" << o.log;
        }
        return o;
    }
    EXPECT_FALSE(o.host_refused) << "the offload computes a model its host twin refuses\n" << o.log;
    if (o.host_refused) o.differing = 1;
    EXPECT_EQ(p.offload.offloaded, 1u);
    if (p.host.result != 0 || p.host.outputs.size() != 1 || p.offload.outputs.size() != 1) return o;
    const auto &h = p.host.outputs[0], &f = p.offload.outputs[0];
    o.offload = f;
    EXPECT_EQ(h.size(), f.size());
    for (size_t i = 0; i < h.size() && i < f.size(); ++i) o.differing += h[i] != f[i];
    o.distinct = std::set<uint8_t>(h.begin(), h.end()).size();
    return o;
}

// Seeds of the random sweeps: LEGACY_SWEEP_SEEDS, else a small CI slice.
inline int sweep_seeds(int ci_default)
{
    const char *env = std::getenv("LEGACY_SWEEP_SEEDS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : ci_default;
}

// Counts a sweep's outcomes and prints each refusal's reason.
struct Tally {
    int run = 0, identical = 0, refused = 0, refused_late = 0, refused_after_apply = 0, differing = 0;
    void add(const Outcome &o)
    {
        ++run;
        if (o.refused) {
            // The refusal's reason: the first line that reports an error, or
            // the line before the one that names the layer's failure.
            size_t at = o.log.find("ERR");
            if (at == std::string::npos) at = o.log.find("activation zero point");
            for (const char *after : {"Error translating layer", "Error in kesu_hal_op_init_legacy"}) {
                const size_t next = o.log.find(after);
                if (at != std::string::npos || next == std::string::npos || next < 2) continue;
                at = o.log.rfind('\n', next - 2);
                at = at == std::string::npos ? 0 : at + 1;
            }
            if (at == std::string::npos) at = 0;
            std::printf("  refused%s: %s\n", o.refused_late ? " at apply" : "",
                        o.log.substr(at, o.log.find('\n', at) - at).c_str());
        }
        if (o.refused) {
            ++refused;
            refused_late += o.refused_late;
            refused_after_apply += o.refused_late && o.failed_call != "oru_apply";
        }
        else if (o.differing == 0) ++identical;
        else ++differing;
    }
    void report(const char *type) const
    {
        std::printf("sweep %s: %d run, %d identical, %d refused at init, %d refused at apply, %d refused later, "
                    "%d differing\n",
                    type, run, identical, refused - refused_late, refused_late - refused_after_apply,
                    refused_after_apply, differing);
    }
};

}  // namespace legacy_diff
