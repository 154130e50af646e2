// Every op type of the precompiled path end to end: a seeded one-layer model
// runs on the host operators (the host twin) and, with its layer offloaded,
// on the legacy path, whose node chain is captured as the cores receive it
// and written back by the model writer as a precompiled model. That model
// runs through the runtime, the new adaptor, the HAL, the driver and the
// simulated cores: two executions over output buffers pre-filled with a
// pattern, every port buffer of exactly its size with a canary behind it.
// Its output must be the host twin's bytes, or, where the two paths differ
// by design (the cores round an average where the host floors it; image
// scaling reads padding at the edges where the host clamps), the bytes of a
// reference of the cores' own rule. Convolutions with compressed weights
// (both formats) and compressed inputs run the same way, their streams
// written by the test-side encoder from the plain weights and input.
// Replayed ops of different types are also joined into chains of one model,
// linked and with their intermediates kept on the core or not, against the
// same layers run one after the other on the host.
//
// ORU_PRECOMPILED_OPS_SEEDS (default 2) sets how many models of each op type
// are replayed; the counts per type are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "conv_models.h"
#include "directpp_models.h"
#include "elemwise_models.h"
#include "family_models.h"
#include "gemm_models.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_api_types.h"
#include "oru_op_superelem.h"
#include "oru_op_superpool.h"
#include "../support/stream_encoders.h"
#include "chain.h"
#include "replay.h"
#include "row_model.h"

