// The fake driver client services: call log, scripted failures, translation
// with physical = virtual, asynchronous completions on threads of their own.
#include "kesu_fake_driver.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace kesu_fake_driver {
namespace {

// One service's scripted failure. The countdown in `next_times` is used up before `always` is
// looked at, and both setters replace the whole record, so a service has one script at a time.
struct Script {
    kesu_sts_t status = kesu_sts_success;
    uint32_t next_times = 0;
    bool always = false;
};

// All the fake's settings and records, guarded by `mu`. reset() writes the default values out
// again field by field, so a default changed or a field added here has to be matched there.
struct State {
    std::mutex mu;
    // Notified after each completion; waiters test for `async_in_flight` being zero.
    std::condition_variable idle;
    std::vector<Call> log;
    std::array<Script, (size_t)Service::kCount> scripts{};
    uint8_t client_id = 5;
    uint32_t exec_result = 0;
    uint32_t async_delay_us = 0;
    std::function<void(const kesu_cmd_execute_job_info_t *)> on_execute;
    // Starts at 1 so that no handle is null. reset() leaves it alone, so a handle from an earlier
    // test is not given out again.
    uintptr_t next_handle = 1;
    // Raised before the completion thread starts and lowered after its callback has returned, so
    // zero means that no callback is pending or running.
    uint32_t async_in_flight = 0;
    std::vector<std::string> completion_threads;
    uint32_t core_count = 2;
    // Sized for two cores. `core_count` may be set higher, but kesu_get_core_info refuses an index
    // these arrays do not hold.
    uint32_t mac_count[2] = {512, 512};
    uint32_t sb_kb[2] = {128, 128};
    uint32_t driver_flags = 0;
    kesu_client_info_set_t client_info{};
    offline_vote_data_t vote{};
    uint32_t bus_util_percent = 50;
};

// A function-local static is built on first use, and C++ makes that safe when two threads get here
// at once.
State &state() {
    static State s;
    return s;
}

// A thread id has no portable number; its stream output is the portable way to get a comparable
// text.
std::string thread_id_text() {
    std::ostringstream o;
    o << std::this_thread::get_id();
    return o.str();
}

// Logs the call and returns the scripted status (success when none).
kesu_sts_t enter(Service s, kesu_ptr handle, const void *ptr = nullptr, uint64_t a = 0, uint64_t b = 0) {
    // The lock ends with this function, so services lock again afterwards for the state they read
    // or write. The mutex is not recursive: a caller that already holds it would deadlock here.
    State &st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Logged before the script is looked at, so calls that are made to fail appear in the log too.
    st.log.push_back(Call{s, handle, ptr, a, b});
    Script &sc = st.scripts[(size_t)s];
    // With fail_next(s, status, 2) the count goes 2, 1, 0: two calls return the status and the
    // third succeeds.
    if (sc.next_times > 0) {
        sc.next_times--;
        return sc.status;
    }
    if (sc.always) return sc.status;
    return kesu_sts_success;
}

void set(Kesu_HW_Config_V6 *cfg, kesu_cfg_field f, uint64_t v) { kesu_cfg_field_set(cfg, f, (int64_t)v); }
uint32_t get(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

// A physical address for a virtual one: the same value, refused when it is 0 or
// off the alignment.
uint32_t pa(uint64_t va, uint32_t alignment) {
    // 0 can serve as the refusal because address 0 is itself refused. Values above 32 bits are
    // refused as well, so configs and buffers must lie below 4 GB. For example, 0x1010 passes an
    // alignment of 16 but not one of 32.
    if (va == 0 || va > UINT32_MAX || va % alignment != 0) return 0;
    return (uint32_t)va;
}

// Longest chain the fake walks: a cyclic chain is refused, not walked for ever.
constexpr uint32_t kMaxNodes = 1u << 16;

// Walks the record chain once and writes each node's addresses into its hardware config in place.
// It stops at the first address it refuses, and the nodes before that one, and the earlier fields
// of the same node, stay rewritten.
kesu_sts_t translate(kesu_cmd_translate_config_t *cmd) {
    kesu_config_virt_addr_info_t *node = cmd->virt_addr_info_head_ptr;
    if (node == nullptr || node->config_ptr == nullptr) {
        std::printf("ps not valid\n");
        return kesu_sts_failure;
    }
    const uint32_t head = pa(reinterpret_cast<uintptr_t>(node->config_ptr), 64);
    if (head == 0) {
        std::printf("pa not aligned\nps not valid\n");
        return kesu_sts_failure;
    }
    // Relies on partial mode having the highest valid value of the enum; a mode added after it
    // would be refused here.
    if (cmd->kesu_job_translate_mode > KESU_JOB_TRANSLATE_MODE_PARTIAL) {
        std::printf("Invalid translate mode: %u \n\n", cmd->kesu_job_translate_mode);
        return kesu_sts_failure;
    }
    const bool partial = cmd->kesu_job_translate_mode == KESU_JOB_TRANSLATE_MODE_PARTIAL;
    // `num_nodes` limits the walk in partial mode only. A full translation ignores it and runs
    // until the chain ends.
    if (partial && cmd->num_nodes == 0) {
        std::printf("Invalid num of nodes for partial translate mode\n");
        return kesu_sts_failure;
    }
    // The head is given in units of 16 bytes, while `nextCfgPtr` below counts in units of 64. A
    // config at 0x1000 is 0x100 as the head but 0x40 as a next pointer.
    cmd->kesu_config_head_phys_addr = head / 16;
    // Number of loopback nodes seen in a row just before the current node.
    uint32_t loopback_run = 0;
    for (uint32_t i = 0; node != nullptr; i++, node = node->next_virt_addr_info_ptr) {
        // Nodes 0 to 65535 are translated and the next one is refused, by which time a cyclic
        // chain has had its configs written repeatedly.
        if (i >= kMaxNodes) {
            std::printf("translation walked past %u nodes\n", kMaxNodes);
            return kesu_sts_failure;
        }
        Kesu_HW_Config_V6 *cfg = node->config_ptr;
        const bool loopback = get(cfg, KESU_CFG_loopback_en) != 0;
        // The input address is written for the first node of a loopback run, and not for the rest
        // of the run nor for the plain node that follows it. With `loopback_en` 0, 1, 1, 0, 0 the
        // nodes written are the first, second and fifth.
        const bool rewrite_in = loopback ? (++loopback_run == 1) : (loopback_run == 0);
        // Cleared only after `rewrite_in` is worked out, since the plain node that ends a run must
        // still see the run's length.
        if (!loopback) loopback_run = 0;
        if (rewrite_in) {
            const uint32_t p = pa(node->inputAddr, 16);
            if (p == 0) {
                std::printf("Input pa invalid\n");
                return kesu_sts_failure;
            }
            set(cfg, KESU_CFG_inputAddr, p / 16);
        }
        // A loopback node with its output disabled needs no output address and keeps the field as
        // it was. For other nodes a missing or misaligned address fails the translation.
        if (!(loopback && get(cfg, KESU_CFG_output_en) == 0)) {
            const uint32_t p = pa(node->outputAddr, 16);
            if (p == 0) {
                std::printf("Output pa invalid\n");
                return kesu_sts_failure;
            }
            set(cfg, KESU_CFG_outputAddr, p / 16);
        }
        // When weights are reused, the record's weight, bias and batch-norm addresses are not read
        // at all: the bias field is cleared, and the weight address and scale offset keep their
        // values.
        if (get(cfg, KESU_CFG_reuse_wgts)) {
            set(cfg, KESU_CFG_biasAddr, 0);
        } else {
            // A weight address of 0 is accepted and leaves the field untouched, whereas a nonzero
            // one that is misaligned or too high fails.
            if (!get(cfg, KESU_CFG_elementwise_const_enable) && node->weightAddr != 0) {
                const uint32_t p = pa(node->weightAddr, 16);
                if (p == 0) return kesu_sts_failure;
                set(cfg, KESU_CFG_weightAddr, p / 16);
            }
            set(cfg, KESU_CFG_biasAddr, 0);
            // The bias field was cleared just before, so a node without a bias does not keep an
            // old address, and the batch-norm step below can read 0 as "no bias".
            if (node->biasAddr != 0) {
                const uint32_t p = pa(node->biasAddr, 32);
                if (p == 0) return kesu_sts_failure;
                set(cfg, KESU_CFG_biasAddr, p / 32);
            }
            const uint32_t mode = get(cfg, KESU_CFG_BN_Scaling_mode);
            const uint32_t sel = get(cfg, KESU_CFG_actv_sel);
            // Only these combinations need batch-norm parameters, and for them the address is
            // required. In other cases it is ignored, even if set, and `scaleBufOffset` is left
            // alone.
            if (mode == 1 || mode == 3 || (mode == 0 && (sel == 12 || sel == 13))) {
                const uint32_t p = pa(node->batchNormParamAddr, 32);
                if (p == 0) {
                    std::printf("BN pa not valid\n");
                    return kesu_sts_failure;
                }
                // Read back from the config, so it is already in units of 32 bytes like `p / 32`.
                const uint32_t bias = get(cfg, KESU_CFG_biasAddr);
                // With a bias, the parameters are found by their distance from it; without one,
                // their own address takes the bias field and the offset is 0.
                if (bias != 0) {
                    // Signed, because the parameters may lie below the bias. A bias at 0x2000
                    // (256) and parameters at 0x2100 (264) give an offset of 8; swapped, they give
                    // -8.
                    const int64_t off = (int64_t)(p / 32) - (int64_t)bias;
                    // Checked before the write, so that parameters too far from the bias are
                    // reported instead of stored as a wrong offset.
                    if (!kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, off)) {
                        std::printf("BN pa not valid\n");
                        return kesu_sts_failure;
                    }
                    kesu_cfg_field_set(cfg, KESU_CFG_scaleBufOffset, off);
                } else {
                    set(cfg, KESU_CFG_scaleBufOffset, 0);
                    set(cfg, KESU_CFG_biasAddr, p / 32);
                }
            }
        }
        if (get(cfg, KESU_CFG_jobCompCoProcWrEnable)) {
            const uint32_t p = pa(node->coprocWrAddr, 32);
            if (p == 0) {
                std::printf("CoProc write pa invalid\n");
                return kesu_sts_failure;
            }
            set(cfg, KESU_CFG_jobCompCoProcTcmAddr, p / 32);
        }
        kesu_config_virt_addr_info_t *next = node->next_virt_addr_info_ptr;
        // Linking comes before the partial-mode break, so the last node of a partial translation
        // still points to its successor if it has one. The last node of the chain keeps whatever
        // `nextCfgPtr` it had.
        if (next != nullptr) {
            const uint32_t p = pa(reinterpret_cast<uintptr_t>(next->config_ptr), 64);
            if (p == 0) {
                std::printf("Next CFG ptr pa invalid\n");
                return kesu_sts_failure;
            }
            set(cfg, KESU_CFG_nextCfgPtr, p / 64);
            set(cfg, KESU_CFG_CFG_access_lsid, 1);
        }
        set(cfg, KESU_CFG_data_access_LSID, 1);
        // The job id is the last node's `nodeID`. A partial translation leaves `job_id` and
        // `IRQ_enable` as they were, even when it reaches the end of the chain.
        if (!partial && next == nullptr) {
            cmd->job_id = get(cfg, KESU_CFG_nodeID);
            set(cfg, KESU_CFG_IRQ_enable, 1);
        }
        // With `num_nodes` 2 the walk stops after i = 1. A chain shorter than `num_nodes` simply
        // ends, and that counts as success.
        if (partial && i + 1 == cmd->num_nodes) break;
    }
    return kesu_sts_success;
}

void run_job(const kesu_cmd_execute_job_info_t *job) {
    std::function<void(const kesu_cmd_execute_job_info_t *)> fn;
    {
        // The hook is copied under the lock and called without it, so it can read the log or
        // change settings without deadlocking, and replacing it meanwhile does not disturb the
        // running copy.
        std::lock_guard<std::mutex> lock(state().mu);
        fn = state().on_execute;
    }
    if (fn) fn(job);
}

}  // namespace

