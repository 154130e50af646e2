// Results, invocation numbers and records that cross the interface of the
// device "/dev/kesu": the client library builds them, the driver copies them in
// and out byte for byte, and the HAL fills the job records.
//
// Records made only of values keep their byte layout exactly (proved below with
// static_assert on size and offsets); bit groups inside them are read and
// written through the small accessors here, never through C++ bit-fields.
// Records that carry addresses of host objects (job records, callbacks, the
// per-node chain) hold full-width pointers: on this 64-bit host each pointer is
// one 8-byte slot, and every size passed with such a record is its sizeof.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "sarn_vyx.h"

// ---- Results ---------------------------------------------------------------

// Signed, 32 bits: a call that the invocation framework refuses (an unknown
// or closed handle) answers -1, which the client library passes on unchanged.
typedef enum kesu_sts_t : int32_t {
    kesu_sts_success = 0,
    kesu_sts_failure = 1,
    kesu_sts_full = 2,
    kesu_sts_no_memory = 3,
    kesu_sts_invalid_value = 4,
    kesu_sts_invalid_size = 5,
    kesu_sts_invalid_state = 6,
    kesu_sts_retry = 7,
    kesu_sts_timeout = 8,
    kesu_sts_not_supported = 9,
} kesu_sts_t;

// ---- Invocation ------------------------------------------------------------

inline constexpr const char *KESU_DEVICE_PATH = "/dev/kesu";
inline constexpr uint32_t KESU_DRIVER_API_VER_1_0 = 0x10000;

typedef enum kesu_ioctl {
    KESU_GET = 256,
    KESU_SET = 257,
    KESU_COMMIT = 258,
    KESU_UNCOMMIT = 259,
    KESU_EXECUTE = 260,
    KESU_IOCTL_MAX = 261,
} kesu_ioctl;
inline constexpr uint32_t KESU_IOCTL_BASE = KESU_GET;
inline constexpr uint32_t KESU_IOCTL_COUNT = KESU_IOCTL_MAX - KESU_IOCTL_BASE;

typedef enum kesu_ioctl_targets_get {
    KESU_CORE_COUNT = 0,
    KESU_HW_SCH_INFO = 1,
    KESU_CORE_INFO = 2,
    KESU_BUS_UTILIZATION = 3,
    KESU_CORE_CYCLES_KHZ = 4,
    KESU_CLIENT_GET_INFO = 5,
    KESU_SCHEDULING_MODE = 6,
    KESU_CLOCK_INFO = 7,
    KESU_DRIVER_INFO = 8,
    KESU_SECURE_MODE = 9,
    KESU_DSP_ID = 10,
    KESU_IOCTL_TARGET_GET_COUNT = 12,
} kesu_ioctl_targets_get;

typedef enum kesu_ioctl_targets_set {
    KESU_PROGRAMMABLE_LUT_DATA = 0,
    KESU_CLIENT_SET_INFO = 1,
    KESU_POWER = 2,
    KESU_OFFLINE_VOTE_DATA = 3,
    KESU_JOB_COPROC_PROFILE_DATA = 4,
    KESU_TRANSLATE_CONFIG = 5,
    KESU_MODIFY_CONFIG = 6,
    KESU_CLIENT_DRIVER_API_VER = 7,
    KESU_CORE_SB_SIZE = 8,
    KESU_IOCTL_TARGET_SET_COUNT = 9,
} kesu_ioctl_targets_set;

typedef enum kesu_scheduling_mode_t {
    KESU_SCHEDULING_MODE_UNDEFINED = 0,
    KESU_SCHEDULING_MODE_HW = 1,
    KESU_SCHEDULING_MODE_SW = 2,
} kesu_scheduling_mode_t;

typedef enum kesu_secure_mode_t {
    KESU_SECURE_MODE_UNDEFINED = 0,
    KESU_SECURE_MODE_UNSECURE = 1,
    KESU_SECURE_MODE_SECURE = 2,
} kesu_secure_mode_t;

