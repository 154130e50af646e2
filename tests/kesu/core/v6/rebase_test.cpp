// Re-basing of element-wise and GEMM chains, and the element-wise layer entries
// in front of a stand-in element-wise configurator built from the utilities.
#include "v6_nodes.h"

namespace hal_legacy::v6_test {
namespace {

// Keeps the low 32 bits of a pointer, the width of the records' address fields, so the result
// equals the real address only for memory below 4 GB.
uint32_t a32(const void *p) { return (uint32_t)reinterpret_cast<uintptr_t>(p); }

// Three tiled records: input, weight and output 64 bytes apart.
void tiled(Chain &c, uint32_t in, uint32_t wgt, uint32_t out, std::vector<uint16_t> sets = {3}) {
    for (int i = 0; i < 3; i++) matrix_node(c.cfg(i), ELEMENTWISE_ADD, 4, 16, 4);
    c.cut(sets);
    for (uint32_t i = 0; i < 3; i++) {
        c.rec(i).inputAddr = in + 64 * i;
        c.rec(i).weightAddr = wgt + 64 * i;
        c.rec(i).outputAddr = out + 64 * i;
    }
}

TEST(V6Rebase, ElementwiseChainMovesAsAWhole) {
    Chain c(3);
    // The set sizes add up to the three nodes. With {2, 1} the third record sits in a second job
    // set, so the walk has to cross a set boundary to reach it.
    tiled(c, 0x1000, 0x2000, 0x3000, {2, 1});
    set_cfg_reuse_wgts(c.cfg(2), 0);
    kesu_cfg_field_set(c.cfg(2), KESU_CFG_elementwise_const_enable, 1);  // a constant lives in the node
    ASSERT_EQ(kesu_hal_elemwise_reinit(0x5000, 0x6000, 0, 3, &c.sets[0]), HAL_SUCCESS);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(c.rec(i).inputAddr, 0x5000 + 64 * i);
        EXPECT_EQ(c.rec(i).outputAddr, 0x3000 + 64 * i);  // 0: unchanged
    }
    EXPECT_EQ(c.rec(1).weightAddr, 0x6040u);
    // Record 1 moved to 0x6000 + 64, but record 2 stays at 0x2000 + 128: its second operand is the
    // constant in the node, so there is no buffer address to shift.
    EXPECT_EQ(c.rec(2).weightAddr, 0x2080u);
    // Moving back down (the delta wraps in 32 bits and lands exactly).
    ASSERT_EQ(kesu_hal_elemwise_reinit(0x1000, 0, 0, 3, &c.sets[0]), HAL_SUCCESS);
    // The shift is 0x1000 - 0x5000 = 0xFFFFC000 in 32 bits, and 0x5080 + 0xFFFFC000 wraps to
    // 0x1080.
    EXPECT_EQ(c.rec(2).inputAddr, 0x1080u);
    // A count of zero is a success that touches nothing, even with three non-zero addresses:
    // record 0 keeps 0x1000.
    ASSERT_EQ(kesu_hal_elemwise_reinit(0x9000, 0x9000, 0x9000, 0, &c.sets[0]), HAL_SUCCESS);
    EXPECT_EQ(c.rec(0).inputAddr, 0x1000u);
    // Longer than the chain: the failure, and no record moves (a chain moves
    // as a whole or not at all).
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_elemwise_reinit(0, 0, 0x7000, 4, &c.sets[0]), HAL_FAIL); })
                  .find("ERR kesu_hal_elemwise_reinit(): Failed to update all the virt_addrs"),
              std::string::npos);
    // Still 0x3000 + 128. Had the walk written records before noticing that the fourth is absent,
    // this would read 0x7080.
    EXPECT_EQ(c.rec(2).outputAddr, 0x3080u);
}

