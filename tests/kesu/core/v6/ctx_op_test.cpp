// Context, requirements, op init and completion, registration.
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

// The shifts move the start in 8-byte steps, but the fields below must still land on 16- and
// 64-byte boundaries. So init has to pad from whatever start it gets, and the reported size has to
// include the worst padding.
TEST_F(V6Test, ContextFitsItsSizeAtAnyEightByteStart) {
    for (uint32_t flags : {0u, 1u}) {
        for (size_t shift : {0u, 8u, 24u, 56u}) {
            const uint32_t size = kesu_hal_get_ctx_mem_size(flags);
            // The 64 spare bytes cover the largest shift, 56, so every start still has the full
            // reported size behind it.
            LowMem block(size + 64);
            auto *ctx = reinterpret_cast<kesu_hal_ctx_t>(block.p + shift);
            ASSERT_EQ(kesu_hal_ctx_init(flags, ctx), HAL_SUCCESS) << flags << " " << shift;
            // The async part exists only when flags is 1; with 0 the pointer must stay null.
            EXPECT_EQ(ctx->async != nullptr, flags == 1u);
            if (ctx->async) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->async) % 16, 0u);
            }
            // Asserted rather than expected, because the next checks dereference jobQ.
            ASSERT_NE(ctx->jobQ, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->jobQ->queue->q_signal) % 64, 0u);
            EXPECT_EQ(ctx->jobQ->queue->q_len, 4u);
            // Everything carved lies inside the block's size.
            EXPECT_LE(reinterpret_cast<uint8_t *>(ctx->jobQ + 1), block.p + shift + size);
            EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
        }
    }
    // Flag 1 also has to house the async part, so its size must be strictly larger.
    EXPECT_GT(kesu_hal_get_ctx_mem_size(1), kesu_hal_get_ctx_mem_size(0));
}

TEST_F(V6Test, ContextRefusesMissingArguments) {
    // out_of runs the lambda and hands back what was logged, so the return code and the message
    // are checked in one go.
    EXPECT_NE(out_of([] { EXPECT_EQ(kesu_hal_ctx_init(0, nullptr), HAL_FAIL); }).find("ERR kesu_hal_ctx_init : Null pointer error"),
              std::string::npos);
    Ctx ctx;
    auto cb = [](uint32_t, void *, void *) -> int32_t { return 0; };
    // The callback and the context are both required; each call leaves out one of them.
    EXPECT_EQ(kesu_hal_ctx_register_evt_cb(ctx.h, nullptr, nullptr), HAL_FAIL);
    EXPECT_EQ(kesu_hal_ctx_register_evt_cb(nullptr, cb, nullptr), HAL_FAIL);
    int user = 0;
    EXPECT_EQ(kesu_hal_ctx_register_evt_cb(ctx.h, cb, &user), HAL_SUCCESS);
    // The user pointer is kept as given, not a copy of the int, so the caller's object must
    // outlive its use.
    EXPECT_EQ(ctx.h->p_cb_info->user_ptr, &user);
}

TEST_F(V6Test, SlotArithmetic) {
    Ctx ctx;
    kesu_jobQ_h q = ctx.h->jobQ;
    // Slots 0 and 2 are taken, so the lowest free one is 1, even though slot 3 is free as well.
    q->queue->q_pushed_jobs = jobQ_idx_to_bitmask(0) | jobQ_idx_to_bitmask(2);
    EXPECT_EQ(jobQ_get_empty_idx(q), 1u);
    EXPECT_FALSE(jobQ_is_full_legacy(q));
    // The four slots of the queue occupy the top four bits of the mask. With all of them set, the
    // search gives 4, one past the last slot, so a caller must test for full before using the
    // index.
    q->queue->q_pushed_jobs = 0xF0000000u;
    EXPECT_EQ(jobQ_get_empty_idx(q), 4u);
    EXPECT_TRUE(jobQ_is_full_legacy(q));
    // Drops the faked jobs so that the queue is empty again when ctx goes out of scope.
    q->queue->q_pushed_jobs = 0;
    EXPECT_EQ(bitmast_to_idx(jobQ_idx_to_bitmask(2)), 2u);
    EXPECT_EQ(bitmast_to_idx(0), 32u);  // no slot: past every index
    // cl1 counts the ones from the top bit down: 32 for a full word, 0 when the top bit is clear.
    EXPECT_EQ(cl1(0xFFFFFFFFu), 32u);
    EXPECT_EQ(cl1(0), 0u);
}