typedef enum kesu_client_priority_t {
    KESU_CLIENT_PRIORITY_HIGH = 0,
    KESU_CLIENT_PRIORITY_MEDIUM = 1,
    KESU_CLIENT_PRIORITY_LOW = 2,
    KESU_CLIENT_PRIORITY_VERY_LOW = 3,
    KESU_CLIENT_PRIORITY_COUNT = 4,
    KESU_CLIENT_PRIORITY_DEFAULT = 3,
} kesu_client_priority_t;

typedef enum offline_clock_mem_t {
    KESU_OFFLINE_CLOCK_MEM_DDR = 0,
    KESU_OFFLINE_CLOCK_MEM_TCM = 1,
    KESU_OFFLINE_CLOCK_MEM_COUNT = 2,
} offline_clock_mem_t;

// ---- Bit-group helpers -----------------------------------------------------

inline constexpr uint32_t kesu_bits_get(uint64_t word, unsigned pos, unsigned width)
{
    return (uint32_t)((word >> pos) & ((uint64_t{1} << width) - 1u));
}
template <class W>
inline void kesu_bits_set(W *word, unsigned pos, unsigned width, uint64_t value)
{
    const uint64_t mask = ((uint64_t{1} << width) - 1u) << pos;
    *word = (W)((((uint64_t)*word) & ~mask) | ((value << pos) & mask));
}

// ---- GET and SET records (values only; exact layouts) ---------------------

// DRIVER_INFO. flags: haldra_enabled bit 0, hw_prof_enabled bit 1, sched_mode bits 2-3.
typedef struct kesu_driver_info_t {
    uint32_t flags;
    uint32_t driverApiVerMin;
    uint32_t driverApiVerMax;
} kesu_driver_info_t;
static_assert(sizeof(kesu_driver_info_t) == 12);
static_assert(offsetof(kesu_driver_info_t, driverApiVerMin) == 4);
static_assert(offsetof(kesu_driver_info_t, driverApiVerMax) == 8);
inline uint32_t kesu_driver_info_haldra_enabled(const kesu_driver_info_t &r) { return kesu_bits_get(r.flags, 0, 1); }
inline uint32_t kesu_driver_info_hw_prof_enabled(const kesu_driver_info_t &r) { return kesu_bits_get(r.flags, 1, 1); }
inline uint32_t kesu_driver_info_sched_mode(const kesu_driver_info_t &r) { return kesu_bits_get(r.flags, 2, 2); }

// CORE_INFO: hw_version, then one 64-bit group of bits stored as two
// little-endian words: mac_count 0-15, core_index 16-17, sb_size_KB 18-27,
// act_tcm_size_KB 28-35, wgt_tcm_size_KB 36-43, out_tcm_size_KB 44-51,
// coreInfoReserved 52-63.
typedef struct kesu_core_info_t {
    uint32_t hw_version;
    uint32_t info[2];
} kesu_core_info_t;
static_assert(sizeof(kesu_core_info_t) == 12);
static_assert(offsetof(kesu_core_info_t, info) == 4);

enum kesu_core_info_field { KESU_CI_MAC_COUNT, KESU_CI_CORE_INDEX, KESU_CI_SB_SIZE_KB, KESU_CI_ACT_TCM_KB,
                            KESU_CI_WGT_TCM_KB, KESU_CI_OUT_TCM_KB, KESU_CI_RESERVED, KESU_CI_COUNT };
inline constexpr uint8_t kesu_core_info_pos[KESU_CI_COUNT] = {0, 16, 18, 28, 36, 44, 52};
inline constexpr uint8_t kesu_core_info_width[KESU_CI_COUNT] = {16, 2, 10, 8, 8, 8, 12};
inline uint32_t kesu_core_info_get(const kesu_core_info_t &r, kesu_core_info_field f)
{
    const uint64_t w = (uint64_t)r.info[0] | ((uint64_t)r.info[1] << 32);
    return kesu_bits_get(w, kesu_core_info_pos[f], kesu_core_info_width[f]);
}
inline void kesu_core_info_set(kesu_core_info_t *r, kesu_core_info_field f, uint32_t v)
{
    uint64_t w = (uint64_t)r->info[0] | ((uint64_t)r->info[1] << 32);
    kesu_bits_set(&w, kesu_core_info_pos[f], kesu_core_info_width[f], v);
    r->info[0] = (uint32_t)w;
    r->info[1] = (uint32_t)(w >> 32);
}

