// The host twin and the accelerator model of a dense network.
#include "dense_model.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "kesu_hw_cfg_intf.h"

namespace vadmodel {

namespace mw = oru_model_writer;

namespace {

constexpr uint32_t kFlagConstant = 0x1;
constexpr uint32_t kFlagActivation = 0x4;
constexpr uint32_t kFlagPersistent = 0x80;      // bound in the persistent buffer, not in scratch
constexpr uint32_t kFlagModelInput = 0x40000000;
constexpr uint32_t kFlagModelOutput = 0x80000000;
constexpr uint32_t kLayerFlagOffload = 0x80;    // prepared and executed by the offload adaptor
constexpr uint32_t kIoAlignment = 64;           // caller buffer alignment of the ports
constexpr uint32_t kDataAlignment = 64;         // of every tensor's data in its home
constexpr uint8_t kKesuVersion = 6;
constexpr uint32_t kMaxRowStrideUnits = 0xFFFF; // a tensor's row stride: 16 bits of 8-byte units

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t align_up(uint32_t v, uint32_t a)
{
    return (v + a - 1) / a * a;
}

mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t type,
                      const QScale& scale, int16_t zero = 0)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    t.step_size = scale.step;
    t.step_size_q = scale.q;
    t.zero = zero;
    switch (type) {
    case kElemS8: t.min = -128, t.max = 127; break;
    case kElemU8: t.min = 0, t.max = 255; break;
    case kElemU16: t.min = 0, t.max = -1; break;   // 65535 in the 16-bit field
    default: t.min = -32768, t.max = 32767; break;
    }
    uint32_t count = 1;
    for (int32_t d : t.dims) count *= static_cast<uint32_t>(d);
    t.size = count * elem_bytes(type);
    return t;
}

// Appends constant bytes at the next aligned offset of TENSOR_DATA.
void place_bytes(mw::ModelDesc* d, mw::TensorSpec* t, const std::vector<uint8_t>& bytes)
{
    const uint32_t at = align_up(static_cast<uint32_t>(d->tensor_data.size()), kDataAlignment);
    d->tensor_data.resize(at, 0);
    d->tensor_data.insert(d->tensor_data.end(), bytes.begin(), bytes.end());
    t->mem_offset = at;
}

std::vector<uint8_t> bias_bytes(const std::vector<int32_t>& bias)
{
    std::vector<uint8_t> b(bias.size() * 4);
    for (size_t i = 0; i < bias.size(); ++i) put(b, 4 * i, static_cast<uint32_t>(bias[i]), 4);
    return b;
}

// Tensor numbers of one layer; a layer over past rows reads `in` (the view of
// the window tensor `win` as overlapping rows) and its FRAMER fills `win` from
// `framed` (-1: a layer of one row).
struct LayerTensors {
    int16_t in, wgt, bias, acc, out;
    int16_t framed = -1, win = -1;
};

// The row stride field of a window's view, in 8-byte units: one input row
// (`row_bytes`) from view row to view row. A view of one row never steps to a
// next row: it is written packed (0) where the row has no exact 16-bit count
// of units. A view of more rows needs the exact count; the checked writers
// refuse it otherwise (window_stride_refusal).
uint32_t view_row_stride(uint32_t rows, uint32_t row_bytes)
{
    if (rows == 1 && (row_bytes % 8 != 0 || row_bytes / 8 > kMaxRowStrideUnits)) return 0;
    return row_bytes / 8;
}

// Why the view of a window over rows of `row_bytes` cannot be written for
// `rows` rows per execution, or nullptr.
const char* window_stride_refusal(uint32_t rows, uint32_t row_bytes)
{
    if (rows == 1) return nullptr;
    if (row_bytes % 8 != 0) return "a window over input rows that are no multiple of 8 bytes (the view's row stride)";
    if (row_bytes / 8 > kMaxRowStrideUnits)
        return "a window over input rows of more than 65535 x 8 bytes (the view's 16-bit row stride)";
    return nullptr;
}

// The FRAMER record's fields after the head: a window of `width` rows moving
// on by `stride` rows a call, never blocking, starting full of zero points,
// framing dimension 0 (the rows), not transposed.
std::vector<uint8_t> framer_body(uint32_t width, uint32_t stride)
{
    std::vector<uint8_t> b(24, 0);
    put(b, 0, width, 4);
    put(b, 4, stride, 4);
    put(b, 8, 0, 4);    // transpose
    put(b, 12, 2, 4);   // block mode: start full of zero points, never block
    put(b, 16, 0, 2);   // prefilled entries (unused in this mode)
    put(b, 18, 0, 1);   // dim_index
    return b;
}

