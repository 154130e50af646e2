// Two-layer SUPERGEMM nets whose weights come in tiles described by the GEMM
// weight metadata (uncompressed, DBNC and BFMC tiles, with offsets between
// them; 4-bit tiles interleaved) on the legacy offload path, against the same
// nets with plain weights on the host operators. A tile whose recorded size
// ends before its stream gives the tile's plain weights is refused, never run
// on what was decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/stream_encoders.h"
#include "gemm_models.h"
#include "legacy_diff.h"

namespace {

using namespace gemm_models;

constexpr uint32_t kFlagGemmMeta = 0x8000000;  // the data starts with the GEMM weight metadata
constexpr uint32_t kFlagCompressed = 0x20000;

enum Coding : uint32_t { kPlain = 0, kDbnc = 1, kBfmc = 4, kBfmcTransposed = 5 };

const char *coding_name(uint32_t c)
{
    return c == kPlain ? "plain" : c == kDbnc ? "DBNC" : c == kBfmc ? "BFMC v3" : "BFMC v3 transposed";
}

struct Tile {
    uint16_t rows;
    uint32_t coding;
    uint8_t pad;            // filler bytes before the tile, past the 16-byte grid
};

// How a tile's recorded size is cut.
struct Cut {
    int tile = -1;          // -1: no tile is cut
    uint32_t num = 1, den = 2;
    bool truncate = false;  // the stream's bytes past the recorded size are gone (else they stay in place)
    bool shrink = false;    // the tensor's recorded size ends with the last tile's recorded bytes
};

struct Tiled {
    std::vector<uint8_t> bytes;  // metadata then the tiles
    uint32_t size = 0;           // the tensor's recorded size
    bool valid = true;           // false: the cut cannot be written (an offset past 255)
};

// The weights (M rows of K s8 values) as the metadata and tiles of `tiles`.
Tiled tile_weights(const std::vector<int> &w, uint32_t type, uint32_t M, uint32_t K, const std::vector<Tile> &tiles,
                   const Cut &cut, bool compressed_flag, std::mt19937_64 &g)
{
    Tiled t;
    const uint32_t T = static_cast<uint32_t>(tiles.size());
    const uint32_t head = 4 + 12 * T;
    std::vector<std::vector<uint8_t>> streams;
    uint32_t row = 0;
    for (const Tile &tl : tiles) {
        std::vector<uint8_t> plain =
            encode(type, std::vector<int>(w.begin() + long(row) * K, w.begin() + long(row + tl.rows) * K));
        // 4-bit weights are interleaved; their DBNC stream carries one weight a byte.
        const bool nibbles = elem_bits(type) == 4;
        if (nibbles) plain = interleave_4bit(plain, tl.rows, K);
        std::vector<uint8_t> samples = plain;
        if (nibbles && tl.coding == kDbnc) {
            samples.clear();
            for (uint8_t v : plain) samples.push_back(v & 0xF), samples.push_back(v >> 4);
        }
        row += tl.rows;
        streamenc::DbncParams dp;
        dp.sign = true;
        if (tl.coding == kPlain) streams.push_back(plain);
        else if (tl.coding == kDbnc) streams.push_back(streamenc::dbnc_encode_bytes(samples, dp));
        else streams.push_back(streamenc::bfmc_encode(plain, tl.coding == kBfmcTransposed, true));
    }
    EXPECT_EQ(row, M);
    std::vector<uint8_t> &b = t.bytes;
    b.assign(head, 0);
    put(b, 0, T, 2);
    std::uniform_int_distribution<int> byte(0, 255);
    uint32_t hal_end = 0;  // where the HAL takes the previous tile to end (from the data's start)
    for (uint32_t i = 0; i < T; ++i) {
        const Tile &tl = tiles[i];
        const uint32_t full = static_cast<uint32_t>(streams[i].size());
        uint32_t recorded = full;
        if (static_cast<int>(i) == cut.tile) recorded = uint32_t(uint64_t(full) * cut.num / cut.den);
        // The tile starts on the 16-byte grid of the weights' data, `pad` grid steps on.
        const uint32_t rel = static_cast<uint32_t>(b.size()) - head;
        const uint32_t at = head + (rel + 15) / 16 * 16 + 16u * tl.pad;
        const uint32_t offset = at - head - hal_end;
        if (offset > 255) t.valid = false;
        while (b.size() < at) b.push_back(static_cast<uint8_t>(byte(g)));
        const size_t keep = cut.truncate && static_cast<int>(i) == cut.tile ? recorded : full;
        b.insert(b.end(), streams[i].begin(), streams[i].begin() + static_cast<long>(keep));
        hal_end = at - head + recorded;
        const uint32_t compression = tl.coding == kBfmcTransposed ? 4u : tl.coding;
        put(b, 4 + 12 * i, tl.rows, 2);
        put(b, 4 + 12 * i + 2, K, 2);
        put(b, 4 + 12 * i + 4, recorded, 4);
        // Offloadable; the offset; interleaved (mode 0) for 4-bit weights, else
        // not (mode 1); the compression type; the transposition bit.
        const uint32_t intrlv = elem_bits(type) == 4 ? 0u : 1u, transposed = tl.coding == kBfmcTransposed ? 1u : 0u;
        put(b, 4 + 12 * i + 8, 1u | ((offset & 0xFFu) << 1) | (intrlv << 9) | (compression << 11) | (transposed << 14), 4);
    }
    t.size = cut.shrink ? head + hal_end : static_cast<uint32_t>(b.size());
    // A tensor not flagged compressed holds at least its dense bytes.
    if (!compressed_flag && t.size < bytes_of(type, size_t(M) * K)) {
        t.size = static_cast<uint32_t>(bytes_of(type, size_t(M) * K));
        while (b.size() < t.size) b.push_back(static_cast<uint8_t>(byte(g)));
    }
    return t;
}

struct Net {
    uint32_t N, K, M1, M2;
    std::vector<Tile> tiles1, tiles2;  // empty: plain weights
    Cut cut1, cut2;
    bool compressed_flag;
    uint32_t act = kS8, wgt = kS8, out = kS8;  // input (and the first layer's output), weights, output
};

struct Models {
    mw::ModelDesc host, offload;
    std::vector<std::vector<uint8_t>> inputs;
    bool valid = true;
};

Models make_models(const Net &n, std::mt19937_64 &g)
{
    Models m;
    Builder hb, ob;
    hb.d.model_name = ob.d.model_name = "tiles";
    int lo, hi;
    value_range(n.act, lo, hi);
    const std::vector<int> a = random_ints(size_t(n.N) * n.K, lo, hi, g);
    auto sparse = [&g, &n](size_t count) {
        int wlo, whi;
        value_range(n.wgt, wlo, whi);
        std::vector<int> v = random_ints(count, wlo, whi, g);
        for (int &e : v)
            if (g() % 4 != 0) e = 0;  // three weights in four are 0
        return v;
    };
    const uint32_t K2 = n.M1;
    const std::vector<int> w1 = sparse(size_t(n.M1) * n.K), w2 = sparse(size_t(n.M2) * K2);
    const std::vector<int> b1 = random_ints(n.M1, -3000, 3000, g), b2 = random_ints(n.M2, -3000, 3000, g);
    GemmCase c1{"l1", n.act, n.wgt, n.act, {}, int32_t(n.N), int32_t(n.K), int32_t(n.M1), false, true, 0, 0, Act::kNone,
                true, false};
    GemmCase c2 = c1;
    c2.K = int32_t(K2), c2.M = int32_t(n.M2), c2.out_type = n.out;
    for (Builder *b : {&hb, &ob}) {
        const bool off = b == &ob;
        const int16_t in = b->add(tensor(kFlagActivation | kFlagModelInput, {int32_t(n.N), int32_t(n.K)}, n.act),
                                  encode(n.act, a));
        auto weights = [&](const std::vector<int> &w, uint32_t M, uint32_t K, const std::vector<Tile> &tiles,
                           const Cut &cut) {
            if (!off) {
                // The host takes 4-bit values as 8-bit ones.
                const uint32_t type = elem_bits(n.wgt) == 4 ? uint32_t(kS8) : n.wgt;
                return b->add(tensor(kFlagConstant, {int32_t(M), int32_t(K)}, type), encode(type, w));
            }
            if (tiles.empty()) {
                if (elem_bits(n.wgt) == 4)
                    return b->add(tensor(kFlagConstant | kFlagInterleaved, {int32_t(M), int32_t(K)}, n.wgt),
                                  interleave_4bit(encode(n.wgt, w), M, K));
                return b->add(tensor(kFlagConstant, {int32_t(M), int32_t(K)}, n.wgt), encode(n.wgt, w));
            }
            Tiled t = tile_weights(w, n.wgt, M, K, tiles, cut, n.compressed_flag, g);
            m.valid = m.valid && t.valid;
            mw::TensorSpec s = tensor(kFlagConstant | kFlagGemmMeta | (n.compressed_flag ? kFlagCompressed : 0u),
                                      {int32_t(M), int32_t(K)}, n.wgt);
            s.size = t.size;
            // The weights' data (past the metadata) starts on the 64-byte grid.
            const uint32_t head = 4 + 12 * static_cast<uint32_t>(tiles.size());
            auto &data = b->d.tensor_data;
            const uint32_t at = align_up(static_cast<uint32_t>(data.size()) + head, kAlign) - head;
            data.resize(at, 0);
            data.insert(data.end(), t.bytes.begin(), t.bytes.end());
            s.mem_offset = at;
            b->d.tensors.push_back(s);
            return static_cast<int16_t>(b->d.tensors.size() - 1);
        };
        const int16_t wt1 = weights(w1, n.M1, n.K, n.tiles1, n.cut1);
        const int16_t bias1 = b->add(tensor(kFlagConstant, {int32_t(n.M1)}, kS32), encode(kS32, b1));
        const int16_t acc1 = b->add(tensor(kFlagActivation, {int32_t(n.N), int32_t(n.M1)}, kS32));
        const int16_t h = b->add(tensor(kFlagActivation, {int32_t(n.N), int32_t(n.M1)}, n.act));
        const int16_t wt2 = weights(w2, n.M2, K2, n.tiles2, n.cut2);
        const int16_t bias2 = b->add(tensor(kFlagConstant, {int32_t(n.M2)}, kS32), encode(kS32, b2));
        const int16_t acc2 = b->add(tensor(kFlagActivation, {int32_t(n.N), int32_t(n.M2)}, kS32));
        const int16_t out = b->add(tensor(kFlagActivation | kFlagModelOutput, {int32_t(n.N), int32_t(n.M2)}, n.out));
        mw::LayerSpec l1, l2;
        l1.type = l2.type = kLayerSuperGemm;
        l1.body = props_bytes(c1, quant_shift(c1));
        l2.body = props_bytes(c2, quant_shift(c2));
        l1.inputs = {in, wt1, bias1, -1, -1, -1, acc1};
        l1.outputs = {h};
        l2.inputs = {h, wt2, bias2, -1, -1, -1, acc2};
        l2.outputs = {out};
        b->d.layers = {l1, l2};
    }
    m.host = hb.d;
    m.offload = legacy_diff::offload_form(ob.d);
    m.inputs = hb.inputs;
    return m;
}

struct Outcome {
    bool refused = false;
    size_t wrong = 0;
    std::string console, failed;
};

Outcome run(const Models &m)
{
    Outcome o;
    const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(m.host).bytes, m.inputs);
    EXPECT_EQ(host.result, 0) << host.failed_call;
    legacy_diff::Console capture;
    const legacy_diff::Run off = legacy_diff::run_model(mw::write_model(m.offload).bytes, m.inputs, 1, 0,
                                                        legacy_diff::kOffloadOutputFill);
    o.console = capture.finish();
    o.failed = off.failed_call;
    if (off.result != 0) {
        o.refused = true;
        return o;
    }
    EXPECT_EQ(off.offloaded, 2u);
    if (host.outputs.size() != 1 || off.outputs.size() != 1 || host.outputs[0].size() != off.outputs[0].size()) {
        ADD_FAILURE() << "output sizes differ";
        return o;
    }
    for (size_t i = 0; i < host.outputs[0].size(); ++i) o.wrong += host.outputs[0][i] != off.outputs[0][i];
    return o;
}

