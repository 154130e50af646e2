// Node buffer spans and the cache-flag optimisation.
#include <random>

#include "v6_nodes.h"

namespace hal_legacy::v6_test {
namespace {

// Values go in as the field encodes them, so sizes, kernels and strides below are one less than
// the real count: in_x 9 is 10 columns, stride_x 1 a step of 2.
void set(Kesu_HW_Config_V6 *c, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(c, f, v); }

TEST(V6Sizes, MatrixSizeKnownAnswers) {
    // Three full strides and one bare row: 3 x 128 + 100 = 484. The padding after the last row is
    // not counted.
    EXPECT_EQ(kesu_hal_get_matrix_size(4, 100, 8, 128, 0), 484u);
    // A stride of 64 is shorter than the 100-byte row, so the rows count as packed: 4 x 100.
    EXPECT_EQ(kesu_hal_get_matrix_size(4, 100, 8, 64, 0), 400u);
    // The skip shortens just the last row, to 100 - 20 = 80 bytes.
    EXPECT_EQ(kesu_hal_get_matrix_size(4, 100, 8, 128, 20), 3u * 128 + 80);
    // Here the count 3 is the total number of runs, so two increments of 512 are added. The repeat
    // field of a node counts the extra runs instead, as the repeated gemm case below shows.
    EXPECT_EQ(kesu_hal_get_buffer_size_rpt_cnt(4, 100, 8, 128, 0, 3, 512), 484u + 1024);
    // No rows means no bytes; the formula's "rows less one" must not wrap round.
    EXPECT_EQ(kesu_hal_get_matrix_size(0, 100, 8, 128, 0), 0u);
    // A skip longer than the row, and products past 32 bits.
    EXPECT_EQ(kesu_hal_get_matrix_size(4, 8, 8, 0, 9), UINT64_MAX);
    // The ull suffix makes the expected product 64-bit from its first factor. 65535 x 65535 still
    // fits 32 unsigned bits; the 4 bytes per element take it past them.
    EXPECT_EQ(kesu_hal_get_matrix_size(65535, 65535, 32, 0, 0), 65535ull * 65535 * 4);
}

// An 8-bit 3x3 convolution over 8 channels of 10 x 5, rows of 80 bytes in, 64 out.
void conv_3x3(Kesu_HW_Config_V6 *c) {
    kesu_hw_cfg_init(c, 1);
    hw_cfg_set_op_type(c, CONV_OP);
    set(c, KESU_CFG_in_channels, 14);  // 8 channels
    set(c, KESU_CFG_in_x, 9);
    set(c, KESU_CFG_in_y, 4);
    set(c, KESU_CFG_kernel_x, 2);
    set(c, KESU_CFG_kernel_y, 2);
    set(c, KESU_CFG_no_channel_slicing_in, 1);
    const Data_BitWidth_Type bw{EIGHT_BITS, EIGHT_BITS, EIGHT_BITS, 1, 1, 1, 0};
    set_cfg_bw_param(c, &bw);
    // 80 is 10 columns x 8 channels. A 3x3 kernel without padding leaves 8 x 3 positions, so an
    // output row is 8 x 8 = 64 bytes. 576 is 3 x 3 x 8 x 8.
    const uint32_t in_stride = 80, out_stride = 64, wsz = 576;
    hw_cfg_set_in_row_stride(c, &in_stride);
    hw_cfg_set_out_row_stride(c, &out_stride);
    hw_cfg_set_wgt_size(c, &wsz);
}

// One node layout: build fills a zeroed configuration, and in, wgt and out are the byte spans the
// sizing must then report.
struct NodeCase {
    const char *name;
    std::function<void(Kesu_HW_Config_V6 *)> build;
    uint32_t in, wgt, out;
};

TEST(V6Sizes, NodeSpansPerFamily) {
    const NodeCase cases[] = {
        {"gemm", [](Kesu_HW_Config_V6 *c) {
             // 4 x 64 input, 64 x 32 weight and 4 x 32 output at one byte per element: 256, 2048
             // and 128. The strides set here equal the packed rows, so they add no gaps.
             matrix_node(c, GEMM_V2_OP, 4, 64, 32);
             const uint32_t s64 = 64, s32 = 32;
             hw_cfg_set_in_row_stride(c, &s64);
             hw_cfg_set_wgt_row_stride(c, &s64);
             hw_cfg_set_out_row_stride(c, &s32);
         }, 256, 2048, 128},
        {"gemm transposed output, stride from the shape", [](Kesu_HW_Config_V6 *c) {
             // Transposed, the output is 32 rows of 4 bytes. With no stride set, the row is
             // rounded up to 16 bytes, and the last row counts only its own 4: 31 x 16 + 4 = 500.
             matrix_node(c, GEMM_V2_OP, 4, 64, 32);
             set_cfg_gemm_out_trans(c, 1);
         }, 256, 2048, 31 * 16 + 4},
        {"gemm repeated", [](Kesu_HW_Config_V6 *c) {
             matrix_node(c, GEMM_V2_OP, 4, 64, 32);
             const uint32_t inc = 256, winc = 2048, oinc = 128;
             // Repeat 2 means two runs after the first, so each span grows by two increments. The
             // increments equal the single-run spans, which puts the runs back to back.
             ASSERT_EQ(set_cfg_repeat_job_params(c, 2, inc, winc, oinc, 0, 0, 0, 0), ::HAL_SUCCESS);
         }, 256 + 2 * 256, 2048 + 2 * 2048, 128 + 2 * 128},
        {"gemm compressed weight", [](Kesu_HW_Config_V6 *c) {
             matrix_node(c, GEMM_V2_OP, 4, 64, 32);
             set(c, KESU_CFG_wgt_compress_mode, 1);
             // A compressed weight has no size that follows from the shape, so the size stored in
             // the configuration must come back unchanged; 999 cannot be mistaken for the 2048 of
             // the plain case.
             const uint32_t sz = 999;
             hw_cfg_set_wgt_size(c, &sz);
         }, 256, 999, 128},
        {"element-wise add", [](Kesu_HW_Config_V6 *c) { matrix_node(c, ELEMENTWISE_ADD, 4, 32, 4); }, 128, 128, 128},
        {"element-wise constant", [](Kesu_HW_Config_V6 *c) {
             // With the second operand a constant there is no weight buffer to maintain, hence a
             // span of 0.
             matrix_node(c, ELEMENTWISE_MUL, 4, 32, 4);
             set(c, KESU_CFG_elementwise_const_enable, 1);
         }, 128, 0, 128},
        {"diagonal GEMM reads one weight row", [](Kesu_HW_Config_V6 *c) { matrix_node(c, GEMM_DIAG_WGT_OP, 4, 32, 4); },
         128, 32, 128},
        {"row-wise dot product", [](Kesu_HW_Config_V6 *c) { matrix_node(c, ROW_WISE_DOT_PRODUCT, 4, 32, 4); }, 128,
         128, 4},
        {"convolution", [](Kesu_HW_Config_V6 *c) {
             // Input 5 rows x 80 = 400, output 3 rows x 64 = 192; the weight span is the size set
             // in the configuration.
             conv_3x3(c);
         }, 400, 576, 192},
        {"convolution repeated along x", [](Kesu_HW_Config_V6 *c) {
             // The 64-byte step is shorter than the 80-byte row, so the second run moves 8 columns
             // sideways within the same rows. The input's last row reaches 10 + 8 = 18 columns and
             // the output's 8 + 8 = 16, while the row strides and the weight stay the same.
             conv_3x3(c);
             set(c, KESU_CFG_job_rpt_cnt, 1);
             set(c, KESU_CFG_inp_addr_incr, 4);  // 64 bytes: along x
         }, 18 * 8 + 80 * 4, 576, 16 * 8 + 64 * 2},
        {"max pool has no weight", [](Kesu_HW_Config_V6 *c) {
             kesu_hw_cfg_init(c, 1);
             hw_cfg_set_op_type(c, MAXPOOL_OP);
             set(c, KESU_CFG_in_channels, 14);
             set(c, KESU_CFG_in_x, 3);
             set(c, KESU_CFG_in_y, 3);
             set(c, KESU_CFG_kernel_x, 1);
             set(c, KESU_CFG_kernel_y, 1);
             set(c, KESU_CFG_stride_x, 1);
             set(c, KESU_CFG_stride_y, 1);
             set(c, KESU_CFG_no_channel_slicing_in, 1);
             const Data_BitWidth_Type bw{EIGHT_BITS, EIGHT_BITS, EIGHT_BITS, 1, 1, 1, 0};
             set_cfg_bw_param(c, &bw);
             // Input rows are 4 columns x 8 channels. A 2x2 window with step 2 leaves 2 x 2
             // positions, so the output is two rows of 16 bytes.
             const uint32_t in_stride = 32, out_stride = 16;
             hw_cfg_set_in_row_stride(c, &in_stride);
             hw_cfg_set_out_row_stride(c, &out_stride);
         }, 32 * 4, 0, 16 + 16},
    };
    for (const NodeCase &nc : cases) {
        SCOPED_TRACE(nc.name);
        // A fresh zeroed configuration per case keeps fields set by one builder from reaching the
        // next.
        alignas(64) Kesu_HW_Config_V6 cfg{};
        nc.build(&cfg);
        kesu_config_virt_addr_info_t r{};
        r.config_ptr = &cfg;
        ASSERT_EQ(kesu_hal_update_tensor_size(&r), HAL_SUCCESS);
        EXPECT_EQ(r.inputSize, nc.in);
        EXPECT_EQ(r.weightSize, nc.wgt);
        EXPECT_EQ(r.outputSize, nc.out);
    }
}

TEST(V6Sizes, TransposedConvolutionOverlap) {
    alignas(64) Kesu_HW_Config_V6 c{};
    kesu_hw_cfg_init(&c, 1);
    hw_cfg_set_op_type(&c, TRANS_CONV_OP);
    set(&c, KESU_CFG_in_channels, 14);
    set(&c, KESU_CFG_in_x, 9);
    set(&c, KESU_CFG_in_y, 4);
    set(&c, KESU_CFG_kernel_x, 2);
    set(&c, KESU_CFG_kernel_y, 2);
    set(&c, KESU_CFG_stride_x, 1);
    set(&c, KESU_CFG_stride_y, 1);
    set(&c, KESU_CFG_no_channel_slicing_in, 1);
    const uint32_t in_stride = 80;
    hw_cfg_set_in_row_stride(&c, &in_stride);
    // Starting from 9 shows that the zeros below were written by the call and not merely left
    // there.
    uint32_t h = 9, w = 9;
    kesu_hal_transconv_remove_output_overlap(&c, &h, &w);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(w, 0u);  // no input increment: no overlap
    set(&c, KESU_CFG_inp_addr_incr, 4);
    // Increment 4 is 64 bytes, or 8 columns of 8 channels, so two 10-column inputs share 2
    // columns. It is less than the 80-byte row, so the overlap lies along x and h stays 0.
    kesu_hal_transconv_remove_output_overlap(&c, &h, &w);
    // Overlap input 3 - 1 = 2 columns; 2 inserted with stride 2 is 3, less the kernel's 2: 1.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(w, 1u);
}

TEST(V6Sizes, FrontSkipThatCannotBeEncodedFailsTheSizing) {
    alignas(64) Kesu_HW_Config_V6 c{};
    kesu_hw_cfg_init(&c, 1);
    hw_cfg_set_op_type(&c, CONV_OP);
    set(&c, KESU_CFG_in_channels, 1);  // 8 channels, sliced
    set(&c, KESU_CFG_in_x, 3);
    set(&c, KESU_CFG_in_y, 3);
    set(&c, KESU_CFG_front_skip_cnt_in, 2);
    kesu_config_virt_addr_info_t r{};
    r.config_ptr = &c;
    // A marker value: the failed sizing must leave it alone.
    r.inputSize = 77;
    // out_of runs the lambda and returns what it printed, so the result and the error line are
    // checked together.
    const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_update_tensor_size(&r), HAL_FAIL); });
    EXPECT_NE(out.find("ERR kesu_hal_get_front_skip_cnt_in: ERROR: Conv front_skip_cnt_in"), std::string::npos);
    EXPECT_EQ(r.inputSize, 77u);
    set(&c, KESU_CFG_front_skip_cnt_in, 1);
    // The same record sizes normally once the skip is lowered to 1, so the earlier failure leaves
    // nothing behind that blocks it.
    EXPECT_EQ(kesu_hal_update_tensor_size(&r), HAL_SUCCESS);
}

