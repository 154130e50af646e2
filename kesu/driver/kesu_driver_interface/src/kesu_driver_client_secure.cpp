// Client operations behind SET and the COMMIT and UNCOMMIT methods: offline
// vote data, commit and uncommit of the client's votes, programmable look-up
// tables and the split of the unified scratch buffer.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"

// Moves clients between initialized and committed and programs the look-up tables and the scratch
// split. Offline vote data must be set, which needs an initialized client, before a commit is
// accepted, and the clock query answers only for a committed client. Commit, uncommit and the
// query take the driver mutex and then the client mutex. The table and split changes affect both
// cores, so they run under the driver mutex and keep the cores powered while registers are
// written.
kesu_sts_t kesu_client_set_offline_vote_data(kesu_driver_client_context *c, const offline_vote_data_t *user)
{
    sarn_mutex_lock(&c->mutex);
    kesu_sts_t rc = kesu_sts_success;
    offline_vote_data_t data;
    if (c->state != kesu_context_state_initialized) {
        kesu_driver_log("Err: Invalid set offline vote data state %u\n", (unsigned)c->state);
        rc = kesu_sts_invalid_state;
    } else if (sarn_vyx_copy_from_user(c->clientHandle, &data, user, sizeof(data)) != 0) {
        kesu_driver_log("Err: Offline vote copy");
        rc = kesu_sts_invalid_value;
    } else if (data.bus_util_steps[0] == KESU_BU_STEP_UNUSED) {
        kesu_driver_log("Err: Invalid bu step 0");
        rc = kesu_sts_invalid_value;
    } else {
        // Stored only after the checks have passed, so a refused call leaves the earlier data in
        // place.
        c->pNonIsland->offline_vote = data;
        c->offline_vote_data_set = 1;
    }
    sarn_mutex_unlock(&c->mutex);
    return rc;
}

// Commit (1) or withdraw (0) the client's votes, under the driver mutex and
// then the client mutex.
static kesu_sts_t change_commit(kesu_driver_client_context *c, uint32_t commit)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    sarn_mutex_lock(&c->mutex);
    kesu_sts_t rc;
    const bool committed = c->state == kesu_context_state_committed;
    // A commit needs a client that is not committed, an uncommit one that is, and both need
    // offline vote data. A second commit in a row thus fails without touching the votes.
    if ((commit ? committed : !committed) || !c->offline_vote_data_set) {
        kesu_driver_log(commit ? "Err: Invalid commit state" : "Err: Invalid uncommit state");
        rc = kesu_sts_invalid_state;
    } else {
        // The state follows only on success, so a failed uncommit leaves the client committed.
        rc = kesu_vote_commit_client(c, commit);
        if (rc != kesu_sts_success)
            kesu_driver_log(commit ? "Err: commit vote" : "Err: Uncommit vote");
        else
            c->state = commit ? kesu_context_state_committed : kesu_context_state_initialized;
    }
    sarn_mutex_unlock(&c->mutex);
    sarn_mutex_unlock(&ctx->mutex);
    return rc;
}

kesu_sts_t kesu_client_commit(kesu_driver_client_context *c) { return change_commit(c, 1); }

kesu_sts_t kesu_client_uncommit(kesu_driver_client_context *c) { return change_commit(c, 0); }

kesu_sts_t kesu_client_context_get_vote_info(kesu_driver_client_context *c, uint32_t *khz)
{
    // Another client's commit may recompute these votes (under both mutexes).
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    sarn_mutex_lock(&c->mutex);
    kesu_sts_t rc = kesu_sts_invalid_state;
    if (c->state == kesu_context_state_committed) {
        uint32_t sum = 0;
        // Adds up the clock votes in kHz: 300000 and 200000 give 500000. *khz is written only for
        // a committed client and keeps its old value on an error.
        for (const kesu_derva_vote_t &v : c->clientVotes.votes) sum = safe_addition_uint32(sum, v.ml_clock_vote_khz);
        *khz = sum;
        rc = kesu_sts_success;
    }
    sarn_mutex_unlock(&c->mutex);
    sarn_mutex_unlock(&ctx->mutex);
    return rc;
}

void kesu_client_disable(kesu_driver_client_context *c)
{
    sarn_mutex_lock(&c->mutex);
    // Only the state changes here; the votes are withdrawn by the deinit, which does that in
    // whatever state it finds.
    c->state = kesu_context_state_disabled;
    sarn_mutex_unlock(&c->mutex);
}

// The client is not read, so the answer is the same for every caller.
uint32_t kesu_client_get_secure_mode(kesu_driver_client_context *) { return KESU_SECURE_MODE_SECURE; }

