// A recording fake of the online-configured HAL calls the adaptor's legacy
// path makes, linked in place of the HAL's own members:
// - every call is logged in order with the layer index of the op it names and
//   its arguments (re-binding records are copied);
// - any call can be made to fail (the n-th of its kind from now);
// - each layer's requirement, and whether a link succeeds, can be scripted;
// - translation blocks of a test's stand-in translation are counted, so one
//   left unreleased shows.
// The state is process-wide and single-threaded; reset() clears it.
#pragma once

#include <cstdint>
#include <vector>

#include "kesu_hal_legacy.h"

namespace legacy_fake {

enum class Step {
    kTranslate,
    kGetReq,
    kCtxInit,
    kRegisterCb,
    kCtxDeinit,
    kOpInit,
    kInitComplete,
    kSetHalCtx,
    kLink,
    kRegister,
    kProcess,
    kReinitIo,
    kReinitScratch,
    kReinitIoBufs,
    kReset,
    kCacheSize,
    kCacheUpdate,
    kCalcBw,
    kCalcCycle,
    kCount,
};

struct Call {
    Step step;
    int32_t op = -1;   // layer index of the op named (link: the head)
    int32_t op2 = -1;  // link: the op appended
    uint64_t a = 0;    // get_req: get_max_size (2 when no params); init_complete: scratch address; link: flags
    uint64_t b = 0;    // init_complete: scratch memory type; reinit scratch: size; reset: op_idx
    const void *ptr = nullptr;  // op init: op information record; process: profile record
    uint16_t op_idx = 0;        // re-binding records
    std::vector<void *> in, wgt, out;
    float bus[2] = {0, 0};      // calc_cycle
};

void reset();
std::vector<Call> calls();
std::vector<Call> calls_of(Step s);
size_t count(Step s);
void fail_nth(Step s, uint32_t nth);

// The requirement get_req reports for a layer (default: process scratch 100,
// static 1000, no init scratch, no asynchronous handling).
void set_req(int32_t layer_index, uint32_t process_scratch, uint32_t static_mem, uint32_t init_scratch = 0,
             bool async = false);
// Links fail (the HAL refuses to chain) while set.
void set_link_refused(bool refused);
// Cache scratch bytes each op asks (default 256).
void set_cache_size(uint32_t size);
// Op information op init reports when asked.
void set_op_info(const hal_legacy::kesu_hal_op_kesu_info &info);
// Translation (a stand-in the test links, which logs through log_call): the
// HAL type chosen for every layer (-1, the default: by layer type), and the
// blocks not yet released.
void set_translate_type(int32_t type);
int32_t translate_type();
uint32_t live_translations();
void count_translation(int32_t delta);
// Logs a call made outside the fake; true when it is to fail.
bool log_call(const Call &c);
// The event callback registered on the context, raised with `event_id`.
int32_t raise_event(uint32_t event_id, void *data);
// Layer index of an op handle (-1 for one the fake never gave out).
int32_t op_layer(hal_legacy::kesu_hal_t op);

}  // namespace legacy_fake
