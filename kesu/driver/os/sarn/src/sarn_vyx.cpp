// Device-invocation framework: the device registry, the table of open
// handles, open, close and invoke, and the default method handler.
//
// Locks: clientTableLock serialises open and close (and with them the start
// and stop of the driver), but is not held while the device closes a handle:
// a device's close may wait for work of its client (callbacks) that opens or
// closes handles itself. The handle being closed stays counted meanwhile, so
// the driver cannot be stopped under it, and is marked so that a second close
// of it is refused instead of waiting for the first. The entries of the handle table are also read by
// invoke and by the default method without that lock, so the table pointer and
// its entries are guarded by the reader-writer lock clientEntryLock, held only
// while an entry is looked up or changed, never across a device call.
//
// An invocation is counted on its handle's entry from its look-up to its
// return (callsLock), and the default close waits for the count to reach 0
// after refusing new invocations, before the object is released: a caller
// that looked a handle up just before its close can then never reach the
// object after the release, when a later open may have reused it.
#include "sarn_vyx.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sarn_internal.h"

namespace {

typedef struct registered_driver_info_t {
    const char *driver_name;
    sarn_vyx_obj_t *p_qid_obj;
    registered_driver_info_t *next;
} registered_driver_info_t;

// Registry: appended at the end, never freed.
registered_driver_info_t *registered_driver_root = nullptr;
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;

// Handle table, present from the first open to the last close.
client_info_t *p_client_entry_table = nullptr;
pthread_rwlock_t clientEntryLock = PTHREAD_RWLOCK_INITIALIZER;

// The counts of invocations under way (calls, no_calls of the entries).
pthread_mutex_t callsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t callsDone = PTHREAD_COND_INITIALIZER;

pthread_mutex_t clientTableLock = PTHREAD_MUTEX_INITIALIZER;
int init_count = 0;  // open handles (guarded by clientTableLock)
int client_handle_global = SARN_VYX_FIRST_HANDLE;

const sarn_vyx_arg_t kNoArg = {nullptr};

// Index of the first free entry; SARN_VYX_MAX_CLIENTS when none.
// Called with clientEntryLock held and the table present.
int get_empty_entry_idx(void)
{
    for (int i = 0; i < SARN_VYX_MAX_CLIENTS; i++) {
        if (p_client_entry_table[i].client_handle == 0) return i;
    }
    return SARN_VYX_MAX_CLIENTS;
}

// Index of the entry of `handle`; SARN_VYX_MAX_CLIENTS when none.
// Called with clientEntryLock held.
int get_entry_idx(int handle)
{
    if (p_client_entry_table == nullptr || handle == 0) return SARN_VYX_MAX_CLIENTS;
    for (int i = 0; i < SARN_VYX_MAX_CLIENTS; i++) {
        if (p_client_entry_table[i].client_handle == handle) return i;
    }
    return SARN_VYX_MAX_CLIENTS;
}

// Looks a handle up under the reader lock. True and the stored object when
// the handle is in the table.
bool lookup_handle(int handle, sarn_vyx_obj_t **obj)
{
    pthread_rwlock_rdlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    const bool found = idx < SARN_VYX_MAX_CLIENTS;
    if (found) *obj = p_client_entry_table[idx].p_qid_obj;
    pthread_rwlock_unlock(&clientEntryLock);
    return found;
}

void remove_handle(int handle)
{
    pthread_rwlock_wrlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    if (idx < SARN_VYX_MAX_CLIENTS) {
        p_client_entry_table[idx].client_handle = 0;
        p_client_entry_table[idx].p_qid_obj = nullptr;
        p_client_entry_table[idx].closing = 0;
        pthread_mutex_lock(&callsLock);
        p_client_entry_table[idx].no_calls = 0;
        pthread_mutex_unlock(&callsLock);
    }
    pthread_rwlock_unlock(&clientEntryLock);
}

// Looks a handle up for an invocation and counts the invocation on its entry:
// the entry (it stays in the table until the invocation has left, see
// release_after_calls) and its object; null when the handle is not open or
// its object is being released.
client_info_t *enter_call(int handle, sarn_vyx_obj_t **obj)
{
    client_info_t *entry = nullptr;
    pthread_rwlock_rdlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    if (idx < SARN_VYX_MAX_CLIENTS) {
        pthread_mutex_lock(&callsLock);
        if (!p_client_entry_table[idx].no_calls) {
            entry = &p_client_entry_table[idx];
            entry->calls++;
            *obj = entry->p_qid_obj;
        }
        pthread_mutex_unlock(&callsLock);
    }
    pthread_rwlock_unlock(&clientEntryLock);
    return entry;
}

void leave_call(client_info_t *entry)
{
    pthread_mutex_lock(&callsLock);
    if (--entry->calls == 0 && entry->no_calls) pthread_cond_broadcast(&callsDone);
    pthread_mutex_unlock(&callsLock);
}

void leave_cancelled_call(void *entry) { leave_call(static_cast<client_info_t *>(entry)); }

// The close of `handle` releases its object: refuses new invocations and
// waits for those under way to return. False when the handle is not open.
bool stop_calls(int handle)
{
    client_info_t *entry = nullptr;
    pthread_rwlock_rdlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    if (idx < SARN_VYX_MAX_CLIENTS) entry = &p_client_entry_table[idx];
    pthread_rwlock_unlock(&clientEntryLock);
    if (entry == nullptr) return false;
    // The entry stays in place: only this close removes it.
    pthread_mutex_lock(&callsLock);
    entry->no_calls = 1;
    while (entry->calls != 0) pthread_cond_wait(&callsDone, &callsLock);
    pthread_mutex_unlock(&callsLock);
    return true;
}

enum class CloseStart { not_open, started, already_closing };

// Marks the handle's entry as being closed and gives its object.
CloseStart begin_close(int handle, sarn_vyx_obj_t **obj)
{
    pthread_rwlock_wrlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    CloseStart r = CloseStart::not_open;
    if (idx < SARN_VYX_MAX_CLIENTS) {
        client_info_t &e = p_client_entry_table[idx];
        r = e.closing ? CloseStart::already_closing : CloseStart::started;
        e.closing = 1;
        *obj = e.p_qid_obj;
    }
    pthread_rwlock_unlock(&clientEntryLock);
    return r;
}

// A close that failed: the handle stays open and may be closed again.
void abort_close(int handle)
{
    pthread_rwlock_wrlock(&clientEntryLock);
    const int idx = get_entry_idx(handle);
    if (idx < SARN_VYX_MAX_CLIENTS) p_client_entry_table[idx].closing = 0;
    pthread_rwlock_unlock(&clientEntryLock);
}

registered_driver_info_t *create_registered_driver_node(const char *name, sarn_vyx_obj_t *obj)
{
    auto *node = static_cast<registered_driver_info_t *>(malloc(sizeof(registered_driver_info_t)));
    if (node == nullptr) return nullptr;
    node->driver_name = name;
    node->p_qid_obj = obj;
    node->next = nullptr;
    return node;
}

// First registered device of that name, or null. Called with registryLock held.
registered_driver_info_t *get_registered_driver_node(const char *name)
{
    for (registered_driver_info_t *n = registered_driver_root; n != nullptr; n = n->next) {
        if (strcmp(n->driver_name, name) == 0) return n;
    }
    return nullptr;
}

sarn_vyx_obj_t *find_device(const char *path)
{
    pthread_mutex_lock(&registryLock);
    registered_driver_info_t *node = get_registered_driver_node(path);
    sarn_vyx_obj_t *obj = node != nullptr ? node->p_qid_obj : nullptr;
    pthread_mutex_unlock(&registryLock);
    return obj;
}

int call_invoke(sarn_vyx_obj_t *obj, int handle, uint32_t method)
{
    return obj->invoke(handle, obj, method, kNoArg, kNoArg, kNoArg, kNoArg, kNoArg, kNoArg,
                       kNoArg, kNoArg, kNoArg);
}

// First open: the handle table, the system-monitor stub device and the
// driver. The results of the two device start-ups are not checked: a driver
// whose start failed still has its device registered and answers for itself.
// Called with clientTableLock held.
bool framework_start(void)
{
    auto *table = static_cast<client_info_t *>(calloc(SARN_VYX_MAX_CLIENTS, sizeof(client_info_t)));
    if (table == nullptr) {
        sarn_vyx_log("ERROR: failed to allocate the client handle table");
        return false;
    }
    pthread_rwlock_wrlock(&clientEntryLock);
    p_client_entry_table = table;
    pthread_rwlock_unlock(&clientEntryLock);
    haldra_driver_init();
    kesu_vyx_init();
    return true;
}

// The last open handle is gone: stop the driver, forget its interrupt
// registrations and free the table. Called with clientTableLock held.
void framework_stop(void)
{
    kesu_vyx_deinit();
    sarn_interrupt_table_reset();
    pthread_rwlock_wrlock(&clientEntryLock);
    free(p_client_entry_table);
    p_client_entry_table = nullptr;
    pthread_rwlock_unlock(&clientEntryLock);
}

// One open handle fewer (a close that succeeded, or an open that failed).
// Called with clientTableLock held.
void drop_one_open(void)
{
    init_count--;
    if (init_count == 0) framework_stop();
}

}  // namespace