typedef struct kesu_clock_info_t {
    uint32_t core_clk_freq_hz;
    uint32_t pemra_clk_freq_hz;
    uint32_t hw_sched_clk_freq_hz;
    uint32_t ddr_freq_khz;
    uint32_t noc_clock_freq_hz[3];
} kesu_clock_info_t;
static_assert(sizeof(kesu_clock_info_t) == 28);
static_assert(offsetof(kesu_clock_info_t, ddr_freq_khz) == 12);
static_assert(offsetof(kesu_clock_info_t, noc_clock_freq_hz) == 16);

typedef struct bus_util_data_t {
    uint32_t mem_type;  // offline_clock_mem_t
    uint32_t bw_kbps;   // bandwidth to add
    uint32_t bu;        // percent, out
} bus_util_data_t;
static_assert(sizeof(bus_util_data_t) == 12);
static_assert(offsetof(bus_util_data_t, bw_kbps) == 4 && offsetof(bus_util_data_t, bu) == 8);

// CLIENT_SET_INFO. ftrt_ratio: bit 15 performance mode, bits 12-14 level,
// bits 0-11 ratio. flags: see the KESU_CIS_ bit positions.
typedef struct kesu_client_info_set_t {
    uint16_t frames_per_second;
    uint16_t ftrt_ratio;
    uint8_t priority;
    uint8_t unused;
    uint16_t flags;
} kesu_client_info_set_t;
static_assert(sizeof(kesu_client_info_set_t) == 8);
static_assert(offsetof(kesu_client_info_set_t, ftrt_ratio) == 2);
static_assert(offsetof(kesu_client_info_set_t, priority) == 4);
static_assert(offsetof(kesu_client_info_set_t, flags) == 6);
enum : uint16_t {
    KESU_CIS_NON_REALTIME_CLIENT = 1u << 0,
    KESU_CIS_DRV_PROFILE_EN = 1u << 1,
    KESU_CIS_CORE_SEL_SHIFT = 2,  // two bits
    KESU_CIS_CORE_AFFINITY = 1u << 4,
    KESU_CIS_HALDRA_ENABLED = 1u << 5,
    KESU_CIS_IS_ISLAND_CLIENT = 1u << 6,
    KESU_CIS_DEBUG_IS_SECURE = 1u << 7,
};
inline constexpr uint16_t kesu_ftrt_ratio_word(bool perf_mode, uint32_t level, uint32_t ratio)
{
    return (uint16_t)((perf_mode ? 0x8000u : 0u) | ((level & 7u) << 12) | (ratio & 0xFFFu));
}

typedef struct kesu_client_info_get_t {
    uint8_t clientId;
    uint8_t unused[3];
} kesu_client_info_get_t;
static_assert(sizeof(kesu_client_info_get_t) == 4);

typedef union kesu_hw_sch_info_t {
    struct {
        uint8_t step;
        uint8_t minor;
        uint8_t major;
        uint8_t reserved;
    } hwVersion;
    uint32_t regVal;
} kesu_hw_sch_info_t;
static_assert(sizeof(kesu_hw_sch_info_t) == 4);

typedef struct kesu_job_coproc_profile_info_t {
    uint32_t node_count[2];
    uint32_t total_node_done_cycle[2];
    uint32_t total_dma_rd_wait_cycle[2];
} kesu_job_coproc_profile_info_t;
static_assert(sizeof(kesu_job_coproc_profile_info_t) == 24);
static_assert(offsetof(kesu_job_coproc_profile_info_t, total_node_done_cycle) == 8);
static_assert(offsetof(kesu_job_coproc_profile_info_t, total_dma_rd_wait_cycle) == 16);

inline constexpr uint32_t KESU_BU_STEPS = 12;
inline constexpr uint8_t KESU_BU_STEP_UNUSED = 255;

