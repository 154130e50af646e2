// Device-invocation framework of the emulated real-time OS.
//
// A device registers a name with its device object; clients open the name,
// get a handle (numbered from 101, never reused) and invoke numbered methods
// on it with up to nine pointer-sized argument words. The first open starts
// the driver and the close of the last open handle stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum {
    SARN_VYX_METHOD_OPEN = 2,
    SARN_VYX_METHOD_CLOSE = 3,
    SARN_VYX_MAX_CLIENTS = 100,     // entries of the handle table
    SARN_VYX_FIRST_HANDLE = 101,    // the first handle number handed out
    SARN_VYX_MAX_ARGS = 9,          // argument words of one invocation
};

// One argument word: a pointer or a value, always pointer-sized.
typedef union sarn_vyx_arg_t {
    void *ptr;
    uintptr_t num;
} sarn_vyx_arg_t;

static_assert(sizeof(sarn_vyx_arg_t) == sizeof(void *), "argument words are pointer-sized");

struct sarn_vyx_obj_t;

typedef int (*sarn_vyx_invoke_func_t)(int handle, sarn_vyx_obj_t *obj, uint32_t method,
                                      sarn_vyx_arg_t a1, sarn_vyx_arg_t a2, sarn_vyx_arg_t a3,
                                      sarn_vyx_arg_t a4, sarn_vyx_arg_t a5, sarn_vyx_arg_t a6,
                                      sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);
typedef void (*sarn_vyx_release_func_t)(sarn_vyx_obj_t *obj);

// The device object that every device and every open client embeds (first).
typedef struct sarn_vyx_obj_t {
    sarn_vyx_invoke_func_t invoke;
    int refcnt;
    sarn_vyx_release_func_t release;
} sarn_vyx_obj_t, vyxobj;

// One entry of the handle table; free when client_handle is 0.
typedef struct client_info_t {
    int32_t client_handle;
    sarn_vyx_obj_t *p_qid_obj;
    uint8_t closing;  // a close of this handle is under way
    uint8_t no_calls;  // the close releases the object: no invocation may enter
    uint32_t calls;    // invocations under way on this handle
} client_info_t;

// A callback and its argument, run by sarn_vyx_cb_invoke_async/_sync.
typedef struct sarn_cb_data_t {
    void (*cb_func)(void *arg);
    void *cb_arg;
} sarn_cb_data_t;

// ---- Registry, open, close, invoke ----

// Adds a device at the end of the registry. The name is not copied and must
// outlive the process (a string literal). A name registered twice keeps its
// first object. 0, or -1 for a null name or an object without invoke or release.
int sarn_vyx_devname_register(const char *name, sarn_vyx_obj_t *p_vyx_obj);

// Opens a registered device: the new handle (101 upward), or -1.
int sarn_vyx_open(const char *path);

// Closes a handle through its object's invoke (method 3). Returns that result;
// 0 when no handle is open or the handle is unknown. A close that fails leaves
// the handle open.
int sarn_vyx_close(int handle);

// Invokes `method` on the object of `handle`. `n` is 2 plus the number of
// argument words that follow (at most 11); each word must be a uintptr_t
// (sarn_vyx_handle_invoke below converts). Missing words are passed as 0.
// -1 for an unknown handle.
int sarn_vyx_handle_invoke_impl(int n, int handle, uint32_t method, ...);

// Enters {handle, object} into the first free entry of the handle table
// (called by a device's open method). 0, or -1 (null object, no open table,
// table full, handle already present).
int sarn_vyx_handle_create_from_obj_t(int handle, sarn_vyx_obj_t *obj);

// Default method handler for devices: method 3 (close) calls the release
// function of the object stored for the handle; every method gives 0, except
// a close of an unknown handle or of an entry without object (-1). Before the
// release, invocations of the handle are refused (-1) and the close waits
// for those under way to return: an invocation never reaches an object that
// was released (or given to a later client).
int sarn_vyx_method_default(int handle, sarn_vyx_obj_t *obj, uint32_t method,
                            sarn_vyx_arg_t a1, sarn_vyx_arg_t a2, sarn_vyx_arg_t a3,
                            sarn_vyx_arg_t a4, sarn_vyx_arg_t a5, sarn_vyx_arg_t a6,
                            sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);

