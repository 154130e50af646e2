// Console lines of the node configuration interface, and its check-and-return.
#pragma once

#include "kesu_hal_log.h"

// When `cond` does not hold, prints one error line (kesu_hal_err with the
// arguments after `code`) and returns `code` from the calling function. The
// check and its text stay together.
#define HW_CFG_ENSURE(cond, code, ...) \
    do {                               \
        if (!(cond)) {                 \
            kesu_hal_err(__VA_ARGS__); \
            return (code);             \
        }                              \
    } while (0)