namespace {

namespace mw = oru_model_writer;

// One seeded model: the host twin, the model whose layer the legacy path
// plans (its own input layout where the accelerator reads another), and the
// reference of the cores' rule where it differs from the host by design.
struct OpModel {
    std::string name;
    mw::ModelDesc host, offload;
    std::vector<std::vector<uint8_t>> host_inputs, offload_inputs;
    bool smln = false;  // softmax or layer norm (their nodes are element-wise nodes)
    std::optional<std::vector<uint8_t>> cores_reference;
    // Turns the captured chain into the form replayed (none: as captured).
    std::function<void(replay::Capture *)> edit;
};

int seeds_per_type()
{
    const char *e = std::getenv("ORU_PRECOMPILED_OPS_SEEDS");
    const int n = e != nullptr ? std::atoi(e) : 0;
    return n > 0 ? n : 2;
}

// The op type a captured chain is counted under (its HAL layer type).
const char *type_name(uint8_t hal_type)
{
    switch (hal_type) {
    case KESU_HAL_GEMM_SUPER: return "GEMM";
    case KESU_HAL_ADD_SUPER: case KESU_HAL_SUB_SUPER: case KESU_HAL_MUL_SUPER: case KESU_HAL_MIN_SUPER:
    case KESU_HAL_MAX_SUPER: return "element-wise";
    case KESU_HAL_SOFTMAX: return "softmax";
    case KESU_HAL_LAYERNORM: return "layer norm";
    case KESU_HAL_CONVOLUTION_SUPER: return "convolution";
    case KESU_HAL_CONVTRANSPOSE_SUPER: return "transposed convolution";
    case KESU_HAL_MAX_POOL_SUPER: return "max pool";
    case KESU_HAL_AVERAGE_POOL_SUPER: return "average pool";
    case KESU_HAL_PER_CHAN_POST_PROC_SUPER: return "per-channel post-processing";
    case KESU_HAL_DIAG_GEMM: return "diagonal GEMM";
    case KESU_HAL_CV_SCALING: return "scaling";
    default: return "other";
    }
}

// The HAL layer type of a chain from its first node's operation type.
uint8_t hal_type_of(uint32_t node_type, const OpModel &m)
{
    if (m.smln) return m.offload.layers[0].type == smln::kLayerSoftmax ? KESU_HAL_SOFTMAX : KESU_HAL_LAYERNORM;
    switch (node_type) {
    case GEMM_V2_OP: case GEMV_V2_OP: return KESU_HAL_GEMM_SUPER;
    case ELEMENTWISE_ADD: return KESU_HAL_ADD_SUPER;
    case ELEMENTWISE_SUB: return KESU_HAL_SUB_SUPER;
    case ELEMENTWISE_MUL: return KESU_HAL_MUL_SUPER;
    case ELEMENTWISE_MIN: return KESU_HAL_MIN_SUPER;
    case ELEMENTWISE_MAX: return KESU_HAL_MAX_SUPER;
    case GEMM_DIAG_WGT_OP: return KESU_HAL_DIAG_GEMM;
    case CONV_OP: case CONV_DEPTHWISE_OP: return KESU_HAL_CONVOLUTION_SUPER;
    case TRANS_CONV_OP: return KESU_HAL_CONVTRANSPOSE_SUPER;
    case MAXPOOL_OP: return KESU_HAL_MAX_POOL_SUPER;
    case AVGPOOL_OP: return KESU_HAL_AVERAGE_POOL_SUPER;
    case DIRECT_POST_PROC_OP: return KESU_HAL_PER_CHAN_POST_PROC_SUPER;
    case CV_FLIP_OP: return KESU_HAL_CV_FLIP;
    case CV_SCALING_OP: return KESU_HAL_CV_SCALING;
    case CV_ROTATION_OP: return KESU_HAL_CV_ROTATE;
    default: return KESU_HAL_TYPE_MAX;
    }
}

struct Counts {
    int replayed = 0, nodes = 0, legacy_refused = 0;
    std::map<std::string, int> not_replayable;
};

struct Tally {
    std::map<std::string, Counts> by_type;
    void print() const
    {
        for (const auto &[type, c] : by_type) {
            std::printf("precompiled replay %-28s %4d models (%d nodes), %d refused by the legacy path", type.c_str(),
                        c.replayed, c.nodes, c.legacy_refused);
            for (const auto &[why, n] : c.not_replayable) std::printf(", %d not replayable (%s)", n, why.c_str());
            std::printf("\n");
        }
    }
};

// A captured legacy chain, replayed; the capture and the replay as the tests use them.
struct Captured {
    bool legacy_ok = false;
    uint8_t hal_type = KESU_HAL_TYPE_MAX;
    replay::Replayed replayed;
    replay::Capture cap;
    replay::Run legacy;
};

Captured capture(const OpModel &m)
{
    Captured c;
    const mw::ModelDesc off = legacy_diff::offload_form(m.offload);
    std::vector<replay::Port> ports;
    c.legacy = replay::run(mw::write_model(off).bytes, m.offload_inputs, 1, &c.cap, &ports);
    c.legacy_ok = c.legacy.result == 0 && c.legacy.offloaded == 1 && !c.cap.sets.empty() && !c.cap.sets[0].empty();
    if (!c.legacy_ok) return c;
    if (m.edit) m.edit(&c.cap);
    c.hal_type = hal_type_of(hw_cfg_get_op_type(&c.cap.sets[0][0].cfg), m);
    c.replayed = replay::replay(off, c.cap, ports, c.hal_type);
    return c;
}

// The precompiled replay of `m` against its host twin; returns whether it ran.
bool check(const OpModel &m, const char *sweep, Tally *tally)
{
    SCOPED_TRACE(m.name);
    const Captured c = capture(m);
    if (!c.legacy_ok) {
        tally->by_type[sweep].legacy_refused++;
        return false;
    }
    Counts &counts = tally->by_type[type_name(c.hal_type)];
    if (!c.replayed.ok) {
        counts.not_replayable[c.replayed.why]++;
        return false;
    }
    const replay::Run host = replay::run(mw::write_model(m.host).bytes, m.host_inputs, 2);
    const replay::Run pre = replay::run(mw::write_model(c.replayed.desc).bytes, m.offload_inputs, 2);
    EXPECT_EQ(host.result, 0) << host.failed_call << "\n" << host.console;
    EXPECT_EQ(pre.result, 0) << pre.failed_call << "\n" << pre.console;
    if (host.result != 0 || pre.result != 0) return false;
    EXPECT_EQ(pre.past_writes, 0u);
    EXPECT_EQ(host.past_writes, 0u);
    EXPECT_EQ(host.outputs[0], host.outputs[1]) << "the host twin's executions differ";
    const std::vector<uint8_t> &want = m.cores_reference ? *m.cores_reference : host.outputs[0];
    for (size_t e = 0; e < pre.outputs.size(); ++e) {
        const std::vector<uint8_t> &got = pre.outputs[e];
        size_t first = 0;
        while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
        EXPECT_EQ(got, want) << "execution " << e << ": " << c.replayed.nodes << " nodes of type "
                             << c.replayed.node_type << ", first differing byte " << first << " of " << want.size();
    }
    // The replay gives the legacy path's bytes as well.
    EXPECT_EQ(pre.outputs[0], c.legacy.outputs[0]);
    if (m.cores_reference) {
        EXPECT_NE(host.outputs[0], *m.cores_reference) << "no output showed the stated difference";
    }
    counts.replayed++;
    counts.nodes += static_cast<int>(c.replayed.nodes);
    return true;
}

// ---- Seeded models of each op type --------------------------------------------------------

// Every other model of a sweep is drawn from ranges four times as wide (in
// rows, sixteen times), so that the plans cut it into several nodes.
uint32_t scale_of(int i) { return i % 2 == 1 ? 4 : 1; }

OpModel gemm_model(std::mt19937 &g, int i)
{
    using namespace gemm_models;
    static const uint32_t types[][3] = {{kS8, kS8, kS8}, {kS16, kS8, kS16}, {kS8, kS16, kS16}, {kS8, kS8, kS16}};
    const auto &t = types[g() % 4];
    const uint32_t x = scale_of(i);
    GemmCase c{"gemm", t[0], t[1], t[2], {}, static_cast<int32_t>(1 + g() % (24 * x)),
               static_cast<int32_t>(16 * (1 + g() % (8 * x))), static_cast<int32_t>(8 * (1 + g() % (6 * x))), false,
               true, 0, 0,
               g() % 2 ? Act::kNone : Act::kLinear, g() % 4 != 0, false};
    std::mt19937_64 g64(g());
    OpModel m;
    m.name = "GEMM seed " + std::to_string(i) + ": " + std::to_string(c.N) + "x" + std::to_string(c.K) + "x" +
             std::to_string(c.M);
    m.host = m.offload = supergemm_model(c, g64, &m.host_inputs);
    m.offload_inputs = m.host_inputs;
    return m;
}

// The diagonal GEMM: every input row times one weight row, as a compiler
// writes it (a diagonal-weight node; no broadcast bits, the one weight row read
// for every row). The legacy path plans the same product as a multiplication
// by a repeated weight row, which the capture rewrites into that form.
void to_diagonal(replay::Capture *cap)
{
    for (auto &set : cap->sets)
        for (replay::Node &n : set) {
            Kesu_HW_Config_V6 *cfg = &n.cfg;
            if (hw_cfg_get_op_type(cfg) != ELEMENTWISE_MUL || !kesu_cfg_field_get_bits(cfg, KESU_CFG_EW_wgt_broadcast_EN) ||
                !kesu_cfg_field_get_bits(cfg, KESU_CFG_EW_wgt_rpt_row))
                return;
        }
    for (auto &set : cap->sets)
        for (replay::Node &n : set) {
            Kesu_HW_Config_V6 *cfg = &n.cfg;
            (void)hw_cfg_set_op_type(cfg, GEMM_DIAG_WGT_OP);
            kesu_cfg_field_set(cfg, KESU_CFG_EW_wgt_broadcast_EN, 0);
            kesu_cfg_field_set(cfg, KESU_CFG_EW_wgt_rpt_row, 0);
            const uint32_t none = 0;
            (void)hw_cfg_set_wgt_row_stride(cfg, &none);
        }
}

OpModel elemwise_model(std::mt19937 &g, int i, bool diag)
{
    using namespace elemwise_models;
    Case c;
    static const Kind kinds[] = {ADD, SUB, MUL, MIN, MAX};
    c.kind = diag ? MUL : kinds[g() % 5];
    c.a_type = c.b_type = (g() & 1) ? S8 : S16;
    static const uint32_t outs[] = {S8, S16};
    c.out_type = outs[g() % 2];
    const uint32_t x = scale_of(i);
    const int32_t rows = static_cast<int32_t>(1 + g() % (12 * x * x)), cols = static_cast<int32_t>(16 * (1 + g() % (8 * x)));
    c.dims = {rows, cols};
    const uint32_t form = g() % 4;
    if (diag) c.b_shape = {1, cols};  // one weight row for every row
    else if (form == 1) c.b_shape = {1, cols};
    else if (form == 2) c.b_shape = {rows, 1};
    c.scalar_b = !diag && form == 3;
    c.b_constant = c.scalar_b || g() % 3 != 0;
    c.act = static_cast<Act>(g() % 2);
    const int in_bits = c.a_type == S16 ? 16 : 8, out_bits = c.out_type == S16 ? 16 : 8;
    const int acc_bits = c.kind == MUL ? 2 * in_bits - 1 : in_bits + 1;
    c.quant_scale = static_cast<int16_t>(1 + g() % 7);
    c.quant_shift = static_cast<int8_t>(std::max(0, acc_bits - out_bits + 1 + static_cast<int>(g() % 3)));
    c.quant_offset = static_cast<int16_t>(static_cast<int>(g() % 9) - 4);
    c.seed = 1000 + i;
    c.name = std::string(diag ? "diagonal " : "element-wise ") + "seed " + std::to_string(i);
    const Model em = make_model(c);
    OpModel m;
    m.name = c.name;
    m.host = m.offload = em.desc;
    m.host_inputs = m.offload_inputs = em.inputs;
    if (diag) m.edit = to_diagonal;
    return m;
}

// Draw i of the element-wise models whose nodes all store compressed
// output (the replay sets out_cmprs_en on every node).
OpModel compressing_elemwise_model(int i)
{
    std::mt19937 g(0x5E0000u + 131u * static_cast<uint32_t>(i));
    OpModel m = elemwise_model(g, i, false);
    m.edit = [](replay::Capture *cap) {
        for (auto &set : cap->sets)
            for (auto &n : set) kesu_cfg_field_set(&n.cfg, KESU_CFG_out_cmprs_en, 1);
    };
    return m;
}

OpModel directpp_model(std::mt19937 &g, int i)
{
    using namespace elemwise_models;
    PpCase c;
    c.in_type = (g() & 1) ? S8 : S16;
    c.out_type = (g() & 1) ? S8 : S16;
    c.form = convmodels::kFormNwhc;
    const uint32_t x = scale_of(i);
    c.dims = {1, static_cast<int32_t>(8 * (1 + g() % (2 * x))), static_cast<int32_t>(1 + g() % (6 * x)),
              static_cast<int32_t>(1 + g() % (6 * x))};
    c.bn = g() % 2 == 0;
    if (g() % 3 != 0) c.bias_len = c.dims[1];
    c.act = static_cast<Act>(g() % 3);
    const int in_bits = c.in_type == S16 ? 16 : 8, out_bits = c.out_type == S16 ? 16 : 8;
    c.quant_scale = static_cast<int16_t>(1 + g() % 7);
    c.quant_shift = static_cast<int8_t>(std::max(0, in_bits - out_bits + 3 + static_cast<int>(g() % 3)));
    c.quant_offset = static_cast<int16_t>(static_cast<int>(g() % 9) - 4);
    c.seed = 2000 + i;
    c.name = "post-processing seed " + std::to_string(i);
    const Model em = make_directpp_model(c);
    OpModel m;
    m.name = c.name;
    m.host = m.offload = em.desc;
    m.host_inputs = m.offload_inputs = em.inputs;
    return m;
}

OpModel conv_family_model(std::mt19937 &g, int i, uint32_t type)
{
    using namespace convmodels;
    FamilyLayer l;
    l.type = type;
    const uint32_t x = scale_of(i);
    l.cin = 8 * static_cast<int32_t>(1 + g() % (2 * x));
    l.cout = type == 81 || type == 82 ? l.cin : 8 * static_cast<int32_t>(1 + g() % (2 * x));
    l.h = static_cast<int32_t>(4 + g() % (5 * x)), l.w = static_cast<int32_t>(4 + g() % (5 * x));
    l.kh = static_cast<int32_t>(1 + g() % 3), l.kw = static_cast<int32_t>(1 + g() % 3);
    if (type != 80) l.sh = static_cast<int32_t>(1 + g() % 2), l.sw = static_cast<int32_t>(1 + g() % 2);
    const FamilyModels f = family_models(l, 3000 + static_cast<uint32_t>(i));
    OpModel m;
    m.name = l.describe() + " seed " + std::to_string(i);
    m.host = f.host, m.offload = f.offload;
    m.host_inputs = {f.host_input}, m.offload_inputs = {f.offload_input};
    return m;
}

// Average pooling divides the window sum through 65536 / window: the host
// floors the product's shift by 16, the cores round it (halves up).
std::vector<uint8_t> average_reference(const std::vector<uint8_t> &in, int32_t c, int32_t h, int32_t w, int32_t kh,
                                       int32_t kw, int32_t s, bool rounding)
{
    const int32_t ho = (h - kh) / s + 1, wo = (w - kw) / s + 1;
    const int64_t inv = 65536 / (kh * kw);
    std::vector<uint8_t> out(static_cast<size_t>(c) * ho * wo);
    for (int32_t x = 0; x < wo; ++x)
        for (int32_t y = 0; y < ho; ++y)
            for (int32_t ch = 0; ch < c; ++ch) {
                int64_t sum = 0;
                for (int32_t kx = 0; kx < kw; ++kx)
                    for (int32_t ky = 0; ky < kh; ++ky)
                        sum += static_cast<int8_t>(in[(static_cast<size_t>(x * s + kx) * h + y * s + ky) * c + ch]);
                const int64_t avg = (sum * inv + (rounding ? 32768 : 0)) >> 16;
                out[(static_cast<size_t>(x) * ho + y) * c + ch] =
                    static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int64_t>(avg, -128, 127)));
            }
    return out;
}

// A max (82) or average (81) pool written without a weight tensor, as a
// compiler writes it; its input channel-sliced for the accelerator.
OpModel pool_model(std::mt19937 &g, int i, uint32_t type)
{
    using namespace convmodels;
    const uint32_t x = scale_of(i);
    const int32_t c = 8 * static_cast<int32_t>(1 + g() % (2 * x)), h = static_cast<int32_t>(4 + g() % (5 * x)),
                  w = static_cast<int32_t>(4 + g() % (5 * x)), k = static_cast<int32_t>(2 + g() % 2),
                  s = static_cast<int32_t>(1 + g() % 2);
    const int32_t ho = (h - k) / s + 1, wo = (w - k) / s + 1;
    SuperPool_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.props = quant_props(64, 6, 0);
    rec.ndim = 2;
    rec.kernel[0] = 1, rec.kernel[1] = rec.kernel[2] = static_cast<uint8_t>(k);
    rec.stride[0] = 1, rec.stride[1] = rec.stride[2] = static_cast<uint8_t>(s);
    rec.dilation[0] = rec.dilation[1] = rec.dilation[2] = 1;
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
    std::mt19937 gv(4000 + static_cast<uint32_t>(i));
    OpModel m;
    m.name = std::string(type == 81 ? "average" : "max") + " pool " + std::to_string(c) + "x" + std::to_string(h) +
             "x" + std::to_string(w) + " k" + std::to_string(k) + " s" + std::to_string(s);
    const std::vector<uint8_t> in = random_values(static_cast<uint32_t>(c * h * w), kS8, -128, 127, gv);
    m.host_inputs = {in};
    m.offload_inputs = {to_sliced(in, c, h, w, 1, 8)};
    for (bool hw : {false, true}) {
        Builder b;
        const int16_t x = b.port_in({1, c, h, w}, kS8, 0, hw ? kFormSliced8 : kFormNwhc);
        const int16_t acc = b.scratch({1, c, ho, wo}, kS32);
        const int16_t out = b.port_out({1, c, ho, wo}, kS8);
        (hw ? m.offload : m.host) = b.finish(type, body, {x, -1, -1, -1, -1, acc}, {out});
    }
    if (type == 81) m.cores_reference = average_reference(in, c, h, w, k, k, s, true);
    return m;
}

