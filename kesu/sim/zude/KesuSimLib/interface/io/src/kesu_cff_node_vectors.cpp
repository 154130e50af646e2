// The two node test-vector writers of CFF_UTIL: the operands a node reads and
// the output it writes, sized from its configuration and read through the
// caller's reader (never from the configuration's addresses taken for host
// pointers). They build temporary
// convolution-family operators, so they live with the tensor interface.
#include <cstring>
#include <memory>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_cff_util.h"
#include "kesu_cv_op.h"
#include "kesu_util.h"

namespace {

// Returns the raw field bits. Addresses, strides and counts are stored in coarser units, which is
// why the callers multiply by 8, 16 or 32.
u32 f(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field field) { return kesu_cfg_field_get_bits(cfg, field); }

bool conv_family(u32 t) { return kesu_op_is_tensor_in(t); }
bool elementwise_family(u32 t) { return kesu_op_is_elemwise(t); }

// m must not be 0. round_up(33, 32) is 64, and exact multiples are unchanged.
u64 round_up(u64 v, u64 m) { return (v + m - 1) / m * m; }

// Bytes of `rows` rows of `cols` samples at a row stride.
u64 matrix_size(u64 rows, u64 cols, u64 bits, u64 stride, u64 skip, bool compressed)
{
    // bits is per sample, while stride and skip are in bytes. A row that ends inside a byte is
    // rounded down.
    const u64 row = cols * bits / 8 + skip;
    // A lone row shorter than its stride counts as a full stride only when the node uses
    // compression.
    if (rows == 1 && row < stride) return compressed ? stride : row;
    if (row == 0 && stride != 0) return rows * stride;
    // The last row ends at its own last byte: 3 rows of 10 bytes at stride 16 take 10 + 2 x 16 =
    // 42. The zero test keeps rows - 1 from wrapping.
    return rows == 0 ? row : row + (rows - 1) * stride;
}

// A size grown by the framing of its compressed stream.
u64 compressed_size(u64 s)
{
    // Adds one byte for every 32: 100 bytes round to 128, grow to 132 and round to 144.
    const u64 s32 = round_up(s, 32);
    return round_up(s32 + s32 / 32, 16);
}

bool compressed_flag(const Kesu_HW_Config_V6 *cfg)
{
    return f(cfg, KESU_CFG_out_cmprs_en) || f(cfg, KESU_CFG_act_decmprs_en) || f(cfg, KESU_CFG_wgt_compress_mode) != 0;
}

u8 width(u32 code) { return Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(code)); }

// The file writer takes int counts, so larger sizes are capped instead of turning negative.
int as_count(u64 bytes) { return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes); }

// One operand block: `bytes` bytes at `addr` as `bytes / width` samples,
// read through the caller's reader; nothing when the read is refused.
void write_operand(CFF_UTIL *c, FILE *fp, const Kesu_CffOperandReader &read, Kesu_CffOperand which, u64 addr,
                   int count, u8 width)
{
    // In this function width is a parameter in bytes and hides the width() helper above, which
    // returns bits. A reader that delivers any other number of bytes than asked leaves the block
    // out entirely.
    if (count <= 0 || !read) return;
    std::vector<u8> bytes;
    if (!read(which, addr, u64(count) * width, &bytes) || bytes.size() != u64(count) * width) return;
    c->cff_file_write_buf_addr(fp, bytes.data(), count, width, addr);
}

}  // namespace

