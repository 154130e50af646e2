// The bundled model file: regenerated from the committed weights it is the
// committed file byte for byte; the runtime validates and parses it; and read
// back at its byte offsets (independently of the writer) and run through the
// fused-layer arithmetic its records describe, it computes exactly what the
// integer reference computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brell_ctx.h"
#include "oru_model_parser.h"
#include "vad_mlp.h"
#include "vad_model_file.h"

using namespace vadmodel;

namespace {

const std::string kRoot = ORU_SOURCE_DIR;
const std::string kWeights = kRoot + "/tools/vadmodel/vad_encoder_weights.bin";
const std::string kModel = kRoot + "/models/vad_encoder_host.oru";
constexpr uint32_t kLayerFramerType = 23;   // FRAMER layer record type

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t off)
{
    return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
           static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}
int32_t s32(const std::vector<uint8_t>& b, size_t off) { return static_cast<int32_t>(u32(b, off)); }
int16_t s16(const std::vector<uint8_t>& b, size_t off)
{
    return static_cast<int16_t>(b.at(off) | b.at(off + 1) << 8);
}

// The model file read at its byte offsets.
struct FileView {
    const std::vector<uint8_t>& b;
    uint32_t section(uint32_t type, uint32_t* size = nullptr) const
    {
        const uint32_t n = u32(b, 28);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t h = 40 + 16 * i;
            if (u32(b, h) == type) {
                if (size != nullptr) *size = u32(b, h + 4);
                return u32(b, h + 8);
            }
        }
        ADD_FAILURE() << "no section " << type;
        return 0;
    }
    // Offset of the descriptor of tensor number `index`.
    size_t descriptor(uint16_t index) const
    {
        const uint32_t meta = section(1);
        const uint32_t total = u32(b, meta);
        for (uint32_t i = 0; i < total; ++i) {
            const size_t d = meta + 32 + 80 * i;
            if ((b.at(d + 78) | b.at(d + 79) << 8) == index) return d;
        }
        ADD_FAILURE() << "no tensor " << index;
        return meta;
    }
    std::vector<int32_t> dims(uint16_t index) const
    {
        const size_t d = descriptor(index);
        std::vector<int32_t> out(u32(b, d + 12) & 0xF);
        for (size_t i = 0; i < out.size(); ++i) out[i] = s32(b, d + 24 + 4 * i);
        return out;
    }
    uint32_t data_type(uint16_t index) const { return (u32(b, descriptor(index) + 60) >> 4) & 0xFF; }
    // Element e of a constant tensor (s8 or s32).
    int32_t constant(uint16_t index, size_t e) const
    {
        const size_t d = descriptor(index);
        const size_t at = section(2) + u32(b, d + 44);
        return data_type(index) == 3 ? static_cast<int8_t>(b.at(at + e)) : s32(b, at + 4 * e);
    }
    // Offset of layer record `n` (file order) and its LAYER_IO tensor ids.
    size_t layer(int n) const
    {
        size_t at = section(4) + 8;
        for (int i = 0; i < n; ++i) at += u32(b, at + 4);
        return at;
    }
    std::vector<int16_t> layer_io(int n, bool outputs) const
    {
        const uint32_t io = section(5);
        const size_t e = io + u32(b, io + 4 + 4 * (n + 1));
        const uint16_t ins = static_cast<uint16_t>(b.at(e) | b.at(e + 1) << 8);
        const uint16_t outs = static_cast<uint16_t>(b.at(e + 2) | b.at(e + 3) << 8);
        std::vector<int16_t> ids;
        for (int i = outputs ? ins : 0; i < (outputs ? ins + outs : ins); ++i) ids.push_back(s16(b, e + 4 + 2 * i));
        return ids;
    }
};

