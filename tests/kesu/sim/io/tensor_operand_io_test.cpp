// Operand transfers with loop-back and compression: each compressed layout is
// read or written through the memory port inside its footprint (guard bands)
// and gives the same staged operands as the same tensor stored plain.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bfmc_v3_compression.h"
#include "bfmc_v3_decompression.h"
#include "../../../support/stream_encoders.h"
#include "codec_test_encoders.h"
#include "guard_band_harness.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_tensor_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// One node placed in guarded memory, its operator and its staging buffers.
struct Placed {
    // The node is a copy, so writing addresses into its cfg leaves the caller's node as it was and
    // one node can be placed several times. It is declared before op, which is built from
    // node.ptr(), so it is also destroyed after it.
    Node node;
    tensor_sizes_bytes_t sz;
    gb::Harness h;
    // Set from the references h.add returns; the struct never frees them.
    gb::Region *in = nullptr, *out = nullptr, *wgt = nullptr, *bias = nullptr, *bn = nullptr;
    std::unique_ptr<Kesu_Operator> op;
    std::vector<u8> in_stage, wgt_stage, out_local;

    // Placement has to run in this order: the footprint sizes come from the cfg, each region is
    // made with exactly its size, and only then are the region addresses known and written back.
    // Any cfg field that affects a size must therefore be set before a Placed is made.
    Placed(const Node &n, uint64_t seed) : node(n), h(seed)
    {
        EXPECT_EQ(Kesu_Util::opMemSizes(node.ptr(), &sz, nullptr), 0);
        in = &h.add("input", sz.inSize);
        out = &h.add("output", sz.outSize);
        wgt = &h.add("weights", sz.wgtSize);
        bias = &h.add("bias", sz.biasSize);
        bn = &h.add("scales", sz.bnSize);
        hw_cfg_set_in_addr(&node.cfg, in->addr());
        hw_cfg_set_out_addr(&node.cfg, out->addr());
        hw_cfg_set_wgt_addr(&node.cfg, wgt->addr());
    }
    // Builds the operator once memory holds what the test put there.
    Kesu_Operator &build()
    {
        // Callers that cast the returned operator rely on this choice: only the row-wise dot
        // product gets a Kesu_DotProd_Op, and every other operation type becomes a Kesu_GEMM_Op.
        if (node.get(KESU_CFG_operationType) == ROW_WISE_DOT_PRODUCT) op = std::make_unique<Kesu_DotProd_Op>(node.ptr());
        else op = std::make_unique<Kesu_GEMM_Op>(node.ptr());
        // Both staging buffers start as zeros and carry 64 spare bytes. Tests that compare whole
        // buffers thus also compare the bytes after the operands, and leftover contents cannot
        // cause a false mismatch.
        in_stage.assign(Kesu_Interface::getInputSize(op.get()) + 64, 0);
        // The weight buffer needs room for m_wgt_tcm_offset on top of the weight size, which is
        // why it can only be sized once the operator exists.
        wgt_stage.assign(Kesu_Interface::getWgtSize(op.get(), true) + op->m_wgt_tcm_offset + 64, 0);
        return *op;
    }
};

// Copies bytes to the start of the region and leaves the rest of it untouched. It returns void
// because ASSERT_LE needs that; on failure it leaves only this function, so nothing is copied, the
// test is marked failed and the caller carries on.
void put(gb::Region &r, const std::vector<u8> &bytes)
{
    ASSERT_LE(bytes.size(), r.size());
    std::copy(bytes.begin(), bytes.end(), r.base());
}

// Encodes the bytes as consecutive 32-byte blocks, each written straight after the previous one,
// and returns the stream cut to the length really used.
std::vector<u8> encode_blocks(std::vector<u8> plain)
{
    // The length is rounded up to whole blocks with zero bytes: 40 bytes become (40 + 31) / 32 *
    // 32 = 64, which is two blocks.
    plain.resize((plain.size() + 31) / 32 * 32, 0);
    BFMC_v3_Compression enc;
    // Room for 33 bytes per 32-byte block, so the 64 bytes above get 66. The encoder writes
    // directly into this buffer, so it must be large enough before the loop and is trimmed only
    // afterwards.
    std::vector<u8> s(plain.size() / 32 * 33);
    size_t n = 0;
    for (size_t at = 0; at < plain.size(); at += 32)
        n += static_cast<size_t>(enc.compress_bitfield_masking_v3(plain.data() + at, 32, 8, s.data() + n, 0, 0, {0}));
    s.resize(n);
    return s;
}


