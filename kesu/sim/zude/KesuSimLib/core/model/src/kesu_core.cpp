// The core model's job runner: operator factory, staging buffers, one node
// from decode to hand-over.
#include "kesu_core.h"

#include <new>
#include <stdexcept>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_conv_read.h"
#include "kesu_core_operand_io.h"
#include "kesu_cv_op.h"
#include "kesu_deconv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_elementwise_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_ops_log.h"
#include "kesu_postproc.h"
#include "kesu_util.h"

namespace {

// Grows a staging array to `needed` bytes (contents kept) and returns the
// start of its storage.
u8 *stage(std::vector<u8> &buf, u32 needed)
{
    // The array only ever grows, and added bytes are zero. Growing may move the storage, so a
    // pointer taken earlier can go stale and callers must use the returned one. Bytes already
    // staged are not cleared, which is what weight reuse and loopback rely on.
    if (needed > buf.size()) buf.resize(needed, 0);
    return buf.data();
}

}  // namespace

Kesu_Core::Kesu_Core(u32 /*coreId*/)
    : inputTCMBuf(inputTCMSize, 0), outputTCMBuf(outputTCMSize, 0), weightTCMBuf(wgtTCMSize, 0),
      biasTCMBuf(biasTCMSize, 0), scaleTCMBuf(bnTCMSize, 0)
{
    // These raw pointers follow the default-sized arrays. The matching BufCore pointers stay null
    // until prepare_buffers sets them for the first node.
    inputTCM = inputTCMBuf.data();
    outputTCM = outputTCMBuf.data();
    weightTCM = weightTCMBuf.data();
    biasTCM = biasTCMBuf.data();
    scaleBufTCM = scaleTCMBuf.data();
}

std::unique_ptr<Kesu_Operator> Kesu_Core::create_op(const void *pCfg)
{
    // Only the low six bits of the first configuration byte select the operator, so a byte of 0xC1
    // gives the same type as 0x01.
    const u8 type = static_cast<const u8 *>(pCfg)[0] & 0x3F;
    // This range test comes first: a type up to GEMV_V2_OP becomes a matrix operator without the
    // two predicates below being asked.
    if (type <= GEMV_V2_OP) return std::make_unique<Kesu_GEMM_Op>(pCfg);
    if (kesu_op_is_tensor_in(type)) return kesu_make_conv_family_op(pCfg);
    if (kesu_op_is_elemwise(type)) return std::make_unique<Kesu_Elementwise_Op>(pCfg);
    switch (type) {
    case ROW_WISE_DOT_PRODUCT: return std::make_unique<Kesu_DotProd_Op>(pCfg);
    default:
        KESU_OP_ERROR("create_op", "Unsupported Op %u\n", type);
        // run turns this exception into KESU_UNSUPPORTED_OP. An allocation failure in a
        // constructor is a different exception type and passes on to Process_job.
        throw std::runtime_error("Unsupported OP!");
    }
}

std::unique_ptr<Kesu_POSTPROC> Kesu_Core::create_postproc(Kesu_Operator *op)
{
    if (auto *e = dynamic_cast<Kesu_Elementwise_Op *>(op))
        return std::make_unique<Kesu_POSTPROC>(op, Kesu_POSTPROC::elementwise_shape(*op, e->N, e->K));
    return std::make_unique<Kesu_POSTPROC>(op);
}

u32 Kesu_Core::input_size(const Kesu_Operator *op)
{
    // run sizes the loopback temporary with this function, and prepare_buffers uses the same
    // figures for the input buffer, so the two must stay in step.
    if (const auto *e = dynamic_cast<const Kesu_Elementwise_Op *>(op)) return Kesu_CoreOperandIO::elem_input_size(*e);
    if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) return kesu_conv_input_staging_size(*c);
    return Kesu_Interface::getInputSize(op);
}

