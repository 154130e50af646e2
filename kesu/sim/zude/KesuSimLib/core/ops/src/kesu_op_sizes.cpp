// Operand sizes in the core's staging buffers (local layout) and the GEMM input
// row size, from an operator's decoded fields. All arithmetic is 64-bit; a size
// that does not fit 32 bits is reported as KESU_UTIL_BAD_SIZE.
#include "kesu_conv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"

namespace {

// KESU_UTIL_BAD_SIZE doubles as the error value, so a size equal to it is reported as an error
// too.
u32 fit(u64 v) { return v >= KESU_UTIL_BAD_SIZE ? KESU_UTIL_BAD_SIZE : static_cast<u32>(v); }

bool drops_half(const Kesu_Operator *op) { return op->is_act_msb_drop_en || op->is_act_lsb_drop_en; }

// Per-type channel count of biases and scales.
u64 channel_count(const Kesu_Operator *op)
{
    // Any other operator type counts as having no channels, which makes its bias and scale sizes
    // 0.
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) return g->M;
    if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) return d->N;
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) return c->Co;
    return 0;
}

}  // namespace

u32 Kesu_Util::get_GEMM_in_row_size(const Kesu_GEMM_Op *op, u8 bits)
{
    // The division drops a partial byte before the doubling: 4 bits * 5 samples gives 2 bytes, and
    // 4 with a dropped half.
    return fit(u64(bits) * op->K / 8 * (drops_half(op) ? 2 : 1));
}

u32 Kesu_Interface::getInputSize(const Kesu_Operator *op)
{
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) {
        // GEMM rows are padded to 16 bytes: 20 samples of 8 bits take 32 bytes, so three rows take
        // 96. Dot-product rows below stay unpadded and would take 60.
        const u64 row = u64(g->actBitwidthLocal) * g->K / 8 * (drops_half(op) ? 2 : 1);
        return fit(u64(g->N) * ((row + 15) / 16 * 16));
    }
    if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) {
        const u64 row = u64(d->actBitwidthLocal) * d->K / 8 * (drops_half(op) ? 2 : 1);
        return fit(u64(d->N) * row);
    }
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) {
        return Kesu_Util::get_conv_input_size(c, c->operationType, false, false);
    }
    return 0;
}

u32 Kesu_Interface::getOutputSize(const Kesu_Operator *op)
{
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) return fit(u64(g->N) * g->M * g->outBitwidthLocal / 8);
    if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) return fit(u64(d->outBitwidthLocal) * d->N / 8);
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) return Kesu_Util::get_conv_local_output_size(c);
    return 0;
}

u32 Kesu_Interface::getWgtSize(const Kesu_Operator *op, bool expanded)
{
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) {
        const u8 t = c->operationType;
        // kesu_weight_shape reads a size of 0 as a convolution node without weights, so
        // read_weight_rows then succeeds without reading anything.
        if (t != CONV_OP && t != CONV_DEPTHWISE_OP && t != TRANS_CONV_OP && t != CV_SCALING_OP) return 0;
        const u64 k = (!c->is_DW_conv && c->m_force_slice_mode_on) ? kesu_force_slice_kernel_row(c)
                                                                   : u64(c->kernel_padding) + c->kernel_size;
        u64 size = u64(c->wgtBitwidthLocal) * c->num_kernels * k / 8;
        // The padding is added to Ci before the multiplication, so a depth-wise kernel is counted
        // once per channel, padding channels included.
        if (expanded && c->is_DW_conv) size *= u64(c->Ci) + c->m_Ci_force_padding;
        return fit(size);
    }
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) {
        // Padding rows exist only in interleaved storage, where read_weight_rows needs whole
        // groups of 8 or 16 rows: M = 10 with a padding of 6 gives 16. This condition has to stay
        // in step with shape_of, which sets the row count that is read.
        const u64 rows = (g->m_padding != 0 && g->weight_interleave_on == 1) ? u64(g->M) + g->m_padding : g->M;
        return fit(rows * g->K * g->wgtBitwidthLocal / 8);
    }
    if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) {
        // Bytes are rounded down per row here, whereas the GEMM case above divides the total.
        return fit(u64(d->N) * (u64(d->wgtBitwidthLocal) * d->K / 8));
    }
    return 0;
}

u32 Kesu_Interface::getBiasSize(const Kesu_Operator *op)
{
    // Each channel has one 4-byte bias, the same amount read_bias_scales transfers.
    return op->bias_on ? fit(4 * channel_count(op)) : 0;
}

u32 Kesu_Interface::getBnSize(const Kesu_Operator *op)
{
    // The same predicate guards the scale read in read_bias_scales, so size and transfer agree on
    // when scales exist.
    return kesu_scale_buffer_in_use(op->BN_Scaling_mode, op->actv_sel) ? fit(4 * channel_count(op)) : 0;
}
