// The recording fake of the offline-compiled HAL (see kesu_fake_hal.h).
#include "kesu_fake_hal.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "kesu_hal_bw.h"
#include "kesu_hal_process.h"

namespace kesu_fake_hal {
namespace {

// Bytes the fake's pre-sizing asks for: the client, then a block per op.
constexpr uint32_t kClientBytes = 256;
// Added once per op counted during pre-init, on top of the client bytes: three ops give 256 + 3 x
// 192 = 832. The total-memory query and client init both apply this formula and must keep
// agreeing, since client init writes the whole of that total.
constexpr uint32_t kOpBytes = 192;
constexpr uint32_t kBlockAlignment = 64;

// The HAL's record is embedded, so its address serves as the handle, and find_op() gets from a
// handle back to this struct by comparing addresses. An Op must therefore not move once its handle
// has been given out.
struct Op {
    kesu_hal_client_op_list rec;  // the handle given out is &rec
    int32_t layer = -1;
    // Set by a link whose decision is not KESU_HAL_LINK_NONE. Op reset leaves it set, and only the
    // fake's reset() drops it, along with the op.
    bool linked_member = false;   // linked after a head: never committed or run alone
};

// One scripted failure of a step. A one-shot entry stays in the list after it has fired, marked by
// skip == UINT32_MAX.
struct Failure {
    uint32_t skip;     // calls to let pass first
    HAL_RESULT status;
    bool always;
};

// Moves from kNone to kInit to kFinalised. Client de-initialisation does not move it back; only
// reset() returns it to kNone.
enum class PreinitState { kNone, kInit, kFinalised };

// reset() assigns a default-constructed State, so the initialisers here are also the values each
// test starts from. A new field needs an initialiser to be cleared with the rest.
struct State {
    std::vector<Call> log;
    std::vector<std::string> violations;
    std::map<Step, std::vector<Failure>> failures;
    std::function<void(const Call &)> observer;
    uint8_t link_decision = KESU_HAL_LINK_MERGED;
    std::map<int32_t, std::pair<uint64_t, uint64_t>> bytes;

    PreinitState preinit = PreinitState::kNone;
    // Points into memory the caller supplied, as does client below. The fake compares these
    // pointers to recognise a handle and never frees them.
    hal_client_preinit_t *preinit_handle = nullptr;
    // Op pre-inits that succeeded in the current context; the block size is worked out from it.
    uint32_t preinit_ops = 0;
    kesu_hal_per_client *client = nullptr;
    std::deque<Op> ops;  // stable addresses
};

State &state()
{
    static State s;
    return s;
}

// Only notes the breach. Whether the call then fails or carries on is up to the caller of this
// function.
void violation(const std::string &what)
{
    state().violations.push_back(what);
}

// The scripted result of this call of `s`.
HAL_RESULT scripted(Step s)
{
    // With a single fail_nth(s, 2) entry, two calls lower skip from 2 to 1 to 0 and succeed, and
    // the third finds 0 and returns the status. Asking has this side effect, so each fake call
    // must ask exactly once.
    auto it = state().failures.find(s);
    if (it == state().failures.end()) {
        return HAL_SUCCESS;
    }
    for (Failure &f : it->second) {
        if (f.always) {
            return f.status;
        }
        if (f.skip == 0) {
            const HAL_RESULT status = f.status;
            // The marker keeps the entry from firing again. The check below leaves a marked entry
            // out of the countdown, or it would slowly become live again.
            f.skip = UINT32_MAX;  // spent
            return status;
        }
        if (f.skip != UINT32_MAX) {
            --f.skip;
        }
    }
    return HAL_SUCCESS;
}

// Stores the result in the log entry and hands it back, so a fake call can end with a single
// return of record(). The observer runs after the entry is in the log, so calls() made from inside
// it already includes this call.
HAL_RESULT record(Call c, HAL_RESULT result)
{
    c.result = result;
    state().log.push_back(c);
    if (state().observer) {
        state().observer(c);
    }
    return result;
}

// The fake's op behind a handle, or nullptr (and a violation) for a handle it
// never gave out or one whose client is gone.
Op *find_op(const kesu_hal_client_op_list *h, const char *who)
{
    // The handle is compared but not dereferenced, so a null or stray pointer can be looked up
    // too. Ops stay in the list after their client is gone, which lets a late use be told from an
    // unknown handle: it adds a violation, yet the op is still returned and the call is logged
    // under its layer.
    for (Op &op : state().ops) {
        if (&op.rec == h) {
            if (state().client == nullptr) {
                violation(std::string(who) + ": op used without a live client");
            }
            return &op;
        }
    }
    violation(std::string(who) + ": unknown op handle");
    return nullptr;
}

// The -1 for a missing op is what the op calls test with c.op < 0 to turn a success into HAL_FAIL.
// Real layers come from a uint16_t, so they cannot collide with it.
int32_t layer_of(const Op *op)
{
    return op == nullptr ? -1 : op->layer;
}

}  // namespace

const char *step_name(Step s)
{
    // Indexed by the enum value, so the order must follow Step. The assertion below checks only
    // the number of names, not their order.
    static const char *const names[] = {
        "preinit_get_mem", "preinit_init", "op_preinit", "preinit_finalize", "preinit_get_total_mem",
        "client_init",     "op_init",      "op_set_io",  "link",             "op_calc_bw",
        "op_commit",       "process",      "op_reset",   "client_deinit",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Step::kCount));
    const auto i = static_cast<size_t>(s);
    return i < static_cast<size_t>(Step::kCount) ? names[i] : "?";
}