TEST(V6Rebase, GemmWeightsMoveOnlyWhenGiven) {
    Chain c(3);
    tiled(c, 0x1000, 0x2000, 0x3000, {1, 2});
    // The weight address passed here is the one the chain already has, so only input and output
    // shift and the weights stay at 0x2000 + 64 * i.
    ASSERT_EQ(hal_gemm_update_buffers(3, 0x4000, 0x2000, 0x5000, &c.sets[0]), HAL_SUCCESS);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(c.rec(i).inputAddr, 0x4000 + 64 * i);
        EXPECT_EQ(c.rec(i).weightAddr, 0x2000 + 64 * i);
        EXPECT_EQ(c.rec(i).outputAddr, 0x5000 + 64 * i);
    }
    ASSERT_EQ(hal_gemm_update_buffers(3, 0x4000, 0x8000, 0x5000, &c.sets[0]), HAL_SUCCESS);
    EXPECT_EQ(c.rec(2).weightAddr, 0x8080u);
    // A weight walk that fails leaves input and output where they were.
    EXPECT_NE(out_of([&] { EXPECT_EQ(hal_gemm_update_buffers(4, 0x1000, 0x9000, 0x1000, &c.sets[0]), HAL_FAIL); })
                  .find("ERR hal_gemm_update_wgt_buffers(): Failed to update all the virt_addrs"),
              std::string::npos);
    // 0x4000 comes from the successful calls above. An input update made before the weight walk
    // failed would have left 0x1000 here.
    EXPECT_EQ(c.rec(0).inputAddr, 0x4000u);
    EXPECT_NE(out_of([&] { EXPECT_EQ(hal_gemm_update_io_buffers(4, 0x1000, 0x1000, &c.sets[0]), HAL_FAIL); })
                  .find("ERR hal_gemm_update_io_buffers()"),
              std::string::npos);
}

// ---- Element-wise layers through the HAL --------------------------------------------------------

struct Seen {
    // Copies rather than pointers, because an exchange or an embedded scalar exists only while the
    // configurator is being called; afterwards the caller's layer and tensors read as before.
    kesu_hal_tensor_t first{}, second{};
    int get_req = 0, init = 0;
} g_seen;

HAL_RESULT stand_in_get_req(elemwise_op *rec, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE, uint8_t is_subop) {
    g_seen.get_req++;
    g_seen.first = *rec->p_op->layer.in_tensor;
    g_seen.second = *rec->p_op->layer.weight_tensor;
    update_layer_static_mem(3, 1, req, 1, is_subop);
    // The node memory is counted into the static total as well, so that the one static block has
    // room for the nodes too.
    req->static_mem_size += req->cfg_mem_size;
    // Deliberately not a multiple of 16, so that the rounding done by the caller shows: 20 becomes
    // 32.
    req->process_scratch_size = 20;
    return HAL_SUCCESS;
}

// Builds the nodes first, then the job set and its address records, which both start from the
// first node, and the op list last. Any allocation that fails ends the build with HAL_FAIL.
HAL_RESULT stand_in_init(kesu_hal_cfg *op, KESU_HAL_LAYER_TYPE type, elemwise_op *rec, Kesu_HAL_SimpleMemMgr *smm,
                         Kesu_HAL_SimpleMemMgr *smm_cfg, Kesu_HAL_SimpleMemMgr *, kesu_hal_op_req *, uint16_t *,
                         uint8_t, kesu_hal_op_kesu_info *) {
    g_seen.init++;
    const kesu_hal_tensor_t *a = rec->p_op->layer.in_tensor, *b = rec->p_op->layer.weight_tensor,
                            *o = rec->p_op->layer.out_tensor;
    g_seen.first = *a;
    g_seen.second = *b;
    // A single element means a scalar, which goes into each node as a constant and leaves the
    // weight address at 0.
    const bool scalar = b->num_elems == 1;
    Kesu_HW_Config_V6 *cfg[3];
    for (int i = 0; i < 3; i++) {
        cfg[i] = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(smm_cfg, 128, 64));
        if (cfg[i] == nullptr) return HAL_FAIL;
        matrix_node(cfg[i], ELEMENTWISE_ADD, 4, 16, 4);
        if (scalar) {
            kesu_cfg_field_set(cfg[i], KESU_CFG_elementwise_const_enable, 1);
            // For a scalar the data field holds the value itself and not an address, so its low 32
            // bits are written as the constant and must not be dereferenced.
            hw_cfg_set_scalar_const(cfg[i], (uint32_t)reinterpret_cast<uintptr_t>(b->data));
        }
        // Each node is linked from the one before it, so the link can only be set once the later
        // node has been allocated.
        if (i > 0) {
            const uint64_t next = reinterpret_cast<uintptr_t>(cfg[i]);
            hw_cfg_set_nextCfg(cfg[i - 1], &next, 0);
        }
    }
    std::memset(op, 0, sizeof(*op));
    op->job_set = create_job_set(smm, 0, 3, cfg[0]);
    if (op->job_set == nullptr) return HAL_FAIL;
    // The same flag value goes to all three records. A test reads it back after completion to see
    // that it survived.
    HAL_RESULT r = kesu_hal_cache_info_init(3, smm, 0x37, &op->job_set->virt_addrs, cfg[0]);
    if (r != HAL_SUCCESS) return r;
    kesu_config_virt_addr_info_t *n = op->job_set->virt_addrs;
    for (uint32_t i = 0; i < 3; i++, n = n->next_virt_addr_info_ptr) {
        n->inputAddr = a32(a->data) + 64 * i;
        n->weightAddr = scalar ? 0 : a32(b->data) + 64 * i;
        n->outputAddr = a32(o->data) + 64 * i;
    }
    // The op list keeps the base addresses, which must agree with those of the first record: the
    // tile offsets start at 0.
    op->op_list = create_client_op_list(smm, (uint8_t)type, 3, a32(a->data), a32(o->data));
    if (op->op_list == nullptr) return HAL_FAIL;
    op->op_list->wgt_tensor_data = scalar ? 0 : a32(b->data);
    op->num_job_sets = 1;
    return HAL_SUCCESS;
}

