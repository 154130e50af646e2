// A recording fake of the offline-compiled HAL's client and op interface
// (kesu_hal_client.h, kesu_hal_op.h, kesu_hal_process.h, kesu_hal_bw.h), linked
// in place of the HAL's own client, op, link, bandwidth and process code:
// - every call the adaptor makes is logged in call order, with the op it names
//   (the layer index the op was initialised with) and its arguments;
// - any call can be made to fail, the n-th of its kind or every one;
// - the link decision and each op's byte counts can be scripted;
// - every handle passed back must be one the fake gave out and still live, and
//   calls must come in the HAL's order (pre-init before finalisation, client
//   after it, ops after the client, nothing after client de-initialisation);
//   each breach is kept as a line in violations();
// - pre-init memory and the client block are written over their whole size, so
//   a too-small block shows under AddressSanitizer.
// The state is process-wide and single-threaded; reset() clears it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kesu_hal_client.h"
#include "kesu_hal_op.h"

namespace kesu_fake_hal {

enum class Step {
    kPreinitGetMem,
    kPreinitInit,
    kOpPreinit,
    kPreinitFinalize,
    kPreinitGetTotalMem,
    kClientInit,
    kOpInit,
    kOpSetIo,
    kLink,
    kOpCalcBw,
    kOpCommit,
    kProcess,
    kOpReset,
    kClientDeinit,
    kCount,
};

const char *step_name(Step s);

// One logged call.
struct Call {
    Step step;
    int32_t op = -1;            // layer index of the op named (second op of a link: op2)
    int32_t op2 = -1;
    const void *meta = nullptr; // pre-init and op init: the op's common metadata record
    uint32_t word = 0;          // pre-init and client init: configuration flags; link: property bits
    const void *in0 = nullptr;  // set-I/O: first input and output buffer, and the counts
    const void *out0 = nullptr;
    uint8_t n_in = 0, n_out = 0;
    bool profile = false;       // process: a profile record was passed
    HAL_RESULT result = HAL_SUCCESS;
};

void reset();

std::vector<Call> calls();
size_t count(Step s);
// Breaches of the HAL's contract seen so far (empty when the caller behaved).
std::vector<std::string> violations();

// The `nth` call of `s` from now (0: the next one) fails with `status`;
// kesu_hal_preinit_get_mem fails by answering 0.
void fail_nth(Step s, uint32_t nth, HAL_RESULT status = HAL_FAIL);
// Every call of `s` fails until reset.
void fail_always(Step s, HAL_RESULT status = HAL_FAIL);

// The decision kesu_hal_link gives (default KESU_HAL_LINK_MERGED).
void set_link_decision(uint8_t decision);
// Bytes kesu_hal_op_calc_bw reports for the op of `layer_index` (default:
// DDR 1000 x (layer index + 1), TCM 7, unified buffer 0).
void set_op_bytes(int32_t layer_index, uint64_t ddr, uint64_t tcm);

// Called after every logged call (e.g. to place it among other logs).
void on_call(std::function<void(const Call &)> fn);

// Clients initialised and not yet de-initialised.
uint32_t live_clients();
// The configuration the live client was given, and its event callback raised
// with `event_id` and `data` (1 when there is no client).
hal_client_config client_config();
int32_t raise_event(uint32_t event_id, void *data);

}  // namespace kesu_fake_hal
