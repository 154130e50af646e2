// The output check of precompiled ops at apply costs what the file holds:
// nodes that each write many strided rows are judged by the rows' pattern,
// not row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "load_models.h"
#include "oru_test_instance.h"

namespace {

namespace mw = oru_model_writer;

double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least processor time of three oru_init and oru_apply of the model
// (the caller's buffers are zeroed before the clock starts); the first
// apply's result and printed lines.
struct Load {
    double seconds = 1e9;
    ORU_RESULT result = ORU_FAIL;
    std::string printed;
};

Load time_apply(const mw::ModelDesc &desc)
{
    Load l;
    for (int i = 0; i < 3; ++i) {
        oru_test::Instance inst(desc);
        testing::internal::CaptureStdout();
        double t0 = cpu_now();
        ORU_RESULT r = inst.init();
        double t = cpu_now() - t0;
        if (r == ORU_SUCCESS) {
            r = inst.set_buffers();
        }
        t0 = cpu_now();
        if (r == ORU_SUCCESS) {
            r = oru_apply(inst.handle);
        }
        t += cpu_now() - t0;
        const std::string out = testing::internal::GetCapturedStdout();
        if (i == 0) {
            l.result = r;
            l.printed = out;
        }
        l.seconds = std::min(l.seconds, t);
    }
    return l;
}

TEST(OutputCoverCost, ManyStridedRowsOfManyNodesAreJudgedByTheirPattern)
{
    // Six GEMM ops of 1,023 nodes, each writing 1,023 rows of 8 bytes 16
    // apart (a 788 KB file): every op's output check judges a million
    // written rows against a million wanted. Against the same nodes writing
    // one row each (a file of the same size): judged by their pattern the
    // rows cost little more; walked row by row, a hundred times as much.
    const Load a = time_apply(load_models::strided_gemm(6, 1023, 1));
    const Load b = time_apply(load_models::strided_gemm(6, 1023, 1023));
    EXPECT_EQ(a.result, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(b.result, ORU_SUCCESS) << b.printed;
    EXPECT_LT(b.seconds, 10 * std::max(a.seconds, 0.005))
        << "one row: " << a.seconds << " s, 1,023: " << b.seconds << " s";
}

}  // namespace
