// Chains of two nodes through memory whose middle tensor is held as BFMC v3
// streams: an element-wise writer with its output compressed, read by an
// element-wise node, a softmax, a layer norm or a matrix multiply with its
// input decompressed. Every chain is judged against the same chain with
// plain rows, and every stream against the test's own encoder and reader
// (tests/support/stream_encoders.h), written apart from the simulator's codec.
#include <algorithm>
#include <memory>
#include <string>

#include "core_test_util.h"
#include "guard_band_harness.h"
#include "kesu_core_operand_io.h"
#include "kesu_elementwise_op.h"
#include "kesu_gemm_op.h"
#include "kesu_util.h"
#include "../../../support/stream_encoders.h"

namespace {

using namespace coretest;
using opt::Node;

// The middle tensor and the reader's output in the harness memory.
constexpr u32 kMid = kOut, kRes = 0x14000;

struct Width {
    const char *name;
    u32 bits;
    bool is_signed;
};
const Width kWidths[] = {{"s8", 8, true}, {"u8", 8, false}, {"s16", 16, true}, {"u16", 16, false}, {"s32", 32, true}, {"u32", 32, false}};

// N rows of K samples of which `front` and `back` are skipped: kept rows of
// 33, 100 (after a front skip) and 1 samples, none a multiple of 16 bytes.
struct Shape {
    const char *name;
    u32 N, K, front, back;
};
const Shape kShapes[] = {{"3x33", 3, 48, 0, 15}, {"1x100", 1, 112, 4, 8}, {"40x1", 40, 16, 0, 15},
                         {"40x1 front", 40, 16, 15, 0}};

enum Reader { EW_ADD, SOFTMAX, LAYER_NORM, GEMM };
const char *name_of(Reader r)
{
    return r == EW_ADD ? "add" : r == SOFTMAX ? "softmax" : r == LAYER_NORM ? "layer norm" : "gemm";
}

enum Flags { WRITER = 1, READER = 2, BOTH = 3 };

u64 row_bytes(const Shape &s, const Width &w) { return u64(s.K) * w.bits / 8; }

// A row stride that holds the largest stream of a row, in 16-byte units.
u32 room_stride(const Shape &s, const Width &w)
{
    return static_cast<u32>((Kesu_Util::bfmc_compressed_bound_unrounded(row_bytes(s, w)) + 15) / 16 * 16);
}

void set_rows(Node &n, const Shape &s, u32 in_stride, u32 out_stride)
{
    n.set(KESU_CFG_front_skip_cnt_in, s.front).set(KESU_CFG_back_skip_cnt_in, s.back);
    n.set(KESU_CFG_row_stride_in, in_stride / 8).set(KESU_CFG_row_stride_out, out_stride / 8);
}

// A multiply of 32-bit samples takes a 16-bit second operand.
u32 wgt_bits_of(u32 type, const Width &w) { return (type == ELEMENTWISE_MUL && w.bits == 32) ? 16 : w.bits; }

// The writer: an element-wise node of `type` over the input at kIn and the
// second operand at kWgt, its output at kMid rows `stride` apart.
Node writer(Harness &h, u32 type, const Shape &s, const Width &w, u32 stride, bool compressed)
{
    Node n = ew_node(type, s.N, s.K, w.bits, w.is_signed, wgt_bits_of(type, w), w.is_signed, w.bits, w.is_signed);
    h.place(n, true, kIn, kMid);
    set_rows(n, s, 0, stride);
    n.set(KESU_CFG_out_cmprs_en, compressed ? 1 : 0);
    return n;
}

// The reader of the middle tensor, writing 32-bit results at kRes.
Node reader(Harness &h, Reader r, const Shape &s, const Width &w, u32 stride, bool compressed)
{
    Node n = r == GEMM ? Node(GEMM_V2_OP, w.bits, w.is_signed, w.bits, w.is_signed, 32, true)
                       : ew_node(r == EW_ADD ? ELEMENTWISE_ADD : ELEMENTWISE_SUB, s.N, s.K, w.bits, w.is_signed, w.bits,
                                 w.is_signed, 32, true);
    if (r == GEMM) {
        n.dims(s.N, 2, s.K).set(KESU_CFG_weight_interleave_dis, 1);
        h.place(n, true, kMid, kRes);
    } else {
        h.place(n, false, kMid, kRes);
    }
    set_rows(n, s, stride, 0);
    if (r == EW_ADD) n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 3);
    if (r == SOFTMAX) n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
    if (r == LAYER_NORM)
        n.set(KESU_CFG_Layer_norm_en, 1).set(KESU_CFG_row_based_en, 1).set(KESU_CFG_layerNorm_mean_scale, 1 << 12);
    n.set(KESU_CFG_act_decmprs_en, compressed ? 1 : 0);
    return n;
}

