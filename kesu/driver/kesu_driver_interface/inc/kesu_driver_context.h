// The driver's context: the one static record behind "/dev/kesu", with its two
// simulated cores, the pool of jobs, the pool of client contexts and their four
// priority lists, the vote totals and the profiling figures. Every part of the
// driver (invocation entry, client contexts, votes, scheduler, worker thread,
// platform glue) works on this record.
//
// These records live only in the driver's memory: natural layout, full-width
// pointers, sized with sizeof.
#pragma once

#include <cstdint>

#include "kesu_driver_types.h"
#include "sarn_os.h"
#include "sarn_signal.h"
#include "sarn_vyx.h"

enum {
    KESU_NUM_CORES = 2,
    KESU_NUM_JOB_SLOTS = 4,
    KESU_MAX_JOBS = 64,
    KESU_MAX_CLIENTS = 32,
    KESU_MAX_JOBS_IN_HW = KESU_NUM_CORES * KESU_NUM_JOB_SLOTS,
    KESU_NUM_LUTS = 4,
    KESU_NUM_NOC_CLOCKS = 3,
};

// ---- Votes ----

typedef struct kesu_derva_vote_t {
    uint32_t ddr_bw_kbps;
    uint32_t tcm_bw_kbps;
    uint32_t pemra_ddr_bw_kbps;
    uint32_t ml_clock_vote_khz;
    uint32_t kpps;  // 1 marks the vote in use
} kesu_derva_vote_t;

typedef enum kesu_vote_state_t {
    kesu_vote_state_idle = 0,
    kesu_vote_state_staging = 1,
    kesu_vote_state_committed = 2,
} kesu_vote_state_t;

// Vote slots: 0 core 0, 1 core 1, 2 either core.
enum { KESU_VOTE_SLOT_CORE0 = 0, KESU_VOTE_SLOT_CORE1 = 1, KESU_VOTE_SLOT_ANY = 2, KESU_NUM_VOTE_SLOTS = 3 };

typedef struct kesu_derva_core_votes_t {
    kesu_derva_vote_t votes[KESU_NUM_VOTE_SLOTS];
    kesu_vote_state_t state;
} kesu_derva_core_votes_t;

// ---- Profiling ----

typedef enum kesu_sw_profiling_mode_t {
    kesu_sw_profiling_mode_core = 0,
    kesu_sw_profiling_mode_execute = 1,
    kesu_sw_profiling_mode_count = 2,
} kesu_sw_profiling_mode_t;

typedef struct kesu_sw_profiling_data_t {
    uint32_t start;
    uint32_t end;
} kesu_sw_profiling_data_t;

typedef struct kesu_dbg_per_core_stats_t {
    uint32_t version;
    uint32_t reserved_1;
    uint32_t total_num_ml_jobs;
    uint32_t total_job_cycles;
    uint32_t total_dma_rd_wait_cycles;
    uint32_t reserved_2;
} kesu_dbg_per_core_stats_t;

typedef struct kesu_clk_bw_per_core_t {
    uint32_t freq_khz;
    uint32_t ddr_bw_kbps;
    uint32_t tcm_bw_kbps;
} kesu_clk_bw_per_core_t;

typedef struct kesu_clk_bw_info_t {
    kesu_clk_bw_per_core_t core[KESU_NUM_CORES];
    uint32_t num_cores;
} kesu_clk_bw_info_t;

typedef struct kesu_haldra_info_t {
    kesu_dbg_per_core_stats_t dbgStats[KESU_NUM_CORES];
    kesu_clk_bw_info_t clkBwInfo;
    int32_t dbgModeEnable;
} kesu_haldra_info_t;

// ---- Jobs and job queues ----

struct kesu_driver_client_context;
// The jobs of one asynchronous command of several records (the software
// scheduler's own record).
struct kesu_async_group;

