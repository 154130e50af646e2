// The software scheduler: EXECUTE turns command records into jobs queued on
// their client; one worker thread moves queued jobs into the four job slots of
// each core by register writes, completes them from the cores' done
// interrupts (or, in polling mode, from the slot status bits) and wakes the
// waiting caller or starts the asynchronous callback.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <new>

#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "sarn_interrupt.h"

// The jobs of one asynchronous command of several records share the command's
// kesu_async_data_t, and with it the one exec_result word that their callbacks
// read, each on a thread of its own. So the word is written once, when the
// last of the jobs has completed, with the results of all of them ORed (as a
// synchronous command returns them); only then do the command's callbacks
// start, one per job. The callback thread does both.
struct kesu_async_group {
    std::mutex lock;
    int refs = 1;            // the submitting command, and each queued job until it completes
    uint32_t result = 0;     // OR of the completed jobs' results
    uint32_t callbacks = 0;  // completed jobs, whose callbacks wait for the group's end
    kesu_driver_client_context *client = nullptr;
    kesu_async_data_t *user_data = nullptr;
    kesu_async_group *next = nullptr;  // in the list of ended groups
};

namespace {

// Groups whose jobs have all completed, for the callback thread.
std::mutex g_ended_lock;
kesu_async_group *g_ended = nullptr;

constexpr uint32_t kCallbackQueued = 1u;
constexpr uint32_t kCallbackStop = 1u << 31;

// Drops one reference of the group; the last hands it to the callback thread.
void release_group(kesu_async_group *group)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(group->lock);
        last = --group->refs == 0;
    }
    if (!last) return;
    if (group->callbacks == 0) {
        delete group;
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_ended_lock);
        group->next = g_ended;
        g_ended = group;
    }
    sarn_signal_set(&kesu_driver_get_context()->callbackSignal, kCallbackQueued);
}

// Reads the callback words of the client's async data (only those: the
// callbacks of a group read its exec_result beside them).
bool read_callback(kesu_driver_client_context *c, const kesu_async_data_t *user_data, sarn_cb_data_t *cb)
{
    return user_data != nullptr &&
           sarn_vyx_copy_from_user(c->clientHandle, cb, &user_data->cb_data, sizeof(*cb)) == 0 &&
           cb->cb_func != nullptr;
}

struct IntEntry {
    uint32_t num;
    uint32_t bit;  // driver signal bit
};

// Per core: done of slots 0-3, then the general interrupt.
constexpr uint32_t kGeneral = KESU_NUM_JOB_SLOTS;
constexpr IntEntry kesuInt[KESU_NUM_CORES][KESU_NUM_JOB_SLOTS + 1] = {
    {{245, 0x8}, {246, 0x10}, {247, 0x20}, {248, 0x40}, {244, 0x80}},
    {{377, 0x100}, {378, 0x200}, {379, 0x400}, {380, 0x800}, {376, 0x1000}},
};

// Slots the driver may use and their count, indexed core + 2 x dspId.
constexpr uint32_t KesuCoreQueueAllocation[4] = {0xF, 0xF, 0xF, 0xF};
constexpr uint32_t KesuCoreQueueAllocationCount[4] = {4, 4, 4, 4};

constexpr uint32_t kJobDoneBit = 1u;
constexpr uint32_t kStaticErrMask = KESU_INTR_EN_VALUE;
constexpr uint32_t kPollWaitUs = 100;

uint8_t kesu_stack[2048];

uint32_t alloc_mask(const kesu_driver_context *ctx, uint32_t core)
{
    return KesuCoreQueueAllocation[core + 2 * ctx->dspId];
}

uint32_t alloc_count(const kesu_driver_context *ctx, uint32_t core)
{
    return KesuCoreQueueAllocationCount[core + 2 * ctx->dspId];
}

uint32_t slot_reg(uint32_t slot, uint32_t reg)
{
    return KESU_REG_JOB_SLOT_BASE + slot * KESU_REG_JOB_SLOT_STRIDE + reg;
}

// Bit 0 of deinitSarnSignal: no job of the client is out of the pool and no
// callback of it runs. Called with the client mutex held.
void update_client_idle(kesu_driver_client_context *c)
{
    if (c->numJobsEnqueued == 0 && c->numCallbacksRunning == 0) sarn_signal_set(&c->deinitSarnSignal, 1);
}

// One asynchronous completion: the callback copied out of the client's data,
// and the client whose count of running callbacks it holds.
struct CallbackRun {
    kesu_driver_client_context *client;
    sarn_cb_data_t cb;
};

// The client whose callback the current thread is running, if any.
thread_local kesu_driver_client_context *tls_callback_client = nullptr;

// A callback of the client has ended.
void callback_done(kesu_driver_client_context *c)
{
    sarn_mutex_lock(&c->mutex);
    c->numCallbacksRunning--;
    update_client_idle(c);
    sarn_mutex_unlock(&c->mutex);
}