// ---- Cache-flag optimisation -------------------------------------------------------------

constexpr kesu_cache_clean_t kIn = 1u << KESU_CACHE_INPUT_SHIFT;
// Two bits per buffer: 1 cleans, 2 invalidates. Inputs ask for a clean only, outputs for both.
constexpr kesu_cache_clean_t kOut = 3u << KESU_CACHE_OUTPUT_SHIFT;

// Element-wise nodes of `bytes` bytes each (8 rows of bytes/8), constant
// second operand, with the given input and output addresses.
void ew_chain(Chain &c, const std::vector<std::pair<uint32_t, uint32_t>> &io, uint32_t bytes = 128) {
    for (size_t i = 0; i < io.size(); i++) {
        // bytes must be a multiple of 8 to be split over the 8 rows; the default 128 gives rows of
        // 16. The constant operand leaves one input and one output per node to reason about.
        matrix_node(c.cfg((uint32_t)i), ELEMENTWISE_ADD, 8, bytes / 8, 8);
        set(c.cfg((uint32_t)i), KESU_CFG_elementwise_const_enable, 1);
    }
    c.cut({(uint16_t)io.size()});
    for (size_t i = 0; i < io.size(); i++) {
        c.rec((uint32_t)i).inputAddr = io[i].first;
        c.rec((uint32_t)i).outputAddr = io[i].second;
        c.rec((uint32_t)i).flags = kIn | kOut;
    }
}

