// The element-wise configurator: limits and section counts by hand, the
// planner's coverage of the grid over seeded shapes, sizing against what init
// carves, the node fields read back through the getters, and the refusals and
// constant operands.
#include <random>

#include "kesu_hal_legacy_elemwise.h"
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

// A layer description over tensors whose data may be none.
struct EwLayer {
    // The op and rec below hold pointers to this object's own tensors, so a copied EwLayer would
    // still point into the original. Pass it by reference, as plan_of and Built::build do.
    kesu_hal_super_op op{};
    kesu_hal_tensor_t in{}, wgt{}, out{};
    elemwise_op rec{};
    elemwise_cu_params_t cu{};
    // Rebuilds the tensor from nothing, so a second call on the same tensor leaves no trace of the
    // first shape. The element count is the product of the dimensions and the byte size follows
    // from the type: {4, 64} of 32-bit values gives 256 elements and 1024 bytes.
    static void set(kesu_hal_tensor_t *t, uint8_t type, std::vector<uint32_t> dims, void *data) {
        *t = kesu_hal_tensor_t{};
        t->ndim = (uint8_t)dims.size();
        t->data_type = type;
        uint64_t n = 1;
        // The inner assignment stores the dimension and yields it as the factor, so the stored
        // shape and the count cannot differ.
        for (size_t i = 0; i < dims.size(); i++) n *= (t->dims[i] = dims[i]);
        t->num_elems = (uint32_t)n;
        t->data_size = (uint32_t)(n * get_data_type_size_legacy(type));
        t->data = data;
    }
    // Both operands and the output get the one type given here. A test that needs mixed widths, or
    // a broadcast input, calls set again on that tensor afterwards. Empty wdims means a full N x K
    // second operand.
    EwLayer(uint8_t type, uint32_t N, uint32_t K, std::vector<uint32_t> wdims = {}) {
        set(&in, type, {N, K}, nullptr);
        set(&out, type, {N, K}, nullptr);
        set(&wgt, type, wdims.empty() ? std::vector<uint32_t>{N, K} : wdims, nullptr);
        op.layer.in_tensor = &in;
        op.layer.weight_tensor = &wgt;
        op.layer.out_tensor = &out;
        rec.p_op = &op;
    }
    // Without this call p_cu_param stays null. The record keeps a pointer, so fields written to cu
    // after the call are still seen by the configurator.
    void use_cu() { rec.p_cu_param = &cu; }
};

// The result starts as HAL_FAIL and nodes stays empty when an earlier step refuses, so callers
// must look at r before they use nodes.
struct Plan {
    Elemwise_op_info_t info{};
    elemwise_split_cfg_t split{};
    std::vector<elemwise_node_geom_t> nodes;
    HAL_RESULT r = HAL_FAIL;
};

// Runs the planning steps in the order they depend on each other: the layer info, its checks, the
// limits on K, the splits taken from those limits, then the nodes. The first refusal is returned
// in r and the later steps are skipped. No hardware configuration is written here.
Plan plan_of(EwLayer &l, KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER) {
    Plan p;
    if ((p.r = populate_elemwise_info(&p.info, &l.rec, type, 0)) != HAL_SUCCESS) return p;
    if ((p.r = kesu_hal_elemwise_error_checks(&p.info)) != HAL_SUCCESS) return p;
    Kesu_ELEM_K_Dim_Limits_t lim{};
    kesu_hal_get_elemwise_k_limits(&p.info, &lim, true);
    if ((p.r = kesu_hal_elemwise_get_splits(&p.info, &lim, &p.split)) != HAL_SUCCESS) return p;
    // The lambda captures nothing, so it can serve as a plain function pointer, and the vector
    // reaches it through ctx. Each geometry is copied in the order the planner emits it, which is
    // the order the tests index by.
    p.r = kesu_hal_elemwise_plan_nodes(&p.info, &p.split, [](const elemwise_node_geom_t *g, void *ctx) {
        static_cast<std::vector<elemwise_node_geom_t> *>(ctx)->push_back(*g);
        return HAL_SUCCESS;
    }, &p.nodes);
    return p;
}

// ---- Limits and section counts ----------------------------------------------------------

struct LimitCase {
    const char *name;
    uint8_t type;
    uint32_t N, K;
    std::vector<uint32_t> wdims;
    bool bias;
    // One front skip for all three tensors. Zero leaves the row strides unset as well.
    uint8_t fs_bytes;
    // The first four are compared with the split, back with the info's back skip count. The splits
    // value counts row blocks and not nodes: 40 rows in blocks of 16 give 3, though two nodes
    // carry them.
    uint32_t Kxfac, Kmin, Kmax, Nmax, back, splits;
    std::vector<uint32_t> jobs_per_node;   // in chain order
    std::vector<uint8_t> section_of_node;  // 0..4
};

