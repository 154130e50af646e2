// Client contexts: the pool of 32, their start and end, the four priority
// lists the scheduler walks, and the client-information update.
#include <cstring>

#include "kesu_driver.h"
#include "kesu_driver_platform.h"

namespace {

// Hands out client contexts from a fixed pool and carries each from start to end. A slot is
// claimed, then initialized, which links it into the list of its priority; an update may move it,
// and the end unlinks it before the slot is put back. The lists are linked through the clients
// themselves and ordered by descending thread priority. The driver mutex guards the pool and the
// lists, the client mutex a client's own state; where both are held, the driver mutex is taken
// first.
kesu_driver_client_context **list_head(kesu_driver_context *ctx, uint32_t priority)
{
    return &ctx->clientPriorityList[priority];
}

}  // namespace

// Turns the scale round, so 10 becomes 245 and 200 becomes 55: a numerically lower system priority
// sorts nearer the head of a list. It reads the calling thread, so the result depends on who
// calls.
uint32_t kesu_client_thread_priority(void) { return 255u - (uint32_t)sarn_thread_get_priority(pthread_self()); }

// Takes the lowest free slot under the driver mutex and returns null when none is left.
kesu_driver_client_context *kesu_client_context_get(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    for (uint32_t i = 0; i < KESU_MAX_CLIENTS; i++) {
        kesu_driver_client_context *c = &ctx->clients[i];
        if (c->in_use) continue;
        // Clears what the previous owner left, since a put only marks the slot free. The id, the
        // in-use mark and the companion pointer must therefore be written after it.
        memset(static_cast<void *>(c), 0, sizeof(*c));
        memset(static_cast<void *>(&ctx->pNonIsland->clients[i]), 0, sizeof(ctx->pNonIsland->clients[i]));
        c->id = (uint8_t)i;
        c->in_use = 1;
        c->pNonIsland = &ctx->pNonIsland->clients[i];
        ctx->num_clients++;
        kesu_driver_log("Get client[%u]\n", i);
        kesu_driver_log("Num clients[%u]\n", ctx->num_clients);
        sarn_mutex_unlock(&ctx->mutex);
        return c;
    }
    kesu_driver_log("Err: Get client failed, num clients [%u]\n", ctx->num_clients);
    sarn_mutex_unlock(&ctx->mutex);
    return nullptr;
}

// Null or an already free slot is logged and ignored, so a repeated put does not lower the count
// twice. No teardown happens here; that is the deinit's work.
void kesu_client_context_put(kesu_driver_client_context *c)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    if (c == nullptr || !c->in_use) {
        kesu_driver_log("Err: put client");
    } else {
        c->in_use = 0;
        ctx->num_clients--;
        kesu_driver_log("Put client[%u]\n", c->id);
        kesu_driver_log("Num clients[%u]\n", ctx->num_clients);
    }
    sarn_mutex_unlock(&ctx->mutex);
}

kesu_sts_t kesu_client_context_init(kesu_driver_client_context *c, int32_t handle)
{
    KESU_DRIVER_ENSURE(c->state == kesu_context_state_none, kesu_sts_invalid_state, "Err: reinitialize context");
    c->clientHandle = handle;
    if (handle == 3) c->flags |= KESU_CLIENT_FLAG_HANDLE3;
    c->pNonIsland->nPD = sarn_process_get_id();
    kesu_get_client_context_type(c);
    if (sarn_signal_init(&c->deinitSarnSignal) != 0) return kesu_sts_no_memory;
    // Bit 0 means no jobs are pending. It starts set so that a client which never queues a job
    // does not block in the deinit's wait.
    sarn_signal_set(&c->deinitSarnSignal, 1);
    sarn_mutex_init(&c->mutex);
    c->pNonIsland->fps = 1;
    c->pNonIsland->ftrtRatio = 10;
    c->secureMode = KESU_SECURE_MODE_SECURE;
    // On failure the mutex and the signal are released again, and the state has not been advanced,
    // so a later deinit finds none and returns at once.
    const kesu_sts_t rc = kesu_sw_sched_client_init(c);
    if (rc != kesu_sts_success) {
        sarn_mutex_destroy(&c->mutex);
        sarn_signal_destroy(&c->deinitSarnSignal);
        return rc;
    }
    // Set before the insertion, so a walk of the lists under the driver mutex does not meet this
    // client while it still counts as uninitialized.
    c->state = kesu_context_state_initialized;
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    const kesu_sts_t ins = kesu_client_add_to_priority_list(c);
    sarn_mutex_unlock(&ctx->mutex);
    return ins;
}

