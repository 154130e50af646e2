// Cache maintenance over the data of a layer's tensors, done around an
// accelerator layer while its outputs are dumped: inputs are flushed so the
// accelerator reads what the host wrote, outputs invalidated so the host reads
// what the accelerator wrote.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_adaptor.h"
#include "oru_execution.h"
#include "oru_log.h"

namespace {

// Turns an integer address and the operation into the matching flush or invalidate call. Any
// operation other than ORU_CACHE_OP_FLUSH ends up as an invalidate.
ORU_RESULT cache_op_for_addr(uintptr_t address, uint64_t size, oru_cache_op_t operation)
{
    void *p = reinterpret_cast<void *>(address);
    const uint32_t n = static_cast<uint32_t>(size);
    return operation == ORU_CACHE_OP_FLUSH ? perform_cache_flush_for_addr(p, n)
                                           : perform_cache_invalidate_for_addr(p, n);
}

}  // namespace

ORU_RESULT perform_cache_flush_for_addr(void *address, uint32_t size)
{
    // The first flag requests the flush; the invalidate function below sets the second one
    // instead. The adaptor's result goes back unchanged, so callers see the original code.
    const ORU_RESULT ret = oru_adaptor_offload_manager_cache_op(address, size, true, false, false);
    if (ret != ORU_SUCCESS) {
        printf("Failed at cache flush for addr %p, size %u\n", address, size);
    }
    return ret;
}

ORU_RESULT perform_cache_invalidate_for_addr(void *address, uint32_t size)
{
    const ORU_RESULT ret = oru_adaptor_offload_manager_cache_op(address, size, false, true, false);
    if (ret != ORU_SUCCESS) {
        printf("Failed at cache invalidate for addr %p, size %u\n", address, size);
    }
    return ret;
}

