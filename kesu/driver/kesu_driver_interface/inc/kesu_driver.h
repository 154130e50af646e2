// Operations of the driver's parts on the driver context, grouped by the file
// that implements them. Private to the driver (the client library and the
// platform glue do not call these, except where noted).
#pragma once

#include <cstdint>

#include "kesu_driver_context.h"

// One line of the driver on standard output (text, then a newline unless the
// text ends with one).
void kesu_driver_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Check and return in one statement: when `cond` does not hold, logs one line
// through kesu_driver_log with printf's arguments and returns `code` from the
// calling function. The message's arguments are evaluated only on failure.
#define KESU_DRIVER_ENSURE(cond, code, ...) \
    do {                                    \
        if (!(cond)) {                      \
            kesu_driver_log(__VA_ARGS__);   \
            return (code);                  \
        }                                   \
    } while (0)

// ---- Start and stop (kesu_driver_init) ----
int kesu_init_driver(void);
void kesu_driver_stop(void);
// True from a start that succeeded until the stop; no client opens otherwise.
bool kesu_driver_is_running(void);

// ---- Invocation entry (kesu_driver_vyx_island, kesu_driver_vyx) ----

typedef struct kesu_driver_api_func_param_t {
    int32_t clientHandle;
    kesu_driver_client_context *pContext;
    const struct kesu_driver_api *driverApi;
    uintptr_t args[3];
} kesu_driver_api_func_param_t;

typedef kesu_sts_t (*kesu_driver_api_func_t)(kesu_driver_api_func_param_t *param);

typedef struct kesu_driver_api {
    kesu_driver_api_func_t ioctl[KESU_IOCTL_COUNT];
    kesu_driver_api_func_t ioctl_target_get[KESU_IOCTL_TARGET_GET_COUNT];
    kesu_driver_api_func_t ioctl_target_set[KESU_IOCTL_TARGET_SET_COUNT];
} kesu_driver_api;

// GET and SET of a table: the handler of the target (a1) in the table of the
// call; a target outside the table or an empty slot answers 9.
kesu_sts_t kesu_driver_dispatch_get(kesu_driver_api_func_param_t *p);
kesu_sts_t kesu_driver_dispatch_set(kesu_driver_api_func_param_t *p);

extern const kesu_driver_api driverIslandApi_1_0;
extern const kesu_driver_api driverNonIslandApi_1_0;

int kesu_vyx_invocation_island(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                               sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5,
                               sarn_vyx_arg_t a6, sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);
int kesu_vyx_invocation_non_island(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                                   sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4,
                                   sarn_vyx_arg_t a5, sarn_vyx_arg_t a6, sarn_vyx_arg_t a7,
                                   sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);
void kesu_vyx_client_deinit(sarn_vyx_obj_t *obj);

// ---- Client contexts (kesu_driver_client, kesu_driver_client_secure) ----
kesu_driver_client_context *kesu_client_context_get(void);
void kesu_client_context_put(kesu_driver_client_context *c);
kesu_sts_t kesu_client_context_init(kesu_driver_client_context *c, int32_t handle);
void kesu_client_context_deinit(kesu_driver_client_context *c);
kesu_sts_t kesu_client_context_update(kesu_driver_client_context *c, kesu_client_info_set_t *user_info);
kesu_sts_t kesu_client_add_to_priority_list(kesu_driver_client_context *c);
kesu_sts_t kesu_client_remove_from_priority_list(kesu_driver_client_context *c);
kesu_sts_t kesu_client_set_offline_vote_data(kesu_driver_client_context *c, const offline_vote_data_t *user);
kesu_sts_t kesu_client_set_programmable_lut_data(kesu_driver_client_context *c,
                                                 const kesu_programmable_lut_data_t *lut);
kesu_sts_t kesu_client_set_core_sb_size(kesu_driver_client_context *c, uint32_t size_kb);
kesu_sts_t kesu_client_commit(kesu_driver_client_context *c);
kesu_sts_t kesu_client_uncommit(kesu_driver_client_context *c);
kesu_sts_t kesu_client_context_get_vote_info(kesu_driver_client_context *c, uint32_t *khz);
void kesu_client_disable(kesu_driver_client_context *c);
uint32_t kesu_client_get_secure_mode(kesu_driver_client_context *c);
// The priority value the driver gives the calling thread (255 minus its priority).
uint32_t kesu_client_thread_priority(void);

// ---- Votes (kesu_driver_vote) ----

inline constexpr uint32_t KESU_NUM_CLK_LEVELS = 5;
inline constexpr uint32_t KESU_CLK_KHZ_TABLE[KESU_NUM_CLK_LEVELS] = {307200, 441600, 537600, 652800, 806400};
inline constexpr uint32_t KESU_CORE_CLK_LIMIT_KHZ = 806400;
inline constexpr uint32_t KESU_TOTAL_CLK_LIMIT_KHZ = 1612800;

