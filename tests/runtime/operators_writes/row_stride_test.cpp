// What the host row walks (softmax, log-softmax, layer norm) make of a row
// stride on their input or output: they step through both row after row,
// densely, so a tensor whose rows lie at another stride (rows apart, or rows
// over each other as a window's view) is refused before the layer runs. The
// accelerator's nodes step by the stride; a host form that ignored it would
// read or write other bytes and return 0.
#include <gtest/gtest.h>

#include <string>

#include "host_layer_cases.h"

namespace {

using host_cases::Case;
using host_cases::Rig;
using opbench::OpBench;

std::string final_printed_line(std::string text)
{
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

const Case &stride_case_named(const std::vector<Case> &all, const char *name)
{
    for (const Case &k : all) {
        if (std::string(k.name) == name) {
            return k;
        }
    }
    ADD_FAILURE() << "no host case " << name;
    return all.front();
}

// Each row: the case, the tensor given the row stride (input 0 or output 0),
// the stride in 8-byte units, and the outcome: "whole" or "refused: <line>".
struct StrideRow {
    const char *name;
    bool output;
    uint32_t stride8;
    const char *outcome;
};

constexpr const char *kStrideRefused =
    "refused: Layer 0: its input or output has a row stride or channel slices the host row walk does not follow.";

// The cases' rows: softmax and layer norm s16 [2, 4] (8-byte rows),
// log-softmax s32 [2, 4] (16-byte rows).
const StrideRow kStrideRows[] = {
    {"softmax", false, 2, kStrideRefused},       // rows 16 bytes apart
    {"softmax", true, 2, kStrideRefused},
    {"softmax", false, 1, "whole"},        // the row's own stride
    {"logsoftmax", false, 1, kStrideRefused},    // rows over each other, 8 bytes apart
    {"logsoftmax", true, 3, kStrideRefused},
    {"logsoftmax", true, 2, "whole"},
    {"layernorm", false, 2, kStrideRefused},
    {"layernorm", true, 4, kStrideRefused},
    {"layernorm", true, 1, "whole"},
};

TEST(HostRowStride, RowWalksRefuseARowStrideTheyDoNotFollow)
{
    const std::vector<Case> all = host_cases::cases();
    for (const StrideRow &row : kStrideRows) {
        SCOPED_TRACE(std::string(row.name) + (row.output ? " output" : " input") + " stride " +
                     std::to_string(row.stride8 * 8));
        const Case &k = stride_case_named(all, row.name);
        Rig rig;
        OpBench local(8192);
        OpBench *bench = host_cases::build_case(k, rig, local);
        oru_tensor *t = row.output ? rig.outputs[0] : rig.inputs[0];
        ASSERT_NE(t, nullptr);
        oru_tensor_offline_set_row_stride(const_cast<oru_tensor_offline *>(t->offline_tensor), row.stride8);
        host_cases::fill_inputs(rig);
        testing::internal::CaptureStdout();
        const ORU_RESULT prepared = bench->prepare();
        const ORU_RESULT forward = prepared == ORU_SUCCESS ? bench->forward() : ORU_FAIL;
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string outcome = prepared != ORU_SUCCESS ? "refused: " + final_printed_line(printed)
                                    : forward == ORU_SUCCESS ? "whole"
                                                             : "fails at run: " + final_printed_line(printed);
        EXPECT_EQ(outcome, row.outcome) << printed;
    }
}

}  // namespace