// The bandwidth and clock a client needs per frame at each bus-utilisation step.
typedef struct offline_vote_data_t {
    uint8_t bus_util_steps[KESU_BU_STEPS];  // percent thresholds; 255 unused
    uint32_t cycles_khz[KESU_BU_STEPS][2];  // per step: core column 0 and 1
    uint32_t bw_kbps;
    uint32_t mem_type;  // offline_clock_mem_t
} offline_vote_data_t;
static_assert(sizeof(offline_vote_data_t) == 116);
static_assert(offsetof(offline_vote_data_t, cycles_khz) == 12);
static_assert(offsetof(offline_vote_data_t, bw_kbps) == 108);
static_assert(offsetof(offline_vote_data_t, mem_type) == 112);

// Driver times of a client's job, accumulated by the driver.
typedef struct kesu_job_debug_info_t {
    uint32_t exec_time_us_in_hw;
    uint32_t exec_time_us_in_drv;
} kesu_job_debug_info_t;
static_assert(sizeof(kesu_job_debug_info_t) == 8);

// ---- Records with host addresses (native pointers) -----------------------

// A look-up table to program: the table's host address and its id (0-3).
typedef struct kesu_programmable_lut_data_t {
    void *lutAddr;
    uint32_t lutId;
} kesu_programmable_lut_data_t;
static_assert(offsetof(kesu_programmable_lut_data_t, lutId) == sizeof(void *));

// Cache maintenance the node needs, 2 bits per buffer (bit 0 clean, bit 1
// invalidate): weight bits 0-1, input 2-3, output 4-5, hw_cfg 6-7.
typedef uint8_t kesu_cache_clean_t;

// The per-node record that the HAL keeps beside each node configuration; the
// chain of these gives the order of the nodes of one job. The buffer addresses
// are 32-bit accelerator addresses (0 = none).
typedef struct kesu_config_virt_addr_info_t {
    kesu_cache_clean_t flags;
    kesu_cache_clean_t init_flags;
    uint8_t config_repeat_cnt;
    uint8_t flags_copied;  // bit 0
    uint32_t outputAddr;
    uint32_t inputAddr;
    uint32_t weightAddr;
    uint32_t biasAddr;
    uint32_t batchNormParamAddr;
    uint32_t coprocWrAddr;
    uint32_t outputSize;
    uint32_t inputSize;
    uint32_t weightSize;
    Kesu_HW_Config_V6 *config_ptr;
    struct kesu_config_virt_addr_info_t *next_virt_addr_info_ptr;
} kesu_config_virt_addr_info_t;
typedef kesu_config_virt_addr_info_t kesu_config_virt_addr_info;
static_assert(offsetof(kesu_config_virt_addr_info_t, outputAddr) == 4);
static_assert(offsetof(kesu_config_virt_addr_info_t, coprocWrAddr) == 24);
static_assert(offsetof(kesu_config_virt_addr_info_t, config_ptr) == 40);

typedef enum kesu_job_translate_mode_t {
    Kesu_JOB_TRANSLATE_MODE_DEFAULT = 0,
    Kesu_JOB_TRANSLATE_MODE_FULL = 0,
    Kesu_JOB_TRANSLATE_MODE_PARTIAL = 1,
    Kesu_JOB_TRANSLATE_MODE_INVALID = 2,
} kesu_job_translate_mode_t;
// The HAL's spelling of the same modes.
inline constexpr uint32_t KESU_JOB_TRANSLATE_MODE_DEFAULT = Kesu_JOB_TRANSLATE_MODE_DEFAULT;
inline constexpr uint32_t KESU_JOB_TRANSLATE_MODE_PARTIAL = Kesu_JOB_TRANSLATE_MODE_PARTIAL;

typedef struct kesu_cmd_translate_config_t {
    kesu_config_virt_addr_info_t *virt_addr_info_head_ptr;
    uint32_t num_nodes;
    uint32_t kesu_job_translate_mode;     // kesu_job_translate_mode_t
    uint32_t kesu_config_head_phys_addr;  // out: first configuration's address / 16
    uint32_t job_id;                      // out
} kesu_cmd_translate_config_t;
static_assert(offsetof(kesu_cmd_translate_config_t, num_nodes) == 8);
static_assert(offsetof(kesu_cmd_translate_config_t, job_id) == 20);