// Image scaling of the H axis by a 16-phase 3-tap filter bank. Inside the
// input both sides agree; at the edges the host clamps the taps while the
// cores read the padding (the input's zero point, 0 here).
std::vector<uint8_t> scale_reference(const std::vector<uint8_t> &in, const std::vector<uint8_t> &bank, int32_t c,
                                     int32_t h, int32_t w, int32_t ho, uint32_t ratio)
{
    std::vector<uint8_t> out(static_cast<size_t>(c) * ho * w);
    for (int32_t k = 0; k < ho; ++k) {
        const uint32_t p = 0x8000u + static_cast<uint32_t>(k) * ratio;
        const int32_t phase = static_cast<int32_t>((p >> 12) & 15), first = static_cast<int32_t>(p >> 16) - 1;
        for (int32_t x = 0; x < w; ++x)
            for (int32_t ch = 0; ch < c; ++ch) {
                int64_t acc = 0;
                for (int32_t j = 0; j < 3; ++j) {
                    const int32_t s = first + j;
                    if (s < 0 || s >= h) continue;
                    acc += int64_t(int8_t(bank[4 * phase + j])) * int8_t(in[(size_t(x) * h + s) * c + ch]);
                }
                const int64_t q = (acc * 64 + (int64_t(1) << 11)) >> 12;
                out[(size_t(x) * ho + k) * c + ch] = uint8_t(int8_t(std::clamp<int64_t>(q, -128, 127)));
            }
    }
    return out;
}

OpModel scale_model(int32_t c, int32_t h, int32_t w, int32_t ho, uint32_t seed)
{
    using namespace convmodels;
    std::mt19937 g(seed);
    SuperScale_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.props = quant_props(64, 12, 0);
    rec.scale_ratio = static_cast<uint32_t>((int64_t(h - 1) * 65536) / (ho - 1));
    rec.accumulator_init_value = 0x8000;
    rec.scaling_mode = SUPERSCALE_HORIZONTAL;
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
    const std::vector<uint8_t> bank = random_values(64, kS8, -40, 100, g);
    const std::vector<uint8_t> in = random_values(static_cast<uint32_t>(c * h * w), kS8, -128, 127, g);
    Builder b;
    const int16_t x = b.port_in({1, c, h, w}, kS8);
    const int16_t wt = b.constant({16, 1, 4, 1}, kS8, bank, kFormNwhc);
    const int16_t acc = b.scratch({1, c, ho, w}, kS32);
    const int16_t out = b.port_out({1, c, ho, w}, kS8);
    OpModel m;
    m.name = "scaling " + std::to_string(c) + "x" + std::to_string(h) + "x" + std::to_string(w) + " to " +
             std::to_string(ho);
    m.host = m.offload = b.finish(84, body, {x, wt, -1, -1, -1, -1, acc}, {out});
    m.host_inputs = m.offload_inputs = {in};
    m.cores_reference = scale_reference(in, bank, c, h, w, ho, rec.scale_ratio);
    return m;
}

OpModel scaling_model(std::mt19937 &g, int i)
{
    const uint32_t x = scale_of(i);
    const int32_t c = 8 * static_cast<int32_t>(1 + g() % (2 * x)), h = static_cast<int32_t>(4 + g() % (9 * x)),
                  w = static_cast<int32_t>(1 + g() % (4 * x));
    // Up or down, keeping the ratio below 4.0.
    const int32_t ho = std::max<int32_t>((h + 2) / 3 + 1, static_cast<int32_t>(2 + g() % (2 * h)));
    return scale_model(c, h, w, ho, 5000 + static_cast<uint32_t>(i));
}

std::vector<uint8_t> row_input(uint32_t n, uint32_t type, std::mt19937 &g, int lo, int hi)
{
    std::vector<uint8_t> v(n * smln::elem_bytes(type));
    for (uint32_t k = 0; k < n; ++k) {
        const int x = lo + static_cast<int>(g() % static_cast<uint32_t>(hi - lo + 1));
        if (smln::elem_bytes(type) == 1) v[k] = static_cast<uint8_t>(x);
        else v[2 * k] = static_cast<uint8_t>(x), v[2 * k + 1] = static_cast<uint8_t>(x >> 8);
    }
    return v;
}

OpModel softmax_model(std::mt19937 &g, int i)
{
    using namespace smln;
    const bool s16 = g() % 2 == 0;
    const uint32_t x = scale_of(i);
    const auto rows = static_cast<int32_t>(1 + g() % (8 * x * x));
    RowModel rm = softmax_rows(rows, static_cast<int32_t>(32 * (1 + g() % (3 * x))));
    if (s16) {
        // s16 inputs take a smaller exponent input scale.
        Softmax_Offline r{};
        std::memcpy(&r, rm.record.data(), sizeof(r));
        r.exp_in_requant_scale = 16;
        rm.record = record_bytes(r);
        rm.in_type = kS16;
    }
    OpModel m;
    m.smln = true;
    m.name = "softmax seed " + std::to_string(i);
    m.host = m.offload = row_model_desc(rm);
    const uint32_t n = static_cast<uint32_t>(rm.dims[0] * rm.dims[1]);
    m.host_inputs = m.offload_inputs = {s16 ? row_input(n, kS16, g, -2000, 2000) : row_input(n, kS8, g, -100, 100)};
    return m;
}

OpModel layernorm_model(std::mt19937 &g, int i)
{
    using namespace smln;
    const uint32_t x = scale_of(i);
    const int32_t K = static_cast<int32_t>(32 * (1 + g() % (4 * x)));
    Layernorm_Offline r{};
    r.axis = 1;
    r.shift_m = 18;
    r.inv_m = static_cast<uint16_t>((1u << 18) / static_cast<uint32_t>(K));
    r.scale_requant = 1;
    r.shift_requant = 10;
    r.norm_flags = g() % 2;
    RowModel rm;
    rm.layer_type = kLayerLayernorm;
    rm.dims = {static_cast<int32_t>(1 + g() % (8 * x * x)), K};
    rm.in_type = rm.out_type = kS8;
    rm.record = record_bytes(r);
    const bool beta = g() % 2 == 0;
    for (int32_t k = 0; k < K; ++k)
        if (beta) rm.beta.push_back((k % 4 - 2) * 64);
    OpModel m;
    m.smln = true;
    m.name = "layer norm seed " + std::to_string(i);
    m.host = m.offload = row_model_desc(rm);
    m.host_inputs = m.offload_inputs = {row_input(static_cast<uint32_t>(rm.dims[0] * K), kS8, g, -48, 48)};
    return m;
}

struct TypeSweep {
    const char *name;
    std::function<OpModel(std::mt19937 &, int)> make;
};

const TypeSweep kSweeps[] = {
    {"GEMM", gemm_model},
    {"element-wise", [](std::mt19937 &g, int i) { return elemwise_model(g, i, false); }},
    {"diagonal GEMM", [](std::mt19937 &g, int i) { return elemwise_model(g, i, true); }},
    {"softmax", softmax_model},
    {"layer norm", layernorm_model},
    {"convolution", [](std::mt19937 &g, int i) { return conv_family_model(g, i, 75); }},
    {"transposed convolution", [](std::mt19937 &g, int i) { return conv_family_model(g, i, 80); }},
    {"max pool", [](std::mt19937 &g, int i) { return pool_model(g, i, 82); }},
    {"average pool", [](std::mt19937 &g, int i) { return pool_model(g, i, 81); }},
    {"per-channel post-processing", directpp_model},
    {"scaling", scaling_model},
};

TEST(PrecompiledOps, EveryOpTypeReplayedGivesTheHostTwinsBytes)
{
    const int want = seeds_per_type();
    Tally tally;
    for (const TypeSweep &s : kSweeps) {
        int ran = 0;
        for (int i = 0; i < 8 * want && ran < want; ++i) {
            std::mt19937 g(0x5EED0000u + 7919u * static_cast<uint32_t>(i) + std::hash<std::string>{}(s.name) % 1000);
            const OpModel m = s.make(g, i);
            if (check(m, s.name, &tally)) ++ran;
            if (HasFatalFailure()) break;
        }
        EXPECT_GE(ran, 1) << s.name << ": no model of this type was replayed";
    }
    tally.print();
}