// The plain bytes of a stream read from `at` until `want` of them exist, by
// the test's reader; empty when the `avail` bytes hold no such stream.
std::vector<u8> read_stream(const u8 *at, u64 avail, u64 want)
{
    std::vector<u8> plain;
    for (u64 len = 1; len <= avail; len++)
        if (streamenc::bfmc_decode_all(at, len, plain) && plain.size() >= want) {
            plain.resize(want);
            return plain;
        }
    return {};
}

struct Chain {
    Kesu_RESULT rc_writer = KESU_FAIL, rc_reader = KESU_FAIL;
    std::vector<u8> mid, result;
    std::string text;
};

constexpr u32 kResBytes = 0x4000;

// Runs one node, what it prints kept in `text` (so that a failure's own
// lines are not swallowed by the capture).
Kesu_RESULT run_node(Harness &h, const Node &n, std::string &text)
{
    opt::StdoutCapture cap;
    const Kesu_RESULT rc = h.run(n);
    text += cap.text();
    return rc;
}

// Seeded operands: random, constant or all-zero input rows.
void fill_operands(Harness &h, const Shape &s, const Width &w, int data, u32 seed)
{
    opt::rng g(seed);
    const u64 bytes = u64(s.N) * row_bytes(s, w);
    std::vector<u8> in = opt::random_bytes(g, bytes), wgt = opt::random_bytes(g, bytes);
    if (data == 1) std::fill(in.begin(), in.end(), 0x11);
    if (data == 2) std::fill(in.begin(), in.end(), 0);
    // 32-bit samples kept to 20 bits, so that sums and products stay inside
    // the accumulator.
    if (w.bits == 32)
        for (u64 i = 3; i < bytes; i += 4) in[i] = static_cast<u8>(in[i - 1] & 0x80 ? 0xFF : 0), in[i - 1] &= 0x8F;
    h.put(kIn, in);
    h.put(kWgt, wgt);
}

}  // namespace

