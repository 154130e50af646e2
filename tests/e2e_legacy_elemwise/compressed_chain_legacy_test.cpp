// Two layers on the cores whose middle tensor T is held compressed: an add
// writes it as BFMC v3 streams, an element-wise layer, a softmax, a layer
// norm or a matrix product reads it back through its decoder. Run through
// the runtime (the adaptor sets the writer's output compression and the
// reader's input decompression from the tensor's flag). A row's stream can
// take more bytes than the row, so T laid out at its plain positions is
// refused before execute with a line; T whose rows lie a row stride apart
// that holds each row's largest stream, its size holding their footprint,
// loads and gives the bytes of the model without the flag on both of two
// executions over different output fills, never writing past its output
// port.
#include <gtest/gtest.h>

#include <algorithm>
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

// The most bytes a row of `s` plain bytes takes as a stream: 33 for every
// full block of 32, a partial block its bytes and 5 more (at most 33).
uint32_t stream_bound(uint32_t s)
{
    const uint32_t r = s % 32;
    return 33 * (s / 32) + (r == 0 ? 0 : std::min(r + 5, 33u));
}

// Where T's rows lie: back to back (its plain positions), or a row stride
// apart that holds a row's largest stream, in whole 16-byte units (the
// cores walk element-wise rows of whole units), the tensor's size holding
// every row's room.
enum class Rows { kPlain, kStreamStride };

void lay_rows(mw::TensorSpec &t, Rows rows)
{
    if (rows == Rows::kPlain) return;
    const uint32_t row = static_cast<uint32_t>(t.dims.back()) * bytes_of(t.data_type);
    const uint32_t stride = align_up(stream_bound(row), 16);
    t.row_stride = stride / 8;
    t.size = stride * (count_of(t.dims) / static_cast<uint32_t>(t.dims.back()));
}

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

// The flagged model at T's plain positions: refused before execute, with a
// line on the streams' room, writing nothing past its output port.
void expect_refused_at_load(const Model &flagged)
{
    std::string console;
    const legacy_diff::Run off = offload(flagged, &console);
    EXPECT_NE(off.result, 0);
    EXPECT_TRUE(off.failed_call == "oru_init" || off.failed_call == "oru_apply") << off.failed_call << "\n" << console;
    EXPECT_NE(console.find("compressed"), std::string::npos) << console;
    EXPECT_EQ(off.past_writes, 0u);
}

// The flagged model with T's rows at a stream stride: it must load and give
// `want` on both executions.
bool expect_runs(const Model &flagged, const std::vector<uint8_t> &want)
{
    std::string console;
    const legacy_diff::Run off = offload(flagged, &console);
    EXPECT_EQ(off.result, 0) << off.failed_call << "\n" << console;
    if (off.result != 0) return false;
    // The tensor information says what each tensor's bytes are: every layer
    // runs on the cores, whose nodes store the streams a flag names.
    std::vector<uint16_t> info;
    for (const mw::TensorSpec &t : flagged.desc.tensors) info.push_back((t.flags & kFlagCompressed) != 0 ? 1 : 0);
    EXPECT_EQ(off.tensor_info_flags, info);
    EXPECT_EQ(off.dump_compressed, std::vector<int>(info.begin(), info.end()));
    return expect_flagged_run(flagged, want);
}

struct StreamCase {
    Kind reader;
    uint32_t type;
    std::vector<int32_t> dims;
    int data;  // 0 random, 1 constant, 2 all zero
    int seed;
};

std::string name_of(const StreamCase &c)
{
    return name_of(ChainCase{ADD, c.reader, c.type, c.dims, c.data, c.seed});
}

