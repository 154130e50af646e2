// GEMM configurator on the fake driver: the planner table (splits, layouts and
// node counts across every limit), requirements that size exactly what init
// carves, a chain decoder that checks every table row's jobs cover the output
// once with matching input and weight rows, the address walk, the op
// information and the refusals.
#include <cstring>
#include <set>
#include <tuple>

#include "gemm_fixture.h"
#include "kesu_fake_driver.h"

namespace hal_legacy::gemm_test {
namespace {

namespace fake = kesu_fake_driver;
// A made-up non-null value, not the address of an object: it may be handed on as a handle, but
// nothing here may dereference it.
const kesu_ptr kDrv = reinterpret_cast<kesu_ptr>(7);

// Each test starts from the same two-core setup, so a plan in one test cannot depend on what an
// earlier test configured.
class GemmTest : public testing::Test {
protected:
    // The order matters: the MAC counts are set on the fake driver first, then the remembered core
    // information is dropped, and only then is it read again. With the update before the counts,
    // the planner would work from the state left by reset().
    void SetUp() override {
        fake::reset();
        fake::set_core_mac_count(0, 256);
        fake::set_core_mac_count(1, 1024);
        kesu_hal_core_info_forget_for_test();
        ASSERT_EQ(kesu_hal_update_core_type_info(kDrv), HAL_SUCCESS);
    }
};

// The table fills this positionally, so the order of the fields is part of the table: a new field
// in the middle shifts the values of every row after it.
struct Row {
    const char *name;
    // The last dimension of both is K, the one before it is N for the input and M for the weights,
    // and a leading one is the batch.
    std::vector<uint32_t> in, w;
    bool transposed = false;
    bool bias = false;
    // 0 leaves the stride for the planner to derive; another value is written to the ROI.
    uint32_t row_stride_in = 0;
    // Weight rows of each tile, counted through all batches: {16, 16, 16, 16} is two batches of 32
    // rows in two tiles each.
    std::vector<uint16_t> tiles;
    // Expected plan.
    uint32_t N, M, B;
    // N_splits counts the residual too: 800 rows with N_max 384 are 3 splits, 384 + 384 + 32, so
    // N_res is 32. An N that divides evenly has N_res 0.
    uint16_t N_max, N_splits, N_res, M_max, M_splits;
    kesu_hal_gemm_layout_t layout;
    // Nodes are entries of the hardware chain, jobs are what they run once repeats are expanded; a
    // node that repeats three times for three batches is 1 node and 3 jobs.
    uint32_t nodes, jobs;
    bool force_bypass;
};

// Other tests take rows by index (4, 6 and 9) and one counts the tiled rows, so add new rows at
// the end. Several rows sit next to a limit: 384 rows of 65536 bytes make an increment of
// 25165824, above the 16777216 that 24 bits can count, and a bias step of 2048 rows is 8192 bytes
// where 2032 rows, 8128 bytes, still repeats across the batch.
const Row kRows[] = {
    {"one node", {4, 32}, {16, 32}, false, false, 0, {}, 4, 16, 1, 4, 1, 0, 16, 1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 1,
     false},
    {"400 rows: 384 and a residual of 16", {400, 16}, {16, 16}, false, true, 0, {}, 400, 16, 1, 384, 2, 16, 16, 1,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 2, true},
    {"K above the matrix limit, input above the TCM: one-row vector nodes", {8, 6160}, {16, 6160}, false, false, 0, {},
     8, 16, 1, 1, 8, 0, 16, 1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 8, true},
    {"K above the matrix limit, 4 rows: vector nodes too", {4, 6160}, {16, 6160}, false, false, 0, {}, 4, 16, 1, 1, 4,
     0, 16, 1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 4, true},
    {"weights and activations split", {16, 4096}, {32, 4096}, false, true, 0, {}, 16, 32, 1, 8, 2, 0, 16, 2,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 4, true},
    {"shared weights fold the batch into rows", {3, 4, 32}, {16, 32}, false, true, 0, {}, 12, 16, 1, 12, 1, 0, 16, 1,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 1, false},
    {"per-batch weights repeat across the batch", {3, 4, 32}, {3, 16, 32}, false, true, 0, {}, 4, 16, 3, 4, 1, 0, 16,
     1, GEMM_LAYOUT_RPT_ACROSS_BATCH, 1, 3, false},
    {"transposed with shared weights repeats across the batch", {2, 16, 32}, {16, 32}, true, false, 0, {}, 16, 16, 2,
     16, 1, 0, 16, 1, GEMM_LAYOUT_RPT_ACROSS_BATCH, 1, 2, false},
    {"transposed N split takes its residual last", {400, 16}, {16, 16}, true, true, 0, {}, 400, 16, 1, 384, 2, 16, 16,
     1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 2, true},
    {"300 full splits: 44 jobs, then 256", {300, 6160}, {16, 6160}, false, false, 0, {}, 300, 16, 1, 1, 300, 0, 16, 1,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 300, true},
    {"256 full splits: one node of 256 jobs", {256, 6160}, {16, 6160}, false, false, 0, {}, 256, 16, 1, 1, 256, 0, 16,
     1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 256, true},
    {"weight tiles are the M blocks", {4, 32}, {32, 32}, false, true, 0, {16, 16}, 4, 32, 1, 4, 1, 0, 16, 2,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 2, false},
    {"per-batch weight tiles", {2, 4, 32}, {2, 32, 32}, false, false, 0, {16, 16, 16, 16}, 4, 32, 2, 4, 1, 0, 16, 4,
     GEMM_LAYOUT_MULTIBATCH_TILED, 4, 4, false},
    {"an input increment above 24 bits: single-job nodes", {800, 16}, {16, 16}, false, false, 65536, {}, 800, 16, 1,
     384, 3, 32, 16, 1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 3, 3, false},
    {"a bias increment of 2048 rows: per-batch nodes", {2, 4, 32}, {2, 2048, 32}, false, true, 0, {}, 4, 2048, 2, 4, 1,
     0, 2048, 1, GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 2, false},
    {"a bias increment of 2032 rows repeats across", {2, 4, 32}, {2, 2032, 32}, false, true, 0, {}, 4, 2032, 2, 4, 1,
     0, 2032, 1, GEMM_LAYOUT_RPT_ACROSS_BATCH, 1, 2, false},
};

// Holds a layer together with everything init writes to or points into, so the chain in op can be
// read for as long as this object lives.
struct Built {
    GemmLayer layer;
    kesu_hal_op_req req{};
    std::unique_ptr<LowMem> mem;
    kesu_hal_cfg op{};
    kesu_hal_gemm_plan_t plan{};
    // Three allocators over consecutive parts of the one block in mem: configurations,
    // co-processor packets and records.
    Kesu_HAL_SimpleMemMgr cfg_smm{}, coproc_smm{}, rec_smm{};
    kesu_hal_op_kesu_info info{};

