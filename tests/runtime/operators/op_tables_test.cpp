// The dispatch tables as the contract between the runtime and the operators:
// which rows exist, what an empty row means, the test hook, and the object
// sizes each load writes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "opbench.h"
#include "oru_op_common.h"
#include "oru_op_streaming.h"
#include "oru_op_tables.h"

namespace {

using opbench::OpBench;

// Compares only whether an entry is present, not which function it is. Giving one of these
// operators a new entry, or taking one away, means changing its line in the table.
TEST(OpTables, BuiltRowsHaveTheEntriesOfTheirType)
{
    struct Row {
        uint32_t type;
        bool init, load, forward, load2, reset;
    };
    // The flags follow the order of the struct: init, load, forward, load2, reset. HW_JOB is the
    // one row here without init and forward, and FRAMER the one with load2.
    const Row rows[] = {
        {ORU_LAYER_TYPE_NO_OP, true, true, true, false, false},
        {ORU_LAYER_TYPE_FRAMER, true, true, true, true, true},
        {ORU_LAYER_TYPE_FLOW_CONTROL, true, true, true, false, true},
        {ORU_LAYER_TYPE_HW_JOB, false, true, false, false, true},
        {ORU_LAYER_TYPE_CACHE_OP, true, true, true, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(oru_op_init_fptr_table[r.type].init != nullptr, r.init);
        EXPECT_EQ(oru_op_init_fptr_table[r.type].load != nullptr, r.load);
        EXPECT_EQ(oru_op_exec_fptr_table[r.type].forward != nullptr, r.forward);
        EXPECT_EQ(oru_op_exec_fptr_table[r.type].load2 != nullptr, r.load2);
        EXPECT_EQ(oru_op_exec_fptr_table[r.type].reset != nullptr, r.reset);
    }
    // NO_OP has no init of its own and points at the shared default.
    EXPECT_EQ(oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP].init, &oru_op_layer_init_base);
}

TEST(OpTables, TypesWithoutHostCodeHaveEmptyRows)
{
    // Reserved codes and the types the accelerator alone runs never get rows.
    const std::set<uint32_t> never = {0, 1, 2, 5, 6,  9,  11, 13, 14, 15, 16, 19, 22, 28, 31, 33, 36, 38, 39, 40,
                                      44, 45, 46, 48, 49, 50, 51, 53, 56, 57, 61, 62, 63, 64, 65, 66, 67,
                                      69, 70, 71, 73};
    for (uint32_t type : never) {
        SCOPED_TRACE(type);
        EXPECT_EQ(oru_op_init_fptr_table[type].init, nullptr);
        EXPECT_EQ(oru_op_init_fptr_table[type].load, nullptr);
        EXPECT_EQ(oru_op_exec_fptr_table[type].forward, nullptr);
        EXPECT_EQ(oru_op_exec_fptr_table[type].load2, nullptr);
        EXPECT_EQ(oru_op_exec_fptr_table[type].reset, nullptr);
    }
}

TEST(OpTables, LoadOfEmptyRowOrCodeAboveTheTableFailsWithMissingLine)
{
    // 1 and 73 are among the empty rows checked above. The larger codes must end in the same
    // failure and the same line, so a bad type in a record never leads to a call through the
    // table.
    for (uint32_t type : {1u, 73u, 88u, 200u}) {
        OpBench bench;
        // The last argument, 7, is the layer index that has to come back in the printed line.
        bench.set_record(opbench::make_head(type, 16, 1, 0, 7));
        testing::internal::CaptureStdout();
        EXPECT_EQ(bench.load(), ORU_FAIL) << type;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("load function is missing for layer index 7 type " + std::to_string(type)),
                  std::string::npos)
            << out;
    }
}

// Stands in for a real load. It has to write the size, because the bench refuses a load whose size
// differs from the one reserved for the type, and RELU reserves the bare header.
ORU_RESULT counting_load(oru_op_layer *layer)
{
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(oru_op_layer));
    return ORU_SUCCESS;
}
// A global, because the table takes plain function pointers that cannot carry state. The test sets
// it to 0 before use.
int g_forward_calls = 0;
ORU_RESULT counting_forward(oru_op_layer *)
{
    ++g_forward_calls;
    // A result other than ORU_SUCCESS shows that the bench passes the operator's own return value
    // through.
    return ORU_NEED_MORE;
}

TEST(OpTables, InstalledRowsRunAndTheSavedRowsComeBack)
{
    // Copies of the entries, taken before the rows are replaced and compared once the block has
    // ended.
    const oru_op_init_fptr_t before_init = oru_op_init_fptr_table[ORU_LAYER_TYPE_RELU];
    const oru_op_exec_fptr_t before_exec = oru_op_exec_fptr_table[ORU_LAYER_TYPE_RELU];
    {
        // The exec entries are in the order forward, load2, reset. The bench is declared after
        // rows, so it is destroyed first, while the replaced entries are still installed.
        opbench::ScopedRows rows(ORU_LAYER_TYPE_RELU, {nullptr, counting_load}, {counting_forward, nullptr, nullptr});
        OpBench bench;
        bench.set_record(opbench::make_head(ORU_LAYER_TYPE_RELU, 16));
        g_forward_calls = 0;
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);  // empty init and load2 count as success
        EXPECT_EQ(bench.forward(), ORU_NEED_MORE);
        EXPECT_EQ(g_forward_calls, 1);
        EXPECT_EQ(bench.reset(), ORU_FAIL);  // no reset entry
    }
    EXPECT_EQ(oru_op_init_fptr_table[ORU_LAYER_TYPE_RELU].load, before_init.load);
    EXPECT_EQ(oru_op_exec_fptr_table[ORU_LAYER_TYPE_RELU].forward, before_exec.forward);
    EXPECT_EQ(oru_op_tables_install_row(ORU_LAYER_TYPE_NUM_LAYERS, nullptr, nullptr, nullptr, nullptr), ORU_FAIL);
}

// The five size functions are called with a null record, so for these operators the size must not
// depend on the record's content.
TEST(OpTables, ObjectSizesAreTheLaidOutRecordsRoundedToEight)
{
    struct Size {
        uint32_t got;
        size_t bytes;
    };
    const Size sizes[] = {
        {framer_online_size(nullptr, 0), sizeof(Framer)},
        {flowcontrol_online_size(nullptr, 0), sizeof(FlowControl)},
        {no_op_online_size(nullptr, 0), sizeof(oru_op_layer)},
        {cache_op_online_size(nullptr, 0), sizeof(oru_op_layer)},
        {hw_op_online_size(nullptr, 0), sizeof(HwOp)},
    };
    for (const Size &s : sizes) {
        EXPECT_EQ(s.got % 8, 0u);
        EXPECT_GE(s.got, s.bytes);
        // Together the three checks allow just one value, the next multiple of 8. For 36 bytes the
        // range is 36 to 43, which leaves 40; for 64 bytes it is 64 to 71, which leaves 64.
        EXPECT_LT(s.got, s.bytes + 8);
    }
    EXPECT_EQ(oru_op_object_size(36), 40u);
    EXPECT_EQ(oru_op_object_size(64), 64u);
}

}  // namespace
