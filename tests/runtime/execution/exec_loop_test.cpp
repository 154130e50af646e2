// The execution loop: walk order, layer results, events around the walk,
// load2, power switching, accelerator layers with their dump preparation,
// and the calls that are refused before any layer runs.
#include "support/exec_fixture.h"

namespace {

using Trace = std::vector<std::string>;

// In the trace ev1 and ev2 are the start and end of a layer, ev3 and ev4 the start and end of the
// call. Layers are expected in the order of the execution table, not by index.
TEST_F(ExecTest, WalksTheExecutionTableWithEventsAroundEachLayer)
{
    Applied a(exec_model());
    a.enable({ORU_EVENT_LAYER_START, ORU_EVENT_LAYER_END, ORU_EVENT_EXEC_START, ORU_EVENT_EXEC_END});
    Batch b;
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    // load2 in layer-list order before anything else; then the table's order
    // 2, 0, 1, 3 with the skippable NO_OP (layer 1) left out, events and all.
    const Trace first = {"load2 L0", "load2 L1", "load2 L2", "load2 L3", "ev3",
                         "ev1 L2",   "fwd L2",   "ev2 L2",   "ev1 L0",   "fwd L0",
                         "ev2 L0",   "ev1 L3",   "fwd L3",   "ev2 L3",   "ev4"};
    EXPECT_EQ(g_trace, first);
    const brell_ctx_t *ctx = a.ctx();
    EXPECT_EQ(ctx->execution_count, 1u);
    EXPECT_NE(ctx->status_flags & BRELL_STATUS_EXECUTED, 0u);
    EXPECT_EQ(ctx->cur_layer_index, 3);
    // The context keeps the caller's own batch pointer, not a copy, so it is good only as long as
    // the caller's array lives.
    EXPECT_EQ(ctx->brell_debug_info.batches, &b.info);
    EXPECT_EQ(ctx->brell_debug_info.batch_count, 1u);

    // load2 runs once: the second call walks only.
    g_trace.clear();
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    EXPECT_EQ(g_trace, Trace(first.begin() + 4, first.end()));
    EXPECT_EQ(a.ctx()->execution_count, 2u);
}

// A request for more data ends the current batch and the next one goes on; what the call returns
// is then decided by the last batch. The other two results tried, 3 and 1, end the whole call with
// ORU_FAIL, without EXEC_END and without counting the run.
TEST_F(ExecTest, LayerResultsDecideHowTheWalkGoesOn)
{
    struct Case {
        const char *name;
        // Results by layer index, one for each successive forward call of that layer; layers
        // without an entry succeed. With NEED_MORE then SUCCESS on layer 0, batch 0 stops before
        // layer 3 and batch 1 runs through.
        std::map<int, std::vector<ORU_RESULT>> results;
        ORU_RESULT expected;
        Trace forwards;      // over two batches
        bool exec_end;
        uint32_t count;      // execution_count afterwards
        const char *message;
    };
    const Case cases[] = {
        {"need more in batch 0 only", {{0, {ORU_NEED_MORE, ORU_SUCCESS}}}, ORU_SUCCESS,
         {"fwd L2", "fwd L0", "fwd L2", "fwd L0", "fwd L3"}, true, 1, ""},
        {"need more in the last batch", {{0, {ORU_SUCCESS, ORU_NEED_MORE}}}, ORU_NEED_MORE,
         {"fwd L2", "fwd L0", "fwd L3", "fwd L2", "fwd L0"}, true, 1, "need more data"},
        {"unexpected 3", {{0, {ORU_INVALID_HANDLE}}}, ORU_FAIL, {"fwd L2", "fwd L0"}, false, 0,
         "Unexpected result:3 from layer[0]"},
        {"failure 1", {{3, {ORU_FAIL}}}, ORU_FAIL, {"fwd L2", "fwd L0", "fwd L3"}, false, 0,
         "Unexpected result:1 from layer[3]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        g_forward_results = c.results;
        Applied a(exec_model());
        uint32_t verbose = 1;
        ASSERT_EQ(oru_set_property(a.handle, ORU_PROP_LOG_LEVEL, &verbose), ORU_SUCCESS);
        a.enable({ORU_EVENT_EXEC_END});
        Batch b[2];
        oru_batch_info_t batches[2] = {b[0].info, b[1].info};
        std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, batches, 2), c.expected); });
        EXPECT_EQ(trace_without(trace_without(g_trace, "load2"), "ev4"), c.forwards);
        // Checked in both directions: in the first case message is empty and the next check passes
        // whatever was printed, so this is what shows that a NEED_MORE before the last batch is
        // not reported.
        EXPECT_EQ(contains(out, "need more data"), std::string(c.message) == "need more data");
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_EQ(!g_trace.empty() && g_trace.back() == "ev4", c.exec_end);
        EXPECT_EQ(a.ctx()->execution_count, c.count);
        // The verbose lines of the loop.
        EXPECT_TRUE(contains(out, "\n    batch 0\n")) << out;
        EXPECT_TRUE(contains(out, "+++++++++ LAYER : 2 - START +++++++++++ 2\n")) << out;
    }
}

