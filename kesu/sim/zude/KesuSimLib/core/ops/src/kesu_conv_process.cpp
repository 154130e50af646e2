// Convolution processing: im2col with circular rows and padding modes, the
// matrix product group by group, depth-wise convolution per channel, and the
// widening of direct post-processing nodes.
#include <cstring>
#include <memory>

#include "DazevADOd_V6_config.h"
#include "kesu_cff_util.h"
#include "kesu_conv_op.h"
#include "kesu_dw_conv.h"
#include "kesu_interface.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Bytes of one matrix-product result: 8 when the product accumulates in 64 bits.
u32 acc_bytes(const Kesu_Operator &op)
{
    // Process uses this width to place the results of each group, so it has to agree with what the
    // matrix product writes.
    return (op.asymmetric_wgt_en && (op.weight_zero_point != 0 || op.BN_Scaling_mode == 3)) ? 8 : 4;
}

// Channels per window slice of copy_a_kernel_chan_slice: windows of more than
// 8 bytes per tap (32 for 4-byte samples) are cut into slices of that size.
u32 window_slice_chans(u32 chans, u32 elem_size)
{
    // For 16 channels of 1 byte, 16 > 8 gives slices of 8 channels; with 2-byte samples 32 > 8
    // gives slices of 4. Smaller windows stay in one piece.
    const u32 D = elem_size == 4 ? 32 : 8, E = chans * elem_size;
    return E > D ? D / elem_size : chans;
}

}  // namespace

// Counts weight elements of one kernel, not bytes, with every pixel taken as a full slice of
// channels.
u32 Kesu_Interface::get_force_slice_wgtsize(const Kesu_Conv_Op *op)
{
    return static_cast<u32>(u64(op->Kx) * op->Ky * kesu_chans_per_slice(op->actBitwidth));
}

// Compacts the weights in place from full-slice pixels to the channels really used. For a 3 by 3
// kernel with Q 8, Ci 3, 1-byte weights and no source padding, a source row has 72 bytes. Of each
// 8-byte pixel 3 bytes are kept, 27 per kernel, followed by the operator's own kernel padding.
void Kesu_Interface::subslice_weight_removal(Kesu_Conv_Op *op, void *weights, u16 src_kernel_padding)
{
    const u64 B = op->wgtBitwidthLocal / 8, Q = kesu_chans_per_slice(op->actBitwidth);
    const u64 pixels = u64(op->Kx) * op->Ky;
    const u64 src_row = (pixels * Q + src_kernel_padding) * B;
    const u64 dst_row = (u64(op->kernel_padding) + op->kernel_size) * B;
    // Each stored pixel holds one slice: at most its Q channels are kept.
    const u64 keep = u64(op->Ci < Q ? op->Ci : Q) * B;
    auto scratch = std::make_unique<u8[]>(op->num_kernels * dst_row + 1);
    // Clearing the scratch buffer makes the padding behind each compacted kernel zero.
    std::memset(scratch.get(), 0, op->num_kernels * dst_row + 1);
    const u8 *src = static_cast<const u8 *>(weights);
    for (u64 k = 0; k < op->num_kernels; k++)
        for (u64 p = 0; p < pixels; p++)
            std::memcpy(scratch.get() + k * dst_row + p * keep, src + k * src_row + p * Q * B, keep);
    std::memcpy(weights, scratch.get(), op->num_kernels * dst_row);
    // Later readers must step by the new row length, so the stride changes together with the data.
    op->row_stride_wgt_local = static_cast<u32>(dst_row);
}