// The middle tensor flagged at the writer, at the reader or at both, for
// every element-wise type, width and kept-row shape, each reader family and
// three kinds of data: the reader gives the plain chain's results, and the
// writer's rows hold streams that decode (by the test's reader) to the
// plain chain's rows, the kept samples where they stand and skipped ones 0.
// The reader used to take the streams as plain rows.
TEST(ElementwiseCompressedChain, ReadersOfStreamsGiveThePlainChainsResults)
{
    int chains = 0;
    for (u32 type : {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_MIN, ELEMENTWISE_MAX})
        for (const Width &w : kWidths)
            for (const Shape &s : kShapes)
                for (Reader r : {EW_ADD, SOFTMAX, LAYER_NORM, GEMM})
                    for (Flags f : {WRITER, READER, BOTH}) {
                        // Softmax and layer norm read 8- and 16-bit samples; the
                        // matrix multiply 8- and 16-bit ones.
                        if (r != EW_ADD && w.bits == 32) continue;
                        const int data = (type + u32(s.N) + u32(f)) % 3;
                        SCOPED_TRACE(testing::Message() << "type " << type << " " << w.name << " " << s.name << " "
                                                        << name_of(r) << " flags " << f << " data " << data);
                        const u32 stride = room_stride(s, w);
                        const u64 row = row_bytes(s, w);
                        Node shape = ew_node(type, s.N, s.K, w.bits, w.is_signed, wgt_bits_of(type, w), w.is_signed);
                        set_rows(shape, s, 0, 0);
                        const Kesu_Elementwise_Op geometry(shape.ptr());
                        const u64 bytes_per = w.bits / 8;
                        const u64 kept0 = geometry.m_front_K_skip * bytes_per,
                                  kept1 = (geometry.K - (geometry.m_K_skip - geometry.m_front_K_skip)) * bytes_per;

                        // The plain chain.
                        Harness p;
                        fill_operands(p, s, w, data, 7 + type);
                        opt::rng gw(3);
                        if (r == GEMM) p.put(kWgt + 0x4000, opt::random_bytes(gw, 2 * row));
                        Node pw = writer(p, type, s, w, stride, false);
                        Node pr = reader(p, r, s, w, stride, false);
                        if (r == GEMM) pr.set(KESU_CFG_weightAddr, static_cast<int64_t>(p.addr(kWgt + 0x4000) / 16));
                        std::string text;
                        ASSERT_EQ(run_node(p, pw, text), KESU_SUCCESS) << text;
                        ASSERT_EQ(run_node(p, pr, text), KESU_SUCCESS) << text;
                        const std::vector<u8> plain_mid = p.get(kMid, u32(s.N) * stride);
                        const std::vector<u8> plain_res = p.get(kRes, kResBytes);

                        // The same chain with the flags.
                        Harness h;
                        fill_operands(h, s, w, data, 7 + type);
                        if (r == GEMM) h.put(kWgt + 0x4000, p.get(kWgt + 0x4000, u32(2 * row)));
                        std::memset(h.mem + kMid, 0xC3, 0x4000);
                        Node hw = writer(h, type, s, w, stride, f & WRITER);
                        Node hr = reader(h, r, s, w, stride, f & READER);
                        if (r == GEMM) hr.set(KESU_CFG_weightAddr, static_cast<int64_t>(h.addr(kWgt + 0x4000) / 16));
                        ASSERT_EQ(run_node(h, hw, text), KESU_SUCCESS) << text;
                        if (f == READER) {
                            // The middle rows as streams of the test's encoder,
                            // each at its row's place, up to the row's last kept
                            // sample; the rest of the row's room holds other
                            // bytes, which the reader must not need.
                            for (u32 n = 0; n < s.N; n++) {
                                const auto st = streamenc::bfmc_encode(plain_mid.data() + u64(n) * stride, kept1);
                                ASSERT_LE(st.size(), stride);
                                std::memcpy(h.mem + kMid + u64(n) * stride, st.data(), st.size());
                            }
                        }
                        if (f & WRITER) {
                            for (u32 n = 0; n < s.N; n++) {
                                const u8 *at = h.mem + kMid + u64(n) * stride;
                                const std::vector<u8> got = read_stream(at, stride, row);
                                ASSERT_EQ(got.size(), row) << "row " << n << " holds no stream of its row";
                                for (u64 b = 0; b < row; b++) {
                                    const bool kept = b >= kept0 && b < kept1;
                                    ASSERT_EQ(got[b], kept ? plain_mid[n * stride + b] : 0)
                                        << "row " << n << " byte " << b;
                                }
                            }
                        }
                        if (f == WRITER) continue;  // a plain reader of streams: no chain
                        ASSERT_EQ(run_node(h, hr, text), KESU_SUCCESS) << text;
                        const std::vector<u8> res = h.get(kRes, kResBytes);
                        const auto diff = std::mismatch(res.begin(), res.end(), plain_res.begin());
                        EXPECT_EQ(diff.first, res.end()) << "first result byte that differs: " << (diff.first - res.begin());
                        chains++;
                    }
    EXPECT_GT(chains, 0);
}

