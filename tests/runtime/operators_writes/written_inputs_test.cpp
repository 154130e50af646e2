// The inputs each layer type writes, as its registration row lists them.
// Every host operator type runs here once on the operator bench with each of
// its inputs filled with a known pattern; the bench fails the test when an
// entry changes an input the row does not list, and each case asserts that
// the listed inputs it gives were written. The parse-time checks (a model
// output some layer writes, a written tensor kept out of the constant data)
// rely on the lists being whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host_layer_cases.h"

namespace {

using host_cases::Case;
using host_cases::Rig;
using host_cases::cases;
using opbench::OpBench;

TEST(WrittenInputs, EachTypeWritesOnlyTheInputsItsRowLists)
{
    std::set<uint32_t> driven;
    for (const Case &k : cases()) {
        SCOPED_TRACE(testing::Message() << k.name << " (type " << k.type << ")");
        Rig rig;
        OpBench local(8192);
        OpBench *bench = host_cases::build_case(k, rig, local);
        host_cases::fill_inputs(rig);
        // Not captured: the bench reports a changed input on standard output.
        ASSERT_EQ(bench->prepare(), ORU_SUCCESS);
        ASSERT_EQ(bench->forward(), ORU_SUCCESS);
        const oru_op_row *row = oru_op_registry_row(k.type);
        ASSERT_NE(row, nullptr);
        if (row->reset != nullptr) {
            EXPECT_EQ(bench->reset(), ORU_SUCCESS);
        }
        // Load, init, load2, forward and reset ran the registered entries
        // (the bench checks the unlisted inputs around each).
        EXPECT_GE(bench->checked_entries(), 2u);
        const std::set<uint32_t> listed(row->writes.positions, row->writes.positions + row->writes.count);
        for (uint32_t p = 0; p < rig.inputs.size(); ++p) {
            if (rig.inputs[p] == nullptr) {
                continue;
            }
            if (listed.count(p) != 0) {
                EXPECT_EQ(bench->written_inputs_seen().count(p), 1u) << "listed input " << p << " was not written";
            } else if (std::find(rig.outputs.begin(), rig.outputs.end(), rig.inputs[p]) == rig.outputs.end()) {
                // Every other input was compared (none lies outside the bench's buffers).
                EXPECT_EQ(bench->kept_inputs_checked().count(p), 1u) << "input " << p << " was not checked";
            }
        }
        driven.insert(k.type);
    }
    // Every type with a host forward has its case (a type the runtime only
    // hands to the accelerator has no forward to run here).
    for (uint32_t type = 0; type < ORU_LAYER_TYPE_NUM_LAYERS; ++type) {
        const oru_op_row *row = oru_op_registry_row(type);
        if (row != nullptr && row->forward != nullptr) {
            EXPECT_EQ(driven.count(type), 1u) << "host operator type " << type << " is not driven";
        }
    }
}

}  // namespace
