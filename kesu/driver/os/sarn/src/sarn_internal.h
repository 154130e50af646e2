// Functions shared between the parts of the emulated OS, not for its users.
#pragma once

// Forgets every interrupt registration (called when the framework stops, after
// the driver has stopped the simulated cores that raise interrupts).
void sarn_interrupt_table_reset(void);

// Prints one failure line of the device-invocation framework: the formatted
// text followed by a newline, flushed at once.
void sarn_vyx_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