const char *service_name(Service s) {
    // The order must follow the enum. The assertion below catches a missing or extra name, but not
    // two that are swapped.
    static const char *const names[] = {"open",         "close",         "get_client_info",
                                        "translate_cfgs", "init_callback", "execute_sync",
                                        "execute_async",  "perform_cache_ops", "set_coproc_profile_data",
                                        "set_client_info", "commit", "uncommit", "power_manage",
                                        "get_core_count", "get_core_info", "get_clocks_info", "get_core_cycle",
                                        "validate_memory", "set_vote_data", "set_core_sb_size",
                                        "config_debug_features", "get_driver_info",
                                        "set_buffer_info", "clear_buffer_info", "get_bus_utilization"};
    static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Service::kCount);
    return (size_t)s < (size_t)Service::kCount ? names[(size_t)s] : "?";
}

// Must not be called from a completion callback or from a hook on the completion thread: that job
// still counts as in flight, so the wait would never end.
void reset() {
    // Done before locking, because the wait takes the same mutex and the completion threads need
    // it to finish.
    wait_async_idle();
    State &st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    st.log.clear();
    st.scripts = {};
    st.client_id = 5;
    st.exec_result = 0;
    st.async_delay_us = 0;
    st.on_execute = nullptr;
    st.completion_threads.clear();
    st.core_count = 2;
    st.mac_count[0] = st.mac_count[1] = 512;
    st.sb_kb[0] = st.sb_kb[1] = 128;
    st.driver_flags = 0;
    st.client_info = {};
    st.vote = {};
    st.bus_util_percent = 50;
}

