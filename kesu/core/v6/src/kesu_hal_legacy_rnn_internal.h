// What the LSTM and GRU configurators share: the three allocators and the
// builder of one sub-job (GEMM or element-wise) through the sub-job driver,
// two-dimensional views of step buffers, and the op information's carve.
#pragma once

#include <cstdint>

#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_utils.h"

namespace hal_legacy::rnn {

// The allocators and request of one configurator pass (GET_REQ: none carved).
struct Pass {
    Kesu_HAL_SimpleMemMgr *smm = nullptr, *smm_cfg = nullptr, *smm_coproc = nullptr;
    kesu_hal_op_req *req = nullptr;
    buf_update_type_t step = GET_REQ;
    const kesu_hal_base_layer *layer = nullptr;  // flags and unified-buffer session of the jobs
    kesu_hal_core_type core_type = KESU_CORE_SMALL;
    uint8_t extn = 0;
};

// The three allocators of an init pass over the op's static memory.
struct InitMem {
    Kesu_HAL_SimpleMemMgr cfg, coproc, rec;
};
// Carves the static memory into its regions and sets `p` up for the INIT
// pass of `layer` (allocators, request, core type).
HAL_RESULT init_pass(void *static_mem, kesu_hal_op_req *req, const kesu_hal_base_layer *layer, InitMem *mem, Pass *p);

// A [rows, width] view of `data` with the type given and the flags of `like`.
HAL_RESULT view2d(kesu_hal_tensor_t *dst, const kesu_hal_tensor_t *like, uint8_t type, uint32_t rows, uint32_t width,
                  void *data);
// A one-element 32-bit operand without data: the constant 0.
void scalar_zero(kesu_hal_tensor_t *dst);
// `p` + `bytes`, or none when `p` is none.
void *at(void *p, uint64_t bytes);

// One element-wise job: a + b (ADD), b - a (SUB) or a·b >> cu_shift (MUL),
// with an optional activation and requantisation, rows `stride` bytes apart
// for the operands whose bit is set in `strided` (1 input, 2 second, 4 output).
struct EwJob {
    KESU_HAL_LAYER_TYPE type;
    kesu_hal_tensor_t *a, *b, *out;
    uint32_t act_type = 0;  // 0: none
    uint8_t act_in_q = 0, act_out_q = 0;
    uint8_t cu_shift = 0;
    const hal_quant_param_t *quant = nullptr;
    uint32_t stride = 0;
    uint8_t strided = 0;
};
HAL_RESULT build_ew(const Pass &p, kesu_hal_cfg *op, const EwJob &j, uint16_t *nodes);

// One matrix product x·W + bias into `out`, requantised by scale and shift.
HAL_RESULT build_gemm(const Pass &p, kesu_hal_cfg *op, kesu_hal_tensor_t *in, kesu_hal_tensor_t *wgt, int32_t *bias,
                      kesu_hal_tensor_t *out, uint16_t scale, uint8_t shift, uint8_t is_sub_op, uint16_t *nodes);

// Bytes an op-information record of `size` takes in static memory (with its alignment gap).
inline uint32_t info_bytes(uint32_t size) { return (size + 7u) / 8u * 8u + 8u; }
// A stateful op keeps the state it carries from run to run behind its op
// information (and extension), at the next multiple of 8: a word whose first
// byte says whether a state is kept, then a copy of the output's state slot
// of `slot_bytes`. The size of the information with that area.
inline uint32_t with_state_area(uint32_t info, uint32_t slot_bytes) {
    return slot_bytes == 0 ? info : (info + 7u) / 8u * 8u + 8u + (slot_bytes + 7u) / 8u * 8u;
}
// A multi-sequence op keeps an extension record right behind its op
// information, at the first offset its alignment allows (its pointers need
// 8 bytes; the information record only 4). These give that offset, the size
// of both with the padding between, and the extension itself.
template <typename Ctx, typename Extn>
constexpr uint32_t extn_offset() {
    return (uint32_t)((sizeof(Ctx) + alignof(Extn) - 1) / alignof(Extn) * alignof(Extn));
}
template <typename Ctx, typename Extn>
constexpr uint32_t info_size(bool with_extn) {
    return with_extn ? extn_offset<Ctx, Extn>() + (uint32_t)sizeof(Extn) : (uint32_t)sizeof(Ctx);
}
template <typename Extn, typename Ctx>
Extn *extn_after(Ctx *ctx) {
    return reinterpret_cast<Extn *>(reinterpret_cast<uint8_t *>(ctx) + extn_offset<Ctx, Extn>());
}
inline kesu_hal_lstm_ctx_extn_legacy *lstm_extn(kesu_hal_lstm_ctx_t *c) {
    return extn_after<kesu_hal_lstm_ctx_extn_legacy>(c);
}
inline kesu_hal_gru_ctx_extn_legacy *gru_extn(kesu_hal_gru_ctx_t *c) {
    return extn_after<kesu_hal_gru_ctx_extn_legacy>(c);
}

// The op information of an LSTM or GRU op-list entry; null for any other entry.
inline kesu_hal_lstm_ctx_t *lstm_ctx(const kesu_hal_client_op_list_legacy *e) {
    return e && e->layer_type == KESU_HAL_LSTM ? static_cast<kesu_hal_lstm_ctx_t *>(e->op_info) : nullptr;
}
inline kesu_hal_gru_ctx_t *gru_ctx(const kesu_hal_client_op_list_legacy *e) {
    return e && e->layer_type == KESU_HAL_GRU ? static_cast<kesu_hal_gru_ctx_t *>(e->op_info) : nullptr;
}

// The op-information record (zeroed), 8-byte aligned; none after its line.
void *carve_info(Kesu_HAL_SimpleMemMgr *smm, uint32_t size);

// Joins the sub-op records 1..n-1 to record 0; the first failure.
HAL_RESULT join_jobs(kesu_hal_cfg *ops, uint32_t n);

// The activation unit takes the input Q of its sigmoid and tanh as a 4-bit
// shift field that only spans Q 16 to 30 for both (sigmoid 15 to 30, tanh 16
// to 31); a Q outside it would wrap into a shift far off the intended one.
// The gate products shift by 15, so the gates must be Q 15.
inline constexpr uint8_t kActQMin = 16, kActQMax = 30;
HAL_RESULT check_act_q(uint8_t q_accurate, uint8_t q_nonlinear, const char *name);

// Bytes of `count` packed elements of a data type (4-bit: two per byte): one
// step of a sequence tensor is this far from the next.
inline uint32_t packed_bytes(uint64_t count, uint32_t data_type) {
    return (uint32_t)((count * get_hal_data_type_bit_width(data_type) + 7u) / 8u);
}

// The step loop moves the input and output addresses by one step's bytes,
// and node addresses are held in 16-byte units: a step of packed input (or
// output) that is not a multiple of 16 bytes cannot be addressed.
HAL_RESULT check_step_alignment(uint32_t in_size, uint32_t out_size, uint32_t batch, uint32_t in_type,
                                uint32_t out_type, const char *name);

// Nodes per step job of a chain built for several sequences must be one each:
// the step loops find the nodes they re-aim by position.
bool one_node_per_job(const uint16_t *nodes, uint32_t jobs, const char *name);

// The node count a sizing pass added (every node is written 128 bytes long).
inline uint32_t nodes_sized(uint32_t cfg_before, uint32_t cfg_after) { return (cfg_after - cfg_before) / KESU_HW_CFG_SIZE; }

// Moves a record's input, weight or output address and its configuration's alike.
enum Side : uint8_t { SIDE_IN, SIDE_WGT, SIDE_OUT };
HAL_RESULT aim(kesu_config_virt_addr_info_t *rec, Side side, uint32_t addr);

// The asynchronous loop's copy chain takes the input, weight and output
// addresses of the chain it copies, `n` records from `from` and `to` on; the
// copy runs between translations, so its configurations move with its records.
HAL_RESULT mirror_chain(const kesu_config_virt_addr_info_t *from, kesu_config_virt_addr_info_t *to, uint32_t n);

// One of the step's two matrix products (jobs 1 and 2): its tensors at
// initialisation completion, its input and output addresses at re-binding.
struct ProductBind {
    kesu_hal_tensor_t *in, *wgt;
    int32_t *bias;
    kesu_hal_tensor_t *out;
    uint32_t in_addr, out_addr;
};
// Binds jobs 1 and 2 from the view on, which then moves past them: with the
// tensors at initialisation completion, by address at re-binding; skipped at
// initialisation completion when no tensors are given. A product that fails
// its binding at initialisation completion says so in one line.
HAL_RESULT bind_products(kesu_hal_job_set_t *v, const num_jobs_t *n, buf_update_type_t step,
                         const ProductBind prod[2]);
// Binds `count` element-wise jobs from the view on (jobs 3.. with node counts
// n[2..]) to (input, second input, output) rows; `*failed` gets the failing row.
// The rows are sums of buffer addresses and offsets taken in 64 bits: a row
// whose address lies past the 4 GB the cores address is refused with a line
// before any job is bound.
HAL_RESULT bind_elemwise_rows(kesu_hal_job_set_t *v, const num_jobs_t *n, const uint64_t (*rows)[3], uint32_t count,
                              uint32_t *failed);

// A failure first seen is kept.
inline void keep_first(HAL_RESULT *first, HAL_RESULT r) {
    if (*first == HAL_SUCCESS) *first = r;
}

// A re-binding request names at most as many input and output buffers as the
// layer's buffer lists hold; more is refused with the configurator's line.
HAL_RESULT check_io_buf_counts(const kesu_hal_update_in_out_buffers *u, uint32_t max_in, uint32_t max_out,
                               const char *fn);

// Takes the non-null addresses of a re-binding request over the layer's input
// and output address lists; `changed` tells whether any address moved.
HAL_RESULT merge_io_bufs(const kesu_hal_update_in_out_buffers *u, uint32_t *in, uint32_t *out, bool *changed);

// Repeat-list chains of a forward multi-sequence LSTM: the input product's
// weight (on the all-steps product or on every chain) and the recurrent weight
// on every chain, each at the address its first node reads (past the first
// tile's offset for weights in tiles).
HAL_RESULT rpt_bind_weights(const kesu_hal_lstm_ctx_t *ctx, const kesu_hal_job_set_t *view, const kesu_hal_lstm *l);
// Groups of steps (each one copy of the step chain) that steps 1 to S-1 of a
// forward multi-sequence LSTM run in: the full groups and a remainder.
inline uint32_t rpt_group_count(uint32_t num_seq) {
    kesu_hal_lstm_split_info split{};
    kesu_hal_lstm_get_split_info(num_seq, &split);
    return split.max_rpt_seq_jobs + (split.res_seq_jobs != 0 ? 1u : 0u);
}
// The repeat count of group `g` (0 to rpt_group_count - 1): the chain runs
// once plus that many times, so the group covers that many steps plus one.
inline uint8_t rpt_group_repeats(uint32_t num_seq, uint32_t g) {
    kesu_hal_lstm_split_info split{};
    kesu_hal_lstm_get_split_info(num_seq, &split);
    return g < split.max_rpt_seq_jobs ? split.max_rpt_count : split.res_rpt_count;
}
// Coprocessor packets the groups' chains of `jobs` nodes take: one for every
// run of every node, its repeats included (as kesu_hal_coproc_init takes them).
inline uint32_t rpt_group_packets(uint32_t num_seq, uint32_t jobs) {
    uint32_t packets = 0;
    for (uint32_t g = 0; g < rpt_group_count(num_seq); g++) packets += jobs * (rpt_group_repeats(num_seq, g) + 1u);
    return packets;
}
// Binds the repeat-list chains to `b`; when that fails, binds them back to the
// buffers the op has (ctx->lstm_bufs) and returns the first failure.
HAL_RESULT rpt_rebind(kesu_hal_lstm_ctx_t *ctx, kesu_hal_job_set_t *view, const lstm_io_bufs_t *b);

}  // namespace hal_legacy::rnn