// A FRAMER layer (window starting full of zero points, never blocking) on
// `rows` new rows of a fresh window: the window's rows before them are the
// output's zero point, the new rows follow. The window as its layer's output
// tensor gives it: frame_width rows, of which frame_width - stride before the
// new block.
std::vector<int16_t> run_framer(const FileView& f, int n, const std::vector<int16_t>& a, int rows)
{
    const size_t rec = f.layer(n);
    EXPECT_EQ(u32(f.b, rec), kLayerFramerType);
    const int32_t width = s32(f.b, rec + 16), stride = s32(f.b, rec + 20);
    EXPECT_EQ(s32(f.b, rec + 24), 0);   // not transposed
    EXPECT_EQ(s32(f.b, rec + 28), 2);   // full of zero points, never blocking
    EXPECT_EQ(f.b.at(rec + 34), 0);     // the row dimension
    const uint16_t out = static_cast<uint16_t>(f.layer_io(n, true)[0]);
    const std::vector<int32_t> dims = f.dims(out);
    EXPECT_EQ(dims.at(0), width);
    const size_t cols = static_cast<size_t>(dims.at(1));
    const int16_t zero = s16(f.b, f.descriptor(out) + 72);
    std::vector<int16_t> w(static_cast<size_t>(width - stride) * cols, zero);
    w.insert(w.end(), a.begin(), a.begin() + static_cast<ptrdiff_t>(rows * cols));
    return w;
}

// One fused matrix product layer as its record says: 64-bit sums of products
// shifted by cu_out_r_shift and saturated to 32 bits, the bias (dequantisation
// mode 0) added with saturation, then the activation's quantisation to the
// output's clip range.
std::vector<int16_t> run_layer(const FileView& f, int n, const std::vector<int16_t>& a, int rows)
{
    const size_t rec = f.layer(n);
    EXPECT_EQ(u32(f.b, rec), kLayerSuperGemm);
    const size_t p = rec + 16;
    const std::vector<int16_t> in = f.layer_io(n, false), out = f.layer_io(n, true);
    EXPECT_EQ(in.size(), 7u);
    EXPECT_EQ(in[3], -1);
    EXPECT_EQ(in[4], -1);
    EXPECT_EQ(in[5], -1);
    const std::vector<int32_t> wd = f.dims(static_cast<uint16_t>(in[1]));
    const int M = wd[0], K = wd[1];
    // Input rows lie K values apart, or as far as the descriptor's row stride
    // (8-byte units) says: the overlapping rows of a window's view.
    const uint32_t row_stride = u32(f.b, f.descriptor(static_cast<uint16_t>(in[0])) + 16) >> 16;
    const size_t a_row = row_stride != 0 ? row_stride * 8 / sizeof(int16_t) : static_cast<size_t>(K);
    const uint16_t bits = static_cast<uint16_t>(f.b.at(p + 32) | f.b.at(p + 33) << 8);
    const int mode = bits & 3, quant_en = (bits >> 2) & 1, act = (bits >> 3) & 0xF, pool = (bits >> 7) & 7;
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(pool, 0);
    EXPECT_TRUE(act == 0 || (act == 15 && quant_en == 1)) << act;
    const int8_t quant_shift = static_cast<int8_t>(f.b.at(p + 35));
    const int8_t cu_shift = static_cast<int8_t>(f.b.at(p + 38));
    const size_t od = f.descriptor(static_cast<uint16_t>(out[0]));
    const int64_t lo = s16(f.b, od + 74), hi = s16(f.b, od + 76);
    std::vector<int16_t> y(static_cast<size_t>(rows) * M);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < M; ++j) {
            int64_t s = 0;
            for (int k = 0; k < K; ++k) {
                s += int64_t{a.at(static_cast<size_t>(i) * a_row + k)} * f.constant(static_cast<uint16_t>(in[1]), static_cast<size_t>(j) * K + k);
            }
            s = std::clamp<int64_t>(round_shift(s, cu_shift), INT32_MIN, INT32_MAX);
            s = std::clamp<int64_t>(s + f.constant(static_cast<uint16_t>(in[2]), j), INT32_MIN, INT32_MAX);
            int64_t v;
            if (act == 0) {
                const int32_t tmin = s32(f.b, p), tmax = s32(f.b, p + 4);
                const int seg = s < tmin ? 0 : s > tmax ? 2 : 1;
                v = round_shift(s * s16(f.b, p + 20 + 2 * seg), quant_shift) + s32(f.b, p + 8 + 4 * seg);
            } else {
                v = round_shift(s * s16(f.b, p + 28), quant_shift) + s16(f.b, p + 30);
            }
            y[static_cast<size_t>(i) * M + j] = static_cast<int16_t>(std::clamp(v, lo, hi));
        }
    }
    return y;
}

}  // namespace