// The FRAMER layer of a layer over past rows.
mw::LayerSpec framer_layer(const DenseNet& net, const DenseLayer& l, const LayerTensors& x)
{
    mw::LayerSpec f;
    f.type = kLayerFramer;
    f.body = framer_body(net.rows - 1 + l.past_rows, net.rows);
    f.inputs = {x.framed};
    f.outputs = {x.win};
    return f;
}

// The tensors both files share: input, then per layer weights, bias, [the
// host's accumulator,] output. Scratch tensors lie one after the other in the
// order given, each 64-byte aligned; constants in TENSOR_DATA in layer order.
void common_tensors(const DenseNet& net, bool with_acc, mw::ModelDesc* d, std::vector<LayerTensors>* lt)
{
    const int32_t rows = static_cast<int32_t>(net.rows);
    std::vector<mw::TensorSpec>& t = d->tensors;
    t.push_back(tensor(mw::TensorKind::kScratch, kFlagActivation | kFlagModelInput,
                       {rows, static_cast<int32_t>(net.K)}, net.in_type, net.in_scale, net.in_zero));
    t.back().padding_size = kIoAlignment;
    std::vector<int16_t> scratch_order = {0};
    uint32_t persistent = 0;
    int16_t in = 0;
    uint32_t K = net.K;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        const int32_t M = static_cast<int32_t>(l.M);
        LayerTensors x{in, -1, -1, -1, -1};
        if (l.past_rows > 1) {
            // The window [rows - 1 + P, K] and its view [rows, P x K] whose
            // rows lie one input row apart: view row n is window rows n to
            // n + P - 1. Both persistent, as the window carries the past
            // across executions. The runtime binds a tensor by its flags: the
            // persistent flag puts both in the persistent buffer (with the
            // activation flag alone they would lie in scratch, over the
            // tensors there).
            const mw::TensorSpec src = t[static_cast<size_t>(in)];   // a copy: the pushes below move t
            const uint32_t width = net.rows - 1 + l.past_rows;
            x.framed = in;
            x.win = static_cast<int16_t>(t.size());
            t.push_back(tensor(mw::TensorKind::kPersistent, kFlagActivation | kFlagPersistent,
                               {static_cast<int32_t>(width), static_cast<int32_t>(K)}, src.data_type,
                               QScale{src.step_size, static_cast<uint8_t>(src.step_size_q)}, src.zero));
            persistent = align_up(persistent, kDataAlignment);
            t.back().mem_offset = persistent;
            persistent += t.back().size;
            mw::TensorSpec view = t.back();
            view.dims = {static_cast<int32_t>(net.rows), static_cast<int32_t>(K * l.past_rows)};
            view.row_stride = view_row_stride(net.rows, K * elem_bytes(src.data_type));
            x.in = static_cast<int16_t>(t.size());
            t.push_back(view);
            K *= l.past_rows;
        }
        x.wgt = static_cast<int16_t>(t.size());
        t.push_back(tensor(mw::TensorKind::kConstant, kFlagConstant, {M, static_cast<int32_t>(K)}, l.wgt_type,
                           l.wgt_scale));
        x.bias = static_cast<int16_t>(t.size());
        t.push_back(tensor(mw::TensorKind::kConstant, kFlagConstant, {M}, kElemS32, l.acc_scale));
        if (with_acc) {
            x.acc = static_cast<int16_t>(t.size());
            t.push_back(tensor(mw::TensorKind::kScratch, kFlagActivation, {rows, M}, kElemS32, l.acc_scale));
            scratch_order.push_back(x.acc);
        }
        const bool last = i + 1 == net.layers.size();
        x.out = static_cast<int16_t>(t.size());
        t.push_back(tensor(mw::TensorKind::kScratch, kFlagActivation | (last ? kFlagModelOutput : 0), {rows, M},
                           l.out_type, l.out_scale, l.out_zero));
        if (last) t.back().padding_size = kIoAlignment;
        scratch_order.push_back(x.out);
        place_bytes(d, &t[x.wgt], l.weights);
        place_bytes(d, &t[x.bias], bias_bytes(l.bias));
        lt->push_back(x);
        in = x.out;
        K = l.M;
    }
    uint32_t scratch = 0;
    for (int16_t i : scratch_order) {
        scratch = align_up(scratch, kDataAlignment);
        t[i].mem_offset = scratch;
        scratch += t[i].size;
    }
    d->scratch_mem_size = align_up(scratch, kDataAlignment);
    d->persistent_mem_size = align_up(persistent, kDataAlignment);
    d->model_inputs = {0};
    d->model_outputs = {lt->empty() ? int16_t(0) : lt->back().out};
}

