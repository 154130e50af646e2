// The per-type offset walks of the offline path: worked examples, refusals,
// and coverage properties (the tiles the walk assigns cover the output exactly
// once, inside the buffer) over generated metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "hal_op_fixture.h"
#include "hal_test_util.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

// Most tests here follow one path: describe an op as metadata plus one hardware configuration per
// node, let Harness build and initialise it, then read the address records back through nodes_of.
// Before base addresses are set, those records hold offsets from zero, so expected values can be
// written as plain byte offsets.
class HalWalk : public FakeDriverTest {};

constexpr uint32_t GEMM = 2, CONV = 4, EW_ADD = 7;

// Lays out the variable part of a convolution record: the split information first, then one 32-bit
// compressed size per entry of comp directly behind it. The order matters because the walk has to
// find the sizes right after the structure. The second copy is skipped for an empty list, whose
// data pointer may be null.
std::vector<uint8_t> conv_body(const Conv_split_info &s, const std::vector<uint32_t> &comp = {}) {
    std::vector<uint8_t> b(sizeof(s) + 4 * comp.size());
    std::memcpy(b.data(), &s, sizeof(s));
    if (!comp.empty()) std::memcpy(b.data() + sizeof(s), comp.data(), 4 * comp.size());
    return b;
}

// The repeat argument is the count of extra runs, so 0 means the node covers one split and 2 means
// it covers three. Kernel count and bias enable are written by the extra callback, which works on
// the configuration itself.
mw::HwCfgSpec conv_node(uint8_t repeat = 0, bool bias = false, uint32_t num_kernels = 1) {
    mw::HwCfgSpec c;
    c.op_type = CONV;
    c.repeat_cnt = repeat;
    c.extra = [bias, num_kernels](Kesu_HW_Config_V6 *cfg, uint32_t) {
        kesu_cfg_field_set(cfg, KESU_CFG_num_kernels, num_kernels);
        if (bias) hw_cfg_set_bias_en(cfg);
    };
    return c;
}

// Wraps an existing callback instead of replacing it: the earlier one runs first, then bias is
// enabled, so settings made by the node's builder survive. The null check lets it take a
// specification that has no callback yet.
mw::HwCfgSpec with_bias(mw::HwCfgSpec c) {
    auto prev = c.extra;
    c.extra = [prev](Kesu_HW_Config_V6 *cfg, uint32_t i) {
        if (prev) prev(cfg, i);
        hw_cfg_set_bias_en(cfg);
    };
    return c;
}

// ---- Convolution ------------------------------------------------------------------