TEST(VadModelFile, RegeneratedFromTheCommittedWeightsByteForByte)
{
    struct Case {
        const char* file;
        ModelKind kind;
        const char* option;
    } cases[] = {
        {"models/vad_encoder_host.oru", ModelKind::kHost, " --host"},
        {"models/vad_encoder_oru.oru", ModelKind::kAccelerator, ""},
        {"models/vad_encoder_legacy.oru", ModelKind::kLegacy, " --legacy"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> made;
        ASSERT_EQ(model_from_weights(kWeights, c.kind, &made), 0);
        const std::vector<uint8_t> committed = read_file(kRoot + "/" + c.file);
        EXPECT_TRUE(made == committed) << c.file << " is out of date: build/tools/vadmodel/vadmodel model "
                                       << "tools/vadmodel/vad_encoder_weights.bin " << c.file << c.option;
    }
}

TEST(VadModelFile, RuntimeValidatesAndParsesIt)
{
    const std::vector<uint8_t> bytes = read_file(kModel);
    ASSERT_FALSE(bytes.empty());
    oru_model_writer::ModelBuffer buffer(bytes);
    oru_model_header* header = nullptr;
    ASSERT_EQ(validate_model(buffer.data(), buffer.size(), &header), ORU_SUCCESS);
    auto* ctx = static_cast<brell_ctx_t*>(calloc(1, sizeof(brell_ctx_t)));
    ctx->cur_layer_index = -1;
    ctx->oru_model.oru_header = header;
    ctx->oru_parser = oru_model_parser_create(buffer.data(), buffer.size());
    ASSERT_NE(ctx->oru_parser, nullptr);
    EXPECT_EQ(setup_model_info(ctx), ORU_SUCCESS);
    EXPECT_STREQ(ctx->model_name, kModelName);
    // Per layer weights and bias (constants), accumulator and output (scratch),
    // beside the input.
    FloatNet net;
    QuantNet q;
    ASSERT_EQ(load_float_net(kWeights, &net), 0);
    ASSERT_EQ(quantise_net(net, &q), 0);
    const uint32_t layers = static_cast<uint32_t>(dense_net(q).layers.size());
    EXPECT_EQ(ctx->oru_model.tensor_count[0], 2 * layers);       // constants
    EXPECT_EQ(ctx->oru_model.tensor_count[1], 2 * layers + 1);   // scratch
    // Persistent: a window over past rows and its view.
    EXPECT_EQ(ctx->oru_model.tensor_count[2], q.past > 1 ? 2u : 0u);
    oru_model_parser_free(ctx->oru_parser);
    free(ctx);
}

// Ports and layer wiring as the client expects them, and the network read
// back from the file computing the integer reference's outputs bit for bit.
TEST(VadModelFile, FileComputesWhatTheReferenceComputes)
{
    const std::vector<uint8_t> bytes = read_file(kModel);
    ASSERT_FALSE(bytes.empty());
    const FileView f{bytes};
    const uint32_t io = f.section(5);
    const size_t model_io = io + u32(bytes, io + 4);
    ASSERT_EQ(u32(bytes, model_io), 0x00010001u);   // one input, one output
    const uint16_t in_id = static_cast<uint16_t>(s16(bytes, model_io + 4));
    const uint16_t out_id = static_cast<uint16_t>(s16(bytes, model_io + 6));
    EXPECT_EQ(f.dims(in_id), (std::vector<int32_t>{kBlockRows, kInputDim}));
    EXPECT_EQ(f.dims(out_id), (std::vector<int32_t>{kBlockRows, kOutputDim}));
    EXPECT_EQ(f.data_type(in_id), 5u);
    EXPECT_EQ(f.data_type(out_id), 5u);
    EXPECT_EQ(u32(bytes, f.descriptor(in_id) + 8), 0x40000004u);
    EXPECT_EQ(u32(bytes, f.descriptor(out_id) + 8), 0x80000004u);
    FloatNet net;
    QuantNet q;
    ASSERT_EQ(load_float_net(kWeights, &net), 0);
    ASSERT_EQ(quantise_net(net, &q), 0);
    // The layers form one chain from the input port to the output port; a
    // FRAMER's window is read by the next layer through its view, a tensor
    // at the same place of the same home.
    const int layers = static_cast<int>(dense_net(q).layers.size()) + (q.past > 1 ? 1 : 0);
    EXPECT_EQ(f.layer_io(0, false)[0], static_cast<int16_t>(in_id));
    EXPECT_EQ(f.layer_io(layers - 1, true)[0], static_cast<int16_t>(out_id));
    for (int n = 0; n + 1 < layers; ++n) {
        const uint16_t made = static_cast<uint16_t>(f.layer_io(n, true)[0]);
        const uint16_t read = static_cast<uint16_t>(f.layer_io(n + 1, false)[0]);
        if (u32(bytes, f.layer(n)) == kLayerFramerType) {
            EXPECT_EQ(u32(bytes, f.descriptor(made) + 44), u32(bytes, f.descriptor(read) + 44)) << n;   // mem_offset
        } else {
            EXPECT_EQ(made, read) << n;
        }
    }

    // The descriptors carry the scales (step / 2^q) and zero points 0.
    const size_t od = f.descriptor(out_id), id = f.descriptor(in_id);
    EXPECT_EQ(s32(bytes, od + 68), q.output_scale.step);
    EXPECT_EQ(bytes[od + 64], q.output_scale.q);
    EXPECT_EQ(s16(bytes, od + 72), 0);
    EXPECT_EQ(s32(bytes, id + 68), q.input_scale.step);
    EXPECT_EQ(bytes[id + 64], q.input_scale.q);

    // Rows: a seeded spread of feature-like values, including saturating ones.
    constexpr int kRows = 24;
    std::vector<int16_t> x(static_cast<size_t>(kRows) * kInputDim);
    uint64_t state = 12345;
    for (auto& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int r = static_cast<int>(state >> 49) - 16384;   // [-16384, 16383]
        v = static_cast<int16_t>(std::clamp(r * 3, -32768, 32767));
    }
    std::vector<int16_t> y = x;
    for (int n = 0; n < layers; ++n) {
        y = u32(bytes, f.layer(n)) == kLayerFramerType ? run_framer(f, n, y, kRows) : run_layer(f, n, y, kRows);
    }
    std::vector<int16_t> want(kOutputDim);
    int non_zero = 0;
    QuantStream ref(q);   // the rows as one recording from its start
    for (int i = 0; i < kRows; ++i) {
        ref.step(&x[static_cast<size_t>(i) * kInputDim], want.data());
        for (int c = 0; c < kOutputDim; ++c) {
            ASSERT_EQ(y[static_cast<size_t>(i) * kOutputDim + c], want[c]) << "row " << i << " column " << c;
        }
        non_zero += want[0] != 0 || want[1] != 0;
    }
    EXPECT_GT(non_zero, kRows / 2);
}