// What the plan needs of a core: the buffers plan_gemm_op cut the products
// for (in KB; every core of the accelerator has them, so the instance may run
// on either) and the smaller core's MAC count.
mw::PlatformInfo platform_info()
{
    mw::PlatformInfo p;
    p.kesu_version = kKesuVersion;
    p.mac_count = 256;
    p.input_tcm_size = static_cast<uint16_t>(get_tcm_input_size(KESU_CORE_SMALL) / 1024);
    p.weight_tcm_size = static_cast<uint16_t>(get_tcm_weight_size(KESU_CORE_SMALL) / 1024);
    p.output_tcm_size = static_cast<uint16_t>(get_tcm_output_size(KESU_CORE_SMALL) / 1024);
    return p;
}

// Element `i` of little-endian s8 or s16 data.
int64_t signed_elem(const std::vector<uint8_t>& b, uint32_t type, size_t i)
{
    if (type == kElemS16) return int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
    return int8_t(b[i]);
}

// The core carries its 40-bit sum, the bias added, into the post-processing;
// the host saturates the sum to 32 bits and adds the bias with saturation.
// The two agree while no output's sum plus bias can leave 32 bits: the
// largest such value from the layer's own weights and bias and the range of
// its input's type (the window's zero points among them). `K` counts the
// weights of one output (the window's rows included).
bool sums_fit_32_bits(const DenseLayer& l, uint32_t K, uint32_t in_type)
{
    const int64_t in_max = in_type == kElemS8 ? 128 : in_type == kElemU8 ? 255 : in_type == kElemU16 ? 65535 : 32768;
    for (uint32_t m = 0; m < l.M; ++m) {
        int64_t reach = m < l.bias.size() ? std::llabs(l.bias[m]) : 0;
        for (uint32_t k = 0; k < K && size_t(m) * K + k < l.weights.size() / elem_bytes(l.wgt_type); ++k)
            reach += std::llabs(signed_elem(l.weights, l.wgt_type, size_t(m) * K + k)) * in_max;
        if (reach > INT32_MAX) return false;
    }
    return true;
}

}  // namespace

uint32_t elem_bytes(uint32_t type)
{
    switch (type) {
    case kElemU8: case kElemS8: return 1;
    case kElemU16: case kElemS16: return 2;
    default: return 4;
    }
}

namespace {

// The host twin as described, unchecked: host_model_desc checks the network first.
mw::ModelDesc build_host_desc(const DenseNet& net)
{
    mw::ModelDesc d;
    d.model_name = net.name;
    d.kesu_version = 0;   // host layers only
    std::vector<LayerTensors> lt;
    common_tensors(net, true, &d, &lt);
    // Fused matrix product inputs: A, B, bias, PP, scale 0, scale 1, accumulator.
    for (size_t i = 0; i < net.layers.size(); ++i) {
        if (lt[i].win >= 0) d.layers.push_back(framer_layer(net, net.layers[i], lt[i]));
        mw::LayerSpec l;
        l.type = kLayerSuperGemmV5;
        l.body = net.layers[i].props;
        l.inputs = {lt[i].in, lt[i].wgt, lt[i].bias, -1, -1, -1, lt[i].acc};
        l.outputs = {lt[i].out};
        d.layers.push_back(std::move(l));
    }
    return d;
}

// The legacy model as described, unchecked: legacy_model_desc checks first.
mw::ModelDesc build_legacy_desc(const DenseNet& net)
{
    mw::ModelDesc d = build_host_desc(net);
    d.kesu_version = kKesuVersion;
    d.section_alignment = 64;   // constants on the node operands' alignment, as in the accelerator model
    d.platform_info = platform_info();
    for (mw::LayerSpec& l : d.layers) {
        if (l.type == kLayerSuperGemmV5) l.flags |= kLayerFlagOffload;   // a FRAMER stays on the host
    }
    return d;
}

// A description the writer refuses with `why` (the library printed the line).
mw::ModelDesc refused_desc(const DenseNet& net, const std::string& why)
{
    mw::ModelDesc d;
    d.model_name = net.name;
    d.refused = why.empty() ? std::string("a network the library refused") : why;
    return d;
}

}  // namespace

mw::ModelDesc host_model_desc(const DenseNet& net)
{
    mw::ModelDesc d;
    std::string why;
    if (host_model_desc(net, &d, &why) != 0) return refused_desc(net, why);
    return d;
}

int host_model_desc(const DenseNet& net, mw::ModelDesc* desc, std::string* why_out)
{
    if (net.layers.empty() || net.rows == 0 || net.K == 0) {
        std::fprintf(stderr, "vadmodel: the network has no layer, rows or inputs\n");
        if (why_out != nullptr) *why_out = "an empty product";
        return -1;
    }
    uint32_t K = net.K, in_type = net.in_type;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        const char* why = nullptr;
        if (l.M == 0)
            why = "an empty product";
        else if ((in_type != kElemS8 && in_type != kElemS16) || (l.wgt_type != kElemS8 && l.wgt_type != kElemS16))
            why = "activations or weights other than s8 and s16";
        else if (l.past_rows > 1)
            why = window_stride_refusal(net.rows, K * elem_bytes(in_type));
        if (why != nullptr) {
            std::fprintf(stderr, "vadmodel: layer %zu cannot run on the host operators: %s\n", i, why);
            if (why_out != nullptr) *why_out = why;
            return -1;
        }
        K = l.M;
        in_type = l.out_type;
    }
    *desc = build_host_desc(net);
    return 0;
}

