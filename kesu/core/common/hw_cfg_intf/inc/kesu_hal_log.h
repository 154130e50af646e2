// HAL console lines: errors begin "ERR ", debug lines "DBG ". Each call prints one
// line (the text, then a line feed), so a text that itself ends in "\n" leaves an
// empty line after it.
#pragma once

void kesu_hal_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kesu_hal_dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