// Sparse random bytes: compress well, so streams stay inside tight footprints.
std::vector<u8> sparse(opt::rng &g, size_t n)
{
    std::vector<u8> v(n);
    // On average three bytes in four are forced to zero; the others take a fresh random value,
    // which may itself be zero.
    for (auto &b : v) b = g() % 4 == 0 ? static_cast<u8>(g()) : 0;
    return v;
}

// Stages the weights of `plain_node` (uncompressed) holding `plain` bytes.
std::vector<u8> staged_plain_weights(const Node &plain_node, const std::vector<u8> &plain)
{
    // Gives the reference result for the compressed tests. The weights pass through the same
    // placement, operator and read_weights call as the stream, so a difference in the staged bytes
    // comes from the compressed path. The call is checked with EXPECT because a function returning
    // a value cannot use ASSERT.
    Placed p(plain_node, 1);
    put(*p.wgt, plain);
    Kesu_Operator &op = p.build();
    Kesu_TensorOperandIO io(p.h.port);
    EXPECT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_SUCCESS);
    return p.wgt_stage;
}

}  // namespace

// Each case stages the same random weight bytes twice, once from a compressed stream and once
// uncompressed, and requires the two staging buffers to be equal in full.
TEST(TensorOperandIO, CompressedWeightsStageAsTheirPlainTwin)
{
    struct Case {
        const char *name;
        u32 wbits;
        bool interleaved, dbnc;
    } cases[] = {
        {"DBNC 8-bit row-major", 8, false, true},
        {"DBNC 4-bit interleaved (one weight per stream byte)", 4, true, true},
        {"BFMC 8-bit interleaved", 8, true, false},
        {"BFMC 6-bit row-major", 6, false, false},
    };
    opt::rng g(21);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 N = 2, M = 16, K = 32;
        Node plain_node(GEMV_V2_OP, 8, true, c.wbits, true, 8, true);
        plain_node.dims(N, M, K);
        set_cfg_weight_interleave_dis(&plain_node.cfg, c.interleaved ? 0 : 1);
        // The size of the packed weights: 16 * 32 = 512 samples take 512 bytes at 8 bits, 384 at 6
        // bits and 256 at 4 bits.
        const size_t bytes = size_t(M) * K * c.wbits / 8;
        const std::vector<u8> plain = opt::random_bytes(g, bytes);

        std::vector<u8> stream;
        if (c.dbnc) {
            std::vector<u32> samples;
            for (u8 b : plain) {
                // A packed byte holds two 4-bit weights, the low half first: 0xA3 gives the
                // samples 3 and then 10. The encoder takes one sample per entry, so the halves
                // have to be split before encoding.
                if (c.wbits == 4) samples.push_back(b & 15), samples.push_back(b >> 4);
                else samples.push_back(b);
            }
            stream = codec_test::dbnc_encode(samples, {1, 2, false, {0, 8}, 3});
        } else {
            stream = encode_blocks(plain);
        }
        // Copied after the plain node is fully set up, so the two nodes differ only in the
        // compression mode and the weight size.
        Node node = plain_node;
        node.set(KESU_CFG_wgt_compress_mode, c.dbnc ? 1 : 2).set(KESU_CFG_weightMatrixSize, stream.size());
        Placed p(node, 2);
        // For compressed weights the footprint is the stream length, not the tensor size. With the
        // region exactly as long as the stream, a read past the stream's end lands outside the
        // region.
        ASSERT_EQ(p.sz.wgtSize, stream.size());
        put(*p.wgt, stream);
        Kesu_Operator &op = p.build();
        Kesu_TensorOperandIO io(p.h.port);
        ASSERT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_SUCCESS);
        EXPECT_EQ(p.wgt_stage, staged_plain_weights(plain_node, plain));
        // The flag beside each region is the direction: false for one that is read, true for one
        // that is written.
        p.h.expect_exact({{p.wgt, false}});
    }
}

