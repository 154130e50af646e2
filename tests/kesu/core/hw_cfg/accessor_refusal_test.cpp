// Values the record cannot hold are refused: one "ERR " line, the right code, and
// the record left exactly as it was. Values at the edge of what fits are stored.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "accmem.h"
#include "kesu_hw_cfg_intf.h"

namespace {

using Setup = std::function<void(hw_cfg_t)>;
using Call = std::function<int(hw_cfg_t)>;

// Setup runs before the reference copy is taken, so what it writes belongs to the expected record;
// call is the one step that must leave no trace. A null setup means the case starts from the
// record as kesu_hw_cfg_init leaves it.
struct RefusalCase {
    const char *name;
    Setup setup;
    Call call;
    // Compared exactly with the return value, so a refusal with another nonzero code also fails.
    // ClientId64 is the row that expects HAL_HW_SPEC_VIOLATION where the others expect 1.
    int code;
    std::string output;  // exact console output ("" = only check that a line was printed)
};

// A failed ASSERT_EQ returns from this helper alone, not from the setup lambda or the test: the
// failure is recorded, but the rest of the setup still runs. Keep it void, as the fatal assertions
// need that.
void op(hw_cfg_t c, uint32_t t) { ASSERT_EQ(hw_cfg_set_op_type(c, t), HAL_SUCCESS); }

// Tail shared by the messages about alignment and field width. Rows whose message ends differently
// spell out the whole text, including its line breaks, because the comparison is exact.
const std::string kLoss = ". Cannot be encoded in CFG without data loss.\n";

// The lambdas are called after this function has returned, so they must not hold references to its
// locals. That is why above_4g goes in by value through [=], and why a value passed by pointer is
// a local of the lambda itself.
std::vector<RefusalCase> refusal_cases() {
    // 2^32 is the first address that needs a 33rd bit. It is also a multiple of 16, 32 and 64, so
    // it meets the alignment rule of each setter it is given to, and the range check alone can
    // refuse it.
    const uint64_t above_4g = 0x100000000ull;
    return {
        {"InAddrNotMultipleOf16", nullptr, [](hw_cfg_t c) { return hw_cfg_set_in_addr(c, 0x1008); }, 1,
         "ERR Invalid in_addr - not multiple of 16" + kLoss},
        {"OutAddrNotMultipleOf16", nullptr, [](hw_cfg_t c) { return hw_cfg_set_out_addr(c, 0x1004); }, 1,
         "ERR Invalid out_addr - not multiple of 16" + kLoss},
        {"WgtAddrNotMultipleOf16", nullptr, [](hw_cfg_t c) { return hw_cfg_set_wgt_addr(c, 0x1001); }, 1,
         "ERR Invalid wgt_addr - not multiple of 16" + kLoss},
        {"InAddrAbove4G", nullptr, [=](hw_cfg_t c) { return hw_cfg_set_in_addr(c, above_4g); }, 1, ""},
        {"WgtAddrAbove4G", nullptr, [=](hw_cfg_t c) { return hw_cfg_set_wgt_addr(c, above_4g + 0x100); }, 1, ""},
        {"BiasAddrNotMultipleOf32", nullptr, [](hw_cfg_t c) { return hw_cfg_set_bias_addr(c, 0x1010); }, 1,
         "ERR Invalid bias_addr - not multiple of 32" + kLoss},
        {"BiasAddrAbove4G", nullptr, [=](hw_cfg_t c) { return hw_cfg_set_bias_addr(c, above_4g); }, 1, ""},
        {"PpBufNotMultipleOf32", nullptr, [](hw_cfg_t c) { return hw_cfg_set_pp_buf_addr(c, 0x1010); }, 1,
         "ERR Invalid pp_buf address - not multiple of 32" + kLoss},
        {"PpBufAbove4G", nullptr, [=](hw_cfg_t c) { return hw_cfg_set_pp_buf_addr(c, above_4g); }, 1, ""},
        {"PpBufOffsetBeyond24Bits",
         [](hw_cfg_t c) { ASSERT_EQ(hw_cfg_set_bias_addr(c, 0x10000020), HAL_SUCCESS); },
         // 0x10000020 / 32 = 0x800001; offset 0 - 0x800001 = -8388609 units
         [](hw_cfg_t c) { return hw_cfg_set_pp_buf_addr(c, 0); }, 1,
         "ERR Batchnorm to bias offset requires more than 24 bits 0x10000020:0\n"},
        {"CoprocAddrNotMultipleOf32", nullptr, [](hw_cfg_t c) { return hw_cfg_set_coproc_addr(c, 16); }, 1,
         "ERR Invalid coproc_addr - not multiple of 32" + kLoss},
        {"NextCfgNotMultipleOf64", nullptr,
         [](hw_cfg_t c) {
             // 0x1020 is a multiple of 32 but not of 64 (0x1020 / 64 = 64.5), so it would pass as
             // a bias address and still has to fail here. The last argument, 0, marks a byte
             // address.
             const uint64_t a = 0x1020;
             return hw_cfg_set_nextCfg(c, &a, 0);
         },
         1, "ERR Invalid nextCfg address - not multiple of 64" + kLoss},
        {"NextCfgAbove4G", nullptr,
         [=](hw_cfg_t c) {
             const uint64_t a = above_4g;
             return hw_cfg_set_nextCfg(c, &a, 0);
         },
         1, ""},
        {"EncodedNextCfgBeyond26Bits", nullptr,
         [](hw_cfg_t c) {
             // With a last argument of 1 the value is already in 64-byte units, so no alignment
             // rule applies. 2^26 = 67108864 is one more than the largest 26-bit value, 0x3FFFFFF,
             // and the message prints it unscaled.
             const uint64_t a = 1u << 26;
             return hw_cfg_set_nextCfg(c, &a, 1);
         },
         1, "ERR Invalid nextCfg - 67108864 does not fit in 26 bits" + kLoss},
        {"SetNOnConv", [](hw_cfg_t c) { op(c, CONV_OP); }, [](hw_cfg_t c) { return hw_cfg_set_N(c, 4); }, 1,
         "ERR Cannot set N, M, K params for CONV op\n"},
        {"SetMOnPool", [](hw_cfg_t c) { op(c, MAXPOOL_OP); }, [](hw_cfg_t c) { return hw_cfg_set_M(c, 4); }, 1,
         "ERR Cannot set N, M, K params for CONV op\n"},
        {"SetKOnVisionScaling", [](hw_cfg_t c) { op(c, CV_SCALING_OP); },
         [](hw_cfg_t c) { return hw_cfg_set_K(c, 4); }, 1, "ERR Cannot set N, M, K params for CONV op\n"},
        {"OddMCheckedBeforeConv", [](hw_cfg_t c) { op(c, CONV_OP); }, [](hw_cfg_t c) { return hw_cfg_set_M(c, 5); },
         1, "ERR Invalid M - not multiple of 2" + kLoss},
        {"OddK", nullptr, [](hw_cfg_t c) { return hw_cfg_set_K(c, 7); }, 1, "ERR Invalid K - not multiple of 2" + kLoss},
        {"NBeyond10Bits", nullptr, [](hw_cfg_t c) { return hw_cfg_set_N(c, 1024); }, 1,
         "ERR Invalid N - 1024 does not fit in 10 bits" + kLoss},
        {"MBeyond12Bits", nullptr, [](hw_cfg_t c) { return hw_cfg_set_M(c, 8192); }, 1,
         "ERR Invalid M - 4096 does not fit in 12 bits" + kLoss},
        {"KBeyond15Bits", nullptr, [](hw_cfg_t c) { return hw_cfg_set_K(c, 65536); }, 1,
         "ERR Invalid K - 32768 does not fit in 15 bits" + kLoss},
        {"RowIdxBeyond9Bits", nullptr, [](hw_cfg_t c) { return hw_cfg_set_row_idx_in(c, 512); }, 1, ""},
        {"GemmInRowStrideNotMultipleOf16", [](hw_cfg_t c) { op(c, GEMM_V2_OP); },
         [](hw_cfg_t c) {
             // 24 is a multiple of 8 but not of 16, which a GEMM input stride has to be. The
             // message prints the stride in hexadecimal without a prefix: 24 appears as 18.
             const uint32_t s = 24;
             return hw_cfg_set_in_row_stride(c, &s);
         },
         1, "ERR Invalid input row stride 18\n\n"},
        {"ConvOutRowStrideNotMultipleOf8", [](hw_cfg_t c) { op(c, CONV_OP); },
         [](hw_cfg_t c) {
             // A convolution stride needs a multiple of 8 only, so the value has to miss that
             // smaller step: 12 does, and is printed in hexadecimal as c.
             const uint32_t s = 12;
             return hw_cfg_set_out_row_stride(c, &s);
         },
         1, "ERR Invalid output row stride c\n\n"},
        {"RowStrideBeyond18Bits", nullptr,
         [](hw_cfg_t c) {
             // Strides are stored in 8-byte units: 8 << 18 bytes are 2^18 = 262144 units, one more
             // than 18 bits hold. The value is a multiple of 16 too, so alignment cannot be the
             // reason for the refusal.
             const uint32_t s = 8u << 18;
             return hw_cfg_set_in_row_stride(c, &s);
         },
         1, ""},
        {"WgtRowStrideNotMultipleOf16", nullptr,
         [](hw_cfg_t c) {
             // 8 would do for an input or output stride of a convolution, but weight strides are
             // kept in 16-byte units, so half a unit would be lost.
             const uint32_t s = 8;
             return hw_cfg_set_wgt_row_stride(c, &s);
         },
         1, "ERR Invalid weight row stride 8\n\n"},
        {"SliceStrideNotMultipleOf8", nullptr,
         [](hw_cfg_t c) { return hw_cfg_set_conv_slice_strides(c, 64, 12); }, 1,
         "ERR Invalid slice_stride_in/slice_stride_out - not multiple of 8" + kLoss},
        {"WgtSizeBeyond24Bits", nullptr,
         [](hw_cfg_t c) {
             // The weight size is stored without scaling, so the limit is the plain field width:
             // 0xFFFFFF is the largest value, which the edge cases below store, and 1 << 24 is the
             // next one.
             const uint32_t s = 1u << 24;
             return hw_cfg_set_wgt_size(c, &s);
         },
         1, ""},
        {"OpTypeTwenty", nullptr, [](hw_cfg_t c) { return hw_cfg_set_op_type(c, 20); }, 1,
         "ERR Invalid operationType 20\n"},
        {"InWidthFive", nullptr, [](hw_cfg_t c) { return hw_cfg_set_in_bw(c, 5, 1); }, 1,
         "ERR  in_bit_width: 5 is not supported.\n"},
        {"OutWidthSeven", nullptr, [](hw_cfg_t c) { return hw_cfg_set_out_bw(c, 7, 0); }, 1,
         "ERR  out_bit_width: 7 is not supported.\n"},
        {"WgtWidthTwo", nullptr, [](hw_cfg_t c) { return hw_cfg_set_wgt_bw(c, 2, 0); }, 1,
         "ERR  wgt_bit_width: 2 is not supported.\n"},
        {"Wgt32OnMulWithout16BitInput",
         [](hw_cfg_t c) {
             op(c, ELEMENTWISE_MUL);
             // The input width decides this case. With 16-bit input the same 32-bit weight width
             // is accepted on a MUL node, so the setup has to fix the input at 8 bits.
             ASSERT_EQ(hw_cfg_set_in_bw(c, 8, 1), HAL_SUCCESS);
         },
         [](hw_cfg_t c) { return hw_cfg_set_wgt_bw(c, 32, 1); }, 1,
         "ERR  wgt_bit_width: 32 is not supported for MUL\n"},
        {"CuShift8With4BitWeights",
         [](hw_cfg_t c) {
             op(c, GEMM_V2_OP);
             // A shift of 8 is legal on GEMM with 8-bit weights; the 4-bit weights set here are
             // what make it illegal. The weight width must therefore be in the record before the
             // shift is set.
             ASSERT_EQ(hw_cfg_set_wgt_bw(c, 4, 1), HAL_SUCCESS);
         },
         [](hw_cfg_t c) { return hw_cfg_set_cu_r_shift_on(c, 8); }, 1, "ERR Invalid cu_shift 8\n"},
        {"CuShift7OnConv", [](hw_cfg_t c) { op(c, CONV_OP); },
         [](hw_cfg_t c) { return hw_cfg_set_cu_r_shift_on(c, 7); }, 1, "ERR Invalid cu_shift 7\n"},
        {"CuShift8OnElementwise", [](hw_cfg_t c) { op(c, ELEMENTWISE_ADD); },
         [](hw_cfg_t c) { return hw_cfg_set_cu_r_shift_on(c, 8); }, 1, "ERR Invalid cu_shift 8\n"},
        {"ClientId64", nullptr, [](hw_cfg_t c) { return hw_cfg_set_client_id(c, 64); }, HAL_HW_SPEC_VIOLATION,
         "ERR Client id [64] exceed range\n"},
        {"NodeId1024", nullptr, [](hw_cfg_t c) { return hw_cfg_set_node_id(c, 1024); }, 1,
         "ERR Invalid node_id 1024\n"},
        {"NodeIdWhoseLow16BitsFit", nullptr, [](hw_cfg_t c) { return hw_cfg_set_node_id(c, 0x10005); }, 1,
         "ERR Invalid node_id 65541\n"},
        {"FrontSkipOutOnGemm", [](hw_cfg_t c) { op(c, GEMV_V2_OP); },
         [](hw_cfg_t c) { return hw_cfg_set_front_skip_mode_out(c, 1); }, 1,
         "ERR hw_cfg_set_front_skip_mode_out: front_skip_mode_out for GEMM/RWDP is not supported\n"},
        {"FrontSkipOutOnRowWiseDot", [](hw_cfg_t c) { op(c, ROW_WISE_DOT_PRODUCT); },
         [](hw_cfg_t c) { return hw_cfg_set_front_skip_mode_out(c, 1); }, 1, ""},
        {"PaddingModeTwo", nullptr, [](hw_cfg_t c) { return hw_cfg_set_conv_padding_mode(c, 2); }, 1,
         "ERR invalid padding mode \n"},
        {"CompressionBfmcV1", nullptr,
         [](hw_cfg_t c) { return hw_cfg_set_wgt_compress_mode(c, BFMC_V1_COMPRESSION); }, 1,
         "ERR invalid weight compression type\n"},
        {"CompressionBfmcV2", nullptr,
         [](hw_cfg_t c) { return hw_cfg_set_wgt_compress_mode(c, BFMC_V2_COMPRESSION); }, 1, ""},
        {"OutputCompressionOnGemm", [](hw_cfg_t c) { op(c, GEMM_V2_OP); },
         [](hw_cfg_t c) { return hw_cfg_set_compression_params(c, 1, 1, 0, 0); }, 1,
         "ERR Output compression not supported for GEMM\n"},
        {"ActvStreamingWeightsBeyondTcm",
         [](hw_cfg_t c) {
             // The type goes in before the dimensions because hw_cfg_set_matrix_dims stores them
             // by operation type. While activations are streamed, the size limit is on the other
             // operand, the weights, so it is their width that the setup chooses.
             op(c, ELEMENTWISE_ADD);
             ASSERT_EQ(hw_cfg_set_wgt_bw(c, 16, 1), HAL_SUCCESS);
             hw_cfg_set_matrix_dims(c, 1000, 50, 0);  // 1000 x 50 x 2 bytes = 100000 > 98304
         },
         [](hw_cfg_t c) { return hw_cfg_set_elem_actv_str(c, 1); }, 1,
         "ERR Elementwise Activation Streaming: Weight Matrix exceeding TCM SIZE\n"},
        {"ActvStreaming4BitWeightsBeyondTcm",
         [](hw_cfg_t c) {
             // Half-byte samples have to be counted as such: 198 of them fill 99 bytes per row. A
             // K of 196 would give 1000 x 98 = 98000 bytes, which is within the limit, so 198 is
             // the first even K that exceeds it.
             op(c, ELEMENTWISE_ADD);
             ASSERT_EQ(hw_cfg_set_wgt_bw(c, 4, 1), HAL_SUCCESS);
             hw_cfg_set_matrix_dims(c, 1000, 198, 0);  // 1000 x 198 / 2 bytes = 99000 > 98304
         },
         [](hw_cfg_t c) { return hw_cfg_set_elem_actv_str(c, 1); }, 1, ""},
        {"WgtStreamingActivationsBeyondTcm",
         [](hw_cfg_t c) {
             // The mirror case: weights are streamed and the activations are measured, against a
             // limit half as large. The 50000 bytes here would have fitted the 98304 allowed for
             // weights, so using the wrong limit would show.
             op(c, ELEMENTWISE_ADD);
             ASSERT_EQ(hw_cfg_set_in_bw(c, 8, 1), HAL_SUCCESS);
             hw_cfg_set_matrix_dims(c, 1000, 50, 0);  // 50000 > 49152
         },
         [](hw_cfg_t c) { return hw_cfg_set_elem_wgt_str(c); }, 1,
         "ERR Elementwise Weight Streaming: Actv Matrix exceeding TCM SIZE\n"},
        {"InIncrNotMultipleOf16", nullptr,
         [](hw_cfg_t c) {
             const uint32_t v = 8;
             return hw_cfg_set_in_addr_incr(c, &v);
         },
         1, "ERR Invalid in_addr_incr - not multiple of 16" + kLoss},
        {"OutIncrBeyond20Bits", nullptr,
         [](hw_cfg_t c) {
             // Increments are stored in 16-byte units: 16 << 20 bytes are 2^20 = 1048576 units,
             // one too many for 20 bits. The message reports units, not the bytes passed in.
             const uint32_t v = 16u << 20;
             return hw_cfg_set_out_addr_incr(c, &v);
         },
         1, "ERR Invalid out_addr_incr - 1048576 does not fit in 20 bits" + kLoss},
        {"WgtIncrNotMultipleOf16", nullptr,
         [](hw_cfg_t c) {
             const uint32_t v = 24;
             return hw_cfg_set_wgt_addr_incr(c, &v);
         },
         1, "ERR Invalid wgt_addr_incr - not multiple of 16" + kLoss},
        {"BiasIncrNotMultipleOf32", nullptr,
         [](hw_cfg_t c) {
             // 16 satisfies the input, output and weight increments, but the bias increment counts
             // in units of 32 bytes.
             const uint32_t v = 16;
             return hw_cfg_set_bias_addr_incr(c, &v);
         },
         1, "ERR Invalid bias_addr_incr - not multiple of 32" + kLoss},
        {"CoprocIncrMultipleOf16Only", nullptr, [](hw_cfg_t c) { return hw_cfg_set_coproc_addr_incr(c, 48); }, 1,
         "ERR Invalid coproc_addr_incr - not multiple of 32" + kLoss},
        {"BnIncrThreeTimesBias",
         [](hw_cfg_t c) {
             // Without batch-norm scaling or a PReLU selector, hw_cfg_set_bn_addr_incr returns
             // success and changes nothing. The mode has to be on for the ratio to be checked at
             // all.
             kesu_cfg_field_set(c, KESU_CFG_BN_Scaling_mode, 1);
             const uint32_t b = 64;
             ASSERT_EQ(hw_cfg_set_bias_addr_incr(c, &b), HAL_SUCCESS);
         },
         [](hw_cfg_t c) {
             // 192 = 3 x 64 is a multiple of 32, so alignment is met and the ratio is the only
             // thing wrong. The record keeps a two-bit style code for the ratios 0, 1, 2 and 4,
             // none of which is 3.
             const uint32_t v = 192;
             return hw_cfg_set_bn_addr_incr(c, &v);
         },
         1, "ERR Invalid bn_addr_incr 192 - not 0, 1, 2 or 4 times bias_addr_incr 64" + kLoss},
        {"BnIncrHalfTheBias",
         [](hw_cfg_t c) {
             // The programmable PReLU selector is the other way to bring the batch-norm increment
             // into use; the scaling mode stays 0 in this case.
             kesu_cfg_field_set(c, KESU_CFG_actv_sel, PROG_PRELU);
             const uint32_t b = 64;
             ASSERT_EQ(hw_cfg_set_bias_addr_incr(c, &b), HAL_SUCCESS);
         },
         [](hw_cfg_t c) {
             // In integer arithmetic 32 / 64 is 0, which is itself a permitted ratio. A check of
             // the quotient alone would let this value through, so the remainder matters as well.
             const uint32_t v = 32;
             return hw_cfg_set_bn_addr_incr(c, &v);
         },
         1, ""},
        {"RepeatBnRatioThree", [](hw_cfg_t c) { kesu_cfg_field_set(c, KESU_CFG_BN_Scaling_mode, 3); },
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 2, 16, 16, 16, 32, 96, 1, 1); }, 1,
         "ERR Invalid bn_addr_incr 96 - not 0, 1, 2 or 4 times bias_addr_incr 32" + kLoss},
        {"RepeatCount256", nullptr,
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 256, 16, 0, 0, 0, 0, 1, 1); }, 1,
         "ERR Invalid job_rpt_cnt - 256 does not fit in 8 bits" + kLoss},
        {"RepeatInIncrNotMultipleOf16", nullptr,
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 2, 8, 0, 0, 0, 0, 1, 1); }, 1,
         "ERR Invalid in_addr_incr - not multiple of 16" + kLoss},
        {"RepeatOutIncrBeyond20Bits", nullptr,
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 2, 0, 0, 16u << 20, 0, 0, 1, 1); }, 1, ""},
        {"RepeatBiasIncrBeyond8Bits", nullptr,
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 2, 0, 0, 0, 32 * 256, 0, 1, 1); }, 1, ""},
        {"RepeatBnIncrIntoZeroBiasNotMultipleOf32", [](hw_cfg_t c) { kesu_cfg_field_set(c, KESU_CFG_BN_Scaling_mode, 1); },
         [](hw_cfg_t c) { return set_cfg_repeat_job_params(c, 2, 0, 0, 0, 0, 48, 1, 1); }, 1,
         "ERR Invalid bn_addr_incr - not multiple of 32" + kLoss},
        {"UbufFlagsOnRowWiseDot", [](hw_cfg_t c) { op(c, ROW_WISE_DOT_PRODUCT); },
         [](hw_cfg_t c) { return hw_cfg_set_ubuf_sb_flags(c, 1, 0, 0); }, 1,
         "ERR hw_cfg_set_ubuf_sb_flags(): Invalid op type 11\n"},
        {"UbufFlagsOnInvalidType", [](hw_cfg_t c) { kesu_cfg_field_set(c, KESU_CFG_operationType, 33); },
         [](hw_cfg_t c) { return hw_cfg_set_ubuf_sb_flags(c, 0, 0, 0); }, 1,
         "ERR hw_cfg_set_ubuf_sb_flags(): Invalid op type 33\n"},
        {"ClearOnRepeatedUbufNode",
         [](hw_cfg_t c) {
             op(c, ELEMENTWISE_ADD);
             ASSERT_EQ(hw_cfg_set_ubuf_sb_flags(c, 0, 0, 1), HAL_SUCCESS);
             // Both conditions are needed for the refusal: a scratch flag and a repeat count. On a
             // node that is not repeated the same clear flag is accepted, so dropping this count
             // would turn the case into a success.
             const uint8_t n = 2;
             ASSERT_EQ(hw_cfg_set_repeat_cnt(c, &n), HAL_SUCCESS);
         },
         [](hw_cfg_t c) { return hw_cfg_set_ubuf_sb_clear_flag(c, 1); }, 1,
         "ERR hw_cfg_set_ubuf_sb_clear_flag(): Clear flag is being set for a repeat node using ubuf\n"},
        {"NullStride", nullptr, [](hw_cfg_t c) { return hw_cfg_set_in_row_stride(c, nullptr); }, 1, ""},
        {"NullNextCfg", nullptr, [](hw_cfg_t c) { return hw_cfg_set_nextCfg(c, nullptr, 0); }, 1, ""},
    };
}

}  // namespace

