// Ops of the offline-compiled path: initialisation over precompiled node
// configurations, linking, commit, hand-over of a job set to the driver, cache
// maintenance, and the walks that give every node its buffer offsets.
//
// An op's node configurations carry no buffer addresses: each node has a
// per-node record (kesu_config_virt_addr_info_t) whose address fields hold
// offsets relative to the op's input, weight, output, bias and post-processing
// buffers until buffers are bound; the driver's translation writes their
// physical forms into the configurations. Record addresses are 32-bit
// accelerator addresses; every host address or offset is narrowed through the
// checked conversion (kesu_hal_addr32), never truncated.
//
// Calling order: kesu_hal_op_init per layer (after client initialisation),
// kesu_hal_link between consecutive layers, kesu_hal_op_commit per chain head.
#pragma once

#include <cstdint>

#include "kesu_hal_client.h"
#include "kesu_hal_offline_records.h"

// Link types between two ops (the out decision of kesu_hal_link).
enum : uint8_t {
    KESU_HAL_LINK_NONE = 0,
    KESU_HAL_LINK_MERGED = 1,
    KESU_HAL_LINK_LOOPBACK_WRITE = 2,
    KESU_HAL_LINK_LOOPBACK = 3,
    KESU_HAL_LINK_CHAINED = 4,
};

// ---- Op handle ----------------------------------------------------------------

// Builds the op from its located metadata and configurations (checked again
// against their sections): job sets and per-node records, configuration
// preparation, per-type initialisation, coprocessor packets when profiling,
// unified-buffer flags, full-offload marks.
HAL_RESULT kesu_hal_op_init(kesu_hal_per_client *client, const kesu_hal_op_src_t *src, uint16_t layer_index,
                            kesu_hal_client_op_list **op);
// Whether linking `second` to the chain headed by `head` with link type `type`
// merges second's first job set into the chain's last one, one job: every type
// but 0, except type 4 when the head and `second` do not both use the unified
// buffer or `second` has ubuf_layer_type 1 (it then starts a job of its own).
// The link step and the checks of what a job keeps on the core both ask here.
uint8_t kesu_hal_link_merges(const kesu_hal_client_op_list *head, const kesu_hal_client_op_list *second, uint8_t type);
// Links `second` after the chain headed by `first`. The link types of the two
// ops must agree and be known before anything is changed; *link_type receives
// the decision (KESU_HAL_LINK_...).
HAL_RESULT kesu_hal_link(kesu_hal_client_op_list *first, kesu_hal_client_op_list *second, const link_prop_in *prop,
                         uint8_t *link_type);
// Numbers the nodes of the chain headed by `op`, translates every hardware job
// set, gives job-set ids and marks every op of the chain committed.
HAL_RESULT kesu_hal_op_commit(kesu_hal_client_op_list *op);

// ---- Translation ------------------------------------------------------------------

// Re-translates every hardware job set of the op in partial mode.
HAL_RESULT kesu_hal_translate_va_to_pa_op(kesu_hal_client_op_list *op);

// ---- Walking ------------------------------------------------------------------------

// Moves to the next node, crossing into the next job set's first node when the
// current set ends; *node becomes none at the very end.
void kesu_hal_advance_virt_addr(kesu_hal_job_set_t **job_set, kesu_config_virt_addr_info_t **node);
// Follows the record chain `count` steps (none when it ends first).
kesu_config_virt_addr_info_t *kesu_hal_advance_virt_addr_list_by(kesu_config_virt_addr_info_t *node, uint32_t count);
// Describes in `dest` the rest of the job chain after skipping `count` nodes.
HAL_RESULT kesu_hal_advance_nodes_in_jobset(const kesu_hal_job_set_t *job_set, uint32_t count,
                                            kesu_hal_job_set_t *dest);
Kesu_HW_Config_V6 *kesu_hal_get_hw_cfg_ptr(const kesu_hal_job_set_t *job_set);

// ---- Small queries --------------------------------------------------------------------

uint32_t get_data_type_size(uint32_t hal_datatype);
uint8_t kesu_hal_op_is_using_ubuf(const kesu_hal_client_op_list *op);
// Data kept in the core's unified buffer must be both put there and read back
// inside one job (the jobs the link step formed): in the chain headed by `op`,
// an op keeps its output there only when the next op of its job reads it from
// there (and the reverse), nothing crosses a job boundary, an op that ends the
// session (clearing the buffer) keeps nothing there, and every op's own nodes
// use the buffer consistently (recurrent ops over their steps' jobs).
// HAL_FAIL with a line naming the layer otherwise.
HAL_RESULT kesu_hal_op_check_ubuf_chain(const kesu_hal_client_op_list *op);
// Whether the op's nodes, as this client runs them, leave its output (output
// 0, an LSTM's or GRU's Y) in the unified buffer at the op's end rather than
// storing it to memory: the unified buffer is in use for the op and its
// output flag is set (for recurrent ops, what the walk of its steps' scratch
// flags finds). Only such an output is not written into its tensor's bytes.
uint8_t kesu_hal_op_keeps_output_in_ubuf(const kesu_hal_client_op_list *op);
uint32_t kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(const kesu_hal_client_op_list *op);
// The scratch-buffer clear node the op's record asks for (its last node, after
// the ones counted above): binding points its input and output at the op's
// output, where it works in place. Null when the record asks for none or the
// op has no node left for it.
kesu_config_virt_addr_info_t *kesu_hal_op_clear_node(const kesu_hal_client_op_list *op);
// Configurations of job set `jobset_idx` (all lists: every node of the op).
uint32_t metadata_get_num_hw_cfg(const kesu_hal_common_metadata *meta, uint32_t jobset_idx, uint8_t all_lists,
                                 uint8_t ubuf_in_use, uint8_t is_stateful);