void run_callback(void *arg)
{
    auto *run = static_cast<CallbackRun *>(arg);
    tls_callback_client = run->client;
    run->cb.cb_func(run->cb.cb_arg);
    tls_callback_client = nullptr;
    kesu_driver_client_context *c = run->client;
    delete run;
    callback_done(c);
}

// Starts a callback on its own thread. The client's count of running
// callbacks already counts it; the thread takes it back at its end. False
// when no thread could start (the count is still held).
bool launch_callback(kesu_driver_client_context *c, const sarn_cb_data_t &cb)
{
    auto *run = new (std::nothrow) CallbackRun{c, cb};
    if (run == nullptr) return false;
    const sarn_cb_data_t trampoline = {run_callback, run};
    if (sarn_vyx_cb_invoke_async(c->clientHandle, &trampoline) != 0) {
        delete run;
        return false;
    }
    return true;
}

enum CallbackStart {
    kCallbackStarted,
    kCallbackUnusable,  // no callback to run (its data could not be read, or no function)
    kCallbackNoThread,  // no thread (or no memory for its record): run it elsewhere
};

// Starts the client's callback on its own thread.
CallbackStart start_callback(kesu_driver_client_context *c, const kesu_async_data_t *user_data)
{
    sarn_cb_data_t cb;
    if (!read_callback(c, user_data, &cb)) {
        kesu_driver_log("Err: Callback failed hndl:0x%x\n", (unsigned)c->clientHandle);
        return kCallbackUnusable;
    }
    sarn_mutex_lock(&c->mutex);
    c->numCallbacksRunning++;
    sarn_mutex_unlock(&c->mutex);
    if (!launch_callback(c, cb)) {
        callback_done(c);
        return kCallbackNoThread;
    }
    return kCallbackStarted;
}

// The callback thread: runs the callbacks of the jobs queued on it, each as a
// callback thread of its own would, then returns the job to the pool (the job
// keeps its client from closing until then).
void run_deferred_callbacks(kesu_driver_context *ctx)
{
    kesu_job_t *job;
    while ((job = kesu_job_queue_dequeue(&ctx->callbackQueue)) != nullptr) {
        kesu_driver_client_context *c = job->pContext;
        sarn_cb_data_t cb;
        if (read_callback(c, job->pCbData, &cb)) {
            tls_callback_client = c;
            cb.cb_func(cb.cb_arg);
            tls_callback_client = nullptr;
        } else {
            kesu_driver_log("Err: Callback failed hndl:0x%x\n", (unsigned)c->clientHandle);
        }
        kesu_sched_return_job_after_execute(job);
    }
}

// The callback thread: ends the groups whose jobs have all completed. Each
// gets its exec_result and then its callbacks, on threads of their own (on
// this one when none can start).
void run_ended_groups()
{
    for (;;) {
        kesu_async_group *group;
        {
            std::lock_guard<std::mutex> g(g_ended_lock);
            group = g_ended;
            if (group != nullptr) g_ended = group->next;
        }
        if (group == nullptr) return;
        kesu_driver_client_context *c = group->client;
        const uint32_t result = group->result;
        if (sarn_vyx_copy_to_user(c->clientHandle, &group->user_data->exec_result, &result, sizeof(result)) != 0)
            kesu_driver_log("Err: copy execStatusPtr");
        sarn_cb_data_t cb;
        const bool usable = read_callback(c, group->user_data, &cb);
        if (!usable) kesu_driver_log("Err: Callback failed hndl:0x%x\n", (unsigned)c->clientHandle);
        for (uint32_t i = 0; i < group->callbacks; i++) {
            if (usable && launch_callback(c, cb)) continue;
            if (usable) {
                kesu_driver_log("Warn: Callback thread failed hndl:0x%x, deferred\n", (unsigned)c->clientHandle);
                tls_callback_client = c;
                cb.cb_func(cb.cb_arg);
                tls_callback_client = nullptr;
            }
            callback_done(c);
        }
        delete group;
    }
}

void *callback_thread_func(void *)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    for (;;) {
        const uint32_t value = sarn_signal_wait(&ctx->callbackSignal, kCallbackQueued | kCallbackStop,
                                                SARN_SIGNAL_ATTR_WAIT_ANY);
        sarn_signal_clear(&ctx->callbackSignal, kCallbackQueued);
        run_deferred_callbacks(ctx);
        run_ended_groups();
        if (value & kCallbackStop) return nullptr;
    }
}

// ---- Worker pass ----

