// Signal groups of the device-invocation framework: binary event signals that
// a client creates in a group; set wakes every waiting thread once, wait
// returns at once while the signal is high.
//
// Lock order: signalGroupTableLock, then signalTableLock, then a signal's own
// mutex (the table locks are held only while entries are searched, allocated
// or freed).
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sarn_internal.h"
#include "sarn_vyx.h"

namespace {

// Both tables are fixed arrays, allocated zeroed by the first create call that needs them, and an
// entry is free while its inUse is 0. A client's group records the handles of its signals; set,
// wait, clear, poll and counts turn a handle into its entry under the table lock, then work under
// that signal's own mutex. Destroying the group frees its signals with it. Group handles run from
// 1000 to 1127 and signal handles from 2000 to 4047, so the two kinds never overlap.
enum {
    SIGNAL_GROUP_TABLE_SIZE = 128,
    SIGNALS_PER_GROUP = 100,
    SIGNAL_TABLE_SIZE = 2048,
    FIRST_GROUP_HANDLE = 1000,
    FIRST_SIGNAL_HANDLE = 2000,
};

typedef struct signal_group_tuple_t {
    // Also the index of the next free slot in signals, which is filled from 0 without gaps.
    uint32_t numSignals;
    int client_handle;
    int group_handle;
    int signals[SIGNALS_PER_GROUP];
    uint8_t inUse;
} signal_group_tuple_t;

typedef struct signal_tuple_t {
    pthread_mutex_t mutex;
    sem_t sem;
    // Waiters counted since the last set that raised the signal; each is owed one semaphore post.
    // Guarded by mutex, like signalHigh.
    uint32_t numWaiting;
    uint8_t signalHigh;
    int signal_handle;
    uint8_t inUse;
} signal_tuple_t;

signal_group_tuple_t *pSignalGroupTable = nullptr;
pthread_mutex_t signalGroupTableLock = PTHREAD_MUTEX_INITIALIZER;
int nextGroupHandleID = FIRST_GROUP_HANDLE;

signal_tuple_t *pSignalTable = nullptr;
pthread_mutex_t signalTableLock = PTHREAD_MUTEX_INITIALIZER;
int nextSigHandleID = FIRST_SIGNAL_HANDLE;

// The next handle of the cycle first..first+count-1 that no live entry uses
// (handles wrap around, and a wrapped handle must not alias a live one).
// Called with the table's lock held and at least one entry free.
template <class Tuple, class HandleOf>
int next_free_handle(int &next, int first, int count, const Tuple *table, HandleOf handle_of)
{
    for (int tries = 0; tries < count; tries++) {
        const int candidate = next;
        // Advances even when the candidate turns out to be taken, so a just-freed handle is not
        // reused until the cycle comes round. For groups, 1127 gives (1127 - 1000 + 1) % 128 +
        // 1000 = 1000.
        next = (next - first + 1) % count + first;
        bool taken = false;
        for (int i = 0; i < count && !taken; i++) {
            taken = table[i].inUse && handle_of(table[i]) == candidate;
        }
        if (!taken) return candidate;
    }
    // Not reached while an entry is free: at most count - 1 handles are then live, and the loop
    // tries count different ones.
    return -1;
}

// Called with signalGroupTableLock held.
signal_group_tuple_t *find_group(int group_handle)
{
    if (pSignalGroupTable == nullptr) return nullptr;
    for (int i = 0; i < SIGNAL_GROUP_TABLE_SIZE; i++) {
        signal_group_tuple_t &g = pSignalGroupTable[i];
        if (g.inUse && g.group_handle == group_handle) return &g;
    }
    return nullptr;
}

// Called with signalTableLock held.
signal_tuple_t *find_signal(int signal_handle)
{
    if (pSignalTable == nullptr) return nullptr;
    for (int i = 0; i < SIGNAL_TABLE_SIZE; i++) {
        signal_tuple_t &s = pSignalTable[i];
        if (s.inUse && s.signal_handle == signal_handle) return &s;
    }
    return nullptr;
}

// Takes signalTableLock itself, so code already holding that lock must call find_signal instead.
signal_tuple_t *get_signal_tuple(int signal_handle)
{
    pthread_mutex_lock(&signalTableLock);
    signal_tuple_t *s = find_signal(signal_handle);
    pthread_mutex_unlock(&signalTableLock);
    if (s == nullptr) sarn_vyx_log("\nCould not find signal");
    return s;
}

signal_tuple_t *signal_or_report(int signal_handle)
{
    signal_tuple_t *s = get_signal_tuple(signal_handle);
    if (s == nullptr) sarn_vyx_log("*** Invalid signal handle");
    return s;
}

}  // namespace

