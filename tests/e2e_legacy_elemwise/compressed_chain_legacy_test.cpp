// Two layers on the cores whose middle tensor is held compressed: an add
// writes it as BFMC v3 streams, an element-wise layer, a softmax or a layer
// norm reads it back through its decoder. Run through the runtime (the
// adaptor sets the writer's output compression and the reader's input
// decompression from the tensor's flag), each model gives the bytes of the
// model without the flag (element-wise readers: on the host operators;
// softmax and layer norm: offloaded) on both of two executions over
// different output fills, never writing past its output port; or it is
// refused before execute with a line.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../e2e_legacy_gemm/gemm_models.h"
#include "../e2e_legacy_smln/row_model.h"
#include "elemwise_models.h"

namespace elemwise_models {
namespace {

constexpr uint32_t kFlagCompressed = 0x20000;  // ORU_TENSOR_FLAG_COMPRESSED

struct ChainCase {
    Kind first, second;
    uint32_t type;
    std::vector<int32_t> dims;
    int data;  // 0 random, 1 constant, 2 all zero
    int seed;
};

std::string name_of(const ChainCase &c)
{
    std::string n = std::to_string(c.first) + ">" + std::to_string(c.second) + " t" + std::to_string(c.type);
    for (int32_t d : c.dims) n += "x" + std::to_string(d);
    return n + " data " + std::to_string(c.data) + " seed " + std::to_string(c.seed);
}

// An element-wise layer of `kind`: a (op) b -> out through the accumulator
// `acc` (-1 for a 32-bit output), requantised to `out_type`.
mw::LayerSpec elem_layer(Kind kind, uint32_t out_type, int16_t a, int16_t b, int16_t acc, int16_t out)
{
    Case props;
    props.out_type = out_type;
    mw::LayerSpec l;
    l.type = kind;
    l.body = props_of(props);
    l.inputs = {a, b, -1, -1, -1, -1, acc};
    l.outputs = {out};
    return l;
}

// A -> `c.first` B -> T -> `c.second` C -> out, every tensor of `c.type`; T flagged
// compressed when `flag`.
Model chain(const ChainCase &c, bool flag)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 7919u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = name_of(c);
    const uint32_t n = count_of(c.dims);
    auto constant = [&](std::vector<uint8_t> bytes) {
        d.tensors.push_back(tensor(kFlagConstant, c.dims, c.type));
        mw::place_constant(d, d.tensors.back(), bytes, 64);
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    auto scratch = [&](uint32_t flags, uint32_t type) {
        d.tensors.push_back(tensor(kFlagActivation | flags, c.dims, type));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    const int16_t a = scratch(kFlagModelInput, c.type);
    std::vector<uint8_t> in = random_elems(c.type, n, g);
    if (c.data == 1) in = std::vector<uint8_t>(in.size(), 0x21);
    if (c.data == 2) in = std::vector<uint8_t>(in.size(), 0);
    m.inputs.push_back(in);
    d.model_inputs = {a};
    const int16_t b = constant(random_elems(c.type, n, g));
    const int16_t cc = constant(random_elems(c.type, n, g));
    const int16_t acc1 = c.type == S32 ? -1 : scratch(0, S32);
    const int16_t t = scratch(flag ? kFlagCompressed : 0, c.type);
    const int16_t acc2 = c.type == S32 ? -1 : scratch(0, S32);
    const int16_t out = scratch(kFlagModelOutput, c.type);
    d.model_outputs = {out};
    std::vector<int16_t> order = {a, t, out};
    if (acc1 >= 0) order.insert(order.end(), {acc1, acc2});
    mw::lay_out_scratch(d, order, 64);

    d.layers.push_back(elem_layer(c.first, c.type, a, b, acc1, t));
    d.layers.push_back(elem_layer(c.second, c.type, t, cc, acc2, out));
    return m;
}

// The offload form of `m` run twice over different output fills; what it
// printed goes to `*console`.
legacy_diff::Run offload(const Model &m, std::string *console)
{
    legacy_diff::Console con;
    const legacy_diff::Run r =
        legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(m.desc)).bytes, m.inputs, 2, 0,
                               legacy_diff::RunHooks{[](int e) { return e == 0 ? 0xE7 : 0x5C; }, {}, {}});
    *console = con.finish();
    return r;
}

// The flagged model's offload run against `want` (one execution's output of
// the reference): it gives those bytes on both executions and never writes
// past its output port, or it is refused before execute with a line.
// Returns true when it ran.
bool expect_flagged_run(const Model &flagged, const std::vector<uint8_t> &want)
{
    std::string console;
    const legacy_diff::Run off = offload(flagged, &console);
    if (off.result != 0) {
        EXPECT_NE(off.failed_call, "oru_execute") << console;
        EXPECT_FALSE(console.empty());
        return false;
    }
    EXPECT_EQ(off.offloaded, 2u);
    EXPECT_EQ(off.past_writes, 0u);
    EXPECT_EQ(off.outputs.size(), 2u);
    if (off.outputs.size() != 2u) return false;
    EXPECT_EQ(off.outputs[0], want);
    EXPECT_EQ(off.outputs[1], want);
    return true;
}

// The flagged chain against its unflagged twin on the host operators.
bool expect_host_bytes(const ChainCase &c)
{
    SCOPED_TRACE(name_of(c));
    const Model plain = chain(c, false);
    const legacy_diff::Run host =
        legacy_diff::run_model(mw::write_model(plain.desc).bytes, plain.inputs, 1, 0, legacy_diff::kHostOutputFill);
    EXPECT_EQ(host.result, 0) << host.failed_call;
    return host.result == 0 && expect_flagged_run(chain(c, true), host.outputs[0]);
}

// The flagged model against its unflagged twin, both offloaded: when the
// twin is refused before execute, so must the flagged model be.
bool expect_unflagged_bytes(const Model &plain, const Model &flagged)
{
    std::string plain_console;
    const legacy_diff::Run p = offload(plain, &plain_console);
    if (p.result != 0) {
        EXPECT_NE(p.failed_call, "oru_execute") << plain_console;
        std::string console;
        EXPECT_NE(offload(flagged, &console).result, 0);
        return false;
    }
    EXPECT_EQ(p.outputs[1], p.outputs[0]);
    return expect_flagged_run(flagged, p.outputs[0]);
}

const std::vector<std::vector<int32_t>> kShapes = {{3, 33}, {1, 100}, {40, 1}};

struct ReaderCase {
    bool layer_norm;
    std::vector<int32_t> dims;
    int seed;
};

std::string reader_name(const ReaderCase &c)
{
    std::string n = c.layer_norm ? "layer norm" : "softmax";
    for (int32_t d : c.dims) n += " " + std::to_string(d);
    return n + " seed " + std::to_string(c.seed);
}

// A (s8) -> add B -> T (s8) -> softmax (u8) or layer norm (s8) -> out; T
// flagged compressed when `flag`.
Model reader_chain(const ReaderCase &c, bool flag)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 104729u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = reader_name(c);
    const uint32_t n = count_of(c.dims);
    auto add = [&](mw::TensorSpec t) {
        d.tensors.push_back(std::move(t));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    // Sparse operands (one element in four non-zero, small addends): the
    // sums stay inside s8 and every row's stream fits in the row's own bytes,
    // which is all the room rows of whole 16-byte units have.
    const int16_t a = add(tensor(kFlagActivation | kFlagModelInput, c.dims, S8));
    std::vector<uint8_t> in = random_elems(S8, n, g);
    for (uint32_t i = 0; i < n; i++)
        if (i % 4 != 0) in[i] = 0;
    m.inputs.push_back(in);
    d.model_inputs = {a};
    std::vector<uint8_t> bb(n, 0);
    for (uint32_t i = 0; i < n; i += 4) bb[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(g() % 33) - 16));
    const int16_t b = add(tensor(kFlagConstant, c.dims, S8));
    mw::place_constant(d, d.tensors[static_cast<size_t>(b)], bb, 64);
    const int16_t acc = add(tensor(kFlagActivation, c.dims, S32));
    const int16_t t = add(tensor(kFlagActivation | (flag ? kFlagCompressed : 0), c.dims, S8));
    const int16_t work = add(tensor(kFlagActivation, {static_cast<int32_t>(n)}, S32));
    const int16_t out = add(tensor(kFlagActivation | kFlagModelOutput, c.dims, c.layer_norm ? S8 : U8));
    d.model_outputs = {out};
    mw::lay_out_scratch(d, {a, acc, t, work, out}, 64);