// One layer of every type on the legacy path with its output flagged
// compressed: its nodes are to write streams (or, for a GEMM node, could
// not). Each is refused when it is loaded, with a line, or runs both
// executions with nothing written past the caller's buffers; none fails at
// oru_execute, where whether a row's stream fit used to be found out from the
// data of the run.
TEST(LegacyCompressedOutput, EveryTypeIsRefusedAtLoadOrRunsInsideItsBuffers)
{
    for (const TypeSweep &s : kSweeps) {
        int loaded = 0, refused = 0;
        for (int i = 0; i < 3; ++i) {
            std::mt19937 g(0xC0FF0000u + 7919u * static_cast<uint32_t>(i) + std::hash<std::string>{}(s.name) % 1000);
            const OpModel m = s.make(g, i);
            SCOPED_TRACE(m.name);
            mw::ModelDesc flagged = legacy_diff::offload_form(m.offload);
            flagged.tensors[static_cast<size_t>(flagged.layers[0].outputs[0])].flags |= 0x20000u;  // compressed
            const replay::Run r = replay::run(mw::write_model(flagged).bytes, m.offload_inputs, 2);
            EXPECT_EQ(r.past_writes, 0u);
            if (r.result == 0) {
                ++loaded;
                continue;
            }
            EXPECT_TRUE(r.failed_call == "oru_init" || r.failed_call == "oru_apply") << r.failed_call << "\n"
                                                                                       << r.console;
            EXPECT_NE(r.console.find("ayer "), std::string::npos) << r.console;  // the line names the layer
            ++refused;
        }
        std::printf("%-28s compressed output: %d loaded and ran, %d refused at load\n", s.name, loaded, refused);
    }
}

// One op of every type alone, its scratch flags (input bit 0, output bit 0)
// and its place in a unified-buffer session set as a model may carry them:
// with nothing before or after it in its job, an output kept on the core is
// never read and an input taken from it was never put there. Each variant is
// refused at apply with a line naming the layer, or runs and gives the host
// twin's bytes at both executions (outputs pre-filled); without flags it runs.
TEST(PrecompiledOps, ScratchFlagsOfALoneOpAreRefusedOrRunRight)
{
    struct Variant {
        bool in, out;
        uint8_t session;
    };
    const Variant variants[] = {{false, false, 1}, {false, true, 1}, {false, true, 2}, {false, true, 3},
                                {true, false, 1},  {true, false, 3}, {true, true, 2}};
    int refused = 0, ran = 0;
    for (const TypeSweep &s : kSweeps) {
        for (int i = 0; i < 2; ++i) {  // one node, and drawn wide enough for several
            std::mt19937 g(0x5EED0000u + 7919u * static_cast<uint32_t>(i) + std::hash<std::string>{}(s.name) % 1000);
            const OpModel m = s.make(g, i);
            SCOPED_TRACE(m.name);
            const Captured c = capture(m);
            if (!c.legacy_ok || !c.replayed.ok) continue;
            const replay::Run host = replay::run(mw::write_model(m.host).bytes, m.host_inputs, 1);
            ASSERT_EQ(host.result, 0);
            const std::vector<uint8_t> &want = m.cores_reference ? *m.cores_reference : host.outputs[0];
            for (const Variant &v : variants) {
                SCOPED_TRACE(testing::Message() << "input bit " << v.in << ", output bit " << v.out << ", session place "
                                                << int(v.session));
                mw::ModelDesc d = c.replayed.desc;
                mw::HalOpSpec &op = d.hal->ops.at(0);
                op.ubuf_bits[0] = v.in ? 0x01 : 0x00;
                op.ubuf_bits[1] = v.out ? 0x10 : 0x00;
                op.ubuf_bits[2] = static_cast<uint8_t>(v.session << 4);
                op.ubuf_bits[3] = 0;
                const replay::Run pre = replay::run(mw::write_model(d).bytes, m.offload_inputs, 2);
                const std::string &out = pre.console;
                if (pre.result != 0) {
                    ++refused;
                    EXPECT_TRUE(v.in || v.out) << out;
                    EXPECT_EQ(pre.failed_call, "oru_apply");
                    EXPECT_NE(out.find("ERR Layer "), std::string::npos) << out;
                    continue;
                }
                ++ran;
                EXPECT_EQ(pre.past_writes, 0u);
                for (size_t e = 0; e < pre.outputs.size(); ++e) EXPECT_EQ(pre.outputs[e], want) << "execution " << e;
            }
        }
    }
    std::printf("lone ops with scratch flags: %d ran, %d refused\n", ran, refused);
}

// ---- Compressed weights and inputs --------------------------------------------------------

// How a convolution's offload form keeps its weights and input.
struct Compression {
    const char *name;
    uint8_t wgt_mode;  // 0 plain, 1 DBNC, 2 BFMC
    bool transpose;    // BFMC weights in bit planes
    uint8_t V;         // BFMC weights' second compare value
    bool input;        // the input as one compressed stream per row
};

constexpr uint32_t kTensorCompressed = 0x20000;  // ORU_TENSOR_FLAG_COMPRESSED

// Rewrites the offload form of a one-layer convolution: the weights behind
// their metadata become one stream of `c`'s format (written by the test-side
// encoder), the metadata naming it; the input becomes one compressed stream
// per accelerator row (H x C bytes of one column of the NWHC input) at the
// row's place. The input is thinned first (two bytes of three zero, on both
// sides) so that every row's stream fits in its row. False when the layer's
// tensors are not of the form rewritten.
bool compress(OpModel &m, const Compression &c, int32_t cin, int32_t h, int32_t w)
{
    mw::ModelDesc &d = m.offload;
    if (d.layers.size() != 1 || d.layers[0].inputs.size() < 2) return false;
    mw::TensorSpec &wt = d.tensors[static_cast<size_t>(d.layers[0].inputs[1])];
    if ((wt.flags & convmodels::kFlagWeightMeta) == 0 || wt.size < 12) return false;
    if (c.wgt_mode != 0) {
        const std::vector<uint8_t> old(d.tensor_data.begin() + wt.mem_offset,
                                       d.tensor_data.begin() + wt.mem_offset + wt.size);
        const std::vector<uint8_t> rows(old.begin() + 12, old.end());
        std::vector<uint8_t> stream;
        if (c.wgt_mode == 1) {
            streamenc::DbncParams p;
            p.header_bytes = 2, p.len_code = 3, p.sign = true;
            stream = streamenc::dbnc_encode_bytes(rows, p);
        } else {
            stream = streamenc::bfmc_encode(rows, c.transpose, true, c.V);
        }
        std::vector<uint8_t> bytes(old.begin(), old.begin() + 12);
        const uint32_t n = static_cast<uint32_t>(stream.size());
        std::memcpy(bytes.data(), &n, 4);
        // The metadata names the format in the HAL's numbering: 1 DBNC, 4 BFMC v3.
        const uint8_t code = c.wgt_mode == 2 ? 4 : 1;
        bytes[6] = static_cast<uint8_t>((bytes[6] & 1) | code << 1 | (c.transpose ? 1 : 0) << 6);
        bytes[8] = c.V;
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        // The stream's first byte on a 64-byte boundary, as the plain rows were.
        uint32_t at = (static_cast<uint32_t>(d.tensor_data.size()) + 63) / 64 * 64 + 64 - 12;
        d.tensor_data.resize(at, 0);
        d.tensor_data.insert(d.tensor_data.end(), bytes.begin(), bytes.end());
        wt.mem_offset = at;
        wt.size = static_cast<uint32_t>(bytes.size());
        wt.flags |= kTensorCompressed;
    }
    if (c.input) {
        if (m.host_inputs.size() != 1 || m.host_inputs[0] != m.offload_inputs[0]) return false;
        std::vector<uint8_t> &plain = m.host_inputs[0];
        for (size_t i = 0; i < plain.size(); i++)
            if (i % 3 != 0) plain[i] = 0;
        const size_t row = static_cast<size_t>(h) * cin;
        if (plain.size() != row * static_cast<size_t>(w)) return false;
        std::vector<uint8_t> packed(plain.size(), 0);
        for (int32_t r = 0; r < w; r++) {
            const std::vector<uint8_t> s = streamenc::bfmc_encode(plain.data() + r * row, row);
            if (s.size() > row) return false;
            std::copy(s.begin(), s.end(), packed.begin() + static_cast<std::ptrdiff_t>(r * row));
        }
        m.offload_inputs = {packed};
        // A compressed input names its strides: its rows (of one channel
        // slice) are streams.
        if (cin != 8) return false;
        mw::TensorSpec &in = d.tensors[static_cast<size_t>(d.layers[0].inputs[0])];
        in.flags |= kTensorCompressed;
        in.row_stride = in.slice_stride = static_cast<uint32_t>(row / 8);
    }
    return true;
}

// Compressed weights of both formats and compressed model inputs through
// both paths: the legacy path plans the offload form (its weight metadata
// naming the stream, its input flagged compressed), its chain is captured and
// replayed as a precompiled model, and both give the host twin's bytes from
// the plain weights and input.
TEST(PrecompiledOps, CompressedWeightsAndInputsGiveTheHostTwinsBytes)
{
    const Compression kinds[] = {
        {"BFMC weights", 2, false, 0, false},
        {"BFMC weights in bit planes, second value 0xFF", 2, true, 0xFF, false},
        {"DBNC weights", 1, false, 0, false},
        {"compressed input rows", 0, false, 0, true},
        {"BFMC weights and compressed input rows", 2, false, 0x01, true},
    };
    const int want = seeds_per_type();
    Tally tally;
    for (const Compression &c : kinds) {
        int ran = 0;
        for (int i = 0; i < 12 * want && ran < want; ++i) {
            std::mt19937 g(0xC0DE0000u + 7919u * static_cast<uint32_t>(i));
            convmodels::FamilyLayer l;
            // A compressed input is read as one stream per row: one channel
            // slice (several slices take a stream each, at their stride).
            l.cin = 8 * static_cast<int32_t>(1 + g() % 2);
            if (c.input) l.cin = 8;
            l.cout = 8 * static_cast<int32_t>(1 + g() % 2);
            l.h = static_cast<int32_t>(3 + g() % 5), l.w = static_cast<int32_t>(3 + g() % 5);
            l.kh = static_cast<int32_t>(1 + g() % 3), l.kw = static_cast<int32_t>(1 + g() % 3);
            const convmodels::FamilyModels f = convmodels::family_models(l, 5000 + static_cast<uint32_t>(i));
            OpModel m;
            m.name = std::string(c.name) + ": " + l.describe() + " seed " + std::to_string(i);
            m.host = f.host, m.offload = f.offload;
            m.host_inputs = {f.host_input}, m.offload_inputs = {f.offload_input};
            ASSERT_TRUE(compress(m, c, l.cin, l.h, l.w)) << m.name;
            // The planned nodes read the streams: the chain as captured (and
            // replayed) carries the weight format and input decompression.
            m.edit = [c](replay::Capture *cap) {
                for (const auto &set : cap->sets)
                    for (const auto &n : set) {
                        EXPECT_EQ(kesu_cfg_field_get_bits(&n.cfg, KESU_CFG_wgt_compress_mode), c.wgt_mode);
                        EXPECT_EQ(kesu_cfg_field_get_bits(&n.cfg, KESU_CFG_act_decmprs_en), c.input ? 1u : 0u);
                        if (c.wgt_mode == 2) {
                            EXPECT_EQ(kesu_cfg_field_get_bits(&n.cfg, KESU_CFG_BFMC_transpose_en), c.transpose ? 1u : 0u);
                        }
                    }
            };
            if (check(m, c.name, &tally)) ++ran;
            if (HasFatalFailure()) break;
        }
        EXPECT_GE(ran, 1) << c.name << ": no model was replayed";
    }
    tally.print();
}