TEST_F(ExecTest, RefusedCallsRunNoLayer)
{
    Applied a(exec_model());
    // The model has host layers only; the flag set by hand makes the loop switch the power, so the
    // test can see it switched off again after a refusal.
    a.ctx()->flags |= BRELL_FLAG_USES_MLA;
    a.enable({ORU_EVENT_EXEC_START, ORU_EVENT_EXEC_END});
    Batch b;
    // No batch: EXEC_START still comes first, the accelerator is powered off again.
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &b.info, 0), ORU_INVALID_PARAMETER); });
    EXPECT_TRUE(contains(out, "((num_batches == 0) || (batch_inputs == NULL) || "
                              "(brell_ctx->model_input_tensors == NULL) || "
                              "(brell_ctx->model_output_tensors == NULL)) returned 5"))
        << out;
    // load2 and the power request come before the batches are checked, so a refused call still
    // shows both, but EXEC_END is missing although it was enabled.
    EXPECT_EQ(trace_without(g_trace, "load2"), (Trace{"power on", "ev3", "power off"}));
    g_trace.clear();
    EXPECT_EQ(oru_execute(a.handle, nullptr, 1), ORU_INVALID_PARAMETER);
    // A batch without inputs or without outputs.
    Batch no_inputs({}, {16});
    Batch no_outputs({16}, {});
    captured_stdout([&] {
        EXPECT_EQ(oru_execute(a.handle, &no_inputs.info, 1), ORU_INVALID_PARAMETER);
        EXPECT_EQ(oru_execute(a.handle, &no_outputs.info, 1), ORU_INVALID_PARAMETER);
    });
    // Three refused calls since the clear, the null batch pointer and the two lopsided batches,
    // give three EXEC_START and no EXEC_END.
    EXPECT_EQ(trace_without(trace_without(g_trace, "load2"), "power"), (Trace{"ev3", "ev3", "ev3"}));
    EXPECT_EQ(a.ctx()->execution_count, 0u);
    EXPECT_EQ(oru_execute(nullptr, &b.info, 1), ORU_INVALID_HANDLE);

    // An instance that was never applied has no lists and no layers.
    g_trace.clear();
    // The second argument leaves out oru_apply; the empty trace then shows that load2 is not tried
    // either.
    Applied never(exec_model(), false);
    captured_stdout([&] { EXPECT_EQ(oru_execute(never.handle, &b.info, 1), ORU_INVALID_PARAMETER); });
    EXPECT_TRUE(g_trace.empty());
}