TEST_F(HalWalk, ConvolutionWeightAndBiasOffsetsPerOutputChannelSplit) {
    // Uncompressed weights step by kernel_size times channels, 9 * 16 = 144 bytes. Compressed ones
    // step by each size rounded up to 16: 100 becomes 112, 50 becomes 64, so the third node starts
    // at 112 + 64 = 176. The last size, 70, moves no offset. Bias steps by 16 channels of 4 bytes,
    // 64, in both cases.
    struct Case {
        const char *name;
        std::vector<uint32_t> comp;
        std::vector<uint32_t> wgt, bias;
    } cases[] = {
        {"uncompressed", {}, {0, 144, 288}, {0, 64, 128}},
        {"compressed 100, 50, 70", {100, 50, 70}, {0, 112, 176}, {0, 64, 128}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conv_split_info s{};
        // Split counts are stored minus one, so 2 here means three output channel splits, which
        // matches the three nodes of the op.
        s.num_out_chan_splits = 2;
        s.num_actv_splits = 0;
        s.conv_split_type = ACTV_SPLIT_ON_C_O;
        s.kernel_size = 9;
        s.num_out_chan_per_split = 16;
        mw::ConvMeta cm;
        // Bit 0x40 announces the compressed sizes and must agree with the body: it is set exactly
        // when conv_body appends a list.
        cm.flags6 = 0x02 | (c.comp.empty() ? 0 : 0x40);
        cm.body = conv_body(s, c.comp);
        mw::HalSpec hal;
        hal.ops.push_back(op_spec(KESU_HAL_CONVOLUTION_SUPER, {3}, {mw::encode_conv_meta(cm)},
                                  {conv_node(0, true), conv_node(0, true), conv_node(0, true)}));
        Harness h;
        h.build_all(hal);
        auto nodes = nodes_of(h.ops[0]);
        ASSERT_EQ(nodes.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(nodes[i]->weightAddr, c.wgt[i]) << i;
            EXPECT_EQ(nodes[i]->biasAddr, c.bias[i]) << i;
        }
    }
}

// With no split offsets to apply, the three nodes share offset 0 in input, output and weights.
// Completing the op then turns these zeros into the plain buffer addresses, which makes the two
// stages easy to tell apart.
TEST_F(HalWalk, ConvolutionWithoutSplitInformationUsesThePlainBuffers) {
    mw::ConvMeta cm;
    cm.flags4 = 0x08;      // incremental: alignment and incremental blocks follow
    // The 40 bytes hold two blocks, one from byte 0 and the other from byte 24; the offsets set
    // below must stay inside this size.
    cm.body.assign(40, 0);
    cm.align_info_offset = 0;
    cm.incrml_info_offset = 24;
    mw::HalSpec hal;
    hal.ops.push_back(op_spec(KESU_HAL_CONVOLUTION_SUPER, {3}, {mw::encode_conv_meta(cm)},
                              {conv_node(), conv_node(), conv_node()}));
    Harness h;
    h.build_all(hal);
    for (auto *n : nodes_of(h.ops[0])) {
        EXPECT_EQ(n->inputAddr, 0u);
        EXPECT_EQ(n->outputAddr, 0u);
        EXPECT_EQ(n->weightAddr, 0u);
        EXPECT_EQ(kesu_bits_get(n->flags, 6, 2), 1u) << "an incremental op's configurations change every frame";
    }
    // Completion adds the given bases to the stored offsets. As the offsets are 0, each node must
    // end up with exactly the base.
    ASSERT_EQ(kesu_hal_conv_init_complete(h.ops[0], 0x20000, 0x30000), HAL_SUCCESS);
    for (auto *n : nodes_of(h.ops[0])) {
        EXPECT_EQ(n->inputAddr, 0x20000u);
        EXPECT_EQ(n->outputAddr, 0x30000u);
    }
    EXPECT_EQ(h.ops[0]->op_info, nullptr) << "a fresh op has no first-frame mark";
    // The mark appears through reset, not through building or completing the op, hence the null
    // check before this call and the non-null check after it.
    ASSERT_EQ(kesu_hal_conv_reset(h.ops[0]), HAL_SUCCESS);
    EXPECT_NE(h.ops[0]->op_info, nullptr);
    // A host address at or above 4 GB is refused, never truncated.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kesu_hal_conv_init_complete(h.ops[0], 0x100000000ull, 0x30000), HAL_FAIL);
    testing::internal::GetCapturedStdout();
}

// Property: activation splits along rows (split types 1 to 3) tile each
// channel group's output exactly once, and each group's inputs follow the
// split offsets; repeated nodes cover r + 1 splits.
TEST_F(HalWalk, ConvolutionSplitsCoverTheOutputExactlyOnce) {
    // The fixed seed makes a failing iteration repeatable with the same standard library; the
    // iteration number in the trace then identifies the generated case.
    std::mt19937 rng(1234);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    for (int iter = 0; iter < 40; iter++) {
        SCOPED_TRACE(iter);
        const uint32_t type = pick(1, 3), groups = pick(1, 3), actv = pick(1, 5);
        const uint32_t rows1 = pick(1, 3), rows = pick(1, 3), row_bytes = 16;  // 16 channels of 8 bits
        Conv_split_info s{};
        s.conv_split_type = (uint8_t)type;
        s.num_out_chan_splits = (uint8_t)(groups - 1);
        s.num_actv_splits = (uint8_t)(actv - 1);
        // Xi has to equal the rows of the whole group, since it sets the distance from one channel
        // group to the next. With rows1 = 2, rows = 3 and actv = 3 it is 8, giving a group of 8 *
        // 16 = 128 bytes.
        s.Xi = (uint16_t)(rows1 + (actv - 1) * rows);
        // The first split may differ in height from the later ones, so each direction has two
        // steps: the one after split 0 and the one after any later split. For rows1 = 2 and rows =
        // 3 the output steps are 32 and 48, so splits start at bytes 0, 32 and 80.
        s.next_split_offset_out1 = rows1 * row_bytes;
        s.next_split_offset_out = rows * row_bytes;
        s.next_split_offset_in1 = rows1 * 32;
        s.next_split_offset_in = rows * 32;
        s.kernel_size = 1;
        s.num_out_chan_per_split = 16;
        mw::ConvMeta cm;
        cm.flags6 = 0x02;
        cm.body = conv_body(s);
        // Each group's splits in nodes of random repeat counts.
        std::vector<mw::HwCfgSpec> cfgs;
        std::vector<std::pair<uint32_t, uint32_t>> extent;  // per node: first split, splits covered
        for (uint32_t g = 0; g < groups; g++)
            for (uint32_t c = 0; c < actv;) {
                // Drawing between 1 and the splits still left guarantees progress and makes the
                // nodes of a group end exactly at its last split, so no node reaches into the next
                // group.
                const uint32_t cover = pick(1, actv - c);
                cfgs.push_back(conv_node((uint8_t)(cover - 1)));
                extent.push_back({c, cover});
                c += cover;
            }
        mw::HalSpec hal;
        hal.ops.push_back(op_spec(KESU_HAL_CONVOLUTION_SUPER, {(uint16_t)cfgs.size()}, {mw::encode_conv_meta(cm)},
                                  cfgs));
        Harness h;
        h.build_all(hal);
        auto nodes = nodes_of(h.ops[0]);
        ASSERT_EQ(nodes.size(), cfgs.size());
        const uint32_t group_bytes = s.Xi * row_bytes;
        // One counter per output byte across the groups. Each node adds 1 to the bytes it would
        // write, so after the walk a 0 is a gap and a 2 is an overlap.
        std::vector<int> hits(groups * group_bytes, 0);
        for (size_t i = 0; i < nodes.size(); i++) {
            const auto [first, cover] = extent[i];
            const uint32_t off = nodes[i]->outputAddr;
            // Only a node that starts at split 0 contains the odd-sized first split. With steps 32
            // and 48, a node covering splits 0 and 1 writes 80 bytes, and one covering splits 1
            // and 2 writes 96, from byte 32 to 128.
            const uint32_t size = (first == 0 ? s.next_split_offset_out1 : s.next_split_offset_out) +
                                  (cover - 1) * s.next_split_offset_out;
            // This must be a fatal assertion: the loop below indexes hits with these offsets and
            // would run past the vector if the test went on.
            ASSERT_LE((uint64_t)off + size, hits.size()) << "node " << i << " writes past the output";
            for (uint32_t b = off; b < off + size; b++) hits[b]++;
            // No group term appears here, because channel groups read the same input and differ in
            // weights and output. The output check below therefore removes the group with a
            // modulo, while the input is compared directly.
            const uint32_t in_expect =
                first == 0 ? 0 : s.next_split_offset_in1 + (first - 1) * s.next_split_offset_in;
            EXPECT_EQ(nodes[i]->inputAddr, in_expect) << "node " << i;
            EXPECT_EQ(off % group_bytes, first == 0 ? 0 : s.next_split_offset_out1 + (first - 1) * s.next_split_offset_out);
        }
        for (size_t b = 0; b < hits.size(); b++) ASSERT_EQ(hits[b], 1) << "output byte " << b;
    }
}

// ---- Element-wise ------------------------------------------------------------------

mw::ElemwiseMeta ew_meta(uint32_t n, uint32_t k, uint16_t n_max, uint16_t k_max, uint16_t p, uint8_t present) {
    mw::ElemwiseMeta m;
    m.n = n;
    m.k = k;
    m.n_max = n_max;
    m.k_max = k_max;
    // Upper limit of blocks one node may repeat over. The generator below uses the same value as p
    // to group blocks.
    m.max_jobs_per_cfg = p;
    // Mask of the sections that have nodes, plus two direction bits (0x08 and 0x10). The walk
    // relies on it to know which sections to place, so it must match the node list.
    m.flags1 = present;
    return m;
}

TEST_F(HalWalk, ElementwiseRowBlocksThenResidualRows) {
    // N = 10 in blocks of 4, K = K_max, P = 1, M1 (y) and M2: rows 0, 4, 8.
    const uint32_t S = 32;
    mw::HalSpec hal;
    // Bit 0x02 stands for the two full blocks at rows 0 and 4, and 0x20 for the residual block of
    // 10 - 2 * 4 = 2 rows at row 8. At a stride of 32 bytes the offsets are 0, 128 and 256.
    hal.ops.push_back(op_spec(KESU_HAL_ADD_SUPER, {3},
                              {mw::encode_elemwise_meta(ew_meta(10, 16, 4, 16, 1, 0x02 | 0x20))},
                              {node(EW_ADD, 4, 4, 16, 0, S, S, S), node(EW_ADD, 4, 4, 16, 0, S, S, S),
                               node(EW_ADD, 2, 2, 16, 0, S, S, S)}));
    Harness h;
    h.build_all(hal);
    auto nodes = nodes_of(h.ops[0]);
    const uint32_t rows[] = {0, 4, 8};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(nodes[i]->inputAddr, rows[i] * S);
        EXPECT_EQ(nodes[i]->outputAddr, rows[i] * S);
        EXPECT_EQ(nodes[i]->weightAddr, rows[i] * S);
        EXPECT_EQ(nodes[i]->biasAddr, 0u);
    }
}

