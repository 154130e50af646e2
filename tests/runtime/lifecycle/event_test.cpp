// Events: enable and disable of every id, refusals, delivery checks and the
// payloads of the layer events.
#include <cstring>

#include "support/lifecycle_fixture.h"
#include "oru_event_interface.h"

namespace {

// Checks how events are switched on, refused and delivered to a registered callback. Tests call
// the layer and model handlers directly on an initialised instance, without executing the model,
// and the callback stores what it receives in a Recorder for later comparison. Delivery needs both
// a registered callback and the enabled bit of the event, so tests set up both first and apply the
// instance where they need its layers. The last two tests look at what enabling layer dumps
// changes elsewhere: buffers zeroed when set, and output tensors marked at apply.
struct Delivered {
    uint32_t id;
    // Kept for comparing addresses only; the payload itself is read inside the callback.
    const void *data;
    // Filled for layer start and end events and left zeroed for others, as dump is for events that
    // are not layer dumps.
    oru_layer_execution_info_t exec;
    oru_layer_dump_info_t dump;
};

// Reached through the user pointer given at registration, so it has to be alive whenever an event
// is delivered.
struct Recorder {
    std::vector<Delivered> calls;
};

// Copies the payload by value during the call, so the checks do not depend on how long the sender
// keeps it. The id decides which type the data pointer is cast to; for ids without a known layout
// only the pointer is kept.
ORU_RESULT record(uint32_t id, const void *data, void *user)
{
    Delivered d{id, data, {}, {}};
    if ((id == ORU_EVENT_LAYER_START || id == ORU_EVENT_LAYER_END) && data != nullptr) {
        d.exec = *static_cast<const oru_layer_execution_info_t *>(data);
    }
    if (id == ORU_EVENT_LAYER_DUMP && data != nullptr) {
        d.dump = *static_cast<const oru_layer_dump_info_t *>(data);
    }
    static_cast<Recorder *>(user)->calls.push_back(d);
    return ORU_FAIL;  // the runtime ignores the answer
}

// Gives each test an instance that is initialised but not applied. Tests that need layers call
// apply() themselves, while the test on buffer zeroing must enable its event before any buffer is
// set.
class EventTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        model_ = std::make_unique<ModelUnderTest>(host_model());
        ASSERT_EQ(oru_init(&inst_.handle, &model_->info, 0), ORU_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(oru_deinit(inst_.handle), ORU_SUCCESS);
        LifecycleTest::TearDown();
    }
    // Buffers have to be given before oru_apply. The function returns void because the ASSERT
    // macros leave it with a plain return.
    void apply()
    {
        ASSERT_EQ(inst_.give_buffers(), ORU_SUCCESS);
        ASSERT_EQ(oru_apply(inst_.handle), ORU_SUCCESS);
    }
    const oru_op_layer *layer(int i) const { return inst_.ctx()->layers->layers[i]; }

    // Declared before inst_, so it is destroyed after it. It is a pointer because the model is
    // built in SetUp, once the base fixture is ready.
    std::unique_ptr<ModelUnderTest> model_;
    Instance inst_;
};