TEST_F(ExecTest, Load2RunsOnceForHostLayersAndItsFailureStopsTheCall)
{
    Applied a(exec_model());
    a.enable({ORU_EVENT_EXEC_START});
    // An accelerator layer prepared by the adaptor gets no load2.
    a.layer_at(3)->flags |= ORU_LAYER_FLAG_OFFLOAD;
    // The code load2 returns is not passed on: ORU_INVALID_MODEL comes back from the call as
    // ORU_FAIL.
    g_load2_results[2] = ORU_INVALID_MODEL;
    Batch b;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "load2 function failed for layer 2, type 2\n")) << out;
    EXPECT_TRUE(contains(out, "oru_execute_load_internal function failed")) << out;
    // Nothing else happened: no event, no layer.
    EXPECT_EQ(g_trace, (Trace{"load2 L0", "load2 L1", "load2 L2"}));

    // Until a call completes, each call runs the pass again.
    g_load2_results.clear();
    g_trace.clear();
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    int load2 = 0;
    for (const std::string &s : g_trace) {
        load2 += s.rfind("load2", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(load2, 3);  // L0, L1, L2 once; never L3
}

// ev9 carries a phase: p0 before and p1 after switching on, p2 before and p3 after switching off.
// The two "after" events depend on the request succeeding; the walk and the result of the call do
// not.
TEST_F(ExecTest, PowerIsSwitchedAroundTheRunWithItsEvents)
{
    struct Case {
        ORU_RESULT power;
        Trace expected;
    };
    const Case cases[] = {
        {ORU_SUCCESS,
         {"ev9 p0", "power on", "ev9 p1", "ev3", "fwd L2", "fwd L0", "fwd L3", "ev4", "ev9 p2", "power off",
          "ev9 p3"}},
        // A refused power request only ends its own events; the run goes on.
        {ORU_FAIL, {"ev9 p0", "power on", "ev3", "fwd L2", "fwd L0", "fwd L3", "ev4", "ev9 p2", "power off"}},
    };
    for (const Case &c : cases) {
        fake_reset();
        g_adaptor.power_result = c.power;
        Applied a(exec_model());
        a.ctx()->flags |= BRELL_FLAG_USES_MLA;
        a.enable({ORU_INT_EVENT_POWER_TOGGLE, ORU_EVENT_EXEC_START, ORU_EVENT_EXEC_END});
        Batch b;
        EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
        EXPECT_EQ(trace_without(g_trace, "load2"), c.expected);
    }
    // A host-only model never touches the accelerator.
    fake_reset();
    Applied host(exec_model());
    Batch b;
    EXPECT_EQ(oru_execute(host.handle, &b.info, 1), ORU_SUCCESS);
    EXPECT_EQ(trace_without(g_trace, "load2"), (Trace{"fwd L2", "fwd L0", "fwd L3"}));
}

TEST_F(ExecTest, AcceleratorLayersRunThroughTheAdaptor)
{
    Applied a(exec_model());
    a.ctx()->flags |= BRELL_FLAG_USES_MLA;
    // This flag sends layer 0 to the adaptor: the trace shows exec L0 in the place of fwd L0,
    // while its neighbours keep their own forward.
    a.layer_at(0)->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    Batch b;
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    EXPECT_EQ(trace_without(g_trace, "load2"), (Trace{"power on", "fwd L2", "exec L0", "fwd L3", "power off"}));
    // The loop's cache maintenance belongs to layer dumping, which is off here; the dump test
    // below sees a flush and an invalidate for the same layer.
    EXPECT_TRUE(g_adaptor.cache_ops.empty());

    g_trace.clear();
    // Adaptor results go by the same rules as forward results: a request for more data in the last
    // batch is returned as it is, while ORU_RESOURCE_FAILURE, 7, becomes ORU_FAIL.
    g_adaptor.execute_result = ORU_NEED_MORE;
    EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_NEED_MORE);
    g_adaptor.execute_result = ORU_RESOURCE_FAILURE;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Unexpected result:7 from layer[0]")) << out;
}

// With the dump event enabled the loop prefers to go on: a failed preparation costs just its own
// batch, and a failing host layer no longer ends the walk. The failure is still what the call
// returns in the end.
TEST_F(ExecTest, LayerDumpPreparesAcceleratorLayersAndReportsTheFirstFailure)
{
    Applied a(exec_model());
    a.layer_at(0)->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    a.enable({ORU_EVENT_LAYER_DUMP, ORU_EVENT_EXEC_END});
    Batch b;
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    // Inputs flushed, then outputs invalidated, then the adaptor; each layer's
    // outputs dumped after it.
    EXPECT_EQ(trace_without(g_trace, "load2"), (Trace{"fwd L2", "ev0 L2 t2", "flush", "invalidate", "exec L0",
                                                      "ev0 L0 t1", "fwd L3", "ev0 L3 t3", "ev4"}));
    const brell_ctx_t *ctx = a.ctx();
    ASSERT_EQ(g_adaptor.cache_ops.size(), 2u);
    // Layer 0 has one input and one output of 16 bytes, and each comes out as one range: the
    // caller's buffer for the flush, the tensor in the context's own list for the invalidate.
    EXPECT_EQ(g_adaptor.cache_ops[0], (CacheOp{reinterpret_cast<uintptr_t>(b.in()), 16, true, false, false}));
    EXPECT_EQ(g_adaptor.cache_ops[1],
              (CacheOp{reinterpret_cast<uintptr_t>(online_tensor_list_get_element_ptr(ctx->online_tensors, 1)->data),
                       16, false, true, false}));

    struct Case {
        int fail_at;
        const char *message;
    };
    const Case cases[] = {
        {0, "Failed at preparing dumping layer 0 by flushing inputs"},
        {1, "Failed at preparing dumping layer 0 by invalidating outputs"},
    };
    for (const Case &c : cases) {
        // Two batches: the failing preparation ends batch 0 only; batch 1 runs
        // fully, yet the call reports the failure.
        g_trace.clear();
        // The failing call is counted from an empty record. In batch 0 call 0 is the flush and
        // call 1 the invalidate; batch 1 uses later numbers and so succeeds.
        g_adaptor.cache_ops.clear();
        g_adaptor.cache_fail_at = c.fail_at;
        Batch b2[2];
        oru_batch_info_t batches[2] = {b2[0].info, b2[1].info};
        const uint32_t before = a.ctx()->execution_count;
        std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, batches, 2), ORU_FAIL); });
        EXPECT_TRUE(contains(out, c.message)) << out;
        const Trace t = trace_without(trace_without(trace_without(g_trace, "ev0"), "flush"), "invalidate");
        // Batch 0 stops after layer 2, as layer 0 cannot be prepared. EXEC_END and the raised
        // execution_count set this failure apart from a failing forward without dumping, where
        // both are absent.
        EXPECT_EQ(t, (Trace{"fwd L2", "fwd L2", "exec L0", "fwd L3", "ev4"}));
        EXPECT_EQ(a.ctx()->execution_count, before + 1);
    }

    // A failing host layer does not stop the walk while dumping, but the call
    // still fails; a layer asking for more data does not end it either.
    g_adaptor.cache_fail_at = -1;
    g_forward_results = {{2, {ORU_FAIL}}, {3, {ORU_NEED_MORE}}};
    g_trace.clear();
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "Unexpected result:1 from layer[2]")) << out;
    EXPECT_EQ(trace_without(g_trace, "ev0"), (Trace{"fwd L2", "flush", "invalidate", "exec L0", "fwd L3", "ev4"}));
    // Without dumping, a request for more data in the last batch is returned to the caller; here
    // it gives ORU_SUCCESS.
    g_forward_results = {{3, {ORU_NEED_MORE}}};
    EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
}

