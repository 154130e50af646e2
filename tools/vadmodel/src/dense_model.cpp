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
constexpr uint64_t kMaxDim = INT32_MAX;         // a descriptor's dims are signed 32-bit
constexpr uint64_t kMaxBytes = UINT32_MAX;      // sizes and offsets in the file are 32-bit
constexpr size_t kPropsSize = 40;               // the fused layer's properties record

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// Bytes of `dims` elements of `type`, in 64 bits (two dims below 2^31 each:
// the product never wraps).
uint64_t bytes_of(const std::vector<uint64_t>& dims, uint32_t type)
{
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    return count * elem_bytes(type);
}

// Why a tensor of `dims` elements of `type` cannot be described (a dim past
// the signed 32-bit field, a size past the 32-bit one), or nullptr.
const char* tensor_refusal(const std::vector<uint64_t>& dims, uint32_t type)
{
    for (uint64_t d : dims) {
        if (d > kMaxDim) return "a dim of more than 2^31 - 1 (a tensor's signed 32-bit dim)";
    }
    if (bytes_of(dims, type) > kMaxBytes) return "a tensor of more than 2^32 - 1 bytes (its 32-bit size)";
    return nullptr;
}

// The descriptor of a tensor of `dims`, which common_tensors has checked
// with tensor_refusal.
mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, const std::vector<uint64_t>& dims, uint32_t type,
                      const QScale& scale, int16_t zero = 0)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    for (uint64_t d : dims) t.dims.push_back(static_cast<int32_t>(d));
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
    t.size = static_cast<uint32_t>(bytes_of(dims, type));
    return t;
}

