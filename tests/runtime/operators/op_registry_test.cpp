// The registration rows as the one source of the operator dispatch and the
// memory plan's sizes: every row sits at its type, the dispatch tables and the
// size lookup read what the rows say, and each registered load writes the
// size its row reserves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "opbench.h"
#include "oru_hw_layer.h"
#include "oru_op_recurrent.h"
#include "oru_op_reduce.h"
#include "oru_op_superpool.h"
#include "oru_op_registry.h"
#include "oru_op_sizes.h"
#include "oru_op_layout.h"
#include "oru_op_streaming.h"
#include "oru_op_tables.h"

namespace {

using opbench::OpBench;

// Checks the rows in two passes. The first goes from the registered list to the row placed at each
// type, the second from every type code to the dispatch tables. The set filled in the first pass
// tells the second which types count as having no operator.
TEST(OpRegistry, EverySlotHoldsItsTypeAndTheDispatchTablesFollowTheRows)
{
    // With no rows the first loop would compare nothing, and the second would treat every type as
    // unregistered.
    ASSERT_GT(oru_op_registered_row_count, 0u);
    std::set<uint32_t> registered;
    for (size_t i = 0; i < oru_op_registered_row_count; ++i) {
        const oru_op_row &r = oru_op_registered_rows[i];
        SCOPED_TRACE(r.type);
        // insert() returns false in second when the type is already in the set, so two rows for
        // one type show up here. It is an EXPECT, so the remaining rows are still compared.
        EXPECT_TRUE(registered.insert(r.type).second) << "registered twice";
        const oru_op_row *placed = oru_op_registry_row(r.type);
        // Must be an ASSERT: the lines below dereference placed.
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(placed->type, r.type);
        EXPECT_EQ(placed->init, r.init);
        EXPECT_EQ(placed->load, r.load);
        EXPECT_EQ(placed->forward, r.forward);
        EXPECT_EQ(placed->load2, r.load2);
        EXPECT_EQ(placed->reset, r.reset);
        EXPECT_EQ(placed->online_size, r.online_size);
        // A registered operator can at least be loaded and sized.
        EXPECT_NE(r.load, nullptr);
        EXPECT_NE(r.online_size, nullptr);
    }
    // Runs over every code below ORU_LAYER_TYPE_NUM_LAYERS, not just the registered ones, so a
    // type without an operator must still get a non-null row that carries its own type.
    for (uint32_t t = 0; t < ORU_LAYER_TYPE_NUM_LAYERS; ++t) {
        SCOPED_TRACE(t);
        const oru_op_row *row = oru_op_registry_row(t);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->type, t);
        // A row's five entries are split over two tables: init and load in the init table,
        // forward, load2 and reset in the exec table. Comparing pointers shows that the tables
        // hold the same functions as the row, not merely some function.
        EXPECT_EQ(oru_op_init_fptr_table[t].init, row->init);
        EXPECT_EQ(oru_op_init_fptr_table[t].load, row->load);
        EXPECT_EQ(oru_op_exec_fptr_table[t].forward, row->forward);
        EXPECT_EQ(oru_op_exec_fptr_table[t].load2, row->load2);
        EXPECT_EQ(oru_op_exec_fptr_table[t].reset, row->reset);
        if (registered.count(t) == 0) {
            // No operator: no entries, at most the bare header reserved.
            EXPECT_EQ(row->load, nullptr);
            EXPECT_EQ(row->forward, nullptr);
            // Both forms are accepted here. The next test shows them apart: RELU sizes as a bare
            // header and RESERVED_1 as 0.
            EXPECT_TRUE(row->online_size == nullptr || row->online_size == oru_op_online_size_header_only);
        }
    }
    // The count itself is one past the last valid code, so the lookup has to answer null and not a
    // row.
    EXPECT_EQ(oru_op_registry_row(ORU_LAYER_TYPE_NUM_LAYERS), nullptr);
}

