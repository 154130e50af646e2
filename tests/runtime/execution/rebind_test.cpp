// Binding the caller's buffers of a batch to the model's inputs and outputs:
// the checks, all-or-nothing batches, relocation and the adaptor's re-binding
// only when an address moved.
#include <cstring>

#include "support/exec_fixture.h"

namespace {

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

TEST_F(ExecTest, RefusedBatchChangesNoBinding)
{
    struct Case {
        const char *name;
        void (*spoil)(Batch &);
        ORU_RESULT expected;
        const char *message;
    };
    const Case cases[] = {
        {"output at an address ending in 4", [](Batch &b) { b.outputs[0].addr = b.out() + 4; },
         ORU_INVALID_ALIGNMENT, "!IS_ALIGNED(tensor_addr, 8) returned 10"},
        {"input one byte short", [](Batch &b) { b.inputs[0].buffer_size = 15; }, ORU_INVALID_PARAMETER,
         "(tensor_addr == NULL) || (tensor_size < expected_size) returned 5"},
        {"output without address", [](Batch &b) { b.outputs[0].addr = nullptr; }, ORU_INVALID_PARAMETER,
         "(tensor_addr == NULL) || (tensor_size < expected_size) returned 5"},
        {"input port 1 of 1", [](Batch &b) { b.inputs[0].index = 1; }, ORU_INVALID_PARAMETER,
         "port_index >= tensors_count returned 5"},
        {"output port far out", [](Batch &b) { b.outputs[0].index = 0xFFFFFFFFu; }, ORU_INVALID_PARAMETER,
         "port_index >= tensors_count returned 5"},
    };
    Applied a(exec_model());
    Batch first;
    ASSERT_EQ(oru_execute(a.handle, &first.info, 1), ORU_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_trace.clear();
        // A batch whose input is fine and moves, but whose other entry is not.
        Batch next;
        c.spoil(next);
        next.refresh();
        std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &next.info, 1), c.expected); });
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_EQ(a.tensor(0)->data, first.in());
        EXPECT_EQ(a.tensor(3)->data, first.out());
        EXPECT_TRUE(g_trace.empty());
        // The same batch corrected binds and runs.
        Batch fixed;
        ASSERT_EQ(oru_execute(a.handle, &fixed.info, 1), ORU_SUCCESS);
        EXPECT_EQ(a.tensor(0)->data, fixed.in());
        EXPECT_EQ(a.tensor(3)->data, fixed.out());
        ASSERT_EQ(oru_execute(a.handle, &first.info, 1), ORU_SUCCESS);
    }
}

TEST_F(ExecTest, BufferChecksOfOneEntry)
{
    alignas(8) uint8_t block[32] = {};
    struct Case {
        const void *address;
        uint32_t size;
        uint64_t expected_size;
        ORU_RESULT expected;
    };
    const Case cases[] = {
        {block, 16, 16, ORU_SUCCESS},       {block, 32, 16, ORU_SUCCESS},
        {block, 15, 16, ORU_INVALID_PARAMETER}, {nullptr, 16, 16, ORU_INVALID_PARAMETER},
        {block + 4, 16, 16, ORU_INVALID_ALIGNMENT}, {block + 1, 0, 16, ORU_INVALID_PARAMETER},
        {block + 8, 0, 0, ORU_SUCCESS},
    };
    for (const Case &c : cases) {
        captured_stdout([&] {
            EXPECT_EQ(is_valid_tensor(c.address, c.size, c.expected_size), c.expected)
                << c.size << "/" << c.expected_size;
        });
    }
    std::string out = captured_stdout([&] {
        EXPECT_EQ(brell_update_io_tensors_execution(nullptr, block, &oru_io_batch_default_interface.tensor_interface),
                  ORU_FAIL);
    });
    EXPECT_TRUE(contains(out, "Brell ctx, io tensors, or tensor interface is NULL")) << out;
}