TEST(TensorOperandIO, RefusedOrShortWeightStreamsFailTheNode)
{
    Node n(GEMV_V2_OP, 8, true, 8, true, 8, true);
    n.dims(1, 16, 32);
    set_cfg_weight_interleave_dis(&n.cfg, 1);
    // A valid stream of 512 equal samples, as many as the 16 x 32 node needs. Each case below
    // damages a copy in one way, so the damage is what makes the read fail.
    auto stream = codec_test::dbnc_encode(std::vector<u32>(16 * 32, 3), {1, 1, false, {3, 0}, 15});
    struct Case {
        const char *name;
        std::function<void(std::vector<u8> &)> spoil;
    } cases[] = {
        {"32-bit samples", [](std::vector<u8> &s) { s[4] = 5; }},
        {"4-byte block headers", [](std::vector<u8> &s) { s[4] = 3 | 3 << 3; }},
        {"stream shorter than its blocks", [](std::vector<u8> &s) { s.resize(10); }},
        {"fewer weights than the node needs", [](std::vector<u8> &s) { s[0] = 16; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = stream;
        c.spoil(s);
        Node node = n;
        // The size is taken after the damage, so the shortened case is placed in a footprint of
        // only 10 bytes and must be refused without reading beyond them.
        node.set(KESU_CFG_wgt_compress_mode, 1).set(KESU_CFG_weightMatrixSize, s.size());
        Placed p(node, 3);
        put(*p.wgt, s);
        Kesu_Operator &op = p.build();
        Kesu_TensorOperandIO io(p.h.port);
        // The capture has to exist before the read, since the error line it looks for is printed
        // during that call.
        opt::StdoutCapture out;
        EXPECT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_FAIL);
        EXPECT_NE(out.text().find("ZUDE: ERROR:"), std::string::npos);
        // A refused stream need not be read to its end, so the accesses are only required to stay
        // inside the region.
        p.h.expect_within({{p.wgt, false}});
    }
}

TEST(TensorOperandIO, BfmcWeightStreamsShortOfTheWeightsFailTheNode)
{
    // BFMC weights of a 16 x 32 node (512 bytes), written by the test-side
    // encoder: the whole stream stages the weights; cut to half, or by its
    // last byte, it ends before the weights are whole and the node fails
    // (the missing weights used to be taken as zeros).
    Node n(GEMV_V2_OP, 8, true, 8, true, 8, true);
    n.dims(1, 16, 32);
    set_cfg_weight_interleave_dis(&n.cfg, 1);
    opt::rng g(23);
    for (u8 transpose : {0, 1}) {
        const std::vector<u8> plain = opt::random_bytes(g, 16 * 32);
        const auto stream = streamenc::bfmc_encode(plain, transpose, true, 0);
        // Losing a single byte must be noticed just like losing half the stream; the full length
        // is the control that shows the stream itself is good.
        for (size_t len : {stream.size(), stream.size() / 2, stream.size() - 1}) {
            SCOPED_TRACE(testing::Message() << int(transpose) << " " << len << " of " << stream.size());
            Node node = n;
            node.set(KESU_CFG_wgt_compress_mode, 2).set(KESU_CFG_weightMatrixSize, len);
            node.set(KESU_CFG_BFMC_transpose_en, transpose);
            Placed p(node, 5);
            put(*p.wgt, std::vector<u8>(stream.begin(), stream.begin() + len));
            Kesu_Operator &op = p.build();
            Kesu_TensorOperandIO io(p.h.port);
            opt::StdoutCapture out;
            if (len == stream.size()) {
                ASSERT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_SUCCESS) << out.text();
                EXPECT_EQ(p.wgt_stage, staged_plain_weights(n, plain));
            } else {
                EXPECT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_FAIL);
                // The message must name the need in bytes: 16 * 32 weights of 8 bits are 512.
                EXPECT_NE(out.text().find("the node needs 512"), std::string::npos) << out.text();
            }
            p.h.expect_within({{p.wgt, false}});
        }
    }
}