std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().log;
}

std::vector<Call> calls_of(Service s) {
    std::vector<Call> out;
    // Filters a snapshot, so the lock is not held here and calls logged meanwhile are not seen.
    for (const Call &c : calls())
        if (c.service == s) out.push_back(c);
    return out;
}

size_t count(Service s) { return calls_of(s).size(); }

// Replaces an earlier script, including a fail_always; with `times` 0 the service succeeds again.
void fail_next(Service s, kesu_sts_t status, uint32_t times) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().scripts[(size_t)s] = Script{status, times, false};
}

void fail_always(Service s, kesu_sts_t status) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().scripts[(size_t)s] = Script{status, 0, true};
}

void set_client_id(uint8_t id) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().client_id = id;
}

// Read when a job completes, not when it is submitted, so a change also reaches asynchronous jobs
// still waiting out their delay.
void set_exec_result(uint32_t status) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().exec_result = status;
}

// Read at submission, so jobs already submitted keep the delay they started with.
void set_async_delay_us(uint32_t us) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().async_delay_us = us;
}

void on_execute(std::function<void(const kesu_cmd_execute_job_info_t *job)> fn) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().on_execute = std::move(fn);
}

void set_core_count(uint32_t count) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().core_count = count;
}

void set_core_mac_count(uint32_t core, uint32_t mac_count) {
    std::lock_guard<std::mutex> lock(state().mu);
    // An index other than 0 or 1 is ignored without notice.
    if (core < 2) state().mac_count[core] = mac_count;
}

