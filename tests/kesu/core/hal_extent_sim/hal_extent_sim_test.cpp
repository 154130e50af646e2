// The offline HAL's extents of convolution-family, softmax and layer-norm
// nodes against the simulated core: each operand gets exactly the span the HAL
// computes, between guard bands; the core's transfers of the node (input,
// weights, biases and scales, output) must stay inside those spans and reach
// their last byte. A span one byte short would let the accelerator past a
// buffer the HAL accepted; one byte long would refuse a buffer that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "guard_band_harness.h"
#include "kesu_core_operand_io.h"
#include "kesu_cv_op.h"
#include "kesu_conv_read.h"
#include "kesu_elementwise_op.h"
#include "kesu_hal_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"
#include "ops_test_util.h"

namespace {

using opt::Node;

const char *const kNames[KESU_HAL_NUM_BUFS] = {"input", "weight", "output", "bias", "post-processing"};

struct Case {
    const char *name;
    u32 type;
    u32 in_bits, wgt_bits, out_bits;
    std::function<void(Node &)> setup;
};

// Every access lies in one operand's span; each span's last byte is touched.
void expect_spans_exact(const gb::Harness &h, const std::vector<const gb::Region *> &regions) {
    for (const auto &a : h.port.log) {
        bool inside = false;
        for (const gb::Region *r : regions) inside = inside || r->contains(a.addr, a.bytes);
        EXPECT_TRUE(inside) << (a.write ? "write" : "read") << " of " << a.bytes << " bytes outside every span";
    }
    for (const gb::Region *r : regions) {
        SCOPED_TRACE(r->name());
        if (r->size() == 0) continue;
        const u8 *hi = nullptr;
        for (const auto &a : h.port.log)
            if (r->contains(a.addr, a.bytes) && (hi == nullptr || a.addr + a.bytes > hi)) hi = a.addr + a.bytes;
        ASSERT_NE(hi, nullptr) << "a span of " << r->size() << " bytes, nothing touched";
        EXPECT_EQ(size_t(hi - r->base()), r->size()) << "the last byte touched";
        EXPECT_TRUE(r->guards_intact());
    }
}

// Every byte of the grid the HAL counts as stored by the node (what the
// output check takes as written) is written by the core's write-back.
// Returns whether the node has such a grid.
bool expect_grid_written(const gb::Harness &h, const gb::Region &out, const Kesu_HW_Config_V6 *cfg) {
    kesu_hal_byte_grid g;
    if (!kesu_hal_node_out_grid(cfg, &g)) return false;
    std::vector<bool> written(out.size(), false);
    for (const auto &a : h.port.log)
        if (a.write && out.contains(a.addr, a.bytes))
            for (size_t k = 0; k < a.bytes; k++) written[size_t(a.addr - out.base()) + k] = true;
    uint64_t unwritten = 0, first = UINT64_MAX;
    for (uint64_t z = 0; z < g.count[2]; z++)
        for (uint64_t y = 0; y < g.count[1]; y++)
            for (uint64_t x = 0; x < g.count[0]; x++)
                for (uint64_t b = 0; b < g.piece; b++) {
                    const uint64_t at = g.first + x * g.stride[0] + y * g.stride[1] + z * g.stride[2] + b;
                    if (at < written.size() && written[at]) continue;
                    unwritten++;
                    first = std::min(first, at);
                }
    EXPECT_EQ(unwritten, 0u) << "grid bytes the core never writes, the first at " << first;
    return true;
}

// `exact`: each span is what the core moves. Otherwise (compressed streams,
// whose length depends on the data) every transfer stays inside the spans and
// each span holds at least the core's footprint of its operand.
// `process`: the operator computes before the write-back (a strided scaling
// node keeps every s-th scaled sample there).
// `expected`: the write-back's result; a node that fails writes nothing.
void run_case(const Case &c, uint64_t seed, bool exact = true, bool process = false,
              Kesu_RESULT expected = KESU_SUCCESS) {
    SCOPED_TRACE(c.name);
    Node n(c.type, c.in_bits, true, c.wgt_bits, true, c.out_bits, true);
    c.setup(n);
    kesu_hal_buf_span s;
    ASSERT_EQ(kesu_hal_node_spans(&n.cfg, &s), HAL_SUCCESS);
    if (!exact) {
        tensor_sizes_bytes_t sz;
        ASSERT_EQ(Kesu_Util::opMemSizes(&n.cfg, &sz, nullptr), 0);
        EXPECT_GE(s.span[KESU_HAL_BUF_IN], sz.inSize);
        EXPECT_GE(s.span[KESU_HAL_BUF_OUT], sz.outSize);
        EXPECT_GE(s.span[KESU_HAL_BUF_WGT], sz.wgtSize);
    }
    gb::Harness h(seed);
    std::vector<const gb::Region *> regions;
    uint64_t addr[KESU_HAL_NUM_BUFS] = {};
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
        gb::Region &r = h.add(kNames[b], s.span[b]);
        regions.push_back(&r);
        addr[b] = r.addr();
    }
    ASSERT_EQ(hw_cfg_set_in_addr(&n.cfg, addr[KESU_HAL_BUF_IN]), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_addr(&n.cfg, addr[KESU_HAL_BUF_OUT]), HAL_SUCCESS);
    if (addr[KESU_HAL_BUF_WGT]) {
        ASSERT_EQ(hw_cfg_set_wgt_addr(&n.cfg, addr[KESU_HAL_BUF_WGT]), HAL_SUCCESS);
    }
    if (addr[KESU_HAL_BUF_BIAS]) {
        ASSERT_EQ(hw_cfg_set_bias_addr(&n.cfg, addr[KESU_HAL_BUF_BIAS]), HAL_SUCCESS);
    }
    if (addr[KESU_HAL_BUF_PP]) {
        ASSERT_EQ(hw_cfg_set_pp_buf_addr(&n.cfg, addr[KESU_HAL_BUF_PP]), HAL_SUCCESS);
    }
    // A compressed input holds whole streams (zero bytes: each a super-frame
    // of 32 zeros); a stream that ends before its plain bytes fails the node.
    if (kesu_cfg_field_get_bits(&n.cfg, KESU_CFG_act_decmprs_en) != 0) {
        const gb::Region &in = *regions[KESU_HAL_BUF_IN];
        if (in.size() != 0) std::fill(in.base(), in.base() + in.size(), u8{0});
    }
    const u16 fifo[64] = {};
    Kesu_CoreOperandIO io(h.port, fifo);
    std::unique_ptr<Kesu_Operator> op;
    std::vector<u8> in_stage, wgt_stage, out_stage;
    if (hw_cfg_is_conv_op_type(&n.cfg)) {
        std::unique_ptr<Kesu_Conv_Op> conv = kesu_make_conv_family_op(n.ptr());
        in_stage.assign(kesu_conv_input_staging_size(*conv) + 64, 0);
        out_stage.assign(Kesu_Util::get_conv_local_output_size(conv.get()) + 64, 0x11);
        op = std::move(conv);
    } else {
        auto ew = std::make_unique<Kesu_Elementwise_Op>(n.ptr());
        in_stage.assign(Kesu_CoreOperandIO::elem_input_size(*ew) + 64, 0);
        out_stage.assign(Kesu_CoreOperandIO::elem_output_size(*ew) + 64, 0x11);
        op = std::move(ew);
    }
    wgt_stage.assign(Kesu_Interface::getWgtSize(op.get(), true) + op->m_wgt_tcm_offset + 64, 0);
    std::vector<u8> bias_stage(Kesu_Interface::getBiasSize(op.get()) + op->m_bias_tcm_offset + 4096, 0);
    std::vector<u8> bn_stage(bias_stage.size(), 0);
    ASSERT_EQ(io.read_input(*op, in_stage.data()), KESU_SUCCESS);
    ASSERT_EQ(io.read_weights(*op, wgt_stage.data()), KESU_SUCCESS);
    ASSERT_EQ(io.read_bias_scales(*op, bias_stage.data(), bn_stage.data()), KESU_SUCCESS);
    if (process) {
        ASSERT_EQ(op->Process(in_stage.data(), wgt_stage.data() + op->m_wgt_tcm_offset, out_stage.data()),
                  KESU_SUCCESS);
    }
    // The job runner pools inline in the post-processing, which flips and
    // rotations skip.
    if (c.type != CV_FLIP_OP && c.type != CV_ROTATION_OP) {
        ASSERT_EQ(op->inline_pooling(out_stage.data()), KESU_SUCCESS);
    }
    ASSERT_EQ(io.write_output(*op, out_stage.data()), expected);
    if (expected != KESU_SUCCESS) {
        for (const auto &a : h.port.log) EXPECT_FALSE(a.write) << "a write of " << a.bytes << " bytes";
        return;
    }
    expect_grid_written(h, *regions[KESU_HAL_BUF_OUT], &n.cfg);
    if (exact) {
        expect_spans_exact(h, regions);
        return;
    }
    std::vector<std::pair<const gb::Region *, bool>> within;
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) within.push_back({regions[b], b == KESU_HAL_BUF_OUT});
    h.expect_within(within);
}

