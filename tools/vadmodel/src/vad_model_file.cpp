// Model file of the quantised speech-activity network.
#include "vad_model_file.h"

namespace vadmodel {

namespace mw = oru_model_writer;

namespace {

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

DenseNet dense_net(const QuantNet& q)
{
    DenseNet n;
    n.name = kModelName;
    n.rows = kBlockRows;
    n.K = kInputDim;
    n.in_type = kElemS16;
    n.in_scale = q.input_scale;
    n.layers.resize(2);
    const QScale acc[2] = {make_qscale(q.input_scale.value() * q.w1_scale.value()),
                           make_qscale(q.hidden_scale.value() * q.w2_scale.value())};
    const std::vector<int8_t>* w[2] = {&q.w1, &q.w2};
    for (int i = 0; i < 2; ++i) {
        DenseLayer& l = n.layers[i];
        l.M = i == 0 ? static_cast<uint32_t>(q.hidden) : kOutputDim;
        l.wgt_type = kElemS8;
        for (int8_t v : *w[i]) l.weights.push_back(static_cast<uint8_t>(v));
        l.wgt_scale = i == 0 ? q.w1_scale : q.w2_scale;
        l.bias = i == 0 ? q.b1 : q.b2;
        l.acc_scale = acc[i];
        l.props = layer_props(q, i);
        l.out_type = kElemS16;
        l.out_scale = i == 0 ? q.hidden_scale : q.output_scale;
    }
    return n;
}

mw::ModelDesc model_desc(const QuantNet& q)
{
    return host_model_desc(dense_net(q));
}

int model_from_weights(const std::string& weights, ModelKind kind, std::vector<uint8_t>* bytes)
{
    FloatNet net;
    QuantNet q;
    if (load_float_net(weights, &net) != 0 || quantise_net(net, &q) != 0) return -1;
    if (kind == ModelKind::kHost) {
        *bytes = mw::write_model(model_desc(q)).bytes;
        return 0;
    }
    if (kind == ModelKind::kLegacy) {
        *bytes = mw::write_model(legacy_model_desc(dense_net(q))).bytes;
        return 0;
    }
    mw::ModelDesc d;
    if (accel_model_desc(dense_net(q), &d) != 0) return -1;
    *bytes = mw::write_model(d).bytes;
    return 0;
}

}  // namespace vadmodel