// One header is reused and only its type changes, so a different result can come only from the row
// picked by that type, not from the record's length.
TEST(OpRegistry, SizeLookupReadsTheRowOfTheRecordsType)
{
    oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_FRAMER, sizeof(Framer_Offline));
    EXPECT_EQ(oru_op_layer_online_size(&head, 1), ORU_OP_OBJECT_SIZE(Framer));
    head.type = ORU_LAYER_TYPE_RELU;  // no operator yet, bare header reserved
    EXPECT_EQ(oru_op_layer_online_size(&head, 1), ORU_OP_OBJECT_SIZE(oru_op_layer));
    head.type = ORU_LAYER_TYPE_RESERVED_1;  // no online object
    EXPECT_EQ(oru_op_layer_online_size(&head, 1), 0u);
    // A code outside the table and a null record both size as 0, which callers get in place of an
    // error code.
    head.type = ORU_LAYER_TYPE_NUM_LAYERS;
    EXPECT_EQ(oru_op_layer_online_size(&head, 1), 0u);
    EXPECT_EQ(oru_op_layer_online_size(nullptr, 1), 0u);
}

// What a registered type needs beyond a zero-filled record for its load to
// succeed. A new operator whose load refuses a zero-filled record adds its
// line here.
using RecordPatch = std::function<void(std::vector<uint8_t> &record, OpBench &bench)>;