void sarn_vyx_log(const char *fmt, ...)
{
    // The message and its extra newline go out in one write, so that lines of
    // different threads never run into each other. Longer messages are cut.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof(line) - 2 ? (size_t)n : sizeof(line) - 2;
    line[len++] = '\n';
    fwrite(line, 1, len, stdout);
    fflush(stdout);
}

int sarn_vyx_devname_register(const char *name, sarn_vyx_obj_t *p_vyx_obj)
{
    if (name == nullptr || p_vyx_obj == nullptr || p_vyx_obj->invoke == nullptr ||
        p_vyx_obj->release == nullptr) {
        sarn_vyx_log("ERROR: name == NULL || p_vyx_obj == NULL || p_vyx_obj->invoke == NULL || "
                     "p_vyx_obj->release == NULL!");
        return -1;
    }
    pthread_mutex_lock(&registryLock);
    if (get_registered_driver_node(name) != nullptr) {
        // The first registration of a name stays in force.
        pthread_mutex_unlock(&registryLock);
        return 0;
    }
    registered_driver_info_t *node = create_registered_driver_node(name, p_vyx_obj);
    if (node == nullptr) {
        pthread_mutex_unlock(&registryLock);
        sarn_vyx_log("ERROR: failed to allocate memory for registered_driver_info_t.");
        return -1;
    }
    registered_driver_info_t **tail = &registered_driver_root;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    pthread_mutex_unlock(&registryLock);
    return 0;
}

