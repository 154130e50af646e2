// Tensor relocation at apply, the relocation table and their refusals.
#include <cstring>
#include <optional>
#include <string>

#include "oru_model_parser.h"
#include "support/lifecycle_fixture.h"

namespace {

class RelocationTest : public LifecycleTest {};

mw::ModelDesc relocating_model()
{
    mw::ModelDesc d = host_model();
    mw::Relocation r;
    r.input_id_offset = 5;
    r.output_id_offset = 6;
    r.entries = {
        // Words go past t3 (persistent bytes 0 to 7, which layer 1 reads):
        // no layer reads them as data.
        {1, 16, 0, 64},  // persistent word 16 <- scratch tensors + 64
        {3, 0, 4, 4},    // constant tensor 0 <- TENSOR_DATA + 4 (its last 4 bytes)
        {1, 20, 5, 0},   // persistent word 20 <- model input 0
        {1, 24, 6, 0},   // persistent word 24 <- model output 0
    };
    d.relocation = r;
    return d;
}

uint32_t word_at(const uint8_t *p)
{
    uint32_t w = 0;
    memcpy(&w, p, sizeof(w));
    return w;
}

uint32_t addr32(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

oru_tensor_online *tensor(const brell_ctx_t *ctx, uint32_t n)
{
    return online_tensor_list_get_element_ptr(ctx->online_tensors, n);
}

struct Applied {
    ModelUnderTest model;
    Instance inst;
    explicit Applied(const mw::ModelDesc &d) : model(d)
    {
        EXPECT_EQ(oru_init_internal(&inst.handle, &model.info, 0), ORU_SUCCESS);
        EXPECT_EQ(inst.give_buffers(), ORU_SUCCESS);
    }
    ~Applied()
    {
        if (inst.handle != nullptr) {
            oru_deinit_internal(inst.handle);
        }
    }
    uint8_t *scratch_tensors() const
    {
        return get_oru_mem_section_addr(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, 0);
    }
    uint8_t *persistent_tensors() const
    {
        return get_oru_mem_section_addr(inst.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT, 0);
    }
};

TEST_F(RelocationTest, BindsConstantScratchAndPersistentTensorsAndAppliesTheTable)
{
    Applied a(relocating_model());
    ASSERT_EQ(oru_apply_internal(a.inst.handle), ORU_SUCCESS);
    const brell_ctx_t *ctx = a.inst.ctx();
    uint8_t *scratch = a.scratch_tensors();
    uint8_t *persistent = a.persistent_tensors();
    uint8_t *data = a.model.section(mw::kTensorData);
    EXPECT_EQ(tensor(ctx, 1)->data, scratch);
    EXPECT_EQ(tensor(ctx, 2)->data, scratch + 64);
    EXPECT_EQ(tensor(ctx, 3)->data, persistent);
    EXPECT_EQ(tensor(ctx, 4)->data, scratch + 128);
    // The table: one tensor re-pointed, three 32-bit words written.
    EXPECT_EQ(tensor(ctx, 0)->data, data + 4);
    EXPECT_EQ(word_at(persistent + 16), addr32(scratch + 64));
    EXPECT_EQ(word_at(persistent + 20), addr32(scratch));
    EXPECT_EQ(word_at(persistent + 24), addr32(scratch + 128));
    // The buffer array: 5 fixed ids, input id 5 and output id 6.
    EXPECT_EQ(brell_get_relocation_buffer_count(ctx), 7u);
    EXPECT_EQ(brell_get_buffer_addr(ctx, 0), scratch);
    EXPECT_EQ(brell_get_buffer_addr(ctx, 1), persistent);
    EXPECT_EQ(brell_get_buffer_addr(ctx, 2), nullptr);
    EXPECT_EQ(brell_get_buffer_addr(ctx, 3), reinterpret_cast<uint8_t *>(ctx->online_tensors));
    EXPECT_EQ(brell_get_buffer_addr(ctx, 4), data);
    EXPECT_EQ(ctx->relocation_table,
              reinterpret_cast<oru_relocation_table *>(a.model.section(mw::kRelocation) + 12));
}

TEST_F(RelocationTest, NewScratchAfterApplyMovesTensorsAndRewritesWords)
{
    Applied a(relocating_model());
    ASSERT_EQ(oru_apply_internal(a.inst.handle), ORU_SUCCESS);
    LowBuffer second(a.inst.scratch->size);
    oru_memory_info_t info{second.ptr, second.size, ORU_MEM_TYPE_DDR};
    ASSERT_EQ(oru_set_caller_buffer(a.inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &info), ORU_SUCCESS);
    const brell_ctx_t *ctx = a.inst.ctx();
    EXPECT_EQ(a.scratch_tensors(), second.bytes());
    EXPECT_EQ(tensor(ctx, 1)->data, second.bytes());
    EXPECT_EQ(tensor(ctx, 4)->data, second.bytes() + 128);
    EXPECT_EQ(word_at(a.persistent_tensors() + 16), addr32(second.bytes() + 64));
    EXPECT_EQ(word_at(a.persistent_tensors() + 20), addr32(second.bytes()));
}

TEST_F(RelocationTest, RefusesEntriesOutsideTheirBuffersAndChangesNothing)
{
    Applied a(relocating_model());
    ASSERT_EQ(oru_apply_internal(a.inst.handle), ORU_SUCCESS);
    brell_ctx_t *ctx = a.inst.ctx();
    uint8_t *persistent = a.persistent_tensors();
    struct Case {
        oru_relocation_entry bad;
        ORU_RESULT expected;
        const char *message;
    };
    const Case cases[] = {
        {{{7, 0}, {0, 0}}, ORU_INVALID_MODEL, "outside the 7 buffers"},
        {{{1, 0}, {9, 0}}, ORU_INVALID_MODEL, "outside the 7 buffers"},
        {{{1, 0}, {2, 0}}, ORU_FAIL, "SRC buffer is NULL"},
        {{{2, 0}, {0, 0}}, ORU_FAIL, "DST buffer is NULL"},
        {{{1, 0}, {0, 257}}, ORU_INVALID_MODEL, "points 257 bytes into buffer 0"},
        {{{1, 61}, {0, 0}}, ORU_INVALID_MODEL, "writes 61 bytes into buffer 1"},
        {{{0, 0xFFFFFFFEu}, {0, 0}}, ORU_INVALID_MODEL, "into buffer 0, outside it"},
        {{{3, 5}, {0, 0}}, ORU_INVALID_MODEL, "names tensor 5 outside the 5 tensors"},
        {{{5, 13}, {0, 0}}, ORU_INVALID_MODEL, "writes 13 bytes into buffer 5"},
        {{{4, 6}, {0, 0}}, ORU_INVALID_MODEL, "writes 6 bytes into buffer 4"},
    };
    // Each table starts with a good entry (persistent word 60 <- scratch);
    // the bad second entry must keep the first from being applied.
    memset(persistent + 60, 0xAB, 4);
    for (const Case &c : cases) {
        alignas(8) uint8_t raw[sizeof(oru_relocation_table) + 2 * sizeof(oru_relocation_entry)];
        auto *table = reinterpret_cast<oru_relocation_table *>(raw);
        table->count = 2;
        table->entries[0] = {{1, 60}, {0, 0}};
        table->entries[1] = c.bad;
        std::string out;
        out = captured_stdout([&] { EXPECT_EQ(relocate_tensors_from_table(ctx, table), c.expected) << c.message; });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(word_at(persistent + 60), 0xABABABABu) << c.message;
    }
    std::string out = captured_stdout([&] { EXPECT_EQ(relocate_tensors_from_table(ctx, nullptr), ORU_FAIL); });
    EXPECT_NE(out.find("Table is NULL"), std::string::npos);

    // The last word of a buffer and an address one past its end are accepted.
    alignas(8) uint8_t raw[sizeof(oru_relocation_table) + sizeof(oru_relocation_entry)];
    auto *table = reinterpret_cast<oru_relocation_table *>(raw);
    table->count = 1;
    table->entries[0] = {{1, 60}, {0, 256}};
    EXPECT_EQ(relocate_tensors_from_table(ctx, table), ORU_SUCCESS);
    EXPECT_EQ(word_at(persistent + 60), addr32(a.scratch_tensors() + 256));
}

TEST_F(RelocationTest, RefusesAValueAboveFourGigabytes)
{
    Applied a(relocating_model());
    ASSERT_EQ(oru_apply_internal(a.inst.handle), ORU_SUCCESS);
    brell_ctx_t *ctx = a.inst.ctx();
    uint8_t *saved = ctx->relocation_buffer_array[5];
    ctx->relocation_buffer_array[5] = reinterpret_cast<uint8_t *>(uintptr_t{1} << 33);
    alignas(8) uint8_t raw[sizeof(oru_relocation_table) + sizeof(oru_relocation_entry)];
    auto *table = reinterpret_cast<oru_relocation_table *>(raw);
    table->count = 1;
    table->entries[0] = {{1, 0}, {5, 0}};
    const uint32_t before = word_at(a.persistent_tensors());
    std::string out = captured_stdout([&] { EXPECT_EQ(relocate_tensors_from_table(ctx, table), ORU_INVALID_MODEL); });
    EXPECT_NE(out.find("value above 4 GB"), std::string::npos);
    EXPECT_EQ(word_at(a.persistent_tensors()), before);
    // An online tensor may hold any host address.
    table->entries[0] = {{3, 1}, {5, 0}};
    EXPECT_EQ(relocate_tensors_from_table(ctx, table), ORU_SUCCESS);
    EXPECT_EQ(tensor(ctx, 1)->data, reinterpret_cast<uint8_t *>(uintptr_t{1} << 33));
    ctx->relocation_buffer_array[5] = saved;
}

TEST_F(RelocationTest, RefusesTensorsOutsideTheirHomeAtApply)
{
    struct Case {
        const char *name;
        void (*edit)(mw::ModelDesc &);
        ORU_RESULT expected;
        const char *message;
    };
    const Case cases[] = {
        {"scratch tensor past the scratch section",
         [](mw::ModelDesc &d) { d.tensors[2].mem_offset = 250; }, ORU_INVALID_MODEL,
         "Online tensor out of bounds! Id: 2"},
        {"recorded size fits but the dims do not",
         [](mw::ModelDesc &d) {
             d.tensors[2].mem_offset = 250;
             d.tensors[2].size = 4;
         },
         ORU_INVALID_MODEL, "Online tensor out of bounds! Id: 2"},
        // Dims whose element count wraps or is negative are refused at parse
        // (tests/runtime/framework/tensor_checks_test.cpp).
        {"offset wraps 32 bits",
         [](mw::ModelDesc &d) { d.tensors[2].mem_offset = 0xFFFFFFF8u; }, ORU_INVALID_MODEL,
         "Online tensor out of bounds! Id: 2"},
        {"persistent tensor past the persistent section",
         [](mw::ModelDesc &d) { d.tensors[3].mem_offset = 60; }, ORU_INVALID_MODEL,
         "Online tensor out of bounds! Id: 3"},
        {"constant past TENSOR_DATA", [](mw::ModelDesc &d) { d.tensors[0].mem_offset = 6; }, ORU_INVALID_MODEL,
         "Online tensor out of bounds! Id: 0"},
        {"s32 tensor at an offset that is not a multiple of 4",
         [](mw::ModelDesc &d) {
             d.tensors[2].data_type = 6;
             d.tensors[2].size = 64;
             d.tensors[2].mem_offset = 66;
         },
         ORU_INVALID_MODEL, "Online tensor misaligned! Id: 2"},
        {"relocation entry binding an s32 tensor at an odd address",
         [](mw::ModelDesc &d) {
             d.tensors[2].data_type = 6;
             d.tensors[2].size = 64;
             d.relocation = mw::Relocation{};
             d.relocation->entries = {{3, 2, 0, 2}};
         },
         ORU_INVALID_MODEL, "binds tensor 2 at 2 bytes into buffer 0, misaligned for its elements"},
        {"tensor of no kind", [](mw::ModelDesc &d) { d.tensors[2].flags = 0; }, ORU_FAIL, "Invalid oru tensor type."},
        {"relocation entry outside its buffer",
         [](mw::ModelDesc &d) {
             d.relocation = mw::Relocation{};
             d.relocation->entries = {{1, 64, 0, 0}};
         },
         ORU_INVALID_MODEL, "writes 64 bytes into buffer 1"},
    };
    for (const Case &c : cases) {
        mw::ModelDesc d = host_model();
        c.edit(d);
        Applied a(d);
        std::string out = captured_stdout([&] { EXPECT_EQ(oru_apply_internal(a.inst.handle), c.expected) << c.name; });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(a.inst.ctx()->status_flags & BRELL_STATUS_APPLIED, 0u) << c.name;
    }
}

// A recurrent layer writes its state inputs: a relocation entry may not bind
// one of them into the model's constant data any more than an output.
TEST_F(RelocationTest, RefusesEntriesBindingWrittenInputsIntoConstantData)
{
    struct Case {
        uint32_t type;
        size_t inputs;
        size_t state;  // the written input that holds tensor 3
    };
    const Case cases[] = {
        {ORU_LAYER_TYPE_LSTM, 13, 8},   // cell state
        {ORU_LAYER_TYPE_LSTM, 13, 11},  // 32-bit hidden state
        {ORU_LAYER_TYPE_GRU, 9, 7},     // recurrent product scratch
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type * 100 + c.state);
        // The recurrent row loads and initialises as the test rows do.
        oru_op_init_fptr_table[c.type] = oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP];
        mw::ModelDesc d = host_model();
        d.layers[1].type = c.type;
        d.layers[1].inputs.assign(c.inputs, -1);
        d.layers[1].inputs[0] = 2;
        d.layers[1].inputs[c.state] = 3;
        d.layers[1].outputs = {4};
        // Tensor 3 (8 bytes, persistent) onto the first 8 bytes of TENSOR_DATA.
        d.relocation = mw::Relocation{};
        d.relocation->entries = {{3, 3, 4, 0}};
        Applied a(d);
        std::string out =
            captured_stdout([&] { EXPECT_EQ(oru_apply_internal(a.inst.handle), ORU_INVALID_MODEL); });
        EXPECT_NE(out.find("Relocation entry 0 binds tensor 3, which layer 1 writes, into the model's constant data"),
                  std::string::npos)
            << out;
        // Bound to its own home instead, the same model applies.
        d.relocation->entries = {{3, 3, 1, 0}};
        Applied b(d);
        EXPECT_EQ(oru_apply_internal(b.inst.handle), ORU_SUCCESS);
    }
}