// One node of the generated element-wise op: its first row and column, its
// block size and how many blocks it repeats over in which direction.
struct EwNode {
    uint32_t r0, c0, rows, cols, blocks;
    // True when the repeated blocks advance along the columns, false when they advance along the
    // rows. It decides which side of the covered rectangle is multiplied by blocks.
    bool x_dir;
};

// The model builder's order of sections, written out for the generator.
std::vector<EwNode> ew_layout(uint32_t n_max, uint32_t k_max, uint32_t p, uint32_t nf, uint32_t nr, uint32_t k0,
                              uint32_t kf, uint32_t kr, bool a_x, bool b_x, uint8_t *present) {
    std::vector<EwNode> v;
    // Full blocks are split into whole groups of p and a leftover: kf = 5 with p = 2 gives kg = 2
    // groups and kl = 1 block over. The same is done for rows with ng and nl.
    const uint32_t kg = kf / p, kl = kf % p, ng = nf / p, nl = nf % p;
    // Block columns start behind the leading k0 columns, so with k0 = 16 and k_max = 32 block 2
    // begins at column 80.
    auto col = [&](uint32_t j) { return k0 + j * k_max; };
    *present = 0;
    // Setting the bit together with pushing the node keeps mask and list in step: a section that
    // turns out empty leaves its bit clear.
    auto add = [&](uint8_t bit, EwNode e) {
        *present |= bit;
        v.push_back(e);
    };
    // The leading columns come first and are walked downwards: whole groups, then leftover blocks,
    // then the residual rows as a single block.
    if (k0) {
        for (uint32_t g = 0; g < ng; g++) add(0x01, {g * p * n_max, 0, n_max, k0, p, false});
        if (nl) add(0x01, {ng * p * n_max, 0, n_max, k0, nl, false});
        if (nr) add(0x01, {nf * n_max, 0, nr, k0, 1, false});
    }
    // Direction bits are set even if the section they describe ends up empty, as they state an
    // orientation and not the presence of nodes.
    if (a_x) *present |= 0x08;
    if (b_x) *present |= 0x10;
    if (a_x) {
        // Walking along the columns, each row of blocks emits its whole groups; the kl leftover
        // block columns stay for the next section.
        for (uint32_t i = 0; i < nf; i++)
            for (uint32_t g = 0; g < kg; g++) add(0x02, {i * n_max, col(g * p), n_max, k_max, p, true});
        if (b_x) {
            if (kl)
                for (uint32_t i = 0; i < nf; i++) add(0x04, {i * n_max, col(kg * p), n_max, k_max, kl, true});
        } else {
            // Leftover block columns walked downwards start with the short run. With nf = 3 and p
            // = 2, a node of one block sits at block row 0 and the group of two follows at block
            // row 1. Putting the group first would cover the same area but in an order that
            // disagrees with the walk.
            for (uint32_t t = 0; t < kl; t++) {
                if (nl) add(0x04, {0, col(kg * p + t), n_max, k_max, nl, false});
                for (uint32_t g = 0; g < ng; g++) add(0x04, {(nl + g * p) * n_max, col(kg * p + t), n_max, k_max, p, false});
            }
        }
    } else {
        // The mirrored case: each block column emits its whole row groups, and the nl leftover
        // block rows at the bottom stay for the section after it.
        for (uint32_t j = 0; j < kf; j++)
            for (uint32_t g = 0; g < ng; g++) add(0x02, {g * p * n_max, col(j), n_max, k_max, p, false});
        if (!b_x) {
            if (nl)
                for (uint32_t j = 0; j < kf; j++) add(0x04, {ng * p * n_max, col(j), n_max, k_max, nl, false});
        } else {
            for (uint32_t t = 0; t < nl; t++) {
                // Leftover rows lie below the ng whole groups. Inside each such row the short run
                // of kl blocks comes first, so the full groups start at block column kl and not at
                // 0.
                const uint32_t r = (ng * p + t) * n_max;
                if (kl) add(0x04, {r, col(0), n_max, k_max, kl, true});
                for (uint32_t g = 0; g < kg; g++) add(0x04, {r, col(kl + g * p), n_max, k_max, p, true});
            }
        }
    }
    // Residual rows form a strip below the full blocks and run along the columns whatever a_x and
    // b_x say, again with the short run first.
    if (nr) {
        if (kl) add(0x20, {nf * n_max, col(0), nr, k_max, kl, true});
        for (uint32_t g = 0; g < kg; g++) add(0x20, {nf * n_max, col(kl + g * p), nr, k_max, p, true});
    }
    // Residual columns form the right-hand strip, walked downwards with the short run first. The
    // corner where both residues meet has its own bit, 0x80, and is a single block.
    if (kr) {
        if (nl) add(0x40, {0, col(kf), n_max, kr, nl, false});
        for (uint32_t g = 0; g < ng; g++) add(0x40, {(nl + g * p) * n_max, col(kf), n_max, kr, p, false});
        if (nr) add(0x80, {nf * n_max, col(kf), nr, kr, 1, false});
    }
    return v;
}