// Spreads each one-channel kernel over a full-width row that is zero everywhere but in its own
// channel, so an ordinary matrix product gives the depth-wise result. It works in place: the
// buffer must have room for n * dst_row bytes, although just n * src_row are filled on entry.
void Kesu_Interface::DW_Conv_expand_weights(Kesu_Conv_Op *op, void *weights)
{
    const u64 B = op->wgtBitwidthLocal / 8, n = op->num_kernels, ks = op->kernel_size, kp = op->kernel_padding;
    const u64 Q = kesu_chans_per_slice(op->actBitwidthLocal);
    const u64 src_row = (ks + kp) * B, dst_row = n * (ks + kp) * B;
    // The compact weights are saved first, because clearing and filling the larger rows overwrites
    // them.
    std::unique_ptr<u8[]> copy = std::make_unique<u8[]>(n * src_row + 1);
    std::memcpy(copy.get(), weights, n * src_row);
    u8 *dst = static_cast<u8 *>(weights);
    std::memset(dst, 0, n * dst_row);
    for (u64 j = 0; j < n; j++) {
        // Taps follow the order copy_a_kernel_chan_slice gives the activations: slice, then pixel,
        // then channel. With Q 8 and ks 9, kernel 10 goes to slice 1, channel 2, so its first tap
        // is element (1 * 9 + 0) * 8 + 2 = 74.
        const u64 s = j / Q, i = j % Q;
        for (u64 t = 0; t < ks; t++)
            std::memcpy(dst + j * dst_row + ((s * ks + t) * Q + i) * B, copy.get() + j * src_row + t * B, B);
    }
}

// Writes all pixels of the window for the first channel slice, then all for the next, which is the
// order the weights are stored in. Rows wrap at im_y as in copy_a_kernel. Just whole slices are
// copied, so im_chans must be a nonzero multiple of the slice width chosen.
int Kesu_Conv_Op::copy_a_kernel_chan_slice(u8 *dst, const u8 *in, u16 im_y, u16 im_chans, u16 kernel_x,
                                           u16 kernel_y, u16 dilation_x, u16 dilation_y, int, u16 startWidthIdx,
                                           u32 inRowStrideLen, u16 elem_size)
{
    const u64 q = window_slice_chans(im_chans, elem_size), slices = im_chans / q;
    const u64 tap = u64(im_chans) * elem_size, part = q * elem_size;
    for (u64 s = 0; s < slices; s++)
        for (u64 r = 0; r < kernel_y; r++) {
            const u8 *row = in + ((startWidthIdx + r * dilation_y) % im_y) * inRowStrideLen + s * part;
            for (u64 c = 0; c < kernel_x; c++, dst += part) std::memcpy(dst, row + c * dilation_x * tap, part);
        }
    return 0;
}

// Produces one matrix row per output position, holding the flattened window that the matrix
// product multiplies with each kernel. The image is desliced if needed and padded first, so the
// window loop can work on a packed, interleaved picture.
Kesu_RESULT Kesu_Conv_Op::im2col(const u8 *actv, u8 *out)
{
    const u64 B = actBitwidthLocal / 8, Bp = u64(Ci) * B;
    u32 R = row_stride_in_local != 0 ? row_stride_in_local : static_cast<u32>(Xi * Bp);
    // Kernel padding is per channel for depth-wise convolution, so it is multiplied by Ci there.
    // K0 + Z has to equal the K that Process sizes the matrix with.
    const u64 K0 = u64(Kx) * Ky * Ci, Z = is_DW_conv ? u64(kernel_padding) * Ci : kernel_padding;
    std::unique_ptr<u8[]> deslice;
    if (in_chan_slice_first && Ci >= kesu_chans_per_slice(actBitwidthLocal)) {
        deslice = std::make_unique<u8[]>(u64(Yi) * R);
        conv_actv_channel_deslice(deslice.get(), actv, Ci, Xi, Yi, actBitwidthLocal, R, m_slice_stride_in_local,
                                  static_cast<u32>(Xi * Bp));
        actv = deslice.get();
        // The desliced copy is packed, so R changes here, after the call above has used the old
        // stride.
        R = static_cast<u32>(Xi * Bp);
    }
    const u32 H = u32(Yi) + padding_top + padding_bottom, W = u32(Xi) + padding_left + padding_right;
    auto padded = std::make_unique<u8[]>(u64(H) * W * Bp);
    const u8 *image = padded.get();
    if (is_repeat_padding_on && operationType == TRANS_CONV_OP) {
        u8 *built = nullptr;
        deconv_activation_rpt_pad(actv, padded.get(), Yi, Xi, static_cast<u16>(H), static_cast<u16>(W), Ci,
                                  actBitwidthLocal, &built, pad_value);
        // The image is read from the buffer the call reports back, which need not be the one
        // passed in.
        image = built;
    } else {
        pad_image(actv, R, padded.get(), H, W);
    }
    kesu_op_txt_dump(image, u64(Ci) * W * H, actBitwidthLocal, inputType != 0, "Input after padding", INPUT_DUMP);
    // A row advances by the window and its padding, but the copy fills just the first K0 elements;
    // the Z behind them are not written here.
    const u64 row = (K0 + Z) * B;
    for (u64 i = 0; i < Yo; i++) {
        const u16 t = static_cast<u16>((i * strd_y) % H);
        for (u64 j = 0; j < Xo; j++, out += row)
            copy_a_kernel_chan_slice(out, image + j * strd_x * Bp, static_cast<u16>(H), Ci, Kx, Ky, dilate_x,
                                     dilate_y, 0, t, static_cast<u32>(W * Bp), static_cast<u16>(B));
    }
    return KESU_SUCCESS;
}

