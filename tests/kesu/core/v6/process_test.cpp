// Process on the fake driver (synchronous), software jobs, zero fill, re-init and reset.
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

// Builds ops whose job-set shape is laid down by plan(), registers them, runs them on the fake
// driver, and judges the outcome from the driver's call counts, the captured log text and the
// memory written. plan() has to be filled in before an op is built, and failures are injected
// after registration so that processing is what meets them. Some tests call the software jobs and
// the fill routine directly, without an op. The re-init tests swap rows of the configurator table
// for spies that record into globals, then rebind scratch or buffers and check what moved, what
// was translated and what was rolled back.
class V6Process : public V6Test {};

TEST_F(V6Process, TwoJobSetsRunSynchronouslyEvenWithAQueue) {
    // One entry per job set, holding its node count. Two sets of 2 and 3 nodes give two execute
    // calls, one per set and not one per node, and a profiled node count of 2 + 3 = 5.
    plan().sets = {2, 3};
    Ctx ctx;
    Layer l;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    kesu_hal_op_debug_info prof{};
    ASSERT_EQ(kesu_hal_process_legacy(op.h, &prof), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 2u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 0u);
    EXPECT_EQ(prof.node_cnt, 5u);
}

TEST_F(V6Process, FailuresAreReported) {
    struct Case {
        const char *name;
        fake::Service service;
    } cases[] = {{"driver execute", fake::Service::kExecuteSync}, {"cache maintenance", fake::Service::kPerformCacheOps}};
    for (const Case &c : cases) {
        // Each case starts from a reset fake, so nothing armed or counted for the previous case
        // can decide this one.
        fake::reset();
        plan().sets = {1, 1};
        Ctx ctx;
        Layer l;
        Op op;
        ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
        // Every node asks for a clean of its input so the cache path runs.
        for (auto *n : nodes_of(op.h->job_set)) {
            n->flags = 1u << 2;
            n->inputSize = 64;
        }
        // Armed after registration, so the failure is consumed by a call that processing makes and
        // not by one made while registering.
        fake::fail_next(c.service, kesu_sts_failure);
        HAL_RESULT r = HAL_SUCCESS;
        // out_of hands back the captured text, so the result code has to leave the lambda through
        // r.
        const std::string out = out_of([&] { r = kesu_hal_process_legacy(op.h, nullptr); });
        EXPECT_EQ(r, HAL_FAIL) << c.name;
        EXPECT_NE(out.find("ERR "), std::string::npos) << c.name;
    }
}

TEST_F(V6Process, SoftwareJobFailureIsReported) {
    SW_JOB_base_t bad{SW_JOB_GEMM, 0, nullptr};
    plan().sets = {1, 1};
    // Set 0 goes to the driver and set 1 is run by the host from sw_list.
    plan().software = {false, true};
    plan().sw_list = &bad;
    Layer l;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_FAIL); });
    EXPECT_NE(out.find("ERR sw_job_list_process() ERROR: unsupported job type 0"), std::string::npos);
    // The sets run in order: the hardware set had already executed when the software set failed,
    // hence one call and not zero.
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 1u);
}

TEST_F(V6Process, DisabledAsyncNeverTouchesTheQueue) {
    plan().sets = {1, 1, 1, 1};
    Ctx ctx;
    Layer l;
    // The flag sits in the layer description that build reads, so it must be set before the op is
    // built. A context is still supplied, which shows that the flag, not a missing queue, keeps
    // the four sets synchronous.
    l.op.layer.flags.disable_async = 1;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 4u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 0u);
}