    // The bias has one entry per weight row of every weight batch, so {3, 16, 32} gets 48. The
    // product of the first two dimensions is right only for weights of at most three dimensions.
    explicit Built(const Row &r) : layer(r.in, r.w, r.transposed) {
        if (r.bias) layer.with_bias(r.w.size() > 2 ? r.w[0] * r.w[1] : r.w[0]);
        if (r.row_stride_in) layer.op.roi.row_stride_in = r.row_stride_in;
        if (!r.tiles.empty()) layer.with_tiles(r.tiles, r.w.back());
    }
    // Requirements, then init over exactly the memory they asked for.
    HAL_RESULT build() {
        // Set before the requirements are computed, because it is an input to them: the request
        // then has to include the co-processor region that is carved below.
        req.alloc_coproc_mem = 1;
        HAL_RESULT res = kesu_hal_gemm_op_get_req(&layer.op, &req, KESU_HAL_GEMM_SUPER, 0, 0);
        if (res != HAL_SUCCESS) return res;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void. The plan is kept for tests that compare the chain with it.
        EXPECT_EQ(kesu_hal_gemm_plan(&layer.op, 0, 0, &plan), HAL_SUCCESS);
        // The block is exactly as large as requested, with no slack, so an estimate that is too
        // small shows up during init instead of being hidden.
        mem = std::make_unique<LowMem>(req.static_mem_size);
        kesu_hal_smm_init(&cfg_smm, mem->p, req.cfg_mem_size);
        kesu_hal_smm_init(&coproc_smm, mem->p + req.cfg_mem_size, req.coproc_mem_size);
        // The records get what is left of the block after the first two regions; the request has
        // no size of its own for them that is used here.
        kesu_hal_smm_init(&rec_smm, mem->p + req.cfg_mem_size + req.coproc_mem_size,
                          req.static_mem_size - req.cfg_mem_size - req.coproc_mem_size);
        return kesu_hal_gemm_op_init_sub_op(&layer.op, &req, &rec_smm, &cfg_smm, &coproc_smm, &op, KESU_HAL_GEMM_SUPER,
                                            nullptr, 0, &info, 0);
    }
};

// Checks the plan on its own first, then the chain built from it, so a failure tells whether the
// planner or the node writer disagrees with the row.
TEST_F(GemmTest, PlannerTable) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        Built b(r);
        kesu_hal_gemm_plan_t plan;
        ASSERT_EQ(kesu_hal_gemm_plan(&b.layer.op, 0, 1, &plan), HAL_SUCCESS);
        // Compared as one tuple so that a mismatch reports all three values together; the cast
        // gives B the same type as the expected value.
        EXPECT_EQ(std::make_tuple(plan.info.N, plan.info.M, (uint32_t)plan.info.B), std::make_tuple(r.N, r.M, r.B));
        const GEMM_split_cfg_t &s = plan.split;
        EXPECT_EQ(std::make_tuple(s.N_max, s.N_splits, s.N_res), std::make_tuple(r.N_max, r.N_splits, r.N_res));
        EXPECT_EQ(std::make_tuple(s.M_max, s.M_splits), std::make_tuple(r.M_max, r.M_splits));
        EXPECT_EQ(plan.layout, r.layout);
        EXPECT_EQ(s.wgt_bypass_disable.force_wgt_bypass_disable, r.force_bypass ? 1 : 0);
        ASSERT_EQ(b.build(), HAL_SUCCESS);
        const std::vector<Job> jobs = decode_chain(b.op.job_set);
        ASSERT_NE(b.op.op_list, nullptr);
        // num_jobs of the op list counts chain nodes without their repeats, while decode_chain
        // expands them: the row of 300 splits has 2 here and 300 decoded jobs.
        EXPECT_EQ(b.op.op_list->num_jobs, r.nodes);
        EXPECT_EQ(jobs.size(), r.jobs);
    }
}