// Takes a direct per-channel kernel when one exists for the types and no activation bits are
// dropped. Otherwise it falls back to the general matrix product. Both paths read the same matrix
// from im2col and write Co results for each of the N pixels.
Kesu_RESULT Kesu_Conv_Op::dw_conv(const u8 *wgt, const u8 *matrix, void *out, u32 K)
{
    const u32 N = u32(Xo) * Yo;
    const bool acc64 = acc_bytes(*this) == 8;
    const kesu_elem_type o = acc64 ? KESU_ELEM_S64 : KESU_ELEM_S32;
    const kesu_elem_type w = kesu_elem_type_of(wgtBitwidthLocal, weightType != 0);
    const kesu_elem_type x = kesu_elem_type_of(actBitwidthLocal, inputType != 0);
    // The lookup can come back empty, and samples or weights wider than 16 bits are not looked up
    // at all; both cases end in the fallback.
    const npu_dw_conv_kernel_t k =
        (actBitwidthLocal <= 16 && wgtBitwidthLocal <= 16) ? npu_dw_conv_kernel_lookup(o, w, x) : nullptr;
    const bool drop = is_act_msb_drop_en || is_act_lsb_drop_en;
    if (k != nullptr && !drop && m_dw_direct_en) {
        const u8 rShift = MAC_out_R_shift_On ? 8 : 0;
        k(Co, N, static_cast<u32>(kernel_size), window_slice_chans(Ci, actBitwidthLocal / 8),
          static_cast<u32>(kernel_size + kernel_padding), K, wgt, matrix, out, MAC_out_R_shift_On ? 3 : 2, rShift,
          acc64 ? 1 : 0);
        return KESU_SUCCESS;
    }
    // Every other combination: the matrix product with the kernels expanded
    // to all channels.
    ManagedBufferAllocator local;
    const u64 bytes = u64(num_kernels) * K * wgtBitwidthLocal / 8;
    // The buffer is sized for the expanded rows of K elements, though just the compact kernels are
    // copied in, because DW_Conv_expand_weights grows them in place.
    u8 *expanded = local.allocate(bytes);
    std::memcpy(expanded, wgt, u64(num_kernels) * (kernel_size + kernel_padding) * wgtBitwidthLocal / 8);
    Kesu_Interface::DW_Conv_expand_weights(this, expanded);
    return matrix_mult(expanded, const_cast<u8 *>(matrix), out, Co, N, K);
}