// A convolution of a 10 x 6 input of 16 8-bit channels, 3 x 3 kernels with a
// pixel of padding, 16 output channels, weight rows back to back; `more`
// changes it.
std::function<void(Node &)> conv(std::function<void(Node &)> more = nullptr) {
    return [more](Node &n) {
        n.set(KESU_CFG_in_x, 9).set(KESU_CFG_in_y, 5).set(KESU_CFG_in_channels, 3);
        n.set(KESU_CFG_kernel_x, 2).set(KESU_CFG_kernel_y, 2).set(KESU_CFG_num_kernels, 1).set(KESU_CFG_wgt_channels, 3);
        n.set(KESU_CFG_conv_padding_l_val, 1).set(KESU_CFG_conv_padding_r_val, 1);
        n.set(KESU_CFG_conv_padding_t_val, 1).set(KESU_CFG_conv_padding_b_val, 1);
        n.set(KESU_CFG_weight_interleave_dis, 1).set(KESU_CFG_chan_slice_stride_in, 10).set(KESU_CFG_row_stride_in, 20);
        n.set(KESU_CFG_chan_slice_stride_out, 10).set(KESU_CFG_row_stride_out, 20);
        if (more) more(n);
    };
}

TEST(HalExtentOnSimCores, ConvolutionFamilySpansAreTheBytesTransferred) {
    const Case cases[] = {
        {"sliced input and output, bias", CONV_OP, 8, 8, 8, conv([](Node &n) { n.set(KESU_CFG_bias_en, 1); })},
        {"interleaved input, front skip, circular rows", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_no_channel_slicing_in, 1).set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_row_stride_in, 22);
             n.set(KESU_CFG_activ_circ_buf_rows_delta, 2).set(KESU_CFG_curr_row_idx_in, 7);
         })},
        {"fewer input channels than a slice, front skip", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 6).set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_row_stride_in, 0);
         })},
        {"channel-first output, front skip, circular rows", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_channel_first_out_en, 1).set(KESU_CFG_front_skip_mode_out, 1).set(KESU_CFG_row_stride_out, 0);
             n.set(KESU_CFG_out_circ_buf_rows_delta, 1).set(KESU_CFG_curr_row_idx_out, 6);
         })},
        {"interleaved weights a group stride apart", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_weight_interleave_dis, 0).set(KESU_CFG_row_stride_wgt, 10);
         })},
        {"4-bit weights, padded kernel rows, strided", CONV_OP, 8, 4, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 6).set(KESU_CFG_row_stride_in, 0).set(KESU_CFG_row_stride_wgt, 2);
         })},
        {"16-bit input and output in slices of 4", CONV_OP, 16, 8, 16, conv([](Node &n) {
             n.set(KESU_CFG_chan_slice_stride_in, 10).set(KESU_CFG_row_stride_in, 40);
             n.set(KESU_CFG_chan_slice_stride_out, 10).set(KESU_CFG_row_stride_out, 40);
         })},
        {"2 x 2 inline pooling", CONV_OP, 8, 8, 8, conv([](Node &n) { n.set(KESU_CFG_inline_pooling_mode, 3); })},
        {"stride 2, padded output channels", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1).set(KESU_CFG_num_kernels, 2).set(KESU_CFG_co_m_padding, 4);
             n.set(KESU_CFG_chan_slice_stride_out, 5).set(KESU_CFG_row_stride_out, 15).set(KESU_CFG_bias_en, 1);
             n.set(KESU_CFG_BN_Scaling_mode, 1);
         })},
        {"max pool 2 x 2, stride 2", MAXPOOL_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_kernel_x, 1).set(KESU_CFG_kernel_y, 1).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
             n.set(KESU_CFG_conv_padding_l_val, 0).set(KESU_CFG_conv_padding_r_val, 0);
             n.set(KESU_CFG_conv_padding_t_val, 0).set(KESU_CFG_conv_padding_b_val, 0);
             n.set(KESU_CFG_chan_slice_stride_out, 5).set(KESU_CFG_row_stride_out, 10);
         })},
        {"transposed convolution, stride 2", TRANS_CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
             n.set(KESU_CFG_chan_slice_stride_out, 20).set(KESU_CFG_row_stride_out, 40);
         })},
        {"scaling along x", CV_SCALING_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 7).set(KESU_CFG_scale_Xo_Yo, 15).set(KESU_CFG_row_stride_wgt, 4);
             n.set(KESU_CFG_chan_slice_stride_out, 20).set(KESU_CFG_row_stride_out, 20);
         })},
        {"scaling along y", CV_SCALING_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 7).set(KESU_CFG_scale_Xo_Yo, 11).set(KESU_CFG_CV_cfg_param, 1);
             n.set(KESU_CFG_row_stride_wgt, 4);
             n.set(KESU_CFG_chan_slice_stride_out, 20).set(KESU_CFG_row_stride_out, 20);
         })},
    };
    uint64_t seed = 1;
    for (const Case &c : cases) run_case(c, seed++);
}