// Completes the jobs of the core's slots whose done bit is in `value`.
void complete_jobs(kesu_driver_context *ctx, uint32_t core, uint32_t value)
{
    kesu_derva_core_t &cr = ctx->cores[core];
    const uint32_t mask = alloc_mask(ctx, core);
    for (uint32_t j = 0; j < KESU_NUM_JOB_SLOTS; j++) {
        if ((mask & (1u << j)) == 0 || (value & kesuInt[core][j].bit) == 0) continue;
        kesu_job_t *job = cr.pJobSlots[j];
        cr.pJobSlots[j] = nullptr;
        if (job == nullptr) continue;
        // A job whose node failed still raises its done interrupt; the slot's
        // failure bit tells it apart. Both status bits (and the node-failure
        // bit) are cleared before the slot can be used again.
        const uint32_t status = kesu_reg_read32(core, KESU_REG_INTR_STATUS);
        const uint32_t fail_bit = 1u << (KESU_INTR_SLOT_FAIL_SHIFT + j);
        const bool failed = (status & fail_bit) != 0;
        kesu_reg_write32(core, KESU_REG_INTR_CLEAR, (1u << j) | (failed ? fail_bit | KESU_INTR_NODE_FAIL : 0u));
        cr.opCount = safe_subtraction_uint32(cr.opCount, job->opCount);
        kesu_profiling_job_end(job, kesu_sw_profiling_mode_core);
        kesu_sched_handle_job_complete(job, failed ? 1u : 0u);
        cr.numEnqueuedHW--;
        kesu_lpm_tcm_devote();
        kesu_sched_core_power_off(core);
        if (!ctx->pollingMode && kesu_platform_interrupt_acknowledge(kesuInt[core][j].num) != 0)
            kesu_driver_log("Err: interrupt_ack %u\n", kesuInt[core][j].num);
    }
}

void handle_general_interrupt(kesu_driver_context *ctx, uint32_t core, uint32_t value)
{
    if ((value & kesuInt[core][kGeneral].bit) == 0) return;
    const uint32_t status = kesu_reg_read32(core, KESU_REG_INTR_STATUS);
    if ((status & kStaticErrMask) != 0 && ctx->dspId == 0) {
        kesu_driver_log("Err: Core[%u]static err[0x%x]\n", core, status);
        ctx->hwStaticErr = 1;
        kesu_driver_log("Err: Core[%u]numEnqueuedHW[%u]fatal dump\n", core, ctx->cores[core].numEnqueuedHW);
        kesu_sched_log_driver_data_fatal_err();
        for (const kesu_job_t *job : ctx->cores[core].pJobSlots)
            if (job != nullptr) kesu_sched_log_job_data_fatal_err(job);
        kesu_sched_log_cores_cfg_data();
    }
    if (!ctx->pollingMode && kesu_platform_interrupt_acknowledge(kesuInt[core][kGeneral].num) != 0)
        kesu_driver_log("Err: interrupt_ack %u\n", kesuInt[core][kGeneral].num);
}

bool core_full(const kesu_driver_context *ctx, uint32_t core)
{
    return ctx->cores[core].numEnqueuedHW >= alloc_count(ctx, core);
}

// The core for the client's head job, or -1 when it must wait.
int choose_core(const kesu_driver_context *ctx, const kesu_job_t *job)
{
    const uint32_t coresel = (job->sequencerCfg >> KESU_SEQ_CORESEL_SHIFT) & 3u;
    if (job->sequencerCfg & KESU_SEQ_AFFINITY) {
        const uint32_t core = (coresel & 2u) ? 1u : 0u;
        return core_full(ctx, core) ? -1 : (int)core;
    }
    const uint32_t pref = coresel == 2 ? 1u : 0u;
    const uint32_t other = 1u - pref;
    if (core_full(ctx, pref)) return core_full(ctx, other) ? -1 : (int)other;
    if (!core_full(ctx, other) && ctx->cores[pref].opCount > ctx->cores[other].opCount) return (int)other;
    return (int)pref;
}