// The map is built on the first call and shared by all later ones. A type that is absent loads
// from a zero-filled record with just its header set. The load test runs a patch after copying the
// header into the record and before giving the record to the bench.
const std::map<uint32_t, RecordPatch> &patches()
{
    // Static, because the HW_JOB patch hands the bench raw pointers into these buffers and the
    // load runs after the patch has returned. Static storage also lets that lambda use them
    // without a capture.
    static std::vector<uint8_t> hw_cfgs(ORU_HW_CFG_SIZE);
    static std::vector<uint8_t> hal_meta(16);
    // Two s32 inputs and an s32 output: the loads of the element-wise maths
    // layers check their tensors.
    static const RecordPatch s32_operands = [](std::vector<uint8_t> &, OpBench &bench) {
        opbench::TensorDesc d;
        d.data_type = ORU_DATA_TYPE_S32;
        d.dims = {1, 4};
        bench.set_io({bench.add_tensor(d), bench.add_tensor(d)}, {bench.add_tensor(d)});
    };
    static const std::map<uint32_t, RecordPatch> table = {
        {ORU_LAYER_TYPE_DIV, s32_operands},
        {ORU_LAYER_TYPE_POW, s32_operands},
        {ORU_LAYER_TYPE_EXP, s32_operands},
        {ORU_LAYER_TYPE_LOG, s32_operands},
        {ORU_LAYER_TYPE_SQRT, s32_operands},
        {ORU_LAYER_TYPE_FRAMER,
         [](std::vector<uint8_t> &rec, OpBench &) {
             // The record is a plain byte vector, so fields are written with memcpy at their
             // offsetof position and no struct pointer is formed over it.
             const int32_t one = 1;
             memcpy(rec.data() + offsetof(Framer_Offline, frame_width), &one, sizeof(one));
             memcpy(rec.data() + offsetof(Framer_Offline, stride), &one, sizeof(one));
         }},
        {ORU_LAYER_TYPE_FLOW_CONTROL,
         [](std::vector<uint8_t> &rec, OpBench &) {
             const int32_t one = 1;
             memcpy(rec.data() + offsetof(FlowControl_Offline, stride), &one, sizeof(one));
         }},
        {ORU_LAYER_TYPE_CACHE_OP,
         [](std::vector<uint8_t> &rec, OpBench &) {
             // The count and the entry belong together: one operation is announced, and its entry
             // follows directly behind the fixed part of the record.
             const uint32_t one = 1;
             memcpy(rec.data() + offsetof(Cache_Op_Offline, total_num_cache_ops), &one, sizeof(one));
             const oru_cache_operation_entry entry = {0, 0, 64, ORU_CACHE_OP_FLUSH};
             memcpy(rec.data() + sizeof(Cache_Op_Offline), &entry, sizeof(entry));
         }},
        {ORU_LAYER_TYPE_TRANSPOSE,
         [](std::vector<uint8_t> &, OpBench &bench) {
             opbench::TensorDesc d;
             d.dims = {2, 3};
             // The same tensor serves as input and output, so both sides agree in type and in
             // number of elements.
             oru_tensor *t = bench.add_tensor(d);
             bench.set_io({t}, {t});
         }},
        {ORU_LAYER_TYPE_PAD,
         [](std::vector<uint8_t> &, OpBench &bench) {
             opbench::TensorDesc d;
             d.dims = {2, 3};
             oru_tensor *t = bench.add_tensor(d);
             bench.set_io({t}, {t});
         }},
        {ORU_LAYER_TYPE_SLICE,
         [](std::vector<uint8_t> &rec, OpBench &) {
             const int32_t one = 1;  // four lists of one entry each
             // The lists start right behind the fixed struct and lie 16 bytes apart, at +0, +16,
             // +32 and +48. Only the first int32 of each is set to 1; the other 12 bytes stay
             // zero.
             for (size_t at = sizeof(Slice_Offline); at < sizeof(Slice_Offline) + 4 * 16; at += 16) {
                 memcpy(rec.data() + at, &one, sizeof(one));
             }
         }},
        {ORU_LAYER_TYPE_CONV1D,
         [](std::vector<uint8_t> &, OpBench &bench) {
             // The shapes have to fit each other: input {1, 2, 4} and weights {3, 2, 1} share the
             // 2 channels, the 3 filters give 3 output channels, and a kernel of width 1 keeps the
             // length at 4. The descriptor is switched to s32 only after x and w have been added,
             // so just the output gets that type.
             opbench::TensorDesc d;
             d.dims = {1, 2, 4};
             oru_tensor *x = bench.add_tensor(d);
             d.dims = {3, 2, 1};
             oru_tensor *w = bench.add_tensor(d);
             d.data_type = ORU_DATA_TYPE_S32;
             d.dims = {1, 3, 4};
             bench.set_io({x, w}, {bench.add_tensor(d)});
         }},
        {ORU_LAYER_TYPE_MATMUL,
         [](std::vector<uint8_t> &, OpBench &bench) {
             // The inner dimension 3 must match: {2, 3} times {3, 4} gives {2, 4}. As with the
             // convolution, only the output is s32.
             opbench::TensorDesc d;
             d.dims = {2, 3};
             oru_tensor *a = bench.add_tensor(d);
             d.dims = {3, 4};
             oru_tensor *b = bench.add_tensor(d);
             d.data_type = ORU_DATA_TYPE_S32;
             d.dims = {2, 4};
             bench.set_io({a, b}, {bench.add_tensor(d)});
         }},
        {ORU_LAYER_TYPE_LSTM,
         [](std::vector<uint8_t> &rec, OpBench &) {
             const int16_t one = 1;
             // The constants are byte offsets into the record, and each scale is written as 16
             // bits.
             for (uint32_t off : {LSTM_OFFLINE_SCALE, LSTM_OFFLINE_SCALE_W, LSTM_OFFLINE_SCALE_R}) {
                 memcpy(rec.data() + off, &one, sizeof(one));
             }
         }},
        {ORU_LAYER_TYPE_GRU,
         [](std::vector<uint8_t> &rec, OpBench &) {
             const int16_t one = 1;
             for (uint32_t off : {GRU_OFFLINE_SCALE, GRU_OFFLINE_SCALE_W, GRU_OFFLINE_SCALE_R}) {
                 memcpy(rec.data() + off, &one, sizeof(one));
             }
             // Assigns the whole flags byte, so this is the only flag set in the record.
             rec[GRU_OFFLINE_FLAGS] = GRU_LINEAR_BEFORE_RESET;
         }},
        {ORU_LAYER_TYPE_HW_JOB,
         [](std::vector<uint8_t> &rec, OpBench &bench) {
             const uint32_t one = 1;
             // One configuration is announced, matching hw_cfgs, which has room for exactly one
             // block of ORU_HW_CFG_SIZE bytes.
             memcpy(rec.data() + offsetof(oru_op_layer_hw_offline, num_hw_cfgs), &one, sizeof(one));
             bench.set_hw_sections(hw_cfgs.data(), static_cast<uint32_t>(hw_cfgs.size()), hal_meta.data(),
                                   static_cast<uint32_t>(hal_meta.size()));
         }},
        {ORU_LAYER_TYPE_REDUCEMEAN,
         [](std::vector<uint8_t> &, OpBench &bench) {
             opbench::TensorDesc d;
             d.data_type = ORU_DATA_TYPE_S32;
             d.dims = {1};
             bench.set_io({bench.add_tensor(d)}, {bench.add_tensor(d)});
         }},
        {ORU_LAYER_TYPE_SUPERAVGPOOL_v5,
         [](std::vector<uint8_t> &rec, OpBench &) {
             const uint8_t ones[3] = {1, 1, 1};
             memcpy(rec.data() + offsetof(SuperPool_Offline, kernel), ones, sizeof(ones));
             memcpy(rec.data() + offsetof(SuperPool_Offline, stride), ones, sizeof(ones));
         }},
        {ORU_LAYER_TYPE_MAX,
         [](std::vector<uint8_t> &rec, OpBench &bench) {
             const int32_t one = 1;
             memcpy(rec.data() + offsetof(MinMax_Offline, num_inputs), &one, sizeof(one));
             // One input slot and one output slot, both holding null. The input count matches
             // num_inputs, and the load is expected to succeed without a tensor behind either
             // slot.
             bench.set_io({nullptr}, {nullptr});
         }},
        {ORU_LAYER_TYPE_MIN,
         [](std::vector<uint8_t> &rec, OpBench &bench) {
             const int32_t one = 1;
             memcpy(rec.data() + offsetof(MinMax_Offline, num_inputs), &one, sizeof(one));
             bench.set_io({nullptr}, {nullptr});
         }},
    };
    return table;
}

