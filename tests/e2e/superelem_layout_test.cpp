// Fused element-wise additions whose tensors the host walk would misplace
// (regression inputs of the accelerator fuzz target). A host layer writing
// an output that lies at a row stride (crash-3f0be074) or channel-sliced
// (crash-5d1de51f) for an offloaded reader, which read rows the host never
// wrote there: refused at oru_apply (where layers are initialised) with the
// layer's line. The offloaded reader of the channel-sliced tensor, which
// meets a broadcast row, is refused first, at oru_init, where the
// translation judges the order of its operands; with that reader on the host
// too, the writer's refusal is the one left. An offloaded layer whose accumulator is stored by columns
// (crash-ebd16657): its host form is refused the same way (it took the
// accumulator's elements in the wrong order), while the cores give the sums
// of a reference written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_layer.h"
#include "oru_model_format.h"
#include "regression_files.h"

namespace superelem_layout {
namespace {

using oru_test::Filled;
using oru_test::occurrences;
using oru_test::run_filled;

const char *const kStrideLine =
    "The accumulator or the output has a row stride or channel slices the post-processing chain does not follow\n";
const char *const kOrderLine = "The accumulator and the output store their elements in different orders\n";

// The model with the offload flag of its first layer record cleared (and of
// the second as well with `second`).
std::vector<uint8_t> host_form(std::vector<uint8_t> b, bool second = false)
{
    size_t record = regression_files::section_at(b, ORU_SECTION_TYPE_GRAPH) + 8;
    for (int k = 0; k < (second ? 2 : 1); ++k) {
        const size_t flags = record + offsetof(oru_op_layer_offline, flags);
        regression_files::put32(b, flags, regression_files::get32(b, flags) & ~uint32_t{ORU_LAYER_FLAG_OFFLOAD});
        record += regression_files::get32(b, record + offsetof(oru_op_layer_offline, size));
    }
    return b;
}

TEST(SuperElemLayout, AHostWriterOfAStridedOrSlicedOutputIsRefusedAtApply)
{
    const std::string sliced = "crash-5d1de51f7d17383376997d4d5d80be42a0959692";
    for (const std::string &file : {std::string("crash-3f0be074af4cc4015c9d9c648e255b31a8656f82"), sliced}) {
        const std::vector<uint8_t> bytes = regression_files::read(file);
        ASSERT_FALSE(bytes.empty()) << file;
        if (file == sliced) {
            for (uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE(file + " as written, init flags " + std::to_string(flags));
                const Filled f = run_filled(bytes, flags, 0x5A, 0x11);
                EXPECT_NE(f.init, ORU_SUCCESS) << f.printed;
                EXPECT_EQ(occurrences(f.printed, "Layer 1: its first input stores its elements out of its dims' "
                                                 "order (dims form 0x823410)"),
                          1u)
                    << f.printed;
            }
        }
        const std::vector<std::vector<uint8_t>> models =
            file == sliced ? std::vector<std::vector<uint8_t>>{host_form(bytes, true)}
                           : std::vector<std::vector<uint8_t>>{bytes, host_form(bytes)};
        for (const std::vector<uint8_t> &model : models) {
            for (uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
                const Filled f = run_filled(model, flags, 0x5A, 0x11);
                EXPECT_EQ(f.init, ORU_SUCCESS) << f.printed;
                EXPECT_NE(f.apply, ORU_SUCCESS) << f.printed;
                EXPECT_EQ(occurrences(f.printed, kStrideLine), 1u) << f.printed;
            }
        }
    }
}

// [700, 96] s8 plus a [1, 1, 96] s8 row into an s32 accumulator stored by
// columns, then quantised with scale 1 and a rounding shift of 1 into s8.
TEST(SuperElemLayout, AnAccumulatorStoredByColumnsRunsOnTheCoresAndIsRefusedOnTheHost)
{
    const std::vector<uint8_t> bytes = regression_files::read("crash-ebd1665776643a19d4560c1af9d12ccaac1167df");
    ASSERT_FALSE(bytes.empty());
    constexpr int kRows = 700, kCols = 96;
    // The row is the first constant of the tensor data.
    const size_t data = regression_files::section_at(bytes, ORU_SECTION_TYPE_TENSOR_DATA);
    ASSERT_NE(data, 0u);
    std::vector<uint8_t> input(kRows * kCols), want(kRows * kCols);
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint8_t>(k * 131 + 7);
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j) {
            const int32_t sum = static_cast<int8_t>(input[i * kCols + j]) + static_cast<int8_t>(bytes[data + j]);
            want[i * kCols + j] = static_cast<uint8_t>(std::clamp((sum + 1) >> 1, -128, 127));
        }
    }
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(bytes, flags);
        std::vector<uint8_t> got;
        const int run = rc == ORU_SUCCESS ? r.run(input, &got) : rc;
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, ORU_SUCCESS) << r.failed_call();
        ASSERT_EQ(run, ORU_SUCCESS);
        EXPECT_EQ(got, want);
        r.deinit();
        const Filled host = run_filled(host_form(bytes), flags, 0x5A, 0x11);
        EXPECT_EQ(host.init, ORU_SUCCESS) << host.printed;
        EXPECT_NE(host.apply, ORU_SUCCESS) << host.printed;
        EXPECT_EQ(occurrences(host.printed, kOrderLine), 1u) << host.printed;
    }
}

}  // namespace
}  // namespace superelem_layout