// exec_model with a persistent tensor and a relocation table that writes the
// model input's and output's addresses into persistent words 0 and 4.
mw::ModelDesc relocating_model()
{
    mw::ModelDesc d = exec_model();
    mw::TensorSpec p;
    p.kind = mw::TensorKind::kPersistent;
    p.flags = 0x80;
    p.dims = {1, 8};
    p.mem_offset = 0;
    p.size = 8;
    d.tensors.push_back(p);
    d.persistent_mem_size = 64;
    mw::Relocation r;
    r.input_id_offset = 5;
    r.output_id_offset = 6;
    r.entries = {{1, 0, 5, 0}, {1, 4, 6, 0}};
    d.relocation = r;
    return d;
}

TEST_F(ExecTest, MovedBuffersAreRelocatedAndRebindTheAdaptorOnce)
{
    Applied a(relocating_model());
    // Layer 0 reads the model input: as an accelerator layer the adaptor
    // re-binds it; layer 3 (model output, host) is not the adaptor's.
    a.layer_at(0)->flags |= ORU_LAYER_FLAG_OFFLOAD;
    ASSERT_NE(a.layer_at(0)->flags & ORU_LAYER_FLAG_MODEL_IO, 0u);
    ASSERT_NE(a.layer_at(3)->flags & ORU_LAYER_FLAG_MODEL_IO, 0u);
    uint8_t *words = get_oru_mem_section_addr(a.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                              ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
    Batch first;
    ASSERT_EQ(oru_execute(a.handle, &first.info, 1), ORU_SUCCESS);
    EXPECT_EQ(word_at(words), addr32(first.in()));
    EXPECT_EQ(word_at(words + 4), addr32(first.out()));
    EXPECT_EQ(brell_get_buffer_addr(a.ctx(), 5), first.in());
    EXPECT_EQ(brell_get_buffer_addr(a.ctx(), 6), first.out());
    EXPECT_EQ(g_adaptor.update_io_calls, 1);

    // Same buffers: neither the table nor the adaptor is touched again.
    memset(words, 0xAB, 8);
    ASSERT_EQ(oru_execute(a.handle, &first.info, 1), ORU_SUCCESS);
    EXPECT_EQ(word_at(words), 0xABABABABu);
    EXPECT_EQ(g_adaptor.update_io_calls, 1);

    // Only the output moves: the whole table is applied again.
    Batch second;
    second.inputs[0].addr = first.in();
    second.refresh();
    ASSERT_EQ(oru_execute(a.handle, &second.info, 1), ORU_SUCCESS);
    EXPECT_EQ(word_at(words), addr32(first.in()));
    EXPECT_EQ(word_at(words + 4), addr32(second.out()));
    EXPECT_EQ(g_adaptor.update_io_calls, 2);
}

TEST_F(ExecTest, FailureAfterTheChecksLeavesTheBatchUnbound)
{
    Applied a(relocating_model());
    a.layer_at(0)->flags |= ORU_LAYER_FLAG_OFFLOAD;
    Batch first;
    g_adaptor.update_io_result = ORU_FAIL;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &first.info, 1), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Failed to update io buffer address for layer 0")) << out;
    EXPECT_TRUE(contains(out, "ret returned 1")) << out;
    EXPECT_EQ(trace_without(trace_without(g_trace, "load2"), "update"), std::vector<std::string>{});
    // The ports are left unbound rather than bound where the adaptor did not follow.
    EXPECT_EQ(a.tensor(0)->data, nullptr);
    EXPECT_EQ(a.tensor(3)->data, nullptr);
    // Retrying with the same buffers binds them again, adaptor included.
    g_adaptor.update_io_result = ORU_SUCCESS;
    ASSERT_EQ(oru_execute(a.handle, &first.info, 1), ORU_SUCCESS);
    EXPECT_EQ(g_adaptor.update_io_calls, 2);
    EXPECT_EQ(a.tensor(0)->data, first.in());
}

}  // namespace