// Fixture that swaps only the two element-wise configurator entries in a copy of the default
// table, so the layer code in front of them is the real one.
class V6Elemop : public V6Test {
protected:
    void SetUp() override {
        V6Test::SetUp();
        table_ = *kesu_hal_legacy_default_table();
        table_.sub.elemwise_get_req = stand_in_get_req;
        table_.sub.elemwise_init = stand_in_init;
        // The record is a global shared by the tests. Without this reset, a check that sizing was
        // never reached would see the calls of an earlier test.
        g_seen = Seen{};
    }
};

// Sets the byte size equal to the element count, which fits one-byte types only. It leaves ndim
// alone, so a test that needs another rank sets it itself.
void shape(kesu_hal_tensor_t &t, uint32_t rows, uint32_t cols) {
    t.dims[0] = rows;
    t.dims[1] = cols;
    t.num_elems = rows * cols;
    t.data_size = rows * cols;
}

TEST_F(V6Elemop, SameShapesKeepTheOrderAndBindAtCompletion) {
    Layer l;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_ADD_SUPER), HAL_SUCCESS);
    EXPECT_EQ(g_seen.first.data, l.in.data);
    EXPECT_EQ(op.req.process_scratch_size, 32u);  // rounded up to 16
    EXPECT_EQ(op.h->op_list->operands_exchanged, 0);
    auto nodes = nodes_of(op.h->job_set);
    ASSERT_EQ(nodes.size(), 3u);
    // The third node starts two tiles in, 2 * 64 = 128 bytes.
    EXPECT_EQ(nodes[2]->inputAddr, l.in_buf.a32(128));
    EXPECT_EQ(nodes[2]->weightAddr, l.wgt_buf.a32(128));
    // The cache optimisation ran at completion and kept the configurator's flags.
    EXPECT_EQ(nodes[0]->init_flags, 0x37);
}

// A broadcast input [1, 16] against a full weight [4, 16]: the nodes take the
// weight first, also when the caller re-binds its buffers later.
TEST_F(V6Elemop, ExchangedOperandsStayExchangedWhenReBound) {
    Layer l;
    shape(l.in, 1, 16);
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_ADD_SUPER), HAL_SUCCESS);
    EXPECT_EQ(g_seen.first.data, l.wgt.data);
    EXPECT_EQ(g_seen.second.data, l.in.data);
    EXPECT_EQ(l.op.layer.in_tensor, &l.in);  // the caller's description is unchanged
    // The op list has to remember the exchange, since a later re-bind names buffers by the
    // caller's roles and not by the nodes' fields.
    ASSERT_EQ(op.h->op_list->operands_exchanged, 1);
    auto nodes = nodes_of(op.h->job_set);
    EXPECT_EQ(nodes[0]->inputAddr, l.wgt_buf.a32());
    EXPECT_EQ(nodes[0]->weightAddr, l.in_buf.a32());

    LowMem new_wgt(1024), new_in(1024);
    void *w = new_wgt.p, *i = new_in.p;
    kesu_hal_update_in_out_buffers bufs{};
    // Only a weight buffer is given. Because of the exchange it must land in inputAddr, at +64 for
    // the second node, while weightAddr keeps the old input buffer.
    bufs.num_wgt_bufs = 1;
    bufs.wgt_tensor_data_buf = &w;
    ASSERT_EQ(kesu_hal_op_update_io_bufs(op.h, &bufs), HAL_SUCCESS);
    EXPECT_EQ(nodes[1]->inputAddr, new_wgt.a32(64));
    EXPECT_EQ(nodes[1]->weightAddr, l.in_buf.a32(64));
    // Cleared so that the second call carries an input buffer only; the weight bound just before
    // must then stay in inputAddr.
    bufs = kesu_hal_update_in_out_buffers{};
    bufs.num_in_bufs = 1;
    bufs.in_tensor_data_buf = &i;
    ASSERT_EQ(kesu_hal_op_update_io_bufs(op.h, &bufs), HAL_SUCCESS);
    EXPECT_EQ(nodes[1]->weightAddr, new_in.a32(64));
    EXPECT_EQ(nodes[1]->inputAddr, new_wgt.a32(64));
}