// Each case goes through the same steps: fresh record, setup, copy, captured call, then comparison
// of code, text and bytes. The order matters, since a copy taken before the setup would report the
// setup's own writes as damage.
TEST(KesuCfgAccessors, RefusesWhatCannotBeEncodedAndLeavesTheRecordUnchanged) {
    for (const RefusalCase &tc : refusal_cases()) {
        SCOPED_TRACE(tc.name);
        Kesu_HW_Config_V6 c;
        kesu_hw_cfg_init(&c, 1);
        // Setup runs outside the capture, so anything it prints cannot mix with the expected
        // message. Calling an empty std::function would throw, hence the test for null.
        if (tc.setup) tc.setup(&c);
        Kesu_HW_Config_V6 before = c;
        // gtest allows one stdout capture at a time, and it lasts until GetCapturedStdout. Nothing
        // between the two calls may leave the loop body early, or the next capture would fail.
        testing::internal::CaptureStdout();
        const int code = tc.call(&c);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, tc.code);
        if (tc.output.empty())
            EXPECT_FALSE(out.empty());
        else
            EXPECT_EQ(out, tc.output);
        // Comparing all the bytes also catches writes to other fields. This matters most for
        // set_cfg_repeat_job_params, which sets several fields: in RepeatBnRatioThree the count
        // and three increments are valid, yet none may be stored once the ratio is refused.
        EXPECT_EQ(std::memcmp(&c, &before, sizeof(c)), 0) << "record changed";
    }
}