// Equality in both directions: a region used less than requested is as much a failure as one that
// overflows, since the sizing and the carving must follow the same rules.
TEST_F(GemmTest, RequirementsSizeExactlyWhatInitCarves) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        Built b(r);
        ASSERT_EQ(b.build(), HAL_SUCCESS);
        EXPECT_EQ((uint32_t)b.cfg_smm.used_size, b.req.cfg_mem_size);
        // Packets of 32 bytes per job, the region rounded up to 64.
        EXPECT_EQ((b.coproc_smm.used_size + 63u) / 64u * 64u, b.req.coproc_mem_size);
        EXPECT_EQ((uint32_t)b.rec_smm.used_size, b.req.static_mem_size - b.req.cfg_mem_size - b.req.coproc_mem_size);
    }
}

// Every output element is written by exactly one job, from the input row and
// the weight row (and bias entry) that belong to it.
TEST_F(GemmTest, DecodedChainsCoverTheOutputOnce) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        Built b(r);
        ASSERT_EQ(b.build(), HAL_SUCCESS);
        const GEMM_op_info_t &p = b.plan.info;
        // The layer has no input, weight or output buffer here, so those addresses start at 0 and
        // can be divided by the row stride directly. Only the bias has a real base to add.
        const uint32_t rsi = p.roi_info.row_stride_in, rsw = p.roi_info.row_stride_wgt, rso = p.roi_info.row_stride_out;
        const uint32_t bias0 = r.bias ? b.layer.bias_buf->a32() : 0;
        // One counter per output element, indexed batch, then row, then column, whichever way the
        // output is laid out in memory.
        std::vector<uint8_t> seen((size_t)p.B * p.N * p.M, 0);
        for (const Job &j : decode_chain(b.op.job_set)) {
            ASSERT_EQ(j.in % rsi, 0u);
            // The input address alone places the job. In the row with per-batch weights N is 4 and
            // the stride 32, so address 256 is global row 8, which is batch 2, row 0.
            const uint32_t g = j.in / rsi, batch = g / p.N, n0 = g % p.N;
            // These bounds are fatal because the counters are indexed with batch, n0 and m0
            // further down.
            ASSERT_LT(batch, p.B);
            ASSERT_LE(n0 + j.N, p.N);
            EXPECT_EQ(j.op_type, j.N == 1 ? GEMV_V2_OP : GEMM_V2_OP);
            EXPECT_EQ(j.K, p.K);
            EXPECT_LE(j.N, 384u);
            // Finds the first column from the output address. Transposed, the columns are the
            // output rows, so n0 is an offset inside a row and m0 a count of strides; otherwise it
            // is the other way round.
            const uint32_t m0 = r.transposed ? (j.out - n0) / rso - batch * p.M : j.out - g * rso;
            // The division for a transposed output drops any remainder, so the address is put
            // together again to catch an output that does not start on its row.
            EXPECT_EQ(j.out, r.transposed ? (batch * p.M + m0) * rso + n0 : g * rso + m0);
            ASSERT_LE(m0 + j.M, p.M);
            // Shared weights have a single copy, so every batch is expected to read from batch 0.
            const uint32_t wb = p.B_wgt > 1 ? batch : 0;
            // A job that reuses the weights already loaded by the one before it does not fetch
            // them, so its weight address carries no meaning to check.
            if (!j.reuse_wgts) {
                EXPECT_EQ(j.wgt, (wb * p.M + m0) * rsw) << "node " << j.node << " rep " << j.rep;
            }
            if (r.bias) {
                // Bias entries are 4 bytes each and follow the weight rows, so the column and
                // weight batch that pick the row also pick the entry.
                EXPECT_EQ(j.bias, bias0 + 4 * (wb * p.M + m0)) << "node " << j.node;
            }
            for (uint32_t n = 0; n < j.N; n++)
                for (uint32_t m = 0; m < j.M; m++) seen[((size_t)batch * p.N + n0 + n) * p.M + m0 + m]++;
        }
        size_t wrong = 0;
        // An element never written (0) and one written twice (2) both count as wrong.
        for (uint8_t s : seen) wrong += s != 1;
        EXPECT_EQ(wrong, 0u);
    }
}

