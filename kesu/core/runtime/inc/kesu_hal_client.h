// The offline-compiled path's HAL client: pre-sizing, client initialisation
// and de-initialisation, and the client's records.
//
// Calling order: kesu_hal_preinit_get_mem, kesu_hal_preinit_init; then
// kesu_hal_op_preinit once per accelerator layer; kesu_hal_preinit_finalize,
// kesu_hal_preinit_get_total_mem; the caller provides one 64-byte aligned block
// of that size to kesu_hal_client_init; ops are initialised, linked, committed
// and run from it; kesu_hal_client_deinit at the end. The HAL never allocates:
// every record is carved from the caller's block.
#pragma once

#include <cstdint>

#include "kesu_client_interface.h"
#include "kesu_hal_jobs.h"
#include "kesu_hal_metadata.h"
#include "kesu_hal_offline_records.h"
#include "kesu_hal_smm.h"

// Bits of the client configuration word.
enum : uint32_t {
    HAL_CLIENT_CFG_FULL_OFFLOAD_IN_OP = 1u << 0,
    HAL_CLIENT_CFG_FULL_OFFLOAD_ACROSS_OPS = 1u << 1,
    HAL_CLIENT_CFG_CORE_AFFINITY = 1u << 2,
    HAL_CLIENT_CFG_CORE_ID_SHIFT = 3,  // 3 bits
    HAL_CLIENT_CFG_ENABLE_ASYNC = 1u << 6,
    HAL_CLIENT_CFG_COPROC_PROFILING = 1u << 7,
    HAL_CLIENT_CFG_HALDRA_PROFILING = 1u << 8,
    HAL_CLIENT_CFG_DISABLE_DUAL_CORE = 1u << 9,
    HAL_CLIENT_CFG_ENABLE_LINKING = 1u << 10,
    HAL_CLIENT_CFG_DISABLE_UBUF = 1u << 11,
};

typedef struct {
    uint32_t flags;     // HAL_CLIENT_CFG_ bits
    uint32_t reserved;
    kesu_hal_event_callback_t callback;
    void *user_ptr;
} hal_client_config;

inline uint32_t hal_client_config_core_id(const hal_client_config *c) {
    return (c->flags >> HAL_CLIENT_CFG_CORE_ID_SHIFT) & 7u;
}

typedef enum {
    HAL_CLIENT_STATE_DEFAULT = 0,
    HAL_CLIENT_STATE_PREINIT_INIT = 1,
    HAL_CLIENT_STATE_PREINIT_FINALIZE = 2,
    HAL_CLIENT_STATE_INIT = 3,
} hal_client_state;

// Sections of the client's block, in the order they are laid out.
enum { HAL_MEM_SECTION_COPROC = 0, HAL_MEM_SECTION_STATIC = 1, HAL_MEM_SECTION_CLIENT = 2, HAL_MEM_SECTIONS = 3 };

// The pre-init context, in caller memory; it stays in use for its allocators
// for the whole life of the client.
typedef struct {
    uint64_t mem_per_section[HAL_MEM_SECTIONS];   // bytes each section needs
    Kesu_HAL_SimpleMemMgr smm[HAL_MEM_SECTIONS];  // set up by client init
    hal_client_config pre_client_config;
    kesu_ptr driver_ptr;
    hal_client_state state;
} hal_client_preinit_t;

// The client handle.
typedef struct kesu_hal_per_client {
    hal_client_config client_config;
    kesu_jobQ_t *jobQ;  // or none: every job runs synchronously
    kesu_ptr kesu_drv_ptr;
    kesu_hal_event_cb *p_cb_info;
    uint8_t client_id;  // the driver's id of this client
    // Rows the output checks of this client's ops may still walk: the checks
    // of all ops of a model together take at most KESU_HAL_COVER_ROWS. (In
    // the room after client_id: the handle keeps its size.)
    uint32_t cover_rows_left;
    hal_client_preinit_t *preinit_ctx;
} kesu_hal_per_client;

// Rows the output checks of one client walk in all (kesu_hal_op_check_output):
// an op whose check would walk past them is refused with a line.
inline constexpr uint32_t KESU_HAL_COVER_ROWS = 1u << 22;

// ---- Pre-init ---------------------------------------------------------------

// Size of the pre-init context.
uint32_t kesu_hal_preinit_get_mem(void);
// Zeroes `mem` (kesu_hal_preinit_get_mem bytes), keeps the configuration and the
// driver handle, and sizes the client section. "ERR Invalid pointer error" and
// HAL_FAIL for a missing pointer.
HAL_RESULT kesu_hal_preinit_init(const hal_client_config *config, kesu_ptr driver, void *mem,
                                 hal_client_preinit_t **handle);
// Adds one op's needs: its static records (per-node records, job sets, op
// handle, recurrent op information) and its coprocessor packets when
// profiling. The op's metadata is checked against its sections first
// (kesu_hal_op_meta_check); the metadata must be 8-byte and the configurations
// 64-byte aligned. Accepted only between init and finalize.
HAL_RESULT kesu_hal_op_preinit(hal_client_preinit_t *preinit, const kesu_hal_op_src_t *op);
HAL_RESULT kesu_hal_preinit_finalize(hal_client_preinit_t *preinit);
// After finalisation: the sum of the three sections, and the block's alignment (64).
HAL_RESULT kesu_hal_preinit_get_total_mem(const hal_client_preinit_t *preinit, uint32_t *size, uint32_t *alignment);

// ---- Sizes that pre-init adds up -----------------------------------------------

// The client section: the client handle, its event block and the job queue.
uint32_t kesu_hal_client_handle_get_req(void);
// Static memory of one op: per-node records, job sets (one per list, the most
// any client configuration can need), the op handle and recurrent op information.
uint64_t kesu_hal_get_op_static_mem(const kesu_hal_op_meta_view_t *view);
// Coprocessor packets of `count` configurations 128 bytes apart: one packet per
// repetition of every node.
uint64_t kesu_hal_get_coproc_mem(const Kesu_HW_Config_V6 *first_cfg, uint32_t count);
// Op information of a recurrent op (0 for other ops).
uint32_t kesu_hal_lstm_get_op_mem(const kesu_hal_lstm_op_metadata *lstm);
uint32_t kesu_hal_gru_get_op_mem(const kesu_hal_gru_op_metadata *gru);

// ---- Client ---------------------------------------------------------------------

// Carves the client from `mem` (64-byte aligned, of the total size) in section
// order, asks the driver for the client's id, builds the event block and, with
// asynchronous execution, the job queue.
HAL_RESULT kesu_hal_client_init(const hal_client_config *config, void *mem, hal_client_preinit_t *preinit,
                                kesu_hal_per_client **handle);
HAL_RESULT kesu_hal_client_handle_init(const hal_client_config *config, Kesu_HAL_SimpleMemMgr *client_smm,
                                       kesu_ptr driver, hal_client_preinit_t *preinit, kesu_hal_per_client **handle);
// De-initialise the job queue; the caller owns the memory.
HAL_RESULT kesu_hal_client_deinit(kesu_hal_per_client *handle);
HAL_RESULT kesu_hal_client_handle_deinit(kesu_hal_per_client *handle);