namespace {

// One element-wise or matrix writer with its output compressed, written
// through the operand transfers into an output region of exactly the node's
// output footprint between guard bands.
struct WriteCase {
    const char *name;
    bool gemm;
    Shape shape;
    u32 stride;  // bytes; 0: none given
};

Node compressed_writer(const WriteCase &c)
{
    const Shape &s = c.shape;
    Node n = c.gemm ? Node(GEMV_V2_OP, 8, true, 8, true, 8, true) : ew_node(ELEMENTWISE_ADD, s.N, s.K, 8, true, 8, true, 8, true);
    if (c.gemm) n.dims(s.N, s.K, 16).set(KESU_CFG_weight_interleave_dis, 1);
    else n.set(KESU_CFG_front_skip_cnt_in, s.front).set(KESU_CFG_back_skip_cnt_in, s.back);
    n.set(KESU_CFG_row_stride_out, c.stride / 8).set(KESU_CFG_out_cmprs_en, 1);
    return n;
}

struct Written {
    Kesu_RESULT rc;
    std::vector<u8> bytes;  // the output region afterwards
    std::string text;
};

// Writes `local` (the core's output rows) with the output region filled by
// `seed`; with `staged` the output pointer is the node walker's copy of
// exactly the footprint.
Written write_once(const Node &n, const std::vector<u8> &local, u64 seed, bool staged)
{
    tensor_sizes_bytes_t sz{};
    EXPECT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    gb::Harness h(seed);
    gb::Region &out = h.add("output", sz.outSize);
    Node placed = n;
    hw_cfg_set_out_addr(&placed.cfg, out.addr());
    std::unique_ptr<Kesu_Operator> op;
    if (n.get(KESU_CFG_operationType) == GEMV_V2_OP) op = std::make_unique<Kesu_GEMM_Op>(placed.ptr());
    else op = std::make_unique<Kesu_Elementwise_Op>(placed.ptr());
    const u16 fifo[64] = {};
    Kesu_CoreOperandIO io(h.port, fifo);
    io.set_staged_copies(staged);
    Written w;
    opt::StdoutCapture cap;
    w.rc = io.write_output(*op, local.data());
    w.text = cap.text();
    h.expect_within({{&out, true}});
    w.bytes.assign(out.base(), out.base() + out.size());
    return w;
}

}  // namespace

// Every byte of a compressed output's footprint is written, whatever memory
// held: each row's stream and its padding, then zeros up to the next row's
// stream (the last row's up to the end of the footprint). Two runs over
// memory of different contents leave the same bytes, each row's stream
// decodes (by the test's reader) to its row, and nothing past the footprint
// is touched. The bytes past a stream's padding used to keep what memory
// held.
TEST(ElementwiseCompressedChain, CompressedRowsFillTheirRoomTheSameOnEveryRun)
{
    const WriteCase cases[] = {
        {"add 3x33, room for the largest stream", false, {"", 3, 48, 0, 15}, 64},
        {"add 1x100 after a front skip", false, {"", 1, 112, 4, 8}, 128},
        {"add 40x1, rows of 16 bytes", false, {"", 40, 16, 0, 15}, 32},
        {"add 1x16 without a stride", false, {"", 1, 16, 0, 0}, 0},
        {"gemm 4 rows of 40", true, {"", 4, 40, 0, 0}, 64},
    };
    opt::rng g(41);
    for (const WriteCase &c : cases)
        for (bool staged : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (staged ? ", staged" : ""));
            const Node n = compressed_writer(c);
            const u64 kept = c.gemm ? c.shape.K : c.shape.K - c.shape.front - c.shape.back;
            const u64 row = c.shape.K, stride = c.stride != 0 ? c.stride : row;
            // Sparse rows: streams shorter than their room.
            std::vector<u8> local(c.shape.N * kept);
            for (auto &b : local) b = g() % 3 == 0 ? static_cast<u8>(g()) : 0;
            const Written a = write_once(n, local, 1, staged), b = write_once(n, local, 2, staged);
            ASSERT_EQ(a.rc, KESU_SUCCESS) << a.text;
            ASSERT_EQ(b.rc, KESU_SUCCESS) << b.text;
            EXPECT_EQ(a.bytes, b.bytes);
            for (u32 r = 0; r < c.shape.N; r++) {
                const u64 at = r * stride;
                const std::vector<u8> got = read_stream(a.bytes.data() + at, a.bytes.size() - at, row);
                ASSERT_EQ(got.size(), row) << "row " << r;
                std::vector<u8> want(row, 0);
                std::copy_n(local.begin() + r * kept, kept, want.begin() + c.shape.front);
                EXPECT_EQ(got, want) << "row " << r;
            }
        }
}