TEST_F(V6Process, PacketsReachTheCallbackAndTheDriver) {
    fake::set_driver_flags(1);  // haldra: packets and totals
    plan().sets = {2};
    Ctx ctx;
    std::vector<hal_event_runtime_coproc_info> seen;
    // The lambda captures nothing because it must convert to a plain function pointer; the vector
    // arrives through the user pointer instead. Each event is stored by value, so the later checks
    // do not depend on the callback's argument staying alive.
    ASSERT_EQ(kesu_hal_ctx_register_evt_cb(ctx.h, [](uint32_t id, void *p, void *u) -> int32_t {
        if (id == HAL_EVENT_RUNTIME_COPROC_INFO)
            static_cast<std::vector<hal_event_runtime_coproc_info> *>(u)->push_back(*static_cast<hal_event_runtime_coproc_info *>(p));
        return 0;
    }, &seen), HAL_SUCCESS);
    Layer l(true, 5);
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    auto nodes = nodes_of(op.h->job_set);
    // The accelerator writes the packets while the job runs: node 1 ran on core 1.
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *) {
        for (int i = 0; i < 2; i++) {
            // The node holds the packet address as an integer. The fake driver runs in this
            // process, so the address can be turned back into a pointer and written directly.
            auto *pk = static_cast<uint8_t *>(reinterpret_cast<void *>((uintptr_t)nodes[i]->coprocWrAddr));
            pk[2] = (uint8_t)(10 + i);  // done cycles
            pk[5] = 3;                  // read-wait cycles
            // The top two bits of byte 31 carry the core id: node 0 writes 0x00 for core 0, node 1
            // writes 0x40 for core 1.
            pk[31] = (uint8_t)(i << 6);
        }
    });
    ASSERT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].layer_index, 5u);
    EXPECT_EQ(seen[1].node_idx, 1u);
    EXPECT_EQ(seen[1].total_nodes, 2u);
    // The cycle array is indexed by core, not by node. Node 1 wrote 10 + 1 = 11 and named core 1,
    // so the 11 appears in slot 1 of its event.
    EXPECT_EQ(seen[1].total_node_done_cycle[1], 11u);
    EXPECT_EQ(seen[0].total_node_done_cycle[0], 10u);
    // The totals go to the driver once for the run, while the callback fires once per node.
    EXPECT_EQ(fake::count(fake::Service::kSetCoprocProfileData), 1u);
    // A packet with an impossible core ends the collection; the run still succeeds.
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *) {
        // 0xC0 >> 6 is 3, the id quoted in the message. It is put in the first node's packet, so
        // collection stops before any event is sent and the second node is not reported either.
        static_cast<uint8_t *>(reinterpret_cast<void *>((uintptr_t)nodes[0]->coprocWrAddr))[31] = 0xC0;
    });
    seen.clear();
    std::string out = out_of([&] { EXPECT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS); });
    EXPECT_NE(out.find("failed to get core id [3]"), std::string::npos);
    EXPECT_TRUE(seen.empty());
    // A packet address off its 32-byte boundary is never written (address 48
    // is not mapped on this host): the collection ends with the invalid-address
    // message and the run still succeeds.
    fake::on_execute(nullptr);
    // 48 is 32 + 16, so it misses the boundary by half a packet; the message prints it in hex as
    // 30. The execute hook had to be removed first, because it would have written through this
    // address.
    nodes[0]->coprocWrAddr = 48;
    out = out_of([&] { EXPECT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS); });
    EXPECT_NE(out.find("kesu_hal_accum_send_coproc_data: Invalid coproc addr 0x[30]"), std::string::npos);
}