// Builds a record for each registered row, loads it and compares the size the load wrote with the
// size the row asks for. A newly registered type is covered without touching this test, unless it
// needs a patch.
TEST(OpRegistry, EachRegisteredLoadWritesTheSizeItsRowReserves)
{
    constexpr uint32_t kRecordBytes = 512;  // longer than every operator's record
    for (size_t i = 0; i < oru_op_registered_row_count; ++i) {
        const oru_op_row &r = oru_op_registered_rows[i];
        SCOPED_TRACE(r.type);
        // A new bench for every row keeps the tensors and hardware sections set by one patch from
        // reaching the next operator's load.
        OpBench bench;
        std::vector<uint8_t> rec(kRecordBytes, 0);
        // The header states the same length as the vector.
        const oru_op_layer_offline head = opbench::make_head(r.type, kRecordBytes);
        memcpy(rec.data(), &head, sizeof(head));
        const auto patch = patches().find(r.type);
        if (patch != patches().end()) {
            patch->second(rec, bench);
        }
        bench.set_record_bytes(rec.data(), rec.size());
        // The bench runs the load through the dispatch table twice and refuses
        // a size other than the one the memory plan reserves for the record.
        ASSERT_EQ(bench.load(), ORU_SUCCESS);
        // Calls the row's own function on the record the layer points to, since the size may
        // depend on the record and not only on the type.
        const uint32_t reserved = r.online_size(bench.layer()->offline_layer_ptr, 0);
        // After the cast a negative size becomes a huge unsigned value, so it cannot pass as equal
        // by accident.
        EXPECT_EQ(static_cast<uint32_t>(bench.layer()->size), reserved);
        EXPECT_EQ(reserved % 8, 0u);
        // Every object needs at least the common layer struct, because that is where the load
        // writes the size.
        EXPECT_GE(reserved, static_cast<uint32_t>(sizeof(oru_op_layer)));
    }
}

}  // namespace
