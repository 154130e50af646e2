// HAL console lines: errors begin "ERR ", debug lines "DBG ". Each call prints one
// line: the prefix unless the text already begins with it, the text, and a line
// feed unless the text already ends with one.
#pragma once

void kesu_hal_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kesu_hal_dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The HAL's check-and-return: when `cond` does not hold, prints the error line
// through kesu_hal_err (the format and its arguments) and returns `code` from
// the calling function. The message arguments are evaluated only then, and the
// check and its text cannot drift apart.
#define KESU_HAL_ENSURE(cond, code, fmt, ...)             \
    do {                                                  \
        if (!(cond)) {                                    \
            kesu_hal_err(fmt __VA_OPT__(, ) __VA_ARGS__); \
            return (code);                                \
        }                                                 \
    } while (0)