TEST_F(V6Process, LstmAlignmentKnownAnswer) {
    // Each side holds 2 batches of 4 blocks. A block is 10 values of 4 bytes (40 bytes) on input
    // and 16 values (64 bytes) on output, so a side takes 8 * 40 = 320 bytes in and 8 * 64 = 512
    // out.
    LowMem in(2 * 4 * 10 * 4 * 2), out(2 * 4 * 16 * 4 * 2 + 64);
    for (size_t i = 0; i < in.n; i++) in.p[i] = (uint8_t)(i + 1);
    // A non-zero background lets the test tell padding that was zeroed from padding that was left
    // alone.
    std::memset(out.p, 0xEE, out.n);
    const size_t half_in = in.n / 2, half_out = 2 * 4 * 16 * 4;
    kesu_hal_lstm_align_sw_op_t j{};
    j.op.sw_job_type = SW_JOB_LSTM_DATA_ALIGNMENT;
    j.num_nodes = 10;
    j.num_nodes_aligned = 16;
    j.num_batch = 2;
    j.in_ptr[0] = in.p;
    j.in_ptr[1] = in.p + half_in;
    j.out_ptr[0] = out.p;
    j.out_ptr[1] = out.p + half_out;
    ASSERT_EQ(sw_job_list_process(&j.op, 1, nullptr, nullptr, nullptr), HAL_SUCCESS);
    for (int side = 0; side < 2; side++)
        for (int blk = 0; blk < 8; blk++) {
            const uint8_t *o = out.p + side * half_out + blk * 64;
            const uint8_t *s = in.p + side * half_in + blk * 40;
            EXPECT_EQ(std::memcmp(o, s, 40), 0) << side << " " << blk;
            // The 24 bytes between the 10 real values and the aligned width of 16 must be cleared,
            // not left at 0xEE.
            for (int k = 40; k < 64; k++) ASSERT_EQ(o[k], 0) << side << " " << blk << " " << k;
        }
    // A misaligned destination copies nothing.
    std::memset(out.p, 0xEE, out.n);
    // Moving just one of the four pointers is enough to have the job refused. Byte 8 is where the
    // first copied byte would have landed, so finding 0xEE there shows the check comes before the
    // copy.
    j.out_ptr[0] = out.p + 8;
    const std::string msg = out_of([&] { EXPECT_EQ(sw_job_list_process(&j.op, 1, nullptr, nullptr, nullptr), HAL_FAIL); });
    EXPECT_NE(msg.find("ERR pointers are not alinged for LSTM"), std::string::npos);
    EXPECT_EQ(out.p[8], 0xEE);
}

TEST_F(V6Process, GruAlignmentCopiesOnlyDistinctBuffersAndToleratesOverlap) {
    LowMem buf(1024);
    for (size_t i = 0; i < 256; i++) buf.p[i] = (uint8_t)i;
    kesu_hal_gru_align_sw_op_t j{};
    j.op.sw_job_type = SW_JOB_GRU_DATA_ALIGNMENT;
    j.num_nodes = 8;
    // With 8 nodes of 2 bytes the source is bytes 8 to 23 and the destination bytes 0 to 15. They
    // share bytes 8 to 15, so the copy has to behave like memmove.
    j.zt_16 = buf.p + 8;  // overlaps its destination
    j.zt_16_align = buf.p;
    j.rt_16 = buf.p + 64;
    j.rt_16_align = buf.p + 512;
    j.ht = buf.p + 128;
    j.ht_align = buf.p + 128;  // already aligned in place
    j.ht_h = buf.p + 160;
    j.ht_h_align = buf.p + 576;
    // Saved before the job runs, because the overlapping copy overwrites half of its own source.
    std::vector<uint8_t> expect_zt(buf.p + 8, buf.p + 24);
    ASSERT_EQ(sw_job_list_process(&j.op, 1, nullptr, nullptr, nullptr), HAL_SUCCESS);
    EXPECT_EQ(std::memcmp(buf.p, expect_zt.data(), 16), 0);
    EXPECT_EQ(buf.p[512], 64);
    // The ht buffers hold 4 bytes per node, 32 in total. The last one copied comes from offset 160
    // + 31 = 191, and the fill made each of the first 256 bytes equal to its offset.
    EXPECT_EQ(buf.p[576 + 31], 191);
    EXPECT_EQ(buf.p[128], 128);
}