// Appends constant bytes at the next aligned offset of TENSOR_DATA.
void place_bytes(mw::ModelDesc* d, mw::TensorSpec* t, const std::vector<uint8_t>& bytes)
{
    const uint64_t at = align_up(d->tensor_data.size(), kDataAlignment);
    d->tensor_data.resize(at, 0);
    d->tensor_data.insert(d->tensor_data.end(), bytes.begin(), bytes.end());
    t->mem_offset = static_cast<uint32_t>(at);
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
uint32_t view_row_stride(uint32_t rows, uint64_t row_bytes)
{
    if (rows == 1 && (row_bytes % 8 != 0 || row_bytes / 8 > kMaxRowStrideUnits)) return 0;
    return static_cast<uint32_t>(row_bytes / 8);
}

// Why the view of a window over rows of `row_bytes` cannot be written for
// `rows` rows per execution, or nullptr.
const char* window_stride_refusal(uint32_t rows, uint64_t row_bytes)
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
// Dims, sizes and offsets are formed in 64 bits: nullptr, or why one of them
// does not fit its field in the file, with the layer in *at (the description
// is then unfinished).
const char* common_tensors(const DenseNet& net, bool with_acc, mw::ModelDesc* d, std::vector<LayerTensors>* lt,
                           size_t* at)
{
    *at = 0;
    const uint64_t rows = net.rows;
    std::vector<mw::TensorSpec>& t = d->tensors;
    // Every tensor goes through here: its dims and size checked first.
    const char* why = nullptr;
    auto add = [&](mw::TensorKind kind, uint32_t flags, const std::vector<uint64_t>& dims, uint32_t type,
                   const QScale& scale, int16_t zero) {
        if (why == nullptr) why = tensor_refusal(dims, type);
        if (why != nullptr) return false;
        t.push_back(tensor(kind, flags, dims, type, scale, zero));
        return true;
    };
    if (!add(mw::TensorKind::kScratch, kFlagActivation | kFlagModelInput, {rows, net.K}, net.in_type, net.in_scale,
             net.in_zero))
        return why;
    t.back().padding_size = kIoAlignment;
    std::vector<int16_t> scratch_order = {0};
    uint64_t persistent = 0;
    int16_t in = 0;
    uint64_t K = net.K;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        const uint64_t M = l.M;
        LayerTensors x{in, -1, -1, -1, -1};
        *at = i;
        if (l.past_rows > 1) {
            // The window [rows - 1 + P, K] and its view [rows, P x K] whose
            // rows lie one input row apart: view row n is window rows n to
            // n + P - 1. Both persistent, as the window carries the past
            // across executions. The runtime binds a tensor by its flags: the
            // persistent flag puts both in the persistent buffer (with the
            // activation flag alone they would lie in scratch, over the
            // tensors there).
            const mw::TensorSpec src = t[static_cast<size_t>(in)];   // a copy: the pushes below move t
            const uint64_t width = rows - 1 + l.past_rows;
            x.framed = in;
            x.win = static_cast<int16_t>(t.size());
            if (!add(mw::TensorKind::kPersistent, kFlagActivation | kFlagPersistent, {width, K}, src.data_type,
                     QScale{src.step_size, static_cast<uint8_t>(src.step_size_q)}, src.zero))
                return why;
            persistent = align_up(persistent, kDataAlignment);
            if (persistent > kMaxBytes) return "persistent tensors past 2^32 - 1 bytes (32-bit offsets)";
            t.back().mem_offset = static_cast<uint32_t>(persistent);
            persistent += t.back().size;
            // The view: the window's size, dims of its own.
            if ((why = tensor_refusal({rows, K * l.past_rows}, src.data_type)) != nullptr) return why;
            mw::TensorSpec view = t.back();
            view.dims = {static_cast<int32_t>(rows), static_cast<int32_t>(K * l.past_rows)};
            view.row_stride = view_row_stride(net.rows, K * elem_bytes(src.data_type));
            x.in = static_cast<int16_t>(t.size());
            t.push_back(view);
            K *= l.past_rows;
        }
        x.wgt = static_cast<int16_t>(t.size());
        if (!add(mw::TensorKind::kConstant, kFlagConstant, {M, K}, l.wgt_type, l.wgt_scale, 0)) return why;
        x.bias = static_cast<int16_t>(t.size());
        if (!add(mw::TensorKind::kConstant, kFlagConstant, {M}, kElemS32, l.acc_scale, 0)) return why;
        if (with_acc) {
            x.acc = static_cast<int16_t>(t.size());
            if (!add(mw::TensorKind::kScratch, kFlagActivation, {rows, M}, kElemS32, l.acc_scale, 0)) return why;
            scratch_order.push_back(x.acc);
        }
        const bool last = i + 1 == net.layers.size();
        x.out = static_cast<int16_t>(t.size());
        if (!add(mw::TensorKind::kScratch, kFlagActivation | (last ? kFlagModelOutput : 0), {rows, M}, l.out_type,
                 l.out_scale, l.out_zero))
            return why;
        if (last) t.back().padding_size = kIoAlignment;
        scratch_order.push_back(x.out);
        place_bytes(d, &t[x.wgt], l.weights);
        place_bytes(d, &t[x.bias], bias_bytes(l.bias));
        if (d->tensor_data.size() > kMaxBytes) return "constants of more than 2^32 - 1 bytes (32-bit offsets)";
        lt->push_back(x);
        in = x.out;
        K = l.M;
    }
    // The buffers' layout: the last layer's line.
    uint64_t scratch = 0;
    for (int16_t i : scratch_order) {
        scratch = align_up(scratch, kDataAlignment);
        if (scratch > kMaxBytes) return "scratch tensors past 2^32 - 1 bytes (32-bit offsets)";
        t[i].mem_offset = static_cast<uint32_t>(scratch);
        scratch += t[i].size;
    }
    scratch = align_up(scratch, kDataAlignment);
    persistent = align_up(persistent, kDataAlignment);
    if (scratch > kMaxBytes) return "scratch tensors of more than 2^32 - 1 bytes (the 32-bit scratch size)";
    if (persistent > kMaxBytes)
        return "persistent tensors of more than 2^32 - 1 bytes (the 32-bit persistent size)";
    d->scratch_mem_size = static_cast<uint32_t>(scratch);
    d->persistent_mem_size = static_cast<uint32_t>(persistent);
    d->model_inputs = {0};
    d->model_outputs = {lt->empty() ? int16_t(0) : lt->back().out};
    return nullptr;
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

// What no form writes, found before the tensors are laid out: a network
// without layer, rows or inputs, an empty product, a window of no rows (1 is
// the row alone). "" or why, with the layer in *at.
std::string shape_refusal(const DenseNet& net, size_t* at)
{
    *at = 0;
    if (net.layers.empty() || net.rows == 0 || net.K == 0) return "an empty product";
    for (size_t i = 0; i < net.layers.size(); ++i) {
        *at = i;
        if (net.layers[i].M == 0) return "an empty product";
        if (net.layers[i].past_rows == 0) return "a window of no rows (past_rows 0; 1 is the row alone)";
    }
    return "";
}

// What no form writes, found once the tensors are laid out (their dims fit
// their fields, so the products below do not wrap): weights other than
// M x K x P elements of the weight type, a bias other than M values, a
// properties record other than the fused layer's 40 bytes. "" or why, with
// the layer in *at.
std::string data_refusal(const DenseNet& net, size_t* at)
{
    uint64_t K = net.K;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        *at = i;
        const uint64_t elements = uint64_t{l.M} * K * l.past_rows;
        const uint64_t bytes = elements * elem_bytes(l.wgt_type);
        if (l.weights.size() != bytes)
            return "weights of " + std::to_string(l.weights.size()) + " bytes where M x K x P = " +
                   std::to_string(elements) + " elements take " + std::to_string(bytes);
        if (l.bias.size() != l.M)
            return "a bias of " + std::to_string(l.bias.size()) + " values for " + std::to_string(l.M) + " outputs";
        if (l.props.size() != kPropsSize)
            return "a properties record of " + std::to_string(l.props.size()) + " bytes, not " +
                   std::to_string(kPropsSize);
        K = l.M;
    }
    return "";
}

// One line on stderr for a network the form refuses; -1.
int refuse(const char* where, size_t layer, const std::string& why, std::string* why_out)
{
    std::fprintf(stderr, "vadmodel: layer %zu cannot run %s: %s\n", layer, where, why.c_str());
    if (why_out != nullptr) *why_out = why;
    return -1;
}