void kesu_client_context_deinit(kesu_driver_client_context *c)
{
    if (c->state == kesu_context_state_none) return;
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&c->mutex);
    // From here offline vote data and the vote query are refused, and an update no longer applies
    // settings, because each tests for a particular state.
    c->state = kesu_context_state_deinitializing;
    sarn_mutex_unlock(&c->mutex);

    // Every queued job of the client has completed once bit 0 is set.
    sarn_signal_wait(&c->deinitSarnSignal, 1, SARN_SIGNAL_ATTR_WAIT_ANY);

    // With its jobs done, the memory the client registered and the chains it
    // claimed are no longer its: a client that closes without releasing them
    // must not leave them to a later client under the same handle number.
    kesu_platform_mem_guard_forget((uint64_t)(uintptr_t)(intptr_t)c->clientHandle);
    kesu_platform_client_closed(c->id);

    // The client stays listed until the wait is over, because its queued jobs are dispatched
    // through these lists. Unlinking it earlier could leave the wait without an end.
    sarn_mutex_lock(&ctx->mutex);
    kesu_client_remove_from_priority_list(c);
    sarn_mutex_unlock(&ctx->mutex);

    if (c->power_enabled) kesu_sw_sched_set_power_mode(c, 0);
    sarn_mutex_lock(&ctx->mutex);
    // A client holds at most one share of this count; giving it back and clearing the mark
    // together keeps the two in step.
    if (c->hw_prof_req) {
        ctx->hwProfReqCnt--;
        c->hw_prof_req = 0;
    }
    sarn_mutex_lock(&c->mutex);
    // Withdrawn whatever the state was, since a client may close without an uncommit.
    kesu_vote_commit_client(c, 0);
    kesu_vote_update_client(c, nullptr, 0);
    sarn_mutex_unlock(&c->mutex);
    sarn_mutex_unlock(&ctx->mutex);
    sarn_signal_destroy(&c->deinitSarnSignal);

    kesu_sw_sched_client_deinit(c);
    sarn_mutex_destroy(&c->mutex);
    // With the state back at none, init accepts the context again and a repeated deinit does
    // nothing.
    c->state = kesu_context_state_none;
}

// The caller holds the driver mutex. The walk stops at the first client that is not higher, so a
// newcomer goes ahead of its equals: adding 150 to 200, 150, 100 gives 200, new 150, old 150, 100.
kesu_sts_t kesu_client_add_to_priority_list(kesu_driver_client_context *c)
{
    KESU_DRIVER_ENSURE(c->priority < KESU_CLIENT_PRIORITY_COUNT, kesu_sts_invalid_value, "Warn: Invalid priority[%u]\n",
                       c->priority);
    kesu_driver_client_context **head = list_head(kesu_driver_get_context(), c->priority);
    kesu_driver_client_context *prev = nullptr;
    kesu_driver_client_context *at = *head;
    // Before the first client whose thread priority is not higher.
    while (at != nullptr && at->threadPriority > c->threadPriority) {
        prev = at;
        at = at->pNext;
    }
    c->pPrev = prev;
    c->pNext = at;
    if (prev != nullptr) prev->pNext = c;
    else *head = c;
    if (at != nullptr) at->pPrev = c;
    return kesu_sts_success;
}

