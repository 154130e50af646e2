// Convolution family of the online-configured HAL: the tiling planner's known
// answers, random shapes whose X splits fit the buffers and cover the output
// exactly once, termination of degenerate splits, the configurator's refusals
// and acceptances, node fields read back through the getters, and sizing that
// equals what initialisation carves.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_reach.h"
#include "kesu_hw_cfg_rules.h"
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

// A working description of an 8-bit layer, its row strides computed.
ConvCfgType cfg_of(uint32_t Ci, uint32_t Xi, uint32_t Yi, uint32_t Co, uint32_t K, uint32_t stride, uint32_t pad,
                   uint8_t bits = 8) {
    ConvCfgType c{};
    c.inputDim[0] = (uint16_t)Ci, c.inputDim[1] = (uint16_t)Xi, c.inputDim[2] = (uint16_t)Yi;
    c.wgtDim[0] = (uint16_t)Co, c.wgtDim[1] = (uint16_t)Ci, c.wgtDim[2] = c.wgtDim[3] = (uint16_t)K;
    c.stride[0] = c.stride[1] = (uint8_t)stride;
    c.dilation[0] = c.dilation[1] = 1;
    c.pad_x[0] = c.pad_x[1] = c.pad_y[0] = c.pad_y[1] = (int8_t)pad;
    c.outputDim[0] = (uint16_t)Co;
    c.outputDim[1] = (uint16_t)conv_out_dim((int32_t)Xi, (int32_t)K, (int32_t)stride, 2 * (int32_t)pad, 1, 0, 0);
    c.outputDim[2] = (uint16_t)conv_out_dim((int32_t)Yi, (int32_t)K, (int32_t)stride, 2 * (int32_t)pad, 1, 0, 0);
    EXPECT_EQ(update_conv_row_size(&c, bits, bits, 0), HAL_SUCCESS);
    return c;
}

TEST(ConvPlanner, KnownPlans) {
    // Fits whole: one node, no split.
    {
        ConvCfgType c = cfg_of(16, 12, 9, 16, 3, 1, 1);
        Conv_split_local_info p{};
        uint32_t total = 0;
        EXPECT_EQ(conv_split(&c, 8, 8, 8, &p, KESU_HAL_CONVOLUTION_SUPER, KESU_CORE_SMALL, &total), 1u);
        EXPECT_EQ(p.conv_split_type, ACTV_NO_SPLIT);
        EXPECT_EQ(total, 1u);
    }
    // Global average pool, 17 x 17: no divisor of 17 fits, 17 one-row passes.
    {
        ConvCfgType c = cfg_of(16, 17, 17, 16, 17, 1, 0);
        Conv_split_local_info p{};
        EXPECT_EQ(split_global_avg_pool(&c, 8, &p, KESU_CORE_SMALL), 2u);
        EXPECT_EQ(p.num_actv_splits, 16);
        EXPECT_EQ(p.in_split_size, 1);
        EXPECT_EQ(p.X_Y_split_rpt_node_mode, 1);
        EXPECT_EQ(p.next_split_offset_out, 16u);
        EXPECT_EQ(p.next_split_offset_in, 272u);
    }
    // 16 x 32: 16 rows per split, 2 passes.
    {
        ConvCfgType c = cfg_of(16, 16, 32, 16, 1, 1, 0);
        c.wgtDim[2] = 16, c.wgtDim[3] = 32;
        Conv_split_local_info p{};
        EXPECT_EQ(split_global_avg_pool(&c, 8, &p, KESU_CORE_SMALL), 2u);
        EXPECT_EQ(p.in_split_size, 16);
        EXPECT_EQ(p.num_actv_splits, 1);
    }
    // A transposed X split starts with overlap 1 and step 1: consecutive
    // splits share one input column whatever the stride.
    {
        ConvCfgType c = cfg_of(16, 3000, 8, 8, 2, 1, 0);
        c.stride[0] = 4;
        Conv_split_local_info p{};
        const uint32_t n = split_conv_actv_on_x_dim(&c, 8, 8, 8, &p, 0, KESU_HAL_CONVTRANSPOSE_SUPER, KESU_CORE_SMALL);
        ASSERT_GT(n, 1u);
        EXPECT_EQ(p.next_split_offset_in, (uint32_t)(p.in_split_size - 1) * 16u);
    }
    // Repeat modes of the node counts.
    EXPECT_EQ(get_X_Y_split_rpt_node_count(1, 5, 1), 5u);
    EXPECT_EQ(get_X_Y_split_rpt_node_count(0, 5, 2), 4u);
    EXPECT_EQ(get_X_Y_split_rpt_node_count(1, 5, 3), 4u);
    EXPECT_EQ(get_X_Y_split_rpt_node_count(0, 5, 4), 3u);
    // An output offset above 0xFFFFF0 disables repeat nodes.
    {
        ConvCfgType c = cfg_of(16, 12, 9, 16, 3, 1, 0);
        Conv_split_local_info p{};
        p.conv_split_type = ACTV_SPLIT_ON_H_X;
        p.num_actv_splits = 3;
        p.in_first_split_size = p.in_split_size = p.in_last_split_size = 10;
        p.next_split_offset_out = p.next_split_offset_out1 = 0xFFFFF0;
        EXPECT_EQ(conv_X_Y_split_rpt_node_check(&c, &p), 3u);
        EXPECT_EQ(p.X_Y_split_rpt_node_mode, 1);
        p.next_split_offset_out = 0xFFFFF1;
        EXPECT_EQ(conv_X_Y_split_rpt_node_check(&c, &p), 0u);
    }
}

// Splits that cannot advance end the plan instead of looping.
TEST(ConvPlanner, DegenerateSplitsTerminate) {
    // A transposed window of 1 whose only fitting split is one column: the
    // split overlaps by one and would advance by 0.
    ConvCfgType c = cfg_of(2048, 60, 12, 8, 1, 1, 0);
    c.pad_x[0] = 1;
    Conv_split_local_info p{};
    std::string out = out_of([&] {
        EXPECT_EQ(split_conv_actv_on_x_dim(&c, 8, 8, 8, &p, 0, KESU_HAL_CONVTRANSPOSE_SUPER, KESU_CORE_SMALL), 0u);
    });
    EXPECT_NE(out.find("cannot split"), std::string::npos) << out;
}