// A -> add B -> T -> `c.reader` C -> out, B and C one row [1, K] for every
// row (the element-wise layers walk the rows of T at T's row stride only
// when the second operand is broadcast), every tensor of `c.type`; T
// flagged compressed when `flag`, its rows laid out as `rows` says. T is
// the reader's first operand.
Model stream_chain(const StreamCase &c, bool flag, Rows rows)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 6151u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = name_of(c);
    const uint32_t n = count_of(c.dims);
    const int32_t K = c.dims.back();
    auto row_constant = [&]() {
        d.tensors.push_back(tensor(kFlagConstant, {1, K}, c.type));
        mw::place_constant(d, d.tensors.back(), random_elems(c.type, static_cast<uint32_t>(K), g), 64);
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
    const int16_t b = row_constant();
    const int16_t cc = row_constant();
    const int16_t acc1 = scratch(0, S32);
    const int16_t t = scratch(flag ? kFlagCompressed : 0, c.type);
    lay_rows(d.tensors[static_cast<size_t>(t)], rows);
    const int16_t acc2 = scratch(0, S32);
    const int16_t out = scratch(kFlagModelOutput, c.type);
    d.model_outputs = {out};
    mw::lay_out_scratch(d, {a, t, out, acc1, acc2}, 64);

    d.layers.push_back(elem_layer(ADD, c.type, a, b, acc1, t));
    d.layers.push_back(elem_layer(c.reader, c.type, t, cc, acc2, out));
    return m;
}

const std::vector<std::vector<int32_t>> kShapes = {{3, 33}, {1, 100}, {40, 1}};

struct ReaderCase {
    bool layer_norm;
    uint32_t type;  // of A, B and T
    std::vector<int32_t> dims;
    int seed;
};

std::string reader_name(const ReaderCase &c)
{
    std::string n = std::string(c.layer_norm ? "layer norm" : "softmax") + (c.type == S8 ? " s8" : " s16");
    for (int32_t d : c.dims) n += " " + std::to_string(d);
    return n + " seed " + std::to_string(c.seed);
}

