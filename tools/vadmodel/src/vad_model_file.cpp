// Model file of the quantised speech-activity network.
#include "vad_model_file.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace vadmodel {

namespace mw = oru_model_writer;

namespace {

constexpr uint32_t kFlagConstant = 0x1;
constexpr uint32_t kFlagActivation = 0x4;
constexpr uint32_t kFlagModelInput = 0x40000000;
constexpr uint32_t kFlagModelOutput = 0x80000000;
constexpr uint32_t kTypeS8 = 3, kTypeS16 = 5, kTypeS32 = 6;
constexpr uint32_t kIoAlignment = 64;          // caller buffer alignment of the ports
constexpr uint32_t kDataAlignment = 64;        // of every tensor's data in its home

// Fused-layer properties bit field word: dequantisation mode 0 (bias only),
// quantisation on, the activation code, no inline pooling.
constexpr uint16_t kActivationLinProg = 0;
constexpr uint16_t kActivationDisabled = 15;
uint16_t props_bits(uint16_t activation)
{
    return static_cast<uint16_t>(0u | (1u << 2) | (activation << 3));
}

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t align_up(uint32_t v, uint32_t a)
{
    return (v + a - 1) / a * a;
}

mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t type,
                      const QScale& scale)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    t.step_size = scale.step;
    t.step_size_q = scale.q;
    t.zero = 0;
    t.min = type == kTypeS8 ? -128 : -32768;
    t.max = type == kTypeS8 ? 127 : 32767;
    uint32_t count = 1;
    for (int32_t d : t.dims) count *= static_cast<uint32_t>(d);
    t.size = count * (type == kTypeS8 ? 1u : type == kTypeS16 ? 2u : 4u);
    return t;
}

// Appends constant data at the next aligned offset of TENSOR_DATA.
template <typename T>
void place_constant(mw::ModelDesc* d, mw::TensorSpec* t, const std::vector<T>& values)
{
    const uint32_t at = align_up(static_cast<uint32_t>(d->tensor_data.size()), kDataAlignment);
    d->tensor_data.resize(at, 0);
    for (T v : values) {
        const size_t off = d->tensor_data.size();
        d->tensor_data.resize(off + sizeof(T));
        put(d->tensor_data, off, static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
    }
    t->mem_offset = at;
}

}  // namespace

std::vector<uint8_t> layer_props(const QuantNet& q, int layer)
{
    std::vector<uint8_t> p(40, 0);
    if (layer == 0) {
        put(p, 0, 0, 4);                                   // min_threshold: below 0 takes the min segment
        put(p, 4, static_cast<uint32_t>(INT32_MAX), 4);    // max_threshold: nothing takes the max segment
        // min/mid/max offsets 0; min segment scale 0 (the ReLU); mid and max the requantisation.
        put(p, 20, 0, 2);
        put(p, 22, static_cast<uint16_t>(q.l1.scale), 2);
        put(p, 24, static_cast<uint16_t>(q.l1.scale), 2);
        put(p, 28, static_cast<uint16_t>(q.l1.scale), 2);  // quant_scale (read by the plain path only)
        put(p, 32, props_bits(kActivationLinProg), 2);
        put(p, 35, static_cast<uint8_t>(q.l1.shift), 1);   // quant_shift
    } else {
        put(p, 28, static_cast<uint16_t>(q.l2.scale), 2);  // quant_scale
        put(p, 30, 0, 2);                                  // quant_offset: output zero point 0
        put(p, 32, props_bits(kActivationDisabled), 2);
        put(p, 35, static_cast<uint8_t>(q.l2.shift), 1);
    }
    // dequant_shift, Q factors, cu_out_r_shift (no shift of the products) and original_op stay 0.
    return p;
}

