// LSTM and GRU ops of the offline path: initialisation (context, the detached
// initialisation job set of stateful layers, the offsets of sub-operations of
// several nodes), buffer binding in the repeat-list and two-job-set layouts,
// scratch-buffer flags, the multi-step loop over two alternating job sets, and
// reset.
#pragma once

#include "kesu_hal_node_spans.h"
#include "kesu_hal_process.h"

HAL_RESULT kesu_hal_lstm_init(kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_gru_init(kesu_hal_client_op_list *op);
// How far the op's nodes reach into each input and output buffer, as binding
// and the step loop place them (every step, the initialisation jobs of a
// stateful layer): fills rec_in_extent / rec_out_extent and sets
// extents_known, or leaves it clear when a node's reach is unknown. Refuses a
// node placed before the start of its sub-operation's buffer.
HAL_RESULT kesu_hal_recurrent_calc_extents(kesu_hal_client_op_list *op);
// The bytes of Y (output 0, offsets from its start) the op's nodes store, as
// binding and the step loop place them: every step, and the initialisation
// jobs that store the state slot where they run at every run (a GRU that is
// not stateful; a stateful op runs them after a reset alone, so the bytes
// only they store are not written by the runs between resets). *known is false when what a node stores is
// not known (a compressed output, a node the span rules do not cover, a type
// the core has no operator for).
HAL_RESULT kesu_hal_recurrent_y_cover(kesu_hal_client_op_list *op, kesu_hal_cover *cover, bool *known);
// Refuses (with its line) a stateful op whose first step reads a byte of Y's
// state slot outside the one step's h (as the record's sizes give it) that
// the host carries from one run to the next and a reset brings back: in a
// run without a reset that byte is whatever the caller's output buffer held.
// Reads in rows that are not plain are refused as well: they cannot be held
// against the carried bytes.
HAL_RESULT kesu_hal_recurrent_check_carried_reads(kesu_hal_client_op_list *op);
// Refuses (with its line) an op bound to an x (input 0) or Y (output 0)
// tensor larger than the record's steps, batch and sizes give and its nodes
// reach: it would leave input unread or part of Y unwritten (a record that
// disagrees with its tensors). A size of 0 is not known and passes.
HAL_RESULT kesu_hal_recurrent_check_tensors(const kesu_hal_client_op_list *op, const uint64_t *in_sizes, uint32_t n_in,
                                            const uint64_t *out_sizes, uint32_t n_out);
// The op is recurrent with two or more steps run as alternating job sets.
uint8_t kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(const kesu_hal_client_op_list *op);
// Stateful layers: flush the state buffers and run the initialisation job set synchronously.
HAL_RESULT kesu_hal_recurrent_reset(kesu_hal_client_op_list *op);
// Static memory a stateful op keeps its carried hidden state in (0 for others).
uint32_t kesu_hal_recurrent_state_mem(uint16_t num_nodes, uint16_t num_batch, uint8_t stateful);
// Around each run of an LSTM or GRU op (no-ops for other ops). Before: a GRU
// that is not stateful loads its initial state (the initialisation job set);
// a stateful op that has run since its reset puts its carried state back into
// the output's state slot, which is the caller's buffer when the output is a
// model output. After a successful run a stateful op keeps the new state.
HAL_RESULT kesu_hal_recurrent_before_run(kesu_hal_client_op_list *op);
HAL_RESULT kesu_hal_recurrent_after_run(kesu_hal_client_op_list *op);
// At most 9 inputs and 3 outputs (LSTM), 7 and 4 (GRU); a buffer given as 0
// keeps the context's earlier address.
HAL_RESULT kesu_hal_lstm_setio(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs);
HAL_RESULT kesu_hal_gru_setio(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs);
// Runs the steps over the two job sets, from the first to the last (or, with
// `direction` set, from the last to the first): through the job queue with at
// most two steps in flight, or synchronously without one.
HAL_RESULT kesu_hal_process_multi_seq_recurrent(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile,
                                                kesu_job_coproc_profile_info *totals);
// Scratch-buffer flags of every core sub-operation (and of the initialisation
// sub-operations of stateful layers), when the op uses the unified buffer.
HAL_RESULT kesu_hal_recurrent_ubuf_sb_init(kesu_hal_client_op_list *op);
// What a recurrent op using the unified buffer does with the core's scratch
// buffer between ops, judged over the jobs it runs (initialisation jobs, the
// steps in one job or one job each) and the flags its sub-operations carry:
// `reads` when its first job takes its input x from the buffer, `writes` when
// it leaves its output h there at its end. HAL_FAIL with a line naming the
// layer when a node reads from the buffer what no earlier node of its job put
// there, reads from memory what is only on the core, or data it needs after a
// job (its output, the carried state) stays on the core.
HAL_RESULT kesu_hal_recurrent_ubuf_io(const kesu_hal_client_op_list *op, uint8_t *reads, uint8_t *writes);
// A committed stateful op's initialisation jobs, re-translated after a rebinding.
HAL_RESULT kesu_hal_recurrent_translate_init_jobs(kesu_hal_client_op_list *op);