// The value passed to call is in the setter's units, while stored is the raw field content. For M,
// 8190 goes in and 4095 is stored, because the field counts in twos.
struct EdgeCase {
    const char *name;
    Call call;
    kesu_cfg_field field;
    int64_t stored;
};

// The counterpart of the refusals: the largest value that fits must be stored without loss. A
// limit set one too low would pass every refusal case and fail here, for example at N = 1023 or
// client id 63.
TEST(KesuCfgAccessors, StoresValuesAtTheEdgeOfTheirFields) {
    const EdgeCase cases[] = {
        {"InAddr", [](hw_cfg_t c) { return hw_cfg_set_in_addr(c, 0x1000); }, KESU_CFG_inputAddr, 0x100},
        {"TopInAddr", [](hw_cfg_t c) { return hw_cfg_set_in_addr(c, 0xFFFFFFF0ull); }, KESU_CFG_inputAddr, 0xFFFFFFF},
        {"TopBiasAddr", [](hw_cfg_t c) { return hw_cfg_set_bias_addr(c, 0xFFFFFFE0ull); }, KESU_CFG_biasAddr,
         0x7FFFFFF},
        {"TopNextCfg",
         [](hw_cfg_t c) {
             // The highest multiple of 64 below 4 GB: 0xFFFFFFC0 / 64 = 0x3FFFFFF, which fills all
             // 26 bits of the pointer field.
             const uint64_t a = 0xFFFFFFC0ull;
             return hw_cfg_set_nextCfg(c, &a, 0);
         },
         KESU_CFG_nextCfgPtr, 0x3FFFFFF},
        {"ClientId63", [](hw_cfg_t c) { return hw_cfg_set_client_id(c, 63); }, KESU_CFG_clientID, 63},
        {"NodeId1023", [](hw_cfg_t c) { return hw_cfg_set_node_id(c, 1023); }, KESU_CFG_nodeID, 1023},
        {"N1023", [](hw_cfg_t c) { return hw_cfg_set_N(c, 1023); }, KESU_CFG_N, 1023},
        {"M8190", [](hw_cfg_t c) { return hw_cfg_set_M(c, 8190); }, KESU_CFG_M, 4095},
        {"K65534", [](hw_cfg_t c) { return hw_cfg_set_K(c, 65534); }, KESU_CFG_K, 32767},
        {"OpType19", [](hw_cfg_t c) { return hw_cfg_set_op_type(c, 19); }, KESU_CFG_operationType, 19},
        {"InIncrTop",
         [](hw_cfg_t c) {
             // 16 x 0xFFFFF = 16777200 bytes, one 16-byte step below the 16 << 20 that the output
             // increment refuses.
             const uint32_t v = 16u * 0xFFFFF;
             return hw_cfg_set_in_addr_incr(c, &v);
         },
         KESU_CFG_inp_addr_incr, 0xFFFFF},
        {"CoprocIncr32", [](hw_cfg_t c) { return hw_cfg_set_coproc_addr_incr(c, 32); }, KESU_CFG_coproc_add_incr, 1},
        {"WgtSizeTop",
         [](hw_cfg_t c) {
             const uint32_t s = 0xFFFFFF;
             return hw_cfg_set_wgt_size(c, &s);
         },
         KESU_CFG_weightMatrixSize, 0xFFFFFF},
        {"RowIdx511", [](hw_cfg_t c) { return hw_cfg_set_row_idx_out(c, 511); }, KESU_CFG_curr_row_idx_out, 511},
    };
    for (const EdgeCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Kesu_HW_Config_V6 c;
        kesu_hw_cfg_init(&c, 1);
        EXPECT_EQ(tc.call(&c), HAL_SUCCESS);
        // Reads the raw field and not the matching getter, so an error that the setter and getter
        // share, such as the same wrong scale, cannot cancel out.
        EXPECT_EQ(kesu_cfg_field_get(&c, tc.field), tc.stored);
    }
}

