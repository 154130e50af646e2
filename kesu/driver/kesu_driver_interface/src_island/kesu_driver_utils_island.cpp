// Small utilities of the driver: saturating arithmetic, busy-wait, bounded
// copies and the driver's log line.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kesu_driver.h"

void kesu_driver_log(const char *fmt, ...)
{
    // The line and its newline go out in one write, so that lines of
    // different threads never run into each other. Longer lines are cut.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : std::min((size_t)n, sizeof(line) - 2);
    if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
    fwrite(line, 1, len, stdout);
    fflush(stdout);
}

uint32_t safe_addition_uint32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

uint32_t safe_subtraction_uint32(uint32_t a, uint32_t b) { return b < a ? a - b : 0; }

void kesu_usleep(uint32_t microseconds) { sarn_busywait(microseconds); }

size_t kesu_memscpy(void *dst, size_t dst_size, const void *src, size_t size)
{
    const size_t n = dst_size < size ? dst_size : size;
    if (n == 0 || dst == nullptr || src == nullptr) return 0;
    memmove(dst, src, n);
    return n;
}
