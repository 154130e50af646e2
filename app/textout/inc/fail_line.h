// Failure lines of the speech-activity programs and their modules.
#pragma once

#include <cstdio>

// Prints one failure line (printf format) on standard output and, unless
// standard error is the very file standard output writes to (the same
// terminal, pipe or file), on standard error as well: a run whose output goes
// to a file or to nowhere still says why it failed, and a terminal shows the
// line once.
void app_fail_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with the line written to `out` (nothing when NULL), a stream whose
// text reaches standard output now or later (a buffer shown afterwards); the
// copy on standard error follows the same rule.
void app_fail_line_to(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