int accel_model_desc(const DenseNet& net, mw::ModelDesc* desc, std::string* why_out)
{
    mw::ModelDesc d;
    d.model_name = net.name;
    d.kesu_version = kKesuVersion;
    // Node operands are read at 16-byte (bias: 32-byte) addresses: every
    // section, and so every constant, starts on a 64-byte boundary.
    d.section_alignment = 64;
    std::vector<LayerTensors> lt;
    common_tensors(net, false, &d, &lt);
    mw::HalSpec hal;
    uint32_t K = net.K, in_type = net.in_type;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        GemmShape s;
        s.N = net.rows, s.K = K * l.past_rows, s.M = l.M;
        // Over past rows the node reads overlapping rows one input row apart.
        if (l.past_rows > 1) s.in_row_stride = K * elem_bytes(in_type);
        s.in_type = in_type, s.wgt_type = l.wgt_type, s.out_type = l.out_type;
        s.bias = true;
        s.props = l.props;
        mw::HalOpSpec op;
        GemmPlan plan;
        std::string why;
        int planned = plan_gemm_op(s, &op, &plan, &why);
        if (planned == 0 && !sums_fit_32_bits(l, s.K, in_type)) {
            why = "sums that can leave 32 bits (the core does not saturate them as the host does)";
            planned = -1;
        }
        if (planned != 0) {
            std::fprintf(stderr, "vadmodel: layer %zu cannot run on the accelerator: %s\n", i, why.c_str());
            if (why_out != nullptr) *why_out = why;
            return -1;
        }
        hal.ops.push_back(std::move(op));
        K = l.M;
        in_type = l.out_type;
    }
    hal.voting = voting_cycles(net, 100.0);
    // HW_JOB layers: input, weights, bias in the order the HAL binds them.
    for (size_t i = 0; i < net.layers.size(); ++i) {
        if (lt[i].win >= 0) d.layers.push_back(framer_layer(net, net.layers[i], lt[i]));   // stays on the host
        mw::LayerSpec l;
        l.type = kLayerHwJob;
        l.flags = kLayerFlagOffload;
        l.body = mw::hw_job_layer_body(hal, static_cast<uint32_t>(i), kLayerSuperGemmV5);
        l.inputs = {lt[i].in, lt[i].wgt, lt[i].bias};
        l.outputs = {lt[i].out};
        d.layers.push_back(std::move(l));
    }
    d.hal = std::move(hal);
    d.platform_info = platform_info();
    *desc = std::move(d);
    return 0;
}

mw::ModelDesc legacy_model_desc(const DenseNet& net)
{
    mw::ModelDesc d;
    std::string why;
    if (legacy_model_desc(net, &d, &why) != 0) return refused_desc(net, why);
    return d;
}

int legacy_model_desc(const DenseNet& net, mw::ModelDesc* desc, std::string* why_out)
{
    mw::ModelDesc planned;
    std::string why;
    // The host twin's tensors and layers, so its checks first.
    if (host_model_desc(net, &planned, &why) != 0 || accel_model_desc(net, &planned, &why) != 0) {
        if (why_out != nullptr) *why_out = why;
        return -1;
    }
    uint32_t K = net.K, in_type = net.in_type;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        // Over past rows the input rows are the window's, one input row
        // apart (the accelerator model already asks a multiple of 16 bytes).
        const uint32_t in_row = K * elem_bytes(in_type), out_row = l.M * elem_bytes(l.out_type);
        const uint32_t wgt_row = K * l.past_rows * elem_bytes(l.wgt_type);
        // A product of one row never steps to a next output row: a row
        // ending 8 bytes past a multiple of 16 is padded by the node's 8-byte
        // back skip, for the planner's least 8 columns and more.
        const bool one_padded_row = net.rows == 1 && out_row % 16 == 8 && l.M >= 8;
        if (in_row % 16 != 0 || wgt_row % 16 != 0 || (out_row % 16 != 0 && !one_padded_row)) {
            why = "rows that are no multiple of 16 bytes (the load-time planner's node rows)";
            std::fprintf(stderr, "vadmodel: layer %zu cannot run on the legacy path: %s\n", i, why.c_str());
            if (why_out != nullptr) *why_out = why;
            return -1;
        }
        K = l.M;
        in_type = l.out_type;
    }
    *desc = build_legacy_desc(net);
    return 0;
}

}  // namespace vadmodel