void reset()
{
    // Drops the log, scripts, observer and ops together. Op handles given out earlier become
    // unknown, while the caller's pre-init memory and client block are left untouched.
    state() = State();
}

std::vector<Call> calls()
{
    return state().log;
}

size_t count(Step s)
{
    // Counts failed calls as well, since they are logged like successful ones.
    size_t n = 0;
    for (const Call &c : state().log) {
        n += c.step == s ? 1 : 0;
    }
    return n;
}

std::vector<std::string> violations()
{
    return state().violations;
}

void fail_nth(Step s, uint32_t nth, HAL_RESULT status)
{
    state().failures[s].push_back({nth, status, false});
}

void fail_always(Step s, HAL_RESULT status)
{
    state().failures[s].push_back({0, status, true});
}

void set_link_decision(uint8_t decision)
{
    state().link_decision = decision;
}

void set_op_bytes(int32_t layer_index, uint64_t ddr, uint64_t tcm)
{
    state().bytes[layer_index] = {ddr, tcm};
}

void on_call(std::function<void(const Call &)> fn)
{
    // There is one observer: a new one replaces the old, and an empty function turns it off.
    state().observer = std::move(fn);
}

uint32_t live_clients()
{
    return state().client == nullptr ? 0u : 1u;
}

hal_client_config client_config()
{
    hal_client_config c;
    // Without a live client the caller gets a configuration of zero bytes rather than
    // indeterminate values.
    memset(&c, 0, sizeof(c));
    if (state().client != nullptr) {
        c = state().client->client_config;
    }
    return c;
}

int32_t raise_event(uint32_t event_id, void *data)
{
    const kesu_hal_per_client *client = state().client;
    // A live client whose configuration has no callback also answers 1.
    if (client == nullptr || client->client_config.callback == nullptr) {
        return 1;
    }
    return client->client_config.callback(event_id, data, client->client_config.user_ptr);
}

}  // namespace kesu_fake_hal

using kesu_fake_hal::Call;
using kesu_fake_hal::PreinitState;
using kesu_fake_hal::Step;
using kesu_fake_hal::record;
using kesu_fake_hal::scripted;
using kesu_fake_hal::state;
using kesu_fake_hal::layer_of;
using kesu_fake_hal::violation;

// ---- The HAL's client interface ---------------------------------------------------

uint32_t kesu_hal_preinit_get_mem(void)
{
    // The scripted status goes into the log, but the caller sees only a size of 0, because this
    // call has no status of its own to return.
    const HAL_RESULT r = scripted(Step::kPreinitGetMem);
    record({Step::kPreinitGetMem}, r);
    return r == HAL_SUCCESS ? static_cast<uint32_t>(sizeof(hal_client_preinit_t)) : 0u;
}