TEST_F(HalWalk, ElementwiseBlocksCoverTheOperandExactlyOnce) {
    std::mt19937 rng(99);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    int tried = 0;
    // The iteration limit bounds the loop, since combinations that are empty or too long are
    // skipped without counting as tried.
    for (int iter = 0; tried < 60 && iter < 1000; iter++) {
        const uint32_t n_max = 2 * pick(1, 2), k_max = 16 * pick(1, 2), p = pick(1, 3);
        // Residues stay below a full block, otherwise they would form another one: nr is at most
        // n_max - 1 and kr is even and at most k_max - 2.
        const uint32_t nf = pick(0, 4), nr = pick(0, n_max - 1), kf = pick(0, 4), kr = 2 * pick(0, k_max / 2 - 1);
        const uint32_t k0 = pick(0, 1) ? 16 : 0;
        const bool a_x = pick(0, 1), b_x = pick(0, 1);
        const uint32_t N = nf * n_max + nr, K = k0 + kf * k_max + kr;
        if (N == 0 || K == 0) continue;
        uint8_t present = 0;
        auto layout = ew_layout(n_max, k_max, p, nf, nr, k0, kf, kr, a_x, b_x, &present);
        if (layout.empty() || layout.size() > 200) continue;
        tried++;
        SCOPED_TRACE(testing::Message() << "N " << N << " K " << K << " n_max " << n_max << " k_max " << k_max
                                        << " P " << p << " k0 " << k0 << " a_x " << a_x << " b_x " << b_x);
        // The stride is K rounded up to 16, so K = 18 gives 32. As it is never below K, dividing
        // an offset by S yields the row and the remainder yields the column without ambiguity.
        const uint32_t S = (K + 15) / 16 * 16;
        std::vector<mw::HwCfgSpec> cfgs;
        for (const EwNode &e : layout) {
            cfgs.push_back(with_bias(node(EW_ADD, e.rows, 2, e.cols, (uint8_t)(e.blocks - 1), S, S, S)));
        }
        mw::HalSpec hal;
        hal.ops.push_back(op_spec(KESU_HAL_ADD_SUPER, {(uint16_t)cfgs.size()},
                                  {mw::encode_elemwise_meta(ew_meta(N, K, (uint16_t)n_max, (uint16_t)k_max,
                                                                    (uint16_t)p, present))},
                                  cfgs));
        Harness h;
        h.build_all(hal);
        // A fatal assertion inside a helper leaves just that helper, so the test has to stop here
        // itself before it uses an op that was not built.
        if (HasFatalFailure()) return;
        auto nodes = nodes_of(h.ops[0]);
        ASSERT_EQ(nodes.size(), layout.size());
        std::vector<int> hits((size_t)N * K, 0);
        for (size_t i = 0; i < nodes.size(); i++) {
            const EwNode &e = layout[i];
            const uint32_t out = nodes[i]->outputAddr, r0 = out / S, c0 = out % S;
            EXPECT_EQ(nodes[i]->inputAddr, out);
            EXPECT_EQ(nodes[i]->weightAddr, r0 * S + c0) << "a full weight matrix";
            // Bias has one 4-byte value per column and does not depend on the row: a node starting
            // at column 16 reads from byte 64.
            EXPECT_EQ(nodes[i]->biasAddr, c0 * 4);
            // Repeats stretch the rectangle in one direction only. A 4 by 16 node with three
            // blocks covers 4 by 48 along the columns, or 12 by 16 along the rows.
            const uint32_t rows = e.x_dir ? e.rows : e.rows * e.blocks;
            const uint32_t cols = e.x_dir ? e.cols * e.blocks : e.cols;
            ASSERT_LE(r0 + rows, N) << "node " << i;
            // Without this check a node running past the last column would be counted in the start
            // of the next row, because hits is packed by K and not by S.
            ASSERT_LE(c0 + cols, K) << "node " << i;
            for (uint32_t r = r0; r < r0 + rows; r++)
                for (uint32_t c = c0; c < c0 + cols; c++) hits[(size_t)r * K + c]++;
        }
        for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i], 1) << "row " << i / K << " col " << i % K;
    }
    // Guards the property itself: if the generator came to skip most combinations, the loop would
    // pass after testing very little.
    EXPECT_GE(tried, 60);
}

// ---- GEMM --------------------------------------------------------------------------

TEST(HalGemm, TileOffsets) {
    // The offset is the sum of the tiles before position batch * splits + split. Split 2 of batch
    // 1 with three splits is position 5, so the first five tiles count, 150. Position 0 sums
    // nothing, even with a split count of 999 that is far larger than this array.
    const uint32_t tiles[] = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(calc_tile_offset(2, 1, 3, tiles), 10u + 20 + 30 + 40 + 50);
    EXPECT_EQ(calc_tile_offset(0, 0, 3, tiles), 0u);
    EXPECT_EQ(calc_tile_offset(0, 0, 999, tiles), 0u);
    EXPECT_EQ(calc_tile_offset(1, 0, 2, tiles), 10u);
    EXPECT_EQ(calc_tile_offset(0, 2, 2, tiles), 100u);
}

// The repeat count of 2 stands for the two further batches and not for more rows. The second node
// therefore starts just one row split later, at 4 * 64 = 256 in the input and 4 * 32 = 128 in the
// output, while the weights stay at 0.
TEST_F(HalWalk, GemmRepeatsAcrossBatchesOneNodePerRowSplit) {
    // B = 3, one weight split, two row splits of 4 rows: one node each, counted
    // for the three batches.
    const uint32_t S_in = 64, S_out = 32;
    mw::GemmMeta g;
    g.flags = 1;
    g.b = 3;
    g.n = 8;
    g.m = 16;
    g.k = 64;
    g.n_splits = 2;
    mw::HalSpec hal;
    hal.ops.push_back(op_spec(KESU_HAL_GEMM_SUPER, {2}, {mw::encode_gemm_meta(g)},
                              {node(GEMM, 4, 16, 64, 2, S_in, 64, S_out), node(GEMM, 4, 16, 64, 2, S_in, 64, S_out)}));
    Harness h;
    h.build_all(hal);
    auto nodes = nodes_of(h.ops[0]);
    EXPECT_EQ(nodes[0]->inputAddr, 0u);
    EXPECT_EQ(nodes[0]->outputAddr, 0u);
    EXPECT_EQ(nodes[1]->inputAddr, 4 * S_in);
    EXPECT_EQ(nodes[1]->outputAddr, 4 * S_out);
    EXPECT_EQ(nodes[1]->weightAddr, 0u);
}

struct GemmRefusal {
    const char *name;
    mw::GemmMeta meta;
    std::vector<mw::HwCfgSpec> cfgs;
};