// Picks one of three paths: a dense tensor in one operation, a CSF region per width and slice
// position, any other region per row. The region paths stop at the first failure, leaving the
// ranges before it already maintained.
ORU_RESULT perform_cache_op_for_tensor(const oru_tensor *tensor, oru_cache_op_t operation)
{
    static const char *const fn = "perform_cache_op_for_tensor";
    ORU_ENSURE(tensor != nullptr && tensor->offline_tensor != nullptr, ORU_FAIL, "%s: tensor is null\n", fn);
    const oru_tensor_offline *d = tensor->offline_tensor;
    if (tensor->data == nullptr) {
        // A tensor without data has nothing in the cache.
        return ORU_SUCCESS;
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(tensor->data);
    // Zero stride_info means the data has no gaps, so one operation over the full size covers it.
    if (d->stride_info == 0) {
        const ORU_RESULT ret = cache_op_for_addr(a, d->size, operation);
        if (ret != ORU_SUCCESS) {
            printf("%s failed on non-roi tensor, id %u\n", fn, static_cast<unsigned>(d->index));
        }
        return ret;
    }
    // A region of a larger buffer: one operation per contiguous run.
    const uintptr_t start = a + oru_tensor_offline_get_front_skip_cnt(d);
    if (oru_tensor_offline_is_csf(d)) {
        uint32_t dims[CSF_TENSOR_DIM_NUM];
        uint32_t strides[CSF_TENSOR_DIM_NUM];
        oru_tensor_offline_get_csf_dims(d, dims);
        oru_tensor_offline_get_csf_strides(d, strides);
        // Bytes of one contiguous run, all H lines of a slice: 4 lines with an H stride of 16 give
        // 64 bytes.
        const uint64_t run = static_cast<uint64_t>(dims[CSF_TENSOR_DIM_H]) * strides[CSF_TENSOR_DIM_H];
        // One operation per (w, s) pair, so W = 2 and S = 3 make 6. The strides place each run;
        // bytes between runs are left alone, as they may belong to other data in the larger
        // buffer.
        for (uint32_t w = 0; w < dims[CSF_TENSOR_DIM_W]; ++w) {
            for (uint32_t s = 0; s < dims[CSF_TENSOR_DIM_S]; ++s) {
                const uintptr_t addr = start + static_cast<uintptr_t>(w) * strides[CSF_TENSOR_DIM_W] +
                                       static_cast<uintptr_t>(s) * strides[CSF_TENSOR_DIM_S];
                const ORU_RESULT ret = cache_op_for_addr(addr, run, operation);
                ORU_ENSURE(ret == ORU_SUCCESS, ret,
                           "%s failed on csf roi tensor, id %u\n", fn, static_cast<unsigned>(d->index));
            }
        }
        return ORU_SUCCESS;
    }
    const int32_t r = oru_tensor_offline_get_non_csf_row_dim_idx(d);
    const uint32_t ndim = oru_tensor_offline_get_ndim(d);
    // The negative test comes before the cast, which would turn -1 into a huge index. The ndim
    // limit protects the two fixed-size stride arrays filled below.
    if (r < 0 || static_cast<uint32_t>(r) >= ndim || ndim > ORU_TENSOR_MAX_DIMS) {
        printf("%s: tensor %u has no row dimension for its row stride\n", fn, static_cast<unsigned>(d->index));
        printf("%s failed on non-csf roi tensor, id %u\n", fn, static_cast<unsigned>(d->index));
        return ORU_FAIL;
    }
    uint32_t roi_strides[ORU_TENSOR_MAX_DIMS] = {};
    uint32_t dense_strides[ORU_TENSOR_MAX_DIMS] = {};
    // Two sets of strides are needed: the region's own give the distance between rows, the dense
    // ones the bytes a row really holds.
    oru_tensor_offline_get_non_csf_strides(d, roi_strides);
    oru_tensor_offline_get_strides(d, dense_strides);
    const int32_t rows = d->dims[r];
    // With a region stride of 256, a dense stride of 64 and 3 rows, this maintains 64 bytes at
    // offsets 0, 256 and 512 from start. A row count of zero runs no operation and still succeeds.
    for (int32_t row = 0; row < rows; ++row) {
        const uintptr_t addr = start + static_cast<uintptr_t>(row) * roi_strides[r];
        const ORU_RESULT ret = cache_op_for_addr(addr, dense_strides[r], operation);
        ORU_ENSURE(ret == ORU_SUCCESS, ret,
                   "%s failed on non-csf roi tensor, id %u\n", fn, static_cast<unsigned>(d->index));
    }
    return ORU_SUCCESS;
}

// Called before the adaptor runs a layer that is being dumped, ahead of the output invalidation.
// The first failing tensor ends the loop and its code is returned.
ORU_RESULT cache_flush_layer_inputs(const oru_op_layer *layer)
{
    // The printed name differs from the function's own, which matters when searching for a log
    // line in the code.
    static const char *const fn = "perform_cache_op_for_layer_inputs";
    ORU_ENSURE(layer != nullptr, ORU_INVALID_PARAMETER, "%s: layer is null\n", fn);
    for (int32_t i = 0; i < layer->input_count; ++i) {
        const oru_tensor *t = oru_op_layer_get_input(layer, i);
        // An empty input slot is skipped here, since perform_cache_op_for_tensor would reject a
        // null tensor with ORU_FAIL.
        if (t == nullptr) {
            continue;
        }
        const ORU_RESULT ret = perform_cache_op_for_tensor(t, ORU_CACHE_OP_FLUSH);
        ORU_ENSURE(ret == ORU_SUCCESS, ret,
                   "%s failed on layer's inputs, id %u\n", fn, static_cast<unsigned>(layer->layer_index));
    }
    return ORU_SUCCESS;
}

// Mirrors the input flush for the outputs and also runs before the layer executes, once the inputs
// have been flushed successfully. A layer without outputs succeeds with nothing done.
ORU_RESULT cache_invalidate_layer_outputs(const oru_op_layer *layer)
{
    static const char *const fn = "perform_cache_op_for_layer_outputs";
    ORU_ENSURE(layer != nullptr, ORU_INVALID_PARAMETER, "%s: layer is null\n", fn);
    for (int32_t i = 0; i < layer->output_count; ++i) {
        const oru_tensor *t = oru_op_layer_get_output(layer, i);
        if (t == nullptr) {
            continue;
        }
        const ORU_RESULT ret = perform_cache_op_for_tensor(t, ORU_CACHE_OP_INVALIDATE);
        ORU_ENSURE(ret == ORU_SUCCESS, ret,
                   "%s failed on layer's outputs, id %u\n", fn, static_cast<unsigned>(layer->layer_index));
    }
    return ORU_SUCCESS;
}