// Random shapes: every X split's input fits the input buffer, its output the
// output buffer, and the splits' outputs tile the layer's output exactly once;
// balancing for two cores keeps the count and the coverage.
TEST(ConvPlanner, RandomXSplitsFitAndCoverOnce) {
    std::mt19937 r(110);
    int planned = 0;
    for (int round = 0; round < 400; round++) {
        const uint32_t Ci = 8u << (r() % 4), K = 1 + 2 * (r() % 3), s = 1 + r() % 3, pad = r() % (K / 2 + 1);
        const uint32_t Xi = 200 + r() % std::min<uint32_t>(3800, 131000 / Ci - 200), Yi = K + r() % 12;
        const uint32_t Co = 8u << (r() % 2);
        for (int dual = 0; dual < 2; dual++) {
            ConvCfgType c = cfg_of(Ci, Xi, Yi, Co, K, s, pad);
            c.dual_core_split_on = (uint32_t)dual;
            Conv_split_local_info p{};
            const uint32_t n = split_conv_actv_on_x_dim(&c, 8, 8, 8, &p, 0, KESU_HAL_CONVOLUTION_SUPER, KESU_CORE_SMALL);
            if (n == 0) continue;
            planned++;
            int64_t start = 0, outputs = 0, out_bytes = 0;
            for (uint32_t j = 0; j < n; j++) {
                // Each split writes right after the outputs of the splits before it.
                ASSERT_EQ(out_bytes, outputs * Co) << "round " << round << " split " << j;
                const int32_t size = n == 1 ? (int32_t)Xi : j == 0 ? p.in_first_split_size : j + 1 == n ? p.in_last_split_size : p.in_split_size;
                const int32_t p0 = j == 0 ? (int32_t)pad : 0, p1 = (j + 1 == n) ? (int32_t)pad : 0;
                ASSERT_LE(start + size, (int64_t)Xi) << round;
                ASSERT_LE(get_conv_activation_in_HW_TCM_size(size, Yi, Ci, 8, pad), 49152u) << round;
                // The split's first output is the next one of the layer.
                if (j > 0) {
                    ASSERT_EQ((start + pad) % s, 0) << "round " << round << " split " << j;
                    ASSERT_EQ((start + pad) / s, outputs) << "round " << round << " split " << j;
                }
                const uint32_t o = conv_out_dim(size, (int32_t)K, (int32_t)s, p0 + p1, 1, 0, 0);
                ASSERT_GT(o, 0u);
                ASSERT_LE(get_conv_activation_out_HW_TCM_size(o, c.outputDim[2], Co, 8, 0, 8, 8, 0, 0, &c), 49152u);
                outputs += o;
                if (j + 1 < n) out_bytes += j == 0 ? p.next_split_offset_out1 : p.next_split_offset_out;
                start += j == 0 ? (int64_t)p.next_split_offset_in1 / Ci : (int64_t)p.next_split_offset_in / Ci;
            }
            EXPECT_EQ(outputs, c.outputDim[1]) << "round " << round;
        }
    }
    EXPECT_GT(planned, 100);
}

// Padded output channels (1 to 4 on the layer, 8 on the node): a node starts
// its output on a 16-byte boundary plus a skip of 0 or 8 bytes, so every X
// split after the first must start its output a multiple of 8 bytes in, and
// its input on the layer's step grid, where its first output is the next one
// of the layer: for a convolution (start + pad) / stride outputs in, for a
// transposed convolution start x stride + pad (the node's padding of the
// zero-inserted input). Where no split size gives that, there is no plan.
TEST(ConvPlanner, PaddedOutputChannelSplitsStartOnTheOutputGrid) {
    std::mt19937 r(111);
    int planned[2] = {0, 0}, refused = 0;
    for (int round = 0; round < 800; round++) {
        const bool trans = r() % 2 == 1;
        const uint32_t Ci = 8u << (r() % 6), Co = 1 + r() % 4;
        const uint32_t K = trans ? 2 + r() % 5 : 1 + r() % 7, s = 1 + r() % (trans ? 8 : 3), pad = r() % K;
        const uint32_t Xi = 100 + r() % std::min<uint32_t>(4096 / s - 100, 131000 / Ci - 100), Yi = K + r() % 6;
        ConvCfgType c = cfg_of(Ci, Xi, Yi, Co, K, s, pad);
        if (trans) {
            c.outputDim[1] = (uint16_t)conv_out_dim((int32_t)Xi, (int32_t)K, (int32_t)s, 2 * (int32_t)pad, 1, 0, 1);
            c.outputDim[2] = (uint16_t)conv_out_dim((int32_t)Yi, (int32_t)K, (int32_t)s, 2 * (int32_t)pad, 1, 0, 1);
            c.align_info.in_row_stride = c.align_info.out_row_stride = 0;
            c.in_buf_need_align = c.out_buf_need_align = 0;
            ASSERT_EQ(update_conv_row_size(&c, 8, 8, 0), HAL_SUCCESS);
        }
        c.Co_padding_on = 1;
        c.Co_padding = (uint8_t)(8 - Co);
        Conv_split_local_info p{};
        const uint32_t type = trans ? KESU_HAL_CONVTRANSPOSE_SUPER : KESU_HAL_CONVOLUTION_SUPER;
        uint32_t n = 0;
        out_of([&] { n = split_conv_actv_on_x_dim(&c, 8, 8, 8, &p, 0, type, KESU_CORE_SMALL); });
        if (n == 0) {
            refused++;
            continue;
        }
        if (n < 2) continue;
        planned[trans]++;
        int64_t start = 0, out_bytes = 0;
        for (uint32_t j = 0; j < n; j++) {
            const int32_t size = j == 0 ? p.in_first_split_size : j + 1 == n ? p.in_last_split_size : p.in_split_size;
            ASSERT_LE(start + size, (int64_t)Xi) << "round " << round << " split " << j;
            if (j > 0) {
                ASSERT_EQ(out_bytes % 8, 0) << "round " << round << " split " << j;
                if (!trans) {
                    ASSERT_EQ((start + pad) % s, 0) << "round " << round << " split " << j;
                }
                const int64_t first_output = trans ? start * s + pad : (start + pad) / s;
                ASSERT_EQ(out_bytes, first_output * Co) << "round " << round << " split " << j;
            }
            if (j + 1 < n) out_bytes += j == 0 ? p.next_split_offset_out1 : p.next_split_offset_out;
            start += j == 0 ? (int64_t)p.next_split_offset_in1 / Ci : (int64_t)p.next_split_offset_in / Ci;
        }
    }
    EXPECT_GT(planned[0], 100);
    EXPECT_GT(planned[1], 100);
    EXPECT_GT(refused, 0);
    std::printf("padded-channel X splits: %d convolution, %d transposed, %d without a plan\n", planned[0], planned[1],
                refused);
}

// ---- Configurator --------------------------------------------------------------------------