TEST(V6Cache, ChainedNodesKeepOneOperationPerBuffer) {
    Chain c(3);
    ew_chain(c, {{0x10000, 0x20000}, {0x20000, 0x30000}, {0x30000, 0x40000}});
    c.entries_of({3});
    // The optimiser works in the caller's memory: 42 bytes per node, 8-byte aligned.
    alignas(8) uint8_t scratch[3 * 42];
    int32_t total = 0;
    ASSERT_EQ(kesu_hal_op_cache_flags_update_int(&c.op, scratch, sizeof(scratch), &total), HAL_SUCCESS);
    EXPECT_EQ(c.rec(0).flags, kIn | kOut);
    EXPECT_EQ(c.rec(1).flags, kOut);  // its input is node 0's output
    EXPECT_EQ(c.rec(2).flags, kOut);
    // Four distinct buffers remain, node 0's input and the three outputs, at 128 bytes each.
    // Without the merging it would be six.
    EXPECT_EQ(total, 4 * 128);
    // The original request is kept in init_flags, because flags is overwritten with the reduced
    // set.
    for (int i = 0; i < 3; i++) EXPECT_EQ(c.rec(i).init_flags, kIn | kOut);
}

TEST(V6Cache, InputInsideAnEarlierOutputMergesIntoOneMixedRange) {
    Chain c(3);
    ew_chain(c, {{0x10000, 0x20000}, {0x50000, 0x60000}, {0x20040, 0x70000}}, 128);
    matrix_node(c.cfg(2), ELEMENTWISE_ADD, 8, 4, 8);  // a 32-byte input inside node 0's output
    set(c.cfg(2), KESU_CFG_elementwise_const_enable, 1);
    c.entries_of({3});
    alignas(8) uint8_t scratch[3 * 42];
    ASSERT_EQ(kesu_hal_op_cache_flags_update(&c.op, scratch, sizeof(scratch)), HAL_SUCCESS);
    // Node 2 reads 0x20040 to 0x2005f, which lies within node 0's 0x20000 to 0x2007f. The range
    // therefore need not grow, and node 0's operation covers the read.
    EXPECT_EQ(cache_field(c.rec(0).flags, KESU_CACHE_OUTPUT_SHIFT), 3);
    EXPECT_EQ(c.rec(0).outputSize, 128u);
    EXPECT_EQ(cache_field(c.rec(2).flags, KESU_CACHE_INPUT_SHIFT), 0);
    EXPECT_EQ(cache_field(c.rec(2).flags, KESU_CACHE_OUTPUT_SHIFT), 3);
}