typedef struct kesu_job_t {
    uint32_t priority;  // the client's thread priority while queued, 0 while free
    kesu_driver_client_context *pContext;
    uint32_t configPhysAddr;  // first configuration's physical address / 16
    union {
        uint32_t execStatus;      // synchronous result
        uint32_t *execStatusPtr;  // the asynchronous exec_result word
    };
    kesu_async_data_t *pCbData;  // null for synchronous jobs
    sarn_signal_t sarnSignal;    // bit 0 done
    struct kesu_job_t *pPrevJob;
    struct kesu_job_t *pNextJob;
    uint32_t opCount;
    uint32_t jobDoneNodeId;
    uint8_t sequencerCfg;
    uint8_t core;
    uint8_t id;
    kesu_job_debug_info_t *debugInfoPtr;
    kesu_sw_profiling_data_t swProfiling[kesu_sw_profiling_mode_count];
    kesu_config_virt_addr_info_t *pVirtAddrHeadInfo;
    kesu_async_group *pAsyncGroup;  // an asynchronous job's command of several records, or null
} kesu_job_t;

typedef struct kesu_job_queue_t {
    kesu_job_t *pJobHead;
    kesu_job_t *pJobTail;
    sarn_mutex_t mutex;
    sarn_signal_t *pSignal;  // driver signal, or null
    uint32_t signalMask;
    uint8_t numEnqueued;
    uint8_t isPriorityQueue;
} kesu_job_queue_t;

// ---- Client contexts ----

typedef enum kesu_client_state_t {
    kesu_context_state_none = 0,
    kesu_context_state_deinitializing = 1,
    kesu_context_state_initialized = 2,
    kesu_context_state_committed = 4,
    kesu_context_state_disabled = 5,
} kesu_client_state_t;

// flags bits of a client context.
enum : uint16_t {
    KESU_CLIENT_FLAG_HANDLE3 = 1u << 0,
    KESU_CLIENT_FLAG_ISLAND = 1u << 1,
    KESU_CLIENT_FLAG_PERF_MASK = 0x1Cu,      // bits 2-4
    KESU_CLIENT_FLAG_PERF_LEVEL = 0x10u,     // a performance level is set
    KESU_CLIENT_FLAG_PERF_MODE_LEVEL = 0x14u,
    KESU_CLIENT_FLAG_PERF_MODE = 0x0Cu,      // performance mode without a level
    KESU_CLIENT_FLAG_PERF_MAX_CLK = 0x08u,
    KESU_CLIENT_FLAG_PERF_MAX_BW = 0x04u,
    KESU_CLIENT_FLAG_NON_REALTIME = 1u << 6,
};

// The companion record of a client (same index in the companion context).
typedef struct kesu_driver_client_context_non_island {
    int32_t nPD;  // process id
    offline_vote_data_t offline_vote;
    uint16_t fps;
    uint16_t ftrtRatio;
    uint8_t perfLevel;
    uint8_t perfMode;
} kesu_driver_client_context_non_island;

typedef struct kesu_driver_client_context {
    vyxobj platformDriverObject;  // first: the context is the framework object of its handle
    int32_t clientHandle;
    // The 16-bit word of bits, one member each.
    uint8_t id;  // pool index 0-31
    uint8_t power_enabled;
    uint8_t in_use;
    uint8_t hw_prof_req;
    uint8_t offline_vote_data_set;
    uint8_t core_sel;
    uint8_t core_affinity;
    uint8_t audio_client;
    uint8_t vote_validation_ignored;
    uint16_t flags;
    uint32_t driverApiVer;
    kesu_client_state_t state;
    sarn_mutex_t mutex;
    sarn_signal_t deinitSarnSignal;  // bit 0 while no job of this client is queued or running
    uint32_t priority;               // kesu_client_priority_t
    uint32_t threadPriority;
    uint32_t secureMode;  // kesu_secure_mode_t
    kesu_derva_core_votes_t clientVotes;
    kesu_job_queue_t jobQueue;
    bool schedBlock;
    struct kesu_driver_client_context *pNext;
    struct kesu_driver_client_context *pPrev;
    kesu_driver_client_context_non_island *pNonIsland;
    uint8_t numJobsEnqueued;  // taken from the pool and not yet back in it
    uint8_t numEnqueuedHW;
    // Completion callbacks started and not yet returned; the context is not
    // released while one runs.
    uint32_t numCallbacksRunning;
} kesu_driver_client_context;

// ---- Cores ----

