// The output check of precompiled ops at apply costs what the file holds:
// nodes that each write many strided rows are judged by the rows' pattern,
// not row by row. (After the precompiled GEMM file, whose first test counts
// the driver calls of the process's first load.)
#include <gtest/gtest.h>

#include <algorithm>

#include "load_models.h"
#include "oru_load_timing.h"

namespace {

TEST(OutputCoverCost, ManyStridedRowsOfManyNodesAreJudgedByTheirPattern)
{
    // Six GEMM ops of 1,023 nodes, each writing 1,023 rows of 8 bytes 16
    // apart (a 788 KB file): every op's output check judges a million
    // written rows against a million wanted. Against the same nodes writing
    // one row each (a file of the same size): judged by their pattern the
    // rows cost little more; walked row by row, a hundred times as much.
    const oru_test::Load a = oru_test::time_load(load_models::strided_gemm(6, 1023, 1));
    const oru_test::Load b = oru_test::time_load(load_models::strided_gemm(6, 1023, 1023));
    EXPECT_EQ(a.result, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(b.result, ORU_SUCCESS) << b.printed;
    EXPECT_LT(b.seconds, 10 * std::max(a.seconds, 0.005))
        << "one row: " << a.seconds << " s, 1,023: " << b.seconds << " s";
}

}  // namespace