    d.layers.push_back(elem_layer(ADD, S8, a, b, acc, t));

    mw::LayerSpec l2;
    const int32_t K = c.dims.back();
    if (c.layer_norm) {
        Layernorm_Offline r{};
        r.axis = static_cast<int32_t>(c.dims.size()) - 1;
        r.shift_m = 18;
        r.inv_m = static_cast<uint16_t>((1u << 18) / static_cast<uint32_t>(K));
        r.scale_requant = 1;
        r.shift_requant = 0;
        const std::vector<uint8_t> rec = smln::record_bytes(r);
        l2.type = smln::kLayerLayernorm;
        l2.body.assign(rec.begin() + 16, rec.end());
        l2.inputs = {t, -1, -1, work};
    } else {
        smln::RowModel sm = smln::softmax_rows(c.dims[0], K);
        l2.type = smln::kLayerSoftmax;
        l2.body.assign(sm.record.begin() + 16, sm.record.end());
        l2.inputs = {t, -1, work};
    }
    l2.outputs = {out};
    d.layers.push_back(std::move(l2));
    return m;
}



// A (s8, sparse) -> add B -> T (s8) -> matrix product with constant weights
// -> out; T flagged compressed when `flag`. T is the product's activation.
Model gemm_chain(int32_t N, int32_t K, int seed, bool flag)
{
    const gemm_models::GemmCase gc{"gemm reader", gemm_models::kS8, gemm_models::kS8, gemm_models::kS8, {}, N, K, 16,
                                   false, true, 0, 0, gemm_models::Act::kNone, false, false};
    std::mt19937_64 g(static_cast<uint64_t>(seed) * 7u + static_cast<uint64_t>(N * K));
    std::vector<std::vector<uint8_t>> gemm_inputs;
    Model m;
    mw::ModelDesc &d = m.desc;
    d = gemm_models::supergemm_model(gc, g, &gemm_inputs);
    // The product's activation (tensor 0, its model input) becomes the add's
    // output; the add reads the new model input.
    const uint32_t n = static_cast<uint32_t>(N * K);
    const int16_t t = 0;
    d.tensors[0].flags = kFlagActivation | (flag ? kFlagCompressed : 0);
    d.tensors[0].padding_size = 0;
    auto add = [&](mw::TensorSpec spec) {
        d.scratch_mem_size = align_up(d.scratch_mem_size, 64);
        spec.mem_offset = d.scratch_mem_size;
        d.scratch_mem_size = align_up(d.scratch_mem_size + spec.size + spec.padding_size, 64);
        d.tensors.push_back(std::move(spec));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    const int16_t a = add(tensor(kFlagActivation | kFlagModelInput, {N, K}, S8));
    const int16_t acc = add(tensor(kFlagActivation, {N, K}, S32));
    std::mt19937 g8(static_cast<uint32_t>(seed));
    std::vector<uint8_t> in = random_elems(S8, n, g8), bb(n, 0);
    for (uint32_t i = 0; i < n; i++) {
        if (i % 4 != 0) in[i] = 0;
        else bb[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(g8() % 33) - 16));
    }
    d.tensors.push_back(tensor(kFlagConstant, {N, K}, S8));
    mw::place_constant(d, d.tensors.back(), bb, 64);
    const int16_t b = static_cast<int16_t>(d.tensors.size() - 1);
    d.model_inputs = {a};
    m.inputs = {in};
    d.layers.insert(d.layers.begin(), elem_layer(ADD, S8, a, b, acc, t));
    d.model_name = "add then product";
    return m;
}

}  // namespace