kesu_sts_t kesu_vote_commit_client(kesu_driver_client_context *c, uint32_t commit);
kesu_sts_t kesu_vote_update_offline(kesu_driver_client_context *c, kesu_derva_core_votes_t *totals,
                                    const uint32_t bu_percent[KESU_OFFLINE_CLOCK_MEM_COUNT]);
void kesu_vote_update(kesu_derva_vote_t *votes, const kesu_derva_vote_t *other, uint32_t add);
uint32_t kesu_vote_update_client(kesu_driver_client_context *c, const kesu_derva_vote_t *votes, uint32_t add);
kesu_sts_t kesu_vote_commit_core(uint32_t core, const kesu_derva_vote_t *vote);
// What a core commit asks of the power manager: the clock in Hz of the level
// chosen for the (performance-adjusted) clock vote, and the DDR bandwidth in
// bytes per second (kbps x 1000, computed in 64 bits and saturated).
void kesu_vote_core_request(const kesu_derva_vote_t *vote, uint32_t *clk_hz, uint32_t *ddr_bw);
void kesu_vote_get_bus_util_percent(uint32_t percent[KESU_OFFLINE_CLOCK_MEM_COUNT]);
kesu_sts_t kesu_vote_get_bus_util_percent_per_mem(uint32_t *percent, uint32_t add_bw_kbps, uint32_t mem_type);
kesu_sts_t kesu_vote_kolt_register(void);
kesu_sts_t kesu_vote_kolt_deregister(void);
kesu_sts_t kesu_vote_kolt_client_register(void);

// ---- Low-power bookkeeping (kesu_driver_lpm_island) ----
void kesu_lpm_tcm_vote(void);
void kesu_lpm_tcm_devote(void);
uint32_t kesu_lpm_tcm_vote_count(void);
kesu_sts_t kesu_lpm_init_register_sleep_drv(void);
kesu_sts_t kesu_lpm_init_register_gux(void);
int kesu_lpm_island_notification_cb(int state);

// ---- Profiling (kesu_driver_profiling_island) ----
void kesu_profiling_job_start(kesu_job_t *job, kesu_sw_profiling_mode_t mode);
void kesu_profiling_job_end(kesu_job_t *job, kesu_sw_profiling_mode_t mode);
void kesu_profiling_copy_job_info(kesu_job_t *job);
void kesu_profiling_set_job_debug_ptr(kesu_job_t *job, const kesu_cmd_execute_job_info_t *info);
kesu_sts_t kesu_profiling_coproc_enable(void);
kesu_sts_t kesu_profiling_coproc_disable(void);
kesu_sts_t kesu_profiling_set_coproc_data(kesu_driver_client_context *c, const kesu_job_coproc_profile_info_t *user);

// ---- Scheduler services (kesu_driver_scheduler_common_island, kesu_driver_sw_scheduler_island) ----
kesu_sts_t kesu_sched_get_clk_info(kesu_clock_info_t *info);
kesu_sts_t kesu_sched_set_kade_enable_state(uint32_t enable);
kesu_sts_t kesu_sched_core_power_on(uint32_t core);
kesu_sts_t kesu_sched_core_power_off(uint32_t core);
bool kesu_sched_is_core_power_on(uint32_t core);
kesu_sts_t kesu_sw_sched_set_cores_power(uint32_t enable);
kesu_sts_t kesu_sw_sched_set_power_mode(kesu_driver_client_context *c, uint32_t enable);
kesu_sts_t kesu_sw_sched_client_init(kesu_driver_client_context *c);
void kesu_sw_sched_client_deinit(kesu_driver_client_context *c);
void kesu_sw_sched_init_early(void);
kesu_sts_t kesu_sw_sched_driver_execute_job(kesu_driver_client_context *c, const kesu_cmd_execute_t *user_cmd,
                                            uint32_t async);
kesu_sts_t kesu_sched_get_job_to_execute(kesu_driver_client_context *c, const kesu_cmd_execute_job_info_t *info,
                                         kesu_async_data_t *async_data, kesu_job_t **out_job);
// The same for a job of an asynchronous command of several records, which
// joins the command's group (null: none).
kesu_sts_t kesu_sched_get_job_to_execute_in_group(kesu_driver_client_context *c,
                                                  const kesu_cmd_execute_job_info_t *info,
                                                  kesu_async_data_t *async_data, kesu_async_group *group,
                                                  kesu_job_t **out_job);