uint32_t metadata_get_num_jobsets(const kesu_hal_common_metadata *meta, const hal_client_config *config,
                                  uint8_t is_stateful);
uint8_t kesu_hal_get_sb_en_flag(const kesu_hal_common_metadata *meta, uint8_t is_input, uint32_t bit);
HAL_RESULT kesu_hal_hw_cfg_set_ubuf_flags(uint32_t num_nodes, kesu_hal_job_set_t *job_set, uint8_t in_flag,
                                          uint8_t wgt_flag, uint8_t out_flag);

// ---- Per-type initialisation ------------------------------------------------------------

HAL_RESULT kesu_hal_conv_init(kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_elemwise_init(kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_gemm_init(kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_softmax_init(void);
HAL_RESULT kesu_hal_layernorm_init(void);

// Convolution input and output offsets over buffers `input` and `output` (host
// addresses, 0 at op init).
HAL_RESULT kesu_hal_conv_init_complete(kesu_hal_client_op_list *op, uint64_t input, uint64_t output);
// Sets the first-frame mark of an incremental convolution.
HAL_RESULT kesu_hal_conv_reset(kesu_hal_client_op_list *op);

// The walks. `num_nodes` bounds the element-wise walk (the scratch-clear node excluded).
HAL_RESULT kesu_hal_elemwise_subop_init(kesu_hal_job_set_t *job_set, const kesu_hal_elemwise_op_metadata *meta,
                                        uint32_t num_nodes);
HAL_RESULT kesu_hal_gemm_sub_op_init(kesu_hal_job_set_t *job_set, const kesu_hal_gemm_op_metadata *meta);
// The same walk over at most `num_nodes` nodes (a sub-operation of a larger op).
HAL_RESULT kesu_hal_gemm_sub_op_init_n(kesu_hal_job_set_t *job_set, const kesu_hal_gemm_op_metadata *meta,
                                       uint32_t num_nodes);
// Sum of the first (m_idx + b_idx x tiles_per_batch) tile sizes; the caller
// keeps that count within the table.
uint64_t calc_tile_offset(uint32_t m_idx, uint32_t b_idx, uint32_t tiles_per_batch, const uint32_t *tile_size);

// ---- Node checks at op init ------------------------------------------------------

// Refuses (one "ERR " line, HAL_UNSUPPORTED_PARAMETER) a node whose operation
// type does not belong to the op's layer type, a node flag combination the
// core cannot run (the element-wise constant on other node types, weight
// compression mode 3, compressed weights of 0 bytes), a flag the node cannot
// honour (reused weights on the first node of a job, a decompressed input
// the op's input tensor does not hold compressed, an output looped back with
// no node after it taking it), a matrix node of an empty product or of skip
// counts past its rows, a softmax or layer-norm op without its own record,
// and a GEMM node whose output transpose differs from its record's.
HAL_RESULT kesu_hal_op_check_nodes(const kesu_hal_client_op_list *op);
// After the per-type walk of a GEMM or element-wise op: refuses a GEMM node
// whose product does not take the record's K (its skip counts excluded) or
// that skips output bytes, and a matrix node whose operand widths,
// signedness or row strides differ from the op's first matrix node's.
HAL_RESULT kesu_hal_matrix_check_record(const kesu_hal_client_op_list *op);
// After the GEMM walk: refuses a GEMM op two of whose node runs start at the
// same output offset (a split type that does not describe the nodes).
HAL_RESULT kesu_hal_gemm_check_placement(const kesu_hal_client_op_list *op);

// ---- Buffer extents of matrix nodes ---------------------------------------------

// Checks the first `num_nodes` nodes from `job_set`, after a walk wrote their
// offsets, against the op's GEMM or element-wise record: no node covers more
// rows, weight rows or columns than the record, and no access reaches past the
// tensors the record describes (laid out with the first node's strides). Other
// records are not checked. One "ERR " line and HAL_UNSUPPORTED_PARAMETER on
// the first violation.
HAL_RESULT kesu_hal_check_node_extents(kesu_hal_job_set_t *job_set, uint32_t num_nodes, uint16_t record_id,
                                       const void *record);
// Fills the op's buf_extent from its nodes' offsets and spans: matrix and
// convolution ops from the offsets the op's walk wrote, softmax and layer norm
// from the offsets binding will write. extents_known stays 0 for other ops and
// for an op with a node the rules do not cover.
HAL_RESULT kesu_hal_op_calc_extents(kesu_hal_client_op_list *op);

// Softmax and layer norm: offsets written when buffers are bound.
uint32_t kesu_hal_softmax_layernorm_get_num_k_jobs(const kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_softmax_layernorm_setio(kesu_hal_client_op_list *op, kesu_hal_job_set_t *job_set, uint64_t input,
                                            uint64_t output, uint64_t beta, uint64_t gamma);
HAL_RESULT kesu_hal_softmax_layernorm_ubuf_sb_init(kesu_hal_client_op_list *op);
// Writes each non-zero address; keeps the old one for 0.
HAL_RESULT kesu_hal_update_virt_addrs(kesu_config_virt_addr_info_t *node, uint64_t input, uint64_t weight,
                                      uint64_t output, uint64_t bias, uint64_t pp);
HAL_RESULT update_client_op_ptrs(kesu_hal_client_op_list *op, uint64_t input, uint64_t output, uint64_t weight);
