// The reach check of a planned op against the buffers bound to it, on one
// element-wise node worked by hand: 2 rows of 32 8-bit samples, rows 32
// bytes apart, read from the input and written to the output (64 bytes each).
#include <gtest/gtest.h>

#include <string>

#include "kesu_hal_legacy_reach.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy::reach_test {
namespace {

// One op of one job set of one node; the addresses are offsets from 0x10000.
struct OneNode {
    alignas(64) Kesu_HW_Config_V6 cfg{};
    kesu_config_virt_addr_info_t rec{};
    kesu_hal_job_set_t set{};
    kesu_hal_client_op_list_legacy entry{};
    kesu_hal_cfg op{};

    OneNode(uint32_t rows, uint32_t cols, uint32_t stride, uint32_t in, uint32_t wgt, uint32_t out)
    {
        kesu_hw_cfg_init(&cfg, 0);
        EXPECT_EQ(hw_cfg_set_op_type(&cfg, 7), ::HAL_SUCCESS);  // element-wise add
        EXPECT_EQ(hw_cfg_set_in_bw(&cfg, 8, 1), ::HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_wgt_bw(&cfg, 8, 1), ::HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_out_bw(&cfg, 8, 1), ::HAL_SUCCESS);
        hw_cfg_set_matrix_dims(&cfg, rows, cols, rows);
        EXPECT_EQ(hw_cfg_set_in_row_stride(&cfg, &stride), ::HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_out_row_stride(&cfg, &stride), ::HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_wgt_row_stride(&cfg, &stride), ::HAL_SUCCESS);
        rec.config_ptr = &cfg;
        rec.inputAddr = 0x10000 + in;
        rec.weightAddr = 0x10000 + wgt;
        rec.outputAddr = 0x10000 + out;
        set.job_list_type = 0;
        set.num_jobs = 1;
        set.virt_addrs = &rec;
        entry.layer_index = 7;
        entry.layer_type = KESU_HAL_ADD_SUPER;
        op.job_set = &set;
        op.op_list = &entry;
    }
};

kesu_hal_reach_region region(uint32_t offset, uint64_t size, const char *name, bool written)
{
    return {0x10000ull + offset, size, name, written, {}};
}

// The check over `regions`: accepted silently when `refusal` is nullptr,
// else refused with a line containing it.
void expect_verdict(kesu_hal_cfg *op, const kesu_hal_reach_region *regions, uint32_t n, const char *refusal)
{
    testing::internal::CaptureStdout();
    const HAL_RESULT r = kesu_hal_op_check_reach_legacy(op, regions, n);
    const std::string out = testing::internal::GetCapturedStdout();
    if (refusal == nullptr) {
        EXPECT_EQ(r, HAL_SUCCESS) << out;
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(out.find(refusal), std::string::npos) << out;
    }
}

struct Case {
    const char *name;
    uint32_t in_size, wgt_size, out_size;  // regions at 0x0, 0x1000, 0x2000
    bool out_written;
    const char *refusal;  // nullptr: accepted
};

TEST(LegacyReachRules, KnownAnswersForOneElementwiseNode)
{
    const Case cases[] = {
        {"every buffer holds its 64 bytes", 64, 64, 64, true, nullptr},
        {"output one byte short", 64, 64, 63, true,
         "Layer 7: node 0 reaches 64 bytes into its output buffer (out), which holds 63"},
        {"input 49 bytes: the 16-byte units read end at 64", 49, 64, 64, true, nullptr},
        {"input 48 bytes", 48, 64, 64, true, "Layer 7: node 0 reaches 64 bytes into its input buffer (in), which holds 48"},
        {"weight 40 bytes", 64, 40, 64, true, "reaches 64 bytes into its weight buffer (wgt), which holds 40"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OneNode n(2, 32, 32, 0x0, 0x1000, 0x2000);
        const kesu_hal_reach_region regions[] = {region(0x0, c.in_size, "in", false),
                                                  region(0x1000, c.wgt_size, "wgt", false),
                                                  region(0x2000, c.out_size, "out", c.out_written)};
        expect_verdict(&n.op, regions, 3, c.refusal);
    }
}

// An access that starts in no region (the unified buffer, the op's own
// memory) is not checked; a read from a buffer the op writes is its own data
// read back; of overlapping regions the widest holds the access (a store
// takes a written one first).
TEST(LegacyReachRules, AccessesOutsideTheRegionsAndReadsOfWrittenBuffersAreNotRefused)
{
    OneNode n(2, 32, 32, 0x3000, 0x1000, 0x2000);  // input outside every region
    const kesu_hal_reach_region some[] = {region(0x1000, 64, "wgt", false), region(0x2000, 64, "out", true)};
    EXPECT_EQ(kesu_hal_op_check_reach_legacy(&n.op, some, 2), HAL_SUCCESS);

    OneNode back(2, 32, 32, 0x2000, 0x1000, 0x2000);  // reads its output back
    const kesu_hal_reach_region written[] = {region(0x1000, 64, "wgt", false), region(0x2000, 64, "out", true)};
    EXPECT_EQ(kesu_hal_op_check_reach_legacy(&back.op, written, 2), HAL_SUCCESS);

    OneNode wide(2, 32, 32, 0x0, 0x1000, 0x2000);
    const kesu_hal_reach_region overlap[] = {region(0x0, 64, "in", false), region(0x1000, 64, "wgt", false),
                                              region(0x2000, 16, "small", true), region(0x1f00, 0x200, "scratch", true)};
    EXPECT_EQ(kesu_hal_op_check_reach_legacy(&wide.op, overlap, 4), HAL_SUCCESS);
}

// The output bytes a reader needs (the region's element grid) against what
// the node stores: 2 rows of 32 bytes, `stride` apart, at the output region's
// start. Worked by hand: rows 48 apart leave bytes 32 to 47 between them.
TEST(LegacyReachRules, OutputElementsTheNodesLeaveUnwrittenAreRefused)
{
    const auto rows = [](uint64_t count, uint64_t row, uint64_t stride) {
        return kesu_hal_byte_grid{0, row, {count, 1, 1}, {stride, 0, 0}};
    };
    const struct {
        const char *name;
        uint32_t node_stride;
        uint64_t out_size;
        kesu_hal_byte_grid elems;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"two rows of 32 back to back, all written", 32, 64, rows(2, 32, 32), nullptr},
        {"a third row the node does not write", 32, 96, rows(3, 32, 32),
         "Layer 7: its nodes leave byte 64 of its out (96 bytes) unwritten"},
        {"rows 48 apart over 80 element bytes", 48, 80, rows(1, 80, 80),
         "Layer 7: its nodes leave byte 32 of its out (80 bytes) unwritten"},
        {"rows 48 apart over rows padded to 48", 48, 80, rows(2, 32, 48), nullptr},
        {"not judged without an element grid", 32, 96, kesu_hal_byte_grid{}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OneNode n(2, 32, c.node_stride, 0x0, 0x1000, 0x2000);
        kesu_hal_reach_region regions[] = {region(0x0, 0x100, "in", false), region(0x1000, 0x100, "wgt", false),
                                           region(0x2000, c.out_size, "out", true)};
        regions[2].elems = c.elems;
        expect_verdict(&n.op, regions, 3, c.refusal);
    }
    // A node that stores into the process scratch: the host moves its
    // results into the output, so the output is not judged.
    OneNode via(2, 32, 32, 0x0, 0x1000, 0x3000);
    kesu_hal_reach_region regions[] = {region(0x0, 0x100, "in", false), region(0x1000, 0x100, "wgt", false),
                                       region(0x2000, 96, "out", true), region(0x3000, 64, "process scratch", true)};
    regions[2].elems = rows(3, 32, 32);
    EXPECT_EQ(kesu_hal_op_check_reach_legacy(&via.op, regions, 4), HAL_SUCCESS);
    // A node that stores into the core's unified buffer keeps its rows there
    // for the next layer of its session: the output's bytes are not judged
    // on it. The same node storing to memory leaves byte 64 unwritten.
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "stored into the unified buffer" : "stored to memory");
        OneNode n(2, 32, 32, 0x0, 0x1000, 0x2000);
        kesu_cfg_field_set(&n.cfg, KESU_CFG_scratch_buf_wr_en, kept ? 1 : 0);
        kesu_hal_reach_region out[] = {region(0x0, 0x100, "in", false), region(0x1000, 0x100, "wgt", false),
                                       region(0x2000, 96, "out", true)};
        out[2].elems = rows(3, 32, 32);
        expect_verdict(&n.op, out, 3,
                       kept ? nullptr : "Layer 7: its nodes leave byte 64 of its out (96 bytes) unwritten");
    }
}