int sarn_vyx_open(const char *path)
{
    if (path == nullptr) return -1;
    pthread_mutex_lock(&clientTableLock);
    if (init_count == 0 && !framework_start()) {
        pthread_mutex_unlock(&clientTableLock);
        return -1;
    }
    init_count++;

    int result = -1;
    sarn_vyx_obj_t *device = find_device(path);
    if (device == nullptr) {
        sarn_vyx_log("ERROR: Driver %s is not registered!\n", path);
    } else {
        const int handle = client_handle_global;
        sarn_vyx_obj_t *unused;
        const bool was_present = lookup_handle(handle, &unused);
        const int rc = call_invoke(device, handle, SARN_VYX_METHOD_OPEN);
        if (rc < 0) {
            sarn_vyx_log("ERROR: Failed to open driver %s\n", path);
            // A device that entered the handle before failing must not leave
            // it behind.
            if (!was_present) remove_handle(handle);
        } else {
            result = handle;
            client_handle_global++;
        }
    }
    // A failed open holds no handle, so it does not count as open.
    if (result < 0) drop_one_open();
    pthread_mutex_unlock(&clientTableLock);
    return result;
}

int sarn_vyx_close(int handle)
{
    pthread_mutex_lock(&clientTableLock);
    sarn_vyx_obj_t *obj = nullptr;
    const CloseStart start = begin_close(handle, &obj);
    if (start == CloseStart::not_open) {
        // No table, or a handle that is not open.
        pthread_mutex_unlock(&clientTableLock);
        return 0;
    }
    if (start == CloseStart::already_closing) {
        pthread_mutex_unlock(&clientTableLock);
        sarn_vyx_log("ERROR: handle %d is already being closed", handle);
        return -1;
    }
    sarn_vyx_signal_group_destroy(handle);
    pthread_mutex_unlock(&clientTableLock);

    int rc;
    if (obj == nullptr || obj->invoke == nullptr) {
        sarn_vyx_log("ERROR: qid obj is invalid");
        rc = -1;
    } else {
        rc = call_invoke(obj, handle, SARN_VYX_METHOD_CLOSE);
    }

    pthread_mutex_lock(&clientTableLock);
    // A close that failed leaves the handle open (and counted).
    if (rc == 0) {
        remove_handle(handle);
        drop_one_open();
    } else {
        abort_close(handle);
    }
    pthread_mutex_unlock(&clientTableLock);
    return rc;
}