int sarn_vyx_signal_group_create(int client_handle, int *local_handle, int *remote_handle)
{
    pthread_mutex_lock(&signalGroupTableLock);
    if (pSignalGroupTable == nullptr) {
        pSignalGroupTable = static_cast<signal_group_tuple_t *>(
            calloc(SIGNAL_GROUP_TABLE_SIZE, sizeof(signal_group_tuple_t)));
        if (pSignalGroupTable == nullptr) {
            pthread_mutex_unlock(&signalGroupTableLock);
            sarn_vyx_log("Problem: failed to allocate memory for signal group table!");
            sarn_vyx_log("*** Could not create sarn_vyx_signal_group");
            return -1;
        }
    }
    signal_group_tuple_t *g = nullptr;
    for (int i = 0; i < SIGNAL_GROUP_TABLE_SIZE && g == nullptr; i++) {
        if (!pSignalGroupTable[i].inUse) g = &pSignalGroupTable[i];
    }
    if (g == nullptr) {
        pthread_mutex_unlock(&signalGroupTableLock);
        sarn_vyx_log("*** Could not create sarn_vyx_signal_group");
        return -1;
    }
    const int handle =
        next_free_handle(nextGroupHandleID, FIRST_GROUP_HANDLE, SIGNAL_GROUP_TABLE_SIZE,
                         pSignalGroupTable, [](const signal_group_tuple_t &t) { return t.group_handle; });
    // A reused entry must start with numSignals at 0, or it would appear to own signals of its
    // previous group.
    memset(g, 0, sizeof(*g));
    g->inUse = 1;
    g->group_handle = handle;
    g->client_handle = client_handle;
    pthread_mutex_unlock(&signalGroupTableLock);
    if (local_handle != nullptr) *local_handle = handle;
    if (remote_handle != nullptr) *remote_handle = handle;
    return 0;
}

int sarn_vyx_signal_create(int group_handle, int *local_handle, int *remote_handle)
{
    pthread_mutex_lock(&signalGroupTableLock);
    signal_group_tuple_t *g = find_group(group_handle);
    if (g == nullptr) {
        pthread_mutex_unlock(&signalGroupTableLock);
        sarn_vyx_log("\nCould not find signal group");
        sarn_vyx_log("*** Invalid VYX signal group handle");
        return -1;
    }
    // Checked before a signal entry is taken, so a full group costs nothing in the signal table.
    // The table can also run out first: twenty full groups use 2000 of its 2048 entries, leaving
    // 48 for all the others.
    if (g->numSignals >= SIGNALS_PER_GROUP) {
        pthread_mutex_unlock(&signalGroupTableLock);
        sarn_vyx_log("*** Could not create sarn_vyx_signal");
        return -1;
    }
    pthread_mutex_lock(&signalTableLock);
    if (pSignalTable == nullptr) {
        pSignalTable = static_cast<signal_tuple_t *>(calloc(SIGNAL_TABLE_SIZE, sizeof(signal_tuple_t)));
        if (pSignalTable == nullptr) {
            pthread_mutex_unlock(&signalTableLock);
            pthread_mutex_unlock(&signalGroupTableLock);
            sarn_vyx_log("Problem: failed to allocate memory for signal table!");
            sarn_vyx_log("*** Could not create sarn_vyx_signal");
            return -1;
        }
    }
    signal_tuple_t *s = nullptr;
    for (int i = 0; i < SIGNAL_TABLE_SIZE && s == nullptr; i++) {
        if (!pSignalTable[i].inUse) s = &pSignalTable[i];
    }
    if (s == nullptr) {
        pthread_mutex_unlock(&signalTableLock);
        pthread_mutex_unlock(&signalGroupTableLock);
        sarn_vyx_log("*** Could not create sarn_vyx_signal");
        return -1;
    }
    const int handle =
        next_free_handle(nextSigHandleID, FIRST_SIGNAL_HANDLE, SIGNAL_TABLE_SIZE, pSignalTable,
                         [](const signal_tuple_t &t) { return t.signal_handle; });
    // The new signal starts low and with no waiters, whatever the entry held before.
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->signal_handle = handle;
    pthread_mutex_init(&s->mutex, nullptr);
    // The count starts at 0 so that the first wait on a low signal blocks; the middle 0 keeps the
    // semaphore private to this process.
    sem_init(&s->sem, 0, 0);
    s->inUse = 1;
    // The group lock is still held here, so the signal becomes visible and joins its group as one
    // step with respect to a group destroy.
    g->signals[g->numSignals++] = handle;
    pthread_mutex_unlock(&signalTableLock);
    pthread_mutex_unlock(&signalGroupTableLock);
    if (local_handle != nullptr) *local_handle = handle;
    if (remote_handle != nullptr) *remote_handle = handle;
    return 0;
}

