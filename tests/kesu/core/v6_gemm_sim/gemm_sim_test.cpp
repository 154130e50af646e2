// GEMM layers configured by the online HAL and run on the simulated cores
// through the driver: every chain layout and split gives the bytes of a plain
// integer reference of the product with its batch norm, bias and
// requantisation.
#include <random>

#include "../../../support/stream_encoders.h"
#include "core_space_top.h"
#include "gemm_fixture.h"
#include "kesu_client_interface.h"
#include "random_calls.h"
#include "refused_rebind.h"

namespace hal_legacy::gemm_test {
namespace {

// A layer to run and the plan it is expected to get; the table fills it positionally.
struct Shape {
    const char *name;
    std::vector<uint32_t> in, w;
    bool transposed;
    // Weight rows per tile through all batches; empty means the weights are one plain block.
    std::vector<uint16_t> tiles;
    bool bias, batch_norm, quant;
    kesu_hal_gemm_layout_t layout;  // the layout the shape is meant to take
    uint16_t N_splits, M_splits;
};

// Each row is here for its layout and split counts, which the test checks before running. A
// changed limit in the planner therefore fails the row instead of quietly moving it to a path
// another row already covers.
const Shape kShapes[] = {
    {"one node", {4, 32}, {16, 32}, false, {}, true, false, true, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 1},
    {"N split, residual first, batch norm", {400, 16}, {16, 16}, false, {}, true, true, true,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 1},
    {"weights and activations split", {16, 4096}, {32, 4096}, false, {}, true, false, true,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 2},
    {"per-batch weights across the batch", {3, 4, 32}, {3, 16, 32}, false, {}, true, true, true,
     GEMM_LAYOUT_RPT_ACROSS_BATCH, 1, 1},
    {"per-batch weights within the batch", {2, 400, 16}, {2, 16, 16}, false, {}, true, false, true,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 1},
    {"transposed N split, residual last", {400, 16}, {16, 16}, true, {}, false, false, true,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 2, 1},
    {"transposed, shared weights across the batch", {2, 16, 32}, {16, 32}, true, {}, true, false, false,
     GEMM_LAYOUT_RPT_ACROSS_BATCH, 1, 1},
    {"vector rows above the matrix K limit", {4, 6160}, {16, 6160}, false, {}, true, false, true,
     GEMM_LAYOUT_RPT_WITHIN_BATCH, 4, 1},
    {"weight tiles", {4, 32}, {32, 32}, false, {16, 16}, true, false, true, GEMM_LAYOUT_RPT_WITHIN_BATCH, 1, 2},
    {"per-batch weight tiles", {2, 4, 32}, {2, 32, 32}, false, {16, 16, 16, 16}, true, true, true,
     GEMM_LAYOUT_MULTIBATCH_TILED, 1, 4},
};

// Opens the driver for each test and offers the path from a layer description to a registered op,
// on which all the simulator tests build.
class GemmSim : public testing::Test {
protected:
    kesu_ptr h_ = nullptr;
    // Forgetting the core information makes the next request read it from the driver just opened,
    // not from one that an earlier test used.
    void SetUp() override {
        ASSERT_EQ(kesu_open(nullptr, &h_), kesu_sts_success);
        kesu_hal_core_info_forget_for_test();
    }
    // Runs after a failed SetUp as well, when the handle may still be null.
    void TearDown() override {
        if (h_) kesu_close(h_);
    }
    // Sizes, builds and registers the layer's op (its memory in `mem`).
    void register_op(GemmLayer &l, kesu_hal_ctx_t ctx, std::unique_ptr<LowMem> &mem, kesu_hal_t *op) {
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, h_, nullptr), HAL_SUCCESS);
        mem = std::make_unique<LowMem>(req.static_mem_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(op, &l.op, KESU_HAL_GEMM_SUPER, mem->p, &req, nullptr, h_), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(*op, &l.op, KESU_HAL_GEMM_SUPER, &req, nullptr, 0), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_set_hal_ctx(*op, ctx), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_register(*op), HAL_SUCCESS);
    }
    // register_op, then one run on the simulated cores over an output filled
    // with 0x5A.
    void run_on_cores(GemmLayer &l, kesu_hal_ctx_t ctx, std::unique_ptr<LowMem> &mem) {
        kesu_hal_t op = nullptr;
        ASSERT_NO_FATAL_FAILURE(register_op(l, ctx, mem, &op));
        // Filled after registration and right before the run, so a byte that the cores never write
        // keeps the pattern and shows up in the comparison.
        std::memset(l.out_buf->p, 0x5A, l.out_buf->n);
        ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
    }
};