memory_buffer_sizes Kesu_Core::prepare_buffers(Kesu_Operator *op)
{
    memory_buffer_sizes s;
    u64 out = 0;
    if (const auto *e = dynamic_cast<const Kesu_Elementwise_Op *>(op)) {
        s.inputSize = Kesu_CoreOperandIO::elem_input_size(*e);
        s.wgtSize = Kesu_CoreOperandIO::elem_weight_size(*e);
        out = Kesu_CoreOperandIO::elem_output_size(*e);
        s.biasSize = Kesu_CoreOperandIO::elem_bias_size(*e);
        s.bnSize = Kesu_CoreOperandIO::elem_scale_size(*e);
    } else {
        s.inputSize = input_size(op);
        s.wgtSize = Kesu_Interface::getWgtSize(op, true);
        out = Kesu_Interface::getOutputSize(op);
        // The operator computes in wider samples than the final output, so the size is scaled to
        // 32 bits per sample: 100 bytes of 8-bit output become 400. The doubling below can then
        // raise that to 800. The arithmetic is done in 64 bits to keep the product from wrapping.
        if (op->outBitwidth != 0 && op->outBitwidth < 32) out = out * 32 / op->outBitwidth;
        s.biasSize = Kesu_Interface::getBiasSize(op);
        s.bnSize = Kesu_Interface::getBnSize(op);
    }
    // Room for 64-bit accumulators.
    if (op->BN_on == 3 || op->asymmetric_wgt_en) out *= 2;
    s.outSize = static_cast<u32>(out);
    // A scaling node reads its 16 kernels of four taps whatever its kernel size.
    if (op->operationType == CV_SCALING_OP && s.wgtSize < 64) s.wgtSize = 64;
    // Process receives the weight buffer advanced by m_wgt_tcm_offset, so that many bytes are
    // reserved in front. A node that reuses weights and has none of its own keeps size 0.
    if (s.wgtSize != 0 || !op->reuse_weights) s.wgtSize += op->m_wgt_tcm_offset;
    // The offset is added only when there is data, so that 0 still tells run there is nothing to
    // read. Biases and scales share one offset, and run advances both pointers by it for
    // post-processing.
    s.biasSize += s.biasSize != 0 ? op->m_bias_tcm_offset : 0;
    s.bnSize += s.bnSize != 0 ? op->m_bias_tcm_offset : 0;

    // Any of the arrays may have moved while growing, so both sets of pointers are refreshed for
    // each node.
    inputTCM = stage(inputTCMBuf, s.inputSize);
    weightTCM = stage(weightTCMBuf, s.wgtSize);
    outputTCM = stage(outputTCMBuf, s.outSize);
    biasTCM = stage(biasTCMBuf, s.biasSize);
    scaleBufTCM = stage(scaleTCMBuf, s.bnSize);
    inputBufCore = inputTCM, wgtBufCore = weightTCM, outputBufCore = outputTCM;
    biasBufCore = biasTCM, scaleBufCore = scaleBufTCM;
    return s;
}

bool Kesu_Core::is_inter_node_param(const Kesu_Operator *op, const void *pCfg)
{
    // Either loopback or the top bit of configuration byte 13 makes run keep state for the next
    // node; with neither, that state is reset.
    return op->loopback_on || (static_cast<const u8 *>(pCfg)[13] & 0x80) != 0;
}

Kesu_RESULT Kesu_Core::Process_job(const void *pCfg, const s16 *progActLutPtr, u32 *saved_param_reg,
                                   const localTensorPtrs *localBufPtrs)
{
    // The handler for std::bad_alloc has to precede the one for std::exception, its base class, or
    // allocation failures would be reported as KESU_FAIL.
    try {
        return run(pCfg, progActLutPtr, saved_param_reg, localBufPtrs);
    } catch (const std::bad_alloc &) {
        KESU_OP_ERROR("Process_job", "out of memory\n");
        return KESU_MEMORY_ALLOC_ERROR;
    } catch (const std::exception &e) {
        KESU_OP_ERROR("Process_job", "%s\n", e.what());
        return KESU_FAIL;
    }
}

