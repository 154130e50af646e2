// The bundled speech-activity model's SUPERGEMM layers, read from
// models/vad_encoder_host.oru (records, descriptors, constants and wiring as
// stored) and run through the layer's entries on the operator bench, against
// the plain integer reference of the quantised network, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_supergemm.h"
#include "vad_mlp.h"
#include "vad_model_file.h"

namespace {

using opbench::OpBench;

const std::string kRoot = ORU_SOURCE_DIR;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v;
    memcpy(&v, &b.at(off + 3) - 3, 4);
    return v;
}

int16_t s16(const std::vector<uint8_t> &b, size_t off)
{
    int16_t v;
    memcpy(&v, &b.at(off + 1) - 1, 2);
    return v;
}

// The sections of the model file that the layers need.
struct ModelFile {
    std::vector<uint8_t> b;

    uint32_t section(uint32_t type) const
    {
        const uint32_t n = u32(b, 28);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t h = 40 + 16 * static_cast<size_t>(i);
            if (u32(b, h) == type) {
                return u32(b, h + 8);
            }
        }
        ADD_FAILURE() << "no section " << type;
        return 0;
    }
    oru_tensor_offline descriptor(uint16_t index) const
    {
        const uint32_t meta = section(1);
        const uint32_t total = u32(b, meta);
        oru_tensor_offline d{};
        for (uint32_t i = 0; i < total; ++i) {
            const size_t at = meta + 32 + 80 * static_cast<size_t>(i);
            memcpy(&d, &b.at(at), sizeof(d));
            if (d.index == index) {
                return d;
            }
        }
        ADD_FAILURE() << "no tensor " << index;
        return d;
    }
    size_t layer(int n) const
    {
        size_t at = section(4) + 8;
        for (int i = 0; i < n; ++i) {
            at += u32(b, at + 4);
        }
        return at;
    }
    std::vector<int16_t> layer_io(int n, bool outputs) const
    {
        const uint32_t io = section(5);
        const size_t e = io + u32(b, io + 4 + 4 * static_cast<size_t>(n + 1));
        const uint16_t ins = static_cast<uint16_t>(b.at(e) | b.at(e + 1) << 8);
        const uint16_t outs = static_cast<uint16_t>(b.at(e + 2) | b.at(e + 3) << 8);
        std::vector<int16_t> ids;
        for (int i = outputs ? ins : 0; i < (outputs ? ins + outs : ins); ++i) {
            ids.push_back(s16(b, e + 4 + 2 * static_cast<size_t>(i)));
        }
        return ids;
    }
};