// The weight metadata lies where the model puts it, at any byte address: each
// tiled table row, with its header and tiles moved to offsets 1 to 7 of a
// buffer, plans and writes the same chain as with them aligned (and, in the
// sanitizer build, reads no field misaligned).
TEST_F(GemmTest, TiledWeightMetadataAtAnyByteAddress) {
    // Flattens jobs into comparable lists. The bias address is left out, because each layer has a
    // bias buffer of its own and the addresses differ between equal chains.
    auto fields = [](const std::vector<Job> &jobs) {
        std::vector<std::vector<uint32_t>> v;
        for (const Job &j : jobs)
            v.push_back({j.node, j.rep, j.op_type, j.N, j.K, j.M, j.in, j.wgt, j.out, j.reuse_wgts, j.transposed});
        return v;
    };
    // Counted so that the test cannot pass without having looked at a tiled row; adding one to the
    // table means raising the 2 at the end.
    size_t tiled = 0;
    for (const Row &r : kRows) {
        if (r.tiles.empty()) continue;
        tiled++;
        Built aligned(r);
        ASSERT_EQ(aligned.build(), HAL_SUCCESS) << r.name;
        const auto want = fields(decode_chain(aligned.op.job_set));
        for (size_t off = 1; off < 8; off++) {
            SCOPED_TRACE(testing::Message() << r.name << ", metadata at offset " << off);
            Built moved(r);
            // Declared next to the layer and alive through build(), since the weight tensor is
            // made to point into it rather than at the layer's own metadata.
            std::vector<uint8_t> store(off + moved.layer.meta.size());
            std::memcpy(store.data() + off, moved.layer.meta.data(), moved.layer.meta.size());
            moved.layer.wgt.meta_info = store.data() + off;
            ASSERT_EQ(moved.build(), HAL_SUCCESS);
            EXPECT_EQ(moved.plan.split.M_max, aligned.plan.split.M_max);
            EXPECT_EQ(moved.plan.split.M_splits, aligned.plan.split.M_splits);
            EXPECT_EQ(fields(decode_chain(moved.op.job_set)), want);
        }
    }
    EXPECT_EQ(tiled, 2u);
}