// Direct post-processing and pooling leave early through their own routines. Convolutions go
// through im2col and a product for each group, after zero insertion if they are transposed. The
// results written here are raw accumulators, not yet scaled to the output width.
Kesu_RESULT Kesu_Conv_Op::Process(void *inputPtr, void *wgtPtr, void *outputPtr)
{
    DEBUG_LOGS();
    const u8 type = operationType;
    if (type == DIRECT_POST_PROC_OP) return directPP_process(static_cast<const u8 *>(inputPtr), static_cast<u8 *>(outputPtr));
    // Depth-wise convolutions run as type 4 with one weight channel per
    // kernel; type 10 would be computed as a max pool, ignoring its weights.
    KESU_OP_ENSURE(type != CONV_DEPTHWISE_OP, KESU_UNSUPPORTED_OP, "Process",
                   "Operation type %u (depthwise conv) is not supported, use type %u\n", type, unsigned(CONV_OP));
    u64 K = u64(kernel_size) + kernel_padding;
    if (is_DW_conv) K *= Ci;
    // The matrix has room for every group at once, since each group writes its own part. The
    // product is formed in 64 bits, so the 4 GB check below sees the true size.
    const u64 matrix_bytes = u64(Xo) * Yo * num_groups * actBitwidthLocal * K / 8;
    KESU_OP_ENSURE(matrix_bytes < (u64(1) << 32), KESU_FAIL, "Process", "actv_matrix malloc is too big > 4GB) \n");

    const bool dumps = kesu_txt_dumps_open();
    // A transposed convolution's staged input has the image's size before zero insertion.
    u16 in_x = Xi, in_y = Yi;
    if (type == TRANS_CONV_OP) get_original_deconv_dim(&in_x, &in_y);
    if (dumps && !is_group_conv) {
        kesu_op_txt_dump(inputPtr, u64(Ci) * in_x * in_y, actBitwidthLocal, inputType != 0,
                         "Convolution/Pooling OP input", INPUT_DUMP);
        if (m_weights_present)
            kesu_op_txt_dump(wgtPtr, u64(Co) * K, wgtBitwidthLocal, weightType != 0, "Convolution/Pooling OP weight",
                             WEIGHT_DUMP);
    }

    ManagedBufferAllocator local;
    const u8 *in = static_cast<const u8 *>(inputPtr);
    // With both strides at 1 there is nothing to insert, and the input is used as it is.
    if (type == TRANS_CONV_OP && (m_deconv_stride_x != 1 || m_deconv_stride_y != 1)) {
        u8 *zi = local.allocate(u64(Yi) * ((u64(Ci) * actBitwidthLocal * Xi + 7) / 8));
        deconv_activation_zero_insertion(static_cast<u8 *>(inputPtr), zi);
        kesu_op_txt_dump(zi, u64(Ci) * Xi * Yi, actBitwidthLocal, inputType != 0, "Deconv zero inserted output",
                         INPUT_DUMP);
        in = zi;
        // From here the input has its enlarged size, which the group dumps below rely on.
        in_x = Xi, in_y = Yi;
    }
    if (type != CONV_OP && type != TRANS_CONV_OP) {
        if (const Kesu_RESULT rc = pooling(in, static_cast<u8 *>(outputPtr)); rc != KESU_SUCCESS) return rc;
        dump_conv_output(outputPtr);
        return KESU_SUCCESS;
    }
    // The whole activation matrix, which the asymmetric-weight correction of
    // the post-processing reads again; pooling takes one window at a time.
    im2col_out_matrix = m_allocator.allocate(matrix_bytes);

    const u8 *wgt = static_cast<const u8 *>(wgtPtr);
    u8 *out = static_cast<u8 *>(outputPtr);
    u64 wgt_step = 0, in_step = 0, P = 0;
    u8 *group_out = nullptr;
    if (is_group_conv) {
        // The helpers read Co, num_kernels and Ci from the operator, so these hold the values of
        // one group during the loop and return to the totals after it.
        Co = num_kernels = num_kernels_grp;
        Ci = num_in_chans_grp;
        wgt_step = K * wgtBitwidthLocal * num_kernels_grp / 8;
        // A group's input starts after the whole slices of the groups before it: 16 channels in
        // slices of 8 with a slice stride of 640 give a step of 1280 bytes.
        in_step = u64(num_in_chans_grp / num_in_chans_per_slice) * m_slice_stride_in_local;
        KESU_OP_ENSURE(num_kernels_grp >= num_out_chans_per_slice, KESU_UNSUPPORTED_PARAMETER, "Process",
                       "Group conv num_kernels_grp = %u < num_chan_per_slice = %u \n", num_kernels_grp,
                       num_out_chans_per_slice);
        // P is the size of one group's results for one pixel, and thus the unit in which groups
        // are interleaved.
        P = u64(num_kernels_grp) * acc_bytes(*this);
        group_out = local.allocate(u64(Yo) * ((u64(Xo) * P + 7) / 8 * 8));
    }
    const u64 pixels = u64(Xo) * Yo;
    u8 *matrix = im2col_out_matrix;
    for (u64 g = 0; g < num_groups; g++) {
        if (dumps && is_group_conv) {
            kesu_op_txt_dump(in + g * in_step, u64(Ci) * in_x * in_y, actBitwidthLocal, inputType != 0,
                             "Convolution/Pooling OP group input", INPUT_DUMP);
            if (m_weights_present)
                kesu_op_txt_dump(wgt + g * wgt_step, (u64(Ci) * Kx * Ky + kernel_padding) * Co, wgtBitwidthLocal,
                                 weightType != 0, "Convolution/Pooling OP group weight", WEIGHT_DUMP);
        }
        Kesu_RESULT rc = im2col(in + g * in_step, matrix);
        if (rc != KESU_SUCCESS) return rc;
        kesu_op_txt_dump(matrix, pixels * K, actBitwidthLocal, inputType != 0, "IM2COL output", INPUT_DUMP);
        // Each product writes its pixels without gaps for the other groups, so grouped results go
        // to a side buffer first.
        void *dst = is_group_conv ? static_cast<void *>(group_out) : outputPtr;
        if (is_DW_conv) rc = dw_conv(wgt, matrix, dst, static_cast<u32>(K));
        else rc = matrix_mult(const_cast<u8 *>(wgt + g * wgt_step), matrix, dst, Co, static_cast<u32>(pixels),
                              static_cast<u32>(K));
        if (rc != KESU_SUCCESS) return rc;
        if (is_group_conv) {
            // Puts the groups side by side within each pixel. With 2 groups and P 32, pixel 1 of
            // group 1 lands at byte (1 * 2 + 1) * 32 = 96.
            for (u64 p = 0; p < pixels; p++) std::memcpy(out + (p * num_groups + g) * P, group_out + p * P, P);
            // Moving on keeps the matrix of each group intact for the post-processing that reads
            // it again.
            matrix += pixels * K * actBitwidthLocal / 8;
        }
    }
    if (is_group_conv) {
        Co = num_kernels = static_cast<u16>(num_kernels_grp * num_groups);
        Ci = static_cast<u16>(num_groups * num_in_chans_grp);
    }
    dump_conv_output(outputPtr);
    return KESU_SUCCESS;
}