HAL_RESULT kesu_hal_preinit_init(const hal_client_config *config, kesu_ptr driver, void *mem,
                                 hal_client_preinit_t **handle)
{
    Call c{Step::kPreinitInit};
    c.word = config == nullptr ? 0 : config->flags;
    // A scripted failure returns before the arguments are checked: no violation is added, the
    // memory is not written and the handle is not set.
    const HAL_RESULT r = scripted(Step::kPreinitInit);
    if (r != HAL_SUCCESS) {
        return record(c, r);
    }
    if (config == nullptr || mem == nullptr || handle == nullptr) {
        violation("preinit_init: missing pointer");
        return record(c, HAL_FAIL);
    }
    // This breach is noted but does not stop the call; the new context takes the place of the
    // earlier one.
    if (state().preinit != PreinitState::kNone) {
        violation("preinit_init: a pre-init context is already live");
    }
    auto *pre = static_cast<hal_client_preinit_t *>(mem);
    // Must come before the fields are set, or it would wipe them.
    memset(pre, 0, sizeof(*pre));
    pre->pre_client_config = *config;
    pre->driver_ptr = driver;
    pre->state = HAL_CLIENT_STATE_PREINIT_INIT;
    state().preinit = PreinitState::kInit;
    state().preinit_handle = pre;
    // The count starts over with each context, so ops of an earlier one do not enlarge this one's
    // block.
    state().preinit_ops = 0;
    *handle = pre;
    return record(c, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_op_preinit(hal_client_preinit_t *preinit, const kesu_hal_op_src_t *op)
{
    Call c{Step::kOpPreinit};
    c.meta = op == nullptr ? nullptr : op->op_meta;
    const HAL_RESULT r = scripted(Step::kOpPreinit);
    if (r != HAL_SUCCESS) {
        return record(c, r);
    }
    // Accepting ops only before finalisation keeps the op count, and so the block size, fixed once
    // the size can be asked for.
    if (preinit == nullptr || preinit != state().preinit_handle || state().preinit != PreinitState::kInit) {
        violation("op_preinit: not between pre-init and finalisation");
        return record(c, HAL_FAIL);
    }
    // Only accepted ops are counted; a scripted failure or a breach adds nothing to the block
    // size.
    ++state().preinit_ops;
    return record(c, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_preinit_finalize(hal_client_preinit_t *preinit)
{
    const HAL_RESULT r = scripted(Step::kPreinitFinalize);
    if (r != HAL_SUCCESS) {
        return record({Step::kPreinitFinalize}, r);
    }
    if (preinit == nullptr || preinit != state().preinit_handle || state().preinit != PreinitState::kInit) {
        violation("preinit_finalize: no pre-init context to finalise");
        return record({Step::kPreinitFinalize}, HAL_FAIL);
    }
    // The phase is kept twice: in the caller's record, and in the fake's own state, which is the
    // one its checks read.
    preinit->state = HAL_CLIENT_STATE_PREINIT_FINALIZE;
    state().preinit = PreinitState::kFinalised;
    return record({Step::kPreinitFinalize}, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_preinit_get_total_mem(const hal_client_preinit_t *preinit, uint32_t *size, uint32_t *alignment)
{
    const HAL_RESULT r = scripted(Step::kPreinitGetTotalMem);
    if (r != HAL_SUCCESS) {
        return record({Step::kPreinitGetTotalMem}, r);
    }
    // The size is only given after finalisation, when the op count can no longer grow. Two ops
    // give 256 + 2 x 192 = 640 bytes.
    if (preinit == nullptr || preinit != state().preinit_handle || state().preinit != PreinitState::kFinalised ||
        size == nullptr || alignment == nullptr) {
        violation("preinit_get_total_mem: pre-init not finalised");
        return record({Step::kPreinitGetTotalMem}, HAL_FAIL);
    }
    *size = kesu_fake_hal::kClientBytes + kesu_fake_hal::kOpBytes * state().preinit_ops;
    *alignment = kesu_fake_hal::kBlockAlignment;
    return record({Step::kPreinitGetTotalMem}, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_client_init(const hal_client_config *config, void *mem, hal_client_preinit_t *preinit,
                                kesu_hal_per_client **handle)
{
    Call c{Step::kClientInit};
    c.word = config == nullptr ? 0 : config->flags;
    const HAL_RESULT r = scripted(Step::kClientInit);
    if (r != HAL_SUCCESS) {
        return record(c, r);
    }
    // The block must start on a multiple of 64: address 0x1040 passes, while 0x1020 leaves a
    // remainder of 32 and the call fails.
    if (config == nullptr || mem == nullptr || handle == nullptr ||
        reinterpret_cast<uintptr_t>(mem) % kesu_fake_hal::kBlockAlignment != 0) {
        violation("client_init: missing pointer or misaligned block");
        return record(c, HAL_FAIL);
    }
    if (preinit == nullptr || preinit != state().preinit_handle || state().preinit != PreinitState::kFinalised) {
        violation("client_init: pre-init not finalised");
        return record(c, HAL_FAIL);
    }
    if (state().client != nullptr) {
        violation("client_init: a client is already live");
    }
    // The whole block the pre-sizing asked for is the client's.
    const uint32_t total = kesu_fake_hal::kClientBytes + kesu_fake_hal::kOpBytes * state().preinit_ops;
    // The fill comes first and the client record is zeroed after it, so the record starts at zero
    // while the bytes behind it keep the pattern. The other order would overwrite the record.
    memset(mem, 0xC5, total);
    auto *client = static_cast<kesu_hal_per_client *>(mem);
    memset(client, 0, sizeof(*client));
    client->client_config = *config;
    client->kesu_drv_ptr = preinit->driver_ptr;
    client->preinit_ctx = preinit;
    state().client = client;
    *handle = client;
    return record(c, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_client_deinit(kesu_hal_per_client *handle)
{
    const HAL_RESULT r = scripted(Step::kClientDeinit);
    // On this path a handle that is not the live client leaves the live one in place and adds no
    // violation.
    if (r != HAL_SUCCESS) {
        // The client is gone whatever its de-initialisation reported.
        state().client = handle == state().client ? nullptr : state().client;
        return record({Step::kClientDeinit}, r);
    }
    if (handle == nullptr || handle != state().client) {
        violation("client_deinit: not the live client");
        return record({Step::kClientDeinit}, HAL_FAIL);
    }
    // The ops and the finalised pre-init state are kept, so a later call on one of these ops is
    // reported as a use without a live client.
    state().client = nullptr;
    return record({Step::kClientDeinit}, HAL_SUCCESS);
}

// ---- Ops --------------------------------------------------------------------------

HAL_RESULT kesu_hal_op_init(kesu_hal_per_client *client, const kesu_hal_op_src_t *src, uint16_t layer_index,
                            kesu_hal_client_op_list **op)
{
    Call c{Step::kOpInit};
    c.op = layer_index;
    c.meta = src == nullptr ? nullptr : src->op_meta;
    const HAL_RESULT r = scripted(Step::kOpInit);
    if (r != HAL_SUCCESS) {
        return record(c, r);
    }
    if (client == nullptr || client != state().client || src == nullptr || op == nullptr) {
        violation("op_init: no live client or missing pointer");
        return record(c, HAL_FAIL);
    }
    // Adding at the end of a deque does not move the existing elements, so handles given out
    // earlier stay valid.
    state().ops.emplace_back();
    kesu_fake_hal::Op &o = state().ops.back();
    memset(&o.rec, 0, sizeof(o.rec));
    // The op takes the layer type its record names and runs no node, so it
    // reaches into none of its buffers: any buffer holds it.
    o.rec.layer_type = src->op_meta != nullptr ? src->op_meta->layer_type : (uint8_t)KESU_HAL_GEMM_SUPER;
    // The index is written to the record the caller can see and also to the fake's own field, so
    // the log does not depend on what happens to the record.
    o.rec.layer_index = layer_index;
    o.rec.extents_known = 1;
    o.layer = layer_index;
    *op = &o.rec;
    return record(c, HAL_SUCCESS);
}

HAL_RESULT kesu_hal_op_set_io(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs)
{
    Call c{Step::kOpSetIo};
    // The lookup precedes the scripted result, so a bad handle is reported even when the call is
    // set to fail anyway.
    c.op = layer_of(kesu_fake_hal::find_op(op, "op_set_io"));
    if (inputs != nullptr) {
        c.n_in = inputs->num_buffs;
        // Only the first buffer is logged; a count of 0 or a missing array leaves the pointer
        // null.
        c.in0 = inputs->num_buffs > 0 && inputs->buffs != nullptr ? inputs->buffs[0].mem_ptr : nullptr;
    }
    if (outputs != nullptr) {
        c.n_out = outputs->num_buffs;
        c.out0 = outputs->num_buffs > 0 && outputs->buffs != nullptr ? outputs->buffs[0].mem_ptr : nullptr;
    }
    const HAL_RESULT r = scripted(Step::kOpSetIo);
    // An unknown op turns a success into HAL_FAIL, but a scripted failure keeps its own status.
    return record(c, c.op < 0 && r == HAL_SUCCESS ? HAL_FAIL : r);
}

// The stand-in ops carry no nodes: nothing to judge of what they write.
HAL_RESULT kesu_hal_op_check_output(kesu_hal_client_op_list *, const kesu_hal_out_tensor *) { return HAL_SUCCESS; }
uint8_t kesu_hal_op_keeps_output_in_ubuf(const kesu_hal_client_op_list *) { return 0; }
// Nor do they edit any node when linked.
bool kesu_hal_op_link_own_bits(const kesu_hal_client_op_list *, uint8_t *, Kesu_HW_Config_V6 **) { return false; }
void kesu_hal_restore_link_bits(Kesu_HW_Config_V6 *, uint8_t) {}

HAL_RESULT kesu_hal_link(kesu_hal_client_op_list *first, kesu_hal_client_op_list *second, const link_prop_in *prop,
                         uint8_t *link_type)
{
    Call c{Step::kLink};
    c.op = layer_of(kesu_fake_hal::find_op(first, "link"));
    c.op2 = layer_of(kesu_fake_hal::find_op(second, "link"));
    c.word = prop == nullptr ? 0 : prop->bits;
    HAL_RESULT r = scripted(Step::kLink);
    // Rules out unknown ops and a missing result pointer before the decision is written and the
    // second op is marked.
    if (r == HAL_SUCCESS && (c.op < 0 || c.op2 < 0 || link_type == nullptr)) {
        r = HAL_FAIL;
    }
    if (r == HAL_SUCCESS) {
        *link_type = state().link_decision;
        // A decision of KESU_HAL_LINK_NONE still returns success but leaves the second op
        // unmarked, so it may be committed and run alone.
        if (*link_type != KESU_HAL_LINK_NONE) {
            kesu_fake_hal::find_op(second, "link")->linked_member = true;
        }
    }
    return record(c, r);
}

HAL_RESULT kesu_hal_op_calc_bw(const kesu_hal_client_op_list *halh, uint64_t BW[TOTAL_MEM_TYPES])
{
    Call c{Step::kOpCalcBw};
    c.op = layer_of(kesu_fake_hal::find_op(halh, "op_calc_bw"));
    HAL_RESULT r = scripted(Step::kOpCalcBw);
    if (r == HAL_SUCCESS && c.op < 0) {
        r = HAL_FAIL;
    }
    if (r == HAL_SUCCESS) {
        // Without a script, layer 2 reports 1000 x 3 = 3000 bytes of DDR and 7 of TCM. A script
        // replaces both values. When the call fails the array is left as it was.
        auto it = state().bytes.find(c.op);
        BW[MEMORY_TYPE_DDR] = it != state().bytes.end() ? it->second.first : 1000u * static_cast<uint64_t>(c.op + 1);
        BW[MEMORY_TYPE_TCM] = it != state().bytes.end() ? it->second.second : 7u;
        BW[MEMORY_TYPE_UBUF_SB] = 0;
    }
    return record(c, r);
}

HAL_RESULT kesu_hal_op_commit(kesu_hal_client_op_list *op)
{
    Call c{Step::kOpCommit};
    const kesu_fake_hal::Op *o = kesu_fake_hal::find_op(op, "op_commit");
    c.op = layer_of(o);
    // The breach is noted and the commit still goes on, so the log shows the call with its usual
    // result.
    if (o != nullptr && o->linked_member) {
        violation("op_commit: op " + std::to_string(c.op) + " is a linked member");
    }
    const HAL_RESULT r = scripted(Step::kOpCommit);
    // The flag is set only on success, so processing an op whose only commit failed is reported as
    // a breach. Testing c.op first ensures the handle is one of the fake's before it is written
    // through.
    if (r == HAL_SUCCESS && c.op >= 0) {
        op->is_op_committed = 1;
    }
    return record(c, c.op < 0 && r == HAL_SUCCESS ? HAL_FAIL : r);
}

HAL_RESULT kesu_hal_process(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile)
{
    Call c{Step::kProcess};
    const kesu_fake_hal::Op *o = kesu_fake_hal::find_op(op, "process");
    c.op = layer_of(o);
    c.profile = profile != nullptr;
    if (o != nullptr && o->linked_member) {
        violation("process: op " + std::to_string(c.op) + " is a linked member");
    }
    // The record is read only for a known op; an unknown handle was already reported by the lookup
    // and must not be dereferenced.
    if (c.op >= 0 && op->is_op_committed == 0) {
        violation("process: op " + std::to_string(c.op) + " was never committed");
    }
    const HAL_RESULT r = scripted(Step::kProcess);
    return record(c, c.op < 0 && r == HAL_SUCCESS ? HAL_FAIL : r);
}

HAL_RESULT kesu_hal_op_reset(kesu_hal_client_op_list *op)
{
    // Only logs. The committed flag and link membership stay as they are, so an op committed
    // before the reset can be processed again without a breach.
    Call c{Step::kOpReset};
    c.op = layer_of(kesu_fake_hal::find_op(op, "op_reset"));
    const HAL_RESULT r = scripted(Step::kOpReset);
    return record(c, c.op < 0 && r == HAL_SUCCESS ? HAL_FAIL : r);
}