// A row whose stream needs more room than the row has (incompressible data,
// rows as long as their stride) fails the node with a line and writes
// nothing, staged or not, also when only the last row's stream is too long
// (staged, it used to fail after the rows before it were written); the same
// rows with room for their largest stream are written whole.
TEST(ElementwiseCompressedChain, StreamsPastTheirRoomFailAndWriteNothing)
{
    struct Case {
        const char *name;
        Shape shape;
        u32 stride;
        bool fits;
        bool last_only = false;  // the rows before the last one all zero
    } cases[] = {
        {"rows of 16 bytes 16 apart", {"", 3, 16, 0, 0}, 16, false},
        {"rows of 16 bytes 16 apart, the last one too long", {"", 3, 16, 0, 0}, 16, false, true},
        {"rows of 16 bytes 32 apart", {"", 3, 16, 0, 0}, 32, true},
        {"rows of 32 bytes 32 apart", {"", 2, 32, 0, 0}, 32, false},
        {"rows of 32 bytes 48 apart", {"", 2, 32, 0, 0}, 48, true},
        {"one row of 32 bytes, no stride", {"", 1, 32, 0, 0}, 0, true},
        // The longest row the element-wise unit holds: without a stride its
        // largest stream (33 bytes a block) fills the footprint exactly; as
        // long as its stride it does not fit.
        {"one row of 49152 bytes, no stride", {"", 1, 49152, 0, 0}, 0, true},
        {"one row of 49152 bytes 49152 apart", {"", 1, 49152, 0, 0}, 49152, false},
    };
    opt::rng g(43);
    for (const Case &c : cases)
        for (bool staged : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (staged ? ", staged" : ""));
            const Node n = compressed_writer({c.name, false, c.shape, c.stride});
            std::vector<u8> local(c.shape.N * c.shape.K);
            for (auto &b : local) b = static_cast<u8>(1 + g() % 255);
            if (c.last_only) std::fill(local.begin(), local.end() - c.shape.K, 0);
            const Written w = write_once(n, local, 3, staged);
            if (c.fits) {
                ASSERT_EQ(w.rc, KESU_SUCCESS) << w.text;
                const u64 stride = c.stride != 0 ? c.stride : c.shape.K;
                if (c.shape.N == 1) {
                    // One stream, then zeros (each a zero block): the whole
                    // footprint reads as a stream.
                    std::vector<u8> all;
                    ASSERT_TRUE(streamenc::bfmc_decode_all(w.bytes.data(), w.bytes.size(), all));
                    ASSERT_GE(all.size(), c.shape.K);
                    all.resize(c.shape.K);
                    EXPECT_EQ(all, local);
                    continue;
                }
                for (u32 r = 0; r < c.shape.N; r++)
                    EXPECT_EQ(read_stream(w.bytes.data() + r * stride, w.bytes.size() - r * stride, c.shape.K),
                              std::vector<u8>(local.begin() + r * c.shape.K, local.begin() + (r + 1) * c.shape.K));
                continue;
            }
            EXPECT_NE(w.rc, KESU_SUCCESS);
            EXPECT_NE(w.text.find("ZUDE: ERROR:"), std::string::npos) << w.text;
            // The region as the harness filled it: a second harness of the
            // same seed holds the same bytes.
            gb::Harness same(3);
            tensor_sizes_bytes_t sz{};
            ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
            const gb::Region &before = same.add("output", sz.outSize);
            EXPECT_EQ(w.bytes, std::vector<u8>(before.base(), before.base() + before.size())) << "bytes were written";
        }
}