typedef struct kesu_derva_core_t {
    uint32_t coreHwVersion;
    uint8_t coreAllowed;
    uint8_t coreId;
    uint16_t coreSbBufKB;
    uintptr_t dervaCSRBaseVA;
    uint32_t interruptNumJobDone[KESU_NUM_JOB_SLOTS];
    uint32_t interruptNumGeneral;
    kesu_job_t *pJobSlots[KESU_NUM_JOB_SLOTS];
    sarn_mutex_t mutex;  // guards the power count
    uint32_t numEnqueuedHW;
    uint32_t opCount;
    uint8_t powerStateCtr;
} kesu_derva_core_t;

// Subsystem configuration register: numCores bits 0-2, numHwSched 4-5,
// ubufSize 8-15 (units of 128 KB).
typedef struct ss_cfg_t {
    uint32_t regVal;
} ss_cfg_t;
inline uint32_t ss_cfg_num_cores(ss_cfg_t c) { return c.regVal & 7u; }
inline uint32_t ss_cfg_num_hw_sched(ss_cfg_t c) { return (c.regVal >> 4) & 3u; }
inline uint32_t ss_cfg_ubuf_size(ss_cfg_t c) { return (c.regVal >> 8) & 0xFFu; }

typedef struct kesu_hw_sched_ctx_t {
    uintptr_t dervaCSRBaseVA;
    uint32_t hwSchInfo;
    uint32_t forceClkRefCnt;
} kesu_hw_sched_ctx_t;

typedef struct kesu_driver_context_non_island {
    kesu_driver_client_context_non_island clients[KESU_MAX_CLIENTS];
    ss_cfg_t ssCfg;
} kesu_driver_context_non_island;

// Driver signal bits.
enum : uint32_t {
    KESU_SIG_POLL_TICK = 1u << 0,
    KESU_SIG_HW_EMPTY = 1u << 1,
    KESU_SIG_CLIENT_JOB = 1u << 2,
    KESU_SIG_CORE_EVENTS = 0x1FFCu,  // bits 2-12
    KESU_SIG_STOP = 1u << 31,
};

typedef struct kesu_driver_context {
    sarn_signal_t signal;
    uint8_t pollingMode;
    uint8_t islandMode;
    uint8_t hwStaticErr;
    uint8_t hwDbgModeEn;
    uint8_t running;
    uint32_t dspId;
    kesu_derva_core_t cores[KESU_NUM_CORES];
    kesu_derva_core_votes_t coreVotes;
    kesu_hw_sched_ctx_t hwSchedCtx;
    uint8_t hwProfReqCnt;
    uint8_t sleep_tesk_node_vote;
    uint8_t sleep_gux_node_vote;
    uint8_t num_clients;
    kesu_driver_client_context clients[KESU_MAX_CLIENTS];
    kesu_job_t jobsPool[KESU_MAX_JOBS];
    kesu_job_queue_t jobsPoolQueue;
    uint32_t totalNumEnqueuedHW;
    sarn_mutex_t mutex;
    sarn_thread_t threadId;
    // Completed asynchronous jobs whose callback could not get a thread of
    // its own: the callback thread runs them in turn (bit 0 of its signal:
    // jobs queued, bit 31: stop), then returns each job to the pool.
    kesu_job_queue_t callbackQueue;
    sarn_signal_t callbackSignal;
    sarn_thread_t callbackThreadId;
    kesu_haldra_info_t haldraProfilingInfo;
    uint32_t lutProgrammedPAs[KESU_NUM_LUTS];
    // Clock and power-domain ids.
    void *clockHandle;
    uint32_t corePowerClockId[KESU_NUM_CORES];
    uint32_t coreClockId[KESU_NUM_CORES];
    uint32_t hwSchedClockId;
    uint32_t pemraClockId;
    uint32_t nocClockId[KESU_NUM_NOC_CLOCKS];
    uint32_t coreHmVorlId;
    // Power-manager clients, one per core and one for the DSP subsystem.
    uint32_t koltKESUClients[KESU_NUM_CORES];
    uint32_t derva_kolt_client_id_for_pemra;
    kesu_driver_client_context *clientPriorityList[KESU_CLIENT_PRIORITY_COUNT];
    kesu_driver_context_non_island *pNonIsland;
} kesu_driver_context;

// The driver's one context and its companion.
kesu_driver_context *kesu_driver_get_context(void);