// The expected Nmax values follow from 49152 bytes of input per block divided by the padded row:
// 49152 / 3008 gives 16 rows, 49152 / 4096 gives 12, 49152 / (512 * 2) gives 48, and 49152 / 112
// gives 438. The back skip pads the row to a multiple of Kxfac: 4 skipped + 100 + 8 = 112 = 7 *
// 16.
TEST(ElemwisePlan, LimitsAndSectionsKnownAnswers) {
    const LimitCase cases[] = {
        // 3000 columns of 8-bit: 3008 with the back skip; 16 rows per block, 40 rows.
        {"row_blocks", NPU_HAL_DATATYPE_INT8, 40, 3000, {1, 3000}, false, 0, 16, 16, 3008, 16, 8, 3, {2, 1}, {3, 4}},
        // 58 blocks of 12 rows in one repeat node (x-direction, per leftover column), 4 rows left.
        {"x_dir_b2", NPU_HAL_DATATYPE_INT8, 700, 4096, {}, false, 0, 16, 16, 4096, 12, 0, 59, {58, 1}, {1, 2}},
        // 300 row blocks: a node of 44 jobs, then one of 256 (repeat field 255).
        {"over_256_blocks", NPU_HAL_DATATYPE_INT8, 12 * 300 + 5, 4096, {}, false, 0, 16, 16, 4096, 12, 0, 301,
         {44, 256, 1}, {1, 1, 2}},
        // One flattened row of 39000 32-bit elements: three blocks of 12288 along K, 2136 left.
        {"vector_s32", NPU_HAL_DATATYPE_INT32, 3, 13000, {}, false, 0, 4, 16, 12288, 1, 0, 1, {3, 1}, {1, 3}},
        // Bias caps the columns at 512; 8 residual columns widen to 16 (front skip 8).
        {"bias_residual_widened", NPU_HAL_DATATYPE_INT16, 3, 520, {}, true, 0, 8, 16, 512, 48, 0, 1, {1, 1}, {2, 4}},
        // A front skip of 4 with the row in one block: the front-skip section alone.
        {"front_skip_whole_row", NPU_HAL_DATATYPE_INT8, 5, 100, {}, false, 4, 16, 16, 112, 438, 8, 1, {1}, {0}},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        EwLayer l(c.type, c.N, c.K, c.wdims);
        std::vector<int32_t> bias(c.K);
        LowMem bias_mem(4 * c.K + 64);
        // A non-null offset vector is what turns the bias on and brings the cap of 512 columns.
        if (c.bias) l.op.offset_vector = reinterpret_cast<int32_t *>(bias_mem.p);
        if (c.fs_bytes) {
            // With a front skip the stride has to hold the skipped bytes too, 4 + 100 = 104, and
            // be a multiple of 16. 128 meets both.
            l.op.roi.row_stride_in = l.op.roi.row_stride_wgt = l.op.roi.row_stride_out = 128;
            l.op.roi.front_skip_in_bytes = l.op.roi.front_skip_wgt_bytes = l.op.roi.front_skip_out_bytes = c.fs_bytes;
        }
        const Plan p = plan_of(l);
        ASSERT_EQ(p.r, HAL_SUCCESS);
        EXPECT_EQ(p.split.Kxfac, c.Kxfac);
        EXPECT_EQ(p.split.Kmin, c.Kmin);
        EXPECT_EQ(p.split.Kmax, c.Kmax);
        EXPECT_EQ(p.split.Nmax, c.Nmax);
        EXPECT_EQ(p.info.back_skip_cnt, c.back);
        EXPECT_EQ(p.split.num_splits, c.splits);
        // This stops the test on a wrong node count, because the loop below indexes the expected
        // lists by the plan's nodes. Both lists of a case must have the same length.
        ASSERT_EQ(p.nodes.size(), c.jobs_per_node.size());
        for (size_t i = 0; i < p.nodes.size(); i++) {
            EXPECT_EQ(p.nodes[i].jobs, c.jobs_per_node[i]) << "node " << i;
            EXPECT_EQ(p.nodes[i].section, c.section_of_node[i]) << "node " << i;
        }
    }
}

// With a bias the 520 columns split into 512 and 8. A node takes at least 16 columns, so the last
// one starts at 520 - 16 = 504 and skips the 8 columns that the first node already produced.
TEST(ElemwisePlan, ResidualColumnsStartEarlierByTheShortfall) {
    EwLayer l(NPU_HAL_DATATYPE_INT16, 3, 520);
    LowMem bias(4 * 520 + 64);
    l.op.offset_vector = reinterpret_cast<int32_t *>(bias.p);
    const Plan p = plan_of(l);
    ASSERT_EQ(p.r, HAL_SUCCESS);
    // The node for the leftover rows and columns comes last in the chain. The reference points
    // into p, which must stay alive while it is used.
    const elemwise_node_geom_t &m4 = p.nodes.back();
    EXPECT_EQ(m4.section, 4);
    EXPECT_EQ(m4.col0, 504u);
    EXPECT_EQ(m4.width, 16u);
    EXPECT_EQ(m4.front, 8u);
    elemwise_node_offsets_t o;
    kesu_hal_elemwise_node_offsets(&p.info, &p.split, &m4, &o);
    // The input offset follows the widened start, column 504 at 2 bytes each, because the node's
    // width includes the columns it skips. The bias offset does not follow it.
    EXPECT_EQ(o.in, 504u * 2);
    EXPECT_EQ(o.bias, 512u * 4);  // the first kept column's bias
}

// All 20000 one-byte columns fit in one block, so no section for leftover columns is present. Two
// such rows would fit in 49152 bytes, which makes the single row a leftover and not a full row
// block. The vector_s32 case above differs: its blocks hold one row, so its row fills them and
// lands in sections 1 and 3.
TEST(ElemwisePlan, VectorWithoutFrontSkipUsesTheResidualRowSections) {
    EwLayer l(NPU_HAL_DATATYPE_INT8, 1, 20000);
    const Plan p = plan_of(l);
    ASSERT_EQ(p.r, HAL_SUCCESS);
    EXPECT_FALSE(p.split.M0_present || p.split.M1_present || p.split.M3_present);
    EXPECT_TRUE(p.split.M2_present);
}