// The size comes from Co, so for grouped convolutions this must run after the totals are restored.
void Kesu_Conv_Op::dump_conv_output(const void *outputPtr) const
{
    kesu_op_txt_dump(outputPtr, u64(Co) * Xo * Yo, 32, true, "Convolution/Pooling output", OUTPUT_DUMP);
}

// Passes the input through without any convolution: deslice or copy it, then widen 8-bit and
// 16-bit samples to 32 bits. The widening reads out as one unbroken run, so rows must be packed
// for pixels to line up. Other widths stay as copied.
Kesu_RESULT Kesu_Conv_Op::directPP_process(const u8 *in, u8 *out)
{
    const u64 rows = Yi, R = row_stride_in_local;
    if (in_chan_slice_first) {
        conv_actv_channel_deslice(out, in, Ci, Xi, Yi, actBitwidthLocal, row_stride_in_local, m_slice_stride_in_local,
                                  row_stride_in_local);
    } else {
        std::memcpy(out, in, rows * R);
    }
    if (actBitwidthLocal == 8 || actBitwidthLocal == 16) {
        const u64 n = u64(Xi) * Yi * Ci, B = actBitwidthLocal / 8;
        // Widening goes through a second buffer, since writing 4 bytes per sample directly into
        // out would overwrite samples not yet read.
        u8 *wide = m_allocator.allocate(n * 4);
        for (u64 i = 0; i < n; i++) {
            u32 v = B == 1 ? out[i] : u32(out[2 * i]) | u32(out[2 * i + 1]) << 8;
            // Signed samples keep their value: 0x80 in 8 bits becomes 0xFFFFFF80, which is still
            // -128.
            if (inputType && (v >> (8 * B - 1)) & 1) v |= ~u32(0) << (8 * B);
            std::memcpy(wide + 4 * i, &v, 4);
        }
        std::memcpy(out, wide, n * 4);
    }
    kesu_op_txt_dump(in, u64(Ci) * Xi * Yi, actBitwidthLocal, inputType != 0, "Direct PP output from CU", OUTPUT_DUMP);
    return KESU_SUCCESS;
}