TEST_F(EventTest, EnableAndDisableSetOneBitPerEvent)
{
    struct Case {
        uint32_t id;
        uint32_t bit;
    };
    // Bits do not follow the ids: 0 to 2 use bits 0 to 2, 6 to 9 use bits 3 to 6, and 3 and 4 use
    // bits 7 and 8. Shifting 1 by the id would give 0x8 for event 3, which is the bit of event 6.
    // Id 5 has no bit.
    const Case cases[] = {{0, 0x1},  {1, 0x2},  {2, 0x4},  {3, 0x80}, {4, 0x100},
                          {6, 0x8},  {7, 0x10}, {8, 0x20}, {9, 0x40}};
    // Points at the instance's live configuration, so each enable and disable shows in it without
    // fetching it again.
    oru_event_config_t *cfg = oru_get_event_cfg(inst_.handle);
    ASSERT_NE(cfg, nullptr);
    uint32_t all = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(oru_event_enable(inst_.handle, c.id), ORU_SUCCESS);
        all |= c.bit;
        // Comparing the whole word, not just the new bit, also shows that earlier events stay
        // enabled.
        EXPECT_EQ(cfg->flags, all) << c.id;
    }
    EXPECT_EQ(all, 0x1FFu);
    for (const Case &c : cases) {
        ASSERT_EQ(oru_event_disable(inst_.handle, c.id), ORU_SUCCESS);
        all &= ~c.bit;
        EXPECT_EQ(cfg->flags, all) << c.id;
    }
    // Refused ids leave the flags alone.
    cfg->flags = 0x155;
    // The flags hold 0x155, every other one of the nine bits, so a wrongly set or cleared bit
    // would show. Id 5 is a gap inside the range, 10 is the first id past it and 0xFFFFFFFF is the
    // largest value.
    std::string out = captured_stdout([&] {
        EXPECT_EQ(oru_event_enable(inst_.handle, 5), ORU_FAIL);
        EXPECT_EQ(oru_event_enable(inst_.handle, 10), ORU_FAIL);
        EXPECT_EQ(oru_event_disable(inst_.handle, 10), ORU_FAIL);
        EXPECT_EQ(oru_event_disable(inst_.handle, 0xFFFFFFFFu), ORU_FAIL);
    });
    EXPECT_NE(out.find("Event 5 is not supported\n"), std::string::npos);
    EXPECT_NE(out.find("Event 10 is not supported\n"), std::string::npos);
    EXPECT_NE(out.find("Event 10is not supported\n"), std::string::npos);
    EXPECT_EQ(cfg->flags, 0x155u);
}

TEST_F(EventTest, HandleWithoutInstanceIsRefused)
{
    brell_ctx_t *none = nullptr;
    // A handle is the address of a slot that holds the context pointer. This one is not null but
    // its slot is, so checking the handle alone would not be enough.
    oruh_t empty_slot = reinterpret_cast<oruh_t>(&none);
    for (oruh_t h : {oruh_t{nullptr}, empty_slot}) {
        std::string out = captured_stdout([&] {
            EXPECT_EQ(oru_event_register(h, record, nullptr), ORU_FAIL);
            EXPECT_EQ(oru_event_enable(h, 0), ORU_FAIL);
            EXPECT_EQ(oru_event_disable(h, 0), ORU_FAIL);
        });
        EXPECT_NE(out.find("brell_ctx is null.\nevent_cfg is null.\n"), std::string::npos);
        EXPECT_EQ(oru_get_event_cfg(h), nullptr);
    }
}

TEST_F(EventTest, LayerEventsCarryTheirPayloads)
{
    apply();
    Recorder rec;
    ASSERT_EQ(oru_event_register(inst_.handle, record, &rec), ORU_SUCCESS);
    for (uint32_t id : {0u, 1u, 2u}) {
        ASSERT_EQ(oru_event_enable(inst_.handle, id), ORU_SUCCESS);
    }
    brell_ctx_t *ctx = inst_.ctx();
    // No execute runs here, so the counters that the payloads report are set by hand. The values 3
    // and 1 differ from each other, which would reveal swapped fields.
    ctx->execution_count = 3;
    ctx->cur_layer_index = 1;
    const oru_op_layer *relu = layer(1);
    layer_callback_handler(relu, ORU_EVENT_LAYER_START, nullptr);
    layer_callback_handler(relu, ORU_EVENT_LAYER_END, nullptr);
    // Three outputs, one of them absent: two dumps, in output order.
    layer_callback_handler(relu, ORU_EVENT_LAYER_DUMP, nullptr);
    // One start, one end and two dumps: the absent output yields no call. The callback returns
    // ORU_FAIL each time, yet the later events still arrive.
    ASSERT_EQ(rec.calls.size(), 4u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(rec.calls[k].id, static_cast<uint32_t>(k + 1));
        EXPECT_EQ(rec.calls[k].exec.execution_count, 3u);
        EXPECT_EQ(rec.calls[k].exec.layer_index, 1u);
        EXPECT_EQ(rec.calls[k].exec.layer_type, 2u);
    }
    // The outputs are listed as tensor 4 and then tensor 3, so the dumps must follow the layer's
    // list and not the tensor numbers.
    const oru_tensor_online *t4 = online_tensor_list_get_element_ptr(ctx->online_tensors, 4);
    const oru_tensor_online *t3 = online_tensor_list_get_element_ptr(ctx->online_tensors, 3);
    // Refers into the vector, so it must not be used after the clear() below.
    const oru_layer_dump_info_t &d0 = rec.calls[2].dump;
    EXPECT_EQ(rec.calls[2].id, 0u);
    EXPECT_EQ(d0.execution_count, 3u);
    EXPECT_EQ(d0.layer_index, 1u);
    EXPECT_EQ(d0.tensor_index, 4u);
    EXPECT_EQ(d0.tensor_size, 16u);
    EXPECT_EQ(d0.name, nullptr);
    EXPECT_EQ(d0.data, t4->data);
    const oru_layer_dump_info_t &d1 = rec.calls[3].dump;
    EXPECT_EQ(d1.tensor_index, 3u);
    EXPECT_EQ(d1.tensor_size, 8u);
    EXPECT_EQ(d1.data, t3->data);

    // Disabled events are dropped silently.
    rec.calls.clear();
    ASSERT_EQ(oru_event_disable(inst_.handle, 1), ORU_SUCCESS);
    std::string out = captured_stdout([&] { layer_callback_handler(relu, ORU_EVENT_LAYER_START, nullptr); });
    EXPECT_TRUE(rec.calls.empty());
    // Silence tells a disabled event apart from a missing callback, which prints a line.
    EXPECT_TRUE(out.empty()) << out;
}