// Searches the list before touching a link, so a client that is not there yields a failure and
// leaves the list as it was. The list is chosen by c->priority, which must still be the value used
// at insertion.
kesu_sts_t kesu_client_remove_from_priority_list(kesu_driver_client_context *c)
{
    kesu_driver_client_context *at = nullptr;
    if (c->priority < KESU_CLIENT_PRIORITY_COUNT) {
        at = *list_head(kesu_driver_get_context(), c->priority);
        while (at != nullptr && at != c) at = at->pNext;
    }
    KESU_DRIVER_ENSURE(at != nullptr, kesu_sts_failure, "Err: Client[0x%x]not found in prio list\n",
                       (unsigned)c->clientHandle);
    if (c->pPrev != nullptr) c->pPrev->pNext = c->pNext;
    else *list_head(kesu_driver_get_context(), c->priority) = c->pNext;
    if (c->pNext != nullptr) c->pNext->pPrev = c->pPrev;
    c->pNext = c->pPrev = nullptr;
    return kesu_sts_success;
}

// Settings of CLIENT_SET_INFO taken only while the client is initialized.
// Called with the driver mutex and the client mutex held (commits of other
// clients read these settings).
static kesu_sts_t apply_settings(kesu_driver_context *ctx, kesu_driver_client_context *c,
                                 const kesu_client_info_set_t &info)
{
    kesu_driver_client_context_non_island *ni = c->pNonIsland;
    // The field packs three values: the mode from bit 15 up, the level in bits 12 to 14 and the
    // ratio in bits 0 to 11. For example, 0xB00A gives mode 1, level 3 and ratio 10.
    const uint32_t perf_mode = info.ftrt_ratio >> 15;
    const uint32_t level = (info.ftrt_ratio >> 12) & 7u;
    const uint32_t ratio = info.ftrt_ratio & 0xFFFu;
    ni->perfMode = (uint8_t)perf_mode;
    ni->ftrtRatio = (uint16_t)(ratio != 0 ? ratio : 1);
    ni->fps = info.frames_per_second != 0 ? info.frames_per_second : 1;

    uint16_t perf_bits = 0;
    // Levels 6 and 7 are stored as 5. Level 0 sets the plain mode flag when the mode is on and no
    // performance flag otherwise.
    if (level > 5) {
        ni->perfLevel = 5;
        perf_bits = perf_mode ? KESU_CLIENT_FLAG_PERF_MODE_LEVEL : KESU_CLIENT_FLAG_PERF_LEVEL;
    } else {
        ni->perfLevel = (uint8_t)level;
        if (perf_mode) perf_bits = level != 0 ? KESU_CLIENT_FLAG_PERF_MODE_LEVEL : KESU_CLIENT_FLAG_PERF_MODE;
        else if (level != 0) perf_bits = KESU_CLIENT_FLAG_PERF_LEVEL;
    }
    // The old performance bits go first so that only the new choice remains; other flags survive.
    // The island and non-realtime bits below are only ever added here, so a later call without
    // them does not clear them.
    c->flags = (uint16_t)((c->flags & ~KESU_CLIENT_FLAG_PERF_MASK) | perf_bits);
    if (info.flags & KESU_CIS_IS_ISLAND_CLIENT) c->flags |= KESU_CLIENT_FLAG_ISLAND;
    if (info.flags & KESU_CIS_NON_REALTIME_CLIENT) c->flags |= KESU_CLIENT_FLAG_NON_REALTIME;

    const uint32_t core_sel = (info.flags >> KESU_CIS_CORE_SEL_SHIFT) & 3u;
    KESU_DRIVER_ENSURE(core_sel != 3, kesu_sts_not_supported, "Err: Invalid coresel");
    if (info.flags & KESU_CIS_DEBUG_IS_SECURE) c->secureMode = KESU_SECURE_MODE_SECURE;
    c->core_sel = (uint8_t)core_sel;
    c->core_affinity = (info.flags & KESU_CIS_CORE_AFFINITY) ? 1 : 0;
    // Counted once per client however often the flag is sent; the share is returned at deinit.
    if ((info.flags & KESU_CIS_DRV_PROFILE_EN) && !c->hw_prof_req) {
        c->hw_prof_req = 1;
        ctx->hwProfReqCnt++;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_client_context_update(kesu_driver_client_context *c, kesu_client_info_set_t *user_info)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    const uint32_t thread_priority = kesu_client_thread_priority();
    kesu_client_info_set_t info;
    // Copied once, so the checks and the settings work on the same values even if the caller's
    // memory changes meanwhile.
    KESU_DRIVER_ENSURE(sarn_vyx_copy_from_user(c->clientHandle, &info, user_info, sizeof(info)) == 0,
                       kesu_sts_invalid_value, "Err: KESU_CLIENT_SET_INFO copy");
    // The driver mutex guards the lists and the settings other clients' commits
    // read; the client mutex guards the client's own state.
    sarn_mutex_lock(&ctx->mutex);
    sarn_mutex_lock(&c->mutex);
    kesu_sts_t rc = kesu_sts_success;
    if (c->state == kesu_context_state_initialized) rc = apply_settings(ctx, c, info);
    // Thread priority decides the place within a list, so a change of it alone also needs a move:
    // going from 100 to 120 takes the client past one at 110.
    if (rc == kesu_sts_success && (thread_priority != c->threadPriority || info.priority != c->priority)) {
        if (c->numJobsEnqueued != 0) {
            kesu_driver_log("Err: Client may not update priority while executing jobs");
            rc = kesu_sts_invalid_state;
        } else if (info.priority >= KESU_CLIENT_PRIORITY_COUNT) {
            // Refused before the client leaves its list, so it keeps its place
            // (and its jobs keep being dispatched).
            kesu_driver_log("Warn: Invalid priority[%u]\n", info.priority);
            rc = kesu_sts_invalid_value;
        } else {
            rc = kesu_client_remove_from_priority_list(c);
            if (rc == kesu_sts_success) {
                // Changed only between removal and insertion, since the removal looks in the old
                // list and the insertion uses the new values.
                c->priority = info.priority;
                c->threadPriority = thread_priority;
                rc = kesu_client_add_to_priority_list(c);
            }
        }
    }
    // Worked out last because it depends on the flags, mode and priority settled above; all four
    // conditions must hold.
    if (rc == kesu_sts_success)
        c->vote_validation_ignored = (c->flags & KESU_CLIENT_FLAG_PERF_MAX_CLK) &&
                                     (c->flags & KESU_CLIENT_FLAG_NON_REALTIME) && c->pNonIsland->perfMode &&
                                     c->priority == KESU_CLIENT_PRIORITY_VERY_LOW;
    sarn_mutex_unlock(&c->mutex);
    sarn_mutex_unlock(&ctx->mutex);
    if (rc != kesu_sts_success) return rc;

    const bool haldra = ctx->haldraProfilingInfo.dbgModeEnable != 0;
    // The caller's value for this bit is replaced by the current state. The other fields return as
    // they came, so a frame rate sent as 0 comes back as 0 although 1 is stored.
    info.flags = (uint16_t)((info.flags & ~KESU_CIS_HALDRA_ENABLED) | (haldra ? KESU_CIS_HALDRA_ENABLED : 0));
    kesu_driver_log("Client[%u]fps[%u]ftrt%u]island[%u]haldra[%u]\n", c->id, c->pNonIsland->fps,
                    c->pNonIsland->ftrtRatio, (c->flags & KESU_CLIENT_FLAG_ISLAND) ? 1u : 0u, haldra ? 1u : 0u);
    // A failed copy is only logged, because the new settings are already in force.
    if (sarn_vyx_copy_to_user(c->clientHandle, user_info, &info, sizeof(info)) != 0)
        kesu_driver_log("Warn: KESU_CLIENT_SET_INFO copy back");
    return kesu_sts_success;
}
