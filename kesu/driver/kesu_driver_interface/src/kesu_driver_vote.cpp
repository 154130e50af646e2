// Clock and bandwidth votes: each client's offline vote data becomes its votes
// at COMMIT, the votes add up to per-core totals, and every change of the
// totals is passed to the power manager. The same data answers the
// bus-utilisation query.
#include <cstring>

#include "kesu_driver.h"
#include "kesu_driver_services.h"

namespace {

// Turns each client's offline vote data into bandwidth and clock votes and sends the per-core sums
// to KOLT. A commit works on a copy of ctx->coreVotes: it derives bus-utilisation percentages from
// the clients' votes, recomputes this client and, when the percentages move, recomputes all
// committed clients. The copy then replaces ctx->coreVotes, and requests go out for the cores
// whose slots changed. The KOLT ids must be registered first, since a core with id 0 is skipped.
constexpr uint32_t kDdrThresholds = 7;
constexpr uint32_t kDdrBwThresholdKbps[kDdrThresholds] = {2000000, 3000000, 4500000, 5500000,
                                                          6500000, 7500000, 8500000};
// KESU_DDR_BU_LUT percents, per clock level.
constexpr uint8_t kDdrBuPercent[KESU_NUM_CLK_LEVELS][kDdrThresholds] = {
    {20, 30, 40, 50, 70, 70, 70}, {20, 20, 30, 40, 50, 50, 50}, {10, 20, 20, 30, 40, 40, 40},
    {10, 20, 20, 20, 30, 30, 30}, {10, 10, 20, 20, 20, 20, 20},
};
// KESU_TCM_BU_LUT percents (threshold 8500000 kbps at every level).
constexpr uint8_t kTcmBuPercent[KESU_NUM_CLK_LEVELS] = {67, 56, 57, 63, 76};
constexpr uint32_t kLevel3MaxKhz = 652800;
constexpr uint32_t kKoltClassParam = 1;

// Staging votes count as well as committed ones, so votes just added by kesu_vote_update_client
// already weigh in the sums.
bool votes_active(const kesu_driver_client_context &c)
{
    return c.in_use && (c.clientVotes.state == kesu_vote_state_staging ||
                        c.clientVotes.state == kesu_vote_state_committed);
}

// Clock level from the clock votes of the active clients: 3 up to 652.8 MHz
// per core, else 4.
uint32_t clock_level(const kesu_driver_context *ctx)
{
    // Votes for any core are charged to core 0. A pinned 400000 kHz plus an any-core 300000 kHz
    // gives core 0 700000 kHz, above 652800, so the level is 4; at exactly 652800 it is still 3.
    uint32_t core0 = 0, core1 = 0;
    for (const kesu_driver_client_context &c : ctx->clients) {
        if (!votes_active(c)) continue;
        core0 = safe_addition_uint32(core0, c.clientVotes.votes[KESU_VOTE_SLOT_CORE0].ml_clock_vote_khz);
        core0 = safe_addition_uint32(core0, c.clientVotes.votes[KESU_VOTE_SLOT_ANY].ml_clock_vote_khz);
        core1 = safe_addition_uint32(core1, c.clientVotes.votes[KESU_VOTE_SLOT_CORE1].ml_clock_vote_khz);
    }
    return (core0 > kLevel3MaxKhz || core1 > kLevel3MaxKhz) ? 4 : 3;
}

uint32_t ddr_bw_total(const kesu_driver_context *ctx)
{
    uint32_t bw = 0;
    for (const kesu_driver_client_context &c : ctx->clients) {
        if (!votes_active(c)) continue;
        for (const kesu_derva_vote_t &v : c.clientVotes.votes) bw = safe_addition_uint32(bw, v.ddr_bw_kbps);
    }
    return bw;
}

// Takes the column of the first threshold that is at least bw_kbps, or the last column above
// 8500000. At level 3, 6000000 kbps stops at 6500000, column 4, giving 30 percent; at level 4 the
// same load gives 20.
uint32_t ddr_percent(uint32_t level, uint32_t bw_kbps)
{
    for (uint32_t i = 0; i < kDdrThresholds; i++)
        if (kDdrBwThresholdKbps[i] >= bw_kbps) return kDdrBuPercent[level][i];
    return kDdrBuPercent[level][kDdrThresholds - 1];
}

// (ftrtRatio / 10) x (fps x value), truncated and saturated to 32 bits.
uint32_t scale_per_frame(uint32_t ftrt_ratio, uint32_t fps, uint32_t value)
{
    // Long double holds products beyond 32 bits and keeps the tenths of the ratio: a ratio of 15,
    // 30 fps and a value of 1000 give 1.5 x 30000 = 45000.
    const long double v = ((long double)ftrt_ratio / 10.0L) * ((long double)fps * (long double)value);
    return v >= (long double)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// A non-zero kpps marks a slot as in use; other slots are skipped. Votes must come out with the
// same figures that went in, or the totals drift.
void add_in_use(kesu_derva_core_votes_t *totals, const kesu_derva_core_votes_t &client, uint32_t add)
{
    for (uint32_t s = 0; s < KESU_NUM_VOTE_SLOTS; s++)
        if (client.votes[s].kpps) kesu_vote_update(&totals->votes[s], &client.votes[s], add);
}

bool same_vote(const kesu_derva_vote_t &a, const kesu_derva_vote_t &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

void kesu_vote_update(kesu_derva_vote_t *votes, const kesu_derva_vote_t *other, uint32_t add)
{
    auto op = add ? safe_addition_uint32 : safe_subtraction_uint32;
    votes->ddr_bw_kbps = op(votes->ddr_bw_kbps, other->ddr_bw_kbps);
    votes->tcm_bw_kbps = op(votes->tcm_bw_kbps, other->tcm_bw_kbps);
    votes->pemra_ddr_bw_kbps = op(votes->pemra_ddr_bw_kbps, other->pemra_ddr_bw_kbps);
    votes->ml_clock_vote_khz = op(votes->ml_clock_vote_khz, other->ml_clock_vote_khz);
    votes->kpps = op(votes->kpps, other->kpps);
}

// A null votes with add 0 wipes the whole record, state included, which is how a client is
// withdrawn. Otherwise votes must not be null: its used slots are added or subtracted and the
// state becomes staging or idle. kesu_vote_commit_client makes the step to committed.
uint32_t kesu_vote_update_client(kesu_driver_client_context *c, const kesu_derva_vote_t *votes, uint32_t add)
{
    if (!add && votes == nullptr) {
        memset(&c->clientVotes, 0, sizeof(c->clientVotes));
        return 0;
    }
    for (uint32_t s = 0; s < KESU_NUM_VOTE_SLOTS; s++)
        if (votes[s].kpps) kesu_vote_update(&c->clientVotes.votes[s], &votes[s], add);
    c->clientVotes.state = add ? kesu_vote_state_staging : kesu_vote_state_idle;
    return add;
}

void kesu_vote_get_bus_util_percent(uint32_t percent[KESU_OFFLINE_CLOCK_MEM_COUNT])
{
    const kesu_driver_context *ctx = kesu_driver_get_context();
    const uint32_t level = clock_level(ctx);
    percent[KESU_OFFLINE_CLOCK_MEM_DDR] = ddr_percent(level, ddr_bw_total(ctx));
    percent[KESU_OFFLINE_CLOCK_MEM_TCM] = kTcmBuPercent[level];
}

// Answers for a load that is not voted yet: add_bw_kbps goes on top of the DDR total before the
// lookup. It has no effect for TCM, whose percentage depends on the clock level alone. An unknown
// mem_type leaves *percent unwritten. No lock is taken here.
kesu_sts_t kesu_vote_get_bus_util_percent_per_mem(uint32_t *percent, uint32_t add_bw_kbps, uint32_t mem_type)
{
    const kesu_driver_context *ctx = kesu_driver_get_context();
    const uint32_t level = clock_level(ctx);
    if (mem_type == KESU_OFFLINE_CLOCK_MEM_DDR)
        *percent = ddr_percent(level, safe_addition_uint32(ddr_bw_total(ctx), add_bw_kbps));
    else if (mem_type == KESU_OFFLINE_CLOCK_MEM_TCM)
        *percent = kTcmBuPercent[level];
    else
        return kesu_sts_invalid_value;
    return kesu_sts_success;
}

// Recomputes the votes of c for the given percentages and moves totals from its old votes to its
// new ones. On refusal both c and totals hold their old values again. When the votes changed, the
// state is left at staging and the caller must set it to committed.
kesu_sts_t kesu_vote_update_offline(kesu_driver_client_context *c, kesu_derva_core_votes_t *totals,
                                    const uint32_t bu_percent[KESU_OFFLINE_CLOCK_MEM_COUNT])
{
    const kesu_driver_client_context_non_island *ni = c->pNonIsland;
    const offline_vote_data_t &ov = ni->offline_vote;
    kesu_derva_vote_t fresh[KESU_NUM_VOTE_SLOTS] = {};
    // A client without affinity uses the any-core slot; a pinned one uses slot 1 when core_sel is
    // 2, else slot 0. Column 0 of the cycles serves both slot 0 and the any-core slot.
    const uint32_t slot = c->core_affinity ? (c->core_sel == 2 ? 1u : 0u) : (uint32_t)KESU_VOTE_SLOT_ANY;
    const uint32_t column = (c->core_affinity && c->core_sel == 2) ? 1u : 0u;
    // Marks the slot as used even if bandwidth and clock stay zero, as they do for a mem_type out
    // of range.
    fresh[slot].kpps = 1;

    if (ov.mem_type < KESU_OFFLINE_CLOCK_MEM_COUNT) {
        const uint32_t bw = scale_per_frame(ni->ftrtRatio, ni->fps, ov.bw_kbps);
        if (ov.mem_type == KESU_OFFLINE_CLOCK_MEM_TCM) fresh[slot].tcm_bw_kbps = bw;
        else fresh[slot].ddr_bw_kbps = bw;
        if (c->vote_validation_ignored) {
            // One kHz keeps the clock request alive: kesu_vote_core_request rounds a non-zero
            // clock up to a table entry, while zero would release the clock.
            fresh[slot].ml_clock_vote_khz = 1;
        } else {
            const uint32_t percent = bu_percent[ov.mem_type];
            uint32_t step = 0;
            // Searches from the top for the last used step that does not exceed the current
            // percentage. With steps 10, 30 and 50 and 40 percent, the entry for 30 is picked; if
            // none fits, step 0 stays.
            for (int i = (int)KESU_BU_STEPS - 1; i >= 0; i--) {
                if (ov.bus_util_steps[i] != KESU_BU_STEP_UNUSED && ov.bus_util_steps[i] <= percent) {
                    step = (uint32_t)i;
                    break;
                }
            }
            fresh[slot].ml_clock_vote_khz = scale_per_frame(ni->ftrtRatio, ni->fps, ov.cycles_khz[step][column]);
        }
    }

    if (memcmp(fresh, c->clientVotes.votes, sizeof(fresh)) == 0) return kesu_sts_success;

    // Take the old votes out; they come back if the new ones are refused.
    const kesu_derva_core_votes_t old = c->clientVotes;
    // With its old votes still in totals, the client would count twice against the limits checked
    // below.
    add_in_use(totals, old, 0);
    kesu_vote_update_client(c, nullptr, 0);

    if (!(c->flags & KESU_CLIENT_FLAG_NON_REALTIME)) {
        uint32_t sum = 0;
        for (uint32_t s = 0; s < KESU_NUM_VOTE_SLOTS; s++) {
            // sum grows slot by slot, so the total limit covers pinned and any-core clocks
            // together, while the limit per core leaves out the any-core slot. A value equal to a
            // limit passes.
            const uint32_t clk = safe_addition_uint32(totals->votes[s].ml_clock_vote_khz, fresh[s].ml_clock_vote_khz);
            sum = safe_addition_uint32(sum, clk);
            bool refuse = false;
            if (s != KESU_VOTE_SLOT_ANY && clk > KESU_CORE_CLK_LIMIT_KHZ) {
                kesu_driver_log("Err: Core[%u]vote[%u]exceeds limit\n", s, clk);
                refuse = true;
            }
            if (sum > KESU_TOTAL_CLK_LIMIT_KHZ) {
                kesu_driver_log("Err: Total vote[%u]exceeds limit\n", sum);
                refuse = true;
            }
            if (refuse) {
                c->clientVotes = old;
                add_in_use(totals, old, 1);
                return kesu_sts_failure;
            }
        }
    }
    kesu_vote_update_client(c, fresh, 1);
    add_in_use(totals, c->clientVotes, 1);
    return kesu_sts_success;
}

// Commits or withdraws the votes of one client. The totals change in work and reach ctx->coreVotes
// only near the end, so an early return leaves them as they were; the clients' own records change
// in place and need restore_votes.
kesu_sts_t kesu_vote_commit_client(kesu_driver_client_context *c, uint32_t commit)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    if (!commit && c->clientVotes.state == kesu_vote_state_committed &&
        kesu_profiling_coproc_disable() != kesu_sts_success)
        kesu_driver_log("Warn: Client[%u]failed to disable HW DBG\n", c->id);

    kesu_derva_core_votes_t work = ctx->coreVotes;
    if (!c->offline_vote_data_set) return kesu_sts_not_supported;

    // Every client's votes as they were. The steps below change them one
    // client at a time; when one is refused they all go back, so that the
    // totals stay the sum of the committed votes.
    kesu_derva_core_votes_t saved[KESU_MAX_CLIENTS];
    for (uint32_t i = 0; i < KESU_MAX_CLIENTS; i++) saved[i] = ctx->clients[i].clientVotes;
    const auto restore_votes = [ctx, &saved] {
        for (uint32_t i = 0; i < KESU_MAX_CLIENTS; i++) ctx->clients[i].clientVotes = saved[i];
    };

    uint32_t before[KESU_OFFLINE_CLOCK_MEM_COUNT];
    kesu_vote_get_bus_util_percent(before);
    if (commit) {
        const kesu_sts_t rc = kesu_vote_update_offline(c, &work, before);
        if (rc != kesu_sts_success) {
            restore_votes();
            return rc;
        }
        c->clientVotes.state = kesu_vote_state_committed;
    } else {
        // Subtracted first, because the next call wipes the votes that must come out of work.
        add_in_use(&work, c->clientVotes, 0);
        kesu_vote_update_client(c, nullptr, 0);
    }

    uint32_t after[KESU_OFFLINE_CLOCK_MEM_COUNT];
    kesu_vote_get_bus_util_percent(after);
    if (after[0] != before[0] || after[1] != before[1]) {
        // Clocks follow the new bus utilisation.
        const kesu_derva_core_votes_t withdrawn = work;
        for (kesu_driver_client_context &other : ctx->clients) {
            if (!other.in_use || other.clientVotes.state != kesu_vote_state_committed) continue;
            const kesu_sts_t rc = kesu_vote_update_offline(&other, &work, after);
            // A recompute that changed the votes leaves them staging; kesu_vote_core_request and
            // the next pass of this loop would then pass the client over.
            other.clientVotes.state = kesu_vote_state_committed;
            if (rc == kesu_sts_success) continue;
            restore_votes();
            // A refused commit changes nothing. A withdrawal (uncommit, close)
            // still takes this client's votes out; the others keep the votes
            // they had.
            if (commit) return rc;
            // restore_votes has brought back c's votes as well, so they are wiped again, and work
            // returns to the totals as they were before the other clients were recomputed.
            kesu_vote_update_client(c, nullptr, 0);
            work = withdrawn;
            break;
        }
    }

    const bool changed0 = !same_vote(work.votes[0], ctx->coreVotes.votes[0]);
    const bool changed1 = !same_vote(work.votes[1], ctx->coreVotes.votes[1]);
    const bool changed2 = !same_vote(work.votes[2], ctx->coreVotes.votes[2]);
    // Slot 2 is served by core 0, so a change in slot 0 or 2 renews core 0's request with both
    // added: 300000 kHz and 200000 kHz become 500000. Core 1 is asked again only when its own slot
    // changed.
    if (changed0 || changed2) {
        ctx->coreVotes = work;
        kesu_derva_vote_t core0 = work.votes[0];
        kesu_vote_update(&core0, &work.votes[2], 1);
        if (kesu_vote_commit_core(0, &core0) != kesu_sts_success) kesu_driver_log("Err: Vote core");
        if (changed1 && kesu_vote_commit_core(1, &work.votes[1]) != kesu_sts_success)
            kesu_driver_log("Err: Vote core");
    } else if (changed1) {
        ctx->coreVotes = work;
        if (kesu_vote_commit_core(1, &work.votes[1]) != kesu_sts_success) kesu_driver_log("Err: Vote core");
    } else {
        kesu_driver_log("core votes unchanged");
    }

    if (commit && (c->hw_prof_req || ctx->haldraProfilingInfo.dbgModeEnable)) {
        KESU_DRIVER_ENSURE(kesu_profiling_coproc_enable() == kesu_sts_success, kesu_sts_failure,
                           "Warn: Client[%u]failed to enable HW DBG\n", c->id);
    }
    return kesu_sts_success;
}

// Performance flags of every committed client apply whichever core it uses, so one client can
// raise the requests of both cores. A zero clock skips these flags, those for bandwidth included,
// and stays zero.
void kesu_vote_core_request(const kesu_derva_vote_t *vote, uint32_t *clk_hz, uint32_t *ddr_bw)
{
    const kesu_driver_context *ctx = kesu_driver_get_context();
    uint32_t clk = vote->ml_clock_vote_khz;
    uint32_t ddr = vote->ddr_bw_kbps;
    if (clk != 0) {
        for (const kesu_driver_client_context &c : ctx->clients) {
            if (!c.in_use || c.clientVotes.state != kesu_vote_state_committed) continue;
            const uint32_t level = c.pNonIsland->perfLevel;
            // perfLevel counts from 1, so level 1 is table entry 0. A level out of range falls
            // through to the maximum-clock flag.
            if ((c.flags & KESU_CLIENT_FLAG_PERF_LEVEL) && level >= 1 && level <= KESU_NUM_CLK_LEVELS) {
                if (clk < KESU_CLK_KHZ_TABLE[level - 1]) clk = KESU_CLK_KHZ_TABLE[level - 1];
            } else if (c.flags & KESU_CLIENT_FLAG_PERF_MAX_CLK) {
                clk = KESU_CLK_KHZ_TABLE[KESU_NUM_CLK_LEVELS - 1];
            }
            if (c.flags & KESU_CLIENT_FLAG_PERF_MAX_BW) ddr = UINT32_MAX;
            if (c.flags & KESU_CLIENT_FLAG_PERF_MASK)
                kesu_driver_log("PERF mode clients core[%u]ddr_bw[%u]clk[%u]\n", c.id, ddr, clk);
        }
        uint32_t level = KESU_NUM_CLK_LEVELS - 1;
        for (uint32_t i = 0; i < KESU_NUM_CLK_LEVELS; i++) {
            if (KESU_CLK_KHZ_TABLE[i] >= clk) {
                level = i;
                break;
            }
        }
        clk = KESU_CLK_KHZ_TABLE[level];
    }
    *clk_hz = clk * 1000u;  // at most 806.4 MHz: fits
    // Widened before multiplying, since the product may exceed 32 bits: 3000000 kbps gives
    // 3000000000, while 5000000 kbps would give 5000000000 and is cut to 4294967295.
    const uint64_t bw = (uint64_t)ddr * 1000u;
    *ddr_bw = bw > UINT32_MAX ? UINT32_MAX : (uint32_t)bw;
}

// Clock and bandwidth are handled separately: a non-zero figure is requested, a zero one releases
// the resource. The result reports a failed bandwidth release; other KOLT errors go to the log.
kesu_sts_t kesu_vote_commit_core(uint32_t core, const kesu_derva_vote_t *vote)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    kesu_driver_log("Commit[%u]ddr_bw[%u]kbps tcmbw[%u]kbps clk[%u]khz\n", core, vote->ddr_bw_kbps,
                    vote->tcm_bw_kbps, vote->ml_clock_vote_khz);
    uint32_t clk_hz = 0, ddr_bw = 0;
    kesu_vote_core_request(vote, &clk_hz, &ddr_bw);
    if (core >= KESU_NUM_CORES || ctx->koltKESUClients[core] == 0) return kesu_sts_success;
    const uint32_t client = ctx->koltKESUClients[core];

    if (clk_hz != 0) {
        const KOLT_Request req = {KOLT_RESOURCE_CORE_CLOCK, clk_hz, 0};
        if (KOLT_Request_Ext(client, &req) == 0) kesu_driver_log("Voted [%u]Hz via KOLT\n", clk_hz);
        else kesu_driver_log("Err: Vote clk via KOLT");
    } else if (KOLT_Release_Ext(client, KOLT_RESOURCE_CORE_CLOCK) != 0) {
        kesu_driver_log("Err: Devote clk via KOLT");
    }
    if (ddr_bw != 0) {
        const KOLT_Request req = {KOLT_RESOURCE_DDR_BW, ddr_bw, 100};
        if (KOLT_Request_Ext(client, &req) != 0) kesu_driver_log("Err: Vote bw via KOLT");
    } else if (KOLT_Release_Ext(client, KOLT_RESOURCE_DDR_BW) != 0) {
        kesu_driver_log("Err: vote ddrbw[%u]core[%u]\n", 0u, core);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

// KOLT gives 0 for a failed registration, the value kesu_vote_commit_core takes as no client. The
// first failure ends the sequence, so the parameter is set only once all three ids exist.
kesu_sts_t kesu_vote_kolt_register(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    static const char *const kNames[KESU_NUM_CORES] = {"DERVA0_HW", "DERVA1_HW"};
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        const KOLT_RegisterParam p = {kNames[core], core, KOLT_RESOURCE_CORE_CLOCK};
        ctx->koltKESUClients[core] = KOLT_Register_Ext(&p);
        KESU_DRIVER_ENSURE(ctx->koltKESUClients[core] != 0, kesu_sts_failure,
                           "Err: register with KOLT for DERVA resource core[%u]\n", core);
    }
    const KOLT_RegisterParam p = {"DERVA_PEMRA", KESU_NUM_CORES, KOLT_RESOURCE_DDR_BW};
    ctx->derva_kolt_client_id_for_pemra = KOLT_Register_Ext(&p);
    KESU_DRIVER_ENSURE(ctx->derva_kolt_client_id_for_pemra != 0, kesu_sts_failure,
                       "Err: register with KOLT for PEMRA resource");
    const uint32_t ids[] = {ctx->derva_kolt_client_id_for_pemra, ctx->koltKESUClients[0], ctx->koltKESUClients[1]};
    for (uint32_t id : ids) {
        KESU_DRIVER_ENSURE(KOLT_SetParameter(id, kKoltClassParam, 1) == 0, kesu_sts_failure,
                           "Err: island type %u client %u status %u\n", 1u, id, 0u);
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_vote_kolt_client_register(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    KESU_DRIVER_ENSURE(KOLT_SetParameter(ctx->derva_kolt_client_id_for_pemra, kKoltClassParam, 1) == 0,
                       kesu_sts_failure, "Err: kolt client class registration failed");
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        KESU_DRIVER_ENSURE(KOLT_SetParameter(ctx->koltKESUClients[core], kKoltClassParam, 1) == 0, kesu_sts_failure,
                           "Err: kolt client class registration failed:core %u\n", core);
    }
    return kesu_sts_success;
}

// Carries on after a failure so that every id gets its deregistration call.
kesu_sts_t kesu_vote_kolt_deregister(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    kesu_sts_t rc = kesu_sts_success;
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        if (KOLT_Deregister_Ext(ctx->koltKESUClients[core]) != 0) {
            kesu_driver_log("Err: deregister with KOLT for DERVA resource core[%u]\n", core);
            rc = kesu_sts_failure;
        }
    }
    if (KOLT_Deregister_Ext(ctx->derva_kolt_client_id_for_pemra) != 0) {
        kesu_driver_log("Err: deregister with KOLT for PEMRA resource");
        rc = kesu_sts_failure;
    }
    return rc;
}