// Layer 0 reads tensor 1 (scratch 0, 16 bytes) and writes tensor 2: the two
// may share bytes only as one tensor bound exactly onto the other, and only
// for a type that computes in place (NO_OP does, FRAMER does not).
TEST_F(RelocationTest, RefusesALayerWhoseInputAndOutputShareBytes)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t output_offset;                  // tensor 2 in the scratch tensors
        std::optional<uint32_t> table_offset;    // a relocation entry binds tensor 2 there instead
        bool refused;
    };
    const Case cases[] = {
        {"NO_OP output 8 bytes into its input", ORU_LAYER_TYPE_NO_OP, 8, std::nullopt, true},
        {"NO_OP output exactly on its input", ORU_LAYER_TYPE_NO_OP, 0, std::nullopt, false},
        {"FRAMER output exactly on its input", ORU_LAYER_TYPE_FRAMER, 0, std::nullopt, true},
        {"FRAMER output right after its input", ORU_LAYER_TYPE_FRAMER, 16, std::nullopt, false},
        {"relocation entry binds the output 8 bytes into the input", ORU_LAYER_TYPE_NO_OP, 64, 8u, true},
        {"relocation entry binds the output apart from the input", ORU_LAYER_TYPE_NO_OP, 64, 32u, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every type loads and initialises as the test rows do.
        oru_op_init_fptr_table[c.type] = oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP];
        mw::ModelDesc d = host_model();
        d.layers[0].type = c.type;
        d.tensors[2].mem_offset = c.output_offset;
        if (c.table_offset) {
            d.relocation = mw::Relocation{};
            d.relocation->entries = {{3, 2, 0, *c.table_offset}};
        }
        Applied a(d);
        ORU_RESULT r = ORU_FAIL;
        const std::string out = captured_stdout([&] { r = oru_apply_internal(a.inst.handle); });
        if (!c.refused) {
            EXPECT_EQ(r, ORU_SUCCESS) << out;
            continue;
        }
        EXPECT_EQ(r, ORU_INVALID_MODEL);
        const std::string line = "Layer 0 (type " + std::to_string(c.type) +
                                 "): its input 0 (tensor 1) and its output 0 (tensor 2) share bytes";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(a.inst.ctx()->status_flags & BRELL_STATUS_APPLIED, 0u);
    }
}

