// The offline compiler's view of one fused matrix product: which layers the
// accelerator can take, how the product is cut into nodes that fit the core's
// input, weight and output buffers, and the node configurations with the
// post-processing of the layer's properties record. README.md explains the
// rules with the bundled model's numbers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dense_model.h"
#include "kesu_hw_cfg_intf.h"

namespace vadmodel {

namespace mw = oru_model_writer;

namespace {

constexpr uint32_t kGemmHalLayer = 5;      // KESU_HAL_GEMM_SUPER
constexpr uint32_t kGemmNode = 2;          // GEMM_V2_OP
constexpr uint32_t kStrideUnit = 16;       // row strides and operand addresses of matrix nodes
constexpr uint32_t kRowUnit = 8;           // rows per node come in multiples of 8
constexpr uint32_t kColUnit = 16;          // and columns per weight split in multiples of 16
constexpr int64_t kAccumulatorLimit = int64_t(1) << 39;  // the 40-bit accumulator
constexpr uint64_t kMaxNodes = 1023;       // nodes of one op, numbered in a 10-bit field

// The layer properties record, read at its byte offsets.
struct Props {
    int32_t min_th, max_th, min_off, mid_off, max_off;
    int16_t min_scale, mid_scale, max_scale, quant_scale, quant_offset;
    uint16_t mode_bits;
    int8_t quant_shift, in_q, out_q, cu_shift;

