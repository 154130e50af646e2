// Records the offline path carves from the client's memory.
//
// In-memory records: natural 64-bit layouts with full-width host pointers,
// always sized with sizeof, so that the pre-sizing of an op and the carving at
// op initialisation agree by construction.
#pragma once

#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_client_interface.h"
#include "kesu_hal_jobs.h"
#include "kesu_hal_metadata.h"
#include "kesu_hal_node_spans.h"
#include "kesu_driver_types.h"

struct kesu_hal_per_client;

// The op handle.
typedef struct kesu_hal_client_op_list {
    uint8_t layer_type;  // KESU_HAL_LAYER_TYPE
    uint8_t mem_types;   // in 0, wgt 1, out 2, offset 3, pp_buf 4 (memory types of the buffers last bound)
    uint8_t is_op_committed;
    uint8_t bound_bufs;  // buffers bound at least once: KESU_HAL_OFF_ bits (in 0, wgt 1, out 2, bias 3, pp 4)
    uint16_t layer_index;
    uint16_t num_jobs;   // nodes of the op, all job sets
    uint32_t in_tensor_data;   // device addresses of the buffers last bound
    uint32_t wgt_tensor_data;
    uint32_t out_tensor_data;
    const kesu_hal_common_metadata *offline_meta;
    const void *op_record;     // the op-type record after the common record (checked at op init)
    uint16_t op_record_id;     // its metadata id
    uint8_t input_compressed;  // the op's input tensor holds compressed activations
    kesu_hal_job_set_t *job_set;
    struct kesu_hal_per_client *hal_ctx;
    void *op_info;  // type-specific state
    struct kesu_hal_client_op_list *next;
    // Set by the linking when it loops the op's last node's output into the
    // next op's first node inside the core (a loopback merge).
    uint8_t looped_into_next;
    // The linking edits the op's last node configuration where the op's
    // nodes lie, which may be the model's own (an instance owning the model
    // works there): the bits it edits as they were before
    // (kesu_hal_op_link_own_bits), so that another instance copying those
    // configurations starts from the model's own.
    uint8_t link_own_bits;
    uint16_t link_edited_node;  // that node, counted from the op's first node configuration
    // Bytes the op's nodes reach into each bound buffer (KESU_HAL_BUF_ order),
    // valid when extents_known is set (ops whose nodes the extent rules cover).
    uint64_t buf_extent[KESU_HAL_NUM_BUFS];
    // LSTM and GRU ops bind their buffers by index (inputs and outputs in the
    // order given): bytes their nodes reach into each, valid with extents_known.
    uint64_t rec_in_extent[9];
    uint64_t rec_out_extent[4];
    // LSTM and GRU ops: bytes of x (input 0) and Y (output 0) the record's
    // steps, batch and sizes give (0: not known).
    uint64_t rec_x_bytes, rec_y_bytes;
    // LSTM and GRU ops: the element width and signedness the nodes that store
    // into Y write (all alike, else op init refuses the op) and the first of
    // those nodes (UINT32_MAX: none), valid with extents_known.
    uint32_t rec_y_node;
    uint8_t rec_y_bits, rec_y_signed;
    uint8_t extents_known;
    // Stateful LSTM and GRU ops: the hidden state carried from one run to the
    // next (a copy of the output's state slot), valid with rec_state_saved.
    uint8_t *rec_saved_state;
    uint8_t rec_state_saved;
    // Stateful LSTM and GRU ops: a reset asked for and not yet done. The
    // initialisation jobs run at the next run, over the buffers bound for
    // it, never over an output an earlier run was given.
    uint8_t rec_reset_pending;
} kesu_hal_client_op_list;

// Link flags between two ops.
typedef struct {
    uint8_t bits;  // output_write_en 0, disable_loopback 1
} link_prop_in;
inline constexpr uint8_t LINK_PROP_OUTPUT_WRITE_EN = 1u << 0;
inline constexpr uint8_t LINK_PROP_DISABLE_LOOPBACK = 1u << 1;

// Buffer tables of the recurrent ops (device addresses), with the extension
// used when the steps run as two alternating job sets.
typedef struct {
    uint32_t in[9];
    uint32_t out[3];
    kesu_hal_job_set_t *init_jobset;
} kesu_hal_lstm_ctx;

typedef struct {
    kesu_hal_lstm_ctx base;
    uint32_t x_stride;
    uint32_t h_stride;
    kesu_config_virt_addr_info_t *p_x_virt[2];
    kesu_config_virt_addr_info_t *p_hs_virt[2];
    kesu_config_virt_addr_info_t *p_c_virt[2];
    kesu_config_virt_addr_info_t *p_h_virt[2];
} kesu_hal_lstm_ctx_extn;

typedef struct {
    uint32_t in[7];
    uint32_t out[4];
    kesu_hal_job_set_t *init_jobset;
} kesu_hal_gru_ctx;

typedef struct {
    kesu_hal_gru_ctx base;
    uint32_t x_stride;
    uint32_t h_stride;
    uint32_t h32_stride;
    kesu_config_virt_addr_info_t *p_x_virt[2];
    kesu_config_virt_addr_info_t *p_hs_virt[2];
    kesu_config_virt_addr_info_t *p_h_virt[2];
} kesu_hal_gru_ctx_extn;