// A flip or rotation node of `chans` 8-bit channels (1, 2, 3, 4 or 8, the
// counts the core runs), `x` x `y` pixels, vision mode `mode`, interleaved
// input, channel-first output, no padding; `more` changes it.
std::function<void(Node &)> vision(u32 chans, u32 x, u32 y, u32 mode, std::function<void(Node &)> more = nullptr) {
    return [=](Node &n) {
        n.set(KESU_CFG_in_x, x - 1).set(KESU_CFG_in_y, y - 1);
        n.set(KESU_CFG_in_channels, chans > 4 ? chans / 4 - 1 : 2 * chans - 2);
        n.set(KESU_CFG_num_kernels, 0).set(KESU_CFG_no_channel_slicing_in, 1).set(KESU_CFG_channel_first_out_en, 1);
        n.set(KESU_CFG_weight_interleave_dis, 1).set(KESU_CFG_CV_cfg_param, mode);
        if (chans < 8) n.set(KESU_CFG_co_m_padding, 8 - chans).set(KESU_CFG_force_slice_mode, chans > 1 ? 1 : 0);
        if (more) more(n);
    };
}

// Flips and rotations run their kernel: the output the core writes is the
// span, the whole image (inline pooling is post-processing, which these
// nodes skip), after the output front skip the core takes. A one-channel
// flip outside force-slice mode sets that skip itself: a left-right flip
// brings the input row with its front skip up to a multiple of 16 bytes (up
// to 15 bytes at the output's start, whatever front_skip_mode_out says), a
// top-bottom flip skips the input's front skip.
TEST(HalExtentOnSimCores, FlipAndRotationSpansAreTheBytesTheKernelWrites) {
    auto strided = [](u32 in_stride, u32 out_stride, std::function<void(Node &)> more = nullptr) {
        return [=](Node &n) {
            n.set(KESU_CFG_row_stride_in, in_stride).set(KESU_CFG_row_stride_out, out_stride);
            if (more) more(n);
        };
    };
    const Case cases[] = {
        {"flip, 8 channels", CV_FLIP_OP, 8, 8, 8, vision(8, 10, 6, 1, strided(10, 10))},
        {"flip, 8 channels, output in one slice, rows back to back", CV_FLIP_OP, 8, 8, 8,
         vision(8, 10, 6, 3, [](Node &n) { n.set(KESU_CFG_channel_first_out_en, 0); })},
        {"flip, 4 channels, force-slice mode, front skip out", CV_FLIP_OP, 8, 8, 8,
         vision(4, 5, 3, 1, [](Node &n) { n.set(KESU_CFG_front_skip_mode_out, 1); })},
        {"rotation, 8 channels", CV_ROTATION_OP, 8, 8, 8, vision(8, 10, 6, 0, strided(10, 6))},
        {"rotation, 3 channels", CV_ROTATION_OP, 8, 8, 8, vision(3, 7, 2, 1)},
        {"rotation, one channel", CV_ROTATION_OP, 8, 8, 8, vision(1, 17, 3, 0)},
        {"flip, 8 channels, inline pooling 2 x 2", CV_FLIP_OP, 8, 8, 8,
         vision(8, 6, 4, 1, [](Node &n) { n.set(KESU_CFG_inline_pooling_mode, 3); })},
        {"flip, 8 channels, inline pooling 2 x 1", CV_FLIP_OP, 8, 8, 8,
         vision(8, 6, 4, 0, [](Node &n) { n.set(KESU_CFG_inline_pooling_mode, 1); })},
        {"rotation, 8 channels, inline pooling 1 x 2", CV_ROTATION_OP, 8, 8, 8,
         vision(8, 6, 4, 0, [](Node &n) { n.set(KESU_CFG_inline_pooling_mode, 2); })},
        {"one-channel left-right flip, 1 x 1", CV_FLIP_OP, 8, 8, 8, vision(1, 1, 1, 1)},
        {"one-channel left-right flip, 5 x 1", CV_FLIP_OP, 8, 8, 8, vision(1, 5, 1, 1)},
        {"one-channel left-right flip, 20 x 1", CV_FLIP_OP, 8, 8, 8, vision(1, 20, 1, 3)},
        {"one-channel left-right flip, 16 x 2, front skip out", CV_FLIP_OP, 8, 8, 8,
         vision(1, 16, 2, 1, [](Node &n) { n.set(KESU_CFG_front_skip_mode_out, 1); })},
        {"one-channel left-right flip, 24 x 6, rows 32 bytes apart", CV_FLIP_OP, 8, 8, 8,
         vision(1, 24, 6, 3, strided(4, 4))},
        {"one-channel left-right flip, 17 x 3, front skip 3", CV_FLIP_OP, 8, 8, 8,
         vision(1, 17, 3, 1, [](Node &n) { n.set(KESU_CFG_front_skip_cnt_in, 3); })},
        {"one-channel left-right flip of 4-bit data, 6 x 3", CV_FLIP_OP, 4, 8, 4, vision(1, 6, 3, 1)},
        {"one-channel left-right flip of 4-bit data, 10 x 2, front skip 2", CV_FLIP_OP, 4, 8, 4,
         vision(1, 10, 2, 3, [](Node &n) { n.set(KESU_CFG_front_skip_cnt_in, 1); })},
        {"one-channel top-bottom flip, front skip 5", CV_FLIP_OP, 8, 8, 8,
         vision(1, 9, 4, 2, [](Node &n) {
             n.set(KESU_CFG_front_skip_cnt_in, 5).set(KESU_CFG_front_skip_mode_out, 1);
         })},
        {"one-channel copy, front skip out", CV_FLIP_OP, 8, 8, 8,
         vision(1, 9, 4, 0, [](Node &n) { n.set(KESU_CFG_front_skip_mode_out, 1); })},
        {"one-channel left-right flip, force-slice mode", CV_FLIP_OP, 8, 8, 8,
         vision(1, 5, 3, 1, [](Node &n) { n.set(KESU_CFG_force_slice_mode, 1); })},
    };
    uint64_t seed = 100;
    for (const Case &c : cases) run_case(c, seed++, true, true);
}