// Every layer type whose operator writes some of its inputs (a state, a
// scratch or a 32-bit accumulator): layer 1 of that type reads tensor 2
// (scratch 64, 16 bytes) as its input 0 and writes tensor 5 (s32 [1, 16]) as
// its input at each written position. Over input 0 the layer would write its
// data while it reads it: refused at apply with the positions; apart from
// it, or absent (the output serving as the accumulator), it loads.
TEST_F(RelocationTest, RefusesAWrittenInputOverAnotherInputOfItsLayer)
{
    int types = 0;
    for (uint32_t type = 0; type < ORU_LAYER_TYPE_NUM_LAYERS; ++type) {
        uint32_t count = 0;
        const uint32_t *positions = oru_layer_written_inputs(type, &count);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t w = positions[k];
            types += k == 0;
            for (const std::optional<uint32_t> offset : {std::optional<uint32_t>(64), std::optional<uint32_t>(192),
                                                         std::optional<uint32_t>()}) {
                SCOPED_TRACE("type " + std::to_string(type) + ", written input " + std::to_string(w) + ", " +
                             (offset ? "at scratch " + std::to_string(*offset) : std::string("absent")));
                // Every type loads and initialises as the test rows do.
                oru_op_init_fptr_table[type] = oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP];
                mw::ModelDesc d = host_model();
                mw::TensorSpec acc = d.tensors[2];
                acc.data_type = ORU_DATA_TYPE_S32;
                acc.size = 64;
                acc.mem_offset = offset.value_or(0);
                d.tensors.push_back(acc);
                d.layers[1].type = type;
                // A recurrent layer of a legacy record, stateless: a stateful
                // one that kept its state in scratch would be refused for that
                // before its bytes are judged here.
                if (type == ORU_LAYER_TYPE_LSTM || type == ORU_LAYER_TYPE_GRU) d.layers[1].version = 0;
                d.layers[1].inputs.assign(w + 1, -1);
                d.layers[1].inputs[0] = 2;
                d.layers[1].inputs[w] = offset ? 5 : -1;
                d.layers[1].outputs = {4};
                Applied a(d);
                ORU_RESULT r = ORU_FAIL;
                const std::string out = captured_stdout([&] { r = oru_apply_internal(a.inst.handle); });
                if (offset != 64u) {
                    EXPECT_EQ(r, ORU_SUCCESS) << out;
                    continue;
                }
                EXPECT_EQ(r, ORU_INVALID_MODEL);
                const std::string line = "Layer 1 (type " + std::to_string(type) + "): its input " +
                                         std::to_string(w) + " (tensor 5), which it writes, and its input 0 (tensor "
                                         "2) share bytes, which the layer cannot compute in place\n";
                EXPECT_NE(out.find(line), std::string::npos) << out;
            }
        }
    }
    EXPECT_GE(types, 10);  // the recurrent, CONV1D, softmax and every fused type
}

// A descriptor without data that no layer names (one a host layer names is
// refused at parse).
TEST_F(RelocationTest, TensorWithoutDataIsBoundToNull)
{
    mw::ModelDesc d = host_model();
    mw::TensorSpec spare = d.tensors[2];
    spare.mem_offset = 0xFFFFFFFFu;
    spare.size = 1000;
    d.tensors.push_back(spare);
    Applied a(d);
    ASSERT_EQ(oru_apply_internal(a.inst.handle), ORU_SUCCESS);
    EXPECT_EQ(tensor(a.inst.ctx(), 5)->data, nullptr);
}

}  // namespace