TEST(V6Cache, ModelBuffersAndShortRunsKeepTheConfiguratorsFlags) {
    {
        Chain c(3);
        ew_chain(c, {{0x10000, 0x20000}, {0x20000, 0x30000}, {0x30000, 0x40000}});
        c.entries_of({3});
        // The chain is the one that loses two input flags in the first cache test. Marking the
        // entry's input and output for update is what keeps them here.
        c.entries[0].enable_input_weight_update = 1;
        c.entries[0].enable_output_update = 1;
        alignas(8) uint8_t scratch[3 * 42];
        ASSERT_EQ(kesu_hal_op_cache_flags_update(&c.op, scratch, sizeof(scratch)), HAL_SUCCESS);
        for (int i = 0; i < 3; i++) EXPECT_EQ(c.rec(i).flags, kIn | kOut);
    }
    {
        // Two nodes share 0x20000, yet a run this short is not optimised.
        Chain c(2);
        ew_chain(c, {{0x10000, 0x20000}, {0x20000, 0x30000}});
        c.entries_of({2});
        alignas(8) uint8_t scratch[2 * 42];
        c.rec(1).flags = kOut;  // as a previous run left it
        c.rec(1).init_flags = kIn | kOut;
        // With flags_copied set, init_flags already holds the request, so the run must restore
        // flags from it and not take the reduced flags as a new request.
        c.rec(1).flags_copied = 1;
        ASSERT_EQ(kesu_hal_op_cache_flags_update(&c.op, scratch, sizeof(scratch)), HAL_SUCCESS);
        EXPECT_EQ(c.rec(1).flags, kIn | kOut);
    }
}