// Compressed activations and packed rows: the core stages the compressed
// input's footprint and writes compressed or packed output rows inside the
// output's footprint; the HAL's spans hold both. The output stages hold
// incompressible bytes, so the compressed outputs are laid out with room for
// their streams' worst case: a slice of 80 bytes may take 87, a row of two
// such slices packed 165, a pooled row of two 40-byte slices packed 87.
TEST(HalExtentOnSimCores, CompressedAndPackedConvolutionFormsStayInsideTheirSpans) {
    const Case cases[] = {
        {"compressed input, one stream of interleaved channels", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_packed_row_rd, 1).set(KESU_CFG_no_channel_slicing_in, 1);
         })},
        {"compressed input, a stream per row of slices", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_act_decmprs_en, 1);
         })},
        {"compressed input, fewer channels than a slice, packed", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 6).set(KESU_CFG_row_stride_in, 0);
             n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_packed_row_rd, 1);
         })},
        {"compressed input, one slice, front skip, packed", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_channels, 7).set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_row_stride_in, 22);
             n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_packed_row_rd, 1);
         })},
        {"compressed output in slices", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_chan_slice_stride_out, 11).set(KESU_CFG_row_stride_out, 22);
         })},
        {"compressed output, packed slices", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1).set(KESU_CFG_row_stride_out, 21);
         })},
        {"compressed output in slices, one row, no row stride", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_in_y, 0).set(KESU_CFG_conv_padding_t_val, 0).set(KESU_CFG_conv_padding_b_val, 0);
             n.set(KESU_CFG_kernel_y, 0).set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_chan_slice_stride_out, 11);
             n.set(KESU_CFG_row_stride_out, 0);
         })},
        {"compressed output, channel-first, packed, rows back to back", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1).set(KESU_CFG_channel_first_out_en, 1);
             n.set(KESU_CFG_row_stride_out, 0);
         })},
        {"compressed output, one slice, packed", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_num_kernels, 0).set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1);
         })},
        {"packed output rows, uncompressed", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_packed_row_wr, 1).set(KESU_CFG_chan_slice_stride_out, 11).set(KESU_CFG_row_stride_out, 22);
         })},
        {"max pool, compressed input and output", MAXPOOL_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_kernel_x, 1).set(KESU_CFG_kernel_y, 1).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
             n.set(KESU_CFG_conv_padding_l_val, 0).set(KESU_CFG_conv_padding_r_val, 0);
             n.set(KESU_CFG_conv_padding_t_val, 0).set(KESU_CFG_conv_padding_b_val, 0);
             n.set(KESU_CFG_chan_slice_stride_out, 5).set(KESU_CFG_row_stride_out, 11);
             n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1);
         })},
    };
    uint64_t seed = 200;
    for (const Case &c : cases) run_case(c, seed++, false);
}