// 100000 columns make two full blocks of 49152 and a rest of 1696. The two full blocks share one
// repeating node, so the chain has two nodes.
TEST(ElemwisePlan, OneRowBlocksReportTheSplitOnK) {
    // Rows of 49152 8-bit elements fill the input memory: Nmax 1.
    EwLayer l(NPU_HAL_DATATYPE_INT8, 1, 100000);
    const Plan p = plan_of(l);
    ASSERT_EQ(p.r, HAL_SUCCESS);
    EXPECT_EQ(p.split.Nmax, 1u);
    kesu_hal_op_kesu_info info{};
    // The node count is handed in by the caller, here 2, and comes back as num_hw_nodes. The split
    // counts are taken from the plan.
    kesu_hal_elemwise_op_kesu_info(&info, &p.split, 2, 0);
    EXPECT_EQ(info.is_split_info_updated, 1u);
    EXPECT_EQ(info.num_hw_nodes, 2u);
    EXPECT_EQ(info.split_info.elemwise_split_info.num_split_on_K, 1u);
    EXPECT_EQ(info.split_info.elemwise_split_info.num_split_on_N, 0u);
}

// ---- Coverage ---------------------------------------------------------------------------------

TEST(ElemwisePlan, SectionsCoverTheGridExactlyOnceOverSeededShapes) {
    // The seed is fixed and the raw generator output is reduced by modulo, so each run sees the
    // same shapes on every platform. An extra draw inside the loop shifts all the shapes after it.
    std::mt19937 g(20240611);
    const uint8_t types[] = {NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_UINT8, NPU_HAL_DATATYPE_INT16,
                             NPU_HAL_DATATYPE_INT32};
    // One buffer serves each shape: the widest K is 20000 + 49999 = 69999, at 4 bytes per column.
    LowMem bias(4 * 70000 + 64);
    int planned = 0;
    for (int it = 0; it < 300; it++) {
        const uint8_t type = types[g() % 4];
        const uint32_t bytes = get_data_type_size_legacy(type);
        // About a quarter of the shapes are wide, with 20000 to 69999 columns and at most 8 rows,
        // to force splits along K. The others have up to 3000 columns.
        const bool big_k = g() % 4 == 0;
        const uint32_t K = big_k ? 20000 + g() % 50000 : 1 + g() % 3000;
        // The row count is bounded so that the grid stays within 2000000 cells, which keeps the
        // per-cell counters small. At K = 3000 that allows at most 666 rows.
        const uint32_t N = big_k ? 1 + g() % 8 : 1 + g() % (2000000 / K < 3000 ? 2000000 / K : 3000);
        const int form = g() % 4;  // full, row broadcast, per row, scalar
        std::vector<uint32_t> wdims = form == 1 ? std::vector<uint32_t>{1, K}
                                      : form == 2 ? std::vector<uint32_t>{N, 1}
                                      : form == 3 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
        EwLayer l(type, N, K, wdims);
        if (g() % 3 == 0) l.op.offset_vector = reinterpret_cast<int32_t *>(bias.p);
        // One to three elements, so at most 12 bytes even for 32-bit data. That stays below one
        // 16-byte unit and fits the 8-bit fields.
        const uint32_t fs = (g() % 3 == 0) ? (1 + g() % 3) : 0;
        if (fs) {
            // Rounds the skipped and kept bytes up to a multiple of 16, as the row strides
            // require. A skip of 3 and 100 columns of 2 bytes make 206, which becomes 208.
            const uint32_t stride = ((fs + K) * bytes + 15u) / 16u * 16u;
            l.op.roi.row_stride_in = l.op.roi.row_stride_out = stride;
            // A scalar has no rows, so its stride and its front skip both stay zero.
            l.op.roi.row_stride_wgt = form == 3 ? 0 : stride;
            l.op.roi.front_skip_in_bytes = l.op.roi.front_skip_out_bytes = (uint8_t)(fs * bytes);
            l.op.roi.front_skip_wgt_bytes = form == 3 ? 0 : (uint8_t)(fs * bytes);
        }
        SCOPED_TRACE(testing::Message() << "it " << it << " type " << int(type) << " N " << N << " K " << K
                                        << " form " << form << " fs " << fs);
        // The plan lives outside the lambda so that its result survives the capture. The capture
        // itself keeps the messages of refused shapes out of the test output.
        Plan p;
        (void)out_of([&] { p = plan_of(l); });
        if (p.r != HAL_SUCCESS) continue;  // rows narrower than the unit takes
        planned++;
        // The grid is the planner's and not the shape drawn above, because rows may have been
        // flattened into one: 3 x 13000 is planned as 1 x 39000.
        const uint32_t rows = p.info.N, cols = p.info.K;
        std::vector<uint8_t> seen((size_t)rows * cols, 0);
        for (const auto &n : p.nodes) {
            ASSERT_GE(n.jobs, 1u);
            // The hardware repeat field holds the jobs less one, and its largest value is 255.
            ASSERT_LE(n.jobs, 256u);
            ASSERT_LE(n.rows, p.split.Nmax);
            ASSERT_LE(n.width, p.split.Kmax);
            ASSERT_GE(n.width, p.split.Kmin);
            ASSERT_EQ(n.width % p.split.Kxfac, 0u);
            // Front and back skips stay below 16 columns.
            ASSERT_LE(n.front, 15u);
            ASSERT_LE(n.back, 15u);
            for (uint32_t j = 0; j < n.jobs; j++) {
                // A node repeats in one direction only. With dir 1 each job moves down by Nmax
                // rows, with dir 2 each job moves right by Kmax columns.
                const uint32_t r0 = n.row0 + (n.dir == 1 ? j * p.split.Nmax : 0);
                // col0 counts from the start of the stored row, skipped elements included, while
                // the grid counts kept columns only. Adding the node's own skip and taking off the
                // layer's converts between them: a first node at 0 with a skip of 3 gives 0 + 3 -
                // 3 = 0, and a widened node at 504 with a skip of 8 and no layer skip gives 512.
                const uint32_t c0 = n.col0 + n.front - p.info.front_skip_cnt + (n.dir == 2 ? j * p.split.Kmax : 0);
                const uint32_t kept = n.width - n.front - n.back;
                for (uint32_t r = r0; r < r0 + n.rows; r++)
                    for (uint32_t c = c0; c < c0 + kept; c++) {
                        ASSERT_LT(r, rows);
                        // The column needs its own bound. In the flat array a column past the end
                        // would otherwise count as a cell of the next row and hide the error.
                        ASSERT_LT(c, cols);
                        seen[(size_t)r * cols + c]++;
                    }
            }
        }
        // A cell left at 0 is a gap and one above 1 is an overlap. Both are summed first, so a bad
        // plan gives one failure and not one per cell.
        size_t wrong = 0;
        for (uint8_t v : seen) wrong += v != 1;
        ASSERT_EQ(wrong, 0u);
    }
    // Refused shapes are skipped without a failure, so this makes sure the loop has really tested
    // something: at least 251 of the 300 shapes must have been planned.
    EXPECT_GT(planned, 250);
}