TEST(V6Cache, ScratchAndChainChecks) {
    Chain c(3);
    ew_chain(c, {{0x10000, 0x20000}, {0x20000, 0x30000}, {0x30000, 0x40000}});
    c.entries_of({3});
    uint32_t need = 0;
    ASSERT_EQ(kesu_hal_get_scratch_size_cache_flags_update(&c.op, &need), HAL_SUCCESS);
    EXPECT_EQ(need, 3u * 42);
    alignas(8) uint8_t scratch[3 * 42];
    // One byte too few is refused. The captured text is dropped; out_of only keeps it off the test
    // output here.
    out_of([&] { EXPECT_EQ(kesu_hal_op_cache_flags_update(&c.op, scratch, need - 1), HAL_FAIL); });
    kesu_hal_cfg empty{};
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_op_cache_flags_update(&empty, scratch, need), HAL_FAIL); })
                  .find("ERR ERROR: op_list can't be NULL"),
              std::string::npos);
    // A job set whose list runs on past its count: refused, not walked again.
    Chain bad(3);
    ew_chain(bad, {{1, 2}, {3, 4}, {5, 6}});
    bad.entries_of({3});
    // The set now claims two jobs while its list still links three. The addresses are arbitrary,
    // as only the refusal matters.
    bad.sets[0].num_jobs = 2;
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_op_cache_flags_update(&bad.op, scratch, need), HAL_FAIL); })
                  .find("ERR ERROR in parsing merging jobsets"),
              std::string::npos);
    // Node limits of the scratch sizing.
    kesu_hal_job_set_t big{};
    // Sizing needs just the job count, so a set without a job list will do. 16384 nodes is the
    // largest accepted total.
    big.num_jobs = 16384;
    kesu_hal_cfg op{};
    op.job_set = &big;
    ASSERT_EQ(kesu_hal_get_scratch_size_cache_flags_update(&op, &need), HAL_SUCCESS);
    EXPECT_EQ(need, 42u * 16384);
    kesu_hal_job_set_t one{};
    one.num_jobs = 1;
    // The limit applies to the sum over linked sets: neither set is too big alone, but 16384 + 1
    // is.
    big.next = &one;
    EXPECT_NE(out_of([&] { EXPECT_EQ(kesu_hal_get_scratch_size_cache_flags_update(&op, &need), HAL_FAIL); })
                  .find("num jobs 16385 > Limit"),
              std::string::npos);
}

