#include "kesu_hal_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// One line per message: the level prefix unless the message text already
// begins with it, and a newline unless the text already ends with one.
static void hal_line(const char *prefix, const char *fmt, va_list ap) {
    const size_t plen = std::strlen(prefix);
    if (std::strncmp(fmt, prefix, plen) != 0) {
        std::fputs(prefix, stdout);
    }
    std::vprintf(fmt, ap);
    const size_t flen = std::strlen(fmt);
    if (flen == 0 || fmt[flen - 1] != '\n') {
        std::fputc('\n', stdout);
    }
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