// Puts a host NO_OP layer first that writes tensor `t` of `d` (a model input
// until then) from a new model input of the same shape, unflagged: `t`
// becomes a scratch tensor written in plain elements. The host layer takes
// the layer index after the others, so the lines of the layers there keep
// their numbers.
void write_through_host_layer(mw::ModelDesc &d, int16_t t)
{
    mw::TensorSpec in = d.tensors[static_cast<size_t>(t)];
    in.flags &= ~kTensorCompressed;
    in.row_stride = in.slice_stride = 0;
    in.index.reset();
    d.tensors[static_cast<size_t>(t)].flags &= ~0x40000000u;  // no longer a model input
    d.tensors.push_back(in);
    const auto fresh = static_cast<int16_t>(d.tensors.size() - 1);
    for (int16_t &i : d.model_inputs)
        if (i == t) i = fresh;
    for (size_t i = 0; i < d.layers.size(); ++i)
        if (!d.layers[i].layer_index) d.layers[i].layer_index = static_cast<int16_t>(i);
    mw::LayerSpec host;
    host.layer_index = static_cast<int16_t>(d.layers.size());
    host.inputs = {fresh};
    host.outputs = {t};
    d.layers.insert(d.layers.begin(), host);
    std::vector<int16_t> scratch;
    for (size_t i = 0; i < d.tensors.size(); ++i)
        if (d.tensors[i].kind == mw::TensorKind::kScratch) scratch.push_back(static_cast<int16_t>(i));
    mw::lay_out_scratch(d, scratch, 64);
}

// A precompiled convolution whose nodes decode its input as streams, that
// input (flagged compressed) written by a host layer: the host layer stores
// plain elements, which the nodes would decode as streams. The model is
// refused when it is applied, under both init flags, with the line of the
// first decoding node.
TEST(PrecompiledOps, DecodingReaderOfAHostWrittenInputIsRefusedAtApply)
{
    int refused = 0;
    for (int i = 0; i < 24 && refused < 2; ++i) {
        std::mt19937 g(0xC0DE0000u + 7919u * static_cast<uint32_t>(i));
        convmodels::FamilyLayer l;
        l.cin = 8;
        l.cout = 8 * static_cast<int32_t>(1 + g() % 2);
        l.h = static_cast<int32_t>(3 + g() % 5), l.w = static_cast<int32_t>(3 + g() % 5);
        l.kh = static_cast<int32_t>(1 + g() % 3), l.kw = static_cast<int32_t>(1 + g() % 3);
        const convmodels::FamilyModels f = convmodels::family_models(l, 5000 + static_cast<uint32_t>(i));
        OpModel m;
        m.name = l.describe() + " seed " + std::to_string(i);
        SCOPED_TRACE(m.name);
        m.host = f.host, m.offload = f.offload;
        m.host_inputs = {f.host_input}, m.offload_inputs = {f.offload_input};
        if (!compress(m, {"compressed input rows", 0, false, 0, true}, l.cin, l.h, l.w)) continue;
        const Captured c = capture(m);
        if (!c.legacy_ok || !c.replayed.ok) continue;
        // As captured, the replay decodes the streams and runs.
        const replay::Run direct = replay::run(mw::write_model(c.replayed.desc).bytes, m.offload_inputs, 1);
        ASSERT_EQ(direct.result, 0) << direct.failed_call << "\n" << direct.console;
        mw::ModelDesc d = c.replayed.desc;
        ASSERT_EQ(d.layers.size(), 1u);
        write_through_host_layer(d, d.layers[0].inputs[0]);
        const std::vector<uint8_t> bytes = mw::write_model(d).bytes;
        ASSERT_FALSE(bytes.empty());
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(testing::Message() << "init flags " << flags);
            const replay::Run r = replay::run(bytes, {m.host_inputs[0]}, 1, nullptr, nullptr, flags);
            EXPECT_NE(r.result, 0);
            EXPECT_EQ(r.failed_call, "oru_apply");
            EXPECT_NE(r.console.find("Layer 0: node 0 decompresses its input, but the op's input is not compressed"),
                      std::string::npos)
                << r.console;
        }
        ++refused;
    }
    EXPECT_EQ(refused, 2);
}

// A tensor flagged compressed that a precompiled op's nodes store as streams
// and a host layer writes as plain elements holds bytes no reader can take
// for either: the model is refused while it loads, with the line naming the
// tensor and both layers (it used to load, the tensor information calling
// the port compressed).
TEST(PrecompiledOps, TensorWrittenAsStreamsAndPlainElementsIsRefusedAtLoad)
{
    int refused = 0;
    for (int i = 0; i < 40 && refused < 2; ++i) {
        const OpModel m = compressing_elemwise_model(i);
        SCOPED_TRACE(m.name);
        Captured c = capture(m);
        if (!c.legacy_ok || !c.replayed.ok || c.replayed.desc.layers.size() != 1) continue;
        mw::ModelDesc d = c.replayed.desc;
        const int16_t out = d.layers[0].outputs[0];
        d.tensors[static_cast<size_t>(out)].flags |= kTensorCompressed;
        mw::LayerSpec host;
        host.inputs = {d.layers[0].inputs[0]};
        host.outputs = {out};
        d.layers.push_back(host);
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(testing::Message() << "init flags " << flags);
            const replay::Run r = replay::run(mw::write_model(d).bytes, m.offload_inputs, 1, nullptr, nullptr, flags);
            EXPECT_NE(r.result, 0);
            EXPECT_EQ(r.failed_call, "oru_init");
            const std::string line = "Tensor " + std::to_string(out) +
                                     ", flagged compressed, is written as plain elements by layer 1 and as compressed "
                                     "streams by layer 0";
            EXPECT_NE(r.console.find(line), std::string::npos) << line << "\n" << r.console;
        }
        ++refused;
    }
    EXPECT_EQ(refused, 2);
}

// A BFMC weight stream that ends before the node's weights are whole fails
// the job on both paths with the core's line (it used to run with the missing
// weights taken as zeros, and the execution reported success): on the legacy
// path the weight metadata names half the stream; on the precompiled path the
// nodes of a sound plan are replayed with half the stream as their size.
TEST(PrecompiledOps, BfmcWeightStreamsCutShortFailTheJobOnBothPaths)
{
    convmodels::FamilyLayer l;
    l.cin = 16, l.cout = 16, l.h = 5, l.w = 6, l.kh = l.kw = 3;
    const convmodels::FamilyModels f = convmodels::family_models(l, 5100);
    OpModel m;
    m.name = l.describe();
    m.host = f.host, m.offload = f.offload;
    m.host_inputs = {f.host_input}, m.offload_inputs = {f.offload_input};
    ASSERT_TRUE(compress(m, {"BFMC weights", 2, false, 0, false}, l.cin, l.h, l.w));
    const mw::TensorSpec &wt = m.offload.tensors[static_cast<size_t>(m.offload.layers[0].inputs[1])];
    uint32_t stream = 0;
    std::memcpy(&stream, m.offload.tensor_data.data() + wt.mem_offset, 4);
    ASSERT_GT(stream, 64u);
    const char *line = "decompressed weights hold";

    OpModel cut = m;
    const uint32_t half = stream / 2;
    std::memcpy(cut.offload.tensor_data.data() + wt.mem_offset, &half, 4);
    const Captured lc = capture(cut);
    EXPECT_NE(lc.legacy.result, 0) << "the legacy path ran half a weight stream";
    EXPECT_NE(lc.legacy.console.find(line), std::string::npos) << lc.legacy.console;

    m.edit = [](replay::Capture *cap) {
        for (auto &set : cap->sets)
            for (auto &n : set) {
                const uint32_t size = hw_cfg_get_wgt_size(&n.cfg) / 2;
                ASSERT_EQ(hw_cfg_set_wgt_size(&n.cfg, &size), HAL_SUCCESS);
                n.span[KESU_HAL_BUF_WGT] = size;
                n.bytes[KESU_HAL_BUF_WGT].resize(size);
            }
    };
    const Captured pc = capture(m);
    ASSERT_TRUE(pc.legacy_ok) << pc.legacy.console;
    ASSERT_TRUE(pc.replayed.ok) << pc.replayed.why;
    const replay::Run pre = replay::run(mw::write_model(pc.replayed.desc).bytes, m.offload_inputs, 1);
    EXPECT_NE(pre.result, 0) << "the precompiled path ran half a weight stream";
    EXPECT_NE(pre.console.find(line), std::string::npos) << pre.console;
}