// Streams laid out back to back, as plain rows would be: an incompressible
// stream runs into the place of the next one (or past the output), and the
// node fails instead of reporting an output whose streams were cut short.
TEST(HalExtentOnSimCores, CompressedStreamsWithoutRoomFailTheNode) {
    const Case cases[] = {
        {"slices back to back", CONV_OP, 8, 8, 8, conv([](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1); })},
        {"packed slices, rows back to back", CONV_OP, 8, 8, 8, conv([](Node &n) {
             n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1);
         })},
    };
    uint64_t seed = 250;
    opt::StdoutCapture cap;
    for (const Case &c : cases) run_case(c, seed++, false, false, KESU_FAIL);
    EXPECT_NE(cap.text().find("needs more than its 80 bytes of room"), std::string::npos) << cap.text();
}

// The scaling kernel table is read as 64 stored bytes whenever the weights
// are not decoded: a node staging only its stated weight size (weights
// without a row stride, or compression mode 3, stating fewer than 64 bytes)
// left the reader running past the staged copy. The core's weight footprint
// is the region the reader must stay in.
TEST(HalExtentOnSimCores, ScalingKernelTableIsStagedWhole) {
    struct Row {
        u32 mode, stride, stated;
        u32 footprint;  // weight bytes staged
    };
    const Row rows[] = {
        {0, 0, 10, 64}, {0, 0, 0, 64}, {0, 0, 100, 100}, {0, 4, 10, 64}, {3, 0, 10, 64}, {3, 4, 80, 80},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << ", row stride " << r.stride << ", stated " << r.stated);
        Node n(CV_SCALING_OP, 8, true, 8, true, 8, true);
        conv([&](Node &m) {
            m.set(KESU_CFG_in_channels, 7).set(KESU_CFG_scale_Xo_Yo, 15).set(KESU_CFG_row_stride_wgt, r.stride);
            m.set(KESU_CFG_wgt_compress_mode, r.mode).set(KESU_CFG_weightMatrixSize, r.stated);
        })(n);
        tensor_sizes_bytes_t sz;
        ASSERT_EQ(Kesu_Util::opMemSizes(&n.cfg, &sz, nullptr), 0);
        EXPECT_EQ(sz.wgtSize, r.footprint);
        // The reader, given a staged copy of exactly the footprint.
        gb::Harness h(7);
        gb::Region &w = h.add("weight", sz.wgtSize);
        ASSERT_EQ(hw_cfg_set_wgt_addr(&n.cfg, w.addr()), HAL_SUCCESS);
        const u16 fifo[64] = {};
        Kesu_CoreOperandIO io(h.port, fifo);
        std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(n.ptr());
        std::vector<u8> stage(Kesu_Interface::getWgtSize(op.get(), true) + op->m_wgt_tcm_offset + 64, 0);
        ASSERT_EQ(io.read_weights(*op, stage.data()), KESU_SUCCESS);
        h.expect_within({{&w, false}});
        // And the HAL's reach holds it.
        kesu_hal_buf_span s;
        ASSERT_EQ(kesu_hal_node_spans(&n.cfg, &s), HAL_SUCCESS);
        EXPECT_GE(s.span[KESU_HAL_BUF_WGT], sz.wgtSize);
    }
}

