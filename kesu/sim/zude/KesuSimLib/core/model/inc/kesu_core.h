// The model of one simulated accelerator core.
//
// Process_job executes one node configuration: it builds the node's operator,
// checks it, stages the operands in five byte buffers, lets the operator
// compute, post-processes, writes the result back and keeps what one node
// hands to the next on the same core (its output looped back as the next
// input, the two saved-parameter registers). The staging buffers survive from
// node to node, which is what lets a node reuse the previous node's weights.
// One thread at a time uses a core.
#pragma once

#include <memory>
#include <vector>

#include "kesu_managed_buffer.h"
#include "kesu_operator.h"
#include "kesu_result.h"

class Kesu_POSTPROC;

struct kesu_conv_state {
    u32 slice_stride_out_local_BW = 0;
    u32 slice_size_out = 0;
    u16 Xo = 0, Yo = 0, Co = 0, Co_without_padding = 0;
    u8 weight_interleave_on = 0, channel_first_out_en = 0;
};
struct kesu_matrix_state {
    u32 rows = 0, cols = 0;
    u8 co_m_pad = 0;
};
union kesu_prev_op_state {
    kesu_conv_state conv_state;
    kesu_matrix_state matrix_state;
};

struct Kesu_inter_node_param {
    u8 loopback_on = 0;
    u8 loopback_fmt_cast_en = 0;
    u8 loopback_format = 0;
    u16 cast_slice_size = 0;
    u8 prev_op_type = 0;
    u8 outBitwidthLocal = 0;
    u32 row_stride_out_local = 0;
    kesu_prev_op_state prev_op{kesu_conv_state{}};
    u32 saved_param_reg[2] = {0, 0};
    u8 saved_param_internal_set = 0;
};

struct memory_buffer_sizes {
    u32 inputSize = 0, wgtSize = 0, outSize = 0, biasSize = 0, bnSize = 0;
};

// The caller's local copies of a node's operands (null: not read).
struct localTensorPtrs {
    u8 *inPtr = nullptr, *outPtr = nullptr, *biasPtr = nullptr, *wgtPtr = nullptr, *bnPtr = nullptr;
};

class Kesu_Core {
public:
    explicit Kesu_Core(u32 coreId);
    Kesu_Core(const Kesu_Core &) = delete;
    Kesu_Core &operator=(const Kesu_Core &) = delete;

    // Runs one node: 0 or the Kesu_RESULT of the failing step. Exceptions do
    // not leave: an allocation failure gives KESU_MEMORY_ALLOC_ERROR, an
    // unknown operation type KESU_UNSUPPORTED_OP, anything else KESU_FAIL.
    Kesu_RESULT Process_job(const void *pCfg, const s16 *progActLutPtr, u32 *saved_param_reg,
                            const localTensorPtrs *localBufPtrs);

    // A new job starts on the core: the weights, biases and scales staged so
    // far belong to an earlier job, and no node of this one may reuse them;
    // nor may its first node take a loopback or the parameters an earlier
    // job's last node handed on (that job may have ended on a failure).
    void begin_job()
    {
        wgts_staged_in_job = false;
        reset_inter_node_param();
    }

    // The operator for the node's operation type; throws std::runtime_error
    // for an unknown type.
    static std::unique_ptr<Kesu_Operator> create_op(const void *pCfg);
    static std::unique_ptr<Kesu_POSTPROC> create_postproc(Kesu_Operator *op);
    memory_buffer_sizes prepare_buffers(Kesu_Operator *op);
    // The previous output (prev_out_buf) in the current operator's input
    // layout into loopback_buf of bufSize bytes: 0, or 1 for a combination
    // that cannot be cast.
    Kesu_RESULT loopback_fmt_cast(Kesu_Operator *op, u8 *loopback_buf, u8 *prev_out_buf, u32 bufSize);
    static bool is_inter_node_param(const Kesu_Operator *op, const void *pCfg);
    void set_inter_node_param(Kesu_Operator *op, const void *pCfg, u8 *outBuf);
    void reset_inter_node_param() { inter_node_param = Kesu_inter_node_param{}; }

    // Input staging bytes of an operator (the loop-back temporary has this size).
    static u32 input_size(const Kesu_Operator *op);

    Kesu_inter_node_param inter_node_param;
    std::vector<u8> inputTCMBuf, outputTCMBuf, weightTCMBuf, biasTCMBuf, scaleTCMBuf;
    u8 *inputTCM = nullptr, *weightTCM = nullptr, *outputTCM = nullptr, *biasTCM = nullptr, *scaleBufTCM = nullptr;
    u8 *inputBufCore = nullptr, *wgtBufCore = nullptr, *outputBufCore = nullptr, *biasBufCore = nullptr,
       *scaleBufCore = nullptr;
    // Default capacities of the five staging buffers.
    static constexpr u32 inputTCMSize = 0xC000, wgtTCMSize = 0x18000, outputTCMSize = 0xC000, biasTCMSize = 2048,
                         bnTCMSize = 2048;
    u16 reciprocal_fifo[64] = {};
    ManagedBufferAllocator m_allocator;

private:
    // Whether a node of the current job has staged weights, biases or scales.
    bool wgts_staged_in_job = false;

    Kesu_RESULT run(const void *pCfg, const s16 *progActLutPtr, u32 *saved_param_reg,
                    const localTensorPtrs *localBufPtrs);
};