// A -> add B -> T -> softmax (u8) or layer norm (T's type) -> out, B
// one row [1, K] for every row (so that the add writes T's rows at T's row
// stride); T flagged compressed when `flag`, its rows laid out as `rows`
// says.
Model reader_chain(const ReaderCase &c, bool flag, Rows rows)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 104729u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = reader_name(c);
    const uint32_t n = count_of(c.dims);
    const int32_t K = c.dims.back();
    auto add = [&](mw::TensorSpec t) {
        d.tensors.push_back(std::move(t));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    const int16_t a = add(tensor(kFlagActivation | kFlagModelInput, c.dims, c.type));
    m.inputs.push_back(random_elems(c.type, n, g));
    d.model_inputs = {a};
    const int16_t b = add(tensor(kFlagConstant, {1, K}, c.type));
    mw::place_constant(d, d.tensors[static_cast<size_t>(b)], random_elems(c.type, static_cast<uint32_t>(K), g), 64);
    const int16_t acc = add(tensor(kFlagActivation, c.dims, S32));
    const int16_t t = add(tensor(kFlagActivation | (flag ? kFlagCompressed : 0), c.dims, c.type));
    lay_rows(d.tensors[static_cast<size_t>(t)], rows);
    const int16_t work = add(tensor(kFlagActivation, {static_cast<int32_t>(n)}, S32));
    const int16_t out = add(tensor(kFlagActivation | kFlagModelOutput, c.dims, c.layer_norm ? c.type : U8));
    d.model_outputs = {out};
    mw::lay_out_scratch(d, {a, acc, t, work, out}, 64);

    d.layers.push_back(elem_layer(ADD, c.type, a, b, acc, t));

    mw::LayerSpec l2;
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



// A -> add B -> T -> matrix product with constant s8 weights -> out (T's type),
// B one row [1, K] for every row; T flagged compressed when `flag`, its rows
// laid out as `rows` says. T is the product's activation.
Model gemm_chain(uint32_t type, int32_t N, int32_t K, int seed, bool flag, Rows rows)
{
    const gemm_models::GemmCase gc{"gemm reader", type, gemm_models::kS8, type, {}, N, K, 16,
                                   false, true, 0, 0, gemm_models::Act::kNone, false, false};
    std::mt19937_64 g(static_cast<uint64_t>(seed) * 7u + static_cast<uint64_t>(N * K));
    std::vector<std::vector<uint8_t>> gemm_inputs;
    Model m;
    mw::ModelDesc &d = m.desc;
    d = gemm_models::supergemm_model(gc, g, &gemm_inputs);
    // The product's activation (tensor 0, its model input) becomes the add's
    // output, moved to the end of the scratch with the size its rows take;
    // the add reads the new model input.
    const uint32_t n = static_cast<uint32_t>(N * K);
    const int16_t t = 0;
    d.tensors[0].flags = kFlagActivation | (flag ? kFlagCompressed : 0);
    d.tensors[0].padding_size = 0;
    lay_rows(d.tensors[0], rows);
    auto add = [&](mw::TensorSpec spec) {
        d.scratch_mem_size = align_up(d.scratch_mem_size, 64);
        spec.mem_offset = d.scratch_mem_size;
        d.scratch_mem_size = align_up(d.scratch_mem_size + spec.size + spec.padding_size, 64);
        d.tensors.push_back(std::move(spec));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    d.scratch_mem_size = align_up(d.scratch_mem_size, 64);
    d.tensors[0].mem_offset = d.scratch_mem_size;
    d.scratch_mem_size = align_up(d.scratch_mem_size + d.tensors[0].size, 64);
    const int16_t a = add(tensor(kFlagActivation | kFlagModelInput, {N, K}, type));
    const int16_t acc = add(tensor(kFlagActivation, {N, K}, S32));
    std::mt19937 g8(static_cast<uint32_t>(seed));
    d.tensors.push_back(tensor(kFlagConstant, {1, K}, type));
    mw::place_constant(d, d.tensors.back(), random_elems(type, static_cast<uint32_t>(K), g8), 64);
    const int16_t b = static_cast<int16_t>(d.tensors.size() - 1);
    d.model_inputs = {a};
    m.inputs = {random_elems(type, n, g8)};
    d.layers.insert(d.layers.begin(), elem_layer(ADD, type, a, b, acc, t));
    d.model_name = "add then product";
    return m;
}

}  // namespace

// An add writes the middle tensor, an add, subtract, multiply, minimum or
// maximum reads it as its first operand: 8- and 16-bit types, rows of
// several 16-byte units, one unit and a single row, three kinds of data, two
// seeds. At its plain positions every chain is refused at load; with its
// rows at a stream stride every chain loads and gives the host's bytes.
// The readers used to take the streams as plain rows: models returned 0
// with other bytes, or failed at execute depending on the data.
TEST(ElemwiseLegacyCompressedChain, MiddleTensorHeldAsStreamsGivesTheHostBytes)
{
    const std::vector<std::vector<int32_t>> s8_shapes = {{3, 48}, {2, 64}, {5, 16}, {7, 112}};
    const std::vector<std::vector<int32_t>> s16_shapes = {{3, 32}, {4, 16}, {2, 24}, {6, 56}};
    for (Kind reader : {ADD, SUB, MUL, MIN, MAX}) {
        int ran = 0, refused = 0;
        for (uint32_t type : {S8, S16})
            for (const std::vector<int32_t> &dims : type == S8 ? s8_shapes : s16_shapes)
                for (int data = 0; data < 3; data++)
                    for (int seed = 1; seed <= 2; seed++) {
                        const StreamCase c{reader, type, dims, data, seed};
                        SCOPED_TRACE(name_of(c));
                        const Model twin = stream_chain(c, false, Rows::kPlain);
                        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(twin.desc).bytes,
                                                                             twin.inputs, 1, 0,
                                                                             legacy_diff::kHostOutputFill);
                        ASSERT_EQ(host.result, 0) << host.failed_call;
                        expect_refused_at_load(stream_chain(c, true, Rows::kPlain));
                        refused++;
                        ran += expect_runs(stream_chain(c, true, Rows::kStreamStride), host.outputs[0]);
                    }
        EXPECT_EQ(ran, refused);
        std::printf("compressed element-wise chains read by layer type %d: %d strided gave the host bytes, %d plain "
                    "refused at load\n",
                    static_cast<int>(reader), ran, refused);
    }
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
// rows of whole 16-byte units), two seeds. At T's plain positions each chain
// is refused at load; with T's rows at a stream stride it loads and gives
// the bytes of its unflagged twin (the same layout), which are those of the
// plain layout. The readers used to take the streams as plain rows.
TEST(ElemwiseLegacyCompressedChain, SoftmaxAndLayerNormReadTheStreamsBackToTheUnflaggedBytes)
{
    for (bool ln : {false, true}) {
        int ran = 0, refused = 0;
        for (uint32_t type : {S8, S16})
        for (const std::vector<int32_t> &dims : {std::vector<int32_t>{3, 64}, {5, 48}, {2, 112}})
            for (int seed = 1; seed <= 2; seed++) {
                const ReaderCase c{ln, type, dims, seed};
                SCOPED_TRACE(reader_name(c));
                std::string console;
                const legacy_diff::Run plain = offload(reader_chain(c, false, Rows::kPlain), &console);
                ASSERT_EQ(plain.result, 0) << plain.failed_call << "\n" << console;
                const legacy_diff::Run twin = offload(reader_chain(c, false, Rows::kStreamStride), &console);
                ASSERT_EQ(twin.result, 0) << twin.failed_call << "\n" << console;
                EXPECT_EQ(twin.outputs, plain.outputs);
                expect_refused_at_load(reader_chain(c, true, Rows::kPlain));
                refused++;
                ran += expect_runs(reader_chain(c, true, Rows::kStreamStride), twin.outputs[0]);
            }
        EXPECT_EQ(ran, refused);
        std::printf("compressed rows read by %s: %d strided gave the unflagged bytes, %d plain refused at load\n",
                    ln ? "layer norm" : "softmax", ran, refused);
    }
}

// The add's output read by a matrix product on the cores as its activation
// rows: 3 x 64, 5 x 48 and 2 x 112 (rows of whole 16-byte units), two seeds;
// refused at load at T's plain positions, and with T's rows at a stream
// stride the bytes of the unflagged twin on both of two executions, never
// writing past its output port.
TEST(ElemwiseLegacyCompressedChain, MatrixProductReadsTheStreamsBackToTheUnflaggedBytes)
{
    int ran = 0, refused = 0;
    for (uint32_t type : {S8, S16})
    for (const auto &[N, K] : {std::pair<int32_t, int32_t>{3, 64}, {5, 48}, {2, 112}})
        for (int seed = 1; seed <= 2; seed++) {
            SCOPED_TRACE(testing::Message() << (type == S8 ? "s8 " : "s16 ") << N << " x " << K << " seed " << seed);
            std::string console;
            const legacy_diff::Run plain = offload(gemm_chain(type, N, K, seed, false, Rows::kPlain), &console);
            ASSERT_EQ(plain.result, 0) << plain.failed_call << "\n" << console;
            const legacy_diff::Run twin = offload(gemm_chain(type, N, K, seed, false, Rows::kStreamStride), &console);
            ASSERT_EQ(twin.result, 0) << twin.failed_call << "\n" << console;
            EXPECT_EQ(twin.outputs, plain.outputs);
            expect_refused_at_load(gemm_chain(type, N, K, seed, true, Rows::kPlain));
            refused++;
            ran += expect_runs(gemm_chain(type, N, K, seed, true, Rows::kStreamStride), twin.outputs[0]);
        }
    EXPECT_EQ(ran, refused);
    std::printf("compressed rows read by a matrix product: %d strided gave the unflagged bytes, %d plain refused at "
                "load\n",
                ran, refused);
}

}  // namespace elemwise_models
