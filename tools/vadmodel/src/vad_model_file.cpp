// Model file of the quantised speech-activity network.
#include "vad_model_file.h"

#include <utility>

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
    const int hidden_layers = q.hidden2 > 0 ? 2 : 1;
    if (layer < hidden_layers) {
        const Requant& r = layer == 0 ? q.l1 : q.lh;
        put(p, 0, 0, 4);                                   // min_threshold: below 0 takes the min segment
        put(p, 4, static_cast<uint32_t>(INT32_MAX), 4);    // max_threshold: nothing takes the max segment
        // min/mid/max offsets 0; min segment scale 0 (the ReLU); mid and max the requantisation.
        put(p, 20, 0, 2);
        put(p, 22, static_cast<uint16_t>(r.scale), 2);
        put(p, 24, static_cast<uint16_t>(r.scale), 2);
        put(p, 28, static_cast<uint16_t>(r.scale), 2);     // quant_scale (read by the plain path only)
        put(p, 32, props_bits(kActivationLinProg), 2);
        put(p, 35, static_cast<uint8_t>(r.shift), 1);      // quant_shift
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
    // Per layer: weights, their scale, bias, the scale of the layer's input
    // and of its output.
    struct Src {
        uint32_t M;
        const std::vector<int8_t>* w;
        QScale w_scale;
        const std::vector<int32_t>* b;
        QScale in_scale, out_scale;
    };
    std::vector<Src> src = {{static_cast<uint32_t>(q.hidden), &q.w1, q.w1_scale, &q.b1, q.input_scale, q.hidden_scale}};
    if (q.hidden2 > 0) {
        src.push_back({static_cast<uint32_t>(q.hidden2), &q.wh, q.wh_scale, &q.bh, q.hidden_scale, q.hidden2_scale});
    }
    src.push_back({kOutputDim, &q.w2, q.w2_scale, &q.b2, q.hidden2 > 0 ? q.hidden2_scale : q.hidden_scale,
                   q.output_scale});
    n.layers.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        DenseLayer& l = n.layers[i];
        l.M = src[i].M;
        l.wgt_type = kElemS8;
        for (int8_t v : *src[i].w) l.weights.push_back(static_cast<uint8_t>(v));
        l.wgt_scale = src[i].w_scale;
        l.bias = *src[i].b;
        l.acc_scale = make_qscale(src[i].in_scale.value() * src[i].w_scale.value());
        l.props = layer_props(q, static_cast<int>(i));
        l.out_type = kElemS16;
        l.out_scale = src[i].out_scale;
    }
    // The second hidden layer over the first layer's outputs of past rows.
    if (q.hidden2 > 0) n.layers[1].past_rows = static_cast<uint32_t>(q.past);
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
    mw::ModelDesc d;
    if (kind == ModelKind::kHost) {
        if (host_model_desc(dense_net(q), &d) != 0) return -1;
    } else if (kind == ModelKind::kLegacy) {
        if (legacy_model_desc(dense_net(q), &d) != 0) return -1;
    } else if (accel_model_desc(dense_net(q), &d) != 0) {
        return -1;
    }
    mw::ModelImage image = mw::write_model(d);
    if (!image.error.empty()) return -1;   // the writer printed why
    *bytes = std::move(image.bytes);
    return 0;
}

}  // namespace vadmodel