// An add writes the middle tensor, an add, multiply, minimum or maximum
// reads it as its first operand: 8- and 16-bit types, kept rows of 33, 100
// and 1 elements (none a multiple of 16 bytes), three kinds of data, two
// seeds. The reader used to take the streams as plain rows: models returned
// 0 with other bytes, or failed at execute depending on the data.
TEST(ElemwiseLegacyCompressedChain, MiddleTensorHeldAsStreamsGivesTheHostBytes)
{
    int ran = 0;
    for (Kind second : {ADD, MUL, MIN, MAX})
        for (uint32_t type : {S8, S16})
            for (const std::vector<int32_t> &dims : kShapes) {
                // 40 rows of one 16-bit element: see the test below.
                if (type == S16 && dims[0] == 40) continue;
                for (int data = 0; data < 3; data++)
                    for (int seed = 1; seed <= 2; seed++) ran += expect_host_bytes({ADD, second, type, dims, data, seed});
            }
    EXPECT_GT(ran, 0);
    std::printf("compressed element-wise chains: %d gave the host bytes\n", ran);
}

// The same chains where the offload side must refuse or route the tensor
// before execute: the subtract takes the middle tensor as its node's second
// operand, which the node reads as stored; and 40 rows of one 16-bit element
// are planned as rows of 80 bytes whose streams can need more than their 80
// bytes of room, so they fail at execute depending on the data. Enabled once
// the offload side refuses both at load (or routes them so that they run).
TEST(ElemwiseLegacyCompressedChain, SecondOperandAndTightRowsAreRefusedAtLoadOrGiveTheHostBytes)
{
    for (Kind second : {ADD, SUB, MUL, MIN, MAX})
        for (uint32_t type : {S8, S16})
            for (const std::vector<int32_t> &dims : kShapes) {
                if (second != SUB && !(type == S16 && dims[0] == 40)) continue;
                for (int data = 0; data < 3; data++)
                    for (int seed = 1; seed <= 2; seed++) expect_host_bytes({ADD, second, type, dims, data, seed});
            }
}