TEST_F(V6Process, ZeroFill) {
    LowMem b(64);
    std::memset(b.p, 0xAA, 64);
    // The count is in elements, not bytes: 5 INT32 values cover bytes 0 to 19, and byte 20 must
    // keep the background.
    kesu_hal_data_set_zero_legacy(b.p, 5, 0, NPU_HAL_DATATYPE_INT32);
    for (int i = 0; i < 20; i++) EXPECT_EQ(b.p[i], 0);
    EXPECT_EQ(b.p[20], 0xAA);
    std::memset(b.p, 0xAA, 64);
    // The third argument is the value stored, written at element width: four 16-bit threes fill 8
    // bytes, which a byte-wise fill would get wrong.
    kesu_hal_data_set_zero_legacy(b.p, 4, 3, NPU_HAL_DATATYPE_UINT16);
    for (int i = 0; i < 4; i++) EXPECT_EQ(reinterpret_cast<uint16_t *>(b.p)[i], 3);
    EXPECT_EQ(b.p[8], 0xAA);
    std::memset(b.p, 0xAA, 64);
    const std::string out = out_of([&] { kesu_hal_data_set_zero_legacy(b.p, 4, 3, NPU_HAL_DATATYPE_INT4); });
    EXPECT_NE(out.find("ERR Invalid tensor data type: 1."), std::string::npos);
    EXPECT_EQ(b.p[0], 0xAA);
    // A null buffer and a negative count both have to return without writing anything.
    kesu_hal_data_set_zero_legacy(nullptr, 4, 0, NPU_HAL_DATATYPE_INT8);
    kesu_hal_data_set_zero_legacy(b.p, -4, 0, NPU_HAL_DATATYPE_INT8);
    EXPECT_EQ(b.p[0], 0xAA);
}

// ---- Re-init and reset ------------------------------------------------------------------

int g_scratch_calls = 0;
// Zero-based number of the scratch call that should fail. The counter starts at 0, so -1 matches
// no call. These are globals because the spies are captureless lambdas stored as function
// pointers.
int g_scratch_fail_at = -1;
// Copies of the buffer descriptors handed to the update_io spy, in call order; an empty list means
// the re-init found nothing to change.
std::vector<kesu_hal_update_in_out_buffers> g_io_seen;

// Fixture for re-init tests. Its spies stand in for the per-layer-type table entries, so a test
// can count rebinds, make a chosen one fail and see the buffers passed on, without real node
// layouts.
class V6Reinit : public V6Test {
protected:
    void SetUp() override {
        V6Test::SetUp();
        g_scratch_calls = 0;
        g_scratch_fail_at = -1;
        g_io_seen.clear();
        auto scratch = [](kesu_hal_cfg *, kesu_hal_client_op_list_legacy *, kesu_hal_job_set_t *) {
            // The counter is compared before it is incremented, and it increments even on the
            // failing call. With a fail index of 1 the second call fails and the later ones
            // succeed, which lets a rollback go through.
            return g_scratch_calls++ == g_scratch_fail_at ? HAL_FAIL : HAL_SUCCESS;
        };
        table_.rows[KESU_HAL_CONVOLUTION_SUPER].reinit_scratch = scratch;
        table_.rows[KESU_HAL_LSTM].reinit_scratch = scratch;
        auto io = [](kesu_hal_cfg *, kesu_hal_client_op_list_legacy *, kesu_hal_job_set_t *, kesu_hal_update_in_out_buffers *b) {
            g_io_seen.push_back(*b);
            return HAL_SUCCESS;
        };
        table_.rows[KESU_HAL_GEMM_SUPER].update_io = io;
        table_.rows[KESU_HAL_SUB_SUPER].update_io = io;
        auto reset = [](kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *) {
            // Failure is selected by layer index, so a test picks the failing op through the first
            // index it gives to chain().
            return e->layer_index == 9 ? HAL_HW_SPEC_VIOLATION : HAL_SUCCESS;
        };
        table_.rows[KESU_HAL_LSTM].reset = reset;
        // The spy's LSTM ops carry no recurrent context: none of the
        // configurator's context-reading entries applies to them.
        table_.rows[KESU_HAL_LSTM].is_linking_possible = nullptr;
        table_.rows[KESU_HAL_LSTM].is_multi_seq = nullptr;
        table_.rows[KESU_HAL_LSTM].reset_state = nullptr;
        table_.rows[KESU_HAL_CONVOLUTION_SUPER].reset = reset;
    }
    // A chain of ops of the given types, linked.
    std::vector<std::unique_ptr<Op>> ops;
    // The objects are held by pointer so that their addresses stay put while the vectors grow, and
    // as members they outlive the chain() call that made them.
    std::vector<std::unique_ptr<Layer>> layers;
    // Builds each op with consecutive layer indices and links it to the first one, not to its
    // predecessor. The returned handle is therefore the head, whose op list and job set cover the
    // whole chain. A caller that wants a second chain must clear ops and layers first, or the new
    // ops would be linked to the old head.
    kesu_hal_t chain(std::vector<KESU_HAL_LAYER_TYPE> types, uint32_t scratch = 64, uint16_t first_index = 1) {
        for (size_t i = 0; i < types.size(); i++) {
            layers.push_back(std::make_unique<Layer>(true, (uint16_t)(first_index + i)));
            ops.push_back(std::make_unique<Op>());
            plan().scratch = scratch;
            EXPECT_EQ(ops.back()->build(*layers.back(), types[i]), HAL_SUCCESS);
            if (i > 0) {
                kesu_hal_link_info info{};
                EXPECT_EQ(kesu_hal_link_legacy(ops[0]->h, ops[i]->h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
            }
        }
        return ops[0]->h;
    }
};

TEST_F(V6Reinit, UnknownKindAndSmallScratchAreRefused) {
    kesu_hal_t h = chain({KESU_HAL_CONVOLUTION_SUPER});
    std::string out = out_of([&] { EXPECT_EQ(kesu_hal_op_reinit(h, (kesu_hal_reinit_type)7, nullptr), HAL_FAIL); });
    EXPECT_NE(out.find("ERR ERROR: unsupported reinit_type 7"), std::string::npos);
    LowMem s(64);
    // The chain was planned with the default 64 bytes of scratch; the stated size of 32 is what
    // gets checked, not the 64 bytes really behind the pointer.
    kesu_hal_update_scratch small{s.p, 32};
    out = out_of([&] { EXPECT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &small), HAL_FAIL); });
    EXPECT_NE(out.find("ERR ERROR: invalid scratch_size set. required 64, set 32"), std::string::npos);
}

