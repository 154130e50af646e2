// Small utilities of the driver: saturating arithmetic, busy-wait, bounded
// copies and the driver's log line.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kesu_driver.h"

void kesu_driver_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    const size_t n = strlen(fmt);
    if (n == 0 || fmt[n - 1] != '\n') printf("\n");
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