struct ConvLayer {
    kesu_hal_super_op_cv op{};
    kesu_hal_tensor_t in{}, wgt{}, out{};
    std::unique_ptr<LowMem> in_buf, wgt_buf, out_buf;
    ConvLayer(uint32_t Ci, uint32_t Xi, uint32_t Yi, uint32_t Co, uint32_t K, uint32_t stride = 1, uint32_t pad = 0) {
        in.ndim = wgt.ndim = out.ndim = 4;
        in.data_type = wgt.data_type = out.data_type = NPU_HAL_DATATYPE_INT8;
        in.dims[0] = 1, in.dims[1] = Ci, in.dims[2] = Xi, in.dims[3] = Yi;
        wgt.dims[0] = Co, wgt.dims[1] = Ci, wgt.dims[2] = wgt.dims[3] = K;
        wgt.flags.hw_reformat = 2;
        const uint32_t Xo = (Xi + 2 * pad - K) / stride + 1, Yo = (Yi + 2 * pad - K) / stride + 1;
        out.dims[0] = 1, out.dims[1] = Co, out.dims[2] = Xo, out.dims[3] = Yo;
        in_buf = std::make_unique<LowMem>((size_t)Ci * Xi * Yi + 64);
        wgt_buf = std::make_unique<LowMem>((size_t)Co * ((K * K * Ci + 15) / 16 * 16) + 64);
        out_buf = std::make_unique<LowMem>((size_t)Co * Xo * Yo + 64);
        in.data = in_buf->p, wgt.data = wgt_buf->p, out.data = out_buf->p;
        op.super_op.layer.in_tensor = &in;
        op.super_op.layer.weight_tensor = &wgt;
        op.super_op.layer.out_tensor = &out;
        for (int i = 0; i < 3; i++) {
            op.param.kernel[i] = (int32_t)K;
            op.param.stride[i] = (int32_t)stride;
            op.param.dilation[i] = 1;
            op.param.padding_start[i] = op.param.padding_end[i] = (int32_t)pad;
        }
        op.param.kernel[0] = (int32_t)Ci;
    }
    kesu_hal_super_op_conv *conv() { return reinterpret_cast<kesu_hal_super_op_conv *>(&op); }
};

// The output extents a layer's record makes over its input, worked apart
// from the configurator (a stride or dilation of 0 counts as 1; a global
// pool makes one output): the output tensor is given them, so that a case
// that edits the record keeps its tensors in agreement.
void fit_output(ConvLayer &l, KESU_HAL_LAYER_TYPE type) {
    const bool pool = type == KESU_HAL_MAX_POOL_SUPER || type == KESU_HAL_AVERAGE_POOL_SUPER;
    const bool trans = type == KESU_HAL_CONVTRANSPOSE_SUPER;
    if (pool) l.out.dims[1] = l.in.dims[1];
    int64_t ext[2] = {0, 0};
    for (int a = 0; a < 2; a++) {
        const int64_t in = l.in.dims[2 + a];
        const int64_t k = pool ? l.op.param.kernel[1 + a] : l.wgt.dims[2 + a];
        const int64_t s = l.op.param.stride[1 + a] == 0 ? 1 : l.op.param.stride[1 + a];
        const int64_t d = l.op.param.dilation[1 + a] == 0 ? 1 : l.op.param.dilation[1 + a];
        const int64_t ps = l.op.param.padding_start[1 + a], pe = l.op.param.padding_end[1 + a];
        if (s > 255 || d > 255 || ps < -1000 || ps > 1000 || pe < -1000 || pe > 1000) return;
        ext[a] = trans ? (in - 1) * s + d * (k - 1) + 1 - ps - pe : (in + ps + pe - d * (k - 1) - 1) / s + 1;
    }
    const bool whole = pool && l.op.param.kernel[1] == (int32_t)l.in.dims[2] && l.op.param.kernel[2] == (int32_t)l.in.dims[3] &&
                       (l.in.dims[2] > 64 || l.in.dims[3] > 64);
    for (int a = 0; a < 2; a++)
        if (whole) l.out.dims[2 + a] = 1;
        else if (ext[a] >= 1) l.out.dims[2 + a] = (uint32_t)ext[a];
}

class ConvConfigurator : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        kesu_hal_core_info_forget_for_test();
        kesu_hal_legacy_set_dispatch(nullptr);
        ASSERT_EQ(kesu_hal_update_core_type_info(kDrv), HAL_SUCCESS);
    }
    void TearDown() override { fake::wait_async_idle(); }
};