// Rows of 64, 48 and 112 elements (the cores' softmax and layer norm take
// rows of whole 16-byte units), two seeds. The readers used to take the
// streams as plain rows.
TEST(ElemwiseLegacyCompressedChain, SoftmaxAndLayerNormReadTheStreamsBackToTheUnflaggedBytes)
{
    int ran = 0;
    for (bool ln : {false, true})
        for (const std::vector<int32_t> &dims : {std::vector<int32_t>{3, 64}, {5, 48}, {1, 112}})
            for (int seed = 1; seed <= 2; seed++) {
                const ReaderCase c{ln, dims, seed};
                SCOPED_TRACE(reader_name(c));
                ran += expect_unflagged_bytes(reader_chain(c, false), reader_chain(c, true));
            }
    EXPECT_GT(ran, 0);
    std::printf("compressed rows read by softmax and layer norm: %d gave the unflagged bytes\n", ran);
}

// The add's output read by a matrix product on the cores as its activation
// rows: 3 x 64 and 5 x 48 (rows of whole 16-byte units), two seeds; the
// product of the flagged model gives the unflagged model's bytes, on both
// of two executions, never writing past its output port.
TEST(ElemwiseLegacyCompressedChain, MatrixProductReadsTheStreamsBackToTheUnflaggedBytes)
{
    int ran = 0;
    for (const auto &[N, K] : {std::pair<int32_t, int32_t>{3, 64}, {5, 48}})
        for (int seed = 1; seed <= 2; seed++) {
            SCOPED_TRACE(testing::Message() << N << " x " << K << " seed " << seed);
            ran += expect_unflagged_bytes(gemm_chain(N, K, seed, false), gemm_chain(N, K, seed, true));
        }
    EXPECT_GT(ran, 0);
}

}  // namespace elemwise_models