// Programs a free slot of `core` with the job: true, or false when the core
// has no free slot (the counters and the slots disagree).
bool start_job(kesu_driver_context *ctx, kesu_driver_client_context *c, kesu_job_t *job, uint32_t core)
{
    kesu_derva_core_t &cr = ctx->cores[core];
    const uint32_t mask = alloc_mask(ctx, core);
    uint32_t slot = KESU_NUM_JOB_SLOTS;
    for (uint32_t j = 0; j < KESU_NUM_JOB_SLOTS; j++) {
        if ((mask & (1u << j)) != 0 && cr.pJobSlots[j] == nullptr) {
            slot = j;
            break;
        }
    }
    if (slot == KESU_NUM_JOB_SLOTS) return false;
    kesu_profiling_job_start(job, kesu_sw_profiling_mode_core);
    cr.numEnqueuedHW++;
    // Only the worker changes these two, but always under the client mutex:
    // EXECUTE and the callbacks read the client's counts beside them.
    sarn_mutex_lock(&c->mutex);
    c->numEnqueuedHW++;
    sarn_mutex_unlock(&c->mutex);
    cr.opCount = safe_addition_uint32(cr.opCount, job->opCount);
    kesu_sched_increment_hw_job_count();
    job->core = (uint8_t)core;
    cr.pJobSlots[slot] = job;
    kesu_reg_write32(core, slot_reg(slot, KESU_REG_JOB_CFG_ACCESS_ID),
                     (job->configPhysAddr >> 28) | (ctx->dspId << 8) | 0x10u);
    kesu_reg_write32(core, slot_reg(slot, KESU_REG_JOB_CFG_ADDR), (job->configPhysAddr >> 2) & 0x3FFFFFFu);
    sarn_signal_clear(&ctx->signal, KESU_SIG_HW_EMPTY);
    kesu_reg_write32(core, slot_reg(slot, KESU_REG_JOB_CTRL), 1);
    kesu_reg_write32(core, slot_reg(slot, KESU_REG_JOB_PRIORITY), (3u - c->priority) & 0xFu);
    kesu_reg_write32(core, slot_reg(slot, KESU_REG_JOB_GO), 1);
    return true;
}

// Walks the priority lists and starts what the cores can take. Returns the
// number of jobs started.
uint32_t dispatch(kesu_driver_context *ctx)
{
    uint32_t started = 0;
    bool again = true;
    while (again && ctx->totalNumEnqueuedHW < KESU_MAX_JOBS_IN_HW) {
        again = false;
        for (uint32_t p = 0; p < KESU_CLIENT_PRIORITY_COUNT && !again; p++) {
            for (kesu_driver_client_context *c = ctx->clientPriorityList[p]; c != nullptr && !again; c = c->pNext) {
                if (c->schedBlock) continue;
                kesu_job_t *job = kesu_job_queue_peek(&c->jobQueue);
                if (job == nullptr) continue;
                const int core = choose_core(ctx, job);
                if (core < 0) continue;
                const bool sync = (job->sequencerCfg & KESU_SEQ_SYNC) != 0;
                if (job->sequencerCfg & (KESU_SEQ_GATE | KESU_SEQ_SYNC)) {
                    sarn_mutex_lock(&c->mutex);
                    const bool gated = (job->sequencerCfg & KESU_SEQ_GATE) && c->numEnqueuedHW != 0;
                    if (!gated && sync) c->schedBlock = true;
                    sarn_mutex_unlock(&c->mutex);
                    if (gated) continue;
                }
                kesu_job_queue_dequeue(&c->jobQueue);
                kesu_sched_core_power_on((uint32_t)core);
                kesu_lpm_tcm_vote();
                if (!start_job(ctx, c, job, (uint32_t)core)) {
                    // Keep the job: back at the head of its queue, and the
                    // power and vote taken for it given back.
                    kesu_driver_log("Err: Invalid state in scheduler");
                    kesu_job_queue_push_front(&c->jobQueue, job);
                    kesu_lpm_tcm_devote();
                    kesu_sched_core_power_off((uint32_t)core);
                    if (sync) {
                        sarn_mutex_lock(&c->mutex);
                        c->schedBlock = false;
                        sarn_mutex_unlock(&c->mutex);
                    }
                    continue;
                }
                started++;
                again = true;
            }
        }
    }
    return started;
}

// Polling mode: the slots' status bits stand in for the done interrupts.
void poll_cores(kesu_driver_context *ctx)
{
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_usleep(kPollWaitUs);
        if (ctx->cores[core].numEnqueuedHW == 0) continue;
        const uint32_t status = kesu_reg_read32(core, KESU_REG_INTR_STATUS);
        const uint32_t mask = alloc_mask(ctx, core);
        uint32_t signal_bits = 0;
        uint32_t clear_bits = 0;
        for (uint32_t j = 0; j < KESU_NUM_JOB_SLOTS; j++) {
            if ((mask & (1u << j)) != 0 && (status & (1u << j)) != 0) {
                signal_bits |= kesuInt[core][j].bit;
                clear_bits |= 1u << j;
            }
        }
        if (signal_bits != 0) {
            sarn_signal_set(&ctx->signal, signal_bits);
            kesu_reg_write32(core, KESU_REG_INTR_CLEAR, clear_bits);
        }
    }
}

