// The per-type dispatch of the online-configured HAL: one row of entry points
// per HAL layer type (KESU_HAL_LAYER_TYPE), and the chain-level steps that
// belong to the convolution family and the cache-flag work.
//
// The built-in table is declared as one list of rows, one per layer type in
// type order, each built from its configurator's entries. The build fails when
// the list misses a type or misplaces a row, or when a type's row lacks an
// entry the path calls for its family (sizing, init, completion and the
// re-binding of its buffers). Any other entry left empty means the type offers
// no such step, and the step does nothing.
//
// Tests replace the table (kesu_hal_legacy_set_dispatch) to put spies in place
// of configurators. A replaced table is not checked by the build: a type whose
// sizing, init or completion entry it leaves empty is refused with
// HAL_UNSUPPORTED_LAYER.
#pragma once

#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

typedef struct {
    KESU_HAL_LAYER_TYPE type;
    // Sizing: adds the layer's configuration, coprocessor and static memory to op_req.
    HAL_RESULT (*get_req)(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *op_req);
    // Carves the records from static memory, writes the nodes and job sets and
    // fills op (job_set, op_list, num_job_sets, process scratch size).
    HAL_RESULT (*init)(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem,
                       kesu_hal_op_req *op_req, kesu_hal_op_kesu_info *kesu_info);
    // Binds the scratch and the tensors' data addresses into the nodes.
    HAL_RESULT (*init_complete)(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *op_req,
                                void *scratch);
    // Re-init of kind 0 with the layer's full buffer set (recurrent: 2 or more
    // inputs and outputs; element-wise: both operands; softmax and layer norm).
    HAL_RESULT (*reinit_bufs)(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                              kesu_hal_update_in_out_buffers *bufs);
    // Re-binds the op's input and output (and for GEMM and the convolution
    // family the weight); the entry already holds the new addresses for GEMM
    // only after this step, for the convolution family before it.
    HAL_RESULT (*update_io)(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                            kesu_hal_update_in_out_buffers *bufs);
    // Re-binds the entry's nodes to the op's (new) process scratch.
    HAL_RESULT (*reinit_scratch)(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view);
    // Marks the op for reset (recurrent) or resets it (streaming convolution).
    HAL_RESULT (*reset)(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view);
    // Resets a recurrent op's state before the next run.
    HAL_RESULT (*reset_state)(kesu_hal_client_op_list_legacy *entry);
    // Recurrent link test: `in_addr` 0 for the op's output side, else the
    // previous op's output address for its input side.
    bool (*is_linking_possible)(const kesu_hal_client_op_list_legacy *entry, uint32_t in_addr);
    // Multi-sequence recurrent chains run their own loop.
    bool (*is_multi_seq)(const kesu_hal_client_op_list_legacy *entry);
    HAL_RESULT (*process_multi_seq)(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                    kesu_job_coproc_profile_info_t *totals);
    // Memory-type bit of the bias buffer of a recurrent description.
    uint8_t (*bias_mem_type)(const void *layer);
} kesu_hal_configurator;

// Steps over whole chains that belong to other parts of the path.
typedef struct {
    // Convolution buffers of streaming layers before and after a run.
    HAL_RESULT (*prepare_conv_in_out_bufs)(kesu_hal_cfg *op);
    HAL_RESULT (*copy_conv_out2client_buf)(kesu_hal_cfg *op);
    // Buffer adjustment at the seam of two linked convolution-family ops that
    // share a process scratch of `scratch_size` bytes; refuses what does not fit.
    HAL_RESULT (*conv_op_link_bufs)(kesu_hal_cfg *op2, kesu_hal_client_op_list_legacy *last_entry1,
                                    uint32_t scratch_size);
    // Conv_info_t bits of a convolution-family entry.
    bool (*conv_is_incremental)(const kesu_hal_client_op_list_legacy *entry);
    bool (*conv_in_buf_need_align)(const kesu_hal_client_op_list_legacy *entry);
    bool (*conv_out_buf_need_align)(const kesu_hal_client_op_list_legacy *entry);
    // A convolution-family op whose output must not be looped back into the next op.
    bool (*conv_no_output_loopback)(const kesu_hal_client_op_list_legacy *entry);
    // Loopback decision at the seam of two linked hardware job sets.
    void (*enable_output_local_fwd)(Kesu_HW_Config_V6 *last_cfg1, kesu_hal_cfg *op2, uint32_t out_addr1,
                                    uint32_t in_addr2, kesu_hal_client_op_list_legacy *last_entry1,
                                    uint8_t keep_output);
    // Node sizes and the cache-flag optimisation at init completion.
    HAL_RESULT (*update_hw_buffer_sizes_op)(kesu_hal_cfg *op);
} kesu_hal_chain_steps;

// The GEMM and element-wise builders behind the sub-job driver
// (kesu_hal_call_get_req_init) and the element-wise layer entries.
typedef struct {
    kesu_hal_elemwise_get_req_fn elemwise_get_req;
    kesu_hal_elemwise_init_fn elemwise_init;
    kesu_hal_gemm_get_req_fn gemm_get_req;
    kesu_hal_gemm_init_sub_op_fn gemm_init_sub_op;
} kesu_hal_sub_builders;

typedef struct {
    kesu_hal_configurator rows[KESU_HAL_TYPE_MAX];
    kesu_hal_chain_steps chain;
    kesu_hal_sub_builders sub;
} kesu_hal_legacy_dispatch_t;

// The built-in table.
const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_default_table(void);
// The table in use (the built-in one unless replaced).
const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_dispatch(void);
// Replaces the table in use (none restores the built-in one); returns the previous.
const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_set_dispatch(const kesu_hal_legacy_dispatch_t *table);
// The row of a type, or none for 20 and above.
const kesu_hal_configurator *kesu_hal_legacy_row(uint32_t type);

// Type sets of the path.
bool kesu_hal_is_conv_set(uint32_t type);      // 4, 7, 8, 9, 14, 15, 16
bool kesu_hal_is_elemwise_set(uint32_t type);  // 6, 11, 12, 17, 18, 19

}  // namespace hal_legacy