// ---- Sizing against init ------------------------------------------------------------------------

TEST(ElemwiseInit, SizingEqualsWhatInitCarves) {
    // The shapes cover a row broadcast, a long repeat chain, a flattened vector, a bias, a per-row
    // operand and a scalar. The coproc flag asks the sizing to reserve coprocessor memory as well.
    struct S {
        uint8_t type;
        uint32_t N, K;
        std::vector<uint32_t> wdims;
        bool bias, coproc;
    } shapes[] = {
        {NPU_HAL_DATATYPE_INT8, 40, 3000, {1, 3000}, false, false},
        {NPU_HAL_DATATYPE_INT8, 12 * 300 + 5, 4096, {}, false, true},
        {NPU_HAL_DATATYPE_INT32, 3, 13000, {}, false, false},
        {NPU_HAL_DATATYPE_INT16, 3, 1300, {}, true, true},
        {NPU_HAL_DATATYPE_INT8, 100, 2000, {100, 1}, false, false},
        {NPU_HAL_DATATYPE_INT16, 9, 20000, {1}, false, true},
    };
    LowMem bias(4 * 20000 + 64);
    for (const S &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.N << " x " << s.K);
        EwLayer l(s.type, s.N, s.K, s.wdims);
        if (s.bias) l.op.offset_vector = reinterpret_cast<int32_t *>(bias.p);
        kesu_hal_op_req req{};
        req.alloc_coproc_mem = s.coproc;
        ASSERT_EQ(kesu_hal_elemwise_get_req(&l.rec, &req, KESU_HAL_ADD_SUPER, 0), HAL_SUCCESS);
        LowMem mem(req.static_mem_size);
        Kesu_HAL_SimpleMemMgr cfg, coproc, recs;
        // The static memory is laid out as configurations, then coprocessor memory, then node
        // records. Each manager gets exactly its share, so an init that needs more than the sizing
        // promised runs out of its region.
        kesu_hal_smm_init_legacy(&cfg, mem.p, req.cfg_mem_size);
        kesu_hal_smm_init_legacy(&coproc, mem.p + req.cfg_mem_size, req.coproc_mem_size);
        // The request has no separate size for the records. They get what is left of the total.
        const uint32_t rest = req.static_mem_size - req.cfg_mem_size - req.coproc_mem_size;
        kesu_hal_smm_init_legacy(&recs, mem.p + req.cfg_mem_size + req.coproc_mem_size, rest);
        kesu_hal_cfg op{};
        uint16_t nodes = 0;
        ASSERT_EQ(kesu_hal_elemwise_init_legacy(&op, KESU_HAL_ADD_SUPER, &l.rec, &recs, &cfg, &coproc, &req, &nodes, 0,
                                                nullptr),
                  HAL_SUCCESS);
        // Equality catches a size that is too large as well as one that is too small. The
        // coprocessor region is held only to an upper bound.
        EXPECT_EQ((uint32_t)cfg.used_size, req.cfg_mem_size);
        EXPECT_EQ((uint32_t)recs.used_size, rest);
        EXPECT_LE((uint32_t)coproc.used_size, req.coproc_mem_size);
        // The operation list, the returned count and the chain as actually walked must agree on
        // the number of nodes.
        EXPECT_EQ(op.op_list->num_jobs, nodes);
        EXPECT_EQ(nodes_of(op.job_set).size(), nodes);
    }
}

// Sizing, then init over static memory carved as the layer entries do
// (configurations first, records behind them).
struct Built {
    kesu_hal_op_req req{};
    // Owns the memory that the node chain in op points into, so a Built must outlive any use of
    // op.job_set.
    std::unique_ptr<LowMem> mem;
    kesu_hal_cfg op{};
    uint16_t nodes = 0;
    // When the sizing refuses, its code is returned and mem and op stay empty. No coprocessor
    // memory is requested, so the whole rest behind the configurations goes to the records and the
    // coprocessor manager is null.
    HAL_RESULT build(EwLayer &l, KESU_HAL_LAYER_TYPE type, uint8_t is_subop) {
        HAL_RESULT r = kesu_hal_elemwise_get_req(&l.rec, &req, type, is_subop);
        if (r != HAL_SUCCESS) return r;
        mem = std::make_unique<LowMem>(req.static_mem_size);
        Kesu_HAL_SimpleMemMgr cfg, recs;
        kesu_hal_smm_init_legacy(&cfg, mem->p, req.cfg_mem_size);
        kesu_hal_smm_init_legacy(&recs, mem->p + req.cfg_mem_size, req.static_mem_size - req.cfg_mem_size);
        return kesu_hal_elemwise_init_legacy(&op, type, &l.rec, &recs, &cfg, nullptr, &req, &nodes, is_subop, nullptr);
    }
};

