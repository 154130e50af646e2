// Emulated interrupt table. The simulated cores raise an interrupt by calling
// triggerInterrupt with its number; a registered, enabled and acknowledged
// entry then sets its bits in the registered signal.
#pragma once

#include <cstdint>

#include "sarn_signal.h"

enum { SARN_INTERRUPT_TABLE_SIZE = 1024 };

typedef struct sarn_int_table_entry_t {
    uint8_t inUse;
    int32_t interruptNum;
    sarn_signal_t *signal;  // where the bits are set
    int mask;               // the bits to set
    uint8_t isEnabled;
    uint8_t isAck;          // handled since the last trigger
} sarn_int_table_entry_t;

// Registers `interruptNum` to set `mask` in `signal`; the entry starts
// disabled and acknowledged. Registering a number again replaces its entry
// (new signal and mask, disabled, acknowledged) rather than adding a second
// one. 0, or -1 when all entries are taken or the signal is null.
int sarn_interrupt_register(int interruptNum, sarn_signal_t *signal, int mask);

// Enables delivery: 0, or 1 when the number is not registered.
int sarn_interrupt_enable(int interruptNum);

// Marks the interrupt handled so that its next trigger is delivered:
// 0, or 33 when the number is not registered.
int sarn_interrupt_acknowledge(int interruptNum);

// Entries are not released one by one: does nothing and returns 0. The whole
// table is forgotten when the device-invocation framework stops (the last
// close), after the driver has stopped the simulated cores.
int sarn_interrupt_deregister(int interruptNum);

// The interrupt entry of the simulated cores (called from their worker
// threads). Problems are reported by a line on standard output only.
void triggerInterrupt(int interruptNum);