// The host twin as described, its data unchecked (host_model_desc checks
// it): nullptr, or why its tensors cannot be written, with the layer in *at
// (nothing described).
const char* build_host_desc(const DenseNet& net, mw::ModelDesc* out, size_t* at)
{
    mw::ModelDesc d;
    d.model_name = net.name;
    d.kesu_version = 0;   // host layers only
    std::vector<LayerTensors> lt;
    if (const char* why = common_tensors(net, true, &d, &lt, at)) return why;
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
    *out = std::move(d);
    return nullptr;
}

// The legacy model: the host twin's description (host_model_desc checked it)
// with every fused layer flagged for the offload adaptor.
void make_legacy_desc(mw::ModelDesc* d)
{
    d->kesu_version = kKesuVersion;
    d->section_alignment = 64;   // constants on the node operands' alignment, as in the accelerator model
    d->platform_info = platform_info();
    for (mw::LayerSpec& l : d->layers) {
        if (l.type == kLayerSuperGemmV5) l.flags |= kLayerFlagOffload;   // a FRAMER stays on the host
    }
}

// A description the writer refuses with `why` (the library printed the line).
mw::ModelDesc refused_desc(const DenseNet& net, const std::string& why)
{
    mw::ModelDesc d;
    d.model_name = net.name;
    d.refused = why.empty() ? std::string("a network the library refused") : why;
    return d;
}

// Output types the host's post-processing chain writes.
bool host_output_type(uint32_t type)
{
    return type == kElemS8 || type == kElemU8 || type == kElemS16 || type == kElemU16 || type == kElemS32;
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
    constexpr const char* kWhere = "on the host operators";
    size_t at = 0;
    std::string why = shape_refusal(net, &at);
    if (!why.empty()) return refuse(kWhere, at, why, why_out);
    uint64_t K = net.K;
    uint32_t in_type = net.in_type;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        const char* no = nullptr;
        if ((in_type != kElemS8 && in_type != kElemS16) || (l.wgt_type != kElemS8 && l.wgt_type != kElemS16))
            no = "activations or weights other than s8 and s16";
        else if (l.past_rows > 1)
            no = window_stride_refusal(net.rows, K * elem_bytes(in_type));
        // The last layer's output is the model's: the types the chain writes
        // (a hidden layer's is the next layer's activations, checked above).
        if (no == nullptr && i + 1 == net.layers.size() && !host_output_type(l.out_type))
            no = "an output other than s8, u8, s16, u16 and s32";
        if (no != nullptr) return refuse(kWhere, i, no, why_out);
        K = l.M;
        in_type = l.out_type;
    }
    mw::ModelDesc d;
    if (const char* no = build_host_desc(net, &d, &at)) return refuse(kWhere, at, no, why_out);
    why = data_refusal(net, &at);
    if (!why.empty()) return refuse(kWhere, at, why, why_out);
    *desc = std::move(d);
    return 0;
}

int accel_model_desc(const DenseNet& net, mw::ModelDesc* desc, std::string* why_out)
{
    constexpr const char* kWhere = "on the accelerator";
    size_t at = 0;
    std::string why = shape_refusal(net, &at);
    if (!why.empty()) return refuse(kWhere, at, why, why_out);
    mw::ModelDesc d;
    d.model_name = net.name;
    d.kesu_version = kKesuVersion;
    // Node operands are read at 16-byte (bias: 32-byte) addresses: every
    // section, and so every constant, starts on a 64-byte boundary.
    d.section_alignment = 64;
    std::vector<LayerTensors> lt;
    if (const char* no = common_tensors(net, false, &d, &lt, &at)) return refuse(kWhere, at, no, why_out);
    why = data_refusal(net, &at);
    if (!why.empty()) return refuse(kWhere, at, why, why_out);
    mw::HalSpec hal;
    // The tensors' dims fit 31 bits: K x P and the row bytes below too.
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
        int planned = plan_gemm_op(s, &op, &plan, &why);
        if (planned == 0 && !sums_fit_32_bits(l, s.K, in_type)) {
            why = "sums that can leave 32 bits (the core does not saturate them as the host does)";
            planned = -1;
        }
        if (planned != 0) return refuse(kWhere, i, why, why_out);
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
    mw::ModelDesc d, planned;
    std::string why;
    // The host twin's tensors and layers, so its checks first.
    if (host_model_desc(net, &d, &why) != 0 || accel_model_desc(net, &planned, &why) != 0) {
        if (why_out != nullptr) *why_out = why;
        return -1;
    }
    uint64_t K = net.K;
    uint32_t in_type = net.in_type;
    for (size_t i = 0; i < net.layers.size(); ++i) {
        const DenseLayer& l = net.layers[i];
        // Over past rows the input rows are the window's, one input row
        // apart (the accelerator model already asks a multiple of 16 bytes).
        const uint64_t in_row = K * elem_bytes(in_type), out_row = uint64_t{l.M} * elem_bytes(l.out_type);
        const uint64_t wgt_row = K * l.past_rows * elem_bytes(l.wgt_type);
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
    make_legacy_desc(&d);
    *desc = std::move(d);
    return 0;
}

}  // namespace vadmodel