// A model with a second output that has no home in scratch: only a caller
// buffer binds it.
mw::ModelDesc two_output_model()
{
    mw::ModelDesc d = exec_model();
    // An offset of all ones with size 0 gives the tensor no place in scratch, so its data is still
    // null after apply. It becomes tensor 4, behind the four of exec_model.
    d.tensors.push_back(scratch_tensor(kOutputFlags, {1, 8}, 0xFFFFFFFFu, 0));
    d.layers[3].outputs = {3, 4};
    d.model_outputs = {3, 4};
    return d;
}

TEST_F(ExecTest, EveryModelInputAndOutputMustBeBoundBeforeTheWalk)
{
    Applied a(two_output_model());
    ASSERT_EQ(a.tensor(4)->data, nullptr);
    Batch only_first({16}, {16});
    std::string out =
        captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &only_first.info, 1), ORU_INVALID_PARAMETER); });
    EXPECT_TRUE(contains(out, "Model output 1 is not bound to a buffer")) << out;
    EXPECT_EQ(trace_without(g_trace, "load2"), Trace{});

    Batch both({16}, {16, 8});
    ASSERT_EQ(oru_execute(a.handle, &both.info, 1), ORU_SUCCESS);
    EXPECT_EQ(a.tensor(4)->data, both.out(1));
    // A later batch that names only output 0 keeps output 1's binding.
    ASSERT_EQ(oru_execute(a.handle, &only_first.info, 1), ORU_SUCCESS);
    // The check looks at whether the tensor has data, not at whether this batch names it, so a
    // binding from an earlier call is enough. Output 0, named again, moves to the new buffer.
    EXPECT_EQ(a.tensor(4)->data, both.out(1));
    EXPECT_EQ(a.tensor(3)->data, only_first.out(0));
}

TEST_F(ExecTest, PrecompiledPathResetsAllLayersBeforeTheFirstRunAfterApply)
{
    Applied a(exec_model());
    a.ctx()->is_new_path = true;
    Batch b;
    g_reset_result = ORU_INVALID_MODEL;
    // A failed reset is passed on unchanged, as 9, unlike a failed load2, which becomes ORU_FAIL.
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(a.handle, &b.info, 1), ORU_INVALID_MODEL); });
    EXPECT_TRUE(contains(out, "Failed to reset layer 0")) << out;
    EXPECT_TRUE(contains(out, "ret returned 9")) << out;
    g_reset_result = ORU_SUCCESS;
    g_trace.clear();
    // The failed attempt left the reset pending, so the first of these calls resets all four
    // layers, the skippable one included, and the second resets none.
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    ASSERT_EQ(oru_execute(a.handle, &b.info, 1), ORU_SUCCESS);
    EXPECT_EQ(trace_without(g_trace, "load2"), (Trace{"reset L0", "reset L1", "reset L2", "reset L3", "fwd L2",
                                                      "fwd L0", "fwd L3", "fwd L2", "fwd L0", "fwd L3"}));
}