// Works out the operand sizes first, then writes the blocks in a fixed order: configuration,
// input, weights, biases, scales, lookup table and zero words. A block that does not apply is left
// out without a placeholder.
void CFF_UTIL::file_write_test_inputs_CFF_fmt(const Kesu_HW_Config_V6 *pHWCfg, const s16 *prog_lut,
                                              const Kesu_HW_Config_V6 *prev_hw_cfg, bool super_node_first_iter,
                                              u64 pHWCfgOrig, u16 rpt_instance,
                                              const Kesu_CffOperandReader &read)
{
    // A negative limit turns into a huge unsigned number, so it lets every instance through: -1
    // compares as 0xFFFFFFFF.
    if (u32(rpt_instance) > static_cast<u32>(rpt_count_limit)) return;
    const Kesu_HW_Config_V6 *cfg = pHWCfg;
    const u32 type = f(cfg, KESU_CFG_operationType);
    const bool compressed = compressed_flag(cfg);
    u64 W = u64(f(cfg, KESU_CFG_row_stride_wgt)) * 16;
    if (!f(cfg, KESU_CFG_weight_interleave_dis) && f(cfg, KESU_CFG_weightBitWidth) == 2) W /= 2;
    const u32 p = f(cfg, KESU_CFG_co_m_padding);
    const bool strip_pad = p != 0 && f(cfg, KESU_CFG_weight_interleave_dis);

    u64 I = 0, M = 0, N = 0, K = 0;
    if (conv_family(type)) {
        I = Kesu_Util::get_conv_input_size(cfg, static_cast<u8>(type), true, true);
        if (type == DIRECT_POST_PROC_OP) {
            const u64 ch = f(cfg, KESU_CFG_in_channels);
            M = (ch & 1) ? ch * 4 + 4 : (ch + 2) / 2;
        } else if (type == CV_SCALING_OP) {
            M = 16;
        } else {
            // The field holds the number of groups of 8 kernels less one: 3 means 32 kernels, or
            // 27 once 5 padding channels are stripped.
            M = 8 * (u64(f(cfg, KESU_CFG_num_kernels)) + 1);
            if (strip_pad && M > p) M -= p;
        }
        if (f(cfg, KESU_CFG_packed_row_rd) && f(cfg, KESU_CFG_act_decmprs_en) && f(cfg, KESU_CFG_no_channel_slicing_in))
            I = compressed_size(I);
    } else {
        // M and K are stored halved, N is not.
        M = 2 * u64(f(cfg, KESU_CFG_M)), N = f(cfg, KESU_CFG_N), K = 2 * u64(f(cfg, KESU_CFG_K));
        u32 code = f(cfg, KESU_CFG_inputBitWidth);
        // Input that drops its high or low bits is sized one width code up, as it is stored wider
        // than the node uses it.
        if (f(cfg, KESU_CFG_act_msb_drop_en) || f(cfg, KESU_CFG_act_lsb_drop_en)) code += 1;
        I = matrix_size(N, K, width(code), u64(f(cfg, KESU_CFG_row_stride_in)) * 8, 0, compressed);
        if (strip_pad && M > p) M -= p;
        // An element-wise node has one weight row per input row. The broadcast test must follow,
        // since it overrides this with 1.
        if (elementwise_family(type)) M = N;
        if (f(cfg, KESU_CFG_EW_wgt_broadcast_EN)) M = 1;
        if (f(cfg, KESU_CFG_packed_row_rd) && f(cfg, KESU_CFG_act_decmprs_en)) I = compressed_size(I);
    }

    const u64 wbits = width(f(cfg, KESU_CFG_weightBitWidth));
    u64 G = 0;
    if (f(cfg, KESU_CFG_wgt_compress_mode) == 0) {
        if (kesu_op_has_kernels(type)) {
            G = W * M;
        } else if (type == CV_SCALING_OP) {
            G = f(cfg, KESU_CFG_reuse_wgts) ? 0 : M * 4;
        } else if (conv_family(type)) {
            G = 0;
        } else if (type == ROW_WISE_DOT_PRODUCT) {
            G = matrix_size(N, K, wbits, W, 0, compressed);
        } else if (f(cfg, KESU_CFG_EW_wgt_broadcast_EN)) {
            // A broadcast operand has one sample per column when the row is repeated, otherwise
            // one per row: 64 samples of 16 bits take 128 bytes.
            const u64 R = wbits * (f(cfg, KESU_CFG_EW_wgt_rpt_row) ? K : N) / 8;
            G = (R >= W || !compressed) ? R : W;
        } else {
            G = matrix_size(type == GEMM_DIAG_WGT_OP ? 1 : M, K, wbits, W, 0, compressed);
        }
    } else if (type != MAXPOOL_OP && type != AVGPOOL_OP && type != DIRECT_POST_PROC_OP) {
        // The size of compressed weights cannot be derived from the shape, so it comes from the
        // configuration.
        G = f(cfg, KESU_CFG_weightMatrixSize);
    }
    // Weights and biases are left out when the node reuses those already loaded, or when a
    // repeated node reuses them after its first iteration.
    const bool params = !f(cfg, KESU_CFG_reuse_wgts) && !(f(cfg, KESU_CFG_rpt_wgt_reuse) && !super_node_first_iter);
    if (!params) G = 0;
    if (elementwise_family(type) &&
        (f(cfg, KESU_CFG_Layer_norm_en) || f(cfg, KESU_CFG_local_buf_en) || f(cfg, KESU_CFG_softmax_en)))
        G = 0;

    FILE *fp = inputCFFFilePtr;
    if (fp == nullptr) return;
    if (super_node_first_iter) {
        // The repeat count is patched in a copy so the caller's configuration stays untouched; the
        // block is still labelled with the original address.
        alignas(8) u8 copy[128];
        std::memcpy(copy, cfg, sizeof copy);
        if (rpt_count_limit >= 0)
            kesu_cfg_field_set(reinterpret_cast<Kesu_HW_Config_V6 *>(copy), KESU_CFG_job_rpt_cnt, rpt_count_limit & 0xFF);
        cff_file_write_buf_addr(fp, copy, 128, 1, pHWCfgOrig);
    }
    // When the previous node loops its output back, this input never comes from memory and gets no
    // block.
    if (prev_hw_cfg == nullptr || f(prev_hw_cfg, KESU_CFG_loopback_en) == 0) {
        const u64 a = u64(f(cfg, KESU_CFG_inputAddr)) * 16;
        write_operand(this, fp, read, CFF_OPERAND_INPUT, a, as_count(I), 1);
    }
    // With the constant flag the weight address field holds the constant itself, so it must not be
    // read as an address.
    if (G != 0 && !f(cfg, KESU_CFG_elementwise_const_enable)) {
        const u64 a = u64(f(cfg, KESU_CFG_weightAddr)) * 16;
        write_operand(this, fp, read, CFF_OPERAND_WEIGHT, a, as_count(G), 1);
    }
    // The number of 32-bit parameter words: one per row for row-wise dot products, per column for
    // element-wise nodes, and otherwise per output channel.
    const u64 param_rows = type == ROW_WISE_DOT_PRODUCT ? N : elementwise_family(type) ? K : M;
    if (f(cfg, KESU_CFG_bias_en) && params) {
        const u64 a = u64(f(cfg, KESU_CFG_biasAddr)) * 32;
        write_operand(this, fp, read, CFF_OPERAND_BIAS, a, as_count(param_rows), 4);
    }
    const u32 bn = f(cfg, KESU_CFG_BN_Scaling_mode), actv = f(cfg, KESU_CFG_actv_sel);
    // With bit 0 of bn set, scales are written even if the weights are reused. PReLU slopes need
    // bn to be 0 and parameters that are loaded for this node.
    if ((bn & 1) || (params && (actv == PRELU || actv == PROG_PRELU) && bn == 0)) {
        // The scale offset counts from the bias address, in the same 32-byte units. Each parameter
        // row is written as two 16-bit values.
        const u64 a = (u64(f(cfg, KESU_CFG_scaleBufOffset)) + f(cfg, KESU_CFG_biasAddr)) * 32;
        write_operand(this, fp, read, CFF_OPERAND_BN, a, as_count(param_rows * 2), 2);
    }
    if (prog_lut != nullptr && (actv == PROG_LUT || (actv == GEN_CUBIC_SEL_LUT_ACT && f(cfg, KESU_CFG_lut_sel) == 4)))
        cff_file_write(fp, prog_lut, 256, 2);
    const u64 zero = 0;
    if (f(cfg, KESU_CFG_elementwise_const_enable) && f(cfg, KESU_CFG_use_local_const)) cff_file_write_buf_addr(fp, &zero, 1, 8, 0);
    cff_file_write_buf_addr(fp, &zero, 1, 8, 0);  // region-of-interest pre-fill word
}