void set_core_sb_kb(uint32_t core, uint32_t kb) {
    std::lock_guard<std::mutex> lock(state().mu);
    if (core < 2) state().sb_kb[core] = kb;
}

void set_driver_flags(uint32_t flags) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().driver_flags = flags;
}

// Holds what the last successful kesu_set_client_info passed, or zeros before that. Information
// given to kesu_open is logged by pointer but not stored here.
kesu_client_info_set_t last_client_info() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().client_info;
}

void set_bus_utilization(uint32_t percent) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().bus_util_percent = percent;
}

offline_vote_data_t last_vote_data() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().vote;
}

void wait_async_idle() {
    State &st = state();
    std::unique_lock<std::mutex> lock(st.mu);
    // Returns at once when nothing is in flight. Waiting releases the mutex, which lets the
    // completion threads get on.
    st.idle.wait(lock, [&] { return st.async_in_flight == 0; });
}

std::vector<std::string> completion_thread_ids() {
    std::lock_guard<std::mutex> lock(state().mu);
    // One entry per completion, in order of delivery. The system may reuse the id of a finished
    // thread, so entries can repeat.
    return state().completion_threads;
}

}  // namespace kesu_fake_driver

using namespace kesu_fake_driver;

kesu_sts_t kesu_open(kesu_client_info_set_t *info, kesu_ptr *handle) {
    // As in the other services, the call is logged and its script applied before the arguments are
    // checked: a scripted status wins over kesu_sts_invalid_value, and a call with null arguments
    // still shows up in the log.
    const kesu_sts_t sts = enter(Service::kOpen, nullptr, info);
    if (sts != kesu_sts_success) {
        std::printf("kesu_open\n");
        return sts;
    }
    if (handle == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    *handle = reinterpret_cast<kesu_ptr>(state().next_handle++);
    return kesu_sts_success;
}

kesu_sts_t kesu_close(kesu_ptr handle) { return enter(Service::kClose, handle); }

kesu_sts_t kesu_get_client_info(kesu_ptr handle, kesu_client_info_get_t *info) {
    const kesu_sts_t sts = enter(Service::kGetClientInfo, handle, info);
    if (sts != kesu_sts_success) return sts;
    if (info == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    *info = kesu_client_info_get_t{};
    // The client id is the only field filled in; the rest of the record is zeroed.
    info->clientId = state().client_id;
    return kesu_sts_success;
}

kesu_sts_t kesu_translate_cfgs(kesu_ptr handle, kesu_cmd_translate_config_t *cmd) {
    const kesu_sts_t sts = enter(Service::kTranslateCfgs, handle, cmd ? cmd->virt_addr_info_head_ptr : nullptr,
                                 cmd ? cmd->num_nodes : 0, cmd ? cmd->kesu_job_translate_mode : 0);
    if (sts != kesu_sts_success) return sts;
    if (cmd == nullptr) return kesu_sts_invalid_value;
    // Runs without the lock, as it touches only the caller's records and configs.
    return translate(cmd);
}

kesu_sts_t kesu_init_callback(kesu_async_data_t *data, void (*callback)(void *), void *arg) {
    const kesu_sts_t sts = enter(Service::kInitCallback, nullptr, data, reinterpret_cast<uintptr_t>(arg));
    if (sts != kesu_sts_success) return sts;
    // A null `arg` is refused too, so a callback that needs no argument must still be given some
    // pointer. This call has to come before kesu_execute_async, which refuses data without a
    // callback.
    if (data == nullptr || callback == nullptr || arg == nullptr) {
        std::printf("Invalid callback params\n");
        return kesu_sts_invalid_value;
    }
    data->cb_data.cb_func = callback;
    data->cb_data.cb_arg = arg;
    return kesu_sts_success;
}

kesu_sts_t kesu_execute_sync(kesu_ptr handle, kesu_cmd_execute_t *cmd) {
    const kesu_cmd_execute_job_info_t *job = cmd ? cmd->sync_job_info : nullptr;
    const kesu_sts_t sts = enter(Service::kExecuteSync, handle, job ? job->virt_addr_info_head_ptr : nullptr,
                                 job ? job->opCount : 0, job ? job->job_info_private.job_id : 0);
    if (sts != kesu_sts_success) return sts;
    if (job == nullptr) return kesu_sts_invalid_value;
    // Runs before the result is read below, so a hook can call set_exec_result to decide the
    // outcome of this very job.
    run_job(job);
    // Cleared after the hook, so anything the hook wrote there is lost.
    if (job->job_debug_info_ptr != nullptr) *job->job_debug_info_ptr = kesu_job_debug_info_t{0, 0};
    std::lock_guard<std::mutex> lock(state().mu);
    // Any nonzero scripted result becomes kesu_sts_failure; the value itself is not passed on,
    // unlike in the asynchronous case.
    return state().exec_result == 0 ? kesu_sts_success : kesu_sts_failure;
}

kesu_sts_t kesu_execute_async(kesu_ptr handle, kesu_cmd_execute_t *cmd) {
    kesu_async_data_t *data = cmd ? cmd->async_job_info.async_data_ptr : nullptr;
    kesu_cmd_execute_job_info_t *job = cmd ? cmd->async_job_info.job_info : nullptr;
    const kesu_sts_t sts = enter(Service::kExecuteAsync, handle, job ? job->virt_addr_info_head_ptr : nullptr,
                                 job ? job->opCount : 0, job ? job->job_info_private.job_id : 0);
    if (sts != kesu_sts_success) return sts;
    // `data` is used by pointer on the completion thread, so it must stay alive until the callback
    // runs. The job record is copied, but what it points to is not.
    if (data == nullptr || job == nullptr || data->cb_data.cb_func == nullptr) return kesu_sts_invalid_value;
    State &st = state();
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        // Counted before the thread exists; otherwise a wait_async_idle right after the submission
        // could see zero and return too early.
        st.async_in_flight++;
        delay = st.async_delay_us;
    }
    // The driver copies the job record in at submission; the caller's record
    // need not outlive the call.
    std::thread([data, copy = *job, delay]() mutable {
        if (delay) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        // As in the synchronous case, the hook runs before the result is read and can still set
        // it.
        run_job(&copy);
        State &s = state();
        void (*cb)(void *) = nullptr;
        void *arg = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // Written before the callback, which can therefore read the status from its data.
            data->exec_result = s.exec_result;
            s.completion_threads.push_back(thread_id_text());
            // Copied out so that the callback runs without the lock and may call any service,
            // including one that submits the next job. `data` is not touched after the callback
            // starts, so the callback may release it.
            cb = data->cb_data.cb_func;
            arg = data->cb_data.cb_arg;
        }
        cb(arg);
        std::lock_guard<std::mutex> lock(s.mu);
        // Lowered only after the callback has returned, so wait_async_idle also covers the work
        // the callback did.
        s.async_in_flight--;
        s.idle.notify_all();
    }).detach();
    return kesu_sts_success;
}