TEST(TensorOperandIO, CompressedInputStagesAsItsPlainTwin)
{
    opt::rng g(31);
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "one stream" : "one stream per row");
        // Rows of 64 bytes start 96 bytes apart, leaving a gap of 32 bytes that stays zero in the
        // plain image.
        const u32 N = 3, M = 8, K = 64, S = 96;
        Node plain_node(GEMV_V2_OP, 8, true, 8, true, 8, true);
        plain_node.dims(N, M, K);
        set_cfg_weight_interleave_dis(&plain_node.cfg, 1);
        hw_cfg_set_in_row_stride(&plain_node.cfg, &S);
        std::vector<u8> plain(size_t(S) * N, 0);
        for (u32 r = 0; r < N; r++) {
            const auto row = sparse(g, K);
            std::copy(row.begin(), row.end(), plain.begin() + r * S);
        }
        Node node = plain_node;
        node.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_packed_row_rd, packed ? 1 : 0);
        Placed p(node, 4);
        if (packed) {
            // The single stream encodes the whole plain image, gaps included: 3 * 96 = 288 bytes,
            // or 9 blocks. The row stride then applies to the decoded bytes, not to positions in
            // memory.
            put(*p.in, encode_blocks(plain));
        } else {
            for (u32 r = 0; r < N; r++) {
                const auto s = encode_blocks(std::vector<u8>(plain.begin() + r * S, plain.begin() + r * S + K));
                // Each row's stream starts at its own stride, at bytes 0, 96 and 192. A stream
                // longer than the stride would be overwritten by the next row's.
                ASSERT_LE(s.size(), S);
                std::copy(s.begin(), s.end(), p.in->base() + r * S);
            }
        }
        Kesu_Operator &op = p.build();
        Kesu_TensorOperandIO io(p.h.port);
        ASSERT_EQ(io.read_input(op, p.in_stage.data()), KESU_SUCCESS);
        p.h.expect_exact({{p.in, false}});

        Placed q(plain_node, 5);
        // The plain image holds a full stride for the last row too, so it is cut to the input
        // footprint; put refuses more bytes than the region holds.
        put(*q.in, std::vector<u8>(plain.begin(), plain.begin() + q.sz.inSize));
        Kesu_Operator &qop = q.build();
        Kesu_TensorOperandIO qio(q.h.port);
        ASSERT_EQ(qio.read_input(qop, q.in_stage.data()), KESU_SUCCESS);
        EXPECT_EQ(p.in_stage, q.in_stage);
    }
}

TEST(TensorOperandIO, LoopedBackInputIsOnePlainCopy)
{
    Node n(GEMV_V2_OP, 4, true, 8, true, 8, true);
    n.dims(2, 8, 32);
    set_cfg_weight_interleave_dis(&n.cfg, 1);
    n.set(KESU_CFG_act_decmprs_en, 1);  // the loop-back data is never compressed
    hw_cfg_set_skip_cnt_in(&n.cfg, 2, 2);
    Placed p(n, 6);
    Kesu_Operator &op = p.build();
    opt::rng g(2);
    // One byte per sample although the node's input is 4-bit: loop-back data is already expanded.
    const auto loop = opt::random_bytes(g, 2 * 32);
    Kesu_TensorOperandIO io(p.h.port);
    // Must come before read_input, which then takes its samples from this buffer and leaves the
    // memory port alone, as the empty log below shows.
    io.set_loopback_input(loop.data());
    ASSERT_EQ(io.read_input(op, p.in_stage.data()), KESU_SUCCESS);
    EXPECT_TRUE(p.h.port.log.empty());
    const auto &gop = static_cast<Kesu_GEMM_Op &>(op);
    // The rows are expected back to back without their skipped samples, so each counts 32 - K_skip
    // bytes; a K_skip of 4 would give 2 * 28 = 56. The source is compared from its first byte,
    // which means that no skip is applied a second time.
    const size_t bytes = 2 * (32 - gop.K_skip);
    EXPECT_EQ(std::vector<u8>(p.in_stage.begin(), p.in_stage.begin() + bytes),
              std::vector<u8>(loop.begin(), loop.begin() + bytes));
}

