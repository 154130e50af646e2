// Failure lines on standard output and standard error.
#include "fail_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

// True when standard output and standard error write to one file.
bool stderr_is_stdout()
{
    struct stat out;
    struct stat err;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) {
        return false;
    }
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// The line to `out` and, unless standard error is standard output's file, to
// standard error.
void fail_line_v(FILE* out, const char* format, va_list args)
{
    if (out == nullptr) {
        return;
    }
    va_list again;
    va_copy(again, args);
    vfprintf(out, format, args);
    if (!stderr_is_stdout()) {
        // Standard output may be buffered: what went before the line reaches
        // its file first, so that a shared log keeps the order.
        fflush(stdout);
        vfprintf(stderr, format, again);
    }
    va_end(again);
}

}  // namespace

void app_fail_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fail_line_v(stdout, format, args);
    va_end(args);
}

void app_fail_line_to(FILE* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fail_line_v(out, format, args);
    va_end(args);
}
