// Node geometry, TCM footprints, buffer sizes, linkability and loopback rules.
#include <gtest/gtest.h>

#include <cstring>

#include "hal_test_util.h"
#include "kesu_hw_cfg_rules.h"

namespace {

// Builds hardware node configurations from chained setters and checks them, table by table,
// against hand-worked geometry, sizes, link decisions and loop-back decisions. Each test makes its
// nodes from this builder, which starts from an initialised configuration of the given operation
// type with 8-bit input, output and weights, then overrides what the case needs. Copies are
// independent, so a variant is made by copying a base node and changing one or two fields. The raw
// configuration then goes to the rule functions, and outputs are often preloaded with marker
// values to show whether a call wrote to them.
struct Cfg {
    Kesu_HW_Config_V6 c{};
    explicit Cfg(uint32_t type) {
        kesu_hw_cfg_init(&c, 1);
        set(KESU_CFG_operationType, type);
        hw_cfg_set_in_bw(&c, 8, 1);
        hw_cfg_set_out_bw(&c, 8, 1);
        hw_cfg_set_wgt_bw(&c, 8, 1);
    }
    // Takes the code the field stores, not the natural quantity; the helpers below convert from
    // sizes, so a test that calls this directly must pass the code itself, such as 1 for a stride
    // of 2.
    Cfg &set(kesu_cfg_field f, int64_t v) {
        kesu_cfg_field_set(&c, f, v);
        return *this;
    }
    // N rows, M weight rows, K row length (natural units) of a matrix node.
    Cfg &nmk(uint32_t n, uint32_t m, uint32_t k) { return set(KESU_CFG_N, n).set(KESU_CFG_M, m / 2).set(KESU_CFG_K, k / 2); }
    // Input plane and channel code of a convolution-family node.
    Cfg &plane(uint32_t w, uint32_t h, uint32_t ch_code) {
        // Sizes are stored minus one, so a width of 10 becomes 9, and zero must not be passed
        // because the unsigned subtraction would wrap. The channel code goes in unchanged: 7
        // stands for 32 channels.
        return set(KESU_CFG_in_x, w - 1).set(KESU_CFG_in_y, h - 1).set(KESU_CFG_in_channels, ch_code);
    }
    // Kernel sizes and the kernel count are stored minus one, the count in groups of 8: an
    // argument of 4 is stored as 3 and gives 32 kernels.
    Cfg &kernel(uint32_t kx, uint32_t ky, uint32_t groups_of_8) {
        return set(KESU_CFG_kernel_x, kx - 1).set(KESU_CFG_kernel_y, ky - 1).set(KESU_CFG_num_kernels, groups_of_8 - 1);
    }
    // The order is left, right, top, bottom, and unlike the sizes these values are stored without
    // subtracting one.
    Cfg &pads(uint32_t l, uint32_t r, uint32_t t, uint32_t b) {
        return set(KESU_CFG_conv_padding_l_val, l)
            .set(KESU_CFG_conv_padding_r_val, r)
            .set(KESU_CFG_conv_padding_t_val, t)
            .set(KESU_CFG_conv_padding_b_val, b);
    }
    // The order is input, output, weight. It replaces the 8-bit widths set by the constructor, so
    // only nodes with other widths need it.
    Cfg &bits(uint32_t in, uint32_t out, uint32_t wgt) {
        hw_cfg_set_in_bw(&c, in, 1);
        hw_cfg_set_out_bw(&c, out, 1);
        hw_cfg_set_wgt_bw(&c, wgt, 1);
        return *this;
    }
    uint32_t get(kesu_cfg_field f) const { return kesu_cfg_field_get_bits(&c, f); }
};

TEST(NodeGeometry, OutputDimensionTable) {
    // Here pad is the sum of both sides. A plain output is (in + pad - dilated kernel) / stride +
    // 1, rounded down before the pool shift: 10 + 2 - 3 = 9, and at stride 2 that gives 4 + 1 = 5.
    // The dilated kernel is k + (k - 1) * (dil - 1), so 3 at dilation 2 spans 5. A zero or
    // negative stride, or a kernel wider than the padded input, must give 0 and an error.
    struct {
        int32_t in, k, s, pad, dil;
        uint8_t shift, transposed;
        uint32_t expect;
        const char *err;
    } cases[] = {
        {10, 3, 1, 2, 1, 0, 0, 10, nullptr},
        {10, 3, 2, 2, 1, 0, 0, 5, nullptr},
        {10, 3, 1, 2, 2, 0, 0, 8, nullptr},  // dilated kernel 5
        {10, 3, 1, 2, 1, 1, 0, 5, nullptr},  // pool shift
        {4, 3, 2, 2, 1, 0, 1, 7, nullptr},   // zero-inserted 7, + 2 - 2
        {10, 3, 0, 2, 1, 0, 0, 0, "ERR Convolution output size is invalid"},
        {2, 5, 1, 0, 1, 0, 0, 0, "ERR Convolution output size is invalid"},
        {4, 3, -1, 2, 1, 0, 1, 0, "ERR Transpose convolution output size is invalid"},
        {1, 5, 1, 0, 2, 0, 1, 0, "ERR Transpose convolution output size is invalid"},
        {2048, 64, 1, 62, 16, 0, 0, 2048 + 62 - (64 + 63 * 15) + 1, nullptr},
    };
    for (const auto &c : cases) {
        // The marker 99 matches no expected size, so a result of 0 can only have come from the
        // call.
        uint32_t out = 99;
        const std::string text =
            capture_stdout([&] { out = kesu_hal_get_conv_out_dim(c.in, c.k, c.s, c.pad, c.dil, c.shift, c.transposed); });
        EXPECT_EQ(out, c.expect) << c.in << " " << c.k << " " << c.s;
        // A rejected size prints exactly one error line, and a valid one prints nothing at all.
        if (c.err) {
            EXPECT_EQ(count_err_lines(text), 1);
            EXPECT_NE(text.find(c.err), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(NodeGeometry, OutputPlaneTable) {
    struct Case {
        const char *name;
        Cfg cfg;
        uint16_t w, h;
    };
    // The plane stays 10 x 10 before pooling, as 10 + 2 - 3 + 1 = 10, so any halving comes from
    // the mode alone: bit 0 halves the width and bit 1 the height.
    auto conv = [](uint32_t mode) {
        Cfg c(CONV_OP);
        c.plane(10, 10, 7).kernel(3, 3, 1).pads(1, 1, 1, 1).set(KESU_CFG_inline_pooling_mode, mode);
        return c;
    };
    Cfg rot(CV_ROTATION_OP);
    rot.plane(20, 10, 0);
    Cfg scale0(CV_SCALING_OP);
    // The target size is stored minus one, so 6 asks for 7 samples. The second field picks the
    // axis, 0 for width and 1 for height, and the other axis keeps its input size.
    scale0.plane(20, 10, 0).set(KESU_CFG_scale_Xo_Yo, 6).set(KESU_CFG_CV_cfg_param, 0);
    Cfg scale1(CV_SCALING_OP);
    scale1.plane(20, 10, 0).set(KESU_CFG_scale_Xo_Yo, 6).set(KESU_CFG_CV_cfg_param, 1);
    Cfg direct(DIRECT_POST_PROC_OP);
    direct.plane(33, 7, 0);
    Cfg global(MAXPOOL_OP);
    // The 2 x 2 kernel is there to be ignored: in global mode the window covers the whole 9 x 5
    // plane and leaves one sample.
    global.plane(9, 5, 7).kernel(2, 2, 1).set(KESU_CFG_global_pooling_mode, 1);
    Cfg strided(CONV_OP);
    // Stride code 1 means a stride of 2: (11 - 3) / 2 + 1 = 5 wide and (9 - 3) / 2 + 1 = 4 high.
    strided.plane(11, 9, 7).kernel(3, 3, 1).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
    Cfg trans(TRANS_CONV_OP);
    // Padding only left and right tells the axes apart: both grow from 4 to 7 by zero insertion,
    // then the width is 7 + 2 - 2 = 7 and the height 7 + 0 - 2 = 5.
    trans.plane(4, 4, 7).kernel(3, 3, 1).pads(1, 1, 0, 0).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
    const Case cases[] = {
        {"no inline pooling", conv(0), 10, 10},
        {"inline pooling halves the width", conv(1), 5, 10},
        {"inline pooling mode 2 halves only the height", conv(2), 10, 5},
        {"inline pooling both", conv(3), 5, 5},
        {"rotation swaps", rot, 10, 20},
        {"scaling of the width", scale0, 7, 10},
        {"scaling of the height", scale1, 20, 7},
        {"direct post-processing keeps the input", direct, 33, 7},
        {"global pool spans the input", global, 1, 1},
        {"stride 2", strided, 5, 4},
        {"transposed", trans, 7, 5},  // zero-inserted 7 + padding - 2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t w = 0, h = 0;
        EXPECT_EQ(kesu_hal_get_conv_out_X_Y(&c.cfg.c, &w, &h), HAL_SUCCESS);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    Cfg scale2(CV_SCALING_OP);
    scale2.plane(20, 10, 0).set(KESU_CFG_CV_cfg_param, 2);
    // An axis selector of 2 names neither width nor height, so both outputs must keep their marker
    // values.
    uint16_t w = 0xBEEF, h = 0xBEEF;
    kesu_hal_get_CV_out_X_Y(&scale2.c, &w, &h);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(h, 0xBEEF);
}

TEST(NodeGeometry, ChannelsAndDecodedParameters) {
    // Codes normally mean (code + 1) * 4 channels, so 1 gives 8 and 511 gives 2048. Codes 0 and
    // 510 are exceptions that give 1 and 256, counts the rule would not produce for them.
    EXPECT_EQ(kesu_hal_decode_in_channels(0), 1u);
    EXPECT_EQ(kesu_hal_decode_in_channels(510), 256u);
    EXPECT_EQ(kesu_hal_decode_in_channels(1), 8u);
    EXPECT_EQ(kesu_hal_decode_in_channels(511), 2048u);
    Cfg conv(CONV_OP);
    conv.plane(12, 6, 7).kernel(3, 5, 4).pads(1, 2, 0, 3).set(KESU_CFG_stride_x, 1).set(KESU_CFG_num_kernels_grp, 1);
    EXPECT_EQ(kesu_hal_get_conv_out_channels(&conv.c), 32u);
    // The channel padding is taken off the kernel count: 4 groups of 8 are 32, less 5 leaves 27.
    conv.set(KESU_CFG_co_m_padding, 5);
    EXPECT_EQ(kesu_hal_get_conv_out_channels(&conv.c), 27u);
    Cfg pool(AVGPOOL_OP);
    // Pooling keeps its input channel count, here (3 + 1) * 4 = 16, instead of taking it from the
    // kernel count.
    pool.plane(4, 4, 3);
    EXPECT_EQ(kesu_hal_get_conv_out_channels(&pool.c), 16u);

    conv_user_inputs_t p{};
    // This marker must survive the update, which shows that the reserved member is left alone.
    p.reserved = 0x1234;
    EXPECT_EQ(kesu_hw_cfg_update_conv_params(&conv.c, &p), HAL_SUCCESS);
    EXPECT_EQ(p.in_ch, 32);
    EXPECT_EQ(p.in_x, 12);
    EXPECT_EQ(p.in_y, 6);
    EXPECT_EQ(p.kx, 3);
    EXPECT_EQ(p.ky, 5);
    EXPECT_EQ(p.s_x, 2);
    EXPECT_EQ(p.s_y, 1);
    EXPECT_EQ(p.ko, 27);
    // Group code 1 means two groups, so each kernel sees 32 / 2 = 16 input channels.
    EXPECT_EQ(p.k_ch, 16);
    EXPECT_EQ(p.pad_x_r, 2);
    EXPECT_EQ(p.pad_y_b, 3);
    EXPECT_EQ(p.pooling_en, 0);
    EXPECT_EQ(p.reserved, 0x1234);
    // The same structure is reused on purpose: the pooling flag and kernel depth left by the
    // convolution must be overwritten.
    EXPECT_EQ(kesu_hw_cfg_update_conv_params(&pool.c, &p), HAL_SUCCESS);
    EXPECT_EQ(p.pooling_en, 1);
    EXPECT_EQ(p.k_ch, 1);
}

TEST(NodeGeometry, TcmFootprintTable) {
    // Size is groups times height times row bytes. Heights round up to an even number (3 to 4, 1
    // to 2) and rows to 16 bytes. With a left padding of 1 at 8 bits, a row is (16 + 1) * 8 = 136,
    // rounded to 144, and 144 * 4 = 576.
    struct {
        uint32_t w, h, ch, bits, pad;
        uint64_t expect;
    } cases[] = {
        {16, 3, 8, 8, 0, 512},   // one group of 8, rows of 128, height 4
        {16, 3, 8, 8, 1, 576},   // odd left padding: 136 rounded to 144
        {16, 3, 12, 8, 0, 512},  // 12 channels count as one group
        {16, 3, 4, 8, 0, 256},   // fewer than a group: rows of 64
        {3, 1, 3, 8, 0, 32},     // rows of 9 bytes rounded to 16
        {16, 2, 8, 16, 0, 512},  // groups of 4 at 8 bytes per pixel
        {16, 2, 8, 4, 0, 128},
        {4, 1, 8, 32, 0, 256},
        {65535, 65535, 2048, 32, 0, 256ull * 65536 * 2097120},  // past 2^32
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_conv_activation_in_HW_TCM_size(c.w, c.h, c.ch, c.bits, c.pad), c.expect) << c.w << "x" << c.h;
}

TEST(NodeSizes, BufferSizeTable) {
    struct Case {
        const char *name;
        Cfg cfg;
        uint64_t in, out, wgt, bias, bn;
    };
    Cfg gemm(GEMM_V2_OP);
    // With N 8, M 16 and K 32, input is N * K = 256, output N * M = 128, weights M * K = 512 and
    // bias 4 bytes for each of the 16 weight rows.
    gemm.nmk(8, 16, 32);
    Cfg gemm_pp = gemm;
    gemm_pp.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_biasAddr, 100);
    Cfg gemm_cmp = gemm;
    // For compressed weights the size is read from the configuration, here 333, because M * K no
    // longer describes the buffer.
    gemm_cmp.set(KESU_CFG_wgt_compress_mode, 2).set(KESU_CFG_weightMatrixSize, 333);
    Cfg add(ELEMENTWISE_ADD);
    add.nmk(4, 4, 64).bits(8, 16, 8);
    Cfg add_const = add;
    add_const.set(KESU_CFG_elementwise_const_enable, 1);
    Cfg add_bias = add;
    add_bias.set(KESU_CFG_bias_en, 1);
    Cfg rwdp(ROW_WISE_DOT_PRODUCT);
    rwdp.nmk(4, 6, 8);
    Cfg conv(CONV_OP);
    conv.plane(10, 10, 7).kernel(3, 3, 1).pads(1, 1, 1, 1);
    Cfg dw(CONV_DEPTHWISE_OP);
    // Each depthwise kernel covers a single channel, so the weights are 3 * 3 * 32 bytes, while
    // the bias still holds 4 bytes for each of the 32 outputs.
    dw.plane(10, 10, 7).kernel(3, 3, 4).pads(1, 1, 1, 1);
    Cfg pool(MAXPOOL_OP);
    pool.plane(10, 10, 7).kernel(2, 2, 1).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
    Cfg direct(DIRECT_POST_PROC_OP);
    direct.plane(10, 1, 7);  // M shares its bits with the plane on this type
    // The field is read back after the plane is set because that write changes it. M is stored
    // halved, hence the factor 2, and each entry takes 4 bytes.
    const uint64_t direct_bias = 2ull * direct.get(KESU_CFG_M) * 4;
    // The largest convolution the fields hold: 2^36-byte input, output and weights.
    Cfg big(CONV_OP);
    // Input is 4096 * 2048 * 2048 * 4 bytes and weights 64 * 64 * 2048 * 2048 * 4, both 2^36, so
    // 32-bit arithmetic anywhere in the size functions would fail here.
    big.plane(4096, 2048, 511).kernel(64, 64, 256).bits(32, 32, 32).set(KESU_CFG_dilation_x, 0);
    big.pads(31, 31, 31, 31);
    const Case cases[] = {
        {"GEMM", gemm, 256, 128, 512, 64, 0},
        {"GEMM with a post-processing buffer", gemm_pp, 256, 128, 512, 64, 64},
        {"GEMM, compressed weights", gemm_cmp, 256, 128, 333, 64, 0},
        {"add, 8 to 16 bits", add, 256, 512, 256, 0, 0},
        {"add with a constant second operand", add_const, 256, 512, 0, 0, 0},
        {"add with bias", add_bias, 256, 512, 256, 16, 0},
        {"row-wise dot product", rwdp, 0, 0, 0, 24, 0},
        {"convolution", conv, 10 * 10 * 32, 8 * 10 * 10, 3 * 3 * 8 * 32, 32, 0},
        {"depthwise", dw, 10 * 10 * 32, 32 * 10 * 10, 3 * 3 * 32 * 1, 128, 0},
        {"max pool", pool, 10 * 10 * 32, 32 * 5 * 5, 0, 32, 0},
        {"direct post-processing", direct, 10 * 32, 10 * 32, 0, direct_bias, 0},
        {"largest convolution", big, 1ull << 36, 2048ull * (4096 + 62 - 64 + 1) * (2048 + 62 - 64 + 1) * 4,
         1ull << 36, 256 * 32, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hw_cfg_get_input_size(&c.cfg.c), c.in);
        EXPECT_EQ(hw_cfg_get_output_size(&c.cfg.c), c.out);
        EXPECT_EQ(hw_cfg_get_weight_size(&c.cfg.c), c.wgt);
        EXPECT_EQ(hw_cfg_get_bias_size(&c.cfg.c), c.bias);
        EXPECT_EQ(hw_cfg_get_bn_size(&c.cfg.c), c.bn);
    }
    // The largest 32-bit value must still convert. The 2^36-byte size must then fail with one
    // error line and leave the earlier result in place.
    uint32_t narrow = 7;
    EXPECT_EQ(kesu_hal_size_to_u32(UINT32_MAX, "input", &narrow), HAL_SUCCESS);
    EXPECT_EQ(narrow, UINT32_MAX);
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(kesu_hal_size_to_u32(hw_cfg_get_input_size(&big.c), "input", &narrow), HAL_FAIL);
    });
    EXPECT_EQ(count_err_lines(out), 1);
    EXPECT_EQ(narrow, UINT32_MAX);
}

TEST(NodeLinking, WithinOpTable) {
    // Without repeated weight reuse, a link needs a previous count of 0 or equal counts: 0 then 3
    // links, 2 then 3 does not. When only one side has the repeated-reuse flag, even equal counts
    // of 2 are refused.
    struct {
        uint8_t p_rpt, n_rpt, p_rwr, n_rwr, n_reuse;
        uint8_t expect;
    } cases[] = {
        {0, 0, 0, 0, 0, 1}, {0, 3, 0, 0, 0, 1}, {2, 2, 0, 0, 0, 1}, {2, 3, 0, 0, 0, 0},
        {2, 2, 1, 0, 0, 0},  // repeated weight reuse on the previous node alone
        {2, 3, 1, 1, 1, 1},  // the next node reuses them: linkable whatever the counts
        {0, 3, 0, 1, 1, 1}, {2, 3, 0, 1, 1, 0}, {2, 2, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        Cfg p(GEMM_V2_OP), n(GEMM_V2_OP);
        p.set(KESU_CFG_job_rpt_cnt, c.p_rpt).set(KESU_CFG_rpt_wgt_reuse, c.p_rwr);
        n.set(KESU_CFG_job_rpt_cnt, c.n_rpt).set(KESU_CFG_rpt_wgt_reuse, c.n_rwr).set(KESU_CFG_reuse_wgts, c.n_reuse);
        EXPECT_EQ(kesu_hw_is_job_within_op_linkable(&p.c, &n.c), c.expect)
            << int(c.p_rpt) << " " << int(c.n_rpt) << " " << int(c.p_rwr) << int(c.n_rwr) << int(c.n_reuse);
    }
    // Taken alone, a node links only with a repeat count of 0; a count of 1 is already enough to
    // refuse it.
    Cfg single(GEMM_V2_OP), repeated(GEMM_V2_OP);
    repeated.set(KESU_CFG_job_rpt_cnt, 1);
    EXPECT_EQ(kesu_hw_is_job_linkable(&single.c), 1);
    EXPECT_EQ(kesu_hw_is_job_linkable(&repeated.c), 0);
}

TEST(NodeLinking, NewRuleTable) {
    // Rows with 600 listed are past the 512 limit, so they link only through the exemption each
    // one tests. In the fourth row equal counts do not help, since the next node starts a new
    // list; it links because the list is not full-offload.
    struct {
        uint8_t p_lock, n_reuse, p_rpt, n_rpt, n_start, n_lock;
        uint32_t listed;
        uint8_t full, expect;
    } cases[] = {
        {1, 0, 0, 0, 0, 1, 600, 1, 1},  // the previous node holds the arbiter lock
        {0, 1, 0, 0, 0, 1, 600, 1, 1},  // the next node reuses weights
        {0, 0, 3, 3, 0, 1, 600, 1, 1},  // same repeat list
        {0, 0, 3, 3, 1, 0, 600, 0, 1},  // a new repeat list, list not full-offload
        {0, 0, 0, 0, 0, 1, 600, 0, 1},
        {0, 0, 0, 4, 0, 0, 507, 1, 1},  // 507 + 4 + 1 = 512
        {0, 0, 0, 4, 0, 1, 507, 1, 0},  // the next node holds the lock
        {0, 0, 0, 4, 0, 0, 508, 1, 0},  // past 512
    };
    for (const auto &c : cases) {
        Cfg p(GEMM_V2_OP), n(GEMM_V2_OP);
        p.set(KESU_CFG_arb_lock_en, c.p_lock).set(KESU_CFG_job_rpt_cnt, c.p_rpt);
        n.set(KESU_CFG_reuse_wgts, c.n_reuse)
            .set(KESU_CFG_job_rpt_cnt, c.n_rpt)
            .set(KESU_CFG_rpt_list_start, c.n_start)
            .set(KESU_CFG_arb_lock_en, c.n_lock);
        // The number already listed and the full-offload flag come from the caller, not from
        // either configuration.
        EXPECT_EQ(kesu_hw_is_job_within_op_linkable_new(&p.c, &n.c, c.listed, c.full), c.expect) << c.listed;
    }
}

TEST(NodeLoopback, DecisionTable) {
    constexpr uint64_t kBuf = 0x1000;
    struct Case {
        const char *name;
        Cfg p, c;
        int answer;  // -1: nothing written
        uint8_t format;
        HAL_RESULT result;
    };
    // Both nodes are taken by value, so the shared base nodes keep their addresses. Loop-back is
    // considered only when the producer writes the buffer its consumer reads, hence the common
    // address.
    auto link = [](Cfg p, Cfg c) {
        hw_cfg_set_out_addr(&p.c, kBuf);
        hw_cfg_set_in_addr(&c.c, kBuf);
        return std::make_pair(p, c);
    };
    Cfg gemm(GEMM_V2_OP);
    gemm.nmk(8, 16, 32);
    Cfg add(ELEMENTWISE_ADD);
    // K is 16 to match the 8 x 16 output of the GEMM above; the variant with K 32 below has the
    // same rows but another row length and is refused.
    add.nmk(8, 2, 16);
    Cfg gemm2(GEMM_V2_OP);
    gemm2.nmk(8, 4, 16);
    Cfg gemm_k(GEMM_V2_OP);
    gemm_k.nmk(8, 4, 32);
    Cfg sub(ELEMENTWISE_SUB);
    sub.nmk(8, 2, 16);
    Cfg conv_p(CONV_OP);
    conv_p.plane(10, 10, 7).kernel(3, 3, 4).pads(1, 1, 1, 1);
    Cfg conv_c(CONV_OP);
    conv_c.plane(10, 10, 7).kernel(3, 3, 1);
    Cfg conv_c_flag = conv_c;
    conv_c_flag.c.bytes[21] |= 0x10;
    Cfg conv_big(CONV_OP);
    conv_big.plane(200, 200, 7).kernel(3, 3, 1);
    Cfg conv_row(CONV_OP);  // 10 x 4 output of 8 channels
    // The output height of 4 must equal the 4 rows of the addition that consumes it as a matrix.
    conv_row.plane(10, 4, 7).kernel(1, 1, 1).set(KESU_CFG_row_stride_out, 128 / 8);
    Cfg add_row(ELEMENTWISE_ADD);
    add_row.nmk(4, 2, 16);
    Cfg conv_first = conv_row;
    conv_first.set(KESU_CFG_channel_first_out_en, 1);
    Cfg gemm_m2t(GEMM_V2_OP);
    // The output of 6 rows by 16 is read by the convolution as a plane 16 wide and 6 high, and
    // both nodes carry the same input row stride.
    gemm_m2t.nmk(6, 16, 32).set(KESU_CFG_row_stride_in, 4);
    Cfg conv_m2t(CONV_OP);
    conv_m2t.plane(16, 6, 7).kernel(1, 1, 1).set(KESU_CFG_row_stride_in, 4);
    Cfg rwdp(ROW_WISE_DOT_PRODUCT);
    rwdp.nmk(3, 2, 16);
    Cfg gemv(GEMV_V2_OP);
    gemv.nmk(8, 2, 16);
    Cfg dw(CONV_DEPTHWISE_OP);
    dw.plane(10, 10, 7);
    Cfg soft = add;
    soft.set(KESU_CFG_softmax_en, 1);
    Cfg repeated = gemm;
    repeated.set(KESU_CFG_job_rpt_cnt, 2);
    Cfg compressed = gemm;
    compressed.set(KESU_CFG_out_cmprs_en, 1);

    std::vector<Case> cases;
    // An answer of -1 stands for a pair that is turned away before a decision, leaving both the
    // answer and the producer untouched. The result defaults to success because only the
    // unsupported producer fails.
    auto add_case = [&](const char *name, std::pair<Cfg, Cfg> pc, int answer, uint8_t format,
                        HAL_RESULT r = HAL_SUCCESS) { cases.push_back({name, pc.first, pc.second, answer, format, r}); };
    add_case("GEMM into add of the same shape", link(gemm, add), 1, 1);
    add_case("GEMM into GEMM of the same shape", link(gemm, gemm2), 1, 0);
    add_case("GEMM into GEMM of another shape", link(gemm, gemm_k), 0, 0);
    add_case("add into subtract with the same K", link(add, sub), 1, 1);
    add_case("add into GEMM with the same K", link(add, gemm2), 1, 0);
    add_case("convolution into convolution that fits", link(conv_p, conv_c), 1, 0);
    add_case("convolution into convolution with byte 21 bit 4", link(conv_p, conv_c_flag), 1, 1);
    add_case("convolution into a consumer too large for the TCM", link(conv_p, conv_big), 0, 0);
    add_case("convolution into add, tensor to matrix", link(conv_row, add_row), 1, 1);
    add_case("channel-first convolution into add", link(conv_first, add_row), 0, 1);
    add_case("GEMM into convolution, matrix to tensor", link(gemm_m2t, conv_m2t), 1, 0);
    add_case("row-wise dot product into GEMV", link(rwdp, gemv), 1, 1);
    add_case("row-wise dot product into GEMM", link(rwdp, gemm2), 0, 0);
    auto other = link(gemm, add);
    // The producer still writes 0x1000 while the consumer now reads 0x2000, so the matching shapes
    // no longer matter.
    hw_cfg_set_in_addr(&other.second.c, 2 * kBuf);
    add_case("consumer reads another buffer", other, -1, 0);
    add_case("repeated producer", link(repeated, add), -1, 0);
    add_case("compressed output", link(compressed, add), -1, 0);
    add_case("softmax consumer", link(gemm, soft), -1, 0);
    add_case("depthwise producer is unsupported", link(dw, add), -1, 0, HAL_FAIL);
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the format before the snapshot makes a written 1 visible and gives the
        // comparison below a known start.
        c.p.set(KESU_CFG_loopback_format, 0);
        const Kesu_HW_Config_V6 before = c.p.c;
        uint8_t answer = 0xAA;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = hw_cfg_get_loopback_info(&c.p.c, &c.c.c, &answer, 1); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(count_err_lines(out), c.result == HAL_FAIL ? 1 : 0) << out;
        if (c.answer < 0) {
            EXPECT_EQ(answer, 0xAA);
            EXPECT_EQ(std::memcmp(before.bytes, c.p.c.bytes, 128), 0);
        } else {
            // A refusal can still write the format: the channel-first case answers 0 but leaves
            // format 1 in the producer.
            EXPECT_EQ(answer, c.answer);
            EXPECT_EQ(c.p.get(KESU_CFG_loopback_format), c.format);
        }
    }
}

TEST(NodeLoopback, CastChecksWriteTheProducerOnlyWithUpdate) {
    Cfg conv_row(CONV_OP);
    conv_row.plane(10, 4, 7).kernel(1, 1, 1).set(KESU_CFG_row_stride_out, 16);
    Cfg add_row(ELEMENTWISE_ADD);
    add_row.nmk(4, 2, 16);
    // The call without update has to come first, since the updating call sets the cast flag and
    // would hide an unwanted write.
    EXPECT_EQ(check_tensor2matrix_map(&conv_row.c, &add_row.c, 0), 1);
    EXPECT_EQ(conv_row.get(KESU_CFG_lb_format_cast_en), 0u);
    EXPECT_EQ(check_tensor2matrix_map(&conv_row.c, &add_row.c, 1), 1);
    EXPECT_EQ(conv_row.get(KESU_CFG_lb_format_cast_en), 1u);
    add_row.set(KESU_CFG_N, 5);  // rows differ from the producer's output height
    EXPECT_EQ(check_tensor2matrix_map(&conv_row.c, &add_row.c, 1), 0);

    Cfg gemm(GEMM_V2_OP);
    gemm.nmk(6, 16, 32).set(KESU_CFG_row_stride_in, 4);
    // For 4 and 32 bits the slice is 16 samples times the width in bytes, giving 8 and 64, but
    // 16-bit input keeps the same slice of 16 as 8-bit.
    struct {
        uint32_t bits;
        uint32_t slice;
    } widths[] = {{4, 16 * 4 / 8}, {8, 16}, {16, 16}, {32, 16 * 32 / 8}};
    for (const auto &w : widths) {
        Cfg conv(CONV_OP);
        conv.plane(16, 6, 1).kernel(1, 1, 1).set(KESU_CFG_row_stride_in, 4).bits(w.bits, 8, 8);
        // A fresh copy for each width keeps the slice size and cast flag written in one pass from
        // satisfying the checks of the next.
        Cfg p = gemm;
        EXPECT_EQ(check_matrix2tensor_map(&p.c, &conv.c, 1), 1) << w.bits;
        EXPECT_EQ(p.get(KESU_CFG_slice_size), w.slice) << w.bits;
        EXPECT_EQ(p.get(KESU_CFG_lb_format_cast_en), 1u);
    }
    Cfg conv(CONV_OP);
    conv.plane(16, 6, 7).kernel(1, 1, 1).set(KESU_CFG_row_stride_in, 8);
    EXPECT_EQ(check_matrix2tensor_map(&gemm.c, &conv.c, 1), 0);  // row strides differ
}

}  // namespace