TEST(TensorOperandIO, CompressedOutputDecodesToThePlainRows)
{
    struct Case {
        const char *name;
        u32 stride;
        bool packed;
    } cases[] = {
        {"one stream per row", 64, false},
        {"one stream per row, rows back to back", 0, false},
        {"one stream", 48, true},
    };
    opt::rng g(41);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 N = 3, M = 40;
        Node node(GEMV_V2_OP, 8, true, 8, true, 8, true);
        node.dims(N, M, 16);
        set_cfg_weight_interleave_dis(&node.cfg, 1);
        hw_cfg_set_out_row_stride(&node.cfg, &c.stride);
        node.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, c.packed ? 1 : 0);
        Placed p(node, 7);
        Kesu_Operator &op = p.build();
        // The rows lie back to back in the local buffer, 40 bytes each, whatever stride memory
        // uses. They are sparse because with a stride of 0 a row's stream has just 40 bytes before
        // the next one begins.
        const auto local = sparse(g, size_t(N) * M);
        Kesu_TensorOperandIO io(p.h.port);
        ASSERT_EQ(io.write_output(op, local.data()), KESU_SUCCESS);
        // The length of the streams depends on the data, so the writes need not fill the
        // footprint.
        p.h.expect_within({{p.out, true}});
        if (c.packed) {
            // The one stream decodes to all 120 bytes and equals the local buffer directly, so the
            // stride of 48 leaves no gaps in the decoded rows.
            EXPECT_EQ(codec_test::bfmc_decode(p.out->base(), p.out->size(), local.size()), local);
            continue;
        }
        // A stride of 0 means rows packed at their own length, so they start at bytes 0, 40 and
        // 80.
        const u32 step = c.stride ? c.stride : M;
        for (u32 r = 0; r < N; r++) {
            const size_t avail = p.out->size() - r * step;
            // The decoder is given no more than one step, and no more than what is left of the
            // region for the last row. A row whose stream ran into the next one could not decode
            // correctly.
            EXPECT_EQ(codec_test::bfmc_decode(p.out->base() + r * step, std::min<size_t>(avail, step), M),
                      std::vector<u8>(local.begin() + r * M, local.begin() + (r + 1) * M))
                << r;
        }
    }
}

TEST(TensorOperandIO, GuardBandsForEveryMatrixLayout)
{
    // The stride setters take an address, hence named constants instead of literals in the cases.
    const u32 s0 = 0, s64 = 64, s96 = 96;
    struct Case {
        const char *name;
        // The bit widths and K decide where a row ends: 10 samples of 3 bits are 30 bits and end
        // inside the 4th byte, 14 samples of 6 bits are 84 bits and end inside the 11th.
        u32 type, in_bits, wgt_bits, out_bits, N, M, K;
        std::function<void(Node &)> setup;
    } cases[] = {
        {"sub-byte rows ending inside a byte", GEMV_V2_OP, 3, 8, 8, 3, 8, 10,
         [](Node &n) { set_cfg_weight_interleave_dis(&n.cfg, 1); }},
        {"6-bit rows ending inside a byte, strided", GEMV_V2_OP, 6, 6, 6, 2, 8, 14,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_in_row_stride(&n.cfg, &s64);
         }},
        {"row strides of zero", GEMV_V2_OP, 8, 8, 8, 3, 8, 16,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_in_row_stride(&n.cfg, &s0);
             hw_cfg_set_out_row_stride(&n.cfg, &s0);
         }},
        {"output front and back skip", GEMV_V2_OP, 8, 8, 8, 3, 40, 16,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_out_row_stride(&n.cfg, &s64);
             n.set(KESU_CFG_front_skip_mode_out, 1).set(KESU_CFG_back_skip_mode_out, 1);
         }},
        {"output front skip, dot product", ROW_WISE_DOT_PRODUCT, 8, 8, 8, 24, 0, 16,
         [](Node &n) { n.set(KESU_CFG_front_skip_mode_out, 1); }},
        {"interleaved weights with a weight row stride", GEMV_V2_OP, 8, 8, 8, 2, 16, 16,
         [&](Node &n) { hw_cfg_set_wgt_row_stride(&n.cfg, &s96); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.type, c.in_bits, true, c.wgt_bits, true, c.out_bits, true);
        // The dot product case lists M as 0, and dims gets 2 in its place.
        n.dims(c.N, c.M == 0 ? 2 : c.M, c.K);
        c.setup(n);
        Placed p(n, 8);
        Kesu_Operator &op = p.build();
        Kesu_TensorOperandIO io(p.h.port);
        // Only the memory accesses are checked here, not the values, so any fill will do for the
        // output.
        std::vector<u8> out_local(Kesu_Interface::getOutputSize(&op) + 64, 0x5A);
        ASSERT_EQ(io.read_input(op, p.in_stage.data()), KESU_SUCCESS);
        ASSERT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_SUCCESS);
        ASSERT_EQ(io.write_output(op, out_local.data()), KESU_SUCCESS);
        // The check is chosen by the text of the case name: renaming that case, or using the
        // phrase in another name, changes which check runs.
        if (std::string(c.name).find("weight row stride") != std::string::npos) {
            // The footprint counts the stride per row, the groups step by half
            // of it per group of 8 rows: the read stays inside, short of the end.
            p.h.expect_within({{p.in, false}, {p.wgt, false}, {p.out, true}});
        } else {
            p.h.expect_exact({{p.in, false}, {p.wgt, false}, {p.out, true}});
        }
    }
}