TEST_F(HalWalk, GemmAndElementwiseRefusals) {
    mw::GemmMeta base;
    base.b = 1;
    base.n = 2;
    base.m = 2;
    base.k = 2;
    mw::GemmMeta type0_no_tiles = base;  // split type 0 without a tile per weight batch
    mw::GemmMeta type0_few_tiles = base;
    // Three weight batches with one split each need three tiles, but the next line supplies two.
    type0_few_tiles.b_wgt = 3;
    type0_few_tiles.tile_sizes = {16, 16};
    mw::GemmMeta no_wgt_batches = base;
    no_wgt_batches.b_wgt = 0;
    // Selects split type 2, so the refusal comes from the missing weight batches and not from the
    // tile check of type 0.
    no_wgt_batches.flags = 2;
    mw::GemmMeta type1 = base;
    type1.flags = 1;
    struct Case {
        const char *name;
        mw::HalOpSpec op;
    } cases[] = {
        {"GEMM split type 0 without tiles",
         op_spec(KESU_HAL_GEMM_SUPER, {1}, {mw::encode_gemm_meta(type0_no_tiles)}, {node(GEMM, 2, 2, 2)})},
        {"GEMM split type 0 with fewer tiles than weight batches",
         op_spec(KESU_HAL_GEMM_SUPER, {1}, {mw::encode_gemm_meta(type0_few_tiles)}, {node(GEMM, 2, 2, 2)})},
        {"GEMM without weight batches",
         op_spec(KESU_HAL_GEMM_SUPER, {1}, {mw::encode_gemm_meta(no_wgt_batches)}, {node(GEMM, 2, 2, 2)})},
        {"GEMM split type 1 whose split has no rows",
         op_spec(KESU_HAL_GEMM_SUPER, {1}, {mw::encode_gemm_meta(type1)}, {node(GEMM, 2, 0, 2)})},
        {"element-wise K_max 0",
         op_spec(KESU_HAL_ADD_SUPER, {1}, {mw::encode_elemwise_meta(ew_meta(2, 2, 2, 0, 1, 2))}, {node(EW_ADD, 2, 2, 2)})},
        {"element-wise N_max 0",
         op_spec(KESU_HAL_MUL_SUPER, {1}, {mw::encode_elemwise_meta(ew_meta(2, 2, 0, 2, 1, 2))}, {node(EW_ADD, 2, 2, 2)})},
        {"element-wise max_jobs_per_cfg 0",
         op_spec(KESU_HAL_SUB_SUPER, {1}, {mw::encode_elemwise_meta(ew_meta(2, 2, 2, 2, 0, 2))}, {node(EW_ADD, 2, 2, 2)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        // Refusal has a fixed form: this status, exactly one error line, and an output pointer
        // that keeps its null value. A new Harness per case keeps the cases independent.
        EXPECT_EQ(h.init_only_op(c.op, &op, &out), HAL_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(count_err_lines(out), 1) << out;
        EXPECT_EQ(op, nullptr);
    }
}

TEST_F(HalWalk, ElementwiseNodesLeftWithoutOffsetsAreRefused) {
    // Two nodes, but the sections place only one.
    mw::HalSpec hal;
    // N = 2 with N_max = 2 and K = 16 with K_max = 16 make one full block, so the second node is
    // never reached. The metadata is valid in itself, which is why the status is HAL_FAIL and not
    // the unsupported-parameter code of the refusals above.
    hal.ops.push_back(op_spec(KESU_HAL_ADD_SUPER, {2}, {mw::encode_elemwise_meta(ew_meta(2, 16, 2, 16, 1, 0x02))},
                              {node(EW_ADD, 2, 2, 16), node(EW_ADD, 2, 2, 16)}));
    Harness h;
    // Building and initialising are separate steps here because the initialisation is expected to
    // fail and its output must be captured.
    h.build(hal);
    kesu_hal_client_op_list *op = nullptr;
    const std::string out = capture_stdout([&] { EXPECT_EQ(h.init_op(0, &op), HAL_FAIL); });
    EXPECT_NE(out.find("ERR update_virt_addr_matrix_op(): Unable to update address for virtual_addr_info of all "
                       "the jobs"),
              std::string::npos)
        << out;
}

// Generated GEMM ops of each split type: every node's output tile, decoded
// from its offset, lies inside the output, and together they cover it exactly
// once; inputs, weights and biases agree with the tile.
struct GemmGen {
    uint32_t split_type;
    bool trans;
    // M_l is the number of output columns per weight split, so M is M_l times splits. N is not
    // chosen but summed from the row blocks.
    uint32_t B, N, M, M_l, splits;
    std::vector<uint32_t> tiles;
    std::vector<mw::HwCfgSpec> cfgs;
    struct Ext {
        // What a node should cover: rows with its repeats included, the batches it spans, and the
        // weight split that fixes its columns. The list runs parallel to cfgs, so both must be
        // pushed together.
        uint32_t rows, batches, split;
    };
    std::vector<Ext> ext;
};

TEST_F(HalWalk, GemmTilesCoverTheOutputExactlyOnce) {
    std::mt19937 rng(7);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const uint32_t K = 32;
    for (int iter = 0; iter < 60; iter++) {
        GemmGen g;
        // Takes the types in turn, so 0, 1 and the pair 2 or 3 get 20 of the 60 iterations each.
        g.split_type = iter % 3 == 0 ? 0 : iter % 3 == 1 ? 1 : 2 + pick(0, 1);
        g.trans = g.split_type >= 2 && pick(0, 1);
        g.M_l = 16 * pick(1, 2);
        g.splits = pick(1, 3);
        g.M = g.M_l * g.splits;
        // For type 1 the value 300 exceeds the 256 batches that one node can count with an 8-bit
        // repeat field, which forces the batches onto two nodes.
        g.B = g.split_type == 1 ? std::vector<uint32_t>{1, 2, 3, 5, 300}[pick(0, 4)] : pick(1, 3);
        SCOPED_TRACE(testing::Message() << "split type " << g.split_type << " trans " << g.trans << " B " << g.B
                                        << " splits " << g.splits);
        // Row blocks: (rows, repeat) pairs; type 1 uses one node of N_l rows per row split.
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        g.N = 0;
        const uint32_t nblocks = pick(1, 3);
        for (uint32_t i = 0; i < nblocks; i++) {
            // With a transposed output the rows run along an output row, so a row position is also
            // a byte position there. Blocks of 16 keep these at multiples of 16.
            const uint32_t rows = g.trans ? 16 : 2 * pick(1, 3);
            // Type 1 uses the repeat count for batches, so its row blocks must not repeat as well.
            const uint32_t rep = g.split_type == 1 ? 0 : pick(0, 2);
            blocks.push_back({rows, rep});
            g.N += rows * (rep + 1);
        }
        const uint32_t out_w = g.trans ? g.N : g.M;  // bytes of one output row (8-bit)
        auto gemm_node = [&](uint32_t rows, uint32_t rep) {
            // The nodes transpose their output exactly when the record says so.
            mw::HwCfgSpec c = with_bias(node(GEMM, rows, g.M_l, K, (uint8_t)rep, K, K, out_w));
            auto prev = c.extra;
            // Copied into a local because a lambda cannot capture a structure member by name, and
            // the callback should not depend on g.
            const uint32_t trans = g.trans;
            c.extra = [prev, trans](Kesu_HW_Config_V6 *cfg, uint32_t i) {
                if (prev) prev(cfg, i);
                kesu_cfg_field_set(cfg, KESU_CFG_gemm_out_tran, trans);
            };
            return c;
        };
        if (g.split_type == 0) {
            // Each tile holds its split's weights (M_l rows of K 8-bit samples).
            for (uint32_t s = 0; s < g.splits; s++) g.tiles.push_back(g.M_l * K);
            // Node order is part of what the walk expects. Type 0 goes batch, weight split, row
            // block; type 1 goes split, row block, batches; types 2 and 3 go split, batch, row
            // block.
            for (uint32_t b = 0; b < g.B; b++)
                for (uint32_t s = 0; s < g.splits; s++)
                    for (auto [rows, rep] : blocks) {
                        g.cfgs.push_back(gemm_node(rows, rep));
                        g.ext.push_back({rows * (rep + 1), 1, s});
                    }
        } else if (g.split_type == 1) {
            for (uint32_t s = 0; s < g.splits; s++)
                for (auto [rows, rep] : blocks) {
                    (void)rep;
                    uint32_t left = g.B;
                    for (bool first = true; left > 0; first = false) {
                        // The odd part comes first: 300 batches become a node of 44 and then one
                        // of 256. When B is a multiple of 256 the remainder is 0 and the first
                        // node takes a full 256.
                        const uint32_t cnt = first && g.B % 256 ? g.B % 256 : 256;
                        g.cfgs.push_back(gemm_node(rows, cnt - 1));
                        g.ext.push_back({rows, cnt, s});
                        left -= cnt;
                    }
                }
        } else {
            for (uint32_t s = 0; s < g.splits; s++)
                for (uint32_t b = 0; b < g.B; b++)
                    for (auto [rows, rep] : blocks) {
                        g.cfgs.push_back(gemm_node(rows, rep));
                        g.ext.push_back({rows * (rep + 1), 1, s});
                    }
        }
        mw::GemmMeta meta;
        // The split type sits in the low two bits and the transposed output in bit 2.
        meta.flags = (uint8_t)(g.split_type | (g.trans ? 4 : 0));
        meta.b = g.B;
        meta.n = g.N;
        meta.m = g.M;
        meta.k = K;
        meta.b_wgt = 1;
        meta.m_splits = (uint16_t)g.splits;
        meta.n_splits = (uint16_t)blocks.size();
        meta.tile_sizes = g.tiles;
        mw::HalSpec hal;
        hal.ops.push_back(
            op_spec(KESU_HAL_GEMM_SUPER, {(uint16_t)g.cfgs.size()}, {mw::encode_gemm_meta(meta)}, g.cfgs));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        auto nodes = nodes_of(h.ops[0]);
        ASSERT_EQ(nodes.size(), g.cfgs.size());
        const uint64_t batch_bytes = (uint64_t)g.N * g.M;
        std::vector<int> hits(g.B * batch_bytes, 0);
        for (size_t i = 0; i < nodes.size(); i++) {
            SCOPED_TRACE(i);
            const auto &e = g.ext[i];
            const uint64_t o = nodes[i]->outputAddr;
            // Decodes the tile from the offset alone. With N = 10, M = 32 and no transpose, a
            // batch has 320 bytes, so offset 400 is batch 1, remainder 80, row 2, column 16.
            // Transposed with N = 48, remainder 784 is column 16 (784 / 48) and row 16 (784 % 48).
            const uint64_t b = o / batch_bytes, rem = o % batch_bytes;
            const uint64_t row = g.trans ? rem % out_w : rem / out_w;  // in N
            const uint64_t colm = g.trans ? rem / out_w : rem % out_w;  // in M
            ASSERT_LE(b + e.batches, g.B);
            ASSERT_LE(row + e.rows, g.N);
            ASSERT_LE(colm + g.M_l, g.M);
            // Exact coverage alone would also accept two weight splits swapped with each other;
            // this ties the columns to the split whose weights the node uses.
            EXPECT_EQ(colm, (uint64_t)e.split * g.M_l) << "weight split's output columns";
            for (uint64_t bb = b; bb < b + e.batches; bb++)
                for (uint64_t r = row; r < row + e.rows; r++)
                    for (uint64_t m = colm; m < colm + g.M_l; m++)
                        hits[bb * batch_bytes + (g.trans ? m * out_w + r : r * out_w + m)]++;
            EXPECT_EQ(nodes[i]->inputAddr, (g.B > 1 ? b * g.N * K : 0) + row * K);
            uint64_t w = (uint64_t)e.split * g.M_l * K;
            // The generated tiles are equal in size, so this gives the same value as the line
            // above; it is computed through the tile list because that is the source type 0 uses.
            if (g.split_type == 0) w = calc_tile_offset(e.split, 0, g.splits, g.tiles.data());
            EXPECT_EQ(nodes[i]->weightAddr, w);
            // Type 0 carries the bias on from batch to batch.
            const uint64_t bias_pos = g.split_type == 0 ? b * g.splits + e.split : e.split;
            EXPECT_EQ(nodes[i]->biasAddr, bias_pos * g.M_l * 4);
        }
        for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i], 1) << "output byte " << i;
    }
}

// ---- Softmax and layer norm ---------------------------------------------------------

TEST_F(HalWalk, LayerNormCursorsMoveByGroupAndWorkInPlace) {
    const uint32_t S_in = 64, S_out = 48;
    mw::LayerNormMeta ln;
    ln.n = 8;
    ln.k = 16;
    ln.flags = 2u << 1;  // two column nodes
    mw::HalSpec hal;
    // Six nodes form two groups of four rows, each with one node over the full 16 columns followed
    // by two column nodes of 8. Their strides must be given as the walk derives the group step
    // from them.
    hal.ops.push_back(op_spec(KESU_HAL_LAYERNORM, {6}, {mw::encode_layernorm_meta(ln)},
                              {node(EW_ADD, 4, 4, 16, 0, S_in, 0, S_out), node(EW_ADD, 4, 4, 8, 0, 0, 0, S_out),
                               node(EW_ADD, 4, 4, 8, 0, 0, 0, S_out), node(EW_ADD, 4, 4, 16, 0, S_in, 0, S_out),
                               node(EW_ADD, 4, 4, 8, 0, 0, 0, S_out), node(EW_ADD, 4, 4, 8, 0, 0, 0, S_out)}));
    Harness h;
    h.build_all(hal);
    const uint64_t in = 0x10000, out = 0x20000, beta = 0x30000, gamma = 0x40000;
    ASSERT_EQ(kesu_hal_softmax_layernorm_setio(h.ops[0], h.ops[0]->job_set, in, out, beta, gamma), HAL_SUCCESS);
    auto n = nodes_of(h.ops[0]);
    struct Expect {
        uint64_t in, out, bias, pp;
    } expect[] = {
        {in, out, 0, 0},
        {out, out, beta, gamma},
        {out + 8, out + 8, beta + 32, gamma + 32},
        {in + 4 * S_in, out + 4 * S_out, 0, 0},
        {out + 4 * S_out, out + 4 * S_out, beta, gamma},
        {out + 4 * S_out + 8, out + 4 * S_out + 8, beta + 32, gamma + 32},
    };
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(n[i]->inputAddr, expect[i].in);
        EXPECT_EQ(n[i]->outputAddr, expect[i].out);
        EXPECT_EQ(n[i]->biasAddr, expect[i].bias);
        EXPECT_EQ(n[i]->batchNormParamAddr, expect[i].pp);
    }
    EXPECT_EQ(h.ops[0]->in_tensor_data, in);
    EXPECT_EQ(h.ops[0]->out_tensor_data, out);
    EXPECT_EQ(kesu_hal_softmax_layernorm_get_num_k_jobs(h.ops[0]), 2u);

    // A misaligned beta is refused after the buffers are written.
    const std::string o = capture_stdout([&] {
        // 0x30010 is a multiple of 16, which is not enough for this check. The message prints both
        // addresses in hexadecimal.
        EXPECT_EQ(kesu_hal_softmax_layernorm_setio(h.ops[0], h.ops[0]->job_set, in, out, beta + 16, gamma), HAL_FAIL);
    });
    EXPECT_NE(o.find("ERR Invalid Bias or PP address [30010, 40000]"), std::string::npos) << o;
}

TEST(HalVirtAddrs, UpdateKeepsAddressesGivenAsZero) {
    kesu_config_virt_addr_info_t rec{};
    rec.inputAddr = 0x100;
    rec.weightAddr = 0x200;
    rec.biasAddr = 0x40;
    // Zero means keep the old value, so the arguments for input and bias leave 0x100 and 0x40 in
    // place while weight, output and the last address are replaced. An address of 0 therefore
    // cannot be set through this call.
    ASSERT_EQ(kesu_hal_update_virt_addrs(&rec, 0, 0x300, 0x400, 0, 0x60), HAL_SUCCESS);
    EXPECT_EQ(rec.inputAddr, 0x100u);
    EXPECT_EQ(rec.weightAddr, 0x300u);
    EXPECT_EQ(rec.outputAddr, 0x400u);
    EXPECT_EQ(rec.biasAddr, 0x40u);
    EXPECT_EQ(rec.batchNormParamAddr, 0x60u);
    testing::internal::CaptureStdout();
    // The first address needs 33 bits. Storing its low half would write 0, so the check after the
    // call shows that the record keeps 0x100.
    EXPECT_EQ(kesu_hal_update_virt_addrs(&rec, 0x100000000ull, 0, 0, 0, 0), HAL_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.inputAddr, 0x100u) << "never truncated";
}

}  // namespace

