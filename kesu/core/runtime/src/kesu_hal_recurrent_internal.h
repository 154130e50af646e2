// What the recurrent op files share: the record fields both cell types use,
// the context's buffer tables, where each sub-operation's nodes lie in a step,
// and the per-sub-operation rebinding.
#pragma once

#include <cstdint>

#include "kesu_hal_process.h"
#include "kesu_hal_walk.h"

namespace kesu_hal_rec {

// What differs between the two cell types.
struct CellShape {
    uint32_t core_ops;  // sub-operations per step
    uint32_t n_in, n_out;
    uint32_t x_sub, hs_sub, c_sub, h_sub;  // sub-operations the step loop re-aims (c_sub: none for GRU)
    uint32_t scratch_in;                   // input index of the precomputed input products
    uint32_t gates;                        // 4-byte gate blocks per hidden unit in a step's product
    const char *name;
};
inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr CellShape kLstm = {9, 9, 3, 0, 1, 4, 8, 8, 4, "LSTM"};
inline constexpr CellShape kGru = {10, 7, 4, 0, 1, kNone, 9, 6, 3, "GRU"};
inline constexpr uint32_t kMaxCoreOps = 10;
// The LSTM input its initialisation jobs write (the cell state, from input 7).
inline constexpr uint8_t kLstmInitCellIn = 5;
// The GRU output its initialisation jobs write (the 32-bit state, from the
// initial h), which its steps read and write.
inline constexpr uint8_t kGruStateOut = 3;

// The fields both records share, read once.
struct RecInfo {
    uint16_t num_seq, num_nodes, num_input, num_batch;
    uint8_t rpt_ll, multi_gemm_bit, stateful, direction;
    uint8_t multi_gemm;  // the option in effect: the bit with two or more steps
    const uint8_t *core_ops, *init_ops;
    uint16_t core_size, init_size;  // bytes of the core and initialisation sub-operation records
};

bool read_rec(const kesu_hal_client_op_list *op, RecInfo *r);
inline const CellShape &shape_of(const kesu_hal_client_op_list *op) {
    return op->layer_type == KESU_HAL_GRU ? kGru : kLstm;
}
// The loop over two job sets keeps its records in the context's extension.
inline bool has_extn(const RecInfo &r) { return r.num_seq >= 2 && !r.multi_gemm_bit; }
// The op keeps an initialisation job set, detached from its chain: a stateful
// layer runs it at reset; a GRU also when it is not stateful, at every run,
// since its steps read the 32-bit state the job set loads from the initial h.
inline bool has_init_jobs(const kesu_hal_client_op_list *op, const RecInfo &r) {
    return r.stateful || op->layer_type == KESU_HAL_GRU;
}

// The context's buffer tables, whatever the cell type.
struct Bufs {
    uint32_t *in, *out;
    kesu_hal_job_set_t **init_jobset;
    uint32_t *x_stride, *h_stride;  // none without the extension
    kesu_config_virt_addr_info_t **p_x, **p_hs, **p_c, **p_h;
};
Bufs bufs_of(kesu_hal_client_op_list *op, bool extn);

// Where the sub-operations of one step lie. In the repeat-list layout the op
// begins with `lead` nodes (the input product of all steps, with the
// multi-sequence option), then one group of `group` nodes per node group;
// in the two-job-set layout every job set is one group.
struct StepLayout {
    uint32_t lead;
    uint32_t first_sub;  // the first sub-operation of a group (1 with the option)
    uint32_t start[kMaxCoreOps], count[kMaxCoreOps];  // node index in the group, node count
    uint32_t group;
};
void step_layout(const RecInfo &r, const CellShape &sh, StepLayout *l);

struct IoRow {
    uint64_t in, wgt, bias, out;
};
// base + off, or 0 (nothing to bind) when the base buffer is not known.
inline uint64_t at(uint64_t base, uint64_t off) { return base ? base + off : 0; }

// A place in one of the op's buffers: input i (buf = i), output o (buf =
// kRefOut + o) or none, and a byte offset from the buffer's start. The rows of
// a step are written in these terms once; binding resolves them to addresses,
// the reach check to offsets per buffer.
inline constexpr uint8_t kRefOut = 16, kRefNone = 0xFF;
struct Ref {
    uint8_t buf;
    uint64_t off;
};
struct RefRow {
    Ref in, wgt, bias, out;
};
inline constexpr Ref ref_in(uint8_t i, uint64_t off = 0) { return {i, off}; }
inline constexpr Ref ref_out(uint8_t o, uint64_t off = 0) { return {(uint8_t)(kRefOut + o), off}; }
inline constexpr Ref kNoRef = {kRefNone, 0};

// The step-0 rows of the two-job-set layout and the per-step rows of step t.
void core_refs(const kesu_hal_client_op_list *op, const RecInfo &r, RefRow *row);
void step_refs(const kesu_hal_client_op_list *op, const RecInfo &r, uint32_t t, uint64_t x_stride, uint64_t h_stride,
               RefRow *row);
void core_rows(const kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b, IoRow *row);
void step_rows(const kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b, uint32_t t, uint64_t x_stride,
               uint64_t h_stride, IoRow *row);

// Rebinds `count` nodes from node `skip` of the chain to `row`, keeping their
// layout relative to the first of them. Refuses (with a line per buffer) a
// row that leaves a buffer the nodes need at 0, i.e. never bound.
HAL_RESULT rebind_sub(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count,
                      const IoRow &row);
// Moves the input or output (`which`) of `count` nodes from `first` so that
// the first node's becomes `in` / `out`; the records and their configurations
// alike.
HAL_RESULT aim_sub(kesu_config_virt_addr_info_t *first, uint32_t count, uint32_t which, uint64_t in, uint64_t out);

// Widths in bits of x (input of the op's first node) and of h (input of the
// first node of the second sub-operation).
void x_h_bitwidth(const kesu_hal_client_op_list *op, const StepLayout &l, uint32_t *x_bits, uint32_t *h_bits);
// Bytes per step of x and of h.
void strides(const kesu_hal_client_op_list *op, const RecInfo &r, const StepLayout &l, uint64_t *xs, uint64_t *hs);
// Offset in out[0] of the h slot that the first step of a run reads on a
// stateful layer: the last step's on a forward layer, which runs its steps
// from the first to the last; slot 0 on a reverse one (`direction` set), which
// runs them from the last to the first. The initialisation jobs write it.
uint64_t state_slot(const kesu_hal_client_op_list *op, const RecInfo &r);

// The configuration of node `skip` of the op's chain, or null.
const Kesu_HW_Config_V6 *cfg_at(const kesu_hal_client_op_list *op, uint32_t skip);

// Sets the scratch-buffer flags of the initialisation jobs: they read the
// initial state when one is bound, else the state buffer they write.
HAL_RESULT init_jobs_ubuf_sb_init(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b);

// Repeat-list layout: the number of steps the op's node groups cover, or
// HAL_FAIL (with its line) when the nodes end inside a group.
HAL_RESULT rpt_ll_count_steps(const kesu_hal_client_op_list *op, const RecInfo &r, const StepLayout &l,
                              uint32_t *steps);

}  // namespace kesu_hal_rec
