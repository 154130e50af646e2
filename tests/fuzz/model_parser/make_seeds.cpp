// Writes the fuzz corpus's seeds: valid models from the model writer over
// several layer types, with and without relocation tables, for the host and
// for the accelerator. Each file is padded to a multiple of 256 bytes, so
// that the target's exactly-sized model buffer also starts on its boundary.
#include <cstdio>
#include <string>
#include <vector>

#include "oru_model_writer.h"
#include "vad_model_file.h"

namespace mw = oru_model_writer;

namespace {

constexpr uint32_t kActivation = 0x4;
constexpr uint32_t kModelInput = 0x40000000;
constexpr uint32_t kModelOutput = 0x80000000;

mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t offset,
                      uint32_t size, uint32_t type = 3)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = std::move(dims);
    t.mem_offset = offset;
    t.size = size;
    t.data_type = type;
    return t;
}

mw::LayerSpec layer(uint32_t type, std::vector<int16_t> inputs, std::vector<int16_t> outputs)
{
    mw::LayerSpec l;
    l.type = type;
    l.inputs = std::move(inputs);
    l.outputs = std::move(outputs);
    return l;
}

// Model input -> NO_OP -> t1 -> NO_OP -> model output, s8 [2, 24], with a
// relocation table that re-points t1 inside scratch and writes three words
// into persistent memory (a scratch address, the input and the output).
mw::ModelDesc copy_chain(bool accelerator)
{
    mw::ModelDesc d;
    d.model_name = "copy_chain";
    d.kesu_version = accelerator ? 6 : 0;
    d.platform_flag = accelerator ? 0x1 : 0;
    d.builder_minor = accelerator ? 5 : 7;
    d.scratch_mem_size = 256;
    d.persistent_mem_size = 64;
    d.tensors = {
        tensor(mw::TensorKind::kScratch, kActivation | kModelInput, {2, 24}, 0, 48),
        tensor(mw::TensorKind::kScratch, kActivation, {2, 24}, 64, 48),
        tensor(mw::TensorKind::kScratch, kActivation | kModelOutput, {2, 24}, 128, 48),
        tensor(mw::TensorKind::kPersistent, 0x80, {1, 16}, 0, 16),
    };
    d.layers = {layer(20, {0}, {1}), layer(20, {1}, {2})};
    d.model_inputs = {0};
    d.model_outputs = {2};
    d.relocation = mw::Relocation{5, 6, {{3, 1, 0, 192}, {1, 0, 0, 64}, {1, 4, 5, 0}, {1, 8, 6, 0}}};
    d.runtime_info_size = 512;
    return d;
}

// Four element-wise and shape layers over s8 [1, 16] tensors, run out of
// file order, with a constant operand.
mw::ModelDesc elementwise_chain()
{
    mw::ModelDesc d;
    d.model_name = "elementwise_chain";
    d.kesu_version = 6;
    d.builder_minor = 5;
    d.scratch_mem_size = 256;
    d.tensors = {
        tensor(mw::TensorKind::kScratch, kActivation | kModelInput, {1, 16}, 0, 16),
        tensor(mw::TensorKind::kScratch, kActivation, {1, 16}, 64, 16),
        tensor(mw::TensorKind::kScratch, kActivation, {1, 16}, 128, 16),
        tensor(mw::TensorKind::kScratch, kActivation | kModelOutput, {1, 16}, 192, 16),
        tensor(mw::TensorKind::kConstant, 0x1, {1, 16}, 0, 16),
    };
    d.tensor_data = std::vector<uint8_t>(16, 3);
    d.layers = {layer(2, {0}, {1}), layer(16, {1, 4}, {2}), layer(28, {2, 4}, {3})};
    d.model_inputs = {0};
    d.model_outputs = {3};
    d.exec_order = std::vector<int16_t>{0, 1, 2};
    d.runtime_info_size = 512;
    return d;
}

// The speech-activity network's two fused matrix products with four hidden
// units and small weights.
mw::ModelDesc fused_products()
{
    vadmodel::QuantNet q;
    q.hidden = 4;
    q.input_scale = {16384, 14};
    q.w1_scale = {16384, 20};
    q.hidden_scale = {16384, 14};
    q.w2_scale = {16384, 20};
    q.output_scale = {16384, 14};
    q.w1.resize(static_cast<size_t>(q.hidden) * vadmodel::kInputDim);
    for (size_t i = 0; i < q.w1.size(); ++i) {
        q.w1[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
    }
    q.b1 = {100, -100, 0, 7};
    q.l1 = {16384, 20};
    q.w2.assign(static_cast<size_t>(vadmodel::kOutputDim) * q.hidden, 0);
    for (int h = 0; h < q.hidden; ++h) {
        q.w2[static_cast<size_t>(h)] = static_cast<int8_t>(10 * h - 15);
        q.w2[static_cast<size_t>(q.hidden + h)] = static_cast<int8_t>(15 - 10 * h);
    }
    q.b2.assign(vadmodel::kOutputDim, 0);
    q.l2 = {16384, 16};
    mw::ModelDesc d = vadmodel::model_desc(q);
    d.runtime_info_size = 512;
    return d;
}

bool write_seed(const std::string &path, const mw::ModelDesc &d)
{
    std::vector<uint8_t> bytes = mw::write_model(d).bytes;
    bytes.resize((bytes.size() + 255) / 256 * 256, 0);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    const bool ok = write_seed(dir + "/copy_chain.oru", copy_chain(false)) &&
                    write_seed(dir + "/copy_chain_accelerator.oru", copy_chain(true)) &&
                    write_seed(dir + "/elementwise_chain.oru", elementwise_chain()) &&
                    write_seed(dir + "/fused_products.oru", fused_products());
    return ok ? 0 : 1;
}