// The largest stream BFMC v3 can make of `n` plain bytes, worked apart from
// the code under test: 33 bytes for every whole 32, a partial block a stage-1
// byte, four masks and its bytes (at most 33).
uint64_t stream_bound(uint64_t n)
{
    const uint64_t r = n % 32;
    return 33 * (n / 32) + (r == 0 ? 0 : std::min<uint64_t>(r + 5, 33));
}

// A precompiled GEMM op whose model output is flagged compressed: the
// cores write no compressed output for a GEMM node, so its nodes store plain
// rows. The model runs with the bytes of the unflagged replay (and the host
// twin's), and the tensor information reports the port plain (it used to
// report it compressed, and a caller following the flag decoded plain rows
// as streams). Streams the cores do store are reported compressed (the
// stream-strided chains of the legacy element-wise tests).
TEST(PrecompiledOps, FlaggedOutputOfPlainRowsIsReportedPlain)
{
    int ran = 0;
    for (int i = 0; i < 4; ++i) {
        std::mt19937 g(0x9A1E0000u + 104729u * static_cast<uint32_t>(i));
        const OpModel m = gemm_model(g, i);
        SCOPED_TRACE(m.name);
        const Captured c = capture(m);
        if (!c.legacy_ok || !c.replayed.ok) continue;
        mw::ModelDesc flagged = c.replayed.desc;
        const size_t out = static_cast<size_t>(flagged.layers[0].outputs[0]);
        flagged.tensors[out].flags |= kTensorCompressed;
        const replay::Run plain = replay::run(mw::write_model(c.replayed.desc).bytes, m.offload_inputs, 2);
        ASSERT_EQ(plain.result, 0) << plain.failed_call << "\n" << plain.console;
        for (uint32_t flags : {0u, 0x8u}) {
            const replay::Run got = replay::run(mw::write_model(flagged).bytes, m.offload_inputs, 2, nullptr, nullptr,
                                                flags);
            ASSERT_EQ(got.result, 0) << got.failed_call << "\n" << got.console;
            EXPECT_EQ(got.outputs, plain.outputs);
            EXPECT_EQ(got.output_info_flags, std::vector<uint16_t>{0});
            EXPECT_EQ(got.tensor_info_flags, std::vector<uint16_t>(flagged.tensors.size(), 0));
            EXPECT_EQ(got.dump_compressed, std::vector<int>(flagged.tensors.size(), 0));
            EXPECT_EQ(got.past_writes, 0u);
        }
        ++ran;
    }
    EXPECT_GE(ran, 2);
}

// Element-wise outputs flagged compressed, rows at their plain places (the
// rows back to back, or as long as their stride): a row's stream may take
// more than the row, so whether the streams fit used to depend on the data
// (models ran for some inputs and failed at oru_execute for others). The
// plans the legacy path captured without the flag, replayed as precompiled
// models with their nodes writing streams and the output flagged, are now
// refused when they are applied, whatever the data: one stream per row with
// the line of the rows that leave a stream less room than it may need; the
// rows packed into one stream with the reach of that stream's bound (rounded
// up to 16 bytes) past the caller's output of the dims' bytes.
TEST(PrecompiledOps, CompressedOutputRowsWithoutRoomForTheirStreamsAreRefused)
{
    int per_row = 0, packed = 0;
    for (int i = 0; i < 40 && (per_row < 2 || packed < 1); ++i) {
        const OpModel m = compressing_elemwise_model(i);
        SCOPED_TRACE(m.name);
        Captured c = capture(m);
        if (!c.legacy_ok || !c.replayed.ok || c.cap.sets.size() != 1 || c.cap.sets[0].size() != 1) continue;
        const Kesu_HW_Config_V6 &node = c.cap.sets[0][0].cfg;
        const uint64_t rows = hw_cfg_get_N(&node), stride = hw_cfg_get_out_row_stride(&node);
        const uint64_t row = (uint64_t{hw_cfg_get_K(&node)} * hw_cfg_get_out_bw(&node) + 7) / 8;
        const bool one_stream = kesu_cfg_field_get_bits(&node, KESU_CFG_packed_row_wr) != 0;
        if (!one_stream && !(stride == 0 ? rows > 1 : stream_bound(row) > stride)) continue;
        const size_t out = static_cast<size_t>(c.replayed.desc.layers[0].outputs[0]);
        c.replayed.desc.tensors[out].flags |= kTensorCompressed;
        const replay::Run pre = replay::run(mw::write_model(c.replayed.desc).bytes, m.offload_inputs, 1);
        EXPECT_NE(pre.result, 0) << "compressed rows without room for their streams ran";
        EXPECT_EQ(pre.failed_call, "oru_apply");
        std::string line;
        if (one_stream) {
            line = "Layer 0 reaches " + std::to_string((stream_bound(rows * row) + 15) / 16 * 16) +
                   " bytes into its output buffer of " + std::to_string(rows * row) + " bytes";
            ++packed;
        } else {
            line = "Layer 0: node 0 writes compressed rows of " + std::to_string(row) + " bytes " +
                   std::to_string(stride) + " bytes apart; a row's stream may need " +
                   std::to_string(stream_bound(row)) + " bytes, more than its room";
            ++per_row;
        }
        EXPECT_NE(pre.console.find(line), std::string::npos) << line << "\n" << pre.console;
    }
    EXPECT_GE(per_row, 1) << "no plan was replayed with a stream per row";
    EXPECT_GE(packed, 1) << "no plan was replayed with its rows as one stream";
}

// Element-wise outputs flagged compressed on the legacy path itself: its
// nodes would write one BFMC v3 stream per output row, each at its plain
// row's place, and a row's stream may take the stream bound of the row,
// more than the row's stride. Such a model used to run or fail at
// oru_execute depending on its input; it is refused at oru_init with the line
// naming the row, its stride and the bound (worked by hand), whatever the
// data. Without the flag the same model runs.
TEST(LegacyCompressedOutput, RowsWithoutRoomForTheirStreamsAreRefusedAtInit)
{
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        std::mt19937 g(0x77000u + 31u * static_cast<uint32_t>(i / 2));
        const OpModel m = elemwise_model(g, i / 2, i % 2 == 1);
        SCOPED_TRACE(m.name);
        const mw::ModelDesc plain = legacy_diff::offload_form(m.offload);
        ASSERT_EQ(plain.layers.size(), 1u);
        const size_t out_index = static_cast<size_t>(plain.layers[0].outputs[0]);
        mw::ModelDesc flagged = plain;
        flagged.tensors[out_index].flags |= kTensorCompressed;
        const replay::Run want = replay::run(mw::write_model(plain).bytes, m.offload_inputs, 2);
        const replay::Run got = replay::run(mw::write_model(flagged).bytes, m.offload_inputs, 2);
        ASSERT_EQ(want.result, 0) << want.failed_call << "\n" << want.console;
        EXPECT_NE(got.result, 0) << "rows without room for their streams ran";
        EXPECT_EQ(got.failed_call, "oru_init");
        const size_t at = got.console.find("writes compressed rows of ");
        ASSERT_NE(at, std::string::npos) << got.console;
        unsigned long long row = 0, stride = 0, need = 0;
        ASSERT_EQ(std::sscanf(got.console.c_str() + at,
                              "writes compressed rows of %llu bytes %llu bytes apart; a row's stream may need %llu",
                              &row, &stride, &need),
                  3)
            << got.console;
        EXPECT_EQ(need, stream_bound(row));
        EXPECT_GT(need, stride);
        EXPECT_EQ(got.past_writes, 0u);
        ++refused;
    }
    EXPECT_EQ(refused, 8);
}

// Pools and per-channel post-processing read no weight: written without a
// weight tensor (the HW_JOB layer lists the input alone), they are bound and
// run, and give the host twin's bytes (the average pool: the cores' rounding).
TEST(PrecompiledOps, PoolsAndPostProcessingRunWithoutAWeightTensor)
{
    std::vector<OpModel> models;
    std::mt19937 g(91);
    models.push_back(pool_model(g, 1, 82));
    models.push_back(pool_model(g, 2, 81));
    elemwise_models::PpCase pp;
    pp.name = "post-processing without bias";
    pp.in_type = elemwise_models::S8;
    pp.out_type = elemwise_models::S8;
    pp.form = convmodels::kFormNwhc;
    pp.dims = {1, 8, 4, 4};
    pp.quant_scale = 3;
    pp.quant_shift = 3;
    pp.seed = 5;
    const elemwise_models::Model em = make_directpp_model(pp);
    OpModel m;
    m.name = pp.name;
    m.host = m.offload = em.desc;
    m.host_inputs = m.offload_inputs = em.inputs;
    models.push_back(m);
    for (const OpModel &om : models) {
        SCOPED_TRACE(om.name);
        const Captured c = capture(om);
        ASSERT_TRUE(c.legacy_ok) << c.legacy.failed_call << "\n" << c.legacy.console;
        ASSERT_TRUE(c.replayed.ok) << c.replayed.why;
        const mw::LayerSpec &l = c.replayed.desc.layers[0];
        ASSERT_EQ(l.type, 72u);
        EXPECT_EQ(l.inputs.size(), 1u) << "the layer lists a weight tensor";
        const replay::Run pre = replay::run(mw::write_model(c.replayed.desc).bytes, om.offload_inputs, 2);
        ASSERT_EQ(pre.result, 0) << pre.failed_call << "\n" << pre.console;
        const replay::Run host = replay::run(mw::write_model(om.host).bytes, om.host_inputs, 1);
        ASSERT_EQ(host.result, 0) << host.failed_call;
        const std::vector<uint8_t> &want = om.cores_reference ? *om.cores_reference : host.outputs[0];
        EXPECT_EQ(pre.outputs[0], want);
        EXPECT_EQ(pre.outputs[1], want);
        EXPECT_EQ(pre.past_writes, 0u);
    }
}