TEST_F(V6Test, RequirementsAddTheOpRecordReserve) {
    Layer l;
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    kesu_hal_op_req bare{};
    // Calls the table row directly, past kesu_hal_get_req, to get the configurator's own size
    // before anything is added.
    kesu_hal_legacy_dispatch()->rows[KESU_HAL_GEMM_SUPER].get_req(&l.op, KESU_HAL_GEMM_SUPER, &bare);
    EXPECT_EQ(req.static_mem_size, bare.static_mem_size + KESU_HAL_OP_RECORD_RESERVE);
    // Op init puts a kesu_hal_cfg into the reserve, so growing that struct beyond the reserve must
    // fail here.
    EXPECT_GE(KESU_HAL_OP_RECORD_RESERVE, sizeof(kesu_hal_cfg));
}

TEST_F(V6Test, RequirementsRefuseUnknownTypesAndDriverFailures) {
    Layer l;
    kesu_hal_op_req req{};
    // A nonzero start value shows that a refusal clears the requirements rather than leaving them
    // untouched.
    req.static_mem_size = 99;
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_TYPE_MAX, &req, kDrv, nullptr), HAL_UNSUPPORTED_LAYER); });
    EXPECT_NE(out.find("ERR ERROR: unsupported Layer 20"), std::string::npos);
    // Unsigned sizes summed: one comparison with 0 covers five fields.
    EXPECT_EQ(req.static_mem_size + req.cfg_mem_size + req.coproc_mem_size + req.process_scratch_size + req.init_scratch_mem_size, 0u);
    // A type whose row has no configurator is refused the same way.
    kesu_hal_legacy_dispatch_t no_gemm = table_;
    no_gemm.rows[KESU_HAL_GEMM_SUPER].get_req = nullptr;
    kesu_hal_legacy_set_dispatch(&no_gemm);
    EXPECT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_UNSUPPORTED_LAYER);
    // The real table must be back first, or the next call would be refused for its type and never
    // show the driver failure.
    kesu_hal_legacy_set_dispatch(&table_);
    fake::fail_always(fake::Service::kGetDriverInfo, kesu_sts_failure);
    EXPECT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_FAIL);
}

TEST_F(V6Test, CoreQueryFailuresLeaveTheInformationUnqueried) {
    Layer l;
    kesu_hal_op_req req{};
    // 768 is not an accepted mac count, so the query made during sizing fails for core 1.
    fake::set_core_mac_count(1, 768);
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Invalid mac count 768 reported for core 1"), std::string::npos);
    // The flag must stay clear after a failure; if it were set, the retry below would take the
    // information as already queried.
    EXPECT_FALSE(kesu_hal_core_info_legacy()->is_mac_count_queried);
    kesu_hal_core_type t;
    // Until a query has succeeded, asking for a core's type fails too.
    EXPECT_EQ(kesu_hal_get_core_type(1, 2, &t), HAL_FAIL);
    fake::set_core_mac_count(1, 1024);
    // The retry needs no reset in between: sizing queries again by itself and now accepts 1024 for
    // core 1.
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_get_core_type(1, 2, &t), HAL_SUCCESS);
    EXPECT_EQ(t, KESU_CORE_BIG);
    ASSERT_EQ(kesu_hal_get_core_type(0, 2, &t), HAL_SUCCESS);
    // Only core 1 was given a new count, so core 0 still has the fixture's and is classed as
    // small.
    EXPECT_EQ(t, KESU_CORE_SMALL);
}