TEST_F(V6Elemop, ConstantScalarsGoIntoTheNodesAndTheCallersTensorIsRestored) {
    Layer l;
    shape(l.wgt, 1, 1);
    l.wgt.ndim = 1;
    *reinterpret_cast<int8_t *>(l.wgt_buf.p) = -5;
    l.wgt.data_size = 1;
    // Taken after the last edit of the tensor, so the byte comparison below covers the pointer,
    // the sizes and the flags together.
    const kesu_hal_tensor_t before = l.wgt;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_ADD_SUPER), HAL_SUCCESS);
    EXPECT_EQ(std::memcmp(&l.wgt, &before, sizeof(before)), 0);
    // -5 as one byte is 0xFB. It arrives zero-extended; a sign-extended value would be 0xFFFFFFFB.
    EXPECT_EQ((uint32_t)reinterpret_cast<uintptr_t>(g_seen.second.data), 0xFBu);
    EXPECT_EQ(g_seen.second.num_elems, 1u);
    auto nodes = nodes_of(op.h->job_set);
    EXPECT_EQ(nodes[0]->weightAddr, 0u);  // nothing to bind for a constant
    EXPECT_EQ(op.h->op_list->wgt_tensor_data, 0u);
}

TEST_F(V6Elemop, ScalarsThatCannotBeEmbeddedAreRefused) {
    // Variant 0 marks the scalar as not constant, variant 1 takes its data pointer away. Either
    // way there is no value to put into a node when the op is sized.
    for (int variant = 0; variant < 2; variant++) {
        Layer l;
        shape(l.wgt, 1, 1);
        l.wgt.data_size = 1;
        if (variant == 0) l.wgt.flags.non_const = 1;  // an activation
        else l.wgt.data = nullptr;
        const kesu_hal_tensor_t before = l.wgt;
        kesu_hal_op_req req{};
        out_of([&] { EXPECT_NE(kesu_hal_get_req(&l.op, KESU_HAL_ADD_SUPER, &req, kDrv, nullptr), HAL_SUCCESS); });
        EXPECT_EQ(std::memcmp(&l.wgt, &before, sizeof(before)), 0);
        // The refusal comes before the configurator's sizing is called, in both variants.
        EXPECT_EQ(g_seen.get_req, 0);
    }
}

TEST_F(V6Elemop, MultiplyShiftRules) {
    // The last field is the expected verdict on the whole row. The first two rows differ only in
    // the shift, 7 accepted and 3 refused; the last two only in quantisation, where a shift of 4
    // is refused with it on and accepted with it off.
    const struct {
        uint8_t in, wgt, out;
        bool quant;
        uint8_t cu;
        bool ok;
    } cases[] = {{NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 7, true},
                 {NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, false, 3, false},
                 {NPU_HAL_DATATYPE_UINT8, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT16, true, 1, false},
                 {NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT16, true, 0, true},
                 {NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT16, false, 2, false},
                 {NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT32, true, 4, false},
                 {NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT16, NPU_HAL_DATATYPE_INT32, false, 4, true}};
    for (const auto &c : cases) {
        Layer l;
        l.in.data_type = c.in;
        l.wgt.data_type = c.wgt;
        l.out.data_type = c.out;
        l.op.pp_flags.quantize_on = c.quant;
        l.op.layer.cu_shift = c.cu;
        kesu_hal_op_req req{};
        HAL_RESULT r;
        out_of([&] { r = kesu_hal_get_req(&l.op, KESU_HAL_MUL_SUPER, &req, kDrv, nullptr); });
        EXPECT_EQ(r == HAL_SUCCESS, c.ok) << (int)c.in << " " << (int)c.cu;
    }
    // A one-element first operand is refused for subtraction: exchanging the operands, harmless
    // for an addition, would compute b - a instead of a - b.
    Layer sub;
    shape(sub.in, 1, 1);
    kesu_hal_op_req req{};
    out_of([&] { EXPECT_EQ(kesu_hal_elemop_get_req(&sub.op, &req, KESU_HAL_SUB_SUPER), HAL_FAIL); });
}