TEST_F(V6Reinit, ScratchRebindIsAllOrNothing) {
    kesu_hal_t h = chain({KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_LSTM, KESU_HAL_GEMM_SUPER}, 64);
    g_scratch_calls = 0;  // linking re-bound the LSTM to the chain's scratch already
    LowMem s(128);
    kesu_hal_update_scratch upd{s.p, 128};
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &upd), HAL_SUCCESS);
    EXPECT_EQ(h->process_scratch_mem, s.p);
    EXPECT_EQ(g_scratch_calls, 2);  // the convolution and the LSTM; GEMM has nothing to move
    // The second re-bind fails: the first goes back to the old scratch.
    g_scratch_calls = 0;
    // Call 0 moves the convolution, call 1 fails on the LSTM, and calls 2 and 3 bind both back,
    // which makes the 4 expected below. The old scratch is s, from the rebind that succeeded
    // above.
    g_scratch_fail_at = 1;
    LowMem s2(128);
    kesu_hal_update_scratch upd2{s2.p, 128};
    EXPECT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &upd2), HAL_FAIL);
    EXPECT_EQ(h->process_scratch_mem, s.p);
    EXPECT_EQ(g_scratch_calls, 4);  // two forward, two back (the failed one may have moved part of its nodes)
}

// The driver runs the translated nodes: once the chain is registered, every op
// re-bound to a new scratch is translated again (its own nodes, partially), and
// on a failure part-way the ops bound back are translated again as well. A
// chain not yet registered (being linked) is left to registration.
TEST_F(V6Reinit, ScratchRebindTranslatesARegisteredChainAgain) {
    plan().sets = {2};
    kesu_hal_t h = chain({KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_GEMM_SUPER, KESU_HAL_LSTM}, 64);
    kesu_hal_client_op_list_legacy *conv = h->op_list, *lstm = h->op_list->next->next;
    ASSERT_EQ(lstm->layer_type, (uint32_t)KESU_HAL_LSTM);
    // Finds an op's nodes inside the chain's shared job set through a view of it, so that its
    // start can be compared with the pointer given to the driver.
    const auto first_node = [&](kesu_hal_client_op_list_legacy *e) {
        kesu_hal_job_set_t v;
        EXPECT_EQ(kesu_hal_get_job_set_from_op_list(&v, h->job_set, e), HAL_SUCCESS);
        return static_cast<const void *>(v.virt_addrs);
    };
    // Drops the calls made before the given count, so each phase of the test looks at its own
    // translations.
    const auto translations_since = [](size_t from) {
        const std::vector<fake::Call> all = fake::calls_of(fake::Service::kTranslateCfgs);
        return std::vector<fake::Call>(all.begin() + (std::ptrdiff_t)from, all.end());
    };
    LowMem s(128), s2(128), s3(128);
    size_t before = fake::count(fake::Service::kTranslateCfgs);
    kesu_hal_update_scratch upd{s.p, 128};
    ASSERT_EQ(kesu_hal_reinit_scratch_mem(h, &upd, h->op_list), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kTranslateCfgs), before);  // not registered yet

    ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
    // Counted again after registration, which itself translates nodes; otherwise those calls would
    // be mixed with the rebind's.
    before = fake::count(fake::Service::kTranslateCfgs);
    kesu_hal_update_scratch upd2{s2.p, 128};
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &upd2), HAL_SUCCESS);
    std::vector<fake::Call> t = translations_since(before);
    ASSERT_EQ(t.size(), 2u);  // the convolution and the LSTM; GEMM keeps its nodes
    EXPECT_EQ(t[0].ptr, first_node(conv));
    EXPECT_EQ(t[1].ptr, first_node(lstm));
    // From the op's first node to the end of its job set (one set of 2 x 3 nodes).
    EXPECT_EQ(t[0].a, 6u);
    // Each op adds 2 nodes to the merged set: convolution 0 and 1, GEMM 2 and 3, LSTM 4 and 5.
    // Starting at node 4 of 6 leaves 2, while the convolution starts at 0 and leaves 6.
    EXPECT_EQ(t[1].a, 2u);
    for (const fake::Call &c : t) EXPECT_EQ(c.b, KESU_JOB_TRANSLATE_MODE_PARTIAL);

    // The LSTM's re-bind fails: the convolution goes back and is translated again.
    g_scratch_calls = 0;
    g_scratch_fail_at = 1;
    before = fake::count(fake::Service::kTranslateCfgs);
    kesu_hal_update_scratch upd3{s3.p, 128};
    EXPECT_EQ(kesu_hal_reinit_scratch_mem(h, &upd3, h->op_list), HAL_FAIL);
    EXPECT_EQ(h->process_scratch_mem, s2.p);
    t = translations_since(before);
    // The failed LSTM rebind is not followed by a translation of its own; the LSTM's single entry
    // comes from the rollback, which goes through the ops in chain order.
    ASSERT_EQ(t.size(), 3u);  // forward, back, and the LSTM's old binding
    EXPECT_EQ(t[0].ptr, first_node(conv));
    EXPECT_EQ(t[1].ptr, first_node(conv));
    EXPECT_EQ(t[2].ptr, first_node(lstm));

    // The driver refuses the translation of the convolution's moved nodes:
    // they go back and are translated again; the LSTM is not touched.
    g_scratch_calls = 0;
    g_scratch_fail_at = -1;
    fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_failure, 1);
    before = fake::count(fake::Service::kTranslateCfgs);
    EXPECT_EQ(kesu_hal_reinit_scratch_mem(h, &upd3, h->op_list), HAL_FAIL);
    EXPECT_EQ(h->process_scratch_mem, s2.p);
    // One call moved the convolution and one moved it back. The refused translation stopped the
    // walk before it reached the LSTM.
    EXPECT_EQ(g_scratch_calls, 2);
    t = translations_since(before);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].ptr, first_node(conv));
}

