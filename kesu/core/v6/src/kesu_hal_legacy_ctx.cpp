// Context of the online-configured HAL: its block layout, the asynchronous
// block of the multi-sequence recurrent loops, the event-callback block, the
// bump allocator under this path's names and the static-memory regions of an op.
#include <cstring>

#include "kesu_hal_legacy_internal.h"

namespace hal_legacy {

// ---- Bump allocator --------------------------------------------------------------

void kesu_hal_smm_init_legacy(Kesu_HAL_SimpleMemMgr *smm, void *start, uint32_t size) {
    kesu_hal_smm_init(smm, start, size);
}

void *kesu_hal_smm_malloc_algn_legacy(Kesu_HAL_SimpleMemMgr *smm, uint32_t size, uint32_t alignment) {
    return kesu_hal_smm_malloc_algn(smm, size, alignment);
}

HAL_RESULT kesu_hal_smm_algn_legacy(Kesu_HAL_SimpleMemMgr *smm, uint32_t alignment) {
    // The core allocator reports its own result type, which from_core() turns into the one of this
    // namespace.
    return from_core(kesu_hal_smm_algn(smm, alignment));
}

uint32_t kesu_hal_smm_malloc_algn_size_legacy(uint32_t size, uint32_t alignment) {
    return (uint32_t)kesu_hal_smm_malloc_algn_size(size, alignment);
}

// Cuts an op's static memory into configurations, packets and records, in that order, with the op
// record's reserve at the end. With 4096 bytes, 1024 of configurations and 512 of packets, the
// records start at offset 1536 and get what remains before the reserve.
HAL_RESULT kesu_hal_static_mem_regions(void *static_mem, const kesu_hal_op_req *op_req,
                                       Kesu_HAL_SimpleMemMgr *cfg_smm, Kesu_HAL_SimpleMemMgr *coproc_smm,
                                       Kesu_HAL_SimpleMemMgr *rec_smm) {
    KESU_HAL_ENSURE(static_mem != nullptr && op_req != nullptr, HAL_FAIL,
                    "kesu_hal_static_mem_regions: NULL pointer error");
    // Summed in 64 bits so that large requests cannot wrap and slip past the size check. The check
    // comes before any manager is set up, so a failure leaves all three untouched.
    const uint64_t fixed = (uint64_t)op_req->cfg_mem_size + op_req->coproc_mem_size + KESU_HAL_OP_RECORD_RESERVE;
    KESU_HAL_ENSURE(fixed <= op_req->static_mem_size, HAL_FAIL,
                    "static memory of %u bytes cannot hold %u bytes of configurations, %u of packets and the op "
                    "record",
                    op_req->static_mem_size, op_req->cfg_mem_size, op_req->coproc_mem_size);
    auto *base = static_cast<uint8_t *>(static_mem);
    kesu_hal_smm_init(cfg_smm, base, op_req->cfg_mem_size);
    kesu_hal_smm_init(coproc_smm, base + op_req->cfg_mem_size, op_req->coproc_mem_size);
    // The records end where the op record's reserve begins.
    kesu_hal_smm_init(rec_smm, base + op_req->cfg_mem_size + op_req->coproc_mem_size,
                      (uint32_t)(op_req->static_mem_size - fixed));
    return HAL_SUCCESS;
}

// ---- Sizes -------------------------------------------------------------------------

namespace {

// Alignment gaps the carving may meet: 16 before the asynchronous block, 8
// before the others (every record size is a multiple of 8).
constexpr uint32_t kAsyncGap = 15;
// The worst case for an alignment of n is n - 1 skipped bytes.
constexpr uint32_t kRecordGap = 7;

}  // namespace

// An upper bound rather than an exact size: the alignment gap is counted in full, whatever the
// block's address turns out to be.
uint32_t kesu_hal_get_async_memory(void) { return (uint32_t)sizeof(kesu_hal_async) + kAsyncGap; }

uint32_t kesu_hal_get_event_cb_memory(void) { return (uint32_t)sizeof(kesu_hal_event_cb) + kRecordGap; }

// Covers the core queue's own memory plus the wrapper record that this path puts around it.
uint32_t job_queue_get_mem_legacy(uint32_t q_len) {
    return kesu_hal_job_queue_get_mem(q_len) + (uint32_t)sizeof(kesu_jobQ_legacy_t) + kRecordGap;
}

uint32_t kesu_hal_async_get_req_jobs(uint32_t n) { return n * (uint32_t)sizeof(kesu_hal_async_job_t); }

// Must count everything kesu_hal_ctx_init() carves from the block, gaps included; a new part in
// one needs a matching term in the other. Bit 0 of flags adds the asynchronous block.
uint32_t kesu_hal_get_ctx_mem_size(uint32_t flags) {
    uint32_t size = (uint32_t)sizeof(kesu_hal_per_client_legacy) + kRecordGap;
    if (flags & 1u) size += kesu_hal_get_async_memory();
    return size + kesu_hal_get_event_cb_memory() + job_queue_get_mem_legacy(KESU_HAL_JOBQ_LEN);
}

// ---- Context ---------------------------------------------------------------------------

HAL_RESULT kesu_hal_async_init(void **handle, Kesu_HAL_SimpleMemMgr *smm) {
    // A null handle skips the allocation and fails in the check below, so no memory is taken that
    // nobody could reach.
    auto *async = handle ? static_cast<kesu_hal_async *>(
                               kesu_hal_smm_malloc_algn(smm, sizeof(kesu_hal_async), alignof(kesu_hal_async)))
                         : nullptr;
    KESU_HAL_ENSURE(async != nullptr, HAL_FAIL, "ERROR: async can't be NULL");
    // Clearing has to come before the signal is initialized, or it would wipe the signal's state.
    // The handle is handed out only once the signal works.
    std::memset(async, 0, sizeof(*async));
    KESU_HAL_ENSURE(sarn_signal_init(&async->signal) == 0, HAL_FAIL, "ERROR: async can't be NULL");
    *handle = async;
    return HAL_SUCCESS;
}

// Releases only the signal. The memory belongs to the context's block, and null is accepted for
// contexts without asynchronous support.
HAL_RESULT kesu_hal_async_deinit(kesu_hal_async *async) {
    if (async != nullptr) sarn_signal_destroy(&async->signal);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_event_cb_init(kesu_hal_event_cb **out, Kesu_HAL_SimpleMemMgr *smm) {
    auto *cb = out ? kesu_hal_smm_new<kesu_hal_event_cb>(smm) : nullptr;
    KESU_HAL_ENSURE(cb != nullptr, HAL_FAIL, "ERROR: Failed to allocate memory for callback event");
    // Leaves the callback null until kesu_hal_ctx_register_evt_cb() sets one.
    std::memset(cb, 0, sizeof(*cb));
    *out = cb;
    return HAL_SUCCESS;
}

// Builds the context inside the caller's block. No size is passed in, so the block must have at
// least kesu_hal_get_ctx_mem_size() bytes for the same flags.
HAL_RESULT kesu_hal_ctx_init(uint32_t flags, kesu_hal_ctx_t handle) {
    KESU_HAL_ENSURE(handle != nullptr, HAL_FAIL, "kesu_hal_ctx_init : Null pointer error");
    Kesu_HAL_SimpleMemMgr smm;
    kesu_hal_smm_init(&smm, handle, kesu_hal_get_ctx_mem_size(flags));
    auto *ctx = kesu_hal_smm_new<kesu_hal_per_client_legacy>(&smm);
    // The handle is used as the context itself, so the first allocation must land exactly at the
    // block's start. A start that needs alignment padding fails here.
    KESU_HAL_ENSURE(ctx == handle, HAL_FAIL, "ERROR: hal_ctx can't be NULL");
    std::memset(ctx, 0, sizeof(*ctx));
    if (flags & 1u) {
        void *async = nullptr;
        // The allocator's ::HAL_SUCCESS and this namespace's HAL_SUCCESS belong to different
        // types, hence the two spellings in one condition.
        if (kesu_hal_smm_algn(&smm, 16) != ::HAL_SUCCESS || kesu_hal_async_init(&async, &smm) != HAL_SUCCESS)
            return HAL_FAIL;
        ctx->async = static_cast<kesu_hal_async *>(async);
    }
    HAL_RESULT r = kesu_hal_event_cb_init(&ctx->p_cb_info, &smm);
    if (r == HAL_SUCCESS) r = job_queue_init_legacy(&ctx->jobQ, KESU_HAL_JOBQ_LEN, &smm);
    // A later step failed after the signal was created. The pointer is cleared as well, so that a
    // kesu_hal_ctx_deinit() on this context does not destroy the signal a second time.
    if (r != HAL_SUCCESS && ctx->async != nullptr) {
        kesu_hal_async_deinit(ctx->async);
        ctx->async = nullptr;
    }
    return r;
}

// Needs an initialized context. A second call replaces the earlier callback, and a null callback
// is refused, so this cannot be used to unregister. user_ptr may be null.
HAL_RESULT kesu_hal_ctx_register_evt_cb(kesu_hal_ctx_t handle, kesu_hal_event_callback_t callback, void *user_ptr) {
    KESU_HAL_ENSURE(handle != nullptr && handle->p_cb_info != nullptr && callback != nullptr, HAL_FAIL,
                    "kesu_hal_ctx_register_evt_cb: NULL pointer error");
    handle->p_cb_info->callback = callback;
    handle->p_cb_info->user_ptr = user_ptr;
    return HAL_SUCCESS;
}

// The signal is destroyed even if the queue's teardown fails, and the queue's result is what the
// caller sees. The block stays with the caller, and its pointers are not cleared, so this is
// called once per initialization.
HAL_RESULT kesu_hal_ctx_deinit(kesu_hal_ctx_t handle) {
    if (handle == nullptr) return HAL_SUCCESS;
    HAL_RESULT r = HAL_SUCCESS;
    if (handle->jobQ != nullptr) r = job_queue_deinit_legacy(handle->jobQ);
    if (handle->async != nullptr) kesu_hal_async_deinit(handle->async);
    return r;
}

// ---- Asynchronous jobs of the multi-sequence loops ---------------------------------------

HAL_RESULT kesu_hal_async_init_job(kesu_hal_async_job_t *job, uint32_t wait_mask) {
    // Gives the driver callback the job's own address, so the job must stay in place until it has
    // completed. The handle is cleared here, which is why kesu_hal_async_set_async_handle() has to
    // come afterwards.
    KESU_HAL_ENSURE(job != nullptr, HAL_FAIL, "ERROR: p_async_job can't be NULL");
    job->async_handle = nullptr;
    job->job_mask = wait_mask;
    KESU_HAL_ENSURE(kesu_init_callback(&job->kesu_async_data, kesu_hal_cb_fn, job) == kesu_sts_success, HAL_FAIL,
                    "failed to initialize cb");
    return HAL_SUCCESS;
}

// Ties the job to the context's signal. Without this step the callback returns without setting any
// bits and kesu_hal_async_wait() refuses the job.
HAL_RESULT kesu_hal_async_set_async_handle(kesu_hal_ctx_t ctx, kesu_hal_async_job_t *job) {
    KESU_HAL_ENSURE(ctx != nullptr && job != nullptr && ctx->async != nullptr, HAL_FAIL, "ERROR: async can't be NULL");
    job->async_handle = ctx->async;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_async_wait(kesu_hal_async_job_t *job) {
    KESU_HAL_ENSURE(job != nullptr && job->async_handle != nullptr, HAL_FAIL, "ERROR: async can't be NULL");
    auto *async = static_cast<kesu_hal_async *>(job->async_handle);
    uint32_t seen = 0;
    const HAL_RESULT r = wait_signal_bits(&async->signal, job->job_mask, true, &seen);
    // Cleared even after a failed wait, so that a later job with the same mask does not see stale
    // bits. Bits outside the mask stay, since other jobs may share the signal.
    sarn_signal_clear(&async->signal, job->job_mask);
    if (r != HAL_SUCCESS) return r;
    // The driver writes the job's status before its callback sets the bits:
    // a job that completed with a failure is a failed wait, not a success.
    const uint32_t status = job->kesu_async_data.exec_result;
    KESU_HAL_ENSURE(status == 0, HAL_FAIL, "ERR asynchronous job (mask 0x%x) completed with error : %u", job->job_mask,
                    status);
    return HAL_SUCCESS;
}

// Completion side of kesu_hal_async_wait(): sets the job's mask bits in the shared signal. A job
// with no handle is ignored, as there is no signal to set.
void kesu_hal_cb_fn(void *arg) {
    auto *job = static_cast<kesu_hal_async_job_t *>(arg);
    if (job == nullptr || job->async_handle == nullptr) return;
    sarn_signal_set(&static_cast<kesu_hal_async *>(job->async_handle)->signal, job->job_mask);
}

bool kesu_hal_is_async_enabled(void) { return true; }

}  // namespace hal_legacy
