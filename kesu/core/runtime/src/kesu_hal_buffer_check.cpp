// The size check before binding: the buffers handed to an op must hold what
// its nodes reach. Kept apart from the extent computation so that a
// program linking a stand-in for the op functions (the adaptor's tests) gets
// this check alone.
#include <cstring>
#include <utility>

#include "kesu_hal_log.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"

namespace {

const char *const kBufName[KESU_HAL_NUM_BUFS] = {"input", "weight", "output", "bias", "post-processing"};

}  // namespace

HAL_RESULT kesu_hal_op_check_buffer_sizes(const kesu_hal_client_op_list *op, const uint64_t *in_sizes, uint32_t n_in,
                                          const uint64_t *out_sizes, uint32_t n_out) {
    if (op == nullptr) return HAL_FAIL;
    // An op whose reach is unknown could run past a buffer unseen, so it
    // is refused rather than waved through.
    KESU_HAL_ENSURE(op->extents_known, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: how far its nodes reach into its buffers is unknown, refused", op->layer_index);
    if (op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU) {
        if (kesu_hal_recurrent_check_tensors(op, in_sizes, n_in, out_sizes, n_out) != HAL_SUCCESS) return HAL_FAIL;
        // Recurrent ops bind their inputs and outputs by index.
        for (uint32_t i = 0; i < n_in && i < 9 && in_sizes != nullptr; i++) {
            if (in_sizes[i] == 0 || op->rec_in_extent[i] <= in_sizes[i]) continue;
            kesu_hal_err("Layer %u reaches %llu bytes into its input %u of %llu bytes", op->layer_index,
                         (unsigned long long)op->rec_in_extent[i], i, (unsigned long long)in_sizes[i]);
            return HAL_UNSUPPORTED_PARAMETER;
        }
        for (uint32_t o = 0; o < n_out && o < 4 && out_sizes != nullptr; o++) {
            if (out_sizes[o] == 0 || op->rec_out_extent[o] <= out_sizes[o]) continue;
            kesu_hal_err("Layer %u reaches %llu bytes into its output %u of %llu bytes", op->layer_index,
                         (unsigned long long)op->rec_out_extent[o], o, (unsigned long long)out_sizes[o]);
            return HAL_UNSUPPORTED_PARAMETER;
        }
        return HAL_SUCCESS;
    }
    // Super-op binding order: input, weight, bias, post-processing; output.
    // Softmax and layer norm take input, gamma (the post-processing
    // parameters), beta (the bias); output.
    uint64_t size[KESU_HAL_NUM_BUFS] = {};
    static const uint32_t super_in[4] = {KESU_HAL_BUF_IN, KESU_HAL_BUF_WGT, KESU_HAL_BUF_BIAS, KESU_HAL_BUF_PP};
    static const uint32_t smln_in[3] = {KESU_HAL_BUF_IN, KESU_HAL_BUF_PP, KESU_HAL_BUF_BIAS};
    const bool smln = op->layer_type == KESU_HAL_SOFTMAX || op->layer_type == KESU_HAL_LAYERNORM;
    const uint32_t *in_buf = smln ? smln_in : super_in;
    const uint32_t in_count = op->layer_type == KESU_HAL_SOFTMAX ? 1 : smln ? 3 : 4;
    for (uint32_t i = 0; i < in_count && in_sizes != nullptr && i < n_in; i++) size[in_buf[i]] = in_sizes[i];
    if (out_sizes != nullptr && n_out > 0) size[KESU_HAL_BUF_OUT] = out_sizes[0];
    if (op->layer_type == KESU_HAL_SUB_SUPER && op->op_record_id == ELEMWISE_METADATA_V0) {
        kesu_hal_elemwise_op_metadata e;
        std::memcpy(&e, op->op_record, sizeof(e));
        if (!((e.flags0 >> 1) & 1u)) std::swap(size[KESU_HAL_BUF_IN], size[KESU_HAL_BUF_WGT]);  // as set-I/O swaps them
    }
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
        if (size[b] == 0 || op->buf_extent[b] <= size[b]) continue;
        kesu_hal_err("Layer %u reaches %llu bytes into its %s buffer of %llu bytes", op->layer_index,
                     (unsigned long long)op->buf_extent[b], kBufName[b], (unsigned long long)size[b]);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    return HAL_SUCCESS;
}