TEST_F(V6Reinit, ScratchRebindRefusesBeforeChangingAnything) {
    kesu_hal_t h = chain({KESU_HAL_CONVOLUTION_SUPER}, 64);
    h->op_list->next = nullptr;
    // An op type that cannot take a new scratch anywhere in the chain.
    Layer ln(true, 2);
    Op lo;
    plan().scratch = 0;
    ASSERT_EQ(lo.build(ln, KESU_HAL_LAYERNORM), HAL_SUCCESS);
    // Spliced in by hand instead of linked, so the head's op list gains a second entry without the
    // linking code taking part.
    h->op_list->next = lo.h->op_list;
    void *old = h->process_scratch_mem;
    LowMem s(128);
    kesu_hal_update_scratch upd{s.p, 128};
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_reinit_scratch_mem(h, &upd, h->op_list), HAL_UNSUPPORTED_LAYER); });
    EXPECT_NE(out.find("unsupported job type 13"), std::string::npos);
    EXPECT_EQ(h->process_scratch_mem, old);
    // The convolution comes first and could have been moved, so zero calls shows the whole list is
    // checked before the first op is touched.
    EXPECT_EQ(g_scratch_calls, 0);
    // lo is destroyed at the end of this test, before the fixture's ops. Its entry has to be
    // detached here, or the chain would be left pointing at memory that belongs to another op.
    h->op_list->next = nullptr;
}