Kesu_RESULT Kesu_Core::run(const void *pCfg, const s16 *progActLutPtr, u32 *saved_param_reg,
                           const localTensorPtrs *localBufPtrs)
{
    std::unique_ptr<Kesu_Operator> op;
    try {
        op = create_op(pCfg);
    } catch (const std::runtime_error &) {
        return KESU_UNSUPPORTED_OP;
    }
    // A node refused by these checks returns before the inter-node state is touched, so what the
    // previous node handed on remains until a later node or begin_job replaces it.
    Kesu_RESULT rc = op->constraints_check_common(pCfg);
    if (rc != KESU_SUCCESS) return rc;
    rc = op->constraints_check();
    if (rc != KESU_SUCCESS) return rc;

    // The caller's local copies stand in for the operands in memory; an
    // operand the caller did not read is not read here either.
    if (localBufPtrs != nullptr) {
        // A null pointer is copied too; without a loopback it makes the input stage as zeros
        // further down.
        op->inputBuf = localBufPtrs->inPtr;
        // Only an element-wise constant stands in for the weights; any other
        // node reads the weights the caller staged, or none.
        const bool scalar_wgt = kesu_is_elementwise_type(op->operationType) &&
                                (op->miscCtrlFlags & KESU_CTRL_ELEMENTWISE_CONST_ENABLE);
        if (!scalar_wgt) op->weightBuf = localBufPtrs->wgtPtr;
        op->outputBuf = localBufPtrs->outPtr;
        op->biasBuf = localBufPtrs->biasPtr;
        op->scaleBuf = localBufPtrs->bnPtr;
    }

    std::vector<u8> loopback;
    if (inter_node_param.loopback_on) {
        // The temporary has the size of this node's input, not of the previous output. The cast
        // must run before Process, which overwrites outputBufCore, where the previous output still
        // lies. It may also change in_chan_slice_first on the operator, which the later steps then
        // see.
        loopback.assign(input_size(op.get()), 0);
        rc = loopback_fmt_cast(op.get(), loopback.data(), outputBufCore, static_cast<u32>(loopback.size()));
        if (rc != KESU_SUCCESS) return rc;
    }

    // Values kept inside the core take precedence over the caller's registers, and they are used
    // once: the flag is cleared here and set again only if this node produces new values.
    if (inter_node_param.saved_param_internal_set) {
        op->saved_param_reg[0] = inter_node_param.saved_param_reg[0];
        op->saved_param_reg[1] = inter_node_param.saved_param_reg[1];
        inter_node_param.saved_param_internal_set = 0;
    } else if (saved_param_reg != nullptr) {
        op->saved_param_reg[0] = saved_param_reg[0];
        op->saved_param_reg[1] = saved_param_reg[1];
    }

    const memory_buffer_sizes sz = prepare_buffers(op.get());
    Kesu_HostMemPort port;
    Kesu_CoreOperandIO io(port, reciprocal_fifo);
    // The transfer object receives a raw pointer, so the temporary must stay alive and unchanged
    // until the input has been read.
    if (!loopback.empty()) io.set_loopback(loopback.data());
    io.set_staged_copies(localBufPtrs != nullptr);
    // A loopback wins over a missing input pointer: read_input still runs then, taking the
    // looped-back data.
    if (loopback.empty() && op->inputBuf == nullptr) {
        // Nothing was read for the input: it stages as zeros.
        std::fill_n(inputBufCore, sz.inputSize, u8(0));
    } else if (io.read_input(*op, inputBufCore) != KESU_SUCCESS) {
        return KESU_FAIL;
    }
    // A weight, bias or scale transfer that is refused fails the node: the
    // operator must not compute on whatever the staging buffers held before.
    // A node that reuses weights computes on what an earlier node of its job
    // staged; without one, the buffers hold another job's operands.
    if (op->miscCtrlFlags & KESU_CTRL_REUSE_WGTS) {
        // Reuse covers biases and scales as well as weights, since this branch skips both
        // transfers. begin_job clears the flag, so the first node of a job cannot pass this test.
        if (!wgts_staged_in_job) {
            KESU_OP_ERROR("Process_job", "node reuses weights that no earlier node of its job staged\n");
            return KESU_HW_SPEC_VIOLATION;
        }
    } else {
        if (sz.wgtSize != 0) {
            rc = io.read_weights(*op, wgtBufCore);
            if (rc != KESU_SUCCESS) return rc;
        }
        if (sz.biasSize != 0 || sz.bnSize != 0) {
            rc = io.read_bias_scales(*op, biasBufCore, scaleBufCore);
            if (rc != KESU_SUCCESS) return rc;
        }
        // This is reached only after the needed transfers succeeded; a refused one returns earlier
        // without setting the flag.
        if (sz.wgtSize != 0 || sz.biasSize != 0 || sz.bnSize != 0) wgts_staged_in_job = true;
    }

    rc = op->Process(inputBufCore, wgtBufCore + op->m_wgt_tcm_offset, outputBufCore);
    if (rc != KESU_SUCCESS) return rc;

    std::unique_ptr<Kesu_POSTPROC> pp = create_postproc(op.get());
    // For flip and rotation, what Process left in the output buffer is already the result. The
    // other types are finished in place in that same buffer.
    if (op->operationType != CV_FLIP_OP && op->operationType != CV_ROTATION_OP) {
        rc = pp->Process(op.get(), inputBufCore, outputBufCore, op->saved_param_reg, reciprocal_fifo,
                         biasBufCore + op->m_bias_tcm_offset, scaleBufCore + op->m_bias_tcm_offset,
                         progActLutPtr);
        if (rc != KESU_SUCCESS) return rc;
    }

    // The caller gets the new values at once. The flag only matters if the hand-over below also
    // runs, because that is what copies the values into the core's state; otherwise the reset
    // clears the flag again.
    if (op->miscCtrlFlags & KESU_CTRL_ENABLE_OUT_MAX_OR_SUM) {
        if (saved_param_reg != nullptr) {
            saved_param_reg[0] = op->saved_param_reg[0];
            saved_param_reg[1] = op->saved_param_reg[1];
        }
        inter_node_param.saved_param_internal_set = 1;
    }

    // The write comes before the hand-over, because set_inter_node_param passes this same buffer
    // to the truncation to the final width, while write_output is given the samples at their local
    // width.
    if (!op->output_write_dis && op->outputBuf != nullptr) {
        rc = io.write_output(*op, outputBufCore);
        if (rc != KESU_SUCCESS) return rc;
    }

    if (is_inter_node_param(op.get(), pCfg)) set_inter_node_param(op.get(), pCfg, outputBufCore);
    else reset_inter_node_param();
    return KESU_SUCCESS;
}