// ---- Node fields ---------------------------------------------------------------------------------

TEST(ElemwiseInit, NodeFieldsReadBackThroughTheGetters) {
    // 300 row blocks of 12 rows, 8-bit, full operand: a node of 44 jobs first.
    const uint32_t N = 12 * 300 + 5, K = 4096;
    // Only the base addresses enter the expected values, so the buffers need not hold the layer's
    // 3605 rows of 4096 bytes.
    LowMem a(64), b(64), c(64);
    EwLayer l(NPU_HAL_DATATYPE_INT8, N, K);
    l.in.data = a.p, l.wgt.data = b.p, l.out.data = c.p;
    Built built;
    ASSERT_EQ(built.build(l, KESU_HAL_MIN_SUPER, 0), HAL_SUCCESS);
    kesu_hal_cfg &op = built.op;
    const auto recs_v = nodes_of(op.job_set);
    // Must hold before the three records are indexed.
    ASSERT_EQ(recs_v.size(), 3u);
    const Kesu_HW_Config_V6 *n0 = recs_v[0]->config_ptr, *n1 = recs_v[1]->config_ptr, *n2 = recs_v[2]->config_ptr;
    EXPECT_EQ(hw_cfg_get_op_type(n0), ELEMENTWISE_MIN);
    EXPECT_EQ(hw_cfg_get_N(n0), 12u);
    EXPECT_EQ(hw_cfg_get_K(n0), 4096u);
    EXPECT_EQ(hw_cfg_get_in_bw(n0), 8u);
    EXPECT_EQ(hw_cfg_get_in_type(n0), 1u);
    // The layer gives no row strides, so they come from the row itself: 4096 one-byte columns.
    EXPECT_EQ(hw_cfg_get_in_row_stride(n0), 4096u);
    EXPECT_EQ(hw_cfg_get_wgt_row_stride(n0), 4096u);
    EXPECT_EQ(hw_cfg_get_out_row_stride(n0), 4096u);
    // The field counts the repeats after the first run, so the node's 44 jobs read back as 43.
    EXPECT_EQ(hw_cfg_get_repeat_cnt(n0), 43u);
    // Each job covers 12 rows of 4096 bytes, so the next one starts 49152 bytes further on.
    EXPECT_EQ(hw_cfg_get_in_addr_incr(n0), 12u * 4096);
    EXPECT_EQ(hw_cfg_get_wgt_addr_incr(n0), 12u * 4096);
    EXPECT_EQ(hw_cfg_get_out_addr_incr(n0), 12u * 4096);
    EXPECT_EQ(hw_cfg_get_repeat_cnt(n1), 255u);
    EXPECT_EQ(hw_cfg_get_repeat_cnt(n2), 0u);
    // 3605 rows are 300 blocks of 12 and 5 left over.
    EXPECT_EQ(hw_cfg_get_N(n2), 5u);
    EXPECT_EQ(hw_cfg_get_elem_const_enable(n0), 0u);
    EXPECT_EQ(hw_cfg_is_elem_row_bcast_enable(n0) | hw_cfg_is_elem_col_bcast_enable(n0), 0u);
    // Records: each node's first job in the grid.
    EXPECT_EQ(recs_v[0]->inputAddr, a.a32());
    // The first node covers 44 blocks, so the second starts at row 44 * 12 = 528.
    EXPECT_EQ(recs_v[1]->inputAddr, a.a32() + 44u * 12 * 4096);
    EXPECT_EQ(recs_v[2]->weightAddr, b.a32() + 300u * 12 * 4096);
    EXPECT_EQ(recs_v[2]->outputAddr, c.a32() + 300u * 12 * 4096);
    // The record carries the repeat count of its configuration a second time, and the two must
    // match.
    EXPECT_EQ(recs_v[1]->config_repeat_cnt, 255u);
}

TEST(ElemwiseInit, BroadcastOperandsSetTheirFlagsAndIncrements) {
    EwLayer row(NPU_HAL_DATATYPE_INT8, 40, 3000, {1, 3000});
    EwLayer per_row(NPU_HAL_DATATYPE_INT8, 100, 2000, {100, 1});
    for (EwLayer *l : {&row, &per_row}) {
        const Plan p = plan_of(*l);
        ASSERT_EQ(p.r, HAL_SUCCESS);
        // The buffer starts uninitialised, so the zeros expected below have to be written by the
        // init call itself.
        alignas(64) uint8_t buf[128];
        auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(buf);
        Elemwise_cfg_info_t c;
        kesu_hal_elemwise_node_request(&p.info, &p.split, &p.nodes[0], &c);
        ASSERT_EQ(kesu_hal_elemwise_init_hw_job(cfg, &p.info, &c), HAL_SUCCESS);
        if (l == &row) {
            // Node 0 of this shape repeats over two row blocks, so the zero increment below comes
            // from the broadcast and not from a node with a single job.
            EXPECT_EQ(hw_cfg_is_elem_row_bcast_enable(cfg), 1u);
            EXPECT_EQ(hw_cfg_get_wgt_addr_incr(cfg), 0u);  // the same row for every row block
        } else {
            EXPECT_EQ(hw_cfg_is_elem_col_bcast_enable(cfg), 1u);
            // Row blocks start on 16 one-byte values.
            EXPECT_EQ(p.split.Nmax % 16, 0u);
            // The operand holds one byte per row, so the next job's values start Nmax bytes on. 24
            // rows of 2000 bytes would fit in the input memory, but the multiple of 16 brings the
            // block down to 16 rows. A node with one job has no increment.
            EXPECT_EQ(hw_cfg_get_wgt_addr_incr(cfg), p.nodes[0].jobs > 1 ? p.split.Nmax * 1u : 0u);
        }
    }
}

