// A SUPERGEMM flagged for the accelerator whose activation, second operand
// (a model input) or output is a model port tensor with a front skip. The
// nodes take an activation at its data less its front skip, which for a
// port lies before the caller's buffer; the model is refused at init with a
// line naming the layer, the slot, the port tensor and its skip. Without a
// skip it runs and gives the host's bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gemm_models.h"

namespace gemm_models::port_front_skip {

TEST(LegacyGemmPortFrontSkip, RefusedAtInitUnlessTheSkipIsZero)
{
    struct Row {
        const char *name;
        bool weight_const;
        int port;             // tensor given the skip: 0 activation, 1 weight, 3 output (no bias)
        uint32_t front_skip;  // in bytes
        const char *refusal;  // nullptr: runs with the host's bytes
    };
    const Row rows[] = {
        {"constant weight, no skip", true, 0, 0, nullptr},
        {"weight a model input, no skip", false, 1, 0, nullptr},
        {"activation, skip 2", true, 0, 2, "Layer 0: its input 0 is model port tensor 0 with a front skip of 2 bytes"},
        {"activation, skip 15", true, 0, 15,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 15 bytes"},
        {"weight a model input, skip 2", false, 1, 2,
         "Layer 0: its input 1 is model port tensor 1 with a front skip of 2 bytes"},
        {"output, skip 2", true, 3, 2, "Layer 0: its output 0 is model port tensor 3 with a front skip of 2 bytes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const GemmCase c{r.name, kS8, kS8, kS16, {}, 16, 64, 32, false, r.weight_const, 0, 0, Act::kNone, false, false};
        std::mt19937_64 g(11);
        std::vector<std::vector<uint8_t>> inputs;
        mw::ModelDesc host = supergemm_model(c, g, &inputs);
        host.tensors[static_cast<size_t>(r.port)].front_skip_cnt = r.front_skip;
        if (r.refusal == nullptr) {
            expect_same_bytes(host, inputs);
            continue;
        }
        std::string log;
        const legacy_diff::Run run = legacy_diff::run_offload(host, inputs, &log);
        EXPECT_EQ(run.failed_call, "oru_init") << log;
        EXPECT_NE(log.find(r.refusal), std::string::npos) << log;
    }
}

}  // namespace gemm_models::port_front_skip