TEST_F(V6Test, DriverProfilingAsksForPackets) {
    // Driver flag 1 turns on both coproc memory and haldra, flag 2 coproc memory alone, and 0
    // neither.
    struct Case { uint32_t flags; bool coproc, haldra; } cases[] = {{0, false, false}, {1, true, true}, {2, true, false}};
    for (const Case &c : cases) {
        // Must come before the sizing call, which reads the driver's flags.
        fake::set_driver_flags(c.flags);
        Layer l;
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
        EXPECT_EQ((bool)req.alloc_coproc_mem, c.coproc);
        EXPECT_EQ((bool)req.haldra_enabled, c.haldra);
    }
}

TEST_F(V6Test, MaxModeKeepsTheLargerSizeOfBothLayouts) {
    // Makes the fake configurator ask for 4096 bytes more when it sizes for the big core, so the
    // two layouts differ by a known amount.
    plan().big_core_extra = 4096;
    Layer l;
    l.op.layer.flags.core_selection = KESU_CORE_0;
    kesu_hal_op_req one{}, both{};
    // The reference: without params only the core 0 layout is sized.
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &one, kDrv, nullptr), HAL_SUCCESS);
    get_req_params params{1, 0};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &both, kDrv, &params), HAL_SUCCESS);
    // If core 0 needs N bytes, the big core needs N + 4096, and the larger is kept. Adding the two
    // would give 2N + 4096 and fail here.
    EXPECT_EQ(both.static_mem_size, one.static_mem_size + 4096);
    EXPECT_EQ(both.cfg_mem_size, one.cfg_mem_size + 4096);
    EXPECT_EQ(both.async_handling_required, 0u);  // flag bits come from the small-core sizing
    EXPECT_EQ(plan().seen_flags[0].core_affinity_type, KESU_CORE_HARD_AFFINITY);
    // The layer itself selects core 0, so this value can only have been set by the sizing.
    EXPECT_EQ(plan().seen_flags[1].core_selection, (uint32_t)KESU_CORE_1);
    // A failing sizing restores the caller's flags.
    plan().get_req_result = HAL_UNSUPPORTED_PARAMETER;
    // Soft affinity and core 0 differ from the hard affinity and core 1 seen above, so a missed
    // restore would show.
    l.op.layer.flags.core_affinity_type = KESU_CORE_SOFT_AFFINITY;
    l.op.layer.flags.core_selection = KESU_CORE_0;
    EXPECT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &both, kDrv, &params), HAL_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(l.op.layer.flags.core_affinity_type, (uint32_t)KESU_CORE_SOFT_AFFINITY);
    EXPECT_EQ(l.op.layer.flags.core_selection, (uint32_t)KESU_CORE_0);
}

// The stages differ for a scalar input. At sizing a scalar on either side stops the exchange; at
// completion only a scalar weight does, so {1, 64} is exchanged there but not at sizing.
TEST_F(V6Test, SubOperandsAreExchangedUnlessOneIsScalar) {
    struct Case { uint32_t in_elems, wgt_elems; bool exchanged_at_sizing, exchanged_at_completion; } cases[] = {
        {64, 64, true, true}, {64, 1, false, false}, {1, 64, false, true}};
    for (const Case &c : cases) {
        Layer l;
        l.in.num_elems = c.in_elems;
        l.wgt.num_elems = c.wgt_elems;
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_SUB_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
        // Exchanged means that the configurator receives the weight tensor as its input.
        EXPECT_EQ(plan().seen_in, c.exchanged_at_sizing ? &l.wgt : &l.in);
        Op op;
        // build runs on through completion, so seen_in now holds the tensor passed at that later
        // stage.
        ASSERT_EQ(op.build(l, KESU_HAL_SUB_SUPER), HAL_SUCCESS);
        EXPECT_EQ(plan().seen_in, c.exchanged_at_completion ? &l.wgt : &l.in);
        EXPECT_EQ(l.op.layer.in_tensor, &l.in);  // the caller's description is never changed
    }
}

