// The emulated interrupt table and its trigger.
#include "sarn_interrupt.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "sarn_internal.h"

namespace {

// Process-wide table and lock. The lock is also taken by registration and
// enabling (which may run on the driver's worker thread while the simulated
// cores' threads already exist), so every access to the table is ordered.
sarn_int_table_entry_t sarnInterruptTable[SARN_INTERRUPT_TABLE_SIZE];
bool sarnInterruptTableZeroed = false;
pthread_mutex_t intTableLock = PTHREAD_MUTEX_INITIALIZER;

// First in-use entry with that number, or null. Called with intTableLock held.
sarn_int_table_entry_t *find_entry(int interruptNum)
{
    if (!sarnInterruptTableZeroed) return nullptr;
    for (auto &e : sarnInterruptTable) {
        if (e.inUse && e.interruptNum == interruptNum) return &e;
    }
    return nullptr;
}

void print_problem(const char *what, int interruptNum)
{
    printf("\nPROBLEM --- THIS INTERRUPT IS %s: %d\n", what, interruptNum);
    fflush(stdout);
}

}  // namespace

int sarn_interrupt_register(int interruptNum, sarn_signal_t *signal, int mask)
{
    if (signal == nullptr) {
        printf("ERROR: interrupt %d registered without a signal\n", interruptNum);
        fflush(stdout);
        return -1;
    }
    pthread_mutex_lock(&intTableLock);
    if (!sarnInterruptTableZeroed) {
        memset(sarnInterruptTable, 0, sizeof(sarnInterruptTable));
        sarnInterruptTableZeroed = true;
    }
    // A number registered again (a driver started a second time) reuses its
    // entry, so a stale entry can never shadow the new registration.
    sarn_int_table_entry_t *e = find_entry(interruptNum);
    if (e == nullptr) {
        for (auto &candidate : sarnInterruptTable) {
            if (!candidate.inUse) {
                e = &candidate;
                break;
            }
        }
    }
    if (e == nullptr) {
        pthread_mutex_unlock(&intTableLock);
        printf("ERROR: interrupt table full, cannot register %d\n", interruptNum);
        fflush(stdout);
        return -1;
    }
    e->inUse = 1;
    e->interruptNum = interruptNum;
    e->signal = signal;
    e->mask = mask;
    e->isEnabled = 0;
    e->isAck = 1;
    pthread_mutex_unlock(&intTableLock);
    return 0;
}

int sarn_interrupt_enable(int interruptNum)
{
    pthread_mutex_lock(&intTableLock);
    sarn_int_table_entry_t *e = find_entry(interruptNum);
    if (e != nullptr) e->isEnabled = 1;
    pthread_mutex_unlock(&intTableLock);
    return e != nullptr ? 0 : 1;
}

int sarn_interrupt_acknowledge(int interruptNum)
{
    pthread_mutex_lock(&intTableLock);
    sarn_int_table_entry_t *e = find_entry(interruptNum);
    if (e != nullptr) e->isAck = 1;
    pthread_mutex_unlock(&intTableLock);
    return e != nullptr ? 0 : 33;
}

int sarn_interrupt_deregister(int) { return 0; }

void triggerInterrupt(int interruptNum)
{
    // Lock order: the table lock, then (inside sarn_signal_set) the signal's mutex.
    pthread_mutex_lock(&intTableLock);
    sarn_int_table_entry_t *e = find_entry(interruptNum);
    if (e == nullptr) {
        print_problem("NOT REGISTERED", interruptNum);
    } else if (!e->isEnabled) {
        print_problem("NOT ENABLED", interruptNum);
    } else if (!e->isAck) {
        print_problem("NOT ACKNOWLEDGED", interruptNum);
    } else {
        sarn_signal_set(e->signal, static_cast<uint32_t>(e->mask));
        e->isAck = 0;
    }
    pthread_mutex_unlock(&intTableLock);
}

void sarn_interrupt_table_reset(void)
{
    pthread_mutex_lock(&intTableLock);
    memset(sarnInterruptTable, 0, sizeof(sarnInterruptTable));
    sarnInterruptTableZeroed = true;
    pthread_mutex_unlock(&intTableLock);
}