void sw_sched_init_late(kesu_driver_context *ctx)
{
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_derva_core_t &cr = ctx->cores[core];
        if (ctx->dspId == 0) {
            kesu_sched_core_power_on(core);
            kesu_reg_write32(core, KESU_REG_QUEUE_ALLOC, alloc_mask(ctx, core) << 4);
            kesu_sched_core_power_off(core);
        }
        for (uint32_t k = 0; k <= kGeneral; k++) {
            const IntEntry &e = kesuInt[core][k];
            if (sarn_interrupt_register((int)e.num, &ctx->signal, (int)e.bit) != 0 ||
                kesu_platform_interrupt_enable(e.num) != 0) {
                kesu_driver_log("Err: Register core %u:irq %u\n", core, e.num);
                kesu_driver_log("Warn: register core %u irqs fail.polling\n", core);
                ctx->pollingMode = 1;
                break;
            }
            if (k == kGeneral) cr.interruptNumGeneral = e.num;
            else cr.interruptNumJobDone[k] = e.num;
        }
    }
}

void sw_sched_worker(kesu_driver_context *ctx)
{
    bool running = true;
    ctx->running = 1;
    while (running) {
        const uint32_t value = sarn_signal_wait(&ctx->signal, ~KESU_SIG_HW_EMPTY, SARN_SIGNAL_ATTR_WAIT_ANY);
        if (value & KESU_SIG_STOP) running = false;
        // Only the events this pass handles are cleared: a completion that
        // arrives from now on stays set for the next pass.
        sarn_signal_clear(&ctx->signal, value & KESU_SIG_CORE_EVENTS);
        sarn_mutex_lock(&ctx->mutex);
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) complete_jobs(ctx, core, value);
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) handle_general_interrupt(ctx, core, value);
        const uint32_t in_hw_before = ctx->totalNumEnqueuedHW;
        const uint32_t started = dispatch(ctx);
        if (in_hw_before == 0 && started != 0 && ctx->pollingMode) sarn_signal_set(&ctx->signal, KESU_SIG_POLL_TICK);
        if (value & KESU_SIG_POLL_TICK) poll_cores(ctx);
        uint32_t in_hw = 0;
        for (const kesu_derva_core_t &cr : ctx->cores) in_hw += cr.numEnqueuedHW;
        if (in_hw == 0) {
            if (ctx->pollingMode) sarn_signal_clear(&ctx->signal, KESU_SIG_POLL_TICK);
            sarn_signal_set(&ctx->signal, KESU_SIG_HW_EMPTY);
        }
        sarn_mutex_unlock(&ctx->mutex);
    }
    ctx->running = 0;
}

// The start waits until the worker has registered the interrupts and written
// the slot allocation, so a started driver has its registers set.
struct ThreadStart {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
};

void *kesu_driver_thread_func(void *arg)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sw_sched_init_late(ctx);
    auto *start = static_cast<ThreadStart *>(arg);
    {
        std::lock_guard<std::mutex> g(start->m);
        start->ready = true;
        start->cv.notify_all();
    }
    sw_sched_worker(ctx);
    return nullptr;
}

// The jobs a synchronous EXECUTE waits for, in increasing id order; the jobs
// before `next` are back in the pool.
struct SyncJobs {
    kesu_job_t **jobs;
    uint32_t num;
    uint32_t next;
    uint32_t status;  // OR of the returned jobs' results
};

// Takes the result of the next job, whose done bit is set, and returns it to
// the pool.
void return_sync_job(SyncJobs *w)
{
    kesu_job_t *job = w->jobs[w->next++];
    sarn_signal_clear(&job->sarnSignal, 0xFFFFFFFFu);
    w->status |= job->execStatus;
    kesu_sched_return_job_after_execute(job);
}

// A synchronous caller cancelled in its wait: its remaining jobs are waited
// for (with cancellation off; it has been acted on) and returned.
void cancelled_sync_execute(void *arg)
{
    auto *w = static_cast<SyncJobs *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    while (w->next < w->num) {
        sarn_signal_wait(&w->jobs[w->next]->sarnSignal, 0xFFFFFFFFu, SARN_SIGNAL_ATTR_WAIT_ANY);
        return_sync_job(w);
    }
}

}  // namespace

// ---- EXECUTE ----

kesu_driver_client_context *kesu_sched_callback_client(void) { return tls_callback_client; }

kesu_sts_t kesu_sched_get_job_to_execute(kesu_driver_client_context *c, const kesu_cmd_execute_job_info_t *info,
                                         kesu_async_data_t *async_data, kesu_job_t **out_job)
{
    return kesu_sched_get_job_to_execute_in_group(c, info, async_data, nullptr, out_job);
}