// ---- Constants and refusals -------------------------------------------------------------------

TEST(ElemwiseInit, ScalarWithoutDataIsTheConstantZeroAndNeverRead) {
    // The recurrent layers' "add 0" job: a one-element 32-bit operand without data.
    EwLayer l(NPU_HAL_DATATYPE_INT32, 4, 64, {1});
    Built b;
    ASSERT_EQ(b.build(l, KESU_HAL_ADD_SUPER, 1), HAL_SUCCESS);
    kesu_hal_cfg &op = b.op;
    const uint16_t n = b.nodes;
    // The pointer field holds a plain number for a sub-operation and must not be followed. A full
    // operation has a real list there, as the sizing test reads it.
    EXPECT_EQ((uintptr_t)op.op_list, (uintptr_t)n);  // a sub-operation keeps its node count there
    const Kesu_HW_Config_V6 *c = nodes_of(op.job_set)[0]->config_ptr;
    EXPECT_EQ(hw_cfg_get_elem_const_enable(c), 1u);
    EXPECT_EQ(kesu_cfg_field_get_bits(c, KESU_CFG_EW_scalar_const), 0u);
    // The value lives in the configuration, so the record names no address for the second operand.
    EXPECT_EQ(nodes_of(op.job_set)[0]->weightAddr, 0u);
}

TEST(ElemwiseInit, ScalarSubtractionIsAnAdditionOfTheNegatedConstant) {
    EwLayer l(NPU_HAL_DATATYPE_INT8, 4, 64, {1});
    // The pointer's own bits are the constant 37 and there is no memory behind it.
    l.wgt.data = reinterpret_cast<void *>((uintptr_t)37);  // the value, as the layer entries rewrite it
    const Plan p = plan_of(l, KESU_HAL_SUB_SUPER);
    ASSERT_EQ(p.r, HAL_SUCCESS);
    alignas(64) uint8_t buf[128];
    auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(buf);
    Elemwise_cfg_info_t c;
    kesu_hal_elemwise_node_request(&p.info, &p.split, &p.nodes[0], &c);
    ASSERT_EQ(kesu_hal_elemwise_init_hw_job(cfg, &p.info, &c), HAL_SUCCESS);
    // x - 37 is set up as x + (-37): the operation becomes an addition, the constant keeps its
    // magnitude and a separate flag negates it.
    EXPECT_EQ(hw_cfg_get_op_type(cfg), ELEMENTWISE_ADD);
    EXPECT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_constant_neg_en), 1u);
    EXPECT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_EW_scalar_const), 37u);
}

TEST(ElemwiseInit, OneRowPerRowOperandOfABroadcastJobStaysABroadcast) {
    // The normalisation jobs' R x 1 operand with one row: no data, broadcast controls.
    EwLayer l(NPU_HAL_DATATYPE_INT8, 1, 128, {1, 1});
    l.use_cu();
    // By its element count this operand would pass for a scalar. The broadcast control keeps it in
    // the per-row form, so the node reads it through its address and the constant stays disabled.
    l.cu.wgt_broadcast_en = 1;
    const Plan p = plan_of(l);
    ASSERT_EQ(p.r, HAL_SUCCESS);
    EXPECT_EQ(p.info.is_wgt_scalar, 0u);
    EXPECT_EQ(p.info.wgt_form, ELEM_WGT_PER_ROW);
    alignas(64) uint8_t buf[128];
    auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(buf);
    Elemwise_cfg_info_t c;
    kesu_hal_elemwise_node_request(&p.info, &p.split, &p.nodes[0], &c);
    ASSERT_EQ(kesu_hal_elemwise_init_hw_job(cfg, &p.info, &c), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_get_elem_const_enable(cfg), 0u);
    EXPECT_EQ(hw_cfg_is_elem_col_bcast_enable(cfg), 1u);
}

TEST(ElemwiseInit, ScalarFirstOperandIsRefusedAtSizingAndInit) {
    EwLayer l(NPU_HAL_DATATYPE_INT8, 4, 64);
    // Only the input shrinks to one element. The second operand and the output keep their 4 x 64
    // shape.
    EwLayer::set(&l.in, NPU_HAL_DATATYPE_INT8, {1}, nullptr);
    kesu_hal_op_req req{};
    const std::string text =
        out_of([&] { EXPECT_EQ(kesu_hal_elemwise_get_req(&l.rec, &req, KESU_HAL_SUB_SUPER, 1), HAL_UNSUPPORTED_PARAMETER); });
    EXPECT_NE(text.find("the first operand is a single element"), std::string::npos) << text;
    // The sizing has refused, so its request gives no size to allocate by. A fixed 4096 bytes is
    // used for the records.
    LowMem mem(4096);
    Kesu_HAL_SimpleMemMgr recs;
    kesu_hal_smm_init_legacy(&recs, mem.p, 4096);
    kesu_hal_cfg op{};
    (void)out_of([&] {
        // The configuration manager, the coprocessor manager and the node counter are null, so the
        // refusal has to come from the layer's shape before any of them is needed.
        EXPECT_EQ(kesu_hal_elemwise_init_legacy(&op, KESU_HAL_SUB_SUPER, &l.rec, &recs, nullptr, nullptr, &req, nullptr,
                                                1, nullptr),
                  HAL_UNSUPPORTED_PARAMETER);
    });
}

