// The HAL's check-and-return macro: when `cond` does not hold, prints the error
// line through kesu_hal_err (the format and its arguments) and returns `code`
// from the calling function. The message arguments are evaluated only then, so
// a check that holds costs the condition alone, and the check and its text
// cannot drift apart.
#pragma once

#include "kesu_hal_log.h"

#define KESU_HAL_ENSURE(cond, code, fmt, ...)           \
    do {                                                \
        if (!(cond)) {                                  \
            kesu_hal_err(fmt __VA_OPT__(, ) __VA_ARGS__); \
            return (code);                              \
        }                                               \
    } while (0)