// Finds how many bytes the node writes and where they start, then reads them back through the
// caller's reader. The saved registers follow if maxima, minima or sums were enabled.
void CFF_UTIL::file_write_test_outputs_CFF_fmt(const Kesu_HW_Config_V6 *pHWCfg, SatFlagsType, bool,
                                               const u32 *per_job_saved_params, u16 rpt_instance,
                                               const Kesu_CffOperandReader &read)
{
    if (u32(rpt_instance) > static_cast<u32>(rpt_count_limit)) return;
    const Kesu_HW_Config_V6 *cfg = pHWCfg;
    const u32 type = f(cfg, KESU_CFG_operationType);
    const bool compressed = compressed_flag(cfg);
    u32 saved_param_reg[2] = {0, 0};
    if (per_job_saved_params != nullptr) saved_param_reg[0] = per_job_saved_params[0], saved_param_reg[1] = per_job_saved_params[1];
    const u64 O = width(f(cfg, KESU_CFG_outputBitWidth));
    const u32 p = f(cfg, KESU_CFG_co_m_padding);
    u64 Z = 0;
    const bool conv = conv_family(type);
    if (conv) {
        // The operator exists only to work out the output size and channel counts; it is never
        // run.
        const std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(cfg);
        u16 Xo = op->Xo, Yo = op->Yo;
        if (type == CV_SCALING_OP) {
            const u8 mode = op->inline_pooling_mode;
            Kesu_CV_Op::update_CV_scale_out_dims(&Xo, &Yo, op->strd_x, op->strd_y, mode & 1, (mode >> 1) & 1);
        } else {
            op->update_conv_inline_output_dims(&Xo, &Yo);
        }
        // The row delta enlarges only the height used for the size; Yo itself stays as it is for
        // the stride product below.
        const u16 D = Kesu_Util::get_conv_out_circ_buf_row_delta(kesu_util_node_fields(*cfg), Yo);
        u64 S = Kesu_Util::get_conv_output_size(cfg, op->m_Co_no_padding, Xo, static_cast<u16>(Yo + D));
        if (S == KESU_UTIL_BAD_SIZE) S = 0;
        if (!f(cfg, KESU_CFG_out_cmprs_en)) {
            Z = round_up(S, 16);
        } else {
            // Adding 7 rounds up to a multiple of 8, and 15 also gives back the 8 bytes taken off
            // S. With S = 100 and no larger stride product, both paths end at 104.
            u64 A = 7;
            if (f(cfg, KESU_CFG_front_skip_mode_out)) A = 15, S = S >= 8 ? S - 8 : 0;
            u64 H = std::max<u64>(S, u64(f(cfg, KESU_CFG_row_stride_out)) * 8 * Yo);
            const u64 U = O == 16 ? 4 : 8;
            if (f(cfg, KESU_CFG_packed_row_wr) &&
                !(op->Co >= 2 * U && (p == 0 || f(cfg, KESU_CFG_weight_interleave_dis)))) {
                H = round_up(H, 16);
                H += H / 32;
            }
            Z = (H + A) / 8 * 8;
        }
    } else {
        // Packs three 3-bit width codes at bits 0, 3 and 6 and three type flags at bits 9 to 11,
        // the form the skip-count helper takes.
        const u16 width_word = static_cast<u16>(f(cfg, KESU_CFG_inputBitWidth) | f(cfg, KESU_CFG_outputBitWidth) << 3 |
                                                f(cfg, KESU_CFG_weightBitWidth) << 6 | f(cfg, KESU_CFG_inputType) << 9 |
                                                f(cfg, KESU_CFG_outputType) << 10 | f(cfg, KESU_CFG_weightType) << 11);
        const u64 P = (u64(f(cfg, KESU_CFG_back_skip_mode_out)) + f(cfg, KESU_CFG_front_skip_mode_out)) * 8
                      << Kesu_Util::get_out_skip_cnt_lshift(width_word, static_cast<u8>(type));
        const u64 T = u64(f(cfg, KESU_CFG_row_stride_out)) * 8, N = f(cfg, KESU_CFG_N);
        if (elementwise_family(type)) {
            Z = matrix_size(N, 2 * u64(f(cfg, KESU_CFG_K)), O, T, 0, compressed);
        } else if (type == ROW_WISE_DOT_PRODUCT) {
            // A row-wise dot product leaves one sample per row, so the output is a single run of N
            // samples plus the skipped bytes.
            Z = P + O * N / 8;
            if (Z < T && compressed) Z = T;
        } else {
            u64 Cm = 2 * u64(f(cfg, KESU_CFG_M));
            if (p != 0 && f(cfg, KESU_CFG_weight_interleave_dis) && Cm > p) Cm -= p;
            const bool tran = f(cfg, KESU_CFG_gemm_out_tran) != 0;
            Z = tran ? matrix_size(Cm, N, O, T, P, compressed) : matrix_size(N, Cm, O, T, P, compressed);
            if (p != 0 && !f(cfg, KESU_CFG_weight_interleave_dis)) {
                // Transposed output has channels as rows, so dropping padding removes whole
                // strides. Otherwise only the tail of the last row goes: 4 channels of 16 bits cut
                // 8 bytes.
                const u64 Cp = Cm > p ? Cm - p : 0, cut = p * O / 8;
                Z = tran ? round_up(Cp * T, 16) : round_up(Z > cut ? Z - cut : 0, 16);
            }
        }
    }
    const u64 E = u64(f(cfg, KESU_CFG_outputAddr)) * 16;
    u64 start = E;
    // Output that is only looped back never reaches memory, so there is nothing to read.
    if (f(cfg, KESU_CFG_loopback_en) && !f(cfg, KESU_CFG_output_en)) {
        Z = 0;
    } else if (rpt_instance != 0 && f(cfg, KESU_CFG_out_addr_incr) != 0) {
        // A repeated instance covers the output of the earlier ones too: an increment of 4 at
        // instance 2 moves the start back 128 bytes and adds 128 to the size. The start stops at
        // address 0.
        const u64 back = u64(f(cfg, KESU_CFG_out_addr_incr)) * 16 * rpt_instance;
        start = E >= back ? E - back : 0;
        Z += E - start;
    }
    FILE *fp = outputCFFFilePtr;
    if (fp == nullptr) return;
    const bool conv_plain = conv && !f(cfg, KESU_CFG_out_cmprs_en);
    const int count = as_count(Z);
    std::vector<u8> bytes;
    if (count > 0 && read && read(CFF_OPERAND_OUTPUT, start, u64(count), &bytes) && bytes.size() == u64(count))
        cff_file_write_buf_addr(fp, bytes.data(), count, 1, conv_plain ? E : start);
    if (f(cfg, KESU_CFG_enable_out_min) || f(cfg, KESU_CFG_enable_out_max_or_sum))
        cff_file_write_buf_addr(fp, saved_param_reg, 2, 4, 0);
}