// A bench tensor made from a stored descriptor; constants get their stored
// data.
oru_tensor *bench_tensor(OpBench &bench, const ModelFile &f, uint16_t index)
{
    const oru_tensor_offline d = f.descriptor(index);
    opbench::TensorDesc desc;
    desc.data_type = oru_tensor_offline_get_data_type(&d);
    desc.dims.assign(d.dims, d.dims + oru_tensor_offline_get_ndim(&d));
    desc.dims_form = d.dims_form;
    desc.zero = d.zero;
    desc.min = d.min;
    desc.max = d.max;
    desc.step_size = d.step_size;
    desc.step_size_q = oru_tensor_offline_get_step_size_q(&d);
    desc.flags = d.flags;
    oru_tensor *t = bench.add_tensor(desc);
    if ((d.flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        memcpy(t->data, &f.b.at(f.section(2) + d.mem_offset), bytes);
    }
    return t;
}

// Runs layer n of the file on `input` (values of its input 0); its output.
std::vector<int16_t> run_file_layer(const ModelFile &f, int n, const std::vector<int16_t> &input)
{
    OpBench bench;
    const size_t rec = f.layer(n);
    EXPECT_EQ(u32(f.b, rec), static_cast<uint32_t>(ORU_LAYER_TYPE_SUPERGEMM_v5));
    bench.set_record_bytes(&f.b.at(rec), u32(f.b, rec + 4));
    std::vector<oru_tensor *> ins;
    for (int16_t id : f.layer_io(n, false)) {
        ins.push_back(id < 0 ? nullptr : bench_tensor(bench, f, static_cast<uint16_t>(id)));
    }
    std::vector<oru_tensor *> outs;
    for (int16_t id : f.layer_io(n, true)) {
        outs.push_back(bench_tensor(bench, f, static_cast<uint16_t>(id)));
    }
    // An input read through a row stride (the overlapping rows of a window's
    // view) keeps its stored stride and recorded size: the window's values.
    const oru_tensor_offline stored = f.descriptor(static_cast<uint16_t>(f.layer_io(n, false)[0]));
    if (oru_tensor_offline_get_row_stride(&stored) != 0) {
        ins[0]->offline_tensor->stride_info = stored.stride_info;
        ins[0]->offline_tensor->size = stored.size;
        EXPECT_EQ(static_cast<size_t>(stored.size), input.size() * sizeof(int16_t));
    } else {
        EXPECT_EQ(static_cast<size_t>(oru_tensor_offline_get_elements(ins[0]->offline_tensor)), input.size());
    }
    memcpy(ins[0]->data, input.data(), input.size() * sizeof(int16_t));
    bench.set_io(ins, outs);
    EXPECT_EQ(bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(bench.forward(), ORU_SUCCESS);
    const int16_t *y = OpBench::data<int16_t>(outs[0]);
    return std::vector<int16_t>(y, y + oru_tensor_offline_get_elements(outs[0]->offline_tensor));
}

// A FRAMER layer of the file (window starting full of zero points) after its
// first execution: the window's rows before the block hold the zero point,
// the block follows.
std::vector<int16_t> first_window(const ModelFile &f, int n, const std::vector<int16_t> &block)
{
    const size_t rec = f.layer(n);
    const int32_t width = static_cast<int32_t>(u32(f.b, rec + 16)), stride = static_cast<int32_t>(u32(f.b, rec + 20));
    const oru_tensor_offline out = f.descriptor(static_cast<uint16_t>(f.layer_io(n, true)[0]));
    std::vector<int16_t> w(static_cast<size_t>(width - stride) * static_cast<size_t>(out.dims[1]), out.zero);
    w.insert(w.end(), block.begin(), block.end());
    EXPECT_EQ(w.size(), static_cast<size_t>(width) * static_cast<size_t>(out.dims[1]));
    return w;
}

TEST(SuperGemmVadModel, BundledModelLayersMatchTheIntegerReference)
{
    ModelFile f{read_file(kRoot + "/models/vad_encoder_host.oru")};
    ASSERT_FALSE(f.b.empty());
    vadmodel::FloatNet net;
    vadmodel::QuantNet q;
    ASSERT_EQ(vadmodel::load_float_net(kRoot + "/tools/vadmodel/vad_encoder_weights.bin", &net), 0);
    ASSERT_EQ(vadmodel::quantise_net(net, &q), 0);

    // A whole block of rows: a seeded spread of feature-like values with
    // saturating ones, and rows of the float network's own quantised inputs.
    const int rows = vadmodel::kBlockRows;
    std::vector<int16_t> x(static_cast<size_t>(rows) * vadmodel::kInputDim);
    uint64_t state = 987654321;
    for (auto &v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int r = static_cast<int>(state >> 49) - 16384;
        v = static_cast<int16_t>(std::clamp(r * 3, -32768, 32767));
    }
    std::fill(x.begin(), x.begin() + vadmodel::kInputDim, 32767);
    std::fill(x.begin() + vadmodel::kInputDim, x.begin() + 2 * vadmodel::kInputDim, -32768);

    // Every layer of the file in turn, each on the previous one's output (a
    // FRAMER of a layer over past rows: its first window).
    const size_t layers = vadmodel::dense_net(q).layers.size() + (q.past > 1 ? 1 : 0);
    std::vector<int16_t> y = x;
    for (size_t n = 0; n < layers; ++n) {
        const int i = static_cast<int>(n);
        y = u32(f.b, f.layer(i)) == ORU_LAYER_TYPE_FRAMER ? first_window(f, i, y) : run_file_layer(f, i, y);
    }
    ASSERT_EQ(y.size(), static_cast<size_t>(rows) * vadmodel::kOutputDim);
    std::vector<int16_t> want(vadmodel::kOutputDim);
    int speech_rows = 0;
    vadmodel::QuantStream ref(q);   // the block as a recording's first
    for (int i = 0; i < rows; ++i) {
        ref.step(&x[static_cast<size_t>(i) * vadmodel::kInputDim], want.data());
        for (int c = 0; c < vadmodel::kOutputDim; ++c) {
            ASSERT_EQ(y[static_cast<size_t>(i) * vadmodel::kOutputDim + c], want[c]) << "row " << i << " column " << c;
        }
        speech_rows += want[1] > want[0];
    }
    // The rows exercise both decisions and non-trivial logits.
    EXPECT_GT(speech_rows, 0);
    EXPECT_LT(speech_rows, rows);
}

}  // namespace