// A global average pool does not run on the accelerator: a precompiled model
// with one is refused while it is loaded, with a line naming the cause.
TEST(PrecompiledOps, GlobalAveragePoolIsRefusedAtLoadWithItsCause)
{
    std::mt19937 g(92);
    const OpModel m = pool_model(g, 3, 81);
    const Captured c = capture(m);
    ASSERT_TRUE(c.legacy_ok && c.replayed.ok) << c.replayed.why;
    mw::ModelDesc d = c.replayed.desc;
    d.hal->ops[0].layer_type = KESU_HAL_GLOBAL_AVERAGE_POOL;
    d.layers[0].body = mw::hw_job_layer_body(*d.hal, 0, m.offload.layers[0].type);
    const replay::Run r = replay::run(mw::write_model(d).bytes, m.offload_inputs, 1);
    EXPECT_NE(r.result, 0);
    EXPECT_EQ(r.failed_call, "oru_init");
    EXPECT_NE(r.console.find("Layer 0: global average pool cannot have its buffers re-bound on the accelerator, refused"), std::string::npos)
        << r.console;
}

// A SUPERSCALE ratio (16.16) of 4.0 or more does not fit the node's 18-bit
// field. The legacy path refuses such a layer while the model is loaded; a
// precompiled scaling node whose extents ask for such a ratio, its field
// holding the ratio cut to 18 bits, is refused when its op is initialised.
// Ratios below 4.0 still run on the accelerator, with the cores' bytes.
TEST(PrecompiledOps, ScalingRatiosOfFourOrMoreAreRefusedAtInit)
{
    struct Row {
        int32_t h, ho;
        bool offloaded;
    } rows[] = {{13, 4, false}, {25, 5, false}, {13, 5, true}, {12, 4, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.h << " to " << row.ho);
        const OpModel m = scale_model(8, row.h, 3, row.ho, 77);
        const mw::ModelDesc off = legacy_diff::offload_form(m.offload);
        const replay::Run legacy = replay::run(mw::write_model(off).bytes, m.offload_inputs, 1);
        const replay::Run host = replay::run(mw::write_model(m.host).bytes, m.host_inputs, 1);
        ASSERT_EQ(host.result, 0);
        if (!row.offloaded) {
            // Refused while the model is loaded, with the layer's line.
            EXPECT_EQ(legacy.failed_call, "oru_init");
            EXPECT_NE(legacy.console.find("is 4.0 or more and does not fit the node's 18-bit field"), std::string::npos)
                << legacy.console;
            continue;
        }
        ASSERT_EQ(legacy.result, 0) << legacy.failed_call << "\n" << legacy.console;
        EXPECT_EQ(legacy.offloaded, 1u);
        EXPECT_EQ(legacy.outputs[0], *m.cores_reference);
    }
    // A precompiled node taken from a plan of 13 to 5 (ratio 3.0), its output
    // extent cut to 4 (ratio 4.0) with the field as an 18-bit writer leaves it.
    const OpModel m = scale_model(8, 13, 3, 5, 78);
    Captured c = capture(m);
    ASSERT_TRUE(c.legacy_ok && c.replayed.ok) << c.replayed.why;
    for (uint32_t fourth : {0x40000u, 0x60000u}) {
        mw::ModelDesc d = c.replayed.desc;
        const uint32_t steps = fourth == 0x40000u ? 3 : 2;  // 12 / 3 = 4.0, 12 / 2 = 6.0
        auto extra = d.hal->ops[0].cfgs[0].extra;
        d.hal->ops[0].cfgs[0].extra = [extra, steps, fourth](Kesu_HW_Config_V6 *cfg, uint32_t i) {
            extra(cfg, i);
            kesu_cfg_field_set(cfg, KESU_CFG_scale_Xo_Yo, steps);
            kesu_cfg_field_set(cfg, KESU_CFG_scale_ratio, fourth & 0x3FFFFu);
        };
        const replay::Run r = replay::run(mw::write_model(d).bytes, m.offload_inputs, 1);
        EXPECT_EQ(r.failed_call, "oru_apply") << std::hex << fourth;
        EXPECT_NE(r.console.find("is 4.0 or more and does not fit the node's 18-bit scale_ratio field"),
                  std::string::npos)
            << r.console;
    }
}

// ---- Chains of ops of different types ---------------------------------------------------
//
// Two or three replayed ops of different types joined into one model: each
// op's output tensor is the next op's input (a tensor of the model's scratch
// memory), the ops linked by a link type, their scratch flags set as a model
// may carry them. The host twin is the same layers run one after the other on
// the host operators, each fed the bytes the one before gave.

// One op of a chain: its replay, the layer type it stands for, and the models
// of its host twin.
struct ChainOp {
    OpModel model;
    Captured captured;
    uint32_t original_type = 0;
};

// Op models of given shapes (s8 data), small enough for one node or cut by
// the plan into several.
OpModel chain_gemm(int32_t n, int32_t k, int32_t m, uint32_t seed)
{
    using namespace gemm_models;
    GemmCase c{"gemm", kS8, kS8, kS8, {}, n, k, m, false, true, 0, 0, Act::kNone, true, false};
    std::mt19937_64 g64(seed);
    OpModel om;
    om.name = "GEMM " + std::to_string(n) + "x" + std::to_string(k) + "x" + std::to_string(m);
    om.host = om.offload = supergemm_model(c, g64, &om.host_inputs);
    om.offload_inputs = om.host_inputs;
    return om;
}

OpModel chain_elemwise(int32_t rows, int32_t cols, elemwise_models::Kind kind, uint32_t seed)
{
    using namespace elemwise_models;
    Case c;
    c.kind = kind;
    c.a_type = c.b_type = c.out_type = S8;
    c.dims = {rows, cols};
    c.b_constant = true;
    c.quant_scale = 3;
    c.quant_shift = static_cast<int8_t>(kind == MUL ? 9 : 3);
    c.quant_offset = 2;
    c.seed = static_cast<int32_t>(seed);
    c.name = std::string(kind == MUL ? "multiplication " : "addition ") + std::to_string(rows) + "x" +
             std::to_string(cols);
    const Model em = make_model(c);
    OpModel om;
    om.name = c.name;
    om.host = om.offload = em.desc;
    om.host_inputs = om.offload_inputs = em.inputs;
    return om;
}

OpModel chain_softmax(int32_t rows, int32_t cols, uint32_t seed)
{
    using namespace smln;
    const RowModel rm = softmax_rows(rows, cols);
    OpModel om;
    om.smln = true;
    om.name = "softmax " + std::to_string(rows) + "x" + std::to_string(cols);
    om.host = om.offload = row_model_desc(rm);
    std::mt19937 g(seed);
    om.host_inputs = om.offload_inputs = {row_input(static_cast<uint32_t>(rows * cols), kS8, g, -100, 100)};
    return om;
}

OpModel chain_layernorm(int32_t rows, int32_t cols, uint32_t seed)
{
    using namespace smln;
    Layernorm_Offline r{};
    r.axis = 1;
    r.shift_m = 18;
    r.inv_m = static_cast<uint16_t>((1u << 18) / static_cast<uint32_t>(cols));
    r.scale_requant = 1;
    r.shift_requant = 10;
    RowModel rm;
    rm.layer_type = kLayerLayernorm;
    rm.dims = {rows, cols};
    rm.in_type = rm.out_type = kS8;
    rm.record = record_bytes(r);
    for (int32_t k = 0; k < cols; ++k) rm.beta.push_back((k % 4 - 2) * 64);
    OpModel om;
    om.smln = true;
    om.name = "layer norm " + std::to_string(rows) + "x" + std::to_string(cols);
    om.host = om.offload = row_model_desc(rm);
    std::mt19937 g(seed);
    om.host_inputs = om.offload_inputs = {row_input(static_cast<uint32_t>(rows * cols), kS8, g, -48, 48)};
    return om;
}

// A convolution of 16 output channels over 6x6 with a 3x3 window: 4x4x16
// output bytes.
OpModel chain_conv(uint32_t seed)
{
    convmodels::FamilyLayer l;
    l.type = 75;
    l.cin = 8, l.cout = 16, l.h = 6, l.w = 6;
    const convmodels::FamilyModels f = convmodels::family_models(l, seed);
    OpModel om;
    om.name = l.describe();
    om.host = f.host, om.offload = f.offload;
    om.host_inputs = {f.host_input}, om.offload_inputs = {f.offload_input};
    return om;
}

// A multiplication by one weight row for every row, written as the diagonal
// GEMM a compiler writes.
OpModel chain_diagonal(int32_t rows, int32_t cols, uint32_t seed)
{
    OpModel om = chain_elemwise(rows, cols, elemwise_models::MUL, seed);
    elemwise_models::Case c;
    c.kind = elemwise_models::MUL;
    c.a_type = c.b_type = c.out_type = elemwise_models::S8;
    c.dims = {rows, cols};
    c.b_shape = {1, cols};
    c.quant_scale = 3;
    c.quant_shift = 9;
    c.quant_offset = 2;
    c.seed = static_cast<int32_t>(seed);
    const elemwise_models::Model em = elemwise_models::make_model(c);
    om.name = "diagonal GEMM " + std::to_string(rows) + "x" + std::to_string(cols);
    om.host = om.offload = em.desc;
    om.host_inputs = om.offload_inputs = em.inputs;
    om.edit = to_diagonal;
    return om;
}