kesu_sts_t kesu_sched_get_job_to_execute_in_group(kesu_driver_client_context *c,
                                                  const kesu_cmd_execute_job_info_t *info,
                                                  kesu_async_data_t *async_data, kesu_async_group *group,
                                                  kesu_job_t **out_job)
{
    if (c->secureMode == KESU_SECURE_MODE_UNSECURE || info->kesu_config_head_phys_addr == 0)
        return kesu_sts_invalid_value;
    // A confined client's job starts only at a chain it translated, inside its
    // own memory: the cores would otherwise read a configuration from anywhere.
    // The owner is the client library's handle, the handle number in a pointer.
    const uint64_t owner = (uint64_t)(uintptr_t)(intptr_t)c->clientHandle;
    if (kesu_platform_check_job_head(owner, (uint64_t)info->kesu_config_head_phys_addr * 16u) != kesu_sts_success)
        return kesu_sts_invalid_value;
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&c->mutex);
    // Only an open client takes jobs: one that is closing (or already closed,
    // when its handle was looked up before a close finished) would never have
    // them dispatched, nor wait for them before its context goes.
    const bool open = c->state == kesu_context_state_initialized || c->state == kesu_context_state_committed;
    kesu_job_t *job = open ? kesu_job_queue_dequeue(&ctx->jobsPoolQueue) : nullptr;
    if (job == nullptr) {
        sarn_mutex_unlock(&c->mutex);
        kesu_driver_log("Err: get job ctx(execute)");
        return kesu_sts_full;
    }
    job->pContext = c;
    if (c->numJobsEnqueued++ == 0) sarn_signal_clear(&c->deinitSarnSignal, 1);
    sarn_mutex_unlock(&c->mutex);

    job->configPhysAddr = info->kesu_config_head_phys_addr;
    job->priority = c->threadPriority;
    job->jobDoneNodeId = info->job_info_private.job_id;
    job->sequencerCfg = info->job_info_private.sequencer_cfg;
    job->opCount = info->opCount;
    job->pVirtAddrHeadInfo = info->virt_addr_info_head_ptr;
    job->execStatusPtr = async_data != nullptr ? &async_data->exec_result : nullptr;
    job->pCbData = async_data;
    job->pAsyncGroup = group;
    if (group != nullptr) {
        std::lock_guard<std::mutex> g(group->lock);
        group->refs++;
    }
    sarn_signal_clear(&job->sarnSignal, 0xFFFFFFFFu);
    kesu_profiling_set_job_debug_ptr(job, info);
    kesu_profiling_job_start(job, kesu_sw_profiling_mode_execute);
    *out_job = job;
    return kesu_sts_success;
}

void kesu_sched_return_job_after_execute(kesu_job_t *job)
{
    kesu_profiling_job_end(job, kesu_sw_profiling_mode_execute);
    kesu_profiling_copy_job_info(job);
    kesu_driver_client_context *c = job->pContext;
    job->pContext = nullptr;
    job->priority = 0;
    job->pAsyncGroup = nullptr;
    kesu_job_queue_enqueue(&kesu_driver_get_context()->jobsPoolQueue, job);
    // The job counts for its client until it is back in the pool.
    if (c == nullptr) return;
    sarn_mutex_lock(&c->mutex);
    c->numJobsEnqueued--;
    update_client_idle(c);
    sarn_mutex_unlock(&c->mutex);
}

namespace {

// Cancellation of the calling thread held off for a scope, and the state to
// bring back at the scope's end or around one wait.
class CancelOff {
public:
    CancelOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_before); }
    ~CancelOff() { pthread_setcancelstate(m_before, nullptr); }
    CancelOff(const CancelOff &) = delete;
    CancelOff &operator=(const CancelOff &) = delete;
    int before() const { return m_before; }

private:
    int m_before = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