mw::ModelDesc model_desc(const QuantNet& q)
{
    const int H = q.hidden;
    const QScale acc1 = make_qscale(q.input_scale.value() * q.w1_scale.value());
    const QScale acc2 = make_qscale(q.hidden_scale.value() * q.w2_scale.value());
    mw::ModelDesc d;
    d.model_name = kModelName;
    d.kesu_version = 0;   // host layers only

    std::vector<mw::TensorSpec> t(kTensorCount);
    t[kTensorInput] = tensor(mw::TensorKind::kScratch, kFlagActivation | kFlagModelInput, {kBlockRows, kInputDim},
                             kTypeS16, q.input_scale);
    t[kTensorW1] = tensor(mw::TensorKind::kConstant, kFlagConstant, {H, kInputDim}, kTypeS8, q.w1_scale);
    t[kTensorB1] = tensor(mw::TensorKind::kConstant, kFlagConstant, {H}, kTypeS32, acc1);
    t[kTensorAcc1] = tensor(mw::TensorKind::kScratch, kFlagActivation, {kBlockRows, H}, kTypeS32, acc1);
    t[kTensorHidden] = tensor(mw::TensorKind::kScratch, kFlagActivation, {kBlockRows, H}, kTypeS16, q.hidden_scale);
    t[kTensorW2] = tensor(mw::TensorKind::kConstant, kFlagConstant, {kOutputDim, H}, kTypeS8, q.w2_scale);
    t[kTensorB2] = tensor(mw::TensorKind::kConstant, kFlagConstant, {kOutputDim}, kTypeS32, acc2);
    t[kTensorAcc2] = tensor(mw::TensorKind::kScratch, kFlagActivation, {kBlockRows, kOutputDim}, kTypeS32, acc2);
    t[kTensorOutput] = tensor(mw::TensorKind::kScratch, kFlagActivation | kFlagModelOutput,
                              {kBlockRows, kOutputDim}, kTypeS16, q.output_scale);
    t[kTensorInput].padding_size = kIoAlignment;
    t[kTensorOutput].padding_size = kIoAlignment;

    place_constant(&d, &t[kTensorW1], q.w1);
    place_constant(&d, &t[kTensorB1], q.b1);
    place_constant(&d, &t[kTensorW2], q.w2);
    place_constant(&d, &t[kTensorB2], q.b2);

    // Scratch tensors one after the other, each 64-byte aligned.
    uint32_t scratch = 0;
    for (int i : {kTensorInput, kTensorAcc1, kTensorHidden, kTensorAcc2, kTensorOutput}) {
        scratch = align_up(scratch, kDataAlignment);
        t[i].mem_offset = scratch;
        scratch += t[i].size;
    }
    d.scratch_mem_size = align_up(scratch, kDataAlignment);
    d.persistent_mem_size = 0;
    d.tensors = std::move(t);

    // Fused matrix product inputs: A, B, bias, PP, scale 0, scale 1, accumulator.
    d.layers.resize(2);
    d.layers[0].type = kLayerSuperGemm;
    d.layers[0].body = layer_props(q, 0);
    d.layers[0].inputs = {kTensorInput, kTensorW1, kTensorB1, -1, -1, -1, kTensorAcc1};
    d.layers[0].outputs = {kTensorHidden};
    d.layers[1].type = kLayerSuperGemm;
    d.layers[1].body = layer_props(q, 1);
    d.layers[1].inputs = {kTensorHidden, kTensorW2, kTensorB2, -1, -1, -1, kTensorAcc2};
    d.layers[1].outputs = {kTensorOutput};
    d.model_inputs = {kTensorInput};
    d.model_outputs = {kTensorOutput};
    return d;
}

int model_from_weights(const std::string& weights, std::vector<uint8_t>* bytes)
{
    FloatNet net;
    QuantNet q;
    if (load_float_net(weights, &net) != 0 || quantise_net(net, &q) != 0) return -1;
    *bytes = mw::write_model(model_desc(q)).bytes;
    return 0;
}

}  // namespace vadmodel
