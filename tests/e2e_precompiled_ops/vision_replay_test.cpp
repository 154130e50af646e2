// Flip and rotation nodes of the precompiled path end to end: a model of one
// HW_JOB layer whose op is one flip or rotation node, as a compiler writes
// it, runs through the runtime, the new adaptor, the HAL, the driver and the
// simulated cores: two executions over output buffers pre-filled with a
// pattern, every port buffer of exactly its size with a canary behind it. The
// output must be the bytes of a plain reference of the node's operation (rows
// read in order or bottom-up, each mirrored or the image transposed, rows
// written in order or bottom-up). A node the core would run past its output,
// or refuse when it runs, is refused when the model is applied, before it runs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../support/vision_reference.h"
#include "conv_models.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hw_cfg_intf.h"
#include "replay.h"

namespace {

namespace mw = oru_model_writer;

constexpr uint32_t kLayerHwJob = 72, kLayerFlagOffload = 0x80, kLayerNoOp = 20;

// One node: a flip (CV_cfg_param `mode`: the low bit mirrors) or a rotation,
// rows read or written bottom-up, over C channels of W x H pixels.
struct VisionNode {
    uint32_t type;  // CV_FLIP_OP or CV_ROTATION_OP
    uint32_t mode;
    bool rd_reverse, wr_reverse;
    uint32_t C, W, H;
    // What a compiler sets for fewer channels than a slice: force-slice mode
    // (without it a one-channel mirror moves its output rows on).
    bool force_slice = true;
    uint32_t in_bits = 8;
    uint32_t inline_pooling = 0;
    std::string name() const
    {
        return std::string(type == CV_FLIP_OP ? "flip" : "rotation") + " mode " + std::to_string(mode) +
               (rd_reverse ? ", rows read reversed" : "") + (wr_reverse ? ", rows written reversed" : "") + ", " +
               std::to_string(C) + " channels, " + std::to_string(W) + " x " + std::to_string(H) +
               (force_slice ? "" : ", no force-slice mode");
    }
    vision_ref::Op op() const
    {
        return {type == CV_ROTATION_OP, type == CV_FLIP_OP && (mode & 1u), rd_reverse, wr_reverse};
    }
};

mw::HwCfgSpec node_cfg(const VisionNode &v)
{
    mw::HwCfgSpec c;
    c.op_type = v.type;
    c.in_bits = c.out_bits = v.in_bits;
    c.extra = [v](Kesu_HW_Config_V6 *cfg, uint32_t) {
        auto set = [cfg](kesu_cfg_field f, uint32_t x) { kesu_cfg_field_set(cfg, f, x); };
        set(KESU_CFG_in_x, v.W - 1);
        set(KESU_CFG_in_y, v.H - 1);
        set(KESU_CFG_in_channels, v.C > 4 && v.C % 4 == 0 ? v.C / 4 - 1 : 2 * v.C - 2);
        set(KESU_CFG_num_kernels, 0);
        set(KESU_CFG_kernel_x, 0);
        set(KESU_CFG_kernel_y, 0);
        set(KESU_CFG_stride_x, 0);
        set(KESU_CFG_stride_y, 0);
        set(KESU_CFG_dilation_x, 0);
        set(KESU_CFG_dilation_y, 0);
        set(KESU_CFG_no_channel_slicing_in, 1);
        set(KESU_CFG_channel_first_out_en, 1);
        set(KESU_CFG_weight_interleave_dis, 1);
        set(KESU_CFG_actv_sel, DISABLE_ACT);
        set(KESU_CFG_CV_cfg_param, v.mode);
        set(KESU_CFG_dma_rd_row_reverse, v.rd_reverse);
        set(KESU_CFG_dma_wr_row_reverse, v.wr_reverse);
        set(KESU_CFG_inline_pooling_mode, v.inline_pooling);
        if (v.C < 8) {
            set(KESU_CFG_co_m_padding, 8 - v.C);
            set(KESU_CFG_force_slice_mode, v.force_slice);
        }
    };
    return c;
}

// The model: input and output ports of exactly the image's bytes, one HW_JOB
// layer over the one node.
mw::ModelDesc vision_model(const VisionNode &v)
{
    using namespace convmodels;
    const bool turn = v.type == CV_ROTATION_OP;
    const uint32_t type = v.in_bits == 8 ? kS8 : kS16;
    Builder b;
    const int16_t x = b.port_in({1, (int32_t)v.C, (int32_t)v.H, (int32_t)v.W}, type);
    const int16_t out = b.port_out(
        {1, (int32_t)v.C, (int32_t)(turn ? v.W : v.H), (int32_t)(turn ? v.H : v.W)}, type);
    mw::ModelDesc d = legacy_diff::offload_form(b.finish(kLayerNoOp, {}, {x}, {out}));
    mw::HalOpSpec op;
    op.layer_type = turn ? KESU_HAL_CV_ROTATE : KESU_HAL_CV_FLIP;
    op.nodes_per_list = {1};
    op.records = {mw::encode_conv_meta(mw::ConvMeta{})};
    op.cfgs = {node_cfg(v)};
    mw::HalSpec hal;
    hal.ops.push_back(op);
    hal.voting = replay::voting_cycles();
    mw::LayerSpec &l = d.layers[0];
    l.type = kLayerHwJob;
    l.flags = kLayerFlagOffload;
    l.body = mw::hw_job_layer_body(hal, 0, kLayerNoOp);
    d.hal = hal;
    return d;
}

std::vector<uint8_t> image(const VisionNode &v, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> in((size_t)v.C * v.W * v.H * (v.in_bits / 8));
    for (auto &b : in) b = (uint8_t)g();
    return in;
}

// Runs the node's model twice and expects the reference's bytes.
void expect_reference(const VisionNode &v, uint32_t seed)
{
    SCOPED_TRACE(v.name());
    const std::vector<uint8_t> in = image(v, seed);
    const replay::Run r = replay::run(mw::write_model(vision_model(v)).bytes, {in}, 2);
    ASSERT_EQ(r.result, 0) << r.failed_call << "\n" << r.console;
    EXPECT_EQ(r.offloaded, 1u);
    EXPECT_EQ(r.past_writes, 0u);
    const std::vector<uint8_t> want = vision_ref::apply(v.op(), v.C, v.W, v.H, in);
    ASSERT_EQ(r.outputs.size(), 2u);
    for (size_t e = 0; e < r.outputs.size(); ++e) {
        const std::vector<uint8_t> &got = r.outputs[e];
        size_t first = 0;
        while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
        EXPECT_EQ(got, want) << "execution " << e << ": first differing byte " << first << " of " << want.size();
    }
}

// Every node mode (flip CV_cfg_param 0 to 3, rotation, rows read or written
// bottom-up) over 1, 2, 3, 4 and 8 channels and widths 1, 5, 16, 17, 20 and
// 300, each at two seeded heights of 1 to 12.
TEST(PrecompiledVision, FlipAndRotationNodesGiveTheReferenceBytes)
{
    struct Mode {
        uint32_t type, mode;
        bool rd, wr;
    };
    const Mode modes[] = {
        {CV_FLIP_OP, 0, false, false},     {CV_FLIP_OP, 1, false, false}, {CV_FLIP_OP, 2, false, true},
        {CV_FLIP_OP, 3, false, true},      {CV_FLIP_OP, 1, true, false},  {CV_FLIP_OP, 2, true, true},
        {CV_ROTATION_OP, 0, false, false}, {CV_ROTATION_OP, 0, true, false}, {CV_ROTATION_OP, 0, false, true},
        {CV_ROTATION_OP, 1, true, true},
    };
    const uint32_t chans[] = {1, 2, 3, 4, 8}, widths[] = {1, 5, 16, 17, 20, 300};
    std::mt19937 pick(88);
    uint32_t seed = 1;
    for (const Mode &m : modes)
        for (uint32_t C : chans)
            for (uint32_t W : widths) {
                for (int k = 0; k < 2; k++) {
                    const uint32_t H = 1 + pick() % 12;
                    expect_reference({m.type, m.mode, m.rd, m.wr, C, W, H}, seed++);
                    if (HasFailure()) return;
                }
            }
}

// One-channel mirrors written without force-slice mode: the core moves the
// output rows on by (16 - W mod 16) mod 16 bytes. Where that runs past the
// output tensor the model is refused when it is applied, with the layer's
// line; where it moves nothing (W a multiple of 16) the node runs.
TEST(PrecompiledVision, OneChannelMirrorsWritingPastTheirOutputAreRefusedAtApply)
{
    uint32_t seed = 50;
    for (uint32_t mode : {1u, 3u})
        for (uint32_t H : {1u, 2u, 3u, 5u})
            for (uint32_t W : {1u, 3u, 8u, 16u}) {
                VisionNode v{CV_FLIP_OP, mode, false, mode == 3, 1, W, H};
                v.force_slice = false;
                SCOPED_TRACE(v.name());
                if (W % 16 == 0) {
                    expect_reference(v, seed++);
                    continue;
                }
                const replay::Run r = replay::run(mw::write_model(vision_model(v)).bytes, {image(v, seed++)}, 2);
                EXPECT_NE(r.result, 0);
                EXPECT_EQ(r.failed_call, "oru_apply");
                const uint64_t skip = (16 - W % 16) % 16, stride = W + skip;
                const std::string line = "Layer 0 reaches " + std::to_string(skip + (H - 1) * stride + W) +
                                         " bytes into its output buffer of " + std::to_string(W * H) + " bytes";
                EXPECT_NE(r.console.find(line), std::string::npos) << r.console;
                EXPECT_EQ(r.past_writes, 0u);
            }
}

// What the core refuses when it runs a flip or rotation node, and inline
// pooling, which these nodes never do, are refused when the model is applied.
TEST(PrecompiledVision, NodesTheCoreRefusesAreRefusedAtApply)
{
    struct Case {
        VisionNode v;
        const char *line;
    };
    VisionNode pooled{CV_FLIP_OP, 1, false, false, 8, 6, 4};
    pooled.inline_pooling = 3;
    VisionNode wide{CV_FLIP_OP, 1, false, false, 8, 6, 4};
    wide.in_bits = 16;
    const Case cases[] = {
        {{CV_FLIP_OP, 1, false, false, 16, 6, 4}, "node 0 of operation type 15 has 16 input channels"},
        {{CV_ROTATION_OP, 0, false, false, 24, 6, 4}, "node 0 of operation type 17 has 24 input channels"},
        {wide, "node 0 of operation type 15 reads 16-bit samples"},
        {{CV_ROTATION_OP, 0, false, false, 1, 385, 2}, "node 0 rotates 385 columns; the core rotates at most 384"},
        {pooled, "node 0 of operation type 15 has inline_pooling_mode 3; flips and rotations pool nothing"},
    };
    uint32_t seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v.name());
        const replay::Run r = replay::run(mw::write_model(vision_model(c.v)).bytes, {image(c.v, seed++)}, 1);
        EXPECT_NE(r.result, 0);
        EXPECT_EQ(r.failed_call, "oru_apply");
        EXPECT_NE(r.console.find(c.line), std::string::npos) << r.console;
    }
}

}  // namespace