typedef struct kesu_cmd_modify_config_t {
    Kesu_HW_Config_V6 *secure_config_ptr;
    int32_t input_delta;   // 16-byte units
    int32_t output_delta;  // 16-byte units
} kesu_cmd_modify_config_t;
static_assert(offsetof(kesu_cmd_modify_config_t, input_delta) == 8);

// Completion of an asynchronous job: the callback and its argument, and the
// job's result written by the driver before the callback runs. A command
// without a callback function is refused. The jobs of a command of several
// records share the record: its result, the OR of all their results, is
// written once the last of them has completed, and then each job's callback
// runs.
typedef struct kesu_async_data_t {
    sarn_cb_data_t cb_data;
    uint32_t exec_result;
} kesu_async_data_t;
static_assert(offsetof(kesu_async_data_t, exec_result) == 2 * sizeof(void *));

// sequencer_cfg bits (the node configuration's sequencer byte).
enum : uint8_t {
    KESU_SEQ_GATE = 1u << 0,
    KESU_SEQ_SYNC = 1u << 1,
    KESU_SEQ_AFFINITY = 1u << 2,
    KESU_SEQ_CORESEL_SHIFT = 3,  // two bits
    KESU_SEQ_CORE_RESERVED_SHIFT = 5,
    KESU_SEQ_FULL_OFFLOAD = 1u << 7,
};

typedef struct kesu_cmd_execute_job_info_private_t {
    uint32_t job_id;  // node id of the job's last node
    uint8_t sequencer_cfg;
    uint8_t spare[3];
} kesu_cmd_execute_job_info_private_t;
static_assert(sizeof(kesu_cmd_execute_job_info_private_t) == 8);

// One job of an EXECUTE command; jobs are chained through next_job_info.
typedef struct kesu_cmd_execute_job_info_t {
    uint32_t opCount;
    uint32_t kesu_config_head_phys_addr;  // first configuration's address / 16
    kesu_config_virt_addr_info_t *virt_addr_info_head_ptr;
    kesu_job_debug_info_t *job_debug_info_ptr;
    struct kesu_cmd_execute_job_info_t *next_job_info;
    kesu_cmd_execute_job_info_private_t job_info_private;
} kesu_cmd_execute_job_info_t;
typedef kesu_cmd_execute_job_info_t kesu_cmd_execute_job_info;
static_assert(offsetof(kesu_cmd_execute_job_info_t, kesu_config_head_phys_addr) == 4);
static_assert(offsetof(kesu_cmd_execute_job_info_t, virt_addr_info_head_ptr) == 8);
static_assert(offsetof(kesu_cmd_execute_job_info_t, job_info_private) == 8 + 3 * sizeof(void *));

typedef struct kesu_cmd_execute_async_job_info_t {
    kesu_async_data_t *async_data_ptr;
    kesu_cmd_execute_job_info_t *job_info;
} kesu_cmd_execute_async_job_info_t;

// The EXECUTE command: the first job record (synchronous) or the asynchronous
// data and the first job record.
typedef union kesu_cmd_execute_t {
    kesu_cmd_execute_job_info_t *sync_job_info;
    kesu_cmd_execute_async_job_info_t async_job_info;
} kesu_cmd_execute_t;
typedef kesu_cmd_execute_t kesu_cmd_execute;
static_assert(sizeof(kesu_cmd_execute_t) == 2 * sizeof(void *));
// The size passed with EXECUTE.
inline constexpr uint32_t KESU_CMD_EXECUTE_SIZE = sizeof(kesu_cmd_execute_t);

// A chain of cache operations. flags: bit 0 flush, bit 1 invalidate, bit 2
// validate only (ignored).
typedef struct kesu_cmd_cache_op_t {
    struct kesu_cmd_cache_op_t *p_next;
    uint8_t *va;
    uint32_t size;
    uint32_t flags;
} kesu_cmd_cache_op_t;
static_assert(offsetof(kesu_cmd_cache_op_t, size) == 2 * sizeof(void *));