// Rows of 40 16-bit samples of which the last 15 are skipped, 80 bytes
// apart, each held as the stream of its first 25 samples (two super-frames)
// followed by bytes that are no stream (0xFF: a super-frame of four raw
// sub-frames, cut short by the next row). The reader decodes each row up to
// its last kept sample and never needs the rest: an add of 3 gives every
// kept sample plus 3. Decoding the whole row of 80 bytes ran into the next
// row and failed the node.
TEST(ElementwiseCompressedChain, ReaderDecodesRowsOnlyUpToTheirLastKeptSample)
{
    constexpr u32 N = 3, K = 40, kept = 25, S = 80;
    Harness h;
    opt::rng g(47);
    std::vector<u8> rows(N * kept * 2);
    for (auto &b : rows) b = static_cast<u8>(1 + g() % 100);
    for (u32 r = 0; r < N; r++) {
        const auto st = streamenc::bfmc_encode(rows.data() + r * kept * 2, kept * 2);
        ASSERT_LT(st.size(), S - 8);
        std::memset(h.mem + kIn + r * S, 0xFF, S);
        std::memcpy(h.mem + kIn + r * S, st.data(), st.size());
    }
    Node n = ew_node(ELEMENTWISE_ADD, N, K, 16, false, 16, false, 32, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 3);
    n.set(KESU_CFG_back_skip_cnt_in, K - kept).set(KESU_CFG_row_stride_in, S / 8).set(KESU_CFG_act_decmprs_en, 1);
    const Kesu_Elementwise_Op op(n.ptr());
    ASSERT_EQ(op.kept(), kept);
    std::string text;
    ASSERT_EQ(run_node(h, n, text), KESU_SUCCESS) << text;
    for (u32 r = 0; r < N; r++)
        for (u32 k = 0; k < kept; k++) {
            const u32 x = rows[2 * (r * kept + k)] | rows[2 * (r * kept + k) + 1] << 8;
            ASSERT_EQ(h.out32(r * K + k), s32(x + 3)) << r << " " << k;
        }
}