namespace {

// ---- Unified-buffer and scratch flags ------------------------------------------------

struct SbFlags {
    // The case tables fill this by position, so changing the order of the fields silently changes
    // what the expected rows mean.
    uint32_t rd, wgt_rd, wr, clear, affinity;
};

SbFlags sb_flags(const Kesu_HW_Config_V6 *cfg) {
    return {field(cfg, KESU_CFG_scratch_buf_rd_en), field(cfg, KESU_CFG_scratch_buf_wgt_rd_en),
            field(cfg, KESU_CFG_scratch_buf_wr_en), field(cfg, KESU_CFG_scratch_buf_clear),
            field(cfg, KESU_CFG_affinity)};
}

void expect_flags(const Kesu_HW_Config_V6 *cfg, SbFlags e) {
    const SbFlags f = sb_flags(cfg);
    EXPECT_EQ(f.rd, e.rd);
    EXPECT_EQ(f.wgt_rd, e.wgt_rd);
    EXPECT_EQ(f.wr, e.wr);
    EXPECT_EQ(f.clear, e.clear);
    EXPECT_EQ(f.affinity, e.affinity);
}

TEST_F(HalWalk, ScratchFlagsOfElementwiseOpsOnTheUnifiedBuffer) {
    struct Case {
        const char *name;
        uint8_t layer_type;
        uint8_t flags0;  // is_wgt_scalar at bit 1
        SbFlags node;
    } cases[] = {
        {"ADD reads its input from the scratch buffer", KESU_HAL_ADD_SUPER, 0, {1, 0, 1, 0, 1}},
        {"SUB with a matrix second operand swaps the operands", KESU_HAL_SUB_SUPER, 0, {0, 1, 1, 0, 1}},
        {"SUB with a scalar second operand keeps them", KESU_HAL_SUB_SUPER, 0x02, {1, 0, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test body, so the fake driver's state is reset by hand between them.
        fake::reset();
        // N = 4 with N_max = 2 gives two blocks, so the sections place two of the three nodes. The
        // third is the clearing node and needs no offsets, unlike the surplus node that is refused
        // in the earlier test.
        mw::ElemwiseMeta em = ew_meta(4, 16, 2, 16, 1, 0x02);
        em.flags0 = c.flags0;
        mw::HalOpSpec op = op_spec(c.layer_type, {3}, {mw::encode_elemwise_meta(em)},
                                   {node(EW_ADD, 2, 2, 16, 0, 16, 16, 16), node(EW_ADD, 2, 2, 16, 0, 16, 16, 16),
                                    node(EW_ADD, 2, 2, 16)});
        op.ubuf_bits[0] = 0x01;         // input 0 from the scratch buffer
        op.ubuf_bits[1] = 0x10;         // output 0 to it
        op.ubuf_bits[2] = 0x30 | 0x40;  // ubuf layer type 3, last node only clears
        mw::HalSpec hal;
        hal.ops.push_back(op);
        Harness h;
        h.build_all(hal);
        auto n = nodes_of(h.ops[0]);
        ASSERT_EQ(n.size(), 3u);
        expect_flags(n[0]->config_ptr, c.node);
        expect_flags(n[1]->config_ptr, c.node);
        // The clearing node neither reads nor writes the buffer, but it carries the same affinity
        // value as the working nodes.
        expect_flags(n[2]->config_ptr, {0, 0, 0, 1, 1});
        EXPECT_EQ(field(n[0]->config_ptr, KESU_CFG_full_offload), 1u);
        EXPECT_EQ(field(n[2]->config_ptr, KESU_CFG_arb_lock_en), 1u);
        EXPECT_EQ(n[1]->outputAddr, 2u * 16) << "the walk placed the two working nodes";
    }
}

TEST_F(HalWalk, ScratchFlagsOfSoftmaxGroups) {
    mw::HalOpSpec op = op_spec(KESU_HAL_SOFTMAX, {4}, {mw::encode_softmax_meta()},
                               {node(EW_ADD, 2, 2, 16), node(EW_ADD, 2, 2, 16), node(EW_ADD, 2, 2, 16),
                                node(EW_ADD, 2, 2, 16)});
    op.ubuf_bits[0] = 0x01;  // the row node reads the input from the scratch buffer
    set_ubuf_layer_type(&op, 1);
    mw::HalSpec hal;
    hal.ops.push_back(op);
    Harness h;
    h.build_all(hal);
    auto n = nodes_of(h.ops[0]);
    for (size_t i = 0; i < n.size(); i++) {
        SCOPED_TRACE(i);
        // The four nodes are two groups of two, and the first of each group reads the input, hence
        // the even indices. No output bit is set in the op, so the write flag stays 0 throughout.
        EXPECT_EQ(field(n[i]->config_ptr, KESU_CFG_scratch_buf_rd_en), i % 2 == 0 ? 1u : 0u);
        EXPECT_EQ(field(n[i]->config_ptr, KESU_CFG_scratch_buf_wr_en), 0u);
    }
    EXPECT_EQ(field(n[0]->config_ptr, KESU_CFG_full_offload), 1u);
}

// Split type 5: the first node of a group writes where it reads; the others
// use the plain buffers.
TEST_F(HalWalk, ConvolutionGlobalPoolSplitsWriteInPlaceFirst) {
    Conv_split_info s{};
    s.conv_split_type = ACTV_SPLIT_GLOBAL_AVG_POOL;
    s.num_actv_splits = 1;  // three nodes per group
    // Nonzero steps are given on purpose of contrast: had the walk applied them, the later nodes
    // would not sit exactly at the buffer addresses checked below.
    s.next_split_offset_in1 = 64;
    s.next_split_offset_in = 32;
    s.Xi = 4;
    mw::ConvMeta cm;
    cm.flags6 = 0x02;
    cm.body = conv_body(s);
    mw::HalSpec hal;
    hal.ops.push_back(op_spec(KESU_HAL_GLOBAL_AVERAGE_POOL, {3}, {mw::encode_conv_meta(cm)},
                              {conv_node(), conv_node(), conv_node()}));
    Harness h;
    h.build_all(hal);
    ASSERT_EQ(kesu_hal_conv_init_complete(h.ops[0], 0x10000, 0x20000), HAL_SUCCESS);
    auto n = nodes_of(h.ops[0]);
    EXPECT_EQ(n[0]->inputAddr, 0x10000u);
    // The output equals the input base, so completion must not add the output base to this node as
    // it does to the other two.
    EXPECT_EQ(n[0]->outputAddr, 0x10000u);
    for (int i = 1; i < 3; i++) {
        EXPECT_EQ(n[i]->inputAddr, 0x10000u);
        EXPECT_EQ(n[i]->outputAddr, 0x20000u);
    }
}

}  // namespace

namespace {

// Split type 6: three X splits per row, two rows. Inside a row the X-split
// block's offsets apply (the first split's step, then the later ones'); the
// last split of a row moves to the next row by the split information's step.
TEST_F(HalWalk, ConvolutionXYSplitsWorkedByHand) {
    Conv_split_info s{};
    s.conv_split_type = ACTV_SPLIT_ON_X_Y;
    s.num_actv_splits = 5;  // six nodes
    s.next_split_offset_in1 = 0x1000;
    s.next_split_offset_in = 0x2000;
    s.next_split_offset_out1 = 0x100;
    s.next_split_offset_out = 0x200;
    Conv_XY_split_Xsplit_info x{};
    // The low byte holds the split count and the bits above it the first output step, which is why
    // that step has no field of its own below.
    x.num_splits_word = 3u | (0x30u << 8);  // three splits, first step out 0x30
    x.next_split_offset_in1 = 0x10;
    x.next_split_offset_in = 0x20;
    x.next_split_offset_out = 0x40;
    // The X-split block must follow the split information without a gap, the same place where the
    // compressed sizes go in conv_body.
    std::vector<uint8_t> body(sizeof(s) + sizeof(x));
    std::memcpy(body.data(), &s, sizeof(s));
    std::memcpy(body.data() + sizeof(s), &x, sizeof(x));
    mw::ConvMeta cm;
    cm.flags6 = 0x02;
    cm.body = body;
    mw::HalSpec hal;
    hal.ops.push_back(op_spec(KESU_HAL_CONVOLUTION_SUPER, {6}, {mw::encode_conv_meta(cm)},
                              std::vector<mw::HwCfgSpec>(6, conv_node())));
    Harness h;
    h.build_all(hal);
    auto n = nodes_of(h.ops[0]);
    // Inside a row the input moves by 0x10, then 0x20, giving 0, 0x10 and 0x30. The second row
    // starts at 0x1000 from the row's own start, not from the last split, and repeats the pattern.
    // The output does the same with 0x30, 0x40 and 0x100. With two rows the later row steps,
    // 0x2000 and 0x200, do not come into play.
    const uint32_t in[] = {0, 0x10, 0x30, 0x1000, 0x1010, 0x1030};
    const uint32_t out[] = {0, 0x30, 0x70, 0x100, 0x130, 0x170};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(n[i]->inputAddr, in[i]) << i;
        EXPECT_EQ(n[i]->outputAddr, out[i]) << i;
    }
}

}  // namespace