// Strided scaling nodes: the kept samples (every s-th, at least one), then
// any inline pooling, written as the plain output rows.
TEST(HalExtentOnSimCores, StridedScalingSpansAreTheBytesTransferred) {
    auto scaling = [](u32 mode, u32 sx, u32 sy, u32 pool) {
        return conv([=](Node &n) {
            n.set(KESU_CFG_in_channels, 7).set(KESU_CFG_scale_Xo_Yo, 15).set(KESU_CFG_CV_cfg_param, mode);
            n.set(KESU_CFG_row_stride_wgt, 4).set(KESU_CFG_stride_x, sx).set(KESU_CFG_stride_y, sy);
            n.set(KESU_CFG_inline_pooling_mode, pool);
            n.set(KESU_CFG_chan_slice_stride_out, 20).set(KESU_CFG_row_stride_out, 20);
        });
    };
    const Case cases[] = {
        {"along x, stride 2 in y", CV_SCALING_OP, 8, 8, 8, scaling(0, 0, 1, 0)},
        {"along x, stride 3 in x and 2 in y", CV_SCALING_OP, 8, 8, 8, scaling(0, 2, 1, 0)},
        {"along y, stride 2 in x, 2 x 2 inline pooling", CV_SCALING_OP, 8, 8, 8, scaling(1, 1, 0, 3)},
        {"along y, stride 4 in y", CV_SCALING_OP, 8, 8, 8, scaling(1, 0, 3, 0)},
        {"along x, inline pooling in y only", CV_SCALING_OP, 8, 8, 8, scaling(0, 0, 0, 2)},
    };
    uint64_t seed = 300;
    for (const Case &c : cases) run_case(c, seed++, true, true);
}