void Kesu_Core::set_inter_node_param(Kesu_Operator *op, const void *pCfg, u8 *outBuf)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    Kesu_inter_node_param &p = inter_node_param;
    p.prev_op_type = op->operationType;
    p.loopback_fmt_cast_en = static_cast<u8>(kesu_cfg_field_get_bits(cfg, KESU_CFG_lb_format_cast_en));
    p.loopback_format = static_cast<u8>(kesu_cfg_field_get_bits(cfg, KESU_CFG_loopback_format));
    // The configuration field counts in units of eight, so a field value of 5 gives 40.
    p.cast_slice_size = static_cast<u16>(kesu_cfg_field_get_bits(cfg, KESU_CFG_slice_size) * 8);
    p.loopback_on = op->loopback_on;
    p.outBitwidthLocal = op->outBitwidthLocal;
    p.row_stride_out_local = op->row_stride_out_local;
    p.saved_param_reg[0] = op->saved_param_reg[0];
    p.saved_param_reg[1] = op->saved_param_reg[1];

    // Each branch below counts the samples to truncate; an operator of none of these kinds leaves
    // the count at 0.
    u64 samples = 0;
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(op)) {
        // prev_op is a union, and loopback_fmt_cast chooses the member from prev_op_type. Tensor
        // operators must therefore fill conv_state and the others matrix_state.
        p.prev_op.matrix_state = {g->N, g->M, g->m_padding};
        samples = u64(g->N) * g->M;
    } else if (const auto *e = dynamic_cast<const Kesu_Elementwise_Op *>(op)) {
        p.prev_op.matrix_state.rows = e->N;
        // The column count is the one left after skipped columns are removed, matching what the
        // output rows hold.
        p.prev_op.matrix_state.cols = e->kept();
        samples = u64(e->N) * e->kept();
    } else if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(op)) {
        p.prev_op.matrix_state.rows = 1;
        p.prev_op.matrix_state.cols = d->N;
        samples = d->N;
    } else if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(op)) {
        kesu_conv_state &s = p.prev_op.conv_state;
        s = {};
        s.Co = c->Co, s.Xo = c->Xo, s.Yo = c->Yo, s.Co_without_padding = c->m_Co_no_padding;
        // The configured stride is expressed at the final width and is rescaled to the local one:
        // 64 bytes at 8 bits become 256 at 32 bits. A final width of 0 gives 0 instead of a
        // division by zero.
        s.slice_stride_out_local_BW =
            op->outBitwidth ? u32(u64(p.outBitwidthLocal) * c->slice_stride_out / op->outBitwidth) : 0;
        const u32 wl = p.outBitwidthLocal;
        // A slice takes 4 bytes per pixel up to 4 bits, 8 bytes up to 16 bits, and eight
        // whole-byte samples above that. With Xo = 10 and 32-bit samples this is 10 * 32 = 320
        // bytes.
        s.slice_size_out = c->Xo * (wl <= 4 ? 4 : wl <= 16 ? 8 : (wl + 7) / 8 * 8);
        s.weight_interleave_on = op->weight_interleave_on;
        s.channel_first_out_en = op->channel_first_out_en;
        // The output rows hold samples of the local width: the truncation
        // counts samples, not bytes.
        samples = u64(c->Yo) * p.row_stride_out_local / (wl > 8 ? wl / 8 : 1);
    }
    // The truncation works on the staged output itself, so the next node's loopback cast finds it
    // there. For a tensor, the count covers full row strides: 4 rows of 256 bytes at 32 bits are 4
    // * 256 / 4 = 256 samples.
    Kesu_Util::truncate_to_final_bitwidth(outBuf, op->outBitwidthLocal, op->outBitwidth, op->outputType,
                                          static_cast<u32>(samples));
}