// The cores multiply 8x8, 8x16, 16x8, 16x16, 16x32 and 32x16 operands, and
// run every other operation on two operands of one width: any other pair, in
// every operand form, is refused at sizing and at init, so no node of it is
// ever built (the core would read its operands at widths that do not match
// the caller's buffers); every pair the cores take is sized as before.
TEST(ElemwiseInit, OperandWidthPairsTheCoresDoNotRunAreRefusedAtSizingAndInit) {
    struct WidthCase {
        const char *name;
        KESU_HAL_LAYER_TYPE type;
        uint8_t in, wgt;
        std::vector<uint32_t> wdims;
        bool refused;
    };
    const uint8_t S8 = NPU_HAL_DATATYPE_INT8, S16 = NPU_HAL_DATATYPE_INT16, S32 = NPU_HAL_DATATYPE_INT32;
    // The diagonal product follows the multiplication's table: 16 x 8 is taken and 32 x 32 is
    // refused. For the other operations only the equality of the two widths decides, in the
    // broadcast and scalar forms too.
    const WidthCase cases[] = {
        {"mul_s32_s32", KESU_HAL_MUL_SUPER, S32, S32, {}, true},
        {"mul_s32_s32_scalar", KESU_HAL_MUL_SUPER, S32, S32, {1}, true},
        {"diag_gemm_s32_s32", KESU_HAL_DIAG_GEMM, S32, S32, {}, true},
        {"mul_s32_s16", KESU_HAL_MUL_SUPER, S32, S16, {}, false},
        {"mul_s16_s32", KESU_HAL_MUL_SUPER, S16, S32, {}, false},
        {"mul_s16_s16", KESU_HAL_MUL_SUPER, S16, S16, {}, false},
        {"mul_s8_s8", KESU_HAL_MUL_SUPER, S8, S8, {}, false},
        {"add_s32_s32", KESU_HAL_ADD_SUPER, S32, S32, {}, false},
        {"sub_s32_s32", KESU_HAL_SUB_SUPER, S32, S32, {}, false},
        {"max_s32_s32_scalar", KESU_HAL_MAX_SUPER, S32, S32, {1}, false},
        {"mul_s8_s32", KESU_HAL_MUL_SUPER, S8, S32, {}, true},
        {"mul_s32_s8", KESU_HAL_MUL_SUPER, S32, S8, {}, true},
        {"mul_s8_s16", KESU_HAL_MUL_SUPER, S8, S16, {}, false},
        {"diag_gemm_s16_s8", KESU_HAL_DIAG_GEMM, S16, S8, {}, false},
        {"add_s32_s8", KESU_HAL_ADD_SUPER, S32, S8, {}, true},
        {"add_s32_s8_row_bcast", KESU_HAL_ADD_SUPER, S32, S8, {1, 64}, true},
        {"add_s8_s16_per_row", KESU_HAL_ADD_SUPER, S8, S16, {4, 1}, true},
        {"sub_s16_s8", KESU_HAL_SUB_SUPER, S16, S8, {}, true},
        {"sub_s8_s32_scalar", KESU_HAL_SUB_SUPER, S8, S32, {1}, true},
        {"max_s32_s8_scalar", KESU_HAL_MAX_SUPER, S32, S8, {1}, true},
        {"min_s16_s8", KESU_HAL_MIN_SUPER, S16, S8, {}, true},
        {"add_s16_s16", KESU_HAL_ADD_SUPER, S16, S16, {}, false},
    };
    for (const WidthCase &c : cases) {
        SCOPED_TRACE(c.name);
        EwLayer l(c.in, 4, 64, c.wdims);
        // The constructor gave both operands the input's type, so the second one is set again with
        // its own width in the same shape.
        EwLayer::set(&l.wgt, c.wgt, c.wdims.empty() ? std::vector<uint32_t>{4, 64} : c.wdims, nullptr);
        // The output is 32-bit in every case, so the cases differ only in operation, operand
        // widths and operand form.
        EwLayer::set(&l.out, S32, {4, 64}, nullptr);
        kesu_hal_op_req req{};
        HAL_RESULT r = HAL_FAIL;
        const std::string text = out_of([&] { r = kesu_hal_elemwise_get_req(&l.rec, &req, c.type, 0); });
        // Accepted pairs end here, because only refused ones go on to init.
        if (!c.refused) {
            EXPECT_EQ(r, HAL_SUCCESS) << text;
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(text.find("a pair of operand widths the cores do not run"), std::string::npos) << text;
        LowMem mem(4096);
        Kesu_HAL_SimpleMemMgr recs;
        kesu_hal_smm_init_legacy(&recs, mem.p, 4096);
        kesu_hal_cfg op{};
        uint16_t nodes = 0;
        (void)out_of([&] {
            EXPECT_EQ(kesu_hal_elemwise_init_legacy(&op, c.type, &l.rec, &recs, nullptr, nullptr, &req, &nodes, 0,
                                                    nullptr),
                      HAL_UNSUPPORTED_PARAMETER);
        });
        // Still null and zero, which shows that init refused before it linked or counted a node.
        EXPECT_EQ(op.job_set, nullptr);
        EXPECT_EQ(nodes, 0u);
    }
}

TEST(ElemwiseInit, RequirementRefusals) {
    // A second operand that is neither the input's shape nor a broadcast of it.
    EwLayer odd(NPU_HAL_DATATYPE_INT8, 4, 64, {2, 64});
    // One request serves all the refusals below. Each lambda checks the returned code and the text
    // captured around it shows which rule refused.
    kesu_hal_op_req req{};
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_elemwise_get_req(&odd.rec, &req, KESU_HAL_ADD_SUPER, 0),
                                     HAL_UNSUPPORTED_PARAMETER); }).find("broadcasts neither"),
              std::string::npos);
    // Row strides below 16 elements and off the 16-byte unit.
    EwLayer narrow(NPU_HAL_DATATYPE_INT32, 1, 12);
    // 12 elements of 4 bytes make 48 bytes, which is a multiple of 16, so only the minimum of 16
    // elements can refuse this row.
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_elemwise_get_req(&narrow.rec, &req, KESU_HAL_ADD_SUPER, 0), HAL_FAIL); })
                  .find("should be at least 16"),
              std::string::npos);
    EwLayer off(NPU_HAL_DATATYPE_INT8, 4, 64);
    // 72 bytes hold the 64 columns but are four and a half units of 16.
    off.op.roi.row_stride_in = off.op.roi.row_stride_out = off.op.roi.row_stride_wgt = 72;
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_elemwise_get_req(&off.rec, &req, KESU_HAL_ADD_SUPER, 0), HAL_FAIL); })
                  .find("row_stride(in: 72) must be a multiple of 16"),
              std::string::npos);
    // Front skips that differ between the operands.
    EwLayer skew(NPU_HAL_DATATYPE_INT8, 4, 64);
    // 80 is a multiple of 16 and has room for 4 + 64 bytes, so the strides are in order and the
    // unequal skips are what gets refused.
    skew.op.roi.row_stride_in = skew.op.roi.row_stride_out = skew.op.roi.row_stride_wgt = 80;
    skew.op.roi.front_skip_in_bytes = 4;
    skew.op.roi.front_skip_wgt_bytes = skew.op.roi.front_skip_out_bytes = 2;
    EXPECT_NE(out_of([&] { EXPECT_NE(kesu_hal_elemwise_get_req(&skew.rec, &req, KESU_HAL_ADD_SUPER, 0), HAL_SUCCESS); })
                  .find("front_skip_cnt of in, wgt and out must be same"),
              std::string::npos);
    // A row that one node spans whole, narrower than the cores' 16 columns:
    // 16 rows of one 16-bit column after a one-element front skip, with a
    // scalar second operand, make nodes of 8 columns.
    EwLayer thin(NPU_HAL_DATATYPE_INT16, 16, 1, {1});
    // 32 bytes are 16 elements, enough for the stride rule. The row itself is one skipped and one
    // kept column, padded to the 8 columns that 16-bit widths are a multiple of.
    thin.op.roi.row_stride_in = thin.op.roi.row_stride_out = 32;
    thin.op.roi.front_skip_in_bytes = thin.op.roi.front_skip_out_bytes = 2;
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_elemwise_get_req(&thin.rec, &req, KESU_HAL_MAX_SUPER, 0), HAL_FAIL); })
                  .find("spans 8 columns, fewer than the 16 a node takes"),
              std::string::npos);
    // A per-row 32-bit operand over one-row blocks cannot start each block on its unit.
    EwLayer per_row(NPU_HAL_DATATYPE_INT32, 3, 13000, {3, 1});
    // The blocks hold one row each and the operand has 4 bytes per row, so the second block's
    // value would start at byte 4, off the 16-byte unit.
    EXPECT_NE(out_of([&] { EXPECT_NE(kesu_hal_elemwise_get_req(&per_row.rec, &req, KESU_HAL_ADD_SUPER, 0),
                                     HAL_SUCCESS); }).find("ERR "),
              std::string::npos);
}