// ---- Copies between "user" and driver memory (one address space) ----

// Plain memory copies: 0, or -1 when a pointer is null and the length is not 0.
int sarn_vyx_copy_to_user(int handle, void *dst, const void *src, size_t len);
int sarn_vyx_copy_from_user(int handle, void *dst, const void *src, size_t len);

// A zeroed heap copy of `buf` in *out_copy (0); a null out_copy does nothing
// (0); a null buffer or no memory gives 1. `perms` is ignored.
int sarn_vyx_buffer_lock2(int handle, void *buf, size_t len, uint32_t perms, void **out_copy);

// Copies `copy` back into `buf` and frees it: 0, or 1 for a null buffer.
int sarn_vyx_buffer_unlock(int handle, void *buf, size_t len, void *copy);

// Always 0.
int brisco_get_process_client_handle(void);

// ---- Callbacks ----

// Runs cb->cb_func(cb->cb_arg) on a new thread, created detached (the record
// is copied first, so it need not outlive the call). 0, or -1 when no thread
// could be started: then the callback does not run.
int sarn_vyx_cb_invoke_async(int handle, const sarn_cb_data_t *cb);

// Runs cb->cb_func(cb->cb_arg) on the caller's thread: 0.
int sarn_vyx_cb_invoke_sync(int handle, const sarn_cb_data_t *cb);

// ---- Signal groups (binary event signals of a client) ----

int sarn_vyx_signal_group_create(int client_handle, int *local_handle, int *remote_handle);
int sarn_vyx_signal_group_destroy(int client_handle);
int sarn_vyx_signal_create(int group_handle, int *local_handle, int *remote_handle);
int sarn_vyx_signal_set(int signal_handle);
int sarn_vyx_signal_wait(int signal_handle);
int sarn_vyx_signal_clear(int signal_handle);
int sarn_vyx_signal_poll(int signal_handle);
// Diagnostics: the threads registered as waiting for the signal (they cannot
// return before a set) and the wake-ups posted but not yet taken by a waiter.
// 0, or -1 for an unknown handle.
int sarn_vyx_signal_counts(int signal_handle, uint32_t *num_waiting, int *wakeups_pending);

// ---- Provided by the accelerator driver ----
//
// The framework calls these under its client-table lock: the first open calls
// haldra_driver_init (registers the system-monitor stub device) and then
// kesu_vyx_init (registers "/dev/kesu" and starts the driver); when the number
// of open handles returns to 0 (the last close, or a first open that failed)
// it calls kesu_vyx_deinit, which must cope with a start that failed.

void haldra_driver_init(void);
int kesu_vyx_init(void);
void kesu_vyx_deinit(void);

// ---- Typed invocation ----

inline uintptr_t sarn_vyx_word(sarn_vyx_arg_t a) { return a.num; }
inline uintptr_t sarn_vyx_word(std::nullptr_t) { return 0; }
template <class T>
inline uintptr_t sarn_vyx_word(T *p) { return reinterpret_cast<uintptr_t>(p); }
template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
inline uintptr_t sarn_vyx_word(T v) { return static_cast<uintptr_t>(v); }

// Invokes `method` on `handle` with the given arguments, each turned into one
// pointer-sized word (pointers unchanged, integers widened, signed ones with
// their sign), so a value and a pointer never truncate each other.
template <class... Args>
    requires(sizeof...(Args) <= SARN_VYX_MAX_ARGS)
inline int sarn_vyx_handle_invoke(int handle, uint32_t method, Args... args)
{
    return sarn_vyx_handle_invoke_impl(static_cast<int>(2 + sizeof...(Args)), handle, method,
                                       sarn_vyx_word(args)...);
}