// Weights and activations split (M_max 16, N_max 8): two nodes of two jobs.
TEST_F(GemmTest, AddressWalkKnownAnswer) {
    Built b(kRows[4]);
    ASSERT_EQ(b.build(), HAL_SUCCESS);
    std::vector<kesu_config_virt_addr_info_t *> recs;
    // Collects one record per node, following each set's list for at most num_jobs steps.
    for (kesu_hal_job_set_t *s = b.op.job_set; s; s = s->next) {
        auto *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r; i++, r = r->next_virt_addr_info_ptr) recs.push_back(r);
    }
    ASSERT_EQ(recs.size(), 2u);
    const uint32_t bias = b.layer.bias_buf->a32();
    // Row strides: input 4096, weights 4096, output 32 (M 32 rounded to 16).
    const struct {
        // The second node is the second block of 16 weight rows: 16 bytes further along the output
        // row, 16 * 4096 bytes into the weights and 16 * 4 bytes into the bias.
        uint32_t in, out, wgt, bias;
    } want[2] = {{0, 0, 0, bias}, {0, 16, 16 * 4096, bias + 64}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const Kesu_HW_Config_V6 *c = recs[i]->config_ptr;
        EXPECT_EQ(recs[i]->inputAddr, want[i].in);
        EXPECT_EQ(recs[i]->outputAddr, want[i].out);
        EXPECT_EQ(recs[i]->weightAddr, want[i].wgt);
        EXPECT_EQ(recs[i]->biasAddr, want[i].bias);
        // The hardware field holds the jobs after the first, so 1 means two jobs, the two halves
        // of 8 input rows.
        EXPECT_EQ(hw_cfg_get_repeat_cnt(c), 1u);
        EXPECT_EQ(hw_cfg_get_in_addr_incr(c), 8u * 4096u);
        EXPECT_EQ(hw_cfg_get_out_addr_incr(c), 8u * 32u);
        // Both jobs of a node multiply by the same weight block, so the address stands still and
        // the reuse flag is set.
        EXPECT_EQ(hw_cfg_get_wgt_addr_incr(c), 0u);
        EXPECT_EQ(hw_cfg_get_rpt_wgt_reuse(c), 1u);
        EXPECT_EQ((uint32_t)hw_cfg_get_N(c), 8u);
        EXPECT_EQ(hw_cfg_get_M(c), 16u);
        EXPECT_EQ(hw_cfg_get_K(c), 4096u);
        EXPECT_EQ(hw_cfg_get_wgt_size(c), 16u * 4096u);
    }
}