TEST_F(EventTest, WithoutCallbackNothingIsCalled)
{
    apply();
    ASSERT_EQ(oru_event_enable(inst_.handle, ORU_EVENT_LAYER_DUMP), ORU_SUCCESS);
    const std::string line = "callback is NULL, please register a callback oru events\n";
    std::string out = captured_stdout([&] { layer_callback_handler(layer(1), ORU_EVENT_LAYER_DUMP, nullptr); });
    EXPECT_EQ(out, line + line) << "one line per delivery attempt (two present outputs)";
    // Registering a NULL callback switches delivery off again.
    Recorder rec;
    ASSERT_EQ(oru_event_register(inst_.handle, record, &rec), ORU_SUCCESS);
    ASSERT_EQ(oru_event_register(inst_.handle, nullptr, &rec), ORU_SUCCESS);
    // This event was never enabled, yet the line about the missing callback is printed: the
    // callback is checked before the enabled bit.
    out = captured_stdout([&] { model_callback_handler(inst_.ctx(), ORU_EVENT_EXEC_START, nullptr); });
    EXPECT_EQ(out, line);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(EventTest, ModelAndOffloadEventsAreRoutedByTheirHandler)
{
    apply();
    Recorder rec;
    ASSERT_EQ(oru_event_register(inst_.handle, record, &rec), ORU_SUCCESS);
    // Ids 3, 4 and 9 go through the model handler, 6 and 7 through the layer handler.
    for (uint32_t id : {3u, 4u, 6u, 7u, 9u}) {
        ASSERT_EQ(oru_event_enable(inst_.handle, id), ORU_SUCCESS);
    }
    brell_ctx_t *ctx = inst_.ctx();
    uint32_t phase = POWER_DISABLE_END;
    model_callback_handler(ctx, ORU_EVENT_EXEC_START, nullptr);
    model_callback_handler(ctx, ORU_EVENT_EXEC_END, nullptr);
    model_callback_handler(ctx, ORU_INT_EVENT_POWER_TOGGLE, &phase);
    oru_offloaded_layer_profiling_info_t prof{1, 2, 3, 4, 5, 6};
    layer_callback_handler(layer(0), ORU_INT_EVENT_OFFLOAD_PROFILING, &prof);
    // The address is passed through unchanged and the callback does not read it for this id, so a
    // plain int is enough.
    int op_info = 42;
    layer_callback_handler(layer(0), ORU_INT_EVENT_OFFLOAD_OP_INFO, &op_info);
    ASSERT_EQ(rec.calls.size(), 5u);
    EXPECT_EQ(rec.calls[0].id, 3u);
    EXPECT_EQ(rec.calls[0].data, nullptr);
    EXPECT_EQ(rec.calls[1].id, 4u);
    EXPECT_EQ(rec.calls[2].id, 9u);
    EXPECT_EQ(rec.calls[2].data, &phase);
    EXPECT_EQ(rec.calls[3].id, 6u);
    EXPECT_EQ(rec.calls[3].data, &prof);
    EXPECT_EQ(rec.calls[4].id, 7u);
    EXPECT_EQ(rec.calls[4].data, &op_info);

    rec.calls.clear();
    // The first two calls lack the info their event needs. The other three use an id that the
    // handler does not take: event 3 is enabled, but the layer handler still refuses it.
    std::string out = captured_stdout([&] {
        layer_callback_handler(layer(0), ORU_INT_EVENT_OFFLOAD_PROFILING, nullptr);
        layer_callback_handler(layer(0), ORU_INT_EVENT_OFFLOAD_OP_INFO, nullptr);
        layer_callback_handler(layer(0), ORU_EVENT_EXEC_START, nullptr);
        model_callback_handler(ctx, ORU_EVENT_LAYER_DUMP, nullptr);
        model_callback_handler(ctx, ORU_INT_EVENT_OFFLOAD_COPROC_INFO, nullptr);
    });
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_NE(out.find("event_info is NULL for profiling event\n"), std::string::npos);
    EXPECT_NE(out.find("event_info is NULL for offload op event\n"), std::string::npos);
    // The two handlers word this line differently, so the match also shows which one refused.
    EXPECT_NE(out.find("Unsported callback event: 3\n"), std::string::npos);
    EXPECT_NE(out.find("Unsupported callback event: 0\n"), std::string::npos);
    EXPECT_NE(out.find("Unsupported callback event: 8\n"), std::string::npos);
}

TEST_F(EventTest, LayerDumpZeroesBuffersWhenSet)
{
    ASSERT_EQ(oru_event_enable(inst_.handle, ORU_EVENT_LAYER_DUMP), ORU_SUCCESS);
    // Buffers are zeroed when set while dumping is on.
    const uint32_t size = oru_get_caller_buffer_size(inst_.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH);
    // Stored in the instance so that the buffer outlives this test body and still exists when
    // TearDown calls oru_deinit.
    inst_.scratch = std::make_unique<LowBuffer>(size);
    // A non-zero fill, so that zeros found afterwards must have been written by the call that sets
    // the buffer.
    memset(inst_.scratch->ptr, 0xEE, size);
    oru_memory_info_t s{inst_.scratch->ptr, size, ORU_MEM_TYPE_DDR};
    ASSERT_EQ(oru_set_caller_buffer(inst_.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &s), ORU_SUCCESS);
    for (uint32_t i = 0; i < size; ++i) {
        ASSERT_EQ(inst_.scratch->bytes()[i], 0) << i;
    }
}

// Uses the base fixture because the layer's flags must be changed before the model is built and
// initialised, and EventTest has already initialised another model by then.
TEST_F(LifecycleTest, LayerDumpMarksTheOutputsOfOffloadedLayersAtApply)
{
    mw::ModelDesc d = accelerator_model();
    d.layers[1].flags = 0x80;  // offloaded
    ModelUnderTest m(d);
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    // Must come before oru_apply, which is where the output tensors get their dump mark.
    ASSERT_EQ(oru_event_enable(inst.handle, ORU_EVENT_LAYER_DUMP), ORU_SUCCESS);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    const brell_ctx_t *ctx = inst.ctx();
    // The mark is kept in the offline tensor's flags, reached through the online tensor of the
    // same number.
    auto flags = [&](uint32_t n) { return online_tensor_list_get_element_ptr(ctx->online_tensors, n)->offline_tensor->flags; };
    // Tensors 4 and 3 are outputs of the offloaded layer 1 and carry the mark; tensor 2 comes from
    // a host layer and does not.
    EXPECT_NE(flags(4) & ORU_TENSOR_FLAG_DUMP, 0u);
    EXPECT_NE(flags(3) & ORU_TENSOR_FLAG_DUMP, 0u);
    EXPECT_EQ(flags(2) & ORU_TENSOR_FLAG_DUMP, 0u) << "output of a host layer";
    // The offloaded RELU's init entry was skipped; the NO_OP's ran.
    EXPECT_EQ(g_fake_ops.init_calls, 1);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

}  // namespace