TEST_F(V6Elemop, ReInitTakesOneBufferOfEachKind) {
    Layer l;
    Op op;
    ASSERT_EQ(op.build(l, KESU_HAL_ADD_SUPER), HAL_SUCCESS);
    kesu_hal_job_set_t view;
    ASSERT_EQ(kesu_hal_get_job_set_from_op_list(&view, op.h->job_set, op.h->op_list), HAL_SUCCESS);
    // Both addresses are valid, so the count of two is the only reason for the refusal.
    void *two[2] = {l.in.data, l.out.data};
    kesu_hal_update_in_out_buffers bufs{};
    bufs.num_in_bufs = 2;
    bufs.in_tensor_data_buf = two;
    out_of([&] { EXPECT_EQ(kesu_hal_elemop_reinit(op.h->op_list, &view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &bufs), HAL_FAIL); });
    // A reset is not supported here and fails, while a scratch update succeeds even without a
    // buffer description.
    EXPECT_EQ(kesu_hal_elemop_reinit(op.h->op_list, &view, NPU_HAL_UPDATE_RESET_OP, nullptr), HAL_FAIL);
    EXPECT_EQ(kesu_hal_elemop_reinit(op.h->op_list, &view, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, nullptr), HAL_SUCCESS);
    // None keeps the address; the same addresses walk no node.
    void *none = nullptr;
    bufs = kesu_hal_update_in_out_buffers{};
    // One buffer is announced but its pointer is null, which means keep: the op list still holds
    // the original input address.
    bufs.num_in_bufs = 1;
    bufs.in_tensor_data_buf = &none;
    ASSERT_EQ(kesu_hal_elemop_reinit(op.h->op_list, &view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &bufs), HAL_SUCCESS);
    EXPECT_EQ(op.h->op_list->in_tensor_data, l.in_buf.a32());
    // A software view is refused once something changed.
    kesu_hal_job_set_t sw{};
    sw.job_list_type = 1;
    // The new buffer differs from the bound one on purpose, since the refusal of a software view
    // depends on an address having changed.
    LowMem moved(64);
    void *m = moved.p;
    bufs.in_tensor_data_buf = &m;
    out_of([&] { EXPECT_EQ(kesu_hal_elem_update_io_buffer(op.h->op_list, &sw, &bufs), HAL_HW_SPEC_VIOLATION); });
}

// ---- Smaller faults ---------------------------------------------------------------------------

TEST_F(V6Test, CompletionRefusesAMissingScratch) {
    plan().scratch = 64;
    Layer l;
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    LowMem mem(req.static_mem_size);
    kesu_hal_t h = nullptr;
    // Init succeeds without any scratch because the scratch pointer is handed over only at
    // completion, where null against the 64 bytes asked for must fail.
    ASSERT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
    out_of([&] { EXPECT_EQ(kesu_hal_op_init_complete(h, &l.op, KESU_HAL_GEMM_SUPER, &req, nullptr, 0), HAL_FAIL); });
}

TEST(V6Faults, PackedZeroFillStaysInsideThePackedBytes) {
    uint8_t b[16];
    for (uint8_t type : {NPU_HAL_DATATYPE_INT4, NPU_HAL_DATATYPE_UINT4}) {
        std::memset(b, 0xAA, sizeof(b));
        // Six 4-bit values are 24 bits, exactly three bytes, so b[3] must keep the 0xAA pattern.
        kesu_hal_data_set_zero_legacy(b, 6, 0, type);
        for (int i = 0; i < 3; i++) EXPECT_EQ(b[i], 0);
        EXPECT_EQ(b[3], 0xAA);
    }
    std::memset(b, 0xAA, sizeof(b));
    // Five 3-bit values fill 15 bits, which round up to two bytes; the second is cleared whole,
    // including its spare bit.
    kesu_hal_data_set_zero_legacy(b, 5, 0, NPU_HAL_DATATYPE_INT3);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0xAA);  // 15 bits
    std::memset(b, 0xAA, sizeof(b));
    kesu_hal_data_set_zero_legacy(b, 4, 0, NPU_HAL_DATATYPE_INT6);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0xAA);  // 24 bits
}

TEST(V6Faults, EmptyMaskHasNoSlot) {
    // A 32-bit mask has slots 0 to 31, so 32 stands for none, and the job queue must reject it as
    // a slot number.
    EXPECT_EQ(bitmast_to_idx(0), 32u);
    EXPECT_EQ(jobQ_process_finished_job_legacy(nullptr, bitmast_to_idx(0), nullptr), HAL_FAIL);
}

}  // namespace
}  // namespace hal_legacy::v6_test