// A batch interface of the caller's own: batches are pairs of buffers.
struct PairBatch {
    void *in;
    void *out;
};

uint32_t pair_zero(const void *, uint32_t)
{
    // A batch has one input and one output, so the port is 0 whatever entry is asked for.
    return 0;
}
void *pair_in(const void *b, uint32_t)
{
    return static_cast<const PairBatch *>(b)->in;
}
void *pair_out(const void *b, uint32_t)
{
    return static_cast<const PairBatch *>(b)->out;
}
uint32_t pair_size(const void *, uint32_t)
{
    return 16;
}
uint32_t pair_one(const void *)
{
    return 1;
}
const void *pair_batch(const void *batches, uint32_t n)
{
    // Stepping to batch n needs the size of the caller's own struct, which is why the interface
    // supplies this step as well.
    return static_cast<const PairBatch *>(batches) + n;
}

TEST_F(ExecTest, CallerBatchInterfaceIsUsedInPlaceOfTheDefault)
{
    const oru_io_batch_interface_t iface = {
        {pair_zero, pair_zero, pair_in, pair_out, pair_size, pair_size, pair_one, pair_one}, pair_batch};
    Applied a(exec_model());
    LowBuffer bufs[4] = {LowBuffer(64), LowBuffer(64), LowBuffer(64), LowBuffer(64)};
    PairBatch batches[2] = {{bufs[0].ptr, bufs[1].ptr}, {bufs[2].ptr, bufs[3].ptr}};
    ASSERT_EQ(oru_execute_internal(a.handle, reinterpret_cast<oru_batch_info_t *>(batches), 2, &iface),
              ORU_SUCCESS);
    // Tensors keep the buffers bound last, those of batch 1, which shows that pair_batch was asked
    // for n = 1.
    EXPECT_EQ(a.tensor(0)->data, bufs[2].ptr);
    EXPECT_EQ(a.tensor(3)->data, bufs[3].ptr);
}

TEST(DefaultBatchInterface, AnswersZeroForNullBatchesAndEntriesBeyondTheCounts)
{
    const oru_io_tensor_interface_t &ti = oru_io_batch_default_interface.tensor_interface;
    int x = 0;
    // Port indices 3 and 5 differ from the positions 0 and 1, so a callback that returned the
    // position would be caught.
    oru_buffer_info_t in[2] = {{3, &x, 40, 3, ORU_MEM_TYPE_DDR}, {5, nullptr, 8, 3, ORU_MEM_TYPE_DDR}};
    oru_buffer_info_t out[1] = {{1, &x, 12, 3, ORU_MEM_TYPE_DDR}};
    // The second batch claims four inputs but has no array, so the null check must hold even for
    // an entry within the count.
    oru_batch_info_t batches[2] = {{in, 2, out, 1}, {nullptr, 4, nullptr, 0}};
    const void *b0 = oru_io_batch_default_interface.get_batch(batches, 0);
    const void *b1 = oru_io_batch_default_interface.get_batch(batches, 1);
    EXPECT_EQ(b0, &batches[0]);
    EXPECT_EQ(b1, &batches[1]);
    EXPECT_EQ(ti.get_input_port_index(b0, 1), 5u);
    EXPECT_EQ(ti.get_input_data(b0, 0), &x);
    EXPECT_EQ(ti.get_input_size(b0, 0), 40u);
    EXPECT_EQ(ti.get_output_port_index(b0, 0), 1u);
    EXPECT_EQ(ti.get_output_size(b0, 0), 12u);
    EXPECT_EQ(ti.get_num_inputs(b0), 2u);
    EXPECT_EQ(ti.get_num_outputs(b0), 1u);
    // Beyond the counts, a NULL entry array, a NULL batch.
    EXPECT_EQ(ti.get_input_size(b0, 2), 0u);
    EXPECT_EQ(ti.get_output_data(b0, 1), nullptr);
    EXPECT_EQ(ti.get_input_data(b1, 0), nullptr);
    EXPECT_EQ(ti.get_num_inputs(nullptr), 0u);
    EXPECT_EQ(ti.get_num_outputs(nullptr), 0u);
    EXPECT_EQ(ti.get_input_port_index(nullptr, 0), 0u);
    EXPECT_EQ(ti.get_output_size(nullptr, 0), 0u);
    // A null array stays null for a later index as well, instead of turning into a small bogus
    // address.
    EXPECT_EQ(oru_io_batch_default_interface.get_batch(nullptr, 3), nullptr);
}

}  // namespace