kesu_sts_t kesu_sched_handle_job_complete(kesu_job_t *job, uint32_t status);
void kesu_sched_return_job_after_execute(kesu_job_t *job);
void kesu_sw_sched_handle_sync_job_done(kesu_job_t *job);
// The client whose asynchronous callback the calling thread runs, or null.
kesu_driver_client_context *kesu_sched_callback_client(void);
void kesu_sched_increment_hw_job_count(void);
// Starts the worker thread ("kesu_driver"): 0, or 1.
kesu_sts_t kesu_init_driver_thread(void);
// Stops the worker thread after its current pass and joins it.
void kesu_deinit_driver_thread(void);
// Starts the callback thread, which runs the callbacks that could not get a
// thread of their own: 0, or 1 (its signal, queue or thread failed).
kesu_sts_t kesu_init_callback_thread(void);
// Runs what the callback thread still has queued, stops it and joins it.
void kesu_deinit_callback_thread(void);
void kesu_sched_log_driver_data_fatal_err(void);
void kesu_sched_log_job_data_fatal_err(const kesu_job_t *job);
void kesu_sched_log_cores_cfg_data(void);
void kesu_sched_update_cores_hw_debug_ctrl(uint32_t enable_mask, uint32_t disable_mask, uint32_t core);

// ---- Job queues (kesu_driver_job_queue_island) ----
kesu_sts_t kesu_job_queue_init(kesu_job_queue_t *q, uint8_t is_priority, uint32_t signal_mask);
void kesu_job_queue_deinit(kesu_job_queue_t *q);
void kesu_job_queue_enqueue(kesu_job_queue_t *q, kesu_job_t *job);
kesu_job_t *kesu_job_queue_dequeue(kesu_job_queue_t *q);
kesu_job_t *kesu_job_queue_peek(kesu_job_queue_t *q);
uint8_t kesu_job_queue_get_num_enqueued(kesu_job_queue_t *q);
// Puts a job back at the head of the queue (no signal).
void kesu_job_queue_push_front(kesu_job_queue_t *q, kesu_job_t *job);
void kesu_job_queue_force_set_signal(kesu_job_queue_t *q);
void kesu_job_queue_force_clear_signal(kesu_job_queue_t *q);

// ---- Utilities (kesu_driver_utils_island) ----
uint32_t safe_addition_uint32(uint32_t a, uint32_t b);
uint32_t safe_subtraction_uint32(uint32_t a, uint32_t b);
void kesu_usleep(uint32_t microseconds);
size_t kesu_memscpy(void *dst, size_t dst_size, const void *src, size_t size);

// Register offsets of a core's window used by these parts.
enum : uint32_t {
    KESU_REG_HW_VERSION = 0x0,
    KESU_REG_CORE_ID = 0x4,
    KESU_REG_SUBSYS_CFG = 0x8,
    KESU_REG_INTR_EN = 0x1000,
    KESU_REG_INTR_STATUS = 0x1004,
    KESU_REG_INTR_CLEAR = 0x100C,
    KESU_REG_QUEUE_ALLOC = 0x4024,
    KESU_REG_LUT_ADDR_0 = 0x4060,    // table n: 0x4060 + 8n
    KESU_REG_LUT_ACCESS_0 = 0x4064,  // table n: 0x4064 + 8n
    KESU_REG_LUT_STATUS_CLR = 0x4084,
    KESU_REG_SCRATCH_BUF_CTL = 0x4088,
    KESU_REG_SCRATCH_BUF_ADDR = 0x408C,
    KESU_REG_HW_DEBUG_CTRL = 0x8004,
    KESU_REG_CFG_DATA_0 = 0x8018,  // word n: 0x8018 + 4n, n < 32
    // Job slot j: 0x4000 + 0x1000 j plus these.
    KESU_REG_JOB_SLOT_BASE = 0x4000,
    KESU_REG_JOB_SLOT_STRIDE = 0x1000,
    KESU_REG_JOB_CTRL = 0x00,
    KESU_REG_JOB_GO = 0x04,
    KESU_REG_JOB_PRIORITY = 0x08,
    KESU_REG_JOB_CFG_ADDR = 0x14,
    KESU_REG_JOB_CFG_ACCESS_ID = 0x18,
    // INTR_STATUS: slot j done (bit j), slot j failed (bit 12 + j), a node failed.
    KESU_INTR_SLOT_FAIL_SHIFT = 12,
    KESU_INTR_NODE_FAIL = 0x80,
    KESU_INTR_EN_VALUE = 0x5E0,
};

// ---- Memory (kesu_driver_memory) ----
// Gives `core` a unified-buffer share of `size_kb` at `offset` bytes (0 KB
// switches the share off): 0.
kesu_sts_t kesu_mem_set_ubuf(uint32_t core, uint32_t size_kb, uint32_t offset);