// Per-channel post-processing of 16 channels over 4x4 (bias and batch
// normalisation).
OpModel chain_post_processing(uint32_t seed)
{
    using namespace elemwise_models;
    PpCase c;
    c.name = "post-processing 16x4x4";
    c.form = convmodels::kFormNwhc;
    c.dims = {1, 16, 4, 4};
    c.bias_len = 16;
    c.bn = true;
    c.quant_scale = 3;
    c.quant_shift = 3;
    c.seed = static_cast<int32_t>(seed);
    const Model em = make_directpp_model(c);
    OpModel om;
    om.name = c.name;
    om.host = om.offload = em.desc;
    om.host_inputs = om.offload_inputs = em.inputs;
    return om;
}

// An element-wise op over what `producer` writes: its output bytes as rows
// of 16 (or 8) elements.
OpModel chain_elemwise_after(const OpModel &producer, elemwise_models::Kind kind, uint32_t seed)
{
    const mw::TensorSpec &t = producer.host.tensors.at(static_cast<size_t>(producer.host.model_outputs.at(0)));
    const int32_t bytes = static_cast<int32_t>(t.size), cols = bytes % 16 == 0 ? 16 : 8;
    return chain_elemwise(bytes / cols, cols, kind, seed);
}

// The chain's host twin: each op's host model fed the output of the one
// before (the first one its own inputs).
std::vector<uint8_t> chain_host_output(const std::vector<const ChainOp *> &ops)
{
    std::vector<std::vector<uint8_t>> in = ops[0]->model.host_inputs;
    for (const ChainOp *op : ops) {
        const replay::Run r = replay::run(mw::write_model(op->model.host).bytes, in, 1);
        EXPECT_EQ(r.result, 0) << op->model.name << ": " << r.failed_call << "\n" << r.console;
        if (r.result != 0) return {};
        in = {r.outputs[0]};
    }
    return in[0];
}

// Shapes of a chain's tensors (rows by width). One node per op (softmax and
// layer norm: one group of a row and a column node); several nodes per op;
// and rows that make softmax and layer norm repeat their last group of nodes.
struct ChainShape {
    const char *name;
    int32_t rows, width;
    bool is(const ChainShape &o) const { return std::strcmp(name, o.name) == 0; }
};
const ChainShape kOneNode = {"one-node ops", 8, 64};
const ChainShape kMultiNode = {"multi-node ops", 224, 256};
const ChainShape kRepeatedGroups = {"repeated groups", 192, 256};

struct MixedChain {
    const char *name;
    std::function<std::vector<OpModel>(const ChainShape &)> make;
    std::vector<ChainShape> shapes;
};

const MixedChain kMixedChains[] = {
    {"GEMM -> addition",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 11),
                                     chain_elemwise(s.rows, s.width, elemwise_models::ADD, 12)};
     },
     {kOneNode, kMultiNode}},
    {"multiplication -> GEMM",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_elemwise(s.rows, s.width, elemwise_models::MUL, 21),
                                     chain_gemm(s.rows, s.width, s.width, 22)};
     },
     {kOneNode, kMultiNode}},
    {"GEMM -> softmax",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 31), chain_softmax(s.rows, s.width, 32)};
     },
     {kOneNode, kMultiNode, kRepeatedGroups}},
    {"GEMM -> layer norm",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 41), chain_layernorm(s.rows, s.width, 42)};
     },
     {kOneNode, kMultiNode, kRepeatedGroups}},
    {"addition -> layer norm",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_elemwise(s.rows, s.width, elemwise_models::ADD, 45),
                                     chain_layernorm(s.rows, s.width, 46)};
     },
     {kOneNode, kRepeatedGroups}},
    {"softmax -> GEMM",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_softmax(s.rows, s.width, 51), chain_gemm(s.rows, s.width, s.width, 52)};
     },
     {kOneNode, kMultiNode, kRepeatedGroups}},
    {"layer norm -> multiplication",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_layernorm(s.rows, s.width, 61),
                                     chain_elemwise(s.rows, s.width, elemwise_models::MUL, 62)};
     },
     {kOneNode, kMultiNode}},
    {"convolution -> addition",
     [](const ChainShape &) {
         return std::vector<OpModel>{chain_conv(71), chain_elemwise(16, 16, elemwise_models::ADD, 72)};
     },
     {kOneNode}},
    {"GEMM -> diagonal GEMM",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 75), chain_diagonal(s.rows, s.width, 76)};
     },
     {kOneNode, kMultiNode}},
    {"max pool -> addition",
     [](const ChainShape &) {
         std::mt19937 g(77);
         OpModel pool = pool_model(g, 1, 82);
         OpModel add = chain_elemwise_after(pool, elemwise_models::ADD, 78);
         return std::vector<OpModel>{pool, add};
     },
     {kOneNode}},
    {"transposed convolution -> multiplication",
     [](const ChainShape &) {
         std::mt19937 g(79);
         OpModel conv = conv_family_model(g, 0, 80);
         OpModel mul = chain_elemwise_after(conv, elemwise_models::MUL, 80);
         return std::vector<OpModel>{conv, mul};
     },
     {kOneNode}},
    {"post-processing -> addition",
     [](const ChainShape &) {
         OpModel pp = chain_post_processing(85);
         OpModel add = chain_elemwise_after(pp, elemwise_models::ADD, 86);
         return std::vector<OpModel>{pp, add};
     },
     {kOneNode}},
    {"GEMM -> addition -> GEMM",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 81),
                                     chain_elemwise(s.rows, s.width, elemwise_models::ADD, 82),
                                     chain_gemm(s.rows, s.width, s.width, 83)};
     },
     {kOneNode, kMultiNode}},
    {"GEMM -> softmax -> GEMM",
     [](const ChainShape &s) {
         return std::vector<OpModel>{chain_gemm(s.rows, s.width, s.width, 91), chain_softmax(s.rows, s.width, 92),
                                     chain_gemm(s.rows, s.width, s.width, 93)};
     },
     {kOneNode, kMultiNode, kRepeatedGroups}},
};

// The ops of a chain, captured and replayed.
std::vector<ChainOp> chain_ops_of(const MixedChain &chain, const ChainShape &shape)
{
    std::vector<ChainOp> ops;
    for (OpModel &m : chain.make(shape)) {
        ChainOp op;
        op.model = m;
        op.captured = capture(m);
        EXPECT_TRUE(op.captured.legacy_ok) << m.name << ": " << op.captured.legacy.console;
        EXPECT_TRUE(op.captured.replayed.ok) << m.name << ": " << op.captured.replayed.why;
        EXPECT_EQ(m.offload.layers.size(), 1u);
        if (!op.captured.legacy_ok || !op.captured.replayed.ok || m.offload.layers.size() != 1) return {};
        op.original_type = m.offload.layers[0].type;
        ops.push_back(std::move(op));
    }
    return ops;
}

// Whether the op's last node is repeated (with the nodes of its list).
bool ends_on_a_repeat(const ChainOp &op)
{
    const auto &sets = op.captured.cap.sets;
    return !sets.empty() && !sets.back().empty() && hw_cfg_get_repeat_cnt(&sets.back().back().cfg) != 0;
}

// Every mixed chain of the table, linked by types 1 to 4, its scratch flags
// set by each scheme, linked, with linking off (init flag 0x8) and with a
// host layer between its first two ops; two executions into exact-size
// output buffers pre-filled with a pattern: either refused at init or apply
// with a line naming a layer, or the host twin's bytes at both executions.
// Chains that keep nothing on the core, linked by type 1 or 4, run; so does
// the session linked by type 1 with no host layer in it, unless its last op
// ends the session on a repeated group of nodes that use the scratch buffer
// (the clear would act at the group's first run), which is refused.
TEST(PrecompiledOpChains, MixedChainsRunRightOrAreRefusedWithALine)
{
    int accepted = 0, refused = 0;
    chain::Outcomes outcomes(std::string(ORU_SOURCE_DIR) + "/tests/e2e_precompiled_ops/mixed_chain_outcomes.txt");
    for (const MixedChain &chain : kMixedChains) {
        for (const ChainShape &shape : chain.shapes) {
            SCOPED_TRACE(std::string(chain.name) + ", " + shape.name);
            const std::vector<ChainOp> ops = chain_ops_of(chain, shape);
            ASSERT_FALSE(ops.empty());
            std::vector<const ChainOp *> chain_ops;
            for (const ChainOp &op : ops) {
                chain_ops.push_back(&op);
                const uint32_t least = op.model.smln ? 2 : 1;  // softmax and layer norm: a row and a column node
                if (shape.is(kOneNode)) {
                    EXPECT_EQ(op.captured.replayed.nodes, least) << op.model.name;
                } else if (shape.is(kMultiNode)) {
                    EXPECT_GT(op.captured.replayed.nodes, least) << op.model.name;
                }
            }
            const bool repeated_end = ops.back().model.smln && ends_on_a_repeat(ops.back());
            EXPECT_EQ(repeated_end, shape.is(kRepeatedGroups) && ops.back().model.smln);
            const std::vector<uint8_t> want = chain_host_output(chain_ops);
            ASSERT_FALSE(want.empty());
            std::vector<chain::Part> parts;
            for (const ChainOp &op : ops) parts.push_back({&op.captured.replayed.desc, op.original_type});
            chain::check_every_form(parts, ops[0].model.offload_inputs, want,
                                    repeated_end ? chain::SessionRule::kRefusedRepeatedEnd : chain::SessionRule::kRuns,
                                    outcomes, std::string(chain.name) + ", " + shape.name, &accepted, &refused);
            if (HasFatalFailure()) return;
        }
    }
    std::printf("mixed chains: %d accepted, %d refused\n", accepted, refused);
}

}  // namespace
