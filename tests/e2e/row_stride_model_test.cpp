// A row stride on the input of an offloaded softmax: the fuzz target's model
// (one SOFTMAX, s8 input of 60 rows of 1024 values whose row stride is 256
// bytes, rows over each other as a window's view). The accelerator's nodes
// read row r at byte 256 r under every init flag; the host walk, which reads
// rows densely, refuses the stride at init, so the host twin is no reference
// and the offloaded runs are judged against the same model fed the rows it
// reads laid densely.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "model_mutator.h"

namespace {

std::vector<uint8_t> stride_regression_model(const char *file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr size_t kRows = 60, kRow = 1024, kStride = 256;
// The input descriptor's row stride field (bits 16-31 of its word at offset
// 16), in 8-byte units: 32 in the file.
constexpr size_t kInputRowStrideAt = 304 + 2;

int run_model(const std::vector<uint8_t> &model, uint32_t flags, const std::vector<uint8_t> &x,
              std::vector<uint8_t> *out, std::string *log)
{
    e2e::RuntimeRunner r;
    testing::internal::CaptureStdout();
    int rc = r.init(model, flags);
    if (rc == 0) {
        rc = r.run(x, out);
    }
    *log = testing::internal::GetCapturedStdout();
    return rc;
}

TEST(RowStrideModel, OffloadedSoftmaxFollowsItsInputRowStrideAndTheHostFormRefusesIt)
{
    const std::vector<uint8_t> model = stride_regression_model("softmax_input_row_stride_under_its_row.oru");
    ASSERT_EQ(model.size(), 4880u);
    ASSERT_EQ(model[kInputRowStrideAt], kStride / 8);
    // Values that differ from row to row and within each row's window.
    std::vector<uint8_t> x(kRows * kRow);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<uint8_t>((i * 37 + i / kRow * 11) & 0x3f);
    }
    // The rows the stride names, laid densely, for the model without it.
    std::vector<uint8_t> dense_x(kRows * kRow);
    for (size_t r = 0; r < kRows; ++r) {
        memcpy(dense_x.data() + r * kRow, x.data() + r * kStride, kRow);
    }
    std::vector<uint8_t> dense = model;
    dense[kInputRowStrideAt] = 0;
    std::string log;
    std::vector<uint8_t> want;
    ASSERT_EQ(run_model(dense, 0, dense_x, &want, &log), 0) << log;
    ASSERT_EQ(want.size(), kRows * kRow);
    for (uint32_t flags : {0x0u, 0x1u, 0x8u, 0x100u, 0x101u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        std::vector<uint8_t> got;
        ASSERT_EQ(run_model(model, flags, x, &got, &log), 0) << log;
        EXPECT_EQ(got, want);
    }
    // The host twin: refused at init with its line (it returned 0 with the
    // input read densely: other bytes than the nodes').
    std::vector<uint8_t> twin = model;
    ASSERT_EQ(accel_fuzz::host_twin(twin.data(), twin.size()), 1);
    std::vector<uint8_t> got;
    EXPECT_NE(run_model(twin, 0, x, &got, &log), 0);
    EXPECT_NE(log.find("Layer 0: its input or output has a row stride or channel slices the host row walk does not "
                       "follow."),
              std::string::npos)
        << log;
    // Without the stride the twin runs and gives the dense model's bytes.
    std::vector<uint8_t> dense_twin = twin;
    dense_twin[kInputRowStrideAt] = 0;
    ASSERT_EQ(run_model(dense_twin, 0, dense_x, &got, &log), 0) << log;
    EXPECT_EQ(got, want);
}

}  // namespace