// The second operand of an element-wise node stored compressed (BFMC v3 as
// one stream, or DBNC) in each of its forms: N x K samples, one repeated row
// of K, one value per row. The node gives the result of the same node with
// the operand stored plain; a stream that decodes to fewer bytes than the
// operand fails the node with a line. The operand used to be read as stored,
// stream bytes taken for samples.
TEST(ElementwiseCompressedChain, CompressedSecondOperandGivesThePlainResult)
{
    struct Form {
        const char *name;
        bool broadcast, rpt_row;
    } forms[] = {{"N x K", false, false}, {"repeated row", true, true}, {"one per row", true, false}};
    constexpr u32 N = 3, K = 48;
    for (u32 type : {ELEMENTWISE_ADD, ELEMENTWISE_MUL, ELEMENTWISE_MAX})
        for (u32 bits : {8u, 16u})
            for (const Form &form : forms)
                for (u32 mode : {1u, 2u})
                    for (bool cut : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "type " << type << " " << bits << " bits " << form.name
                                                        << (mode == 1 ? " DBNC" : " BFMC") << (cut ? " cut" : ""));
                        opt::rng g(53 + type + bits);
                        const u64 samples = form.broadcast ? (form.rpt_row ? K : N) : u64(N) * K;
                        std::vector<u8> in = opt::random_bytes(g, u64(N) * K * bits / 8);
                        std::vector<u8> wgt(samples * bits / 8);
                        for (auto &b : wgt) b = g() % 3 == 0 ? static_cast<u8>(g() % 7) : 0;
                        auto node = [&](Harness &h) {
                            Node n = ew_node(type, N, K, bits, true, bits, true, 32, true);
                            h.place(n);
                            n.set(KESU_CFG_EW_wgt_broadcast_EN, form.broadcast).set(KESU_CFG_EW_wgt_rpt_row, form.rpt_row);
                            h.put(kIn, in);
                            return n;
                        };
                        Harness p;
                        const Node pn = node(p);
                        p.put(kWgt, wgt);
                        std::string text;
                        ASSERT_EQ(run_node(p, pn, text), KESU_SUCCESS) << text;

                        std::vector<u8> stream;
                        if (mode == 2) {
                            stream = streamenc::bfmc_encode(wgt);
                        } else {
                            std::vector<u32> values;
                            for (u64 i = 0; i < wgt.size(); i += bits / 8)
                                values.push_back(bits == 8 ? wgt[i] : u32(wgt[i] | wgt[i + 1] << 8));
                            stream = streamenc::dbnc_encode(values, {bits / 8, 1, false, {0, 0}, 0});
                        }
                        // Cut: the last block (BFMC) or the claimed size (DBNC)
                        // short of the operand.
                        if (cut && mode == 2) stream.resize(stream.size() - 1);
                        if (cut && mode == 1) stream[0] = static_cast<u8>(stream[0] - bits / 8);
                        Harness h;
                        Node hn = node(h);
                        h.put(kWgt, stream);
                        hn.set(KESU_CFG_wgt_compress_mode, mode).set(KESU_CFG_weightMatrixSize, stream.size());
                        text.clear();
                        const Kesu_RESULT rc = run_node(h, hn, text);
                        if (cut) {
                            EXPECT_NE(rc, KESU_SUCCESS);
                            EXPECT_NE(text.find("ZUDE: ERROR:"), std::string::npos) << text;
                            continue;
                        }
                        ASSERT_EQ(rc, KESU_SUCCESS) << text;
                        EXPECT_EQ(h.get(kOut, N * K * 4), p.get(kOut, N * K * 4));
                    }
}

// What a compressed element-wise output writes (its footprint, every byte of
// it) never exceeds what the compressed-output size rule reserves for it,
// rows x row stride rounded up to 32 bytes (one stream: its bound), across
// row counts, row lengths, widths, strides and both stream layouts.
TEST(ElementwiseCompressedChain, WrittenFootprintKeepsWithinTheSizeRule)
{
    for (u32 N : {1u, 2u, 3u, 40u})
        for (u32 K : {16u, 48u, 112u})
            for (u32 bits : {8u, 16u, 32u})
                for (u32 extra : {0u, 16u, 48u})
                    for (bool packed : {false, true}) {
                        const u32 row = K * bits / 8, stride = row + extra;
                        SCOPED_TRACE(testing::Message() << N << " x " << K << " " << bits << " bits, stride " << stride
                                                        << (packed ? ", one stream" : ""));
                        Node n = ew_node(ELEMENTWISE_ADD, N, K, bits, true, bits, true, bits, true);
                        n.set(KESU_CFG_row_stride_out, stride / 8).set(KESU_CFG_out_cmprs_en, 1);
                        n.set(KESU_CFG_packed_row_wr, packed ? 1 : 0);
                        tensor_sizes_bytes_t sz{};
                        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
                        const Kesu_Elementwise_Op op(n.ptr());
                        const u32 rule = Kesu_Util::get_bfmc_output_compressed_size(
                            &op, (u64(N) * stride + 31) / 32 * 32, 0, 0, 0);
                        EXPECT_LE(sz.outSize, rule);
                    }
}