TEST(KesuCfgAccessors, AcceptsRealLowMemoryAddresses) {
    Kesu_HW_Config_V6 c;
    kesu_hw_cfg_init(&c, 1);
    // The same address is used as input and as next record, so it has to meet the stricter rule of
    // the two, a multiple of 64.
    void *buf = accmem_alloc(4096, 64);
    ASSERT_NE(buf, nullptr);
    // The pointer is widened to 64 bits before it reaches the setters. Narrowing it here would cut
    // off high bits and hide an address above 4 GB from their range check.
    const uint64_t a = (uint64_t)(uintptr_t)buf;
    EXPECT_EQ(hw_cfg_set_in_addr(&c, a), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_nextCfg(&c, &a, 0), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_get_in_addr(&c), (uint32_t)a);
    EXPECT_EQ(hw_cfg_get_nextCfg(&c), (uint32_t)a);
    // The checks above are EXPECT and not ASSERT, so a failure does not skip this release.
    accmem_free(buf);
}

// A refused setter keeps the value that was there before.
TEST(KesuCfgAccessors, RefusedSettersKeepThePreviousValue) {
    // Most refusal cases start from a zero field, where clearing the field looks the same as
    // keeping it. Nonzero values are stored first here so that the two can be told apart.
    Kesu_HW_Config_V6 c;
    kesu_hw_cfg_init(&c, 1);
    ASSERT_EQ(hw_cfg_set_in_addr(&c, 0x2000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_bias_addr(&c, 0x4000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_N(&c, 12), HAL_SUCCESS);
    const uint32_t incr = 0x100;
    ASSERT_EQ(hw_cfg_set_in_addr_incr(&c, &incr), HAL_SUCCESS);
    // Keeps the expected error lines out of the test log. Their wording is checked in the table
    // above, so the text is dropped, but GetCapturedStdout must still be called to give stdout
    // back.
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_cfg_set_in_addr(&c, 0x1008), HAL_FAIL);
    EXPECT_EQ(hw_cfg_set_in_addr(&c, 0x100000000ull), HAL_FAIL);
    EXPECT_EQ(hw_cfg_set_bias_addr(&c, 0x4010), HAL_FAIL);
    // 2048 has its low ten bits clear, so a setter that masked the value would leave 0 in place of
    // the 12 stored before.
    EXPECT_EQ(hw_cfg_set_N(&c, 2048), HAL_FAIL);
    const uint32_t bad = 0x108;
    EXPECT_EQ(hw_cfg_set_in_addr_incr(&c, &bad), HAL_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hw_cfg_get_in_addr(&c), 0x2000u);
    EXPECT_EQ(hw_cfg_get_bias_addr(&c), 0x4000u);
    EXPECT_EQ(hw_cfg_get_N(&c), 12);
    EXPECT_EQ(hw_cfg_get_in_addr_incr(&c), 0x100u);
}