// Initialisation completion judges every buffer the layer names on its whole
// size: an input, second operand or output whose bytes end past the 4 GB the
// cores address (it starts 64 bytes below the top and holds 128) is refused
// with a line naming it.
TEST_F(V6Test, InitCompletionRefusesABufferEndingPast4GB) {
    kesu_hal_legacy_set_dispatch(nullptr);  // the real configurators
    // Used as an address only. 128 bytes from here end 64 bytes past the 4 GB limit.
    void *const top = reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - 64));
    for (const char *which : {"input", "weight", "output"}) {
        SCOPED_TRACE(which);
        LowMem in(128), wgt(128), out(128);
        EwLayer l(NPU_HAL_DATATYPE_INT8, 4, 32);
        l.in.data = in.p, l.wgt.data = wgt.p, l.out.data = out.p;
        kesu_hal_op_req req{};
        // Sizing and init run on buffers that are in range and must succeed, so the later refusal
        // can only come from the completion step.
        ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_ADD_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
        LowMem mem(req.static_mem_size);
        kesu_hal_t h = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, &l.op, KESU_HAL_ADD_SUPER, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
        // The first letter of the name picks the tensor to move, and the other two keep their
        // valid buffers.
        kesu_hal_tensor_t *t = which[0] == 'i' ? &l.in : which[0] == 'w' ? &l.wgt : &l.out;
        t->data = top;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string line = out_of([&] { r = kesu_hal_op_init_complete(h, &l.op, KESU_HAL_ADD_SUPER, &req, nullptr, 0); });
        EXPECT_NE(r, HAL_SUCCESS);
        // The message must name the buffer that was moved, so a refusal that blames another one
        // fails here.
        EXPECT_NE(line.find(std::string("the ") + which + " buffer"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