// Generated runs: whatever the overlap, every byte a node's configurator asked
// to clean is still cleaned and every written byte still invalidated, by a kept
// operation; a second run gives the same flags.
TEST(V6Cache, GeneratedRunsLoseNothing) {
    // The fixed seed makes a failing round repeatable by its number.
    std::mt19937 rng(45);
    for (int round = 0; round < 200; round++) {
        // 3 to 22 nodes: a run of two would keep its flags and test nothing.
        const uint32_t n = 3 + rng() % 20;
        const uint32_t sets = 1 + rng() % 3;
        Chain c(n);
        std::vector<std::pair<uint32_t, uint32_t>> io;
        std::vector<uint32_t> sizes;
        for (uint32_t i = 0; i < n; i++) {
            // Starts fall on 16-byte steps within 1 KiB, so buffers of 128 bytes overlap often, in
            // part or in full.
            const uint32_t in = 0x10000 + 16 * (rng() % 64), out = 0x10000 + 16 * (rng() % 64);
            // About a third of the later nodes read the previous node's output, which random
            // addresses alone would seldom give. The i > 0 test also guards io.back() on an empty
            // vector.
            io.push_back({(i > 0 && rng() % 3 == 0) ? io.back().second : in, out});
        }
        ew_chain(c, io);
        // Re-cut into `sets` job sets.
        std::vector<uint16_t> cuts;
        uint32_t left = n;
        for (uint32_t s = 0; s < sets && left > 0; s++) {
            // Each set takes at least one node and the last takes the rest: 10 nodes in 3 sets may
            // become 4, 5 and 1. If an early set takes them all, there are fewer sets than drawn.
            const uint32_t k = s + 1 == sets ? left : 1 + rng() % left;
            cuts.push_back((uint16_t)k);
            left -= k;
        }
        if (left) cuts.back() = (uint16_t)(cuts.back() + left);
        Chain cc(n);
        // Only the node configurations carry over from c; addresses and flags are written afresh
        // once cc has been cut.
        for (uint32_t i = 0; i < n; i++) std::memcpy(cc.cfg(i), c.cfg(i), 128);
        cc.cut(cuts);
        for (uint32_t i = 0; i < n; i++) {
            cc.rec(i).inputAddr = io[i].first;
            cc.rec(i).outputAddr = io[i].second;
            // Each buffer has a one in four chance of asking for nothing, so ranges with and
            // without a request get mixed.
            cc.rec(i).flags = (rng() % 4 ? kIn : 0) | (rng() % 4 ? kOut : 0);
        }
        cc.entries_of({(uint16_t)n});
        // Copied before the update, which rewrites flags; this is the request the result is judged
        // against.
        std::vector<kesu_config_virt_addr_info_t> before(cc.recs.begin(), cc.recs.end());
        std::vector<uint8_t> scratch(42 * n + 8);
        // Moves up to the next multiple of 8, within the 8 spare bytes. A remainder of 3 adds 5;
        // an aligned address gives 8 % 8 = 0 and stays put.
        uint8_t *sp = scratch.data() + (8 - reinterpret_cast<uintptr_t>(scratch.data()) % 8) % 8;
        ASSERT_EQ(kesu_hal_op_cache_flags_update(&cc.op, sp, 42 * n), HAL_SUCCESS);
        // Bytes cleaned and invalidated after the optimisation.
        std::vector<uint8_t> clean(0x10000 / 16 * 2, 0), inval(clean.size(), 0);
        // One cell stands for 16 bytes, which is exact because these addresses and sizes are
        // multiples of 16. The bounds check precedes the writes, and a failed ASSERT leaves only
        // the lambda.
        auto mark = [&](uint32_t a, uint32_t size, uint32_t op) {
            for (uint32_t b = a; b < a + size; b += 16) {
                const uint32_t i = (b - 0x10000) / 16;
                ASSERT_LT(i, clean.size());
                if (op & 1) clean[i] = 1;
                if (op & 2) inval[i] = 1;
            }
        };
        for (uint32_t i = 0; i < n; i++) {
            // Address and size are read back from the updated record, since a kept operation may
            // stand for a merged range larger than the node's own buffer.
            const auto &r = cc.rec(i);
            mark(r.inputAddr, r.inputSize, cache_field(r.flags, KESU_CACHE_INPUT_SHIFT));
            mark(r.outputAddr, r.outputSize, cache_field(r.flags, KESU_CACHE_OUTPUT_SHIFT));
            EXPECT_EQ(r.init_flags, before[i].flags);
        }
        for (uint32_t i = 0; i < n; i++) {
            const auto &r = before[i];
            // 128 is the default size ew_chain gave these nodes. The check looks at coverage over
            // the whole run, not at which node does the work or when.
            for (uint32_t b = 0; b < 128; b += 16) {
                if (cache_field(r.flags, KESU_CACHE_INPUT_SHIFT)) {
                    EXPECT_TRUE(clean[(r.inputAddr + b - 0x10000) / 16]) << "round " << round << " node " << i;
                }
                if (cache_field(r.flags, KESU_CACHE_OUTPUT_SHIFT)) {
                    // An output must be covered for both operations; an input, above, for the
                    // clean alone.
                    EXPECT_TRUE(clean[(r.outputAddr + b - 0x10000) / 16]) << "round " << round << " node " << i;
                    EXPECT_TRUE(inval[(r.outputAddr + b - 0x10000) / 16]) << "round " << round << " node " << i;
                }
            }
        }
        // Deterministic from the kept configurator flags.
        std::vector<kesu_cache_clean_t> first_flags;
        for (uint32_t i = 0; i < n; i++) first_flags.push_back(cc.rec(i).flags);
        // This run starts with reduced flags in the records. Matching results show that it works
        // from init_flags; starting from the reduced set could drop further operations each time.
        ASSERT_EQ(kesu_hal_op_cache_flags_update(&cc.op, sp, 42 * n), HAL_SUCCESS);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(cc.rec(i).flags, first_flags[i]);
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
