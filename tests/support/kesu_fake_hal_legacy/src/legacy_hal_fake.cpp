// The recording fake of the online-configured HAL and the stand-in layer
// translation (see legacy_hal_fake.h).
#include "legacy_hal_fake.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "kesu_hal_legacy_estimator.h"
#include "kesu_hal_legacy_reach.h"
#include "kesu_hal_legacy_utils.h"

using namespace hal_legacy;

namespace legacy_fake {
namespace {

// The initialisers are the requirement of a layer for which set_req() was not called.
struct Req {
    uint32_t scratch = 100, static_mem = 1000, init_scratch = 0;
    bool async = false;
};

// The address of cfg is the handle given to the caller, and find() compares against it.
struct FakeOp {
    kesu_hal_cfg cfg{};
    int32_t layer = -1;
    // The index the next op linked behind this one receives. It starts at 1, so index 0 is not
    // given to an op linked behind a known head.
    uint16_t chain = 1;
};

struct State {
    std::vector<Call> log;
    // Holds one countdown per step, so a second fail_nth() for the same step replaces the first.
    std::map<Step, uint32_t> fail_at;  // calls of the step left before the failing one
    std::map<int32_t, Req> reqs;
    bool link_refused = false;
    uint32_t cache_size = 256;
    kesu_hal_op_kesu_info info{};
    int32_t translate_type = -1;
    uint32_t live_translations = 0;
    // Each op is allocated separately, so its handle stays valid when the vector grows. Ops are
    // removed only by reset().
    std::vector<std::unique_ptr<FakeOp>> ops;
    kesu_hal_event_callback_t cb = nullptr;
    void *cb_user = nullptr;
};

State &st()
{
    static State s;
    return s;
}

// Logs the call; true when it is to fail.
bool enter(Call c)
{
    // The call is logged before the failure is decided, so failed calls appear in the log too.
    // After fail_nth(kLink, 1) the first link lowers 1 to 0 and succeeds, the second fails and
    // removes the entry, and the third succeeds again.
    State &s = st();
    s.log.push_back(std::move(c));
    // The step is read from the log entry because c has just been moved from.
    auto it = s.fail_at.find(s.log.back().step);
    if (it == s.fail_at.end()) {
        return false;
    }
    if (it->second == 0) {
        s.fail_at.erase(it);
        return true;
    }
    --it->second;
    return false;
}

// Returns null for a handle it does not know and records no complaint; the call is then logged
// with layer -1.
FakeOp *find(kesu_hal_t op)
{
    for (auto &o : st().ops) {
        if (&o->cfg == op) {
            return o.get();
        }
    }
    return nullptr;
}

int32_t layer_of(kesu_hal_t op)
{
    FakeOp *o = find(op);
    return o == nullptr ? -1 : o->layer;
}

// Without an op the lookup matches nothing and the layer stays -1, as for the context calls.
Call make(Step s, kesu_hal_t op = nullptr)
{
    Call c;
    c.step = s;
    c.op = layer_of(op);
    return c;
}

// Copies the buffer addresses, not their contents, so the log stays valid after the caller's
// arrays are gone. Each array must hold at least the number of entries its count gives; a count of
// 0 leaves the list empty.
void copy_bufs(Call *c, const kesu_hal_update_in_out_buffers *b)
{
    c->op_idx = b->op_idx;
    c->in.assign(b->in_tensor_data_buf, b->in_tensor_data_buf + b->num_in_bufs);
    c->wgt.assign(b->wgt_tensor_data_buf, b->wgt_tensor_data_buf + b->num_wgt_bufs);
    c->out.assign(b->out_tensor_data_buf, b->out_tensor_data_buf + b->num_out_bufs);
}

}  // namespace

void reset()
{
    // Destroys the ops, so handles given out before are no longer known, and sets the count of
    // live translations back to 0.
    st() = State{};
}

std::vector<Call> calls() { return st().log; }

std::vector<Call> calls_of(Step s)
{
    std::vector<Call> out;
    for (const Call &c : st().log) {
        if (c.step == s) {
            out.push_back(c);
        }
    }
    return out;
}

size_t count(Step s) { return calls_of(s).size(); }
void fail_nth(Step s, uint32_t nth) { st().fail_at[s] = nth; }

void set_req(int32_t layer_index, uint32_t process_scratch, uint32_t static_mem, uint32_t init_scratch, bool async)
{
    // Replaces the layer's whole requirement. It is read at the next get_req, so one already
    // reported does not change.
    st().reqs[layer_index] = Req{process_scratch, static_mem, init_scratch, async};
}

void set_link_refused(bool refused) { st().link_refused = refused; }
void set_cache_size(uint32_t size) { st().cache_size = size; }
void set_op_info(const kesu_hal_op_kesu_info &info) { st().info = info; }
void set_translate_type(int32_t type) { st().translate_type = type; }
int32_t translate_type() { return st().translate_type; }
uint32_t live_translations() { return st().live_translations; }
// A negative delta works through unsigned wrap-around: -1 becomes 4294967295, and adding that to 3
// gives 2.
void count_translation(int32_t delta) { st().live_translations += static_cast<uint32_t>(delta); }
// Calls logged from outside share the log and the countdowns, so fail_nth() works for them as well
// and their order among the HAL calls is kept.
bool log_call(const Call &c) { return enter(c); }

int32_t raise_event(uint32_t event_id, void *data)
{
    // Answers 1 when no callback is registered, which is also the case after the context has been
    // de-initialised.
    return st().cb == nullptr ? 1 : st().cb(event_id, data, st().cb_user);
}

int32_t op_layer(kesu_hal_t op) { return layer_of(op); }

}  // namespace legacy_fake