TEST(TensorOperandIO, SubByteRowsExpandRowByRow)
{
    // 3-bit rows of 10 samples (30 bits): each row starts on a byte.
    Node n(GEMV_V2_OP, 3, true, 8, true, 8, true);
    n.dims(2, 8, 10);
    set_cfg_weight_interleave_dis(&n.cfg, 1);
    Placed p(n, 9);
    Kesu_Operator &op = p.build();
    Kesu_TensorOperandIO io(p.h.port);
    ASSERT_EQ(io.read_input(op, p.in_stage.data()), KESU_SUCCESS);
    for (u32 r = 0; r < 2; r++)
        for (u32 k = 0; k < 10; k++) {
            // Nothing was put into the region, so the expected samples are worked out from the
            // bytes it already holds. The step of 4 is 30 bits rounded up to whole bytes.
            const u8 *row = p.in->base() + r * 4;
            u32 v = 0;
            // Samples are packed from the lowest bit up and may cross a byte: sample 2 starts at
            // bit 6 and takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
            for (u32 b = 0; b < 3; b++) v |= ((row[(3 * k + b) / 8] >> ((3 * k + b) % 8)) & 1u) << b;
            // Bit 2 is the sign of a 3-bit sample, so 5 (binary 101) becomes 0xFD, which is -3.
            const s8 want = static_cast<s8>(v & 4 ? v | 0xF8 : v);
            EXPECT_EQ(static_cast<s8>(p.in_stage[r * 10 + k]), want) << r << "," << k;
        }
}

TEST(TensorOperandIO, DeinterleavingABadRowCountFailsTheNode)
{
    Node n(GEMV_V2_OP, 8, true, 8, true, 8, true);
    n.dims(1, 4, 16);  // 4 interleaved rows: groups hold 8
    Placed p(n, 10);
    Kesu_Operator &op = p.build();
    Kesu_TensorOperandIO io(p.h.port);
    opt::StdoutCapture out;
    // The status differs from the KESU_FAIL of a bad stream: here the node's own shape breaks the
    // rule.
    EXPECT_EQ(io.read_weights(op, p.wgt_stage.data()), KESU_HW_SPEC_VIOLATION);
}

// ---- element-wise rules --------------------------------------------------