// An input's span (its dense size) may reach over the buffer that holds the
// op's output, as the buffers happen to be placed. A node's store lands in
// the output: it counts there, and is judged against the output's size, not
// the wider input's (the bundled legacy model was refused now and then when
// its history window ended past the scratch that held the output).
TEST(LegacyReachRules, StoresCountInTheOutputWhereAnInputSpansOverIt)
{
    const auto rows = [](uint64_t count, uint64_t row) {
        return kesu_hal_byte_grid{0, row, {count, 1, 1}, {row, 0, 0}};
    };
    const struct {
        const char *name;
        uint32_t node_rows;
        uint64_t out_size;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"both rows written", 2, 64, nullptr},
        {"a third row the node does not write", 2, 96, "Layer 7: its nodes leave byte 64 of its out (96 bytes) unwritten"},
        {"a third row past the output's end", 3, 64, "Layer 7: node 0 reaches 96 bytes into its output buffer (out)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OneNode n(c.node_rows, 32, 32, 0x0, 0x1000, 0x2000);
        // The input's span runs from 0x0 past the output at 0x2000.
        kesu_hal_reach_region regions[] = {region(0x0, 0x4000, "in", false), region(0x1000, 0x100, "wgt", false),
                                           region(0x2000, c.out_size, "out", true)};
        regions[2].elems = rows(c.out_size / 32, 32);
        expect_verdict(&n.op, regions, 3, c.refusal);
    }
}

}  // namespace
}  // namespace hal_legacy::reach_test