std::vector<Tile> draw_tiles(uint32_t M, std::mt19937_64 &g)
{
    static const uint32_t codings[] = {kPlain, kDbnc, kBfmc, kBfmcTransposed};
    std::vector<Tile> tiles;
    for (uint32_t left = M; left > 0;) {
        // Output columns of a tile start on the 16-byte grid of the output row.
        uint32_t rows = 16u * (1u + uint32_t(g() % (left / 16)));
        if (g() % 2 == 0) rows = left;
        tiles.push_back({static_cast<uint16_t>(rows), codings[g() % 4], static_cast<uint8_t>(g() % 3)});
        left -= rows;
    }
    return tiles;
}

// A net of the shapes the tests draw: N 1 to 4 rows of K 32, the first
// layer's 32 or 48 (4-bit weights: 32 or 64) weight rows, the second layer's
// 16 or 32, in tiles of 16 or more rows of any kind; 8-, 16- and 4-bit
// element types (the host twin takes 4-bit weights as 8-bit values).
Net draw_net(int trial, std::mt19937_64 &g)
{
    static const uint32_t types[][3] = {{kS8, kS8, kS8},    {kS8, kS8, kS16},  {kS16, kS16, kS16},
                                        {kS16, kS8, kS16},  {kS8, kS16, kS16}, {kS8, kS4, kS8}};
    Net n{2, 32, 32, 16, {}, {}, {}, {}, g() % 2 == 0};
    const auto &ty = types[size_t(trial) % 6];
    n.act = ty[0], n.wgt = ty[1], n.out = ty[2];
    n.N = 1u + uint32_t(g() % 4);
    if (trial % 2 == 1) n.M1 = 16u * (2u + uint32_t(g() % 2)), n.M2 = 16u * (1u + uint32_t(g() % 2));
    if (elem_bits(n.wgt) == 4) n.M1 = 32u * (1u + uint32_t(g() % 2));
    n.tiles1 = draw_tiles(n.M1, g);
    n.tiles2 = draw_tiles(n.M2, g);
    return n;
}

