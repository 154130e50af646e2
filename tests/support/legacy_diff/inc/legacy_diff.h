// Runs one model twice over the same inputs: as written (host operators) and
// in its offload form (chosen layers flagged for the accelerator, no
// precompiled sections: the adaptor translates them and the online HAL plans
// their nodes), and gives both runs' output bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "oru_model_writer.h"

namespace legacy_diff {

namespace mw = oru_model_writer;

// Layer flag: prepared and executed by the offload adaptor.
constexpr uint32_t kLayerFlagOffload = 0x80;

// PLATFORM_INFO of the simulated cores (the smaller core's MAC count and
// buffer sizes, so that a plan fits either core).
mw::PlatformInfo simulated_platform();

// `host` with the layers `pick` accepts (all by default) flagged for the
// accelerator, naming accelerator version 6 and carrying PLATFORM_INFO; any
// precompiled sections are dropped, so the model takes the legacy path.
mw::ModelDesc offload_form(mw::ModelDesc host, const std::function<bool(const mw::LayerSpec &)> &pick = {});

struct Run {
    int result = -1;                          // ORU_SUCCESS or the first failing call's result
    std::string failed_call;                  // "oru_init", "oru_apply", "oru_execute", ... or ""
    uint32_t offloaded = 0;                   // layers the adaptor runs (offload summary)
    std::vector<std::vector<uint8_t>> outputs;  // per execution, every output port's bytes concatenated
    size_t past_writes = 0;                   // canary bytes changed past the ports' buffers, over all executions
    std::vector<uint16_t> output_info_flags;  // each output port's tensor information flags after apply
    std::vector<uint16_t> tensor_info_flags;  // the same of each online tensor by number
    std::vector<int> dump_compressed;         // each online tensor's is_data_compressed (DUMP_TENSOR_INFO)
};

// Init, buffers below 4 GB, apply; then `executions` runs, each copying
// `inputs[p]` into model input port p and collecting every output port;
// deinit. Inputs shorter than their port are zero-padded. Each port's buffer
// is exactly the size the tensor information asks for, followed by a canary
// checked after every execution (`past_writes`). With `output_fill` 0 to 255
// every output port is filled with that byte before each execution, so that
// a byte the run leaves unwritten shows; -1 leaves the outputs as the last
// execution wrote them (zero before the first).
Run run_model(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs,
              int executions = 1, uint32_t init_flags = 0, int output_fill = -1);

// What a run of run_model may do besides: the byte each execution fills the
// output ports with (-1 or no function: none), a look at every port buffer
// once all are bound (before the first execution), and a call just before
// (`before`) and just after each execution; the byte the scratch and
// persistent buffers are filled with when they are set (-1: zero).
struct RunHooks {
    std::function<int(int execution)> output_fill;
    std::function<void(bool input, uint32_t index, void *addr, uint32_t size)> port;
    std::function<void(int execution, bool before)> around;
    int buffer_fill = -1;
    // Before the executions it returns true for, the caller moves every
    // buffer: a new scratch buffer of the same exact size (filled with
    // `buffer_fill`), then new exact-size port buffers with their canaries.
    std::function<bool(int execution)> move_buffers = nullptr;
};
Run run_model(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs, int executions,
              uint32_t init_flags, const RunHooks &hooks);

// Standard output goes to a scratch file while it lives; finish() ends that
// and gives what was printed (empty when no scratch file could be made).
class Console {
public:
    Console();
    std::string finish();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

private:
    std::FILE *sink_ = nullptr;
    int saved_ = -1;
};

// The output pre-fill of the differential runs: host and offload runs fill
// with different bytes, so an output byte either side leaves unwritten
// differs.
constexpr int kHostOutputFill = 0x5C;
constexpr int kOffloadOutputFill = 0xE7;

// run_model of the offload form of `d`; what the run prints on the console
// goes into `*console` instead of the terminal.
Run run_offload(const mw::ModelDesc &d, const std::vector<std::vector<uint8_t>> &inputs, std::string *console,
                int output_fill = -1);

struct Pair {
    Run host, offload;
};
// run_model of the host model and of its offload form; `prefill` fills each
// side's outputs before every execution (kHostOutputFill, kOffloadOutputFill).
Pair run_both(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &inputs, int executions = 1,
              const std::function<bool(const mw::LayerSpec &)> &pick = {}, bool prefill = false);

}  // namespace legacy_diff