kesu_sts_t kesu_perform_cache_ops(kesu_cmd_cache_op_t *chain) {
    // An empty chain is still logged, as one call with null and zero values.
    if (chain == nullptr) return enter(Service::kPerformCacheOps, nullptr, nullptr);
    for (kesu_cmd_cache_op_t *e = chain; e != nullptr; e = e->p_next) {
        // Each entry uses up one scripted failure. The first failing entry ends the walk, so later
        // ones are not logged, and whatever status was scripted, the caller gets kesu_sts_failure.
        if (enter(Service::kPerformCacheOps, nullptr, e->va, e->size, e->flags) != kesu_sts_success)
            return kesu_sts_failure;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_set_coproc_profile_data(kesu_ptr handle, kesu_job_coproc_profile_info_t *info) {
    return enter(Service::kSetCoprocProfileData, handle, info);
}

kesu_sts_t kesu_set_client_info(kesu_ptr handle, kesu_client_info_set_t *info) {
    // The log holds the priority in `a` and the flags in `b`.
    const kesu_sts_t sts = enter(Service::kSetClientInfo, handle, info, info ? info->priority : 0,
                                 info ? info->flags : 0);
    if (sts != kesu_sts_success) return sts;
    if (info == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    // Reached only on success, so a failed call leaves the previous copy for last_client_info.
    state().client_info = *info;
    return kesu_sts_success;
}

kesu_sts_t kesu_commit(kesu_ptr handle) { return enter(Service::kCommit, handle); }
kesu_sts_t kesu_uncommit(kesu_ptr handle) { return enter(Service::kUncommit, handle); }
kesu_sts_t kesu_power_manage(kesu_ptr handle, uint8_t enable) {
    // `enable` is logged in `a`; no power state is kept.
    return enter(Service::kPowerManage, handle, nullptr, enable);
}

kesu_sts_t kesu_get_core_count(kesu_ptr handle, uint32_t *count) {
    const kesu_sts_t sts = enter(Service::kGetCoreCount, handle, count);
    if (sts != kesu_sts_success) return sts;
    if (count == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    *count = state().core_count;
    return kesu_sts_success;
}

kesu_sts_t kesu_get_core_info(kesu_ptr handle, kesu_core_info_t *info) {
    // The record is input as well as output: the caller puts the core index in it, and it is read
    // here before the record is zeroed, then written back.
    const uint32_t core = info ? kesu_core_info_get(*info, KESU_CI_CORE_INDEX) : 0;
    const kesu_sts_t sts = enter(Service::kGetCoreInfo, handle, info, core);
    if (sts != kesu_sts_success) return sts;
    if (info == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    // Both limits apply. After set_core_count(4), cores 0 and 1 answer while 2 and 3 are refused;
    // after set_core_count(1), only core 0 answers.
    if (core >= state().core_count || core >= 2) return kesu_sts_invalid_value;
    *info = kesu_core_info_t{};
    info->hw_version = 6;
    kesu_core_info_set(info, KESU_CI_MAC_COUNT, state().mac_count[core]);
    kesu_core_info_set(info, KESU_CI_CORE_INDEX, core);
    kesu_core_info_set(info, KESU_CI_SB_SIZE_KB, state().sb_kb[core]);
    // The three TCM sizes are the same for both cores and have no setter, unlike the MAC count and
    // the shared-buffer size.
    kesu_core_info_set(info, KESU_CI_ACT_TCM_KB, 48);
    kesu_core_info_set(info, KESU_CI_WGT_TCM_KB, 96);
    kesu_core_info_set(info, KESU_CI_OUT_TCM_KB, 48);
    return kesu_sts_success;
}

kesu_sts_t kesu_get_driver_info(kesu_ptr handle, kesu_driver_info_t *info) {
    const kesu_sts_t sts = enter(Service::kGetDriverInfo, handle, info);
    if (sts != kesu_sts_success) return sts;
    if (info == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    *info = kesu_driver_info_t{state().driver_flags, 0x10000, 0x10000};
    return kesu_sts_success;
}

kesu_sts_t kesu_get_clocks_info(kesu_ptr handle, kesu_clock_info_t *info) {
    const kesu_sts_t sts = enter(Service::kGetClocksInfo, handle, info);
    if (sts != kesu_sts_success) return sts;
    if (info == nullptr) return kesu_sts_invalid_value;
    *info = kesu_clock_info_t{1000000000u, 500000000u, 250000000u, 2000000u, {400000000u, 300000000u, 200000000u}};
    return kesu_sts_success;
}

kesu_sts_t kesu_get_core_cycle(kesu_ptr handle, uint32_t *khz) {
    const kesu_sts_t sts = enter(Service::kGetCoreCycle, handle, khz);
    if (sts != kesu_sts_success) return sts;
    if (khz == nullptr) return kesu_sts_invalid_value;
    *khz = 0;
    return kesu_sts_success;
}

// The end is exclusive: with 64-bit addresses, 0xFFFFFFC0 with size 64 ends exactly at 4 GB and
// passes, while size 65 fails. A size of 0 is not refused.
kesu_sts_t kesu_validate_memory(uintptr_t va, uint32_t size) {
    const kesu_sts_t sts = enter(Service::kValidateMemory, nullptr, reinterpret_cast<const void *>(va), size);
    if (sts != kesu_sts_success) return sts;
    // Physical = virtual: a 64-byte aligned start below 4 GB is contiguous.
    if (va % 64 != 0 || va + size > (uint64_t)UINT32_MAX + 1) {
        std::printf("validating va[0x%llx]size[%u]\n", (unsigned long long)va, size);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_set_bw_core_clk_vote_data(kesu_ptr handle, offline_vote_data_t *vote) {
    const kesu_sts_t sts = enter(Service::kSetVoteData, handle, vote, vote ? vote->bw_kbps : 0);
    if (sts != kesu_sts_success) return sts;
    if (vote == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    // The whole vote is kept for last_vote_data, while the log holds just its bandwidth.
    state().vote = *vote;
    return kesu_sts_success;
}

kesu_sts_t kesu_get_bus_utilization(kesu_ptr handle, bus_util_data_t *data) {
    // The bandwidth and memory type are the caller's question and go into the log; only `bu` is
    // written, whatever was asked.
    const kesu_sts_t sts = enter(Service::kGetBusUtilization, handle, data, data ? data->bw_kbps : 0,
                                 data ? data->mem_type : 0);
    if (sts != kesu_sts_success) return sts;
    if (data == nullptr) return kesu_sts_invalid_value;
    std::lock_guard<std::mutex> lock(state().mu);
    data->bu = state().bus_util_percent;
    return kesu_sts_success;
}

kesu_sts_t kesu_set_core_sb_size(kesu_ptr handle, uint32_t size_kb) {
    return enter(Service::kSetCoreSbSize, handle, nullptr, size_kb);
}

kesu_sts_t kesu_config_debug_features(void) { return enter(Service::kConfigDebugFeatures, nullptr); }

// Buffer registrations are logged (type, address, size) and checked as the
// driver does; nothing is kept.
kesu_sts_t kesu_set_buffer_info(uint32_t type, void *ptr, uint32_t size) {
    const kesu_sts_t sts = enter(Service::kSetBufferInfo, nullptr, ptr, type, size);
    if (sts != kesu_sts_success) return sts;
    // Types 0 to 4 are accepted, with a non-null address and a nonzero size.
    // kesu_clear_buffer_info logs its type without this check.
    return type < 5 && ptr != nullptr && size != 0 ? kesu_sts_success : kesu_sts_invalid_value;
}

kesu_sts_t kesu_clear_buffer_info(uint32_t type) { return enter(Service::kClearBufferInfo, nullptr, nullptr, type); }