// Three batches of per-batch weights: one node repeating three jobs with the
// batch strides as increments.
TEST_F(GemmTest, AcrossBatchIncrementsAreTheBatchStrides) {
    Built b(kRows[6]);
    ASSERT_EQ(b.build(), HAL_SUCCESS);
    const Kesu_HW_Config_V6 *c = b.op.job_set->virt_addrs->config_ptr;
    // Two repeats after the first job make the three batches. Each job has weights of its own, so
    // the weight and bias addresses advance and reuse is off.
    EXPECT_EQ(hw_cfg_get_repeat_cnt(c), 2u);
    EXPECT_EQ(hw_cfg_get_in_addr_incr(c), 4u * 32u);
    EXPECT_EQ(hw_cfg_get_out_addr_incr(c), 4u * 16u);
    EXPECT_EQ(hw_cfg_get_wgt_addr_incr(c), 16u * 32u);
    EXPECT_EQ(hw_cfg_get_bias_addr_incr(c), 64u);
    EXPECT_EQ(hw_cfg_get_rpt_wgt_reuse(c), 0u);
    // The op information does not report a repeat across the batch: the configuration above says 2
    // while this stays 0.
    EXPECT_EQ(b.info.repeat_count, 0u);
    EXPECT_EQ(b.info.split_info.gemm_split_info.repeate_on_B, 0u) << "written only with a repeat count";
}

TEST_F(GemmTest, OpInformationOfManySplits) {
    Built b(kRows[9]);
    ASSERT_EQ(b.build(), HAL_SUCCESS);
    EXPECT_EQ(b.info.num_hw_nodes, 2u);
    EXPECT_EQ(b.info.repeat_count, 255u);
    // The field keeps only 8 bits, so 300 is reported as 44; the cast writes the expected value
    // the same way.
    EXPECT_EQ(b.info.split_info.gemm_split_info.num_split_on_N, (uint8_t)300);
    EXPECT_EQ(b.info.split_info.gemm_split_info.num_split_on_M, 1u);
    EXPECT_EQ(b.info.split_info.gemm_split_info.repeate_on_N, 1u);
    EXPECT_EQ(b.info.is_split_info_updated, 1u);
    EXPECT_EQ(b.info.hw_cfg_extn_en, 1u);
    const std::vector<Job> jobs = decode_chain(b.op.job_set);
    ASSERT_EQ(jobs.size(), 300u);
    // The first node holds 44 jobs (300 mod 256), the second 256 (repeat 255).
    EXPECT_EQ(jobs[43].node, 0u);
    EXPECT_EQ(jobs[44].node, 1u);
    EXPECT_EQ(jobs[299].rep, 255u);
}

// With 20 rows and a limit of 19, the block is rounded down to 16 rows, leaving a second split of
// 4.
TEST_F(GemmTest, WeightSplitUnderALimit) {
    GemmLayer l({4, 32}, {32, 32});
    kesu_hal_gemm_plan_t plan;
    ASSERT_EQ(kesu_hal_gemm_plan(&l.op, 0, 0, &plan), HAL_SUCCESS);
    // Overrides M after a real plan has filled in the other fields that the split reads.
    plan.info.M = 20;  // 8-bit untransposed output: a multiple of 16 rows
    GEMM_split_cfg_t s{};
    ASSERT_EQ(split_wgt(&s, &plan.info, 19), HAL_SUCCESS);
    EXPECT_EQ(std::make_tuple(s.M_max, s.M_splits, s.M_res), std::make_tuple((uint16_t)16, (uint16_t)2, (uint16_t)4));
}

// 24 output bytes are padded to a row of 32, which leaves the 8 spare bytes that the skip mode
// stands for.
TEST_F(GemmTest, OutputRowOfEightSpareBytesSetsBackSkipMode) {
    GemmLayer l({1, 32}, {24, 32});
    kesu_hal_gemm_plan_t plan;
    ASSERT_EQ(kesu_hal_gemm_plan(&l.op, 0, 1, &plan), HAL_SUCCESS);
    EXPECT_EQ(plan.info.back_skip_mode_out, 1u);
    EXPECT_EQ(plan.info.out_row_size_bytes, 32u);
}

