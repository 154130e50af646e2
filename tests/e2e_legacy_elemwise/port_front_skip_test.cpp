// An element-wise layer flagged for the accelerator whose input or output is
// a model port tensor with a front skip in its descriptor. A port's data is
// the caller's buffer, bound at each run; the nodes take an activation at its
// data less its front skip, which for a port lies before the caller's buffer,
// in memory the caller never gave. Such a model is refused at init with a
// line naming the layer, the slot, the port tensor and its skip; without a
// skip the same layer runs and gives the host's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elemwise_models.h"
#include "legacy_exact.h"

namespace elemwise_models::port_front_skip {

TEST(ElemwisePortFrontSkip, RefusedAtInitUnlessTheSkipIsZero)
{
    struct Row {
        const char *name;
        Kind kind;
        bool output;          // the skip on the output port, else on input port 0
        uint32_t front_skip;  // in bytes
        const char *refusal;  // the line the refusal prints; nullptr: runs with the host's bytes
        bool placed = false;  // the port placed `front_skip` bytes past its aligned place in the scratch,
                              // so that its data less the skip is aligned there
    };
    const Row rows[] = {
        {"add, input, no skip", ADD, false, 0, nullptr},
        {"add, output, no skip", ADD, true, 0, nullptr},
        {"max, input, no skip", MAX, false, 0, nullptr},
        {"add, input, skip 2", ADD, false, 2,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 2 bytes"},
        {"add, input, skip 15", ADD, false, 15,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 15 bytes"},
        {"sub, input, skip 2", SUB, false, 2,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 2 bytes"},
        {"min, input, skip 15", MIN, false, 15,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 15 bytes"},
        {"max, input, skip 2", MAX, false, 2,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 2 bytes"},
        {"add, input, skip 8", ADD, false, 8,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 8 bytes"},
        {"sub, output, skip 8", SUB, true, 8,
         "Layer 0: its output 0 is model port tensor 3 with a front skip of 8 bytes"},
        {"max, output placed past its skip, skip 8", MAX, true, 8,
         "Layer 0: its output 0 is model port tensor 3 with a front skip of 8 bytes", true},
        {"add, output placed past its skip, skip 2", ADD, true, 2,
         "Layer 0: its output 0 is model port tensor 3 with a front skip of 2 bytes", true},
        {"add, input placed past its skip, skip 2", ADD, false, 2,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 2 bytes", true},
        {"min, input placed past its skip, skip 8", MIN, false, 8,
         "Layer 0: its input 0 is model port tensor 0 with a front skip of 8 bytes", true},
        {"add, output, skip 2", ADD, true, 2,
         "Layer 0: its output 0 is model port tensor 3 with a front skip of 2 bytes"},
        {"max, output, skip 15", MAX, true, 15,
         "Layer 0: its output 0 is model port tensor 3 with a front skip of 15 bytes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c{r.name, r.kind, S16, S16, S16, {6, 64}};
        Model m = make_model(c);
        mw::TensorSpec &port = m.desc.tensors[r.output ? m.desc.model_outputs[0] : 0];
        port.front_skip_cnt = r.front_skip;
        if (r.placed) {
            port.mem_offset = align_up(m.desc.scratch_mem_size, 64) + r.front_skip;
            m.desc.scratch_mem_size = align_up(port.mem_offset + port.size, 64);
        }
        if (const char *dir = std::getenv("PORT_SKIP_SAVE_DIR")) {
            const mw::ModelImage img = mw::write_model(legacy_diff::offload_form(m.desc));
            const std::string path = std::string(dir) + "/" + r.name + ".oru";
            if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(img.bytes.data(), 1, img.bytes.size(), f);
                std::fclose(f);
            }
        }
        const legacy_diff::Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        if (r.refusal == nullptr) {
            ASSERT_FALSE(o.refused) << o.failed_call << "\n" << o.log;
            EXPECT_EQ(o.differing, 0u);
        } else {
            ASSERT_TRUE(o.refused) << o.log;
            EXPECT_EQ(o.failed_call, "oru_init");
            EXPECT_NE(o.log.find(r.refusal), std::string::npos) << o.log;
        }
    }
}

}  // namespace elemwise_models::port_front_skip