// Uncut tiles of every kind, past offsets, give the host's bytes.
TEST(LegacyGemmTiles, TiledWeightsGiveTheHostBytes)
{
    std::mt19937_64 g(1031);
    int ran = 0;
    for (int trial = 0; trial < 24; ++trial) {
        Models m = make_models(draw_net(trial, g), g);
        if (!m.valid) continue;
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Outcome o = run(m);
        EXPECT_FALSE(o.refused) << o.failed << "\n" << o.console;
        EXPECT_EQ(o.wrong, 0u);
        ran++;
    }
    EXPECT_GT(ran, 16);
}

// One compressed tile's recorded size cut (to half, a quarter, three
// quarters, seven eighths or nothing; the stream's bytes past the cut left in
// place or gone, so that the next tile or tensor follows; the tensor's size
// kept or cut with it), in either layer, as its first, a middle or its last
// tile, of each compression type: the net is refused with a line, never run
// on what the cut stream decodes to.
TEST(LegacyGemmTiles, CompressedTileCutShortIsRefused)
{
    std::mt19937_64 g(2207);
    static const uint32_t fractions[][2] = {{1, 2}, {1, 4}, {3, 4}, {7, 8}, {0, 1}};
    int ran = 0;
    for (int trial = 0; trial < 120; ++trial) {
        Net n = draw_net(trial, g);
        const bool second = g() % 2 == 0;
        std::vector<Tile> &tiles = second ? n.tiles2 : n.tiles1;
        Cut &cut = second ? n.cut2 : n.cut1;
        cut.tile = int(g() % tiles.size());
        Tile &t = tiles[size_t(cut.tile)];
        if (t.coding == kPlain) t.coding = (g() % 2 == 0) ? uint32_t(kDbnc) : uint32_t(kBfmc);
        const auto &f = fractions[g() % 5];
        cut.num = f[0], cut.den = f[1];
        cut.truncate = g() % 2 == 0;
        cut.shrink = g() % 2 == 0;
        Models m = make_models(n, g);
        if (!m.valid) continue;
        const Outcome o = run(m);
        ran++;
        EXPECT_TRUE(o.refused) << "trial " << trial << ": layer " << (second ? 2 : 1) << " tile " << cut.tile
                               << " of " << tiles.size() << " (" << coding_name(t.coding) << ") cut to " << cut.num
                               << "/" << cut.den << (cut.truncate ? ", truncated" : "")
                               << (cut.shrink ? ", tensor cut too" : "") << " ran with " << o.wrong << " wrong bytes";
        if (o.refused) {
            EXPECT_NE(o.console.find("ERROR"), std::string::npos) << "refused without a line";
        }
    }
    EXPECT_GT(ran, 100);
}

}  // namespace