TEST(ElementWiseRules, OutputRowsKeepTheBytesAndBitsTheySkip)
{
    struct Case {
        const char *name;
        Kesu_ElemOutGeometry g;
    } cases[] = {
        {"8-bit, front skip 2", {2, 8, 3, 2, 8, 8, 16, true}},
        {"4-bit, front skip 3 ends mid-byte", {2, 10, 4, 3, 4, 8, 8, true}},
        {"3-bit, skips at both ends", {3, 12, 5, 2, 3, 8, 6, false}},
        {"12-bit, front skip 1", {2, 6, 2, 1, 12, 16, 12, true}},
    };
    opt::rng g(51);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Kesu_ElemOutGeometry &geo = c.g;
        // K_skip is the total for both ends and front_K_skip is its front part. In the 3-bit case
        // 12 - 5 = 7 samples are kept, with 2 skipped in front and 3 behind.
        const u32 kept = geo.K - geo.K_skip;
        const size_t mem_size = geo.row_stride * geo.N;
        gb::Harness h(11);
        gb::Region &mem = h.add("output", mem_size);
        // Has to be taken before the write, as it is the only record of what the skipped bits
        // held.
        const std::vector<u8> before(mem.base(), mem.base() + mem_size);
        std::vector<u8> local(size_t(geo.N) * kept * geo.wl / 8);
        for (auto &b : local) b = static_cast<u8>(g());
        // Local samples are held sign- or zero-extended to their local width.
        if (geo.wl == 16)
            for (size_t i = 0; i < local.size(); i += 2) local[i + 1] = local[i + 1] & 0x0F;
        ASSERT_EQ(kesu_elem_write_rows(geo, mem.base(), local.data(), h.port), KESU_SUCCESS);
        // Every bit before the kept samples and every byte after the one the
        // last kept sample ends in keeps what memory held; the rest of that
        // last byte is 0, as packing leaves it; the kept samples hold their
        // low w bits.
        for (u32 r = 0; r < geo.N; r++) {
            const u8 *row = mem.base() + r * geo.row_stride;
            const u8 *old = before.data() + r * geo.row_stride;
            for (u64 bit = 0; bit < geo.row_stride * 8; bit++) {
                const u8 now = (row[bit / 8] >> (bit % 8)) & 1, was = (old[bit / 8] >> (bit % 8)) & 1;
                // In the 4-bit case the kept samples run from bit 3 * 4 = 12 up to bit 12 + 6 * 4
                // = 36, so bits 36 to 39 must be 0 and the bits from 40 on must be unchanged.
                const u64 first = u64(geo.front_K_skip) * geo.w, end = first + u64(kept) * geo.w;
                // Tested before the next condition, which these padding bits would also meet and
                // which would wrongly demand their old value.
                if (bit >= end && bit < (end + 7) / 8 * 8) {
                    ASSERT_EQ(now, 0) << "row " << r << " bit " << bit;
                    continue;
                }
                if (bit < first || bit >= end) {
                    ASSERT_EQ(now, was) << "row " << r << " bit " << bit;
                    continue;
                }
                // Finds the sample and the bit within it: in the 12-bit case, bit 30 is (30 - 12)
                // = 18 bits in, so sample 1, bit 6.
                const u64 i = (bit - first) / geo.w, b = (bit - first) % geo.w;
                const u8 *sample = local.data() + (u64(r) * kept + i) * (geo.wl / 8);
                const u32 v = geo.wl == 16 ? u32(sample[0]) | u32(sample[1]) << 8 : sample[0];
                ASSERT_EQ(now, (v >> b) & 1) << "row " << r << " bit " << bit;
            }
        }
        h.expect_within({});  // a row is read where its edges fall inside bytes
    }
}

TEST(ElementWiseRules, LocalBufferReadsAtMostTheFifo)
{
    const std::unique_ptr<u16[]> fifo(new u16[64]);  // exactly the FIFO: any read past it is caught
    for (u16 i = 0; i < 64; i++) fifo[i] = static_cast<u16>(0x100 + i);
    // The non-zero fill shows that the zeros expected after the FIFO's data are really written by
    // the call.
    std::vector<u8> dst(2 * 100, 0xEE);
    // Asks for 100 samples from a FIFO of 64. The result is still 200 bytes, the full request at 2
    // bytes a sample: 128 come from the FIFO and 72 are zeros.
    EXPECT_EQ(kesu_elem_read_local_fifo(dst.data(), fifo.get(), 100), 200u);
    EXPECT_EQ(dst[0], 0x00);
    EXPECT_EQ(dst[1], 0x01);
    // The last FIFO entry is 0x100 + 63 = 0x13F, whose low byte, stored first, is 63.
    EXPECT_EQ(dst[2 * 63], 63);
    for (size_t i = 128; i < dst.size(); i++) EXPECT_EQ(dst[i], 0) << i;
}

TEST(ElementWiseRules, TheConstantTakesPrecedenceOverBroadcast)
{
    struct Case {
        bool cst, local, bc, rpt;
        u32 rows, cols;
    } cases[] = {
        {true, false, true, true, 0, 0},    // constant with broadcast: nothing read
        {true, false, true, false, 0, 0},
        {false, false, true, true, 1, 12},  // one repeated row
        {false, false, true, false, 1, 5},  // one value per row
        {false, false, false, false, 5, 12},
    };
    for (const auto &c : cases) {
        const auto s = kesu_elem_weight_shape(ELEMENTWISE_ADD, 5, 12, c.cst, c.local, c.bc, c.rpt);
        // Only the number of weights is compared, so a shape of 5 x 1 would match the expected 1 x
        // 5, and zero rows or zero columns both count as nothing to read.
        EXPECT_EQ(s.rows * s.columns, c.rows * c.cols) << c.cst << c.bc << c.rpt;
    }
}
