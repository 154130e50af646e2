// A fake of the driver client services (kesu_client_interface.h) for HAL and
// adaptor unit tests. Linking this library in place of the driver client
// library gives:
// - a call log of every service call, in call order;
// - scriptable failures per service (the next n calls, or every call, return a
//   chosen status);
// - translation done as the driver's client library does it (physical address =
//   virtual address): each node's buffer addresses are written from its
//   per-node record, the nodes are chained through `nextCfgPtr`, the last node
//   of a full translation gets `IRQ_enable` and gives the job id;
// - synchronous execution that returns at once with a scripted status, and
//   asynchronous execution whose completion (the status written to
//   `exec_result`, then the stored callback) runs on a thread of its own after a
//   settable delay;
// - the client's settings, commits, power, memory validation, vote data and
//   buffer registrations logged, and queries of a two-core accelerator answered.
// The state is process-wide; reset() clears it between tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kesu_client_interface.h"

namespace kesu_fake_driver {

enum class Service {
    kOpen,
    kClose,
    kGetClientInfo,
    kTranslateCfgs,
    kInitCallback,
    kExecuteSync,
    kExecuteAsync,
    kPerformCacheOps,
    kSetCoprocProfileData,
    kSetClientInfo,
    kCommit,
    kUncommit,
    kPowerManage,
    kGetCoreCount,
    kGetCoreInfo,
    kGetClocksInfo,
    kGetCoreCycle,
    kValidateMemory,
    kSetVoteData,
    kSetCoreSbSize,
    kConfigDebugFeatures,
    kGetDriverInfo,
    kSetBufferInfo,
    kClearBufferInfo,
    kGetBusUtilization,  // a: bandwidth in kbps, b: memory type
    kCount,
};

const char *service_name(Service s);

// One logged call.
struct Call {
    Service service;
    kesu_ptr handle = nullptr;
    // Translation: first per-node record, node count and mode as passed.
    // Execute: the job's record chain head and node count.
    // Cache operations: one call per entry (va, size, flags).
    const void *ptr = nullptr;
    uint64_t a = 0;
    uint64_t b = 0;
};

// Clears the log, the scripted failures and the settings; waits for every
// asynchronous completion still running.
void reset();

// The calls so far (a copy), and those of one service.
std::vector<Call> calls();
std::vector<Call> calls_of(Service s);
size_t count(Service s);

// The next `times` calls of `s` return `status` (and do nothing else).
void fail_next(Service s, kesu_sts_t status, uint32_t times = 1);
// Every call of `s` returns `status` until reset.
void fail_always(Service s, kesu_sts_t status);

// The client id that kesu_get_client_info reports (default 5).
void set_client_id(uint8_t id);
// The status an executed job completes with (default 0).
void set_exec_result(uint32_t status);
// Delay before an asynchronous completion is delivered (default 0).
void set_async_delay_us(uint32_t us);
// Called for every executed job (synchronously, or on the completion thread
// before the callback), e.g. to play the accelerator in a test.
void on_execute(std::function<void(const kesu_cmd_execute_job_info_t *job)> fn);

// The accelerator the queries describe: core count (default 2) and each core's
// MAC count (default 512 for both), and the clock vote reported (default 0).
void set_core_count(uint32_t count);
void set_core_mac_count(uint32_t core, uint32_t mac_count);
// Each core's shared-buffer size in KB (default 128), and the driver
// information flags (default 0: bit 0 packets and totals, bit 1 hardware
// profiling).
void set_core_sb_kb(uint32_t core, uint32_t kb);
void set_driver_flags(uint32_t flags);
// The client information and vote data last sent (copies).
kesu_client_info_set_t last_client_info();
offline_vote_data_t last_vote_data();
// The bus utilisation in percent kesu_get_bus_utilization answers (default 50).
void set_bus_utilization(uint32_t percent);

// Waits until every asynchronous completion has been delivered.
void wait_async_idle();
// Threads that delivered asynchronous completions so far (distinct from the caller's).
std::vector<std::string> completion_thread_ids();

}  // namespace kesu_fake_driver