TEST_F(V6Reinit, ResetTable) {
    struct Case {
        const char *name;
        std::vector<KESU_HAL_LAYER_TYPE> types;
        uint16_t first_index;
        // Zero-based position in the chain of the op to reset, with -1 for the whole chain; it is
        // not the layer index.
        int16_t idx;
        HAL_RESULT result;
        // Expected pending_reset mark on the head entry. It is set when an op with a reset step
        // was reset successfully, even if that op is not the head, and stays clear after a failure
        // or when the selected op has no such step.
        bool pending;
    } cases[] = {
        {"gemm and lstm, all", {KESU_HAL_GEMM_SUPER, KESU_HAL_LSTM}, 1, -1, HAL_SUCCESS, true},
        {"gemm alone: nothing to reset", {KESU_HAL_GEMM_SUPER}, 1, -1, HAL_SUCCESS, false},
        {"only the gemm of gemm and lstm", {KESU_HAL_GEMM_SUPER, KESU_HAL_LSTM}, 1, 0, HAL_SUCCESS, false},
        {"failing lstm step", {KESU_HAL_GEMM_SUPER, KESU_HAL_LSTM}, 8, -1, HAL_HW_SPEC_VIOLATION, false},
        {"index past the chain", {KESU_HAL_GEMM_SUPER}, 1, 3, HAL_FAIL, false},
    };
    for (const Case &c : cases) {
        // chain() links to ops[0], so the previous case's ops must go. They are dropped before the
        // layers they were built on. In the failing case the first index 8 gives the LSTM index 9,
        // the one the reset spy rejects.
        ops.clear();
        layers.clear();
        kesu_hal_t h = chain(c.types, 0, c.first_index);
        kesu_hal_reset_op r{c.idx, 0};
        HAL_RESULT got = HAL_SUCCESS;
        out_of([&] { got = kesu_hal_op_reinit(h, NPU_HAL_UPDATE_RESET_OP, &r); });
        EXPECT_EQ(got, c.result) << c.name;
        EXPECT_EQ((bool)h->op_list->pending_reset, c.pending) << c.name;
    }
}

TEST_F(V6Reinit, GemmBuffersMoveOnlyWhenChanged) {
    kesu_hal_t h = chain({KESU_HAL_GEMM_SUPER}, 0);
    LowMem same_in(16);
    void *in_now = layers[0]->in_buf.p;
    void *out_now = layers[0]->out_buf.p;
    // The leading numbers are the op's position in the chain and the counts of inputs, weights and
    // outputs. Both addresses equal the current ones, so the call succeeds without reaching the
    // update_io spy.
    kesu_hal_update_in_out_buffers same{0, 1, 0, 1, &in_now, nullptr, &out_now};
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &same), HAL_SUCCESS);
    EXPECT_TRUE(g_io_seen.empty());
    LowMem new_out(1024);
    void *o = new_out.p;
    kesu_hal_update_in_out_buffers moved{0, 1, 0, 1, &in_now, nullptr, &o};
    const size_t translations = fake::count(fake::Service::kTranslateCfgs);
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &moved), HAL_SUCCESS);
    EXPECT_EQ(g_io_seen.size(), 1u);
    EXPECT_EQ(h->op_list->out_tensor_data, new_out.a32());
    // The changed output costs one translation, although this chain has not been registered; a
    // scratch rebind in that state leaves translation to registration.
    EXPECT_EQ(fake::count(fake::Service::kTranslateCfgs), translations + 1);
    // Position 4 lies beyond a chain of one op, so the walk runs off the list and the call fails.
    kesu_hal_update_in_out_buffers past{4, 1, 0, 1, &in_now, nullptr, &o};
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &past), HAL_FAIL); });
    EXPECT_NE(out.find("op_list has been set to NULL"), std::string::npos);
}