TEST_F(GemmSim, ChainsMatchTheIntegerReference) {
    // A fixed seed keeps the data the same on every run. One generator serves all shapes, so
    // inserting a shape changes the data of those after it.
    std::mt19937 rng(46);
    std::uniform_int_distribution<int> small(-9, 9), scale(-300, 300), bn(20, 90);
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    for (const Shape &sh : kShapes) {
        SCOPED_TRACE(sh.name);
        GemmLayer l(sh.in, sh.w, sh.transposed);
        // Counted from the back, so the same lines work with and without a leading batch
        // dimension.
        const uint32_t K = sh.in.back(), M = sh.w[sh.w.size() - 2], N = sh.in[sh.in.size() - 2];
        const uint32_t B = sh.in.size() > 2 ? sh.in[0] : 1, B_wgt = sh.w.size() > 2 ? sh.w[0] : 1;
        // Rows are padded to 16 bytes. An output row holds the N rows when transposed and the M
        // columns otherwise, so its stride is computed from a different count in each case.
        const uint32_t rsi = (K + 15) / 16 * 16, rsw = rsi, rso = ((sh.transposed ? N : M) + 15) / 16 * 16;
        const uint32_t out_rows = B * (sh.transposed ? M : N);
        l.allocate((size_t)B * N * rsi + 64, (size_t)B_wgt * M * rsw + 64, (size_t)out_rows * rso + 64);
        auto *in = reinterpret_cast<int8_t *>(l.in_buf->p);
        auto *w = reinterpret_cast<int8_t *>(l.wgt_buf->p);
        for (size_t i = 0; i < (size_t)B * N * rsi; i++) in[i] = (int8_t)small(rng);
        for (size_t i = 0; i < (size_t)B_wgt * M * rsw; i++) w[i] = (int8_t)small(rng);
        if (!sh.tiles.empty()) l.with_tiles(sh.tiles, K);
        // One entry per weight row of each weight batch; the values are multiples of 4 between
        // -1200 and 1200.
        if (sh.bias) {
            l.with_bias(B_wgt * M);
            for (uint32_t i = 0; i < B_wgt * M; i++) l.op.offset_vector[i] = scale(rng) * 4;
        }
        if (sh.batch_norm) {
            // The 4 passed here is given to the reference as well and has to stay equal in both
            // places.
            l.with_batch_norm(B_wgt * M, 4);
            auto *pairs = reinterpret_cast<int16_t *>(l.pp_buf->p);
            // Only the second value of each pair is replaced; the first stays as with_batch_norm
            // left it.
            for (uint32_t i = 0; i < B_wgt * M; i++) pairs[2 * i + 1] = (int16_t)bn(rng);
        }
        int q_shift = 2;
        // Adds one to the shift for every factor of 4 in K, because a sum of K random products
        // grows roughly with the square root of K. K 32 goes 32, 8, 2, 0 and gives 5; K 4096 gives
        // 8. The outputs then stay spread over the 8-bit range instead of mostly saturating or
        // vanishing.
        for (uint32_t k = K; k > 1; k /= 4) q_shift++;
        if (sh.quant) l.with_quant(3, (int8_t)q_shift, -5);

        kesu_hal_gemm_plan_t plan;
        // The planner is called directly here, before any request, so the core information dropped
        // in SetUp has to be loaded first.
        ASSERT_EQ(kesu_hal_update_core_type_info(h_), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_gemm_plan(&l.op, 0, 0, &plan), HAL_SUCCESS);
        // Without this check a shape could give the right bytes through another layout, and the
        // layout it stands for would go untested.
        EXPECT_EQ(plan.layout, sh.layout);
        EXPECT_EQ(plan.split.N_splits, sh.N_splits);
        EXPECT_EQ(plan.split.M_splits, sh.M_splits);

        std::unique_ptr<LowMem> mem;
        ASSERT_NO_FATAL_FAILURE(run_on_cores(l, ctx, mem));

        // Reads the same input and weight bytes as the cores and has to get the same strides,
        // shift, multiplier and zero point as the layer; a null bias or batch norm pointer leaves
        // that step out.
        Reference ref{B, B_wgt, N, M, K, rsi, rsw, rso, sh.transposed, in, w,
                      sh.bias ? l.op.offset_vector : nullptr,
                      sh.batch_norm ? reinterpret_cast<const int16_t *>(l.pp_buf->p) : nullptr, 4,
                      sh.quant, 3, q_shift, -5};
        const auto *out = reinterpret_cast<const int8_t *>(l.out_buf->p);
        size_t wrong = 0;
        for (uint32_t b = 0; b < B; b++)
            for (uint32_t n = 0; n < N; n++)
                for (uint32_t m = 0; m < M; m++) {
                    const int8_t want = ref.at(b, n, m), got = out[ref.out_index(b, n, m)];
                    // Prints the first five mismatches only but counts them all, so a totally
                    // wrong output does not flood the log.
                    if (want != got && wrong++ < 5)
                        ADD_FAILURE() << "batch " << b << " row " << n << " col " << m << ": " << (int)got << " != "
                                      << (int)want;
                }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// 4-bit weights are stored interleaved: groups of 16 rows, each group chunk by
// chunk (4 bytes = 8 samples of row 0, then of row 1, ... of row 15, then the
// next chunk of every row), the groups 16 row strides apart. Packing and
// interleaving are written out here from that layout, independently of the
// simulator's utilities.
std::vector<uint8_t> interleave_4bit(const std::vector<int8_t> &w, uint32_t M, uint32_t K, uint32_t row_stride)
{
    // R is the bytes of one packed row, two samples to a byte. The layout works out only if K is a
    // multiple of 8, so that rows split into whole chunks, and M is a multiple of 16.
    const uint32_t R = K / 2, chunk = 4, G = 16;
    // Must start at zero, since the two nibbles of a byte are merged in with separate OR
    // operations.
    std::vector<uint8_t> packed((size_t)M * R, 0);
    for (uint32_t m = 0; m < M; m++)
        for (uint32_t k = 0; k < K; k++)
            packed[(size_t)m * R + k / 2] |= (uint8_t)((w[(size_t)m * K + k] & 0xF) << (4 * (k % 2)));
    std::vector<uint8_t> image((size_t)M * row_stride, 0xEE);  // group padding stays visible garbage
    // Counts whole groups only; rows past the last multiple of 16 would be left as the fill
    // pattern.
    for (uint32_t g = 0; g < M / G; g++) {
        // Groups start 16 strides apart, but the chunks inside are written without gaps. With K 64
        // and a stride of 48, a group fills 512 of its 768 bytes and the other 256 stay 0xEE.
        uint8_t *dst = image.data() + (size_t)g * G * row_stride;
        for (uint32_t c = 0; c < R / chunk; c++)
            for (uint32_t j = 0; j < G; j++, dst += chunk)
                std::memcpy(dst, &packed[(size_t)(g * G + j) * R + c * chunk], chunk);
    }
    return image;
}

// A 4-bit layer and the number of weight splits it must plan to.
struct FourBitShape {
    const char *name;
    uint32_t N, M, K;
    uint32_t wgt_row_stride;  // 0: derived (rows packed), else the ROI's stride
    uint16_t M_splits;
};

// M is a multiple of 16 in each row, as the interleaving needs. In the last one the weights split,
// and the cut has to fall between groups, because a group mixes the bytes of its 16 rows and
// cannot be divided.
const FourBitShape kFourBitShapes[] = {
    {"three groups", 4, 48, 64, 0, 1},
    {"three groups, padded rows", 3, 48, 64, 48, 1},
    {"weight blocks of whole groups", 16, 64, 4096, 0, 2},
};

TEST_F(GemmSim, FourBitInterleavedWeightsOverSeveralGroups) {
    std::mt19937 rng(52);
    // The weights cover the full signed 4-bit range, so sign extension of both nibbles is
    // exercised.
    std::uniform_int_distribution<int> act(-20, 20), w4(-8, 7);
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    for (const FourBitShape &sh : kFourBitShapes) {
        SCOPED_TRACE(sh.name);
        const uint32_t N = sh.N, M = sh.M, K = sh.K;
        GemmLayer l({N, K}, {M, K}, false, NPU_HAL_DATATYPE_INT8, NPU_HAL_DATATYPE_INT4, NPU_HAL_DATATYPE_INT8);
        // The format has to be set along with the type: 4-bit weights that are not marked
        // interleaved are refused.
        l.wgt.flags.format = KESU_WGT_FMT_INTRLV;
        const uint32_t rsi = (K + 15) / 16 * 16, rso = (M + 15) / 16 * 16;
        // In bytes, so half of K when the rows are packed. The ROI gets a stride only when the
        // shape gives one, which leaves the derived path tested too.
        const uint32_t rsw = sh.wgt_row_stride ? sh.wgt_row_stride : K / 2;
        if (sh.wgt_row_stride) l.op.roi.row_stride_wgt = sh.wgt_row_stride;
        l.allocate((size_t)N * rsi + 64, (size_t)M * rsw + 64, (size_t)N * rso + 64);
        auto *in = reinterpret_cast<int8_t *>(l.in_buf->p);
        for (size_t i = 0; i < (size_t)N * rsi; i++) in[i] = (int8_t)act(rng);
        std::vector<int8_t> w((size_t)M * K);
        for (auto &v : w) v = (int8_t)w4(rng);
        // w stays as one sample per byte for the reference, while the cores get this packed image
        // of the same values.
        const std::vector<uint8_t> image = interleave_4bit(w, M, K, rsw);
        std::memcpy(l.wgt_buf->p, image.data(), image.size());
        l.with_bias(M);
        // A fixed pattern between -100 and 99, different in neighbouring rows: row 1 gets -63 and
        // row 2 gets -26. A bias taken from the wrong row therefore changes the sum.
        for (uint32_t i = 0; i < M; i++) l.op.offset_vector[i] = (int32_t)(i * 37 % 200) - 100;
        // Starts two higher than in the 8-bit tests because the activations are larger here; K 64
        // gives 7 and K 4096 gives 10.
        int q_shift = 4;
        for (uint32_t k = K; k > 1; k /= 4) q_shift++;
        l.with_quant(3, (int8_t)q_shift, 2);

        kesu_hal_gemm_plan_t plan;
        ASSERT_EQ(kesu_hal_update_core_type_info(h_), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_gemm_plan(&l.op, 0, 0, &plan), HAL_SUCCESS);
        EXPECT_EQ(plan.split.M_splits, sh.M_splits);

        std::unique_ptr<LowMem> mem;
        ASSERT_NO_FATAL_FAILURE(run_on_cores(l, ctx, mem));

        // The reference reads the plain row-major weights.
        Reference ref{1, 1, N, M, K, rsi, K, rso, false, in, w.data(), l.op.offset_vector, nullptr, 0,
                      true, 3, q_shift, 2};
        const auto *out = reinterpret_cast<const int8_t *>(l.out_buf->p);
        size_t wrong = 0;
        for (uint32_t n = 0; n < N; n++)
            for (uint32_t m = 0; m < M; m++) {
                const int8_t want = ref.at(0, n, m), got = out[ref.out_index(0, n, m)];
                if (want != got && wrong++ < 5)
                    ADD_FAILURE() << "row " << n << " col " << m << ": " << (int)got << " != " << (int)want;
            }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// Weight tiles that lie past an offset from the end of the tile before them
// (the first tile past an offset from the weights' start): every node reads
// its own tile, not the gap before it, after completion, after an update of
// the input and output buffers and after the weights move to a new buffer.
// The gaps hold bytes that would change every output.
TEST_F(GemmSim, TileOffsetsKeepTheirPlaceFromTheWeightsStart) {
    // rows and offsets run in parallel, one entry per tile, through all batches.
    struct Case {
        const char *name;
        std::vector<uint32_t> in, w;
        std::vector<uint16_t> rows;
        std::vector<uint8_t> offsets;  // bytes before each tile
    };
    // In the second case the tiles start at byte 48 and, after 16 rows of 32 bytes and a gap of
    // 32, at byte 592. A node that ignored the second offset would begin 32 bytes early, in the
    // gap.
    const Case cases[] = {
        {"first tile past 16 bytes", {4, 32}, {32, 32}, {16, 16}, {16, 0}},
        {"every tile past an offset", {4, 32}, {32, 32}, {16, 16}, {48, 32}},
        {"later tiles only", {4, 32}, {32, 32}, {16, 16}, {0, 16}},
        {"one tile past 32 bytes", {4, 32}, {16, 32}, {16}, {32}},
        {"per-batch tiles", {2, 4, 32}, {2, 32, 32}, {16, 16, 16, 16}, {16, 0, 32, 16}},
    };
    std::mt19937 rng(61);
    std::uniform_int_distribution<int> small(-9, 9), scale(-300, 300);
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GemmLayer l(c.in, c.w);
        const uint32_t K = c.in.back(), M = c.w[c.w.size() - 2], N = c.in[c.in.size() - 2];
        const uint32_t B = c.in.size() > 2 ? c.in[0] : 1, B_wgt = c.w.size() > 2 ? c.w[0] : 1;
        const uint32_t rsi = (K + 15) / 16 * 16, rsw = rsi, rso = (M + 15) / 16 * 16;
        // The weights as the reference reads them, and as the tiles lay them out.
        std::vector<int8_t> w((size_t)B_wgt * M * rsw, 0);
        // Holds the rows without gaps, for the reference; image below holds the same rows with the
        // gap before each tile.
        for (auto &v : w) v = (int8_t)small(rng);
        std::vector<uint8_t> image;
        uint32_t row = 0;
        for (size_t t = 0; t < c.rows.size(); t++) {
            // 0x7F is the largest signed byte, far outside the -9 to 9 of the real weights, so
            // reading even part of a gap moves the sums.
            image.insert(image.end(), c.offsets[t], 0x7F);
            const auto *src = reinterpret_cast<const uint8_t *>(w.data()) + (size_t)row * rsw;
            image.insert(image.end(), src, src + (size_t)c.rows[t] * rsw);
            row += c.rows[t];
        }
        // Guards the case table: the tiles must cover each weight row of all batches exactly.
        ASSERT_EQ(row, B_wgt * M);
        l.allocate((size_t)B * N * rsi, image.size(), (size_t)B * N * rso);
        auto *in = reinterpret_cast<int8_t *>(l.in_buf->p);
        for (size_t i = 0; i < (size_t)B * N * rsi; i++) in[i] = (int8_t)small(rng);
        std::memcpy(l.wgt_buf->p, image.data(), image.size());
        l.with_tiles(c.rows, K);
        // with_tiles has built the metadata by now, and the offsets are patched into it in place.
        // Dropping const is fine because the bytes belong to this layer's own buffer.
        auto *tiles = kesu_hal_gemm_tiles(reinterpret_cast<kesu_hal_gemm_wgt_metadata *>(l.meta.data()));
        for (size_t t = 0; t < c.rows.size(); t++)
            const_cast<kesu_hal_tiler_info_t *>(tiles)[t].bits = tile_bits(c.offsets[t], 1, 0, 0, 0);
        l.with_bias(B_wgt * M);
        for (uint32_t i = 0; i < B_wgt * M; i++) l.op.offset_vector[i] = scale(rng) * 4;
        int q_shift = 2;
        for (uint32_t k = K; k > 1; k /= 4) q_shift++;
        l.with_quant(3, (int8_t)q_shift, -5);

        std::unique_ptr<LowMem> mem;
        kesu_hal_t op = nullptr;
        // Uses register_op and not run_on_cores, because the handle is needed for the re-bindings
        // that follow.
        ASSERT_NO_FATAL_FAILURE(register_op(l, ctx, mem, &op));

        // Points at the first input buffer throughout. That stays right after the re-binding
        // because the new input is a copy of the same bytes.
        Reference ref{B, B_wgt, N, M, K, rsi, rsw, rso, false, in, w.data(), l.op.offset_vector, nullptr, 0,
                      true, 3, q_shift, -5};
        // Two runs over outputs pre-filled with two patterns; every byte is compared.
        const auto check = [&](const LowMem &out_buf, const char *when) {
            // A byte that was never written could match the expected value under one pattern by
            // chance, but not under both.
            for (uint8_t fill : {0x5A, 0xA5}) {
                std::memset(out_buf.p, fill, out_buf.n);
                ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS) << when;
                const auto *out = reinterpret_cast<const int8_t *>(out_buf.p);
                size_t wrong = 0;
                for (uint32_t b = 0; b < B; b++)
                    for (uint32_t n = 0; n < N; n++)
                        for (uint32_t m = 0; m < M; m++)
                            if (out[ref.out_index(b, n, m)] != ref.at(b, n, m)) wrong++;
                ASSERT_EQ(wrong, 0u) << when << ": wrong bytes of " << B * N * M;
            }
        };
        ASSERT_NO_FATAL_FAILURE(check(*l.out_buf, "after completion"));

        // New input and output buffers, the same input bytes.
        LowMem in2(l.in_buf->n), out2(l.out_buf->n);
        std::memcpy(in2.p, l.in_buf->p, l.in_buf->n);
        void *ins[1] = {in2.p}, *outs[1] = {out2.p};
        kesu_hal_update_in_out_buffers io{};
        io.num_in_bufs = 1, io.num_out_bufs = 1;
        io.in_tensor_data_buf = ins, io.out_tensor_data_buf = outs;
        // Only the input and output are given here, so the weight addresses, tile offsets
        // included, must come through unchanged.
        ASSERT_EQ(kesu_hal_op_reinit(op, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &io), HAL_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(check(out2, "after an update of the input and output"));

        // The weights move to a new buffer; the old one no longer holds them.
        LowMem w2(image.size());
        std::memcpy(w2.p, image.data(), image.size());
        // A node still bound to the old place would now read 0x11 everywhere and give wrong sums
        // instead of passing by accident.
        std::memset(l.wgt_buf->p, 0x11, image.size());
        void *wgts[1] = {w2.p};
        // io still names the second input and output, so this call binds all three kinds of buffer
        // at once.
        io.num_wgt_bufs = 1, io.wgt_tensor_data_buf = wgts;
        ASSERT_EQ(kesu_hal_op_reinit(op, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &io), HAL_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(check(out2, "after the weights moved"));
    }
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// Weights in one compressed tile (each compression type) that lies past an
// offset from the weights' start: the layer gives the product of the plain
// weights. The same tile with a recorded size that ends before the stream
// gives the tile's plain bytes is refused, never run on the bytes decoded so
// far.
TEST_F(GemmSim, CompressedTilesPastAnOffsetAndCutShort) {
    // One node and one tile, with K and M multiples of 16, so rs and rso have no padding and the
    // plain weights are 16 * 32 = 512 bytes.
    const uint32_t N = 2, K = 32, M = 16, rs = 32, rso = 16;
    std::mt19937 rng(83);
    std::uniform_int_distribution<int> small(-9, 9), scale(-300, 300);
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    // Names a compression type and, for BFMC, whether the stream is the transposed variant; the
    // flag goes both to the encoder and into the tile bits.
    struct Kind {
        const char *name;
        uint32_t compression;
        bool transposed;  // BFMC bit planes of 64-byte groups
    };
    const Kind kinds[] = {{"DBNC", DBNC_COMPRESSION, false},
                          {"BFMC v3", BFMC_V3_COMPRESSION, false},
                          {"BFMC v3 transposed", BFMC_V3_COMPRESSION, true}};
    int q_shift = 2;
    for (uint32_t k = K; k > 1; k /= 4) q_shift++;
    // Four trials of three kinds, three offsets and whole or cut make 72 layers, each with fresh
    // weights and so a stream of its own length.
    for (int trial = 0; trial < 4; trial++)
        for (const Kind &kind : kinds)
            for (uint8_t offset : {0, 16, 32})
                for (bool cut : {false, true}) {
                    SCOPED_TRACE(std::string(kind.name) + " tile " + std::to_string(offset) + " bytes in" +
                                 (cut ? ", recorded size cut to half" : "") + ", trial " + std::to_string(trial));
                    // Three weights in four are 0.
                    std::vector<int8_t> w((size_t)M * rs);
                    for (auto &v : w) v = rng() % 4 == 0 ? (int8_t)small(rng) : 0;
                    // The encoders take unsigned bytes; the conversion keeps each bit pattern.
                    const std::vector<uint8_t> plain(w.begin(), w.end());
                    streamenc::DbncParams dp;
                    dp.sign = true;
                    const bool tr = kind.transposed;
                    const std::vector<uint8_t> stream = kind.compression == DBNC_COMPRESSION
                                                            ? streamenc::dbnc_encode_bytes(plain, dp)
                                                            : streamenc::bfmc_encode(plain, tr, tr);
                    // Half of the real length, so decoding by the recorded size has to run out
                    // before the 512 plain bytes are complete.
                    const uint32_t recorded = cut ? (uint32_t)stream.size() / 2 : (uint32_t)stream.size();
                    GemmLayer l({N, K}, {M, K});
                    // The whole stream lies in the buffer; only its recorded size is cut.
                    l.allocate((size_t)N * rs, offset + stream.size(), (size_t)N * rso);
                    // The gap is filled with a pattern, so a decoder that starts at the buffer
                    // instead of at the offset gets bytes that are not the stream.
                    std::memset(l.wgt_buf->p, 0x7F, offset);
                    std::memcpy(l.wgt_buf->p + offset, stream.data(), stream.size());
                    auto *in = reinterpret_cast<int8_t *>(l.in_buf->p);
                    for (uint32_t i = 0; i < N * rs; i++) in[i] = (int8_t)small(rng);
                    l.with_tiles({(uint16_t)M}, K);
                    auto *tile = const_cast<kesu_hal_tiler_info_t *>(
                        kesu_hal_gemm_tiles(reinterpret_cast<kesu_hal_gemm_wgt_metadata *>(l.meta.data())));
                    // The size in the tile and the size of the whole tensor below are both cut, so
                    // that the two agree and the short stream itself is the only thing wrong.
                    tile->compressed_size = recorded;
                    tile->bits = tile_bits(offset, 1, kind.compression, tr ? 1 : 0, 0);
                    l.wgt.data_size = offset + recorded;
                    l.with_bias(M);
                    for (uint32_t i = 0; i < M; i++) l.op.offset_vector[i] = scale(rng) * 4;
                    l.with_quant(3, (int8_t)q_shift, -5);

                    kesu_hal_op_req req{};
                    // Capturing covers every step up to the run, because the refusal may come from
                    // any of them. No fatal assertion may stand before the matching
                    // GetCapturedStdout, or the capture would stay open into the next layer.
                    testing::internal::CaptureStdout();
                    HAL_RESULT r = kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, h_, nullptr);
                    std::unique_ptr<LowMem> mem;
                    kesu_hal_t op = nullptr;
                    // From here each step runs only if the one before succeeded, so r ends up as
                    // the first failure or as the result of the run.
                    if (r == HAL_SUCCESS) {
                        mem = std::make_unique<LowMem>(req.static_mem_size);
                        r = kesu_hal_op_init_legacy(&op, &l.op, KESU_HAL_GEMM_SUPER, mem->p, &req, nullptr, h_);
                    }
                    if (r == HAL_SUCCESS) r = kesu_hal_op_init_complete(op, &l.op, KESU_HAL_GEMM_SUPER, &req, nullptr, 0);
                    if (r == HAL_SUCCESS) r = kesu_hal_set_hal_ctx(op, ctx);
                    if (r == HAL_SUCCESS) r = kesu_hal_op_register(op);
                    std::memset(l.out_buf->p, 0x5A, l.out_buf->n);
                    if (r == HAL_SUCCESS) r = kesu_hal_process_legacy(op, nullptr);
                    const std::string line = testing::internal::GetCapturedStdout();
                    if (cut) {
                        // Any result but success will do, since the step that refuses is not
                        // fixed; the printed error line is required as well.
                        EXPECT_NE(r, HAL_SUCCESS) << "a tile cut short was run";
                        EXPECT_NE(line.find("ERR"), std::string::npos) << "refused without a line: " << line;
                        continue;
                    }
                    // The captured text is attached, because a message printed by a failing step
                    // would otherwise be lost.
                    ASSERT_EQ(r, HAL_SUCCESS) << line;
                    Reference ref{1, 1, N, M, K, rs, rs, rso, false, in, w.data(), l.op.offset_vector, nullptr, 0,
                                  true, 3, q_shift, -5};
                    const auto *out = reinterpret_cast<const int8_t *>(l.out_buf->p);
                    size_t wrong = 0;
                    for (uint32_t n = 0; n < N; n++)
                        for (uint32_t m = 0; m < M; m++) wrong += out[ref.out_index(0, n, m)] != ref.at(0, n, m);
                    EXPECT_EQ(wrong, 0u) << "wrong bytes of " << N * M;
                }
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// ---- Refused re-bindings --------------------------------------------------------------------

using refused_rebind::At;
using refused_rebind::Entry;

// The name becomes part of a test name, so it may hold only letters, digits and underscores.
struct RefusalShape {
    const char *name;
    std::vector<uint32_t> in, w;
};

// The parameter combines a shape, the point at which the re-binding fails and the entry it goes
// through.
class GemmRefusedRebindSim : public GemmSim,
                             public testing::WithParamInterface<std::tuple<RefusalShape, At, Entry>> {
protected:
    // Clears the dispatch first, also when the test stopped half way, so a replaced one cannot
    // reach the next test; only then does the base class close the driver.
    void TearDown() override {
        kesu_hal_legacy_set_dispatch(nullptr);
        GemmSim::TearDown();
    }
};

// A GEMM of one node or of several (rows split, rows and columns split) run
// once, refused a re-binding (an output ending past 4 GB or starting 16
// bytes below it, or the update made to refuse after its real work) and run
// again on its old buffers: the bytes of the first run.
TEST_P(GemmRefusedRebindSim, NextRunOnTheOldBuffersGivesTheSameBytes) {
    const auto [sh, at, entry] = GetParam();
    std::mt19937 rng(91);
    std::uniform_int_distribution<int> small(-9, 9);
    GemmLayer l(sh.in, sh.w);
    const uint32_t K = sh.in.back(), M = sh.w[sh.w.size() - 2], N = sh.in[sh.in.size() - 2];
    const uint32_t rs = (K + 15) / 16 * 16, rso = (M + 15) / 16 * 16;
    const size_t out_bytes = (size_t)N * rso;
    // The output has no spare bytes, unlike the other two, because its exact size is what the
    // refused call works with.
    l.allocate((size_t)N * rs + 64, (size_t)M * rs + 64, out_bytes);
    for (size_t i = 0; i < (size_t)N * rs; i++) l.in_buf->p[i] = (uint8_t)(int8_t)small(rng);
    for (size_t i = 0; i < (size_t)M * rs; i++) l.wgt_buf->p[i] = (uint8_t)(int8_t)small(rng);
    int q_shift = 2;
    for (uint32_t k = K; k > 1; k /= 4) q_shift++;
    l.with_quant(3, (int8_t)q_shift, -5);
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    std::unique_ptr<LowMem> mem;
    kesu_hal_t op = nullptr;
    ASSERT_NO_FATAL_FAILURE(register_op(l, ctx, mem, &op));
    std::memset(l.out_buf->p, 0x5A, out_bytes);
    ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
    // The first run is the yardstick, so no integer reference is needed: the question is whether
    // the op still does the same thing, not whether the product is right.
    const std::vector<uint8_t> first(l.out_buf->p, l.out_buf->p + out_bytes);

    // The new buffers are valid and hold the same input, so a refusal comes from the way it is
    // provoked and not from bad data.
    LowMem moved_in(l.in_buf->n), moved_out(out_bytes);
    std::memcpy(moved_in.p, l.in_buf->p, l.in_buf->n);
    const refused_rebind::Call call{op, 0, KESU_HAL_GEMM_SUPER, moved_in.p, moved_out.p};
    ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(call, at, entry, out_bytes));

    // All three fills are needed. The spoiled input makes a node left on the new input give other
    // bytes, the cleared old output removes the result of the first run, and a node left on the
    // new output would leave 0xA5 in the old one.
    std::memset(moved_in.p, 0x11, moved_in.n);
    std::memset(moved_out.p, 0xEE, out_bytes);
    std::memset(l.out_buf->p, 0xA5, out_bytes);
    ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
    size_t wrong = 0;
    // Compares whole rows, padding included, so the shapes need an M that is a multiple of 16;
    // unwritten padding would hold 0x5A from the first run and 0xA5 now.
    for (size_t i = 0; i < out_bytes; i++) wrong += l.out_buf->p[i] != first[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the run on the old buffers that differ from the first run";
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// One shape per way the chain can grow: a single node, a split of N only, and splits of both N and
// M, so that a partly applied update has several nodes to leave inconsistent.
const RefusalShape kRefusalShapes[] = {
    {"one_node", {4, 32}, {16, 32}},
    {"rows_split", {400, 16}, {16, 16}},
    {"rows_and_columns_split", {16, 4096}, {32, 4096}},
};

// Joins the three parts with underscores; the result must be unique for every combination, which
// it is as long as the shape names differ.
std::string refusal_name(const testing::TestParamInfo<std::tuple<RefusalShape, At, Entry>> &i) {
    return std::string(std::get<0>(i.param).name) + "_" + refused_rebind::name_of(std::get<1>(i.param)) + "_" +
           refused_rebind::name_of(std::get<2>(i.param));
}

// Three shapes, three failure points and two entries give 18 tests.
INSTANTIATE_TEST_SUITE_P(Gemm, GemmRefusedRebindSim,
                         testing::Combine(testing::ValuesIn(kRefusalShapes),
                                          testing::Values(At::NearTop, At::StartsJustBelowTop,
                                                          At::AfterTheNodesMoved),
                                          testing::Values(Entry::UpdateIoBufs, Entry::Reinit)),
                         refusal_name);

// ---- Random call sequences -------------------------------------------------------------------

// One GEMM [N, K] x [M, K] of packed 16-byte rows (K, M and, transposed, N
// multiples of 16), or an addition of a fixed [N, M] weight to what the op
// before wrote.
struct GemmStep {
    // Selects the meaning of the rest: an addition ignores K, and the forms give it 0.
    bool add;
    uint32_t N, K, M;  // an addition: N rows of M
    bool transposed = false;  // the output [M, N]
};

// Each step must take an input of the size that the step before wrote, N * M bytes; nothing checks
// this when a form is built.
struct GemmForm {
    const char *name;
    std::vector<GemmStep> steps;
    bool link;  // false: each op runs as a chain of its own, one after the other
};

// The same rule as in the tests above, as a function because the build and the reference must
// agree on it: K 16 gives 4, K 32 gives 5 and K 4096 gives 8.
int q_shift_of(uint32_t K) {
    int q = 2;
    for (uint32_t k = K; k > 1; k /= 4) q++;
    return q;
}

// Every op of a form over an input of its own, each reading the output of the one before.
struct GemmForms {
    std::vector<std::unique_ptr<GemmLayer>> gemms;
    std::vector<std::unique_ptr<kesu_hal_super_op>> adds;
    // Held by value, unlike the rest, so its elements move if the vector ever reallocates; build()
    // reserves for that reason.
    std::vector<kesu_hal_tensor_t> add_t;  // in, weight, out of every addition
    std::vector<std::unique_ptr<LowMem>> add_bufs, mems;  // add_bufs: weight and output of every addition
    std::unique_ptr<LowMem> first_in;                      // the input of an addition that comes first
    // hs, types and out_bytes run in parallel, one entry per step.
    std::vector<kesu_hal_t> hs;
    std::vector<KESU_HAL_LAYER_TYPE> types;
    std::vector<size_t> out_bytes;
    // The input of the first step and the output of the last, which are the only buffers a caller
    // binds from outside.
    uint8_t *in = nullptr, *out = nullptr;
    size_t in_bytes = 0;

    void build(const GemmForm &f, std::mt19937 &rng, kesu_ptr drv, kesu_hal_ctx_t ctx) {
        std::uniform_int_distribution<int> small(-9, 9);
        // Three tensors per step is the most that can be needed. Without this, a later addition
        // could reallocate the vector and leave the earlier additions pointing at freed tensors.
        add_t.reserve(3 * f.steps.size());
        // The output of the step before; null marks the first step, which makes and fills an input
        // of its own.
        uint8_t *data = nullptr;
        for (const GemmStep &st : f.steps) {
            void *desc = nullptr;
            KESU_HAL_LAYER_TYPE type = KESU_HAL_GEMM_SUPER;
            if (!st.add) {
                gemms.push_back(std::make_unique<GemmLayer>(std::vector<uint32_t>{st.N, st.K},
                                                            std::vector<uint32_t>{st.M, st.K}, st.transposed));
                GemmLayer &l = *gemms.back();
                // No padding and no slack: the forms use multiples of 16, so the strides equal K
                // for the input and weights, and the output is N * M bytes whichever way it is
                // laid out.
                l.allocate((size_t)st.N * st.K, (size_t)st.M * st.K, (size_t)st.N * st.M);
                if (data == nullptr) {
                    for (size_t i = 0; i < l.in_buf->n; i++) l.in_buf->p[i] = (uint8_t)(int8_t)small(rng);
                    in = l.in_buf->p, in_bytes = l.in_buf->n;
                } else {
                    // A later GEMM reads straight from the previous output; the input buffer it
                    // has allocated for itself is left unused.
                    l.in.data = data;
                }
                for (size_t i = 0; i < l.wgt_buf->n; i++) l.wgt_buf->p[i] = (uint8_t)(int8_t)small(rng);
                l.with_bias(st.M);
                // Values from -300 to 300, drawn directly from the generator.
                for (uint32_t i = 0; i < st.M; i++) l.op.offset_vector[i] = (int32_t)(rng() % 601) - 300;
                l.with_quant(3, (int8_t)q_shift_of(st.K), -5);
                desc = &l.op;
                data = l.out_buf->p;
            } else {
                const uint32_t n = st.N * st.M;
                if (data == nullptr) {
                    first_in = std::make_unique<LowMem>(n);
                    for (uint32_t i = 0; i < n; i++) first_in->p[i] = (uint8_t)(int8_t)small(rng);
                    data = in = first_in->p, in_bytes = n;
                }
                // The weight is pushed first and the output second, so addition i has its weight
                // at index 2 * i. The reference relies on this.
                add_bufs.push_back(std::make_unique<LowMem>(n));
                for (uint32_t i = 0; i < n; i++) add_bufs.back()->p[i] = (uint8_t)(int8_t)small(rng);
                uint8_t *w = add_bufs.back()->p;
                add_bufs.push_back(std::make_unique<LowMem>(n));
                // The order input, weight, output is what the three indexed assignments below
                // expect.
                for (void *p : {(void *)data, (void *)w, (void *)add_bufs.back()->p}) {
                    add_t.push_back(GemmLayer::tensor({st.N, st.M}, NPU_HAL_DATATYPE_INT8));
                    add_t.back().data = p;
                }
                adds.push_back(std::make_unique<kesu_hal_super_op>());
                kesu_hal_super_op &a = *adds.back();
                // Points at the three tensors just added, which stay put because of the
                // reservation above.
                kesu_hal_tensor_t *t = &add_t[add_t.size() - 3];
                a.layer.in_tensor = &t[0], a.layer.weight_tensor = &t[1], a.layer.out_tensor = &t[2];
                desc = &a, type = KESU_HAL_ADD_SUPER;
                data = add_bufs.back()->p;
            }
            kesu_hal_op_req req{};
            ASSERT_EQ(kesu_hal_get_req(desc, type, &req, drv, nullptr), HAL_SUCCESS);
            mems.push_back(std::make_unique<LowMem>(req.static_mem_size));
            kesu_hal_t h = nullptr;
            ASSERT_EQ(kesu_hal_op_init_legacy(&h, desc, type, mems.back()->p, &req, nullptr, drv), HAL_SUCCESS);
            uint8_t *scratch = nullptr;
            // Scratch memory is made only when the request asks for some, and it is kept with the
            // op's static memory because both have to last as long as the handle.
            if (req.process_scratch_size != 0) {
                mems.push_back(std::make_unique<LowMem>(req.process_scratch_size));
                scratch = mems.back()->p;
            }
            ASSERT_EQ(kesu_hal_op_init_complete(h, desc, type, &req, scratch, 0), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_set_hal_ctx(h, ctx), HAL_SUCCESS);
            hs.push_back(h), types.push_back(type), out_bytes.push_back((size_t)st.N * st.M);
        }
        // After the loop data is the output of the last step.
        out = data;
    }
};

// The form's ops written from their definitions: the product with its bias
// and requantisation (the integer reference), the saturated addition.
std::vector<uint8_t> gemm_form_reference(const GemmForm &f, const GemmForms &b, const uint8_t *in) {
    // Starts from a copy of the input it is given, not the one bound at build time, so it also
    // answers for inputs bound later.
    std::vector<int8_t> cur(reinterpret_cast<const int8_t *>(in), reinterpret_cast<const int8_t *>(in) + b.in_bytes);
    // Separate positions among the GEMMs and the additions, since the two are stored in vectors of
    // their own.
    size_t gi = 0, ai = 0;
    for (const GemmStep &st : f.steps) {
        std::vector<int8_t> next((size_t)st.N * st.M);
        if (!st.add) {
            const GemmLayer &l = *b.gemms[gi++];
            // Rows are packed, so the strides are the dimensions themselves; the output stride is
            // N when transposed. The 3, the shift and the -5 repeat what build() gave with_quant.
            Reference ref{1, 1, st.N, st.M, st.K, st.K, st.K, st.transposed ? st.N : st.M, st.transposed, cur.data(),
                          reinterpret_cast<const int8_t *>(l.wgt_buf->p), l.op.offset_vector, nullptr, 0,
                          true, 3, q_shift_of(st.K), -5};
            for (uint32_t n = 0; n < st.N; n++)
                for (uint32_t m = 0; m < st.M; m++) next[ref.out_index(0, n, m)] = ref.at(0, n, m);
        } else {
            const auto *w = reinterpret_cast<const int8_t *>(b.add_bufs[2 * ai++]->p);
            // The sum is formed as int and clamped afterwards: 100 + 60 gives 127, where 8-bit
            // arithmetic would wrap to -96.
            for (size_t i = 0; i < next.size(); i++) next[i] = (int8_t)std::clamp(cur[i] + w[i], -128, 127);
        }
        cur = std::move(next);
    }
    return std::vector<uint8_t>(cur.begin(), cur.end());
}

// GEMMs of one node and of several (rows split, rows and columns split,
// transposed), a GEMM into a GEMM and into an addition, an addition into a GEMM, linked on
// the first op's handle (or run as chains of their own, one after the other)
// under random calls. A run that returns 0 gives the bytes of the integer
// reference for the input bound at that time.
TEST_F(GemmSim, RandomCallSequencesOverGemmChains) {
    // The steps read add, N, K, M and optionally transposed. In the linked GEMMs N stays the same
    // and the M of one step is the K of the next, so the shapes fit as well as the sizes.
    const GemmForm forms[] = {
        {"rows split", {{false, 400, 16, 16}}, true},
        {"rows and columns split", {{false, 16, 4096, 32}}, true},
        {"transposed rows split", {{false, 400, 16, 16, true}}, true},
        {"gemm>gemm", {{false, 40, 32, 32}, {false, 40, 32, 16}}, true},
        {"gemm>gemm of split rows", {{false, 400, 16, 16}, {false, 400, 16, 16}}, true},
        {"gemm>add", {{false, 64, 32, 16}, {true, 64, 0, 16}}, true},
        {"add>gemm of split rows", {{true, 400, 0, 16}, {false, 400, 16, 32}}, true},
        {"gemm then gemm, unlinked", {{false, 400, 16, 16}, {false, 400, 16, 16}}, false},
    };
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    std::mt19937 g(0x6E3u);
    int refused_links = 0;
    // Shared by all forms and rounds, because the check at the end asks about the calls of the
    // whole test; a single round need not contain every kind.
    random_calls::Tally tally;
    for (const GemmForm &f : forms) {
        for (int round = 0; round < 5; round++) {
            SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
            GemmForms b;
            ASSERT_NO_FATAL_FAILURE(b.build(f, g, h_, ctx));
            random_calls::Subject s;
            for (size_t i = 0; i < b.hs.size(); i++) {
                // The first op opens a chain. When the form links, the later ones join it as
                // members, otherwise each opens a chain of its own.
                if (i == 0 || !f.link) s.chains.push_back(random_calls::Chain{b.hs[i], {}, {}, false});
                else s.chains.back().members.push_back(b.hs[i]);
                // Recorded in the chain that holds the op, next to its output size.
                s.chains.back().ops.push_back({b.types[i], b.out_bytes[i]});
            }
            refused_links += random_calls::link_or_split(s.chains);
            s.in = b.in, s.in_bytes = b.in_bytes;
            s.out = b.out, s.out_bytes = b.out_bytes.back();
            // Captures the form and its buffers by reference, which is sound because the subject
            // is used only within this round.
            s.want = [&](const uint8_t *in) { return gemm_form_reference(f, b, in); };
            // One more small GEMM, completed but given no context and not registered here, which
            // is handed to the sequence as the late op.
            GemmLayer late_l({4, 32}, {16, 32});
            late_l.allocate();
            kesu_hal_op_req req{};
            ASSERT_EQ(kesu_hal_get_req(&late_l.op, KESU_HAL_GEMM_SUPER, &req, h_, nullptr), HAL_SUCCESS);
            LowMem late_mem(req.static_mem_size);
            ASSERT_EQ(kesu_hal_op_init_legacy(&s.late, &late_l.op, KESU_HAL_GEMM_SUPER, late_mem.p, &req, nullptr, h_),
                      HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_op_init_complete(s.late, &late_l.op, KESU_HAL_GEMM_SUPER, &req, nullptr, 0),
                      HAL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(random_calls::run_sequence(s, g, 24, tally));
        }
    }
    // Checked once after all rounds, with the links that were refused taken into account.
    random_calls::expect_every_kind(tally, refused_links);
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// ---- Buffers at the top of the 4 GB the cores address ---------------------------------------

using v6_sim::Buf;
// A shape and the one buffer of its op that is placed at the top; the other two stay in low
// memory.
struct TopShape {
    const char *name;
    std::vector<uint32_t> in, w;
    Buf role;
};
// Lets the test framework print the name of a parameter instead of its raw bytes.
void PrintTo(const TopShape &t, std::ostream *os) { *os << t.name; }

class GemmAtTopSim : public GemmSim, public testing::WithParamInterface<TopShape> {};

// The input, the weights or the output of a GEMM (one node; rows split into
// repeated nodes) with its last byte at 0xFFFFFFFF gives the bytes of the op
// on low buffers, bound at init and by both re-binding entries; at the first
// 16-byte aligned place past the top (these buffers are whole 16-byte units)
// it is refused at each of them with a line.
TEST_P(GemmAtTopSim, ExactlyAtTheTopRunsAndPastIsRefused) {
    const TopShape sh = GetParam();
    const uint32_t K = sh.in.back(), M = sh.w[sh.w.size() - 2], N = sh.in[sh.in.size() - 2];
    const uint32_t rs = (K + 15) / 16 * 16, rso = (M + 15) / 16 * 16;
    // The order input, weights, output must match the values of Buf, because the role is used as
    // an index here and in the arrays own and t below.
    const size_t bytes[3] = {(size_t)N * rs, (size_t)M * rs, (size_t)N * rso};
    const size_t n = bytes[(int)sh.role];
    v6_sim::CoreSpaceTop top(n + 64);
    // Whether those pages are free depends on the host, so the test is skipped instead of failed
    // when they cannot be mapped.
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    // Two places 16 bytes apart: the first buffer's last byte is the last one below 4 GB, the
    // second has its final 16 bytes beyond it.
    auto *at_top = static_cast<uint8_t *>(top.ending(n)), *past = static_cast<uint8_t *>(top.ending(n, 16));
    LowMem ctx_mem(kesu_hal_get_ctx_mem_size(0));
    auto ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem.p);
    ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    std::uniform_int_distribution<int> small(-9, 9);
    // Seeds its own generator with the same number on each call, so the fresh layers further down
    // hold the same bytes as the first and can be compared with its output.
    auto make = [&](GemmLayer &l) {
        l.allocate(bytes[0], bytes[1], bytes[2]);
        std::mt19937 same(77);
        for (size_t i = 0; i < bytes[0]; i++) l.in_buf->p[i] = (uint8_t)(int8_t)small(same);
        for (size_t i = 0; i < bytes[1]; i++) l.wgt_buf->p[i] = (uint8_t)(int8_t)small(same);
        int q_shift = 2;
        for (uint32_t k = K; k > 1; k /= 4) q_shift++;
        l.with_quant(3, (int8_t)q_shift, -5);
    };
    GemmLayer l(sh.in, sh.w);
    make(l);
    std::unique_ptr<LowMem> mem;
    kesu_hal_t op = nullptr;
    ASSERT_NO_FATAL_FAILURE(register_op(l, ctx, mem, &op));
    std::memset(l.out_buf->p, 0x5A, bytes[2]);
    ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
    // The result on low buffers is what every later run is held against.
    const std::vector<uint8_t> want(l.out_buf->p, l.out_buf->p + bytes[2]);
    uint8_t *own[3] = {l.in_buf->p, l.wgt_buf->p, l.out_buf->p};
    uint8_t *mine = own[(int)sh.role];
    // Clears the top region and puts the role's bytes at the given place. An output has nothing to
    // copy; the fill is what shows bytes that were not written.
    auto stage = [&](uint8_t *to) {
        top.fill(0x5A);
        if (sh.role != Buf::Out) std::memcpy(to, mine, n);
    };

    std::string line;
    for (const bool through_reinit : {false, true}) {
        // The refusal is tried first, so the good binding after it also shows that the refused
        // call left the op usable.
        EXPECT_NE(v6_sim::rebind_one(op, sh.role, past, through_reinit, &line), HAL_SUCCESS) << "past the top";
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        stage(at_top);
        ASSERT_EQ(v6_sim::rebind_one(op, sh.role, at_top, through_reinit, &line), HAL_SUCCESS) << line;
        // Overwrites the low output, so that when only the input or weights have moved, the result
        // of an earlier run cannot pass for this one.
        std::memset(l.out_buf->p, 0xA5, bytes[2]);
        ASSERT_EQ(kesu_hal_process_legacy(op, nullptr), HAL_SUCCESS);
        const uint8_t *got = sh.role == Buf::Out ? at_top : l.out_buf->p;
        EXPECT_EQ(std::vector<uint8_t>(got, got + bytes[2]), want) << "re-bound to the top, reinit " << through_reinit;
        // Back to the low buffer, so that the second entry starts from the same state as the
        // first.
        ASSERT_EQ(v6_sim::rebind_one(op, sh.role, mine, through_reinit, &line), HAL_SUCCESS) << line;
    }

    // Fresh ops bound at init.
    for (uint8_t *place : {at_top, past}) {
        GemmLayer f(sh.in, sh.w);
        make(f);
        // Staged at the good place in both rounds; the place past the top needs no data, because
        // that op is refused before it could run.
        stage(at_top);
        kesu_hal_tensor_t *t[3] = {&f.in, &f.wgt, &f.out};
        // Set after make() has allocated, since it replaces the low address the tensor would
        // otherwise have.
        t[(int)sh.role]->data = place;
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(&f.op, KESU_HAL_GEMM_SUPER, &req, h_, nullptr), HAL_SUCCESS);
        auto fmem = std::make_unique<LowMem>(req.static_mem_size);
        kesu_hal_t fop = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&fop, &f.op, KESU_HAL_GEMM_SUPER, fmem->p, &req, nullptr, h_), HAL_SUCCESS);
        // Only completion is captured: the request and init are expected to succeed for both
        // places, and the address is refused here.
        testing::internal::CaptureStdout();
        const HAL_RESULT r = kesu_hal_op_init_complete(fop, &f.op, KESU_HAL_GEMM_SUPER, &req, nullptr, 0);
        line = testing::internal::GetCapturedStdout();
        if (place == past) {
            EXPECT_NE(r, HAL_SUCCESS) << "bound past the top at init";
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(r, HAL_SUCCESS) << line;
        ASSERT_EQ(kesu_hal_set_hal_ctx(fop, ctx), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_register(fop), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(fop, nullptr), HAL_SUCCESS);
        // The output is read from where the op was told to write it, which is the top region only
        // if the output is the buffer under test.
        const uint8_t *got = sh.role == Buf::Out ? at_top : f.out_buf->p;
        EXPECT_EQ(std::vector<uint8_t>(got, got + bytes[2]), want) << "bound at init to end at the top";
    }
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx), HAL_SUCCESS);
}

// The names go straight into the test names, so they must be unique and hold only letters, digits
// and underscores. M is 16 in each shape, so the outputs have no padding and can be compared
// whole.
const TopShape kTopShapes[] = {
    {"one_node_in", {4, 32}, {16, 32}, Buf::In},
    {"one_node_wgt", {4, 32}, {16, 32}, Buf::Wgt},
    {"one_node_out", {4, 32}, {16, 32}, Buf::Out},
    {"rows_split_in", {400, 16}, {16, 16}, Buf::In},
    {"rows_split_out", {400, 16}, {16, 16}, Buf::Out},
};
std::string top_name(const testing::TestParamInfo<TopShape> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Gemm, GemmAtTopSim, testing::ValuesIn(kTopShapes), top_name);

}  // namespace
}  // namespace hal_legacy::gemm_test