TEST_F(ConvConfigurator, RefusesAndAcceptsLayers) {
    struct Case {
        const char *name;
        std::function<void(ConvLayer &)> edit;
        KESU_HAL_LAYER_TYPE type;
        HAL_RESULT want;
        const char *text;
        bool fit = true;  // the output tensor follows the edited record
    };
    auto meta_store = std::make_shared<kesu_hal_conv_wgt_metadata>();
    const std::vector<Case> cases = {
        {"plain", [](ConvLayer &) {}, KESU_HAL_CONVOLUTION_SUPER, HAL_SUCCESS, ""},
        {"Ci 5", [](ConvLayer &l) { l.in.dims[1] = 5, l.wgt.dims[1] = 5; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "In channels 5"},
        {"Ci 4", [](ConvLayer &l) { l.in.dims[1] = 4, l.wgt.dims[1] = 4; }, KESU_HAL_CONVOLUTION_SUPER, HAL_SUCCESS, ""},
        {"Co 3 padded", [](ConvLayer &l) { l.wgt.dims[0] = 3, l.out.dims[1] = 3; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_SUCCESS, ""},
        {"Co 6", [](ConvLayer &l) { l.wgt.dims[0] = 6, l.out.dims[1] = 6; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "Co 6, not supported"},
        {"dilation 17", [](ConvLayer &l) { l.in.dims[2] = 100, l.op.param.dilation[1] = 17; },
         KESU_HAL_CONVOLUTION_SUPER, HAL_UNSUPPORTED_PARAMETER, "Unsupported Conv params"},
        {"single output row takes stride 16", [](ConvLayer &l) { l.op.param.stride[2] = 17; },
         KESU_HAL_CONVOLUTION_SUPER, HAL_SUCCESS, ""},
        {"pool input not channel-sliced", [](ConvLayer &l) { l.in.flags.format = 0; }, KESU_HAL_MAX_POOL_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "channel slice first form"},
        {"row stride not 8-aligned", [](ConvLayer &l) { l.op.param.row_stride_in = 100; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "not aligned to 8"},
        {"row stride too small", [](ConvLayer &l) { l.op.param.row_stride_in = 8; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_HW_SPEC_VIOLATION, "Client provided Conv row stride invalid"},
        {"row stride above 17 bits", [](ConvLayer &l) { l.op.param.row_stride_in = 0x20000; },
         KESU_HAL_CONVOLUTION_SUPER, HAL_HW_SPEC_VIOLATION, "out of range (17-bits)"},
        {"weights not reformatted", [](ConvLayer &l) { l.wgt.flags.hw_reformat = 0; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_FAIL, "need reformatting"},
        {"metadata row pad differs",
         [meta_store](ConvLayer &l) {
             meta_store->chan_slice_format = 1;
             meta_store->row_pad_bytes = 3;
             l.wgt.meta_info = meta_store.get();
         },
         KESU_HAL_CONVOLUTION_SUPER, HAL_FAIL, "rows are not padded"},
        {"no weights", [](ConvLayer &l) { l.op.super_op.layer.weight_tensor = nullptr; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_FAIL, "Weight tensor is NULL"},
        {"max pool 16x16 window is ordinary",
         [](ConvLayer &l) { l.op.param.kernel[1] = l.op.param.kernel[2] = 16, l.in.dims[2] = l.in.dims[3] = 16; },
         KESU_HAL_MAX_POOL_SUPER, HAL_SUCCESS, ""},
        {"global max pool refuses padding",
         [](ConvLayer &l) {
             l.in.dims[2] = 100, l.in.dims[3] = 1, l.op.param.kernel[1] = 100, l.op.param.kernel[2] = 1;
             l.op.param.padding_start[1] = 1;
         },
         KESU_HAL_MAX_POOL_SUPER, HAL_UNSUPPORTED_PARAMETER, "Padding not supported for global pooling"},
        {"global average pool above 256 stays on the host",
         [](ConvLayer &l) {
             l.in.dims[2] = 100, l.in.dims[3] = 3, l.op.param.kernel[1] = 100, l.op.param.kernel[2] = 3;
             l.op.param.padding_start[1] = l.op.param.padding_end[1] = 0;
             l.op.param.padding_start[2] = l.op.param.padding_end[2] = 0;
         },
         KESU_HAL_AVERAGE_POOL_SUPER, HAL_UNSUPPORTED_PARAMETER, "above 256 is not supported"},
        {"transposed stride 9", [](ConvLayer &l) { l.op.param.stride[1] = 9; }, KESU_HAL_CONVTRANSPOSE_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "stride more than 7"},
        // Transposed padding is (k - 1) * d - p: with k 3 and d 1, a record
        // padding of INT32_MIN gives 2 + 2^31, which no 32-bit value holds.
        {"transposed padding start INT32_MIN",
         [](ConvLayer &l) { l.op.param.padding_start[1] = INT32_MIN; }, KESU_HAL_CONVTRANSPOSE_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "Padding value in x 2147483650 and 1"},
        {"transposed padding end INT32_MIN",
         [](ConvLayer &l) { l.op.param.padding_end[2] = INT32_MIN; }, KESU_HAL_CONVTRANSPOSE_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "Padding value in y 1 and 2147483650"},
        {"transposed padding INT32_MAX",
         [](ConvLayer &l) { l.op.param.padding_start[2] = INT32_MAX; }, KESU_HAL_CONVTRANSPOSE_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "Padding value in y -2147483645 and 1"},
        {"transposed padding at dilation 255",
         [](ConvLayer &l) {
             l.op.param.dilation[1] = 255;
             l.op.param.padding_start[1] = INT32_MIN;
         },
         KESU_HAL_CONVTRANSPOSE_SUPER, HAL_UNSUPPORTED_PARAMETER, "Padding value in x 2147484158 and 509"},
        {"padding start INT32_MIN", [](ConvLayer &l) { l.op.param.padding_start[1] = INT32_MIN; },
         KESU_HAL_CONVOLUTION_SUPER, HAL_UNSUPPORTED_PARAMETER, "Padding value in x -2147483648 and 1"},
        // A node holds each stride and dilation in a byte, 0 taken as 1; a
        // value the byte cannot hold is refused with the layer's value.
        {"stride X 256", [](ConvLayer &l) { l.op.param.stride[1] = 256; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 stride X 256 does not fit the node's 8-bit field"},
        {"stride Y 0x210002", [](ConvLayer &l) { l.op.param.stride[2] = 0x210002; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 stride Y 2162690 does not fit"},
        {"dilation X 256", [](ConvLayer &l) { l.op.param.dilation[1] = 256; }, KESU_HAL_MAX_POOL_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 dilation X 256 does not fit"},
        {"dilation Y 0x7FFF0001", [](ConvLayer &l) { l.op.param.dilation[2] = 0x7FFF0001; },
         KESU_HAL_CONVTRANSPOSE_SUPER, HAL_UNSUPPORTED_PARAMETER, "layer 0 dilation Y 2147418113 does not fit"},
        {"stride -1", [](ConvLayer &l) { l.op.param.stride[1] = -1; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 stride X -1 does not fit"},
        {"stride 0 counts as 1", [](ConvLayer &l) { l.op.param.stride[1] = 0; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_SUCCESS, ""},
        // The output tensor holds exactly what the record makes.
        {"output one column wider", [](ConvLayer &l) { l.out.dims[3] += 1; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 output of 16 x 20 x 11 (C x H x W) is not the 16 x 20 x 10", false},
        {"output one row short", [](ConvLayer &l) { l.out.dims[2] -= 1; }, KESU_HAL_MAX_POOL_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "output of 16 x 19 x 10 (C x H x W) is not the 16 x 20 x 10", false},
        {"output of other channels", [](ConvLayer &l) { l.out.dims[1] = 24; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "output of 24 x 20 x 10 (C x H x W) is not the 16 x 20 x 10", false},
        {"transposed stride Y 3 over an output of stride 1",
         [](ConvLayer &l) { l.op.param.stride[2] = 3; }, KESU_HAL_CONVTRANSPOSE_SUPER, HAL_UNSUPPORTED_PARAMETER,
         "is not the 16 x 20 x 28", false},
        {"stride X 33 over 4 input rows", [](ConvLayer &l) { l.in.dims[2] = 4, l.op.param.stride[1] = 33; },
         KESU_HAL_CONVOLUTION_SUPER, HAL_UNSUPPORTED_PARAMETER, "output of 16 x 20 x 10 (C x H x W) is not the 16 x 1 x 10",
         false},
        {"batch of 2", [](ConvLayer &l) { l.in.dims[0] = l.out.dims[0] = 2; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 has a batch of 2 input and 2 output images; its nodes compute one"},
        {"3-dim input", [](ConvLayer &l) { l.in.ndim = 3; }, KESU_HAL_CONVOLUTION_SUPER, HAL_UNSUPPORTED_PARAMETER,
         "layer 0 needs a 4-dim input and output, not 3 and 4 dims"},
        {"input rows past 16 bits", [](ConvLayer &l) { l.in.dims[2] = 0x10000 + 20; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 input dim 2 of 65556 does not fit a node", false},
        {"kernel past 16 bits", [](ConvLayer &l) { l.wgt.dims[3] = 0x10000 + 3; }, KESU_HAL_CONVOLUTION_SUPER,
         HAL_UNSUPPORTED_PARAMETER, "layer 0 weight dim 3 of 65539 does not fit a node", false},
    };
    for (const Case &c : cases) {
        ConvLayer l(16, 20, 10, 16, 3, 1, 1);
        if (c.type == KESU_HAL_MAX_POOL_SUPER || c.type == KESU_HAL_AVERAGE_POOL_SUPER) l.in.flags.format = 1;
        c.edit(l);
        if (c.fit) fit_output(l, c.type);
        kesu_hal_op_req req{};
        HAL_RESULT r;
        const std::string text = out_of([&] { r = kesu_hal_conv_op_get_mem(l.conv(), c.type, &req); });
        EXPECT_EQ(r, c.want) << c.name << ": " << text;
        if (*c.text) {
            EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
        }
    }
    // The padded channels of a 3-channel output.
    ConvLayer l(16, 20, 10, 3, 3);
    ConvCfgType c{};
    Data_BitWidth_Type bw{};
    ASSERT_EQ(get_conv_dims_op(l.conv(), KESU_HAL_CONVOLUTION_SUPER, &c, &bw), HAL_SUCCESS);
    EXPECT_EQ(c.Co_padding_on, 1u);
    EXPECT_EQ(c.Co_padding, 5);
    // A transposed stride of 8 passes the checks.
    ConvLayer t(16, 20, 10, 16, 3);
    t.op.param.stride[1] = t.op.param.stride[2] = 8;
    fit_output(t, KESU_HAL_CONVTRANSPOSE_SUPER);
    EXPECT_EQ(get_conv_dims_op(t.conv(), KESU_HAL_CONVTRANSPOSE_SUPER, &c, &bw), HAL_SUCCESS);
    // Transposed paddings (k - 1) * d - p, worked by hand: k 3, d 1, p 0 and 2 give 2 and 0.
    ConvLayer tp(16, 20, 10, 16, 3);
    tp.op.param.padding_end[1] = 2;
    tp.op.param.padding_start[2] = 2;
    fit_output(tp, KESU_HAL_CONVTRANSPOSE_SUPER);
    ASSERT_EQ(get_conv_dims_op(tp.conv(), KESU_HAL_CONVTRANSPOSE_SUPER, &c, &bw), HAL_SUCCESS);
    EXPECT_EQ(c.pad_x[0], 2);
    EXPECT_EQ(c.pad_x[1], 0);
    EXPECT_EQ(c.pad_y[0], 0);
    EXPECT_EQ(c.pad_y[1], 2);
}

// Inline pooling types: 1 to 6 name a 2 x 1, 1 x 2 or 2 x 2 window, by
// which the planned output shrinks (worked by hand: 20 x 10 outputs pooled
// 2 x 2 give 10 x 5); 7 names none, and the node writer would code it as a
// 2 x 2 window over an output planned whole. Direct post-processing plans
// its output at the input's extent whatever the type holds. Both are refused
// at sizing, naming the layer, for every type of the family.
TEST_F(ConvConfigurator, InlinePoolingTypesTheNodesDoNotPlanAreRefused) {
    const KESU_HAL_LAYER_TYPE windows[] = {KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_CONVTRANSPOSE_SUPER,
                                           KESU_HAL_MAX_POOL_SUPER, KESU_HAL_AVERAGE_POOL_SUPER};
    for (KESU_HAL_LAYER_TYPE type : windows) {
        for (uint32_t pool : {0u, 6u, 7u}) {
            ConvLayer l(16, 20, 10, 16, 3, 1, 1);
            if (type == KESU_HAL_MAX_POOL_SUPER || type == KESU_HAL_AVERAGE_POOL_SUPER) l.in.flags.format = 1;
            fit_output(l, type);
            const uint32_t xo = l.out.dims[2], yo = l.out.dims[3];
            if (pool == 6) l.out.dims[2] = xo / 2, l.out.dims[3] = yo / 2;
            l.op.super_op.pp_flags.pool_type = pool;
            ConvCfgType c{};
            Data_BitWidth_Type bw{};
            HAL_RESULT r;
            const std::string text = out_of([&] { r = get_conv_dims_op(l.conv(), type, &c, &bw); });
            if (pool == 7) {
                EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << type;
                EXPECT_NE(text.find("layer 0: inline pooling type 7 names no pooling window"), std::string::npos)
                    << type << ": " << text;
                continue;
            }
            ASSERT_EQ(r, HAL_SUCCESS) << type << " pool " << pool << ": " << text;
            EXPECT_EQ(c.outputDim[1], pool == 6 ? xo / 2 : xo) << type;
            EXPECT_EQ(c.outputDim[2], pool == 6 ? yo / 2 : yo) << type;
        }
    }
    for (uint32_t pool = 0; pool <= 7; pool++) {
        ConvLayer l(16, 20, 10, 16, 1);
        l.op.super_op.layer.weight_tensor = nullptr;
        l.out.dims[2] = 20, l.out.dims[3] = 10;
        l.op.super_op.pp_flags.pool_type = pool;
        ConvCfgType c{};
        Data_BitWidth_Type bw{};
        HAL_RESULT r;
        const std::string text =
            out_of([&] { r = get_conv_dims_op(l.conv(), KESU_HAL_PER_CHAN_POST_PROC_SUPER, &c, &bw); });
        if (pool == 0) {
            EXPECT_EQ(r, HAL_SUCCESS) << text;
            EXPECT_EQ(c.outputDim[1], 20u);
            EXPECT_EQ(c.outputDim[2], 10u);
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << pool;
        const std::string want = pool == 7 ? "layer 0: inline pooling type 7 names no pooling window"
                                           : "layer 0: inline pooling type " + std::to_string(pool) +
                                                 " on a layer whose nodes keep the output unpooled";
        EXPECT_NE(text.find(want), std::string::npos) << pool << ": " << text;
    }
}

// The first node of an initialised op, read back through the getters.
struct Built {
    kesu_hal_op_req req{};
    std::unique_ptr<LowMem> mem, scratch;
    kesu_hal_t h = nullptr;
    HAL_RESULT build(ConvLayer &l, KESU_HAL_LAYER_TYPE type) {
        HAL_RESULT r = kesu_hal_get_req(&l.op, type, &req, kDrv, nullptr);
        if (r != HAL_SUCCESS) return r;
        mem = std::make_unique<LowMem>(req.static_mem_size);
        if ((r = kesu_hal_op_init_legacy(&h, &l.op, type, mem->p, &req, nullptr, kDrv)) != HAL_SUCCESS) return r;
        scratch = std::make_unique<LowMem>(req.process_scratch_size + 16);
        return kesu_hal_op_init_complete(h, &l.op, type, &req, scratch->p, 0);
    }
    Kesu_HW_Config_V6 *node(uint32_t i = 0) { return nodes_of(h->job_set).at(i)->config_ptr; }
};

// An output of 3 channels over 7 columns makes rows of 21 bytes, not whole
// 8-byte units: the nodes write them into the process scratch 24 bytes
// apart and the host copies the 6 rows out whole. The nodes as planned
// write every staged byte; a node pooling 2 x 2 (the field set after
// planning) writes 3 of each 7 pixels of 3 of the rows, and the check names
// the first staged byte it leaves (byte 9 of the staged rows: pixel 3 of
// row 0).
TEST_F(ConvConfigurator, StagedOutputRowsTheNodesLeaveUnwrittenAreRefused) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled node" : "as planned");
        ConvLayer l(16, 7, 6, 3, 1);
        Built b;
        ASSERT_EQ(b.build(l, KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
        const uint64_t staged = nodes_of(b.h->job_set).at(0)->outputAddr;
        const uint64_t scratch = reinterpret_cast<uintptr_t>(b.scratch->p);
        ASSERT_GE(staged, scratch);
        ASSERT_LT(staged, scratch + b.req.process_scratch_size);
        if (pooled) kesu_cfg_field_set(b.node(0), KESU_CFG_inline_pooling_mode, 3);
        kesu_hal_reach_region regions[] = {
            {reinterpret_cast<uintptr_t>(l.in.data), 16u * 7 * 6, "input 0", false, {}},
            {reinterpret_cast<uintptr_t>(l.out.data), 3u * 7 * 6, "output 0", true,
             kesu_hal_byte_grid{0, 126, {1, 1, 1}, {126, 0, 0}}},
            {scratch, b.req.process_scratch_size, "process scratch", true, {}},
        };
        HAL_RESULT r;
        const std::string text = out_of([&] { r = kesu_hal_op_check_reach_legacy(b.h, regions, 3); });
        if (!pooled) {
            EXPECT_EQ(r, HAL_SUCCESS) << text;
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << text;
        const std::string want = "Layer 0: its nodes leave byte " + std::to_string(staged - scratch + 9) +
                                 " of its process scratch";
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

// A layer whose input is compressed in channel slices keeps one stream per
// slice at the slice's place in its row: slices that reach past the row
// stride (16 channels of 4 pixels in two slices of 32 bytes, 48 bytes apart,
// rows of 64 bytes) are refused at init; rows of 96 bytes hold them.
TEST_F(ConvConfigurator, CompressedInputSlicesMustFitInTheirRows) {
    for (uint32_t row : {64u, 96u}) {
        SCOPED_TRACE(row);
        ConvLayer l(16, 4, 2, 16, 1);
        l.in.flags.format = 1;  // channel slices first
        l.in.flags.compression_en = 1;
        l.op.param.row_stride_in = row;
        l.op.param.slice_stride_in = 48;
        // Its buffer holds the two rows at the stride (fetched whole), the
        // last row's slices whole.
        l.in.data_size = std::max(row + 48 + 32, 2 * row);
        fit_output(l, KESU_HAL_CONVOLUTION_SUPER);
        Built b;
        HAL_RESULT r;
        const std::string text = out_of([&] { r = b.build(l, KESU_HAL_CONVOLUTION_SUPER); });
        if (row == 96) {
            EXPECT_EQ(r, HAL_SUCCESS) << text;
            EXPECT_EQ(kesu_cfg_field_get_bits(b.node(), KESU_CFG_act_decmprs_en), 1u);
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << text;
        EXPECT_NE(text.find("decompresses 2 input channel slices 48 bytes apart, which do not fit in its input rows of "
                            "64 bytes"),
                  std::string::npos)
            << text;
    }
}

TEST_F(ConvConfigurator, NodeFieldsReadBack) {
    {
        ConvLayer l(16, 20, 10, 3, 3, 2, 1);
        Built b;
        ASSERT_EQ(b.build(l, KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
        Kesu_HW_Config_V6 *n = b.node();
        EXPECT_EQ(hw_cfg_get_op_type(n), CONV_OP);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_in_x), 19u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_in_y), 9u);
        EXPECT_EQ(kesu_hal_decode_in_channels(kesu_cfg_field_get_bits(n, KESU_CFG_in_channels)), 16u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_num_kernels), 0u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_co_m_padding), 5u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_stride_x), 1u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_conv_padding_l_val), 1u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_wgt_channels), 3u);
        EXPECT_EQ(hw_cfg_get_in_row_stride(n), 320u);
        EXPECT_EQ(hw_cfg_get_wgt_row_stride(n), 144u);
        EXPECT_EQ(hw_cfg_get_wgt_size(n), 3u * 144u);
        EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_channel_first_out_en), 1u);
        EXPECT_EQ(nodes_of(b.h->job_set)[0]->inputAddr, (uint32_t)reinterpret_cast<uintptr_t>(l.in.data));
    }
    {
        // Four input channels: a convolution stores 3 x 3 x 4 weights per
        // kernel (36, rows of 48 bytes); a transposed convolution runs in
        // forced slice mode, where the cores read each kernel pixel as a whole
        // slice of 8 (72, rows of 80 bytes), and its metadata must say so.
        auto meta = std::make_shared<kesu_hal_conv_wgt_metadata>();
        for (const bool trans : {false, true}) {
            ConvLayer l(4, 6, 5, 16, 3);
            l.wgt_buf = std::make_unique<LowMem>(16u * 80u + 64u);
            l.wgt.data = l.wgt_buf->p;
            if (trans) {
                l.out.dims[2] = 8, l.out.dims[3] = 7;
                for (int i = 1; i < 3; i++) l.op.param.padding_start[i] = l.op.param.padding_end[i] = 0;
                meta->row_pad_bytes = 12;  // the pad of a 36-byte row: refused
                l.wgt.meta_info = meta.get();
                l.wgt.flags.hw_reformat = 1;
                kesu_hal_op_req req{};
                HAL_RESULT r;
                const std::string text = out_of(
                    [&] { r = kesu_hal_conv_op_get_mem(l.conv(), KESU_HAL_CONVTRANSPOSE_SUPER, &req); });
                EXPECT_EQ(r, HAL_FAIL) << text;
                EXPECT_NE(text.find("kernal_pad 8, wgt_meta->row_pad_bytes 12"), std::string::npos) << text;
                meta->row_pad_bytes = 8;
            }
            Built b;
            ASSERT_EQ(b.build(l, trans ? KESU_HAL_CONVTRANSPOSE_SUPER : KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
            Kesu_HW_Config_V6 *n = b.node();
            EXPECT_EQ(hw_cfg_get_wgt_row_stride(n), trans ? 80u : 48u) << trans;
            EXPECT_EQ(hw_cfg_get_wgt_size(n), 16u * (trans ? 80u : 48u)) << trans;
            EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_force_slice_mode), trans ? 1u : 0u) << trans;
        }
    }
    {
        // Average pool over 3 x 3 and over 1 x 2.
        for (uint32_t k : {3u, 2u}) {
            ConvLayer l(16, 20, 10, 16, 3);
            l.in.flags.format = 1;
            l.op.param.kernel[1] = (int32_t)(k == 3 ? 3 : 2), l.op.param.kernel[2] = (int32_t)(k == 3 ? 3 : 1);
            fit_output(l, KESU_HAL_AVERAGE_POOL_SUPER);
            Built b;
            ASSERT_EQ(b.build(l, KESU_HAL_AVERAGE_POOL_SUPER), HAL_SUCCESS);
            Kesu_HW_Config_V6 *n = b.node();
            EXPECT_EQ(kesu_cfg_field_get_bits(n, KESU_CFG_avg_pool_scale_inv), k == 3 ? 7281u : 32768u);
            EXPECT_EQ((uint32_t)(uint16_t)kesu_cfg_field_get(n, KESU_CFG_dequant_scale), k == 3 ? 7281u : 8u);
            int16_t shift = 0;
            hw_cfg_conv_get_scale_shift(n, &shift);
            EXPECT_EQ(shift, k == 3 ? 16 : 4);
        }
    }
    {
        // Grouped convolution with 16 input channels per group.
        ConvLayer l(32, 20, 10, 32, 3);
        l.op.param.group = 2;
        l.wgt.dims[1] = 16;
        Built b;
        ASSERT_EQ(b.build(l, KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
        EXPECT_EQ(kesu_cfg_field_get_bits(b.node(), KESU_CFG_wgt_channels), 1u);
        EXPECT_EQ(kesu_cfg_field_get_bits(b.node(), KESU_CFG_num_in_chans_grp), 1u);
    }
    {
        // A half turn is written as a flip of both axes.
        ConvLayer l(8, 20, 10, 8, 1);
        l.op.cv_param.rotate_param.rotate_mode = 2;
        Built b;
        ASSERT_EQ(b.build(l, KESU_HAL_CV_ROTATE), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_get_op_type(b.node()), CV_FLIP_OP);
        EXPECT_EQ(kesu_cfg_field_get_bits(b.node(), KESU_CFG_dma_wr_row_reverse), 1u);
    }
    {
        // A configuration off its 64-byte boundary is refused before anything is written.
        alignas(64) uint8_t raw[256] = {};
        ConvLayer l(16, 20, 10, 16, 3);
        ConvCfgType c{};
        Data_BitWidth_Type bw{};
        ASSERT_EQ(get_conv_dims_op(l.conv(), KESU_HAL_CONVOLUTION_SUPER, &c, &bw), HAL_SUCCESS);
        conv_node_args_t a{};
        a.job = a.full = &c;
        a.bw = &bw;
        a.layer = l.conv();
        a.op_type = CONV_OP;
        raw[8] = 0x5A;
        EXPECT_EQ(init_hw_job_conv_op(reinterpret_cast<Kesu_HW_Config_V6 *>(raw + 8), &a), HAL_MEMORY_NOT_ALIGNED);
        EXPECT_EQ(raw[8], 0x5A);
    }
}

// The weight metadata lies where the model puts it, at any byte address: the
// same header read at offsets 0 to 7 of a buffer gives the same answer, a
// layer built with it or the same refusal (and, in the sanitizer build, no
// misaligned read).
TEST_F(ConvConfigurator, WeightMetadataAtAnyByteAddress) {
    struct Case {
        const char *name;
        uint16_t row_pad_bytes;
        HAL_RESULT want;
        const char *text;
    };
    const Case cases[] = {
        {"rows padded as the kernel needs", 0, HAL_SUCCESS, ""},
        {"rows padded otherwise", 3, HAL_FAIL, "kernal_pad 0, wgt_meta->row_pad_bytes 3"},
    };
    for (const Case &c : cases) {
        for (size_t off = 0; off < 8; off++) {
            SCOPED_TRACE(testing::Message() << c.name << ", header at offset " << off);
            // Bytes of the header: compressed size 0, row pad, channel-slice
            // format (bit 0 of byte 6), no tiles.
            uint8_t header[12] = {};
            header[4] = (uint8_t)c.row_pad_bytes;
            header[5] = (uint8_t)(c.row_pad_bytes >> 8);
            header[6] = 1;
            std::vector<uint8_t> store(off + sizeof header);
            std::memcpy(store.data() + off, header, sizeof header);
            // 16 kernels of 3 x 3 x 16 weights: 144-byte rows, no pad.
            ConvLayer l(16, 20, 10, 16, 3, 1, 1);
            l.wgt.meta_info = store.data() + off;
            l.wgt.flags.hw_reformat = 1;
            Built b;
            HAL_RESULT r;
            const std::string text = out_of([&] { r = b.build(l, KESU_HAL_CONVOLUTION_SUPER); });
            ASSERT_EQ(r, c.want) << text;
            if (*c.text) {
                EXPECT_NE(text.find(c.text), std::string::npos) << text;
                continue;
            }
            EXPECT_EQ(hw_cfg_get_wgt_row_stride(b.node()), 144u);
            EXPECT_EQ(hw_cfg_get_wgt_size(b.node()), 16u * 144u);
        }
    }
}

// Initialisation carves exactly the static memory that sizing asked for: a
// region 8 bytes shorter is refused, for every kind of plan. An incremental
// layer's input rows (3 rows of 48 bytes: 144, carved as 256 at a 128-byte
// boundary) lie behind the coprocessor packets, 64 bytes past such a
// boundary: sizing counts the carve's rounding and that gap (it used to ask
// for 144 + 128 and the carve ran 48 bytes past the region).
TEST_F(ConvConfigurator, SizingEqualsWhatInitCarves) {
    struct Case {
        uint32_t Ci, Xi, Yi, Co, K;
        bool sliced_out;
        uint8_t split;
        bool incremental;
    };
    for (const Case &c : {Case{16, 12, 9, 16, 3, false, ACTV_NO_SPLIT, false},
                          Case{16, 1000, 4, 8, 3, false, ACTV_SPLIT_ON_H_X, false},
                          Case{64, 32, 32, 256, 3, false, ACTV_SPLIT_ON_W_Y, false},
                          Case{64, 32, 32, 256, 3, true, ACTV_SPLIT_ON_C_O, false},
                          Case{8, 6, 5, 8, 3, false, ACTV_NO_SPLIT, true}, Case{4, 21, 10, 4, 3, false, ACTV_NO_SPLIT, true}}) {
        ConvLayer l(c.Ci, c.Xi, c.Yi, c.Co, c.K);
        l.out.flags.format = c.sliced_out ? 1 : 0;
        l.op.super_op.layer.flags.is_incremental = c.incremental ? 1 : 0;
        for (int coproc = 0; coproc < 2; coproc++) {
            kesu_hal_op_req req{};
            req.alloc_coproc_mem = (uint16_t)coproc;
            const HAL_RESULT gr = kesu_hal_conv_op_get_mem(l.conv(), KESU_HAL_CONVOLUTION_SUPER, &req);
            ASSERT_EQ(gr, HAL_SUCCESS);
            req.static_mem_size += KESU_HAL_OP_RECORD_RESERVE;
            LowMem mem(req.static_mem_size);
            kesu_hal_cfg op{};
            ASSERT_EQ(kesu_hal_conv_op_init(&op, l.conv(), KESU_HAL_CONVOLUTION_SUPER, mem.p, &req, nullptr), HAL_SUCCESS)
                << (int)c.split;
            const auto *info = static_cast<const Conv_info_t *>(op.op_list->op_info);
            const uint8_t split = (info->flags & CONV_INFO_SPLIT_INFO_PRESENT)
                                      ? reinterpret_cast<const Conv_split_info_legacy *>(info + 1)->conv_split_type
                                      : (uint8_t)ACTV_NO_SPLIT;
            EXPECT_EQ(split, c.split);
            // Sizing covers the widest gap before the incremental rows,
            // which the carve meets only where the records start off a
            // boundary: a shorter region may still hold them.
            if (c.incremental) continue;
            kesu_hal_op_req shorter = req;
            shorter.static_mem_size -= 8;
            LowMem mem2(shorter.static_mem_size);
            kesu_hal_cfg op2{};
            HAL_RESULT r2;
            out_of([&] { r2 = kesu_hal_conv_op_init(&op2, l.conv(), KESU_HAL_CONVOLUTION_SUPER, mem2.p, &shorter, nullptr); });
            EXPECT_NE(r2, HAL_SUCCESS) << "split " << (int)c.split << " coproc " << coproc;
        }
    }
}

// The rows that pass through the process scratch when a layer's rows are not
// densely packed: 4 input channels over 21 columns make rows of 84 bytes at a
// stride of 88, 3 output channels over 19 columns rows of 57 at a stride of
// 64. Each copy moves exactly its rows and refuses, copying nothing, a copy
// that would pass the end of its destination or of its source.
TEST_F(ConvConfigurator, RowCopiesStayInsideBothBuffers) {
    ConvLayer l(4, 21, 10, 3, 3);
    Built b;
    ASSERT_EQ(b.build(l, KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
    kesu_hal_client_op_list_legacy *e = b.h->op_list;
    Conv_info_t *info = conv_info_of(e);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->flags & CONV_INFO_IN_BUF_NEED_ALIGN);
    ASSERT_TRUE(info->flags & CONV_INFO_OUT_BUF_NEED_ALIGN);
    const Conv_row_align_info_legacy *a = conv_align_info_of(info);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->in_row_size, 84u);
    EXPECT_EQ(8u * a->in_row_stride, 88u);
    EXPECT_EQ(a->out_row_size, 57u);
    EXPECT_EQ(8u * a->out_row_stride, 64u);
    EXPECT_EQ(a->in_client_bytes, 4u * 21 * 10);
    EXPECT_EQ(a->out_client_bytes, 3u * 19 * 8);

    // Output: scratch rows 64 bytes apart to client rows 57 bytes apart.
    const uint32_t rows = a->Yo, row = 57, room = 3 * 19 * 8;
    std::vector<uint8_t> src((size_t)rows * 64);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7 + 1);
    std::vector<uint8_t> dst(room + 64, 0xEE);
    ASSERT_EQ(copy_conv_out_buffers(e, dst.data(), 0, src.data(), src.size(), info, (uint16_t)rows), HAL_SUCCESS);
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < row; x++) ASSERT_EQ(dst[y * row + x], src[y * 64 + x]) << y << " " << x;
    for (size_t i = room; i < dst.size(); i++) ASSERT_EQ(dst[i], 0xEE) << i;

    struct Refusal {
        const char *name;
        uint64_t dst_offset, src_room;
    };
    for (const Refusal &r : {Refusal{"one row further on", row, src.size()}, Refusal{"one byte further on", 1, src.size()},
                             Refusal{"a source one byte short", 0, (rows - 1) * 64ull + row - 1}}) {
        std::fill(dst.begin(), dst.end(), 0xEE);
        HAL_RESULT res;
        const std::string text =
            out_of([&] { res = copy_conv_out_buffers(e, dst.data(), r.dst_offset, src.data(), r.src_room, info, (uint16_t)rows); });
        EXPECT_EQ(res, HAL_MEMORY_BOUND_ERROR) << r.name;
        EXPECT_NE(text.find("Layer 0: output copy of 8 rows of 57 bytes"), std::string::npos) << r.name << ": " << text;
        EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), (long)dst.size()) << r.name;
    }

    // Input: client rows 84 bytes apart to scratch rows 88 bytes apart; the
    // scratch must hold (Yi - 1) strides and a row.
    uint8_t *in = static_cast<uint8_t *>(l.in.data);
    for (uint32_t i = 0; i < 4 * 21 * 10; i++) in[i] = (uint8_t)(i * 5 + 3);
    const uint32_t need = a->in_scratch_offset + 9 * 88 + 84;
    std::vector<uint8_t> scratch(need + 64, 0xEE);
    ASSERT_EQ(align_conv_buffers(nullptr, e, scratch.data(), need, info), HAL_SUCCESS);
    for (uint32_t y = 0; y < 10; y++)
        for (uint32_t x = 0; x < 84; x++) ASSERT_EQ(scratch[a->in_scratch_offset + y * 88 + x], in[y * 84 + x]);
    for (size_t i = need; i < scratch.size(); i++) ASSERT_EQ(scratch[i], 0xEE) << i;
    std::fill(scratch.begin(), scratch.end(), 0xEE);
    HAL_RESULT res;
    const std::string text = out_of([&] { res = align_conv_buffers(nullptr, e, scratch.data(), need - 1, info); });
    EXPECT_EQ(res, HAL_MEMORY_BOUND_ERROR);
    EXPECT_NE(text.find("Layer 0: input alignment of 10 rows of 84 bytes"), std::string::npos) << text;
    EXPECT_EQ(std::count(scratch.begin(), scratch.end(), 0xEE), (long)scratch.size());
}

}  // namespace
}  // namespace hal_legacy::v6_test
