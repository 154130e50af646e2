// Link-seam fakes for the execution and property tests: a recording offload
// adaptor (every entry the runtime calls, plus the driver connection of the
// core query), an offload preparation that lets accelerator models apply, and
// test rows in the operator tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oru_adaptor_ctx.h"
#include "oru_property.h"
#include "oru_result.h"

// One cache maintenance request as the adaptor received it.
struct CacheOp {
    uintptr_t address;
    uint32_t size;
    bool flush;
    bool invalidate;
    bool validate;
    bool operator==(const CacheOp &) const = default;
};

struct FakeAdaptor {
    // Answers.
    ORU_RESULT execute_result = ORU_SUCCESS;
    ORU_RESULT update_io_result = ORU_SUCCESS;
    ORU_RESULT power_result = ORU_SUCCESS;
    int cache_fail_at = -1;  // the n-th cache operation (0-based) fails
    ORU_RESULT commit_result = ORU_SUCCESS;
    ORU_RESULT uncommit_result = ORU_SUCCESS;
    ORU_RESULT perf_result = ORU_SUCCESS;
    ORU_RESULT set_affinity_result = ORU_SUCCESS;
    ORU_RESULT get_affinity_result = ORU_SUCCESS;
    ORU_RESULT offload_info_result = ORU_SUCCESS;
    ORU_RESULT ubuf_result = ORU_SUCCESS;
    ORU_RESULT debug_result = ORU_SUCCESS;
    ORU_RESULT property_result = ORU_SUCCESS;   // core cycles and clock queries
    // The driver connection of the core query.
    ORU_RESULT open_result = ORU_SUCCESS;
    uint32_t core_count = 2;
    oru_mla_core_info_ext_t cores[2] = {};
    uint32_t core_cycles = 0;
    oru_mla_clock_info_t clock{};
    // State the adaptor keeps.
    oru_mla_affinity_t affinity{};
    offload_manager_client_config perf{};
    // What it saw.
    std::vector<CacheOp> cache_ops;
    std::vector<offload_manager_client_config> perf_requests;
    std::vector<oru_mla_affinity_t> affinity_requests;
    std::vector<uint32_t> ubuf_sizes;
    int deinit_calls = 0;
    int commit_calls = 0;
    int uncommit_calls = 0;
    int disable_ubuf_calls = 0;
    int debug_calls = 0;
    int update_io_calls = 0;
};

extern FakeAdaptor g_adaptor;

// Everything the fakes, the test rows and the event recorder did, in order:
// "load2 L<i>", "fwd L<i>", "reset L<i>", "exec L<i>", "update L<i>",
// "power on", "power off", "flush", "invalidate", "ev<id>" (events 1 and 2
// add " L<i>", event 0 " L<i> t<tensor>", event 9 " p<phase>").
extern std::vector<std::string> g_trace;

// Results the test rows' forward answers per layer index, one per call (the
// last one repeats); layers not listed answer 0.
extern std::map<int, std::vector<ORU_RESULT>> g_forward_results;
extern std::map<int, ORU_RESULT> g_load2_results;
extern ORU_RESULT g_reset_result;

// Installs the rows of types 2 (RELU) and 20 (NO_OP): load, load2, forward
// (copies input 0 to output 0 when both have data) and reset, saving the real
// rows; resets the fakes, the trace and the core query.
void fake_install();
void fake_uninstall();
// Resets the fakes, the trace and the core query as fake_install does, for a
// test that runs several cases.
void fake_reset();
// Installs the same test row for another type (undone by fake_uninstall).
void fake_install_row(uint32_t type);

// Event callback that appends to g_trace.
ORU_RESULT trace_event(uint32_t id, const void *data, void *user);