using namespace legacy_fake;

// ---- The HAL calls ----------------------------------------------------------------

namespace hal_legacy {

// Gives 512 bytes, or 576 when bit 0 of the flags is set. Context init writes exactly this many
// bytes, so both must be called with the same flags.
uint32_t kesu_hal_get_ctx_mem_size(uint32_t flags) { return 512u + ((flags & 1u) != 0 ? 64u : 0u); }

HAL_RESULT kesu_hal_ctx_init(uint32_t flags, kesu_hal_ctx_t handle)
{
    Call c = make(Step::kCtxInit);
    c.a = flags;
    // Written over its whole size: a block too small shows under AddressSanitizer.
    memset(static_cast<void *>(handle), 0x5A, kesu_hal_get_ctx_mem_size(flags));
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_ctx_register_evt_cb(kesu_hal_ctx_t, kesu_hal_event_callback_t callback, void *user_ptr)
{
    // A failed registration leaves the earlier callback, if there was one, in place.
    if (enter(make(Step::kRegisterCb))) {
        return HAL_FAIL;
    }
    st().cb = callback;
    st().cb_user = user_ptr;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_ctx_deinit(kesu_hal_ctx_t)
{
    // Cleared before the failure is decided, so events stop even when the de-initialisation
    // reports an error.
    st().cb = nullptr;
    return enter(make(Step::kCtxDeinit)) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_get_req(void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *op_req, ::kesu_ptr,
                            const get_req_params *params)
{
    // The layer is read as its base record, so the pointer must be valid and lead to one. The call
    // entry is filled by hand because no op handle exists yet for make() to look up.
    const int32_t index = static_cast<kesu_hal_base_layer_t *>(layer)->layer_index;
    Call c;
    c.step = Step::kGetReq;
    c.op = index;
    c.a = params == nullptr ? 2 : params->get_max_size;
    if (enter(c)) {
        return HAL_FAIL;
    }
    // The count() test avoids inserting an entry for a layer that was merely asked about.
    const Req r = st().reqs.count(index) != 0 ? st().reqs[index] : Req{};
    op_req->process_scratch_size = r.scratch;
    op_req->static_mem_size = r.static_mem;
    op_req->init_scratch_mem_size = r.init_scratch;
    op_req->async_handling_required = r.async ? 1 : 0;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_init_legacy(kesu_hal_t *halh, void *layer, KESU_HAL_LAYER_TYPE, void *static_memory,
                                   kesu_hal_op_req *op_req, kesu_hal_op_kesu_info *kesu_info, ::kesu_ptr)
{
    Call c;
    c.step = Step::kOpInit;
    c.op = static_cast<kesu_hal_base_layer_t *>(layer)->layer_index;
    c.ptr = kesu_info;
    // The static memory is filled before the failure is decided, so a failing init has written it
    // too. The requirement record is read only when there is static memory.
    if (static_memory != nullptr) {
        memset(static_memory, 0x3C, op_req->static_mem_size);
    }
    // A failure leaves the caller's handle unset and creates no op.
    if (enter(c)) {
        return HAL_FAIL;
    }
    auto op = std::make_unique<FakeOp>();
    op->layer = c.op;
    *halh = &op->cfg;
    // Moving the pointer into the list does not move the op, so the handle taken just above stays
    // valid.
    st().ops.push_back(std::move(op));
    if (kesu_info != nullptr) {
        *kesu_info = st().info;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_init_complete(kesu_hal_t halh, void *, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *,
                                     void *process_scratch, uint8_t process_scratch_mem_type)
{
    Call c = make(Step::kInitComplete, halh);
    c.a = reinterpret_cast<uintptr_t>(process_scratch);
    c.b = process_scratch_mem_type;
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

// The fake's ops plan no nodes: nothing reaches past a buffer.
HAL_RESULT kesu_hal_op_check_reach_legacy(kesu_hal_t, const kesu_hal_reach_region *, uint32_t)
{
    return HAL_SUCCESS;
}

bool kesu_hal_op_keeps_output_on_core_legacy(kesu_hal_t)
{
    return false;
}

HAL_RESULT kesu_hal_set_hal_ctx(kesu_hal_t halh, kesu_hal_ctx_t)
{
    return enter(make(Step::kSetHalCtx, halh)) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_link_legacy(kesu_hal_t halh1, kesu_hal_t halh2, kesu_hal_link_flags flags,
                                kesu_hal_link_info *link_info)
{
    Call c = make(Step::kLink, halh1);
    c.op2 = layer_of(halh2);
    c.a = flags.save_op1_outputs | (flags.disable_data_link << 1);
    // Because enter() stands first, a link is logged and counted down even while links are
    // refused. Both kinds of refusal return HAL_LINKING_ERROR and leave the link information and
    // the head's counter untouched.
    if (enter(c) || st().link_refused) {
        return HAL_LINKING_ERROR;
    }
    FakeOp *head = find(halh1);
    // The first op linked to a head gets index 1, the second 2, and so on. An unknown head gives
    // 0.
    link_info->op_idx = head == nullptr ? 0 : head->chain++;
    link_info->out_loopback_on = 1;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_register(kesu_hal_t halh)
{
    return enter(make(Step::kRegister, halh)) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_process_legacy(kesu_hal_t halh, kesu_hal_op_debug_info *profile_info)
{
    Call c = make(Step::kProcess, halh);
    c.ptr = profile_info;
    // The profile is filled before the failure is decided, so a failing run leaves the same fixed
    // numbers in it.
    if (profile_info != nullptr) {
        profile_info->hal_execution_time = 11;
        profile_info->node_cnt = 3;
        profile_info->driver_info.exec_time_us_in_hw = 5;
        profile_info->driver_info.exec_time_us_in_drv = 9;
    }
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_reinit(kesu_hal_t halh, kesu_hal_reinit_type reinit_type, void *new_param)
{
    // The type selects both the step logged and the record new_param is read as. Any type other
    // than the scratch update is taken as an input/output record, so a new type with another
    // record needs its own branch.
    Call c = make(reinit_type == NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM ? Step::kReinitScratch : Step::kReinitIo, halh);
    if (reinit_type == NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM) {
        const auto *u = static_cast<const kesu_hal_update_scratch *>(new_param);
        c.a = reinterpret_cast<uintptr_t>(u->scratch_mem);
        c.b = u->scratch_size;
    } else {
        copy_bufs(&c, static_cast<const kesu_hal_update_in_out_buffers *>(new_param));
    }
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_reinit_io_bufs(kesu_hal_t halh, kesu_hal_update_in_out_buffers *bufs)
{
    Call c = make(Step::kReinitIoBufs, halh);
    // Takes the same record as the input/output case of kesu_hal_op_reinit but is logged as its
    // own step, so a test can tell which of the two calls was used.
    copy_bufs(&c, bufs);
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_reset_legacy(kesu_hal_t halh, const kesu_hal_reset_op *reset)
{
    Call c = make(Step::kReset, halh);
    // Only the index is logged; the op and its link counter stay as they are, so indices given to
    // later links carry on from the last one.
    c.b = static_cast<uint64_t>(reset->op_idx);
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

HAL_RESULT kesu_hal_get_scratch_size_cache_flags_update(kesu_hal_cfg *op, uint32_t *size)
{
    if (enter(make(Step::kCacheSize, op))) {
        return HAL_FAIL;
    }
    *size = st().cache_size;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_cache_flags_update(kesu_hal_cfg *op, void *scratch, uint32_t scratch_size)
{
    Call c = make(Step::kCacheUpdate, op);
    // Logs the size, not the address. The scratch is then filled over that size even if the call
    // goes on to fail.
    c.a = scratch_size;
    if (scratch != nullptr) {
        memset(scratch, 0x11, scratch_size);
    }
    return enter(c) ? HAL_FAIL : HAL_SUCCESS;
}

// Bytes: DDR 1000 x (layer + 1) + op_idx, TCM 7.
HAL_RESULT kesu_hal_calc_bw(kesu_hal_t halh, int32_t op_idx, uint64_t BW[TOTAL_MEM_TYPES])
{
    Call c = make(Step::kCalcBw, halh);
    c.b = static_cast<uint64_t>(op_idx);
    if (enter(c)) {
        return HAL_FAIL;
    }
    // The op index is added so that ops of one chain differ: layer 2 with index 1 gives 1000 x 3 +
    // 1 = 3001. On failure the array is not written.
    BW[0] = 1000u * static_cast<uint64_t>(c.op + 1) + static_cast<uint64_t>(op_idx);
    BW[1] = 7;
    BW[2] = 0;
    return HAL_SUCCESS;
}

// Cycles: DDR row {100000, 300000} per op, TCM row {5, 5}, unified-buffer row {9, 9}.
HAL_RESULT kesu_hal_calc_cycle(kesu_hal_t halh, int32_t op_idx, const float *bus_utilization,
                               uint64_t kesu_cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES],
                               kesu_hal_cycle_clk_info_t *cycleh)
{
    Call c = make(Step::kCalcCycle, halh);
    c.b = static_cast<uint64_t>(op_idx);
    // Both entries are read without a check, so the caller must pass an array of at least two.
    c.bus[0] = bus_utilization[0];
    c.bus[1] = bus_utilization[1];
    c.ptr = cycleh;
    // A failing call is logged with its arguments but writes no cycles.
    if (enter(c)) {
        return HAL_FAIL;
    }
    kesu_cycles[0][0] = 100000;
    kesu_cycles[0][1] = 300000;
    kesu_cycles[1][0] = kesu_cycles[1][1] = 5;
    kesu_cycles[2][0] = kesu_cycles[2][1] = 9;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