kesu_sts_t kesu_sw_sched_driver_execute_job(kesu_driver_client_context *c, const kesu_cmd_execute_t *user_cmd,
                                            uint32_t async)
{
    // The caller may be cancelled only in its waits for its jobs. Queueing
    // takes the client queue's mutex and sets the driver signal under it, and
    // that set may wait: a caller cancelled there would leave the mutex held,
    // and the worker (and with it every client) would block on it.
    const CancelOff cancel_off;
    kesu_cmd_execute_t cmd;
    if (user_cmd == nullptr || sarn_vyx_copy_from_user(c->clientHandle, &cmd, user_cmd, sizeof(cmd)) != 0 ||
        (async && cmd.async_job_info.async_data_ptr == nullptr)) {
        // An asynchronous job without its data could never be completed.
        kesu_driver_log("Err: cmd_execute copy");
        return kesu_sts_invalid_value;
    }
    kesu_async_data_t *async_data = async ? cmd.async_job_info.async_data_ptr : nullptr;
    sarn_cb_data_t cb;
    if (async && !read_callback(c, async_data, &cb)) {
        // Nothing could report the jobs' completion.
        kesu_driver_log("Err: cmd_execute no callback hndl:0x%x\n", (unsigned)c->clientHandle);
        return kesu_sts_invalid_value;
    }
    const kesu_cmd_execute_job_info_t *user_info = async ? cmd.async_job_info.job_info : cmd.sync_job_info;
    // Only a synchronous command keeps its jobs: they stay out of the pool
    // until it returns them, so it can never hold more than the pool. The jobs
    // of an asynchronous command go back to the pool as they complete, while
    // this loop may still be taking more, so its chain has no such bound.
    kesu_job_t *jobs[KESU_MAX_JOBS];
    uint32_t num_jobs = 0;
    kesu_sts_t rc = kesu_sts_success;
    kesu_async_group *group = nullptr;
    bool first = true;
    do {
        kesu_cmd_execute_job_info_t info;
        if (user_info == nullptr || sarn_vyx_copy_from_user(c->clientHandle, &info, user_info, sizeof(info)) != 0) {
            kesu_driver_log("Err: cmd_execute info copy");
            rc = kesu_sts_invalid_value;
            break;
        }
        if (async && first && info.next_job_info != nullptr) {
            // Several jobs share the async data: they form a group.
            group = new (std::nothrow) kesu_async_group;
            if (group == nullptr) {
                kesu_driver_log("Err: cmd_execute no memory");
                rc = kesu_sts_no_memory;
                break;
            }
            group->client = c;
            group->user_data = async_data;
        }
        first = false;
        kesu_job_t *job = nullptr;
        rc = kesu_sched_get_job_to_execute_in_group(c, &info, async_data, group, &job);
        if (rc != kesu_sts_success) break;
        kesu_job_queue_enqueue(&c->jobQueue, job);
        if (!async) jobs[num_jobs++] = job;
        user_info = info.next_job_info;
    } while (user_info != nullptr);
    if (async) {
        if (group != nullptr) release_group(group);
        return rc;
    }

    // Every job queued by this command is waited for and returned to the
    // pool, also when a later record failed, and also when the caller is
    // cancelled while it waits (the waits are the only points where it may
    // be): the cancelled caller's jobs would otherwise never go back to the
    // pool, and its client could never close.
    std::sort(jobs, jobs + num_jobs, [](const kesu_job_t *a, const kesu_job_t *b) { return a->id < b->id; });
    SyncJobs waits = {jobs, num_jobs, 0, 0};
    pthread_cleanup_push(cancelled_sync_execute, &waits);
    while (waits.next < waits.num) {
        pthread_setcancelstate(cancel_off.before(), nullptr);
        sarn_signal_wait(&jobs[waits.next]->sarnSignal, 0xFFFFFFFFu, SARN_SIGNAL_ATTR_WAIT_ANY);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        return_sync_job(&waits);
    }
    pthread_cleanup_pop(0);
    return rc != kesu_sts_success ? rc : (kesu_sts_t)waits.status;
}

// ---- Completion ----

void kesu_sw_sched_handle_sync_job_done(kesu_job_t *job)
{
    if ((job->sequencerCfg & KESU_SEQ_SYNC) == 0) return;
    kesu_driver_client_context *c = job->pContext;
    sarn_mutex_lock(&c->mutex);
    c->schedBlock = false;
    sarn_mutex_unlock(&c->mutex);
    if (kesu_job_queue_get_num_enqueued(&c->jobQueue) != 0) kesu_job_queue_force_set_signal(&c->jobQueue);
}

kesu_sts_t kesu_sched_handle_job_complete(kesu_job_t *job, uint32_t status)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    kesu_driver_client_context *c = job->pContext;
    ctx->totalNumEnqueuedHW--;
    sarn_mutex_lock(&c->mutex);
    c->numEnqueuedHW--;
    sarn_mutex_unlock(&c->mutex);
    kesu_sw_sched_handle_sync_job_done(job);
    if (job->pAsyncGroup != nullptr) {
        // Its callback waits for the group's end, counted as running until then.
        kesu_async_group *group = job->pAsyncGroup;
        sarn_mutex_lock(&c->mutex);
        c->numCallbacksRunning++;
        sarn_mutex_unlock(&c->mutex);
        {
            std::lock_guard<std::mutex> g(group->lock);
            group->result |= status;
            group->callbacks++;
        }
        kesu_profiling_job_end(job, kesu_sw_profiling_mode_execute);
        kesu_profiling_copy_job_info(job);
        job->debugInfoPtr = nullptr;
        kesu_sched_return_job_after_execute(job);
        release_group(group);
        return (kesu_sts_t)status;
    }
    if (job->pCbData != nullptr) {
        uint32_t result = status;
        if (job->execStatusPtr != nullptr &&
            sarn_vyx_copy_to_user(c->clientHandle, job->execStatusPtr, &result, sizeof(result)) != 0) {
            kesu_driver_log("Err: copy execStatusPtr");
            result = kesu_sts_invalid_value;
        }
        // The client may read or reuse the job's debug record as soon as its
        // callback runs: the timings are written back before it starts.
        kesu_profiling_job_end(job, kesu_sw_profiling_mode_execute);
        kesu_profiling_copy_job_info(job);
        job->debugInfoPtr = nullptr;
        const CallbackStart started = start_callback(c, job->pCbData);
        if (started == kCallbackNoThread) {
            // The completion is not lost: the callback thread runs it, and the
            // job stays out of the pool (and keeps its client open) until then.
            kesu_driver_log("Warn: Callback thread failed hndl:0x%x, deferred\n", (unsigned)c->clientHandle);
            kesu_job_queue_enqueue(&ctx->callbackQueue, job);
            return (kesu_sts_t)result;
        }
        if (started == kCallbackUnusable) result = 1;
        kesu_sched_return_job_after_execute(job);
        return (kesu_sts_t)result;
    }
    job->execStatus = status;
    sarn_signal_set(&job->sarnSignal, kJobDoneBit);
    return kesu_sts_success;
}