TEST_F(V6Test, OpInitPlacesTheRecordAndWritesOpWideSettings) {
    // Two job sets of 2 and 3 nodes: five nodes in all, with the sets starting at nodes 0 and 2.
    plan().sets = {2, 3};
    Layer l(true, 42);
    l.op.layer.flags.gate = 1;
    l.op.layer.flags.core_affinity_type = KESU_CORE_HARD_AFFINITY;
    l.op.layer.flags.core_selection = KESU_CORE_1;
    l.op.layer.flags.disable_async = 1;
    l.out.tensor_mem_type = 1;
    fake::set_client_id(9);
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    // The op record takes the last KESU_HAL_OP_RECORD_RESERVE bytes of static memory, the amount
    // that sizing added.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(op.h), op.mem->p + op.req.static_mem_size - KESU_HAL_OP_RECORD_RESERVE);
    EXPECT_EQ(op.h->num_layers, 1u);
    EXPECT_EQ(op.h->kesu_ptr, kDrv);
    EXPECT_EQ(op.h->disable_async_jobs, 1u);
    EXPECT_EQ(op.h->op_list->layer_index, 42u);
    EXPECT_EQ(op.h->op_list->out_mem_type, 1u);
    auto nodes = nodes_of(op.h->job_set);
    ASSERT_EQ(nodes.size(), 5u);
    // Op-wide settings belong in every node's config, not just the first, so all five are read
    // back.
    for (size_t i = 0; i < nodes.size(); i++) {
        const Kesu_HW_Config_V6 *c = nodes[i]->config_ptr;
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_clientID), 9u);
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_coresel), 2u);
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_affinity), 1u);
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_client_burst_sel), 8u);  // output memory type
        // Gate and sync on each job set's first node.
        const bool first = i == 0 || i == 2;
        // Sync is 1 on nodes 0 and 2 and 0 on nodes 1, 3 and 4.
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_sync), first ? 1u : 0u) << i;
        // Gate, unlike sync, is expected to be 1 on all five nodes.
        EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_gate), 1u) << i;
    }
}

TEST_F(V6Test, OpInitRefusals) {
    Layer l;
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    // The spare 64 bytes leave enough room even from p + 32, so that call fails for its alignment
    // and not for lack of space.
    LowMem mem(req.static_mem_size + 64);
    kesu_hal_t h = nullptr;
    std::string out = out_of([&] { EXPECT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p + 32, &req, nullptr, kDrv), HAL_FAIL); });
    EXPECT_NE(out.find("ERR kesu_hal_op_init():  static mem alignment error"), std::string::npos);
    out = out_of([&] { EXPECT_EQ(kesu_hal_op_init_legacy(nullptr, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv), HAL_FAIL); });
    EXPECT_NE(out.find("ERR kesu_hal_op_init_legacy(): Params error"), std::string::npos);
    out = out_of([&] { EXPECT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_TYPE_MAX, mem.p, &req, nullptr, kDrv), HAL_UNSUPPORTED_LAYER); });
    EXPECT_NE(out.find("ERR unsupported Layer 20"), std::string::npos);
    // An error from the configurator must reach the caller unchanged, not turned into HAL_FAIL.
    plan().init_result = HAL_HW_SPEC_VIOLATION;
    EXPECT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv), HAL_HW_SPEC_VIOLATION);
    // Lets the configurator succeed again, so the last refusal can only come from the client
    // query.
    plan().init_result = HAL_SUCCESS;
    fake::fail_next(fake::Service::kGetClientInfo, kesu_sts_failure);
    EXPECT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv), HAL_FAIL);
}