// A re-binding whose translation the driver refuses leaves the op bound to
// its old buffers: the same buffers given again are refused again (never
// taken as already bound), and the old ones given again are bound back.
TEST_F(V6Reinit, RefusedRebindingChangesNothingALaterCallTakesAsDone) {
    kesu_hal_t h = chain({KESU_HAL_GEMM_SUPER}, 0);
    void *in_now = layers[0]->in_buf.p;
    void *out_old = layers[0]->out_buf.p;
    const uint32_t old_out = h->op_list->out_tensor_data;
    LowMem new_out(1024);
    void *o = new_out.p;
    kesu_hal_update_in_out_buffers moved{0, 1, 0, 1, &in_now, nullptr, &o};
    // The second round is the real check: had the first refusal left the new address in the entry,
    // the same request would look already satisfied and return success without a translation.
    for (int call = 0; call < 2; ++call) {
        fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_failure);
        const size_t before = fake::count(fake::Service::kTranslateCfgs);
        out_of([&] { EXPECT_NE(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &moved), HAL_SUCCESS); });
        // The refused translation, then the one back to the old buffers.
        EXPECT_EQ(fake::count(fake::Service::kTranslateCfgs), before + 2) << call;
        EXPECT_EQ(h->op_list->out_tensor_data, old_out) << call;
        // The entry and the node's own address must both return to the old buffer, since the
        // unchanged-buffer test and the driver's work rest on different copies.
        EXPECT_EQ(h->job_set->virt_addrs->outputAddr, old_out) << call;
    }
    kesu_hal_update_in_out_buffers back{0, 1, 0, 1, &in_now, nullptr, &out_old};
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &back), HAL_SUCCESS);
    EXPECT_EQ(h->op_list->out_tensor_data, old_out);
    // With no failure armed, the request that was refused twice goes through, so the refusals left
    // nothing behind that blocks a later move.
    ASSERT_EQ(kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &moved), HAL_SUCCESS);
    EXPECT_EQ(h->op_list->out_tensor_data, new_out.a32());
}

TEST_F(V6Reinit, SubExchangesOperandsUnlessTheWeightIsAConstant) {
    for (bool constant : {false, true}) {
        ops.clear();
        layers.clear();
        g_io_seen.clear();
        plan().node_op = ELEMENTWISE_SUB;
        kesu_hal_t h = chain({KESU_HAL_SUB_SUPER}, 0);
        if (constant) {
            const uint8_t on = 1;
            // The flag is set directly in the first node's hardware configuration, after the op is
            // built, because that is where the re-init looks to decide whether to exchange the
            // operands.
            hw_cfg_set_elem_const_enable(h->job_set->virt_addrs->config_ptr, &on);
        }
        LowMem a(64), w(64);
        void *in = a.p, *wgt = w.p;
        kesu_hal_update_in_out_buffers b{0, 1, 1, 0, &in, &wgt, nullptr};
        ASSERT_EQ(kesu_hal_op_reinit_io_bufs(h, &b), HAL_SUCCESS);
        ASSERT_EQ(g_io_seen.size(), 1u);
        // Without the constant flag the spy receives the weight buffer in the input slot; with it,
        // the operands keep the order the caller gave.
        EXPECT_EQ(g_io_seen[0].in_tensor_data_buf[0], constant ? in : wgt);
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