void kesu_sched_increment_hw_job_count(void) { kesu_driver_get_context()->totalNumEnqueuedHW++; }

// ---- Worker thread ----

kesu_sts_t kesu_init_driver_thread(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_thread_attr_t attr = {};
    snprintf(attr.name, sizeof(attr.name), "%s", "kesu_driver");
    attr.priority = 20;
    attr.stack_size = sizeof(kesu_stack);
    attr.stack_addr = kesu_stack;
    ThreadStart start;
    if (sarn_thread_create(&ctx->threadId, &attr, kesu_driver_thread_func, &start) != 0) return kesu_sts_failure;
    std::unique_lock<std::mutex> lock(start.m);
    start.cv.wait(lock, [&start] { return start.ready; });
    return kesu_sts_success;
}

kesu_sts_t kesu_init_callback_thread(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    if (sarn_signal_init(&ctx->callbackSignal) != 0) return kesu_sts_failure;
    // The queue wakes the callback thread through its own signal.
    if (kesu_job_queue_init(&ctx->callbackQueue, 0, 0) != kesu_sts_success) return kesu_sts_failure;
    ctx->callbackQueue.pSignal = &ctx->callbackSignal;
    ctx->callbackQueue.signalMask = kCallbackQueued;
    if (sarn_thread_create(&ctx->callbackThreadId, nullptr, callback_thread_func, nullptr) != 0) {
        kesu_job_queue_deinit(&ctx->callbackQueue);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

void kesu_deinit_callback_thread(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_signal_set(&ctx->callbackSignal, kCallbackStop);
    const int rc = sarn_thread_join(ctx->callbackThreadId, nullptr);
    if (rc != 0) kesu_driver_log("Err: Failed to join driver callback thread ret:%u\n", (unsigned)rc);
    kesu_job_queue_deinit(&ctx->callbackQueue);
}

void kesu_deinit_driver_thread(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_signal_set(&ctx->signal, KESU_SIG_STOP);
    const int rc = sarn_thread_join(ctx->threadId, nullptr);
    if (rc != 0) kesu_driver_log("Err: Failed to join driver worker thread ret:%u\n", (unsigned)rc);
}

// ---- Diagnostics ----

void kesu_sched_log_driver_data_fatal_err(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    kesu_driver_log("Err: Driver data dump start");
    kesu_driver_log("Err: TotalJobsEnqHw[%u]\n", ctx->totalNumEnqueuedHW);
    kesu_driver_log("Err: Clients cnt[%u]\n", ctx->num_clients);
    for (const kesu_driver_client_context &c : ctx->clients) {
        if (!c.in_use) continue;
        kesu_driver_log("Err: Client id[%u]hndl[0x%x]jobsEnq[%u]jobsEnqHw[%u]\n", c.id, (unsigned)c.clientHandle,
                        c.numJobsEnqueued, c.numEnqueuedHW);
    }
    kesu_driver_log("Err: Driver data dump end");
}

void kesu_sched_log_job_data_fatal_err(const kesu_job_t *job)
{
    kesu_driver_log("Err: Job ClientHndl[0x%x]cfg[0x%x]\n",
                    job->pContext != nullptr ? (unsigned)job->pContext->clientHandle : 0u, job->configPhysAddr);
}

void kesu_sched_log_cores_cfg_data(void)
{
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_sched_core_power_on(core);  // stays on
        uint32_t v = 0;
        for (uint32_t j = 0; j < KESU_NUM_JOB_SLOTS; j++) {
            v = kesu_reg_read32(core, slot_reg(j, KESU_REG_JOB_CFG_ADDR));
            kesu_driver_log("Kesu core[%u]slot[%u]cfg[0x%x]\n", core, j, v);
        }
        kesu_driver_log("Err: Kesu core[%u]cfg[0x%x]dump start\n", core, v);
        for (uint32_t k = 0; k < 32; k++)
            kesu_driver_log("idx[%u]val[0x%x]\n", k, kesu_reg_read32(core, KESU_REG_CFG_DATA_0 + 4 * k));
        kesu_driver_log("Err: Kesu core[%u]cfg dump end\n", core);
    }
}