TEST_F(V6Test, RecordsStopShortOfTheOpRecord) {
    // A configurator carving past its records region fails instead of
    // overwriting the op record's place.
    Layer l;
    plan().overrun_records = true;
    Op op;
    EXPECT_EQ(op.build(l, KESU_HAL_GEMM_SUPER), HAL_FAIL);
    kesu_hal_op_req req{};
    // Configs and coproc memory take 512 + 512 = 1024 bytes, the whole block, which leaves nothing
    // for the op record's reserve.
    req.static_mem_size = 1024;
    req.cfg_mem_size = 512;
    req.coproc_mem_size = 512;
    LowMem mem(1024);
    Kesu_HAL_SimpleMemMgr a, b, c;
    EXPECT_EQ(kesu_hal_static_mem_regions(mem.p, &req, &a, &b, &c), HAL_FAIL);
    req.coproc_mem_size = 128;
    ASSERT_EQ(kesu_hal_static_mem_regions(mem.p, &req, &a, &b, &c), HAL_SUCCESS);
    // The last region ends exactly where the op record begins.
    EXPECT_EQ(c.mem + c.alloc_size, mem.p + 1024 - KESU_HAL_OP_RECORD_RESERVE);
    // The second region starts right behind the 512 bytes of configs.
    EXPECT_EQ(b.mem, mem.p + 512);
}

TEST_F(V6Test, SessionEndAddsAClearNodeAfterARepeatedLastNode) {
    for (bool coproc : {false, true}) {
        // Flag 2 asks for coproc memory without haldra, which decides below whether the clear node
        // gets a coproc write address.
        fake::set_driver_flags(coproc ? 2u : 0u);
        plan().sets = {2, 1};
        plan().last_repeat = 2;
        Layer l;
        l.op.layer.ubuf_sb_session_layer_type = UBUF_SB_SESSION_END_LAYER;
        Op op;
        ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
        kesu_hal_client_op_list_legacy *e = op.h->op_list;
        // The planned sets of 2 and 1 nodes end up in a single job set when the session ends.
        EXPECT_EQ(op.h->num_job_sets, 1u);
        EXPECT_EQ(e->using_sb_clear_node, 1u);
        // Three planned nodes plus the clear node; the next call takes the clear node off again
        // and gives 3.
        EXPECT_EQ(e->num_jobs, 4u);
        EXPECT_EQ(kesu_hal_get_num_jobs_wo_sb_clean_job(e), 3u);
        auto nodes = nodes_of(op.h->job_set);
        ASSERT_EQ(nodes.size(), 4u);
        const Kesu_HW_Config_V6 *clear = nodes[3]->config_ptr;
        EXPECT_EQ(hw_cfg_get_op_type(clear), ELEMENTWISE_ADD);
        EXPECT_EQ(kesu_cfg_field_get_bits(clear, KESU_CFG_scratch_buf_clear), 1u);
        // The last-node mark sits on the clear node alone; the loop below checks that the three
        // nodes before it do not carry it.
        EXPECT_EQ(kesu_cfg_field_get_bits(clear, KESU_CFG_last_node), 1u);
        EXPECT_EQ(kesu_cfg_field_get_bits(nodes[0]->config_ptr, KESU_CFG_full_offload), 1u);
        EXPECT_EQ(nodes[3]->coprocWrAddr != 0, coproc);
        // Its addresses follow the op's output.
        EXPECT_EQ(nodes[3]->inputAddr, e->out_tensor_data);
        EXPECT_EQ(nodes[3]->outputAddr, e->out_tensor_data);
        for (int i = 0; i < 3; i++) EXPECT_EQ(kesu_cfg_field_get_bits(nodes[i]->config_ptr, KESU_CFG_last_node), 0u);
    }
}

TEST_F(V6Test, SessionSetUpFailureFailsOpInit) {
    plan().last_repeat = 1;
    Layer l;
    l.op.layer.ubuf_sb_session_layer_type = UBUF_SB_SESSION_END_LAYER;
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    // Sizing without the clear node's reserve: the set-up has nowhere to put it.
    req.cfg_mem_size -= KESU_HW_CFG_SIZE;
    // The block keeps its full size; only the config share in req is one node short, so the
    // failure comes from the region limits.
    LowMem mem(req.static_mem_size);
    kesu_hal_t h = nullptr;
    // Starts as success, so only a value returned by op init can satisfy the check for HAL_FAIL.
    HAL_RESULT r = HAL_SUCCESS;
    const std::string out = out_of([&] { r = kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv); });
    EXPECT_EQ(r, HAL_FAIL);
    EXPECT_NE(out.find("ERR "), std::string::npos);
}