// A scaling mode above 1 has no reach the HAL models (the kernel scales by
// the mode's low bit, the output extent follows the whole value): the node
// stays uncovered and binding refuses its op rather than giving it a wrong one.
TEST(HalExtentOnSimCores, ScalingModeAboveOneIsLeftUncovered) {
    Node n(CV_SCALING_OP, 8, true, 8, true, 8, true);
    conv([](Node &m) { m.set(KESU_CFG_in_channels, 7).set(KESU_CFG_CV_cfg_param, 2); })(n);
    kesu_hal_buf_span s;
    EXPECT_EQ(kesu_hal_node_spans(&n.cfg, &s), HAL_UNSUPPORTED_FEATURE);
}

// Rows of N x K 8-bit values `stride` bytes apart, read as the input and
// written as the output; layer norm reads beta and gamma per column.
std::function<void(Node &)> smln(bool layernorm, u32 N, u32 K, u32 s_in, u32 s_out, bool beta_gamma) {
    return [=](Node &n) {
        n.dims(N, 2, K);
        EXPECT_EQ(hw_cfg_set_in_row_stride(&n.cfg, &s_in), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_out_row_stride(&n.cfg, &s_out), HAL_SUCCESS);
        n.set(layernorm ? KESU_CFG_Layer_norm_en : KESU_CFG_softmax_en, 1).set(KESU_CFG_elementwise_const_enable, 1);
        if (beta_gamma) n.set(KESU_CFG_bias_en, 1).set(KESU_CFG_BN_Scaling_mode, 1);
    };
}

TEST(HalExtentOnSimCores, SoftmaxAndLayerNormSpansAreTheBytesTransferred) {
    const Case cases[] = {
        {"softmax rows", ELEMENTWISE_ADD, 8, 8, 8, smln(false, 4, 32, 48, 64, false)},
        {"softmax 16-bit rows back to back", ELEMENTWISE_ADD, 16, 16, 16, smln(false, 3, 16, 0, 0, false)},
        {"layer norm with beta and gamma", ELEMENTWISE_ADD, 8, 8, 8, smln(true, 4, 32, 32, 32, true)},
    };
    uint64_t seed = 100;
    for (const Case &c : cases) run_case(c, seed++);
}

