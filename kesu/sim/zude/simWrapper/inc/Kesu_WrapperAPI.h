// Host services of a simulated core.
//
// The simulator wrapper of a core never touches the host directly: host memory,
// timed tasks and interrupts reach it through this interface, which the core's
// host adapter implements.
#pragma once

#include <cstdint>

// Unit of a timed task's delay.
typedef enum interval_s {
    MILLISEC = 1,
    MICROSEC = 2,
    NANOSEC = 3,
    PICOSEC = 4,
} interval_t;

// Result of the host services (only STAT_ERROR and STAT_SUCCESS are produced).
typedef enum status_s {
    STAT_ERROR = -1,
    STAT_SUCCESS = 0,
    STAT_CANNOT_CONFIG = 1,
    STAT_INVALID_ARGS = 2,
    STAT_RANGE_ERROR = 3,
    STAT_FILE_ACCESS_ERROR = 4,
    STAT_DEVICE_NOT_FOUND = 5,
    STAT_MEM_ACCESS_ERROR = 6,
    STAT_CANNOT_TRANSLATE = 7,
    STAT_NO_ACTIVE_THREADS = 8,
    STAT_LOAD_ELF_ERROR = 9,
    STAT_CORE_RESET = 10,
} status_t;

// A timed task: called with the task's handle.
typedef void (*callback_t)(void *handle);

class Kesu_WrapperAPI {
public:
    // Copies `size` bytes from `value` to host address `paddr`.
    virtual status_t WriteMemory(uint64_t paddr, uint32_t size, void *value) = 0;
    // Copies `size` bytes from host address `paddr` to `value`.
    virtual status_t ReadMemory(uint64_t paddr, uint32_t size, void *value) = 0;
    // Queues the timed task `tc(handle)` after `interval` units of `i_typ`
    // (an implementation may also run it at once on the caller's thread).
    virtual status_t AddTimedCallback(void *handle, unsigned long interval, interval_t i_typ,
                                      callback_t tc) = 0;
    // Raises core interrupt `interruptId` on output `app_dsp`.
    virtual void generateInterrupt(uint32_t app_dsp, uint32_t interruptId) = 0;
    virtual void clearInterrupt(uint32_t app_dsp) = 0;
    // Removes the queued timed task (the running one, at the queue's front).
    virtual status_t RemoveTimedCallback(void *handle) = 0;

    virtual ~Kesu_WrapperAPI() = default;
};