    explicit Props(const std::vector<uint8_t>& b)
    {
        auto i32 = [&](size_t o) { int32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
        auto i16 = [&](size_t o) { int16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
        min_th = i32(0), max_th = i32(4), min_off = i32(8), mid_off = i32(12), max_off = i32(16);
        min_scale = i16(20), mid_scale = i16(22), max_scale = i16(24);
        quant_scale = i16(28), quant_offset = i16(30);
        std::memcpy(&mode_bits, b.data() + 32, 2);
        quant_shift = static_cast<int8_t>(b[35]);
        in_q = static_cast<int8_t>(b[36]);
        out_q = static_cast<int8_t>(b[37]);
        cu_shift = static_cast<int8_t>(b[38]);
    }
    uint32_t dequant_mode() const { return mode_bits & 3u; }
    uint32_t quant_en() const { return (mode_bits >> 2) & 1u; }
    uint32_t activation() const { return (mode_bits >> 3) & 0xFu; }
    uint32_t pooling() const { return (mode_bits >> 7) & 7u; }
    uint32_t linear_type() const { return (mode_bits >> 13) & 7u; }
};

struct TypeInfo {
    uint32_t bits;
    bool is_signed;
    int64_t max_abs;
};

bool type_info(uint32_t t, TypeInfo* info)
{
    switch (t) {
    case kElemS8: *info = {8, true, 128}; return true;
    case kElemU8: *info = {8, false, 255}; return true;
    case kElemS16: *info = {16, true, 32768}; return true;
    case kElemU16: *info = {16, false, 65535}; return true;
    default: return false;
    }
}

uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Refuses a layer the accelerator cannot take; *why says which rule.
bool supported(const GemmShape& s, const Props& p, std::string* why)
{
    auto no = [&](const char* reason) {
        *why = reason;
        return false;
    };
    if (s.props.size() != 40) return no("the properties record is not 40 bytes");
    if (s.N == 0 || s.M == 0 || s.K == 0) return no("an empty product");
    if (s.in_type != kElemS8 && s.in_type != kElemS16) return no("activations other than s8 and s16");
    if (s.wgt_type != kElemS8 && s.wgt_type != kElemS16) return no("weights other than s8 and s16");
    TypeInfo out;
    if (!type_info(s.out_type, &out)) return no("an output other than 8 or 16 bits");
    if (s.K % 2 != 0) return no("an odd row length (the node counts K in pairs)");
    const uint32_t in_bits = s.in_type == kElemS8 ? 8 : 16, wgt_bits = s.wgt_type == kElemS8 ? 8 : 16;
    if (s.K < get_gemm_k_min(static_cast<uint8_t>(wgt_bits))) return no("a row shorter than the node's K minimum");
    if (s.K > get_gemm_k_max(KESU_CORE_SMALL, static_cast<uint8_t>(in_bits)))
        return no("a row longer than one node takes (no K split)");
    if (s.M > get_gemm_m_max(static_cast<uint8_t>(wgt_bits))) return no("more output columns than a node takes");
    // The core sums in 40 bits and the host in 64: they agree while no sum of
    // K products of the operand types can leave 40 bits.
    const int64_t in_max = in_bits == 8 ? 128 : 32768, wgt_max = wgt_bits == 8 ? 128 : 32768;
    if (int64_t(s.K) * in_max * wgt_max >= kAccumulatorLimit) return no("sums that can leave the 40-bit accumulator");
    if (p.dequant_mode() != 0) return no("batch normalisation or dequantisation scales");
    if (p.activation() != LIN_PROG_MIN_MAX && p.activation() != DISABLE_ACT)
        return no("an activation other than the piecewise-linear one");
    if (p.pooling() != 0 || p.linear_type() != 0) return no("inline pooling or another linear activation form");
    if (p.cu_shift != 0) return no("a shift of the products");
    if (s.in_row_stride % kStrideUnit != 0) return no("an input row stride that is no multiple of 16 bytes");
    if (!p.quant_en()) return no("an output without quantisation");
    if (p.quant_shift < 0 || p.quant_shift > 31) return no("a quantisation shift outside 0 to 31");
    if (p.in_q < 0 || p.in_q > 15 || p.out_q > 0 || p.out_q < -31) return no("activation Q factors the node cannot hold");
    if (!s.bias) return no("no bias");
    return true;
}

// The post-processing fields of a node, from the properties record.
void write_pp(Kesu_HW_Config_V6* cfg, const Props& p)
{
    kesu_cfg_field_set(cfg, KESU_CFG_BN_Scaling_mode, 0);
    kesu_cfg_field_set(cfg, KESU_CFG_quantization_en, 1);
    kesu_cfg_field_set(cfg, KESU_CFG_actv_sel, p.activation());
    kesu_cfg_field_set(cfg, KESU_CFG_Quant_shift_r, p.quant_shift);
    kesu_cfg_field_set(cfg, KESU_CFG_quantizationScale, static_cast<uint16_t>(p.quant_scale));
    kesu_cfg_field_set(cfg, KESU_CFG_quantizationOffset, static_cast<uint16_t>(p.quant_offset));
    kesu_cfg_field_set(cfg, KESU_CFG_actv_inp_shift_fac, p.in_q);
    kesu_cfg_field_set(cfg, KESU_CFG_act_func_out_shft_fac, -p.out_q);
    if (p.activation() == LIN_PROG_MIN_MAX) {
        kesu_cfg_field_set(cfg, KESU_CFG_minInpValue, p.min_th);
        kesu_cfg_field_set(cfg, KESU_CFG_maxInpValue, p.max_th);
        kesu_cfg_field_set(cfg, KESU_CFG_minYIntercept, p.min_off);
        kesu_cfg_field_set(cfg, KESU_CFG_midYIntercept, p.mid_off);
        kesu_cfg_field_set(cfg, KESU_CFG_maxYIntercept, p.max_off);
        kesu_cfg_field_set(cfg, KESU_CFG_minSlope, static_cast<uint16_t>(p.min_scale));
        kesu_cfg_field_set(cfg, KESU_CFG_midSlope, static_cast<uint16_t>(p.mid_scale));
        kesu_cfg_field_set(cfg, KESU_CFG_maxSlope, static_cast<uint16_t>(p.max_scale));
    }
}

}  // namespace

int plan_gemm_op(const GemmShape& s, mw::HalOpSpec* op, GemmPlan* plan, std::string* why)
{
    if (s.props.size() != 40) {
        *why = "the properties record is not 40 bytes";
        return -1;
    }
    const Props p(s.props);
    if (!supported(s, p, why)) return -1;
    const uint32_t inb = elem_bytes(s.in_type), wb = elem_bytes(s.wgt_type), outb = elem_bytes(s.out_type);
    const uint32_t in_row = s.K * inb, wgt_row = s.K * wb, out_row = s.M * outb;
    const uint32_t tcm_in = get_tcm_input_size(KESU_CORE_SMALL), tcm_wgt = get_tcm_weight_size(KESU_CORE_SMALL);
    const uint32_t tcm_out = get_tcm_output_size(KESU_CORE_SMALL);

    // Columns: every weight row in the weight buffer at once when they fit;
    // else splits of a multiple of 16 rows (the last takes the rest).
    GemmPlan g;
    g.cols_per_split = s.M;
    if (uint64_t(s.M) * wgt_row > tcm_wgt || uint64_t(s.M) * 4 > tcm_out / kRowUnit) {
        const uint32_t fit = std::min(tcm_wgt / wgt_row, tcm_out / kRowUnit / 4);
        g.cols_per_split = fit / kColUnit * kColUnit;
    }
    if (g.cols_per_split == 0) {
        *why = "not even 16 weight rows fit the weight buffer";
        return -1;
    }
    g.col_splits = div_up(s.M, g.cols_per_split);
    // Rows: as many as the input and the 32-bit output staging take (at most
    // the node's 384), balanced over the fewest blocks, in multiples of 8.
    uint32_t fit = std::min<uint32_t>({get_gemm_n_max(KESU_CORE_SMALL), tcm_in / in_row, tcm_out / (4 * g.cols_per_split)});
    if (fit < s.N) fit = fit / kRowUnit * kRowUnit;
    if (fit == 0) {
        *why = "not even 8 rows fit the input and output buffers";
        return -1;
    }
    g.row_blocks = div_up(s.N, fit);
    g.rows_per_node = g.row_blocks == 1 ? s.N : div_up(div_up(s.N, g.row_blocks), kRowUnit) * kRowUnit;
    g.row_blocks = div_up(s.N, g.rows_per_node);
    // A node's id is its place in the op, a 10-bit field.
    if (uint64_t(g.row_blocks) * g.col_splits > kMaxNodes) {
        *why = "more than 1023 nodes (the node id has 10 bits)";
        return -1;
    }
    // Strides: the host lays rows back to back. A node reads and writes rows
    // a multiple of 16 bytes apart, or back to back (stride 0) within itself;
    // nodes start on 16-byte addresses.
    // A given input stride (overlapping rows of a window over past rows) is
    // kept as it is: it must be a multiple of 16 bytes.
    g.in_stride = s.in_row_stride != 0 ? s.in_row_stride : in_row % kStrideUnit == 0 ? in_row : 0;
    g.wgt_stride = wgt_row % kStrideUnit == 0 ? wgt_row : 0;
    g.out_stride = out_row % kStrideUnit == 0 ? out_row : 0;
    if (g.row_blocks > 1 && (g.in_stride == 0 || g.out_stride == 0)) {
        *why = "rows that are no multiple of 16 bytes in a product of several row blocks";
        return -1;
    }
    if (g.col_splits > 1 && g.out_stride == 0) {
        *why = "output rows that are no multiple of 16 bytes in a product of several weight splits";
        return -1;
    }

    mw::GemmMeta meta;
    meta.flags = 0;   // split type 0: a column of row blocks per weight split
    meta.b = 1, meta.b_wgt = 1;
    meta.n = s.N, meta.m = s.M, meta.k = s.K;
    meta.n_splits = static_cast<uint16_t>(g.row_blocks);
    meta.m_splits = static_cast<uint16_t>(g.col_splits);
    meta.n_max = static_cast<uint16_t>(g.rows_per_node);
    meta.m_max = static_cast<uint16_t>(g.cols_per_split);
    meta.n_res = static_cast<uint16_t>(s.N - (g.row_blocks - 1) * g.rows_per_node);
    meta.m_res = static_cast<uint16_t>(s.M - (g.col_splits - 1) * g.cols_per_split);
    std::vector<mw::HwCfgSpec> cfgs;
    for (uint32_t c = 0; c < g.col_splits; ++c) {
        const uint32_t cols = c + 1 < g.col_splits ? g.cols_per_split : meta.m_res;
        meta.tile_sizes.push_back(cols * wgt_row);
        for (uint32_t r = 0; r < g.row_blocks; ++r) {
            mw::HwCfgSpec n;
            n.op_type = kGemmNode;
            n.n = r + 1 < g.row_blocks ? g.rows_per_node : meta.n_res;
            n.m = cols + cols % 2;   // an odd column count runs one padded weight row
            n.k = s.K;
            n.in_bits = inb * 8, n.wgt_bits = wb * 8;
            TypeInfo ot{16, true, 32768};
            type_info(s.out_type, &ot);
            n.out_bits = ot.bits, n.out_signed = ot.is_signed;
            const GemmPlan strides = g;
            const uint32_t pad = cols % 2;
            n.extra = [p, strides, pad](Kesu_HW_Config_V6* cfg, uint32_t) {
                kesu_cfg_field_set(cfg, KESU_CFG_co_m_padding, pad);
                set_cfg_weight_interleave_dis(cfg, 1);   // weights in the host's row layout
                hw_cfg_set_bias_en(cfg);
                if (strides.in_stride != 0) hw_cfg_set_in_row_stride(cfg, &strides.in_stride);
                if (strides.wgt_stride != 0) hw_cfg_set_wgt_row_stride(cfg, &strides.wgt_stride);
                if (strides.out_stride != 0) hw_cfg_set_out_row_stride(cfg, &strides.out_stride);
                write_pp(cfg, p);
            };
            cfgs.push_back(std::move(n));
        }
    }
    mw::HalOpSpec o;
    o.layer_type = kGemmHalLayer;
    o.nodes_per_list = {static_cast<uint16_t>(cfgs.size())};
    o.records.push_back(mw::encode_gemm_meta(meta));
    o.cfgs = std::move(cfgs);
    *op = std::move(o);
    if (plan != nullptr) *plan = g;
    return 0;
}

mw::VotingCycles voting_cycles(const DenseNet& net, double rows_per_second)
{
    // Multiply-accumulates per row of the network; a core of c MACs needs
    // macs / c cycles per row when its operands arrive in time, and the
    // memory stalls stretch that by 1 / u at bus utilisation u.
    double macs = 0;
    uint32_t K = net.K;
    for (const DenseLayer& l : net.layers) {
        macs += double(K) * l.past_rows * l.M;
        K = l.M;
    }
    mw::VotingCycles v;
    v.mac_counts = {256, 1024};   // the two cores
    v.bus_util = {0.25f, 0.5f, 0.75f, 1.0f};
    for (float u : v.bus_util)
        for (uint32_t c : v.mac_counts) v.cycles.push_back(static_cast<float>(std::ceil(macs * rows_per_second / c / u)));
    return v;
}

}  // namespace vadmodel