int sarn_vyx_signal_set(int signal_handle)
{
    signal_tuple_t *s = signal_or_report(signal_handle);
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mutex);
    // Only the change from low to high posts. With three waiters, set posts three times and zeroes
    // the count; a clear and second set then post nothing more unless new waiters have arrived.
    // Without the reset, the extra posts would let later waits through while the signal is low.
    if (!s->signalHigh) {
        s->signalHigh = 1;
        for (uint32_t i = 0; i < s->numWaiting; i++) sem_post(&s->sem);
        s->numWaiting = 0;
    }
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

int sarn_vyx_signal_wait(int signal_handle)
{
    signal_tuple_t *s = signal_or_report(signal_handle);
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mutex);
    if (s->signalHigh) {
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    // Counting happens under the same mutex as the test of signalHigh, so a set comes either
    // before the test or after the count. If it lands between the unlock and sem_wait, its post
    // stays in the semaphore and the wait returns at once.
    s->numWaiting++;
    pthread_mutex_unlock(&s->mutex);
    // An interrupted wait is resumed because this thread is already counted: leaving early would
    // strand its post for some later waiter to consume.
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
    return 0;
}

int sarn_vyx_signal_clear(int signal_handle)
{
    signal_tuple_t *s = signal_or_report(signal_handle);
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mutex);
    // Posts already made are not taken back, so a thread released by an earlier set still wakes
    // even if the signal is low again by then.
    s->signalHigh = 0;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

// Returns 1 for high, 0 for low and -1 for an unknown handle, without blocking on the signal's
// state.
int sarn_vyx_signal_poll(int signal_handle)
{
    signal_tuple_t *s = signal_or_report(signal_handle);
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mutex);
    const int high = s->signalHigh ? 1 : 0;
    pthread_mutex_unlock(&s->mutex);
    return high;
}

int sarn_vyx_signal_counts(int signal_handle, uint32_t *num_waiting, int *wakeups_pending)
{
    signal_tuple_t *s = signal_or_report(signal_handle);
    if (s == nullptr) return -1;
    // Holding the mutex keeps a set from moving waiters from one figure to the other between the
    // two reads. Right after a set with three waiters, num_waiting is 0 and wakeups_pending is at
    // most 3, falling as the threads wake, since sem_wait runs outside the mutex. Either output
    // pointer may be null.
    pthread_mutex_lock(&s->mutex);
    if (num_waiting != nullptr) *num_waiting = s->numWaiting;
    int posted = 0;
    sem_getvalue(&s->sem, &posted);
    if (wakeups_pending != nullptr) *wakeups_pending = posted;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

// Takes the client's handle, not the group's, and destroys the first group in the table that
// belongs to it; a client with two groups needs two calls. Finding no group still returns 0.
int sarn_vyx_signal_group_destroy(int client_handle)
{
    pthread_mutex_lock(&signalGroupTableLock);
    if (pSignalGroupTable == nullptr) {
        pthread_mutex_unlock(&signalGroupTableLock);
        return 0;
    }
    signal_group_tuple_t *g = nullptr;
    for (int i = 0; i < SIGNAL_GROUP_TABLE_SIZE && g == nullptr; i++) {
        if (pSignalGroupTable[i].inUse && pSignalGroupTable[i].client_handle == client_handle) {
            g = &pSignalGroupTable[i];
        }
    }
    if (g == nullptr) {
        pthread_mutex_unlock(&signalGroupTableLock);
        sarn_vyx_log("\nCould not find signal group");
        return 0;
    }
    pthread_mutex_lock(&signalTableLock);
    for (uint32_t i = 0; i < g->numSignals; i++) {
        // find_signal is used directly because signalTableLock is already held for the whole loop.
        signal_tuple_t *s = find_signal(g->signals[i]);
        if (s == nullptr) continue;
        sem_destroy(&s->sem);
        pthread_mutex_destroy(&s->mutex);
        // Zeroing also clears inUse, which returns the entry and its handle to the free pool.
        memset(static_cast<void *>(s), 0, sizeof(*s));
    }
    pthread_mutex_unlock(&signalTableLock);
    memset(g, 0, sizeof(*g));
    pthread_mutex_unlock(&signalGroupTableLock);
    return 0;
}
