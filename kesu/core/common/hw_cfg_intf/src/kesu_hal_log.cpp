#include "kesu_hal_log.h"

#include <cstdarg>
#include <cstdio>

static void hal_line(const char *prefix, const char *fmt, va_list ap) {
    std::fputs(prefix, stdout);
    std::vprintf(fmt, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void kesu_hal_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hal_line("ERR ", fmt, ap);
    va_end(ap);
}

void kesu_hal_dbg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hal_line("DBG ", fmt, ap);
    va_end(ap);
}