TEST_F(V6Test, CompletionChecksScratchAndDataAlignment) {
    plan().scratch = 0;
    Layer l;
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    LowMem mem(req.static_mem_size), scratch(256);
    kesu_hal_t h = nullptr;
    ASSERT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
    // No scratch needed: any address is accepted.
    EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p + 1, 0), HAL_SUCCESS);
    // Completion takes the scratch size from the req it is given, so changing it here switches the
    // alignment check on without a new init.
    req.process_scratch_size = 64;
    std::string out = out_of([&] { EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p + 8, 0), HAL_MEMORY_NOT_ALIGNED); });
    EXPECT_NE(out.find("process_scratch alignment error"), std::string::npos);
    // p + 8 is refused and p + 16 accepted: scratch needs 16-byte alignment.
    EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p + 16, 0), HAL_SUCCESS);
    EXPECT_EQ(h->process_scratch_mem_size, 64u);
    // Only the weight is moved off its alignment, so the error has to come from the weight's
    // address.
    l.wgt.data = l.wgt_buf.p + 8;
    out = out_of([&] { EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p, 0), HAL_MEMORY_NOT_ALIGNED); });
    EXPECT_NE(out.find("Unaligned data pointers"), std::string::npos);
    // Without a weight only input and output are checked.
    l.op.layer.weight_tensor = nullptr;
    EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p, 0), HAL_SUCCESS);
    // Marking tensors as model inputs or outputs makes completion enable the matching updates. The
    // weight is null here, so the input alone turns on enable_input_weight_update.
    l.in.is_model_io = 1;
    l.out.is_model_io = 1;
    ASSERT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, scratch.p, 0), HAL_SUCCESS);
    EXPECT_EQ(h->op_list->enable_input_weight_update, 1u);
    EXPECT_EQ(h->op_list->enable_output_update, 1u);
    EXPECT_EQ(kesu_hal_set_hal_ctx(h, nullptr), HAL_FAIL);
    EXPECT_EQ(kesu_hal_set_driver_handle(h, nullptr), HAL_FAIL);
}

TEST_F(V6Test, RegistrationNumbersNodesAndJobSets) {
    // 1030 nodes, enough to pass the node ID limit of 1024 inside the second set.
    plan().sets = {1000, 30};
    Ctx ctx;
    // A start value other than 0 shows that job set IDs continue from the context's counter: 7 and
    // 8 are handed out and 9 is left for the next.
    ctx.h->p_cb_info->curr_linked_list_id = 7;
    Layer l;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    auto nodes = nodes_of(op.h->job_set);
    ASSERT_EQ(nodes.size(), 1030u);
    // Numbering runs on across job sets and wraps at 1024: node 1000, the first of the second set,
    // keeps 1000, node 1024 gets 0 and node 1029 gets 5.
    for (size_t i = 0; i < nodes.size(); i++)
        ASSERT_EQ(kesu_cfg_field_get_bits(nodes[i]->config_ptr, KESU_CFG_nodeID), i < 1024 ? i : i - 1024) << i;
    EXPECT_EQ(op.h->job_set->jobset_id, 7u);
    EXPECT_EQ(op.h->job_set->next->jobset_id, 8u);
    EXPECT_EQ(ctx.h->p_cb_info->curr_linked_list_id, 9);
    // Translated: job_list holds the physical head in 16-byte units.
    EXPECT_EQ(op.h->job_set->job_list, (uint32_t)(reinterpret_cast<uintptr_t>(nodes[0]->config_ptr) / 16));
    // The op is already registered, yet registering it again translates anew, so this one-time
    // failure is hit.
    fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_failure);
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_op_register(op.h), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Failed to translate addr"), std::string::npos);
    EXPECT_EQ(kesu_hal_op_register(nullptr), HAL_FAIL);
}

}  // namespace
}  // namespace hal_legacy::v6_test