int sarn_vyx_handle_invoke_impl(int n, int handle, uint32_t method, ...)
{
    if (n < 2 || n > 2 + SARN_VYX_MAX_ARGS) {
        sarn_vyx_log("ERROR: invalid invocation argument count %d", n);
        return -1;
    }
    sarn_vyx_arg_t a[SARN_VYX_MAX_ARGS];
    for (auto &w : a) w.num = 0;
    va_list ap;
    va_start(ap, method);
    for (int i = 0; i < n - 2; i++) a[i].num = va_arg(ap, uintptr_t);
    va_end(ap);

    sarn_vyx_obj_t *obj = nullptr;
    client_info_t *entry = enter_call(handle, &obj);
    if (entry == nullptr) return -1;
    int rc = -1;
    // A caller cancelled inside the invocation (in a wait of a synchronous
    // EXECUTE, say) leaves it too, or the handle could never be closed.
    pthread_cleanup_push(leave_cancelled_call, entry);
    if (obj != nullptr && obj->invoke != nullptr)
        rc = obj->invoke(handle, obj, method, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    pthread_cleanup_pop(0);
    leave_call(entry);
    return rc;
}

int sarn_vyx_handle_create_from_obj_t(int handle, sarn_vyx_obj_t *obj)
{
    if (obj == nullptr || handle <= 0) return -1;
    pthread_rwlock_wrlock(&clientEntryLock);
    if (p_client_entry_table == nullptr) {
        pthread_rwlock_unlock(&clientEntryLock);
        sarn_vyx_log("ERROR: no device is open");
        return -1;
    }
    const int idx = get_empty_entry_idx();
    if (idx == SARN_VYX_MAX_CLIENTS) {
        pthread_rwlock_unlock(&clientEntryLock);
        sarn_vyx_log("ERROR: Reached maximum number of driver clients!");
        return -1;
    }
    if (get_entry_idx(handle) != SARN_VYX_MAX_CLIENTS) {
        pthread_rwlock_unlock(&clientEntryLock);
        sarn_vyx_log("ERROR: Handle already exists!");
        return -1;
    }
    p_client_entry_table[idx].client_handle = handle;
    p_client_entry_table[idx].p_qid_obj = obj;
    pthread_rwlock_unlock(&clientEntryLock);
    return 0;
}

int sarn_vyx_method_default(int handle, sarn_vyx_obj_t *, uint32_t method, sarn_vyx_arg_t,
                            sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                            sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t)
{
    if (method != SARN_VYX_METHOD_CLOSE) return 0;
    sarn_vyx_obj_t *stored = nullptr;
    if (!lookup_handle(handle, &stored)) return -1;
    if (stored == nullptr) {
        sarn_vyx_log("ERROR: qid obj is invalid");
        return -1;
    }
    if (!stop_calls(handle)) return -1;
    if (stored->release != nullptr) stored->release(stored);
    return 0;
}