kesu_sts_t kesu_client_set_programmable_lut_data(kesu_driver_client_context *c,
                                                 const kesu_programmable_lut_data_t *lut)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    // The id indexes the address array and also scales the register offset, so it is checked
    // before either use.
    KESU_DRIVER_ENSURE(lut->lutId < KESU_NUM_LUTS, kesu_sts_invalid_value, "Err: Invalid lutId: [%u]\n", lut->lutId);
    uint64_t pa = 0;
    uint32_t addr_word = 0;
    uint32_t access_word = 0;
    // A null address clears the entry: both words stay 0 and are written to the cores like any
    // other value.
    if (lut->lutAddr != nullptr) {
        pa = kesu_platform_translate_buffer_va(c->clientHandle, (uintptr_t)lut->lutAddr, 64);
        KESU_DRIVER_ENSURE(pa != 0, kesu_sts_invalid_value, "Err: Bad lutAddr");
        // The address is split over two registers: bits 6 to 31 go here, bits 32 to 35 into the
        // low four bits of the access word. For 0x180000040 that gives 0x2000001 and 1.
        addr_word = (uint32_t)pa >> 6;
        access_word = (c->secureMode == KESU_SECURE_MODE_SECURE ? 0x10u : 0u) | (ctx->dspId << 8) |
                      (uint32_t)((pa >> 32) & 0xFu);
    }
    sarn_mutex_lock(&ctx->mutex);
    if (ctx->lutProgrammedPAs[lut->lutId] != 0 && pa >= 64)
        kesu_driver_log("Warn: Overwriting lut[%u] PA to 0x%x\n", lut->lutId, addr_word);
    ctx->lutProgrammedPAs[lut->lutId] = addr_word;
    kesu_sts_t rc = kesu_sw_sched_set_cores_power(1);
    if (rc == kesu_sts_success) {
        // Both cores get the same entry. Entries lie 8 bytes apart, so table 2 is at offset 16
        // from the first.
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
            kesu_reg_write32(core, KESU_REG_LUT_STATUS_CLR, 1);
            kesu_reg_write32(core, KESU_REG_LUT_ADDR_0 + 8 * lut->lutId, addr_word);
            kesu_reg_write32(core, KESU_REG_LUT_ACCESS_0 + 8 * lut->lutId, access_word);
        }
        kesu_sw_sched_set_cores_power(0);
    }
    sarn_mutex_unlock(&ctx->mutex);
    return rc;
}

// Core 0 gets size_kb from offset 0 and core 1 the rest, starting where core 0 ends. With 768 KB
// in total, 256 leaves 512 KB for core 1 at byte offset 262144.
kesu_sts_t kesu_client_set_core_sb_size(kesu_driver_client_context *c, uint32_t size_kb)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    const uint32_t total_kb = ss_cfg_ubuf_size(ctx->pNonIsland->ssCfg) * 128u;
    // This bound also keeps the subtraction for core 1's share from wrapping.
    KESU_DRIVER_ENSURE(size_kb <= total_kb, kesu_sts_invalid_value, "Err: INVALID SB size to set [%u] KB\n", size_kb);
    // One split at a time: both cores' shares change together.
    sarn_mutex_lock(&ctx->mutex);
    if (kesu_sw_sched_set_cores_power(1) != kesu_sts_success) {
        sarn_mutex_unlock(&ctx->mutex);
        kesu_driver_log("Err: Cores PWR ON fail");
        return kesu_sts_invalid_state;
    }
    // A split the cores refuse holds back this client's jobs, not the others'.
    kesu_platform_scratch_config_client(c != nullptr ? (int32_t)c->id : -1);
    // Each recorded size changes only once its core has accepted the setting; if core 0 refuses,
    // core 1 is not touched.
    kesu_sts_t rc = kesu_mem_set_ubuf(0, size_kb, 0);
    if (rc == kesu_sts_success) {
        ctx->cores[0].coreSbBufKB = (uint16_t)size_kb;
        rc = kesu_mem_set_ubuf(1, total_kb - size_kb, size_kb * 1024u);
        if (rc == kesu_sts_success) ctx->cores[1].coreSbBufKB = (uint16_t)(total_kb - size_kb);
    }
    // Reached on success and on refusal alike, so later scratch settings are not tied to this
    // client and the power request is given back.
    kesu_platform_scratch_config_client(-1);
    kesu_sw_sched_set_cores_power(0);
    sarn_mutex_unlock(&ctx->mutex);
    return rc;
}