// An element-wise node computes only the samples its input skip counts keep
// (the front and back counts leave out samples at both ends of every row)
// and stores them at their place in the row: the bytes the HAL counts as
// written are exactly those the core's write-back stores, not the whole rows
// it stages. Rows of 32 samples, 48 bytes apart at 8 bits (96 at 16), and a
// constant second operand.
TEST(HalExtentOnSimCores, ElementwiseSkipCountsStoreOnlyTheKeptSamples) {
    const struct {
        const char *name;
        u32 type, bits, front, back;
        uint64_t first, piece;  // the kept bytes of a row, by hand
    } cases[] = {
        {"8-bit add, front 1, back 2", ELEMENTWISE_ADD, 8, 1, 2, 1, 29},
        {"8-bit max, back 1", ELEMENTWISE_MAX, 8, 0, 1, 0, 31},
        {"16-bit sub, front 2, back 1", ELEMENTWISE_SUB, 16, 2, 1, 4, 58},
    };
    uint64_t seed = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.type, c.bits, true, c.bits, true, c.bits, true);
        n.dims(3, 2, 32).set(KESU_CFG_row_stride_in, 6 * c.bits / 8).set(KESU_CFG_row_stride_out, 6 * c.bits / 8);
        n.set(KESU_CFG_front_skip_cnt_in, c.front).set(KESU_CFG_back_skip_cnt_in, c.back);
        n.set(KESU_CFG_elementwise_const_enable, 1);
        kesu_hal_byte_grid g;
        ASSERT_TRUE(kesu_hal_node_out_grid(&n.cfg, &g));
        EXPECT_EQ(g.first, c.first);
        EXPECT_EQ(g.piece, c.piece);
        EXPECT_EQ(g.count[0], 3u);
        EXPECT_EQ(g.stride[0], 6u * c.bits);
        kesu_hal_buf_span s;
        ASSERT_EQ(kesu_hal_node_spans(&n.cfg, &s), HAL_SUCCESS);
        Kesu_Elementwise_Op op(n.ptr());
        gb::Harness h(seed++);
        gb::Region &out = h.add("output", s.span[KESU_HAL_BUF_OUT]);
        op.outputBuf = out.base();
        const u16 fifo[64] = {};
        Kesu_CoreOperandIO io(h.port, fifo);
        std::vector<u8> local(Kesu_CoreOperandIO::elem_output_size(op) + 64, 0x5A);
        ASSERT_EQ(io.write_output(op, local.data()), KESU_SUCCESS);
        std::vector<bool> written(out.size(), false);
        for (const auto &a : h.port.log) {
            ASSERT_TRUE(a.write && out.contains(a.addr, a.bytes));
            for (size_t k = 0; k < a.bytes; k++) written[size_t(a.addr - out.base()) + k] = true;
        }
        for (uint64_t at = 0; at < out.size(); at++) {
            const uint64_t row = at / g.stride[0], in_row = at % g.stride[0];
            const bool in_grid = row < g.count[0] && in_row >= g.first && in_row < g.first + g.piece;
            EXPECT_EQ(written[at], in_grid) << "byte " << at;
        }
        EXPECT_TRUE(out.guards_intact());
    }
}

// The node walker hands the core copies of exactly each operand's footprint.
// An element-wise write-back whose rows reach past the output's (here the
// record changed after the operator was decoded: rows 64 bytes apart against
// a footprint of two rows back to back) fails the node with the memory-bound
// error, and nothing is written outside the copy.
TEST(HalExtentOnSimCores, ElementwiseRowsPastTheStagedOutputFailTheNode) {
    Node n(ELEMENTWISE_ADD, 8, true, 8, true, 8, true);
    n.dims(2, 2, 32).set(KESU_CFG_row_stride_out, 8).set(KESU_CFG_out_cmprs_en, 1);
    Kesu_Elementwise_Op op(n.ptr());
    ASSERT_EQ(op.row_stride_out, 64u);
    n.set(KESU_CFG_row_stride_out, 0);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(&n.cfg, &sz, nullptr), 0);
    ASSERT_EQ(sz.outSize, 64u);  // two rows of 32 bytes, back to back
    gb::Harness h(11);
    gb::Region &out = h.add("output", sz.outSize);
    op.outputBuf = out.base();
    const u16 fifo[64] = {};
    Kesu_CoreOperandIO io(h.port, fifo);
    io.set_staged_copies(true);
    std::vector<u8> local(Kesu_CoreOperandIO::elem_output_size(op) + 64, 0x5A);
    opt::StdoutCapture cap;
    EXPECT_EQ(io.write_output(op, local.data()), KESU_MEMORY_BOUND_ERROR);
    EXPECT_NE(cap.text().find("output extends past its footprint"), std::string::npos) << cap.text();
    for (const auto &a : h.port.log) EXPECT_TRUE(out.contains(a.addr, a.bytes)) << a.bytes << " bytes outside";
    EXPECT_TRUE(out.guards_intact());
}

}  // namespace