// One layer that must be refused, with the result code and a piece of the text it must print. A
// weight stride of 0 means derived.
struct Refusal {
    const char *name;
    std::vector<uint32_t> in, w;
    uint8_t wgt_type;
    uint32_t row_stride_wgt;
    uint8_t front_skip_out;
    bool transposed;
    HAL_RESULT want;
    const char *text;
};

TEST_F(GemmTest, RefusalsAtRequirements) {
    // The numbers sit just past each limit: 32 - 20 leaves 12 spare bytes, 300 * 300 is 90000
    // where 16 bits end at 65535, 2048 rows of 8192 bytes are 16777216 and need a 25th bit, and
    // 65535 batches of two row splits are 131070 jobs.
    const Refusal cases[] = {
        {"output row of 20 bytes", {1, 32}, {20, 32}, NPU_HAL_DATATYPE_INT8, 0, 0, false, HAL_HW_SPEC_VIOLATION,
         "back_skip_cnt_out (12) must be either 0 or 8bytes"},
        {"4-bit weights not interleaved", {4, 32}, {16, 32}, NPU_HAL_DATATYPE_INT4, 0, 0, false, HAL_FAIL,
         "4-b weights must be interleaved"},
        {"batch above 16 bits", {300, 300, 1, 32}, {16, 32}, NPU_HAL_DATATYPE_INT8, 0, 0, false, HAL_UNSUPPORTED_PARAMETER,
         "batch count of 90000"},
        {"rows times batch above 16 bits", {300, 300, 32}, {16, 32}, NPU_HAL_DATATYPE_INT8, 0, 0, false,
         HAL_UNSUPPORTED_PARAMETER, "N x batch of 90000"},
        {"weight size of 24 bits", {4, 16}, {2048, 16}, NPU_HAL_DATATYPE_INT8, 8192, 0, false, HAL_HW_SPEC_VIOLATION,
         "cannot be written"},
        {"jobs above 16 bits", {65535, 400, 16}, {16, 16}, NPU_HAL_DATATYPE_INT8, 0, 0, true, HAL_UNSUPPORTED_PARAMETER,
         "exceed the 16-bit node count"},
        {"K of input and weights differ", {4, 32}, {16, 48}, NPU_HAL_DATATYPE_INT8, 0, 0, false, HAL_FAIL,
         "the last dimension (K) of p_in & p__weight are not equal (32 vs 48)"},
        {"K above the vector limit", {4, 8208}, {16, 8208}, NPU_HAL_DATATYPE_INT8, 0, 0, false, HAL_FAIL,
         "must not be greater than max value 8192"},
        {"output front skip", {4, 32}, {16, 32}, NPU_HAL_DATATYPE_INT8, 32, 16, false, HAL_HW_SPEC_VIOLATION,
         "Front skip cnt OUT is always 0"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        GemmLayer l(c.in, c.w, c.transposed, NPU_HAL_DATATYPE_INT8, c.wgt_type);
        l.op.roi.row_stride_wgt = c.row_stride_wgt;
        // The stride of 32 is 16 skipped bytes plus the 16 bytes of the row, so the skip itself is
        // the only thing wrong with the layer.
        if (c.front_skip_out) {
            l.op.roi.front_skip_out_bytes = c.front_skip_out;
            l.op.roi.row_stride_out = 32;
        }
        kesu_hal_op_req req{};
        HAL_RESULT res = HAL_SUCCESS;
        const std::string out = out_of([&] { res = kesu_hal_gemm_op_get_req(&l.op, &req, KESU_HAL_GEMM_SUPER, 0, 0); });
        EXPECT_EQ(res, c.want);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // A refused request must not leave a size behind that a caller could allocate and go on
        // with.
        EXPECT_EQ(req.static_mem_size, 0u);
    }
}

// A success prints nothing, the back-skip remark included.
TEST_F(GemmTest, SuccessPrintsNothing) {
    GemmLayer l({1, 32}, {24, 32});
    kesu_hal_op_req req{};
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_gemm_op_get_req(&l.op, &req, KESU_HAL_GEMM_SUPER, 0, 0), HAL_SUCCESS); });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hal_legacy::gemm_test
