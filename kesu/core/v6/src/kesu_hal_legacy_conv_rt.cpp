// Run-time work of the convolution family: buffer addresses of every node
// across the splits, rows copied through the process scratch when a buffer's
// rows are not densely packed, the row indices of incremental layers, and the
// family's dispatch entries.
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_conv_internal.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// Binds buffer addresses to the nodes of a convolution op and does the host's work around a run.
// conv_setio walks the node records with running input and output offsets, once to judge the
// places and once more to write them. Where rows need staging, conv_node_bufs points the nodes at
// the process scratch, align_conv_buffers fills it from the client's input, and
// copy_conv_out2client_buf brings the last op's rows back. All stages share the record behind
// op_info, whose flags tell which trailing records exist. Addresses must be bound before the
// output copy, which finds its source through the first node's outputAddr.
bool is_elemwise_node(uint32_t t) { return kesu_op_is_elemwise(t); }

// Rounds a byte offset down to the 16-byte grid and clamps a negative one to 0: 40 becomes 32, and
// -5 becomes 0.
uint32_t floor16(int64_t v) { return (uint32_t)(v < 0 ? 0 : (v / 16) * 16); }

}  // namespace

// ---- Records of the op ---------------------------------------------------------------------

uint8_t *get_conv_cfg_info_legacy(Conv_info_t *info, uint8_t offset) {
    // The op's variable records lie directly behind the Conv_info_t, so `offset` counts from its
    // end, not its start. Being a uint8_t, it can place a record at most 255 bytes in.
    return reinterpret_cast<uint8_t *>(info + 1) + offset;
}

// An op planned by the convolution-family planner: DIRECTPP included (its
// nodes are planned, split and copied through the scratch like the others').
static bool planned_as_conv(const kesu_hal_client_op_list_legacy *e) {
    return e != nullptr && (kesu_hal_is_conv_set(e->layer_type) || e->layer_type == KESU_HAL_PER_CHAN_POST_PROC_SUPER);
}

// The planner's record of such an op.
Conv_info_t *conv_info_of(const kesu_hal_client_op_list_legacy *e) {
    // op_info carries no type of its own, so the cast rests entirely on the layer type tested by
    // planned_as_conv. A null entry gives null as well.
    return planned_as_conv(e) ? static_cast<Conv_info_t *>(e->op_info) : nullptr;
}

Conv_row_align_info_legacy *conv_align_info_of(Conv_info_t *info) {
    // The flag has to be tested before align_info_offset is used, since the offset alone does not
    // tell whether a record is there. Callers take null as "no staging layout for this op".
    if (info == nullptr || !(info->flags & CONV_INFO_ALIGN_INFO_PRESENT)) return nullptr;
    return reinterpret_cast<Conv_row_align_info_legacy *>(get_conv_cfg_info_legacy(info, info->align_info_offset));
}

Conv_incremental_info_legacy *conv_incremental_info_of(Conv_info_t *info) {
    if (info == nullptr || !(info->flags & CONV_INFO_IS_INCREMENTAL)) return nullptr;
    return reinterpret_cast<Conv_incremental_info_legacy *>(get_conv_cfg_info_legacy(info, info->incrml_info_offset));
}

// ---- Offsets across the splits ---------------------------------------------------------------

void conv_split_offset_update_legacy(const Conv_split_info_legacy *s, int64_t *in, int64_t *out, uint16_t counter,
                                     uint16_t r) {
    // Global average pooling keeps both offsets at their start; conv_setio places its two stages
    // itself.
    if (s->conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL) return;
    // The step out of the first split has its own size, and later steps use the regular one. A
    // node that repeats `r` times covers `r` further splits, each a regular step: with counter 0
    // and r = 2, the input moves by next_split_offset_in1 + 2 * next_split_offset_in.
    if (counter == 0) {
        *in += s->next_split_offset_in1;
        *out += s->next_split_offset_out1;
    } else {
        *in += s->next_split_offset_in;
        *out += s->next_split_offset_out;
    }
    *in += (int64_t)r * s->next_split_offset_in;
    *out += (int64_t)r * s->next_split_offset_out;
}

// Steps through a grid of X splits within Y rows, where `counter` numbers the nodes row by row.
// With 3 X splits, counters 0 and 1 step sideways and counter 2 moves to the next row.
void conv_XY_split_offset_update_legacy(const Conv_split_info_legacy *s, const Conv_XY_split_Xsplit_info_legacy *x,
                                        int64_t *in, int64_t *out, uint16_t counter) {
    const uint32_t n = x->num_splits;
    if (n == 0) return;
    const uint32_t y = counter / n;
    // This test must come first: with a single X split, counter % n is 0 for every node, and each
    // of them ends its row. The offsets are assigned, not added to, which drops the sideways steps
    // made within the row. With n = 3, counter 5 gives y = 1, so the input starts at
    // next_split_offset_in1 + next_split_offset_in.
    if (counter % n == n - 1) {
        // The start of the next Y row.
        *in = (int64_t)s->next_split_offset_in1 + (int64_t)y * s->next_split_offset_in;
        *out = (int64_t)s->next_split_offset_out1 + (int64_t)y * s->next_split_offset_out;
    } else if (counter % n == 0) {
        *in += x->next_split_offset_in1;
        *out += x->next_split_offset_out1;
    } else {
        *in += x->next_split_offset_in;
        *out += x->next_split_offset_out;
    }
}

namespace {

// One walk over the nodes of a convolution-family op, placing each node's
// input and output. Without `apply` the walk only judges the places: every
// node must lie, with all it reaches, inside the space the cores address, so
// that a refusal comes before any node has moved.
HAL_RESULT conv_setio(const Kesu_HW_Config_V6 *first_cfg, uint32_t in, uint32_t out, Conv_info_t *info,
                      kesu_config_virt_addr_info_t *rec, kesu_hal_job_set_t *job_set, bool apply) {
    // Without a split record the walk makes one pass over one node, and both offsets stay 0.
    uint32_t per_pass = 1, passes = 1;
    int64_t in_step = 0, out_step = 0;
    const Conv_split_info_legacy *s = nullptr;
    const Conv_XY_split_Xsplit_info_legacy *xs = nullptr;
    if (info != nullptr && (info->flags & CONV_INFO_SPLIT_INFO_PRESENT)) {
        // The split record sits at offset 0 of the trailing records, with the X split record right
        // behind it. `xs` is used only for ACTV_SPLIT_ON_X_Y.
        s = reinterpret_cast<const Conv_split_info_legacy *>(get_conv_cfg_info_legacy(info, 0));
        xs = reinterpret_cast<const Conv_XY_split_Xsplit_info_legacy *>(get_conv_cfg_info_legacy(info, sizeof(*s)));
        // `n` activation splits make n + 1 pieces. Global average pooling that is split has one
        // node more, the second stage that gathers the partial results.
        per_pass = s->num_actv_splits + ((s->conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL && s->num_actv_splits > 0) ? 2u : 1u);
        const uint32_t c = s->num_out_chan_splits;
        if (c > 0) {
            uint32_t a = 1;
            passes = c + 1;
            const uint32_t r = first_cfg ? hw_cfg_get_repeat_cnt(first_cfg) : 0;
            // When the first node repeats along the output channels, it stands for r + 1 channel
            // splits, so there are `r` fewer passes and each step is r + 1 times as long. A repeat
            // count that leaves no pass ends the walk below with success and nothing placed.
            if (s->conv_split_type == ACTV_SPLIT_ON_C_O && r > 0) {
                passes = c + 1 > r ? c + 1 - r : 0;
                a = r + 1;
            }
            // The field holds the number of channel groups of eight, less one: a value of 1 means
            // 16 channels.
            const int64_t ch = first_cfg ? ((int64_t)kesu_cfg_field_get_bits(first_cfg, KESU_CFG_num_kernels) + 1) * 8 : 0;
            const int64_t w_in = first_cfg ? kesu_cfg_field_get_bits(first_cfg, KESU_CFG_inputBitWidth) : 0;
            const int64_t w_out = first_cfg ? kesu_cfg_field_get_bits(first_cfg, KESU_CFG_outputBitWidth) : 0;
            // Only a depthwise op moves its input along with the output channels; otherwise each
            // pass reads the same input again. The width fields are exponents of two in bits, so 3
            // means 8 bits: Xi = 32 with 16 channels gives 32 * 16 * 8 / 8 = 512 bytes.
            if (info->flags & CONV_INFO_IS_DEPTHWISE) in_step = a * ((int64_t)s->Xi * ch * (1ll << w_in) / 8);
            // The output row is Xo_Xi_delta narrower than the input row. With Xi = 32, a delta of
            // 2, 16 channels and 8-bit output, the step is 30 * 16 = 480 bytes.
            out_step = a * (((int64_t)s->Xi - s->Xo_Xi_delta) * ch * (1ll << w_out) / 8);
            if (passes == 0) return HAL_SUCCESS;
        }
    }
    kesu_hal_job_set_t *set = job_set;
    const Kesu_HW_Config_V6 *prev = nullptr;
    // `rec` and `prev` carry on from one pass to the next, since the nodes of all passes form one
    // sequence. Only the offsets start afresh, at k steps from the buffer's start.
    for (uint32_t k = 0; k < passes && rec != nullptr; k++) {
        int64_t io = (int64_t)k * in_step, oo = (int64_t)k * out_step;
        for (uint32_t counter = 0; counter < per_pass && rec != nullptr;) {
            const uint32_t t = hw_cfg_get_op_type(rec->config_ptr);
            if (is_elemwise_node(t)) {
                kesu_hal_err("Invalid operation type %d hit for conv setio\n", (int)t);
                break;
            }
            // The sums are kept in 64 bits so that an address past 4 GB reaches the fit check as
            // it is, instead of wrapping to a small one that would pass.
            uint64_t node_in = (uint64_t)in + floor16(io), node_out = (uint64_t)out + floor16(oo);
            uint16_t r = 0;
            if (s != nullptr && s->conv_split_type != ACTV_SPLIT_ON_C_O &&
                s->conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL) {
                // The first stage writes its partial results over its own
                // input; the second reads them there.
                if (counter == 0) node_out = node_in;
                else node_in = in;
            }
            if (!apply) {
                // The cores take these addresses in 16-byte units: a buffer
                // that starts off that grid cannot be handed to them.
                const bool in_off = !kesu_hal_node_input_looped_back(prev) && node_in % 16 != 0;
                const bool out_off = kesu_hal_node_stores_output(rec->config_ptr) && node_out % 16 != 0;
                KESU_HAL_ENSURE(!in_off && !out_off, HAL_MEMORY_NOT_ALIGNED,
                                "ERR conv setio: a node's %s at 0x%llx is not 16-byte aligned, as the cores address "
                                "it; buffers not bound",
                                in_off ? "input" : "output", (unsigned long long)(in_off ? node_in : node_out));
                const HAL_RESULT fit = kesu_hal_node_io_fits(rec, prev, node_in, node_out, "conv setio");
                if (fit != HAL_SUCCESS) return fit;
            } else {
                // Narrowing to 32 bits relies on an earlier walk with `apply` false having
                // accepted the same addresses.
                rec->inputAddr = (uint32_t)node_in;
                rec->outputAddr = (uint32_t)node_out;
            }
            if (s != nullptr) {
                if (s->conv_split_type == ACTV_SPLIT_ON_C_O) {
                    // Here a repeat counts output channel splits, already allowed for in the pass
                    // count, so `counter` moves on by one node only.
                    conv_split_offset_update_legacy(s, &io, &oo, (uint16_t)counter, 0);
                } else {
                    r = hw_cfg_get_repeat_cnt(rec->config_ptr);
                    if (s->conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL) {
                        // Placed above.
                    } else if (s->conv_split_type == ACTV_SPLIT_ON_X_Y) {
                        conv_XY_split_offset_update_legacy(s, xs, &io, &oo, (uint16_t)counter);
                    } else {
                        conv_split_offset_update_legacy(s, &io, &oo, (uint16_t)counter, r);
                    }
                    // A repeating node covers r + 1 activation splits: from counter 0 with r = 2,
                    // the next node stands at counter 3. The offset updates above need the old
                    // value, so this comes after them.
                    counter += r;
                }
            }
            counter++;
            prev = rec->config_ptr;
            // Running out of records ends both loops through the null `rec`; it is not reported as
            // an error.
            if (kesu_hal_advance_virt_addr_legacy(&set, &rec) != HAL_SUCCESS) rec = nullptr;
        }
    }
    return HAL_SUCCESS;
}

}  // namespace

// `rec` must be the op's first node, and `first_cfg` supplies the channel count and widths for the
// steps between passes. The unnamed address takes no part.
HAL_RESULT update_conv_cfg_buffers_legacy(const Kesu_HW_Config_V6 *first_cfg, uint32_t in, uint32_t, uint32_t out,
                                          Conv_info_t *info, kesu_config_virt_addr_info_t *rec,
                                          kesu_hal_job_set_t *job_set) {
    // Every node is judged before the first one moves.
    const HAL_RESULT r = conv_setio(first_cfg, in, out, info, rec, job_set, false);
    // conv_setio moves only its own copies of `rec` and `job_set`, so the second walk starts at
    // the same node as the first.
    return r == HAL_SUCCESS ? conv_setio(first_cfg, in, out, info, rec, job_set, true) : r;
}

namespace {

// The addresses the op's nodes take: the client's buffers, or the process
// scratch where rows are staged for the host's copies.
HAL_RESULT conv_node_bufs(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, uint32_t *in, uint32_t *out) {
    *in = e->in_tensor_data, *out = e->out_tensor_data;
    Conv_info_t *info = conv_info_of(e);
    Conv_row_align_info_legacy *a = conv_align_info_of(info);
    // Without a process scratch the nodes keep the client's addresses, even when the flags ask for
    // staging.
    if (a != nullptr && op->process_scratch_mem != nullptr) {
        uint32_t scratch = 0;
        if (addr32(op->process_scratch_mem, &scratch) != HAL_SUCCESS) return HAL_FAIL;
        if (info->flags & CONV_INFO_IN_BUF_NEED_ALIGN) *in = scratch + a->in_scratch_offset;
        if (info->flags & CONV_INFO_OUT_BUF_NEED_ALIGN) *out = scratch + a->out_scratch_offset;
    }
    return HAL_SUCCESS;
}

// Whether the op's nodes, and the client buffers the host's row copies read
// and write, stay inside the space the cores address with the entry's buffers.
HAL_RESULT conv_bufs_fit(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view) {
    if (op == nullptr || e == nullptr || view == nullptr || view->virt_addrs == nullptr) return HAL_FAIL;
    const Conv_info_t *info = conv_info_of(e);
    const Conv_row_align_info_legacy *a = conv_align_info_of(conv_info_of(e));
    // A staged side has its nodes bound to the scratch, so conv_setio never sees the client's
    // buffer that the host copies from or to. Its range has to be checked here; a side that is not
    // staged is covered by the walk.
    if (a != nullptr) {
        const bool in_fits = !(info->flags & CONV_INFO_IN_BUF_NEED_ALIGN) ||
                             fits_core_space(e->in_tensor_data, a->in_client_bytes);
        const bool out_fits = !(info->flags & CONV_INFO_OUT_BUF_NEED_ALIGN) ||
                              fits_core_space(e->out_tensor_data, a->out_client_bytes);
        KESU_HAL_ENSURE(in_fits && out_fits, HAL_MEMORY_BOUND_ERROR,
                        "ERR conv setio: the %s buffer's rows reach past the 4 GB the cores address; buffers not bound",
                        in_fits ? "output" : "input");
    }
    uint32_t in = 0, out = 0;
    const HAL_RESULT r = conv_node_bufs(op, e, &in, &out);
    return r == HAL_SUCCESS ? conv_setio(view->virt_addrs->config_ptr, in, out, conv_info_of(e), view->virt_addrs,
                                         view, false)
                            : r;
}

}  // namespace

// Binds the addresses held in the entry to the nodes. `view` must start at the op's first node.
// The judging walk comes first, so a refusal leaves every node as it was.
HAL_RESULT init_conv_bufs_legacy(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view) {
    HAL_RESULT r = conv_bufs_fit(op, e, view);
    uint32_t in = 0, out = 0;
    if (r == HAL_SUCCESS) r = conv_node_bufs(op, e, &in, &out);
    if (r != HAL_SUCCESS) return r;
    return conv_setio(view->virt_addrs->config_ptr, in, out, conv_info_of(e), view->virt_addrs, view, true);
}

// ---- Incremental layers ------------------------------------------------------------------------

HAL_RESULT reset_incremental_conv_state_legacy(Conv_incremental_info_legacy *inc, uint16_t yin) {
    // The last row index is one less than the row count, so 224 rows give 223; a count of 0 stays
    // at 0 instead of wrapping to 65535. Setting is_first_frame makes the next
    // prepare_conv_in_out_bufs_legacy skip its advance.
    if (inc == nullptr) return HAL_FAIL;
    inc->out_row_index = 0;
    inc->is_first_frame = 1;
    inc->last_row_idx = (uint16_t)(yin > 0 ? yin - 1 : 0);
    return HAL_SUCCESS;
}

// An op that is not incremental has no state to reset and still succeeds. The row count comes from
// the alignment record, or is 0 where there is none.
HAL_RESULT kesu_hal_conv_reset_legacy(kesu_hal_client_op_list_legacy *e, Kesu_HW_Config_V6 *) {
    Conv_info_t *info = conv_info_of(e);
    Conv_incremental_info_legacy *inc = conv_incremental_info_of(info);
    Conv_row_align_info_legacy *a = conv_align_info_of(info);
    if (inc != nullptr) reset_incremental_conv_state_legacy(inc, a ? a->Yi : 0);
    return HAL_SUCCESS;
}

// Filters an entry: null tells the callers that the chain's op is not theirs, which they treat as
// nothing to do.
kesu_hal_client_op_list_legacy *get_conv_client_op(kesu_hal_client_op_list_legacy *e) {
    return planned_as_conv(e) ? e : nullptr;
}

// Finds an op's first node by stepping job_idx records on from the start of the view, so the view
// must start at the node job_idx counts from. Index 0 returns the first record, and a sequence
// that ends too early gives null.
kesu_config_virt_addr_info_t *get_job_virt_addr(kesu_hal_job_set_t *view, const kesu_hal_client_op_list_legacy *e) {
    if (view == nullptr || e == nullptr) return nullptr;
    kesu_hal_job_set_t *s = view;
    kesu_config_virt_addr_info_t *rec = view->virt_addrs;
    for (uint32_t i = 0; i < e->job_idx && rec != nullptr; i++)
        if (kesu_hal_advance_virt_addr_legacy(&s, &rec) != HAL_SUCCESS) return nullptr;
    return rec;
}

namespace {

// Copies `rows` rows of `row` bytes, `src_stride` bytes apart in the source
// and `dst_stride` apart in the destination, when every byte read lies in the
// `src_room` bytes of the source and every byte written in the `dst_room`
// bytes of the destination; otherwise nothing is copied and the layer fails
// with a line.
HAL_RESULT conv_copy_rows(const kesu_hal_client_op_list_legacy *e, const char *what, uint8_t *dst, uint64_t dst_room,
                          uint64_t dst_stride, const uint8_t *src, uint64_t src_room, uint64_t src_stride,
                          uint64_t row, uint32_t rows) {
    // An empty copy has to leave here, since rows - 1 would wrap for 0 rows.
    if (rows == 0 || row == 0) return HAL_SUCCESS;
    // The last row needs only its own bytes, not a full stride: 3 rows of 100 bytes at a stride of
    // 128 end at 2 * 128 + 100 = 356, not 384.
    const uint64_t dst_end = (uint64_t)(rows - 1) * dst_stride + row;
    const uint64_t src_end = (uint64_t)(rows - 1) * src_stride + row;
    KESU_HAL_ENSURE(dst_end <= dst_room && src_end <= src_room, HAL_MEMORY_BOUND_ERROR,
                    "Layer %u: %s of %u rows of %llu bytes would reach %llu bytes into a %llu-byte destination and "
                    "%llu bytes into a %llu-byte source; nothing copied",
                    (unsigned)e->layer_index, what, rows, (unsigned long long)row, (unsigned long long)dst_end,
                    (unsigned long long)dst_room, (unsigned long long)src_end, (unsigned long long)src_room);
    for (uint32_t y = 0; y < rows; y++, dst += dst_stride, src += src_stride) std::memcpy(dst, src, row);
    return HAL_SUCCESS;
}

// Bytes of the process scratch from `addr` on; 0 when `addr` lies outside it.
uint64_t scratch_room(const void *scratch, uint32_t scratch_size, uint32_t addr) {
    uint32_t base = 0;
    // `addr < base` is tested before the subtraction, which is unsigned and would wrap to a large
    // distance.
    if (scratch == nullptr || addr32(scratch, &base) != HAL_SUCCESS || addr < base || addr - base >= scratch_size)
        return 0;
    // With a base of 0x1000, a size of 0x400 and an address of 0x1100, 0x300 bytes remain.
    return (uint64_t)scratch_size - (addr - base);
}

}  // namespace

// Spreads the client's densely packed input rows over the scratch, at the row stride the nodes
// expect. The stride is held in units of 8 bytes, so an in_row_stride of 16 puts rows 128 bytes
// apart.
HAL_RESULT align_conv_buffers(Kesu_HW_Config_V6 *, kesu_hal_client_op_list_legacy *e, void *scratch,
                              uint32_t scratch_size, Conv_info_t *info) {
    Conv_row_align_info_legacy *a = conv_align_info_of(info);
    if (a == nullptr || !(info->flags & CONV_INFO_IN_BUF_NEED_ALIGN)) return HAL_SUCCESS;
    KESU_HAL_ENSURE(scratch != nullptr, HAL_FAIL, "align_conv_buffers(): no scratch mem");
    const uint64_t offset = a->in_scratch_offset;
    // An offset past the scratch leaves a room of 0, so conv_copy_rows refuses the copy; a plain
    // subtraction would wrap to a huge room.
    const uint64_t room = offset < scratch_size ? scratch_size - offset : 0;
    return conv_copy_rows(e, "input alignment", static_cast<uint8_t *>(scratch) + offset, room,
                          8ull * a->in_row_stride, static_cast<const uint8_t *>(host_ptr(e->in_tensor_data)),
                          a->in_client_bytes, a->in_row_size, a->in_row_size, a->Yi);
}

// The reverse of align_conv_buffers: rows a stride apart in the scratch are packed densely into
// the client's buffer, from `dst_offset` on. The room shrinks by that offset, so a late start
// cannot run past out_client_bytes.
HAL_RESULT copy_conv_out_buffers(const kesu_hal_client_op_list_legacy *e, void *client_dst, uint64_t dst_offset,
                                 const void *hw_src, uint64_t src_room, Conv_info_t *info, uint16_t rows) {
    Conv_row_align_info_legacy *a = conv_align_info_of(info);
    if (e == nullptr || a == nullptr || client_dst == nullptr || hw_src == nullptr) return HAL_FAIL;
    const uint64_t room = dst_offset < a->out_client_bytes ? a->out_client_bytes - dst_offset : 0;
    return conv_copy_rows(e, "output copy", static_cast<uint8_t *>(client_dst) + dst_offset, room,
                          a->out_row_size, static_cast<const uint8_t *>(hw_src), src_room, 8ull * a->out_row_stride,
                          a->out_row_size, rows);
}

// Readies the chain's first op for a run. It either stages the input rows or, for an incremental
// op, moves the row indices on by one. An op outside the family passes through with success.
HAL_RESULT prepare_conv_in_out_bufs_legacy(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *first,
                                           kesu_hal_cfg *op) {
    kesu_hal_client_op_list_legacy *e = get_conv_client_op(first);
    if (e == nullptr) return HAL_SUCCESS;
    KESU_HAL_ENSURE(view->job_list_type == 0, HAL_FAIL, "prepare_conv_in_out_bufs(), job_list_type %d\n",
                    (int)view->job_list_type);
    kesu_config_virt_addr_info_t *rec = get_job_virt_addr(view, e);
    Conv_info_t *info = conv_info_of(e);
    if (rec == nullptr || info == nullptr) return HAL_SUCCESS;
    if ((info->flags & CONV_INFO_IN_BUF_NEED_ALIGN) && !(info->flags & CONV_INFO_IS_INCREMENTAL))
        return align_conv_buffers(rec->config_ptr, e, op->process_scratch_mem, op->process_scratch_mem_size, info);
    Conv_incremental_info_legacy *inc = conv_incremental_info_of(info);
    if (inc == nullptr) return HAL_SUCCESS;
    uint32_t ri = 0, ro = 0;
    // The first frame uses the indices the first node's configuration already holds. Clearing the
    // flag makes each later call advance them, until a reset sets it again.
    if (inc->is_first_frame) {
        inc->is_first_frame = 0;
    } else {
        Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        // The indices run as a ring: with full_in_w = 5, index 4 is followed by 0. A width of 0
        // gives index 0 and avoids a division by zero.
        ri = inc->full_in_w ? (hw_cfg_get_row_idx_in(cfg) + 1u) % inc->full_in_w : 0;
        ro = inc->full_out_w ? (hw_cfg_get_row_idx_out(cfg) + 1u) % inc->full_out_w : 0;
        if (hw_cfg_set_row_idx_in(cfg, ri) != ::HAL_SUCCESS || hw_cfg_set_row_idx_out(cfg, ro) != ::HAL_SUCCESS)
            return HAL_FAIL;
        // Keeps the host's count in step with the output ring, since copy_conv_out2client_buf uses
        // it to place the rows. It moves only once both indices have been accepted.
        inc->out_row_index = (uint16_t)(inc->full_out_w ? (inc->out_row_index + 1u) % inc->full_out_w : 0);
    }
    if (info->flags & CONV_INFO_SPLIT_INFO_PRESENT) {
        kesu_hal_job_set_t *s = view;
        kesu_config_virt_addr_info_t *r = rec;
        // `rec` is node 0 of the op, so the loop starts at 1 and gives the same pair of indices to
        // the op's other nodes.
        for (uint32_t i = 1; i < e->num_jobs; i++) {
            if (kesu_hal_advance_virt_addr_legacy(&s, &r) != HAL_SUCCESS) break;
            if (hw_cfg_set_row_idx_in(r->config_ptr, ri) != ::HAL_SUCCESS ||
                hw_cfg_set_row_idx_out(r->config_ptr, ro) != ::HAL_SUCCESS)
                return HAL_FAIL;
        }
    }
    return HAL_SUCCESS;
}

// `view` is positioned at the first node of the chain's last op.
HAL_RESULT copy_conv_out2client_buf(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *first,
                                    const void *scratch, uint32_t scratch_size) {
    kesu_hal_client_op_list_legacy *last = first;
    // The bound on the steps makes the walk end even if the list loops back on itself.
    for (uint32_t i = 0; last != nullptr && last->next != nullptr && i < kMaxWalk; i++) last = last->next;
    kesu_hal_client_op_list_legacy *e = get_conv_client_op(last);
    Conv_info_t *info = conv_info_of(e);
    if (info == nullptr || !(info->flags & CONV_INFO_OUT_BUF_NEED_ALIGN)) return HAL_SUCCESS;
    // The view is positioned at the last op's first node.
    kesu_config_virt_addr_info_t *rec = view != nullptr ? view->virt_addrs : nullptr;
    Conv_row_align_info_legacy *a = conv_align_info_of(info);
    if (rec == nullptr || a == nullptr) return HAL_FAIL;
    Conv_incremental_info_legacy *inc = conv_incremental_info_of(info);
    // An incremental run's rows land at their place in the full output.
    const uint64_t dst_offset = inc != nullptr ? (uint64_t)inc->out_row_index * a->out_row_size : 0;
    // The source room is what remains of the scratch behind the first node's output. It is 0 if
    // that address lies outside the scratch, and the copy then fails without writing. For an
    // incremental op, row index 3 with rows of 64 bytes starts the copy at byte 192.
    return copy_conv_out_buffers(e, host_ptr(e->out_tensor_data), dst_offset, host_ptr(rec->outputAddr),
                                 scratch_room(scratch, scratch_size, rec->outputAddr), info, a->Yo);
}

// ---- Dispatch entries ---------------------------------------------------------------------------

HAL_RESULT kesu_hal_conv_row_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req) {
    // `layer` arrives untyped and the cast checks nothing, so the dispatcher must pass a
    // kesu_hal_super_op_conv; the same holds for the two init entries below.
    return kesu_hal_conv_op_get_mem(static_cast<kesu_hal_super_op_conv *>(layer), type, req);
}

HAL_RESULT kesu_hal_conv_row_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem,
                                  kesu_hal_op_req *req, kesu_hal_op_kesu_info *info) {
    return kesu_hal_conv_op_init(op, static_cast<kesu_hal_super_op_conv *>(layer), type, static_mem, req, info);
}

HAL_RESULT kesu_hal_conv_row_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                           kesu_hal_op_req *req, void *scratch) {
    return kesu_hal_conv_init_complete_legacy(op, static_cast<kesu_hal_super_op_conv *>(layer), type, req, scratch);
}

// Rebinds an op to the addresses now in its entry. `view` must start at the op's first node, whose
// weight address is the reference for the move.
HAL_RESULT kesu_hal_conv_row_update_io(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                       kesu_hal_update_in_out_buffers *) {
    if (view == nullptr || view->virt_addrs == nullptr) return HAL_FAIL;
    // The weights move as a whole: every node keeps its distance from the first.
    // Nothing moves unless the weights and every node's input and output all
    // stay inside the space the cores address.
    const uint32_t old_wgt = view->virt_addrs->weightAddr;
    // An address of 0 on either side means there are no weights to move. After a move the first
    // node holds the new address, so a repeated call with the same entry skips this step.
    const bool move_wgt = e->wgt_tensor_data != 0 && old_wgt != 0 && e->wgt_tensor_data != old_wgt;
    // Signed, because weights may also move down: from 0x9000 to 0x8000 the delta is -0x1000, and
    // a node at 0x9400 goes to 0x8400.
    const int64_t delta = (int64_t)e->wgt_tensor_data - old_wgt;
    // Each use starts again from the view's first record through local cursors, so the judging and
    // the writing visit the same nodes. num_jobs keeps the walk from running into the next op.
    auto each_wgt = [&](auto &&fn) {
        kesu_hal_job_set_t *s = view;
        kesu_config_virt_addr_info_t *rec = view->virt_addrs;
        for (uint32_t i = 0; i < e->num_jobs && rec != nullptr; i++) {
            fn(rec);
            if (kesu_hal_advance_virt_addr_legacy(&s, &rec) != HAL_SUCCESS) break;
        }
    };
    if (move_wgt) {
        bool fits = true;
        each_wgt([&](kesu_config_virt_addr_info_t *rec) {
            uint32_t v = 0;
            fits = fits && moved_addr(rec->weightAddr, delta, &v) &&
                   kesu_hal_node_access_fits(rec, nullptr, KESU_HAL_BUF_WGT,
                                             (uint64_t)((int64_t)rec->weightAddr + delta));
        });
        KESU_HAL_ENSURE(fits, HAL_MEMORY_BOUND_ERROR,
                        "ERR conv setio: the weights would reach past the 4 GB the cores address; buffers not bound");
    }
    // init_conv_bufs_legacy judges the buffers too, but by then the weights would have moved; this
    // earlier check is what keeps a refusal free of changes.
    HAL_RESULT r = conv_bufs_fit(op, e, view);
    if (r != HAL_SUCCESS) return r;
    if (move_wgt) each_wgt([&](kesu_config_virt_addr_info_t *rec) { rec->weightAddr = (uint32_t)((int64_t)rec->weightAddr + delta); });
    return init_conv_bufs_legacy(op, e, view);
}

// Places the nodes again from the op's present process scratch. Sides that are not staged get
// their client addresses once more, and the weights stay untouched.
HAL_RESULT kesu_hal_conv_row_reinit_scratch(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e,
                                            kesu_hal_job_set_t *view) {
    return init_conv_bufs_legacy(op, e, view);
}

// The view may be null here, because kesu_hal_conv_reset_legacy works on the entry's records and
// ignores the configuration.
HAL_RESULT kesu_hal_conv_row_reset(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view) {
    return kesu_hal_conv_reset_legacy(e, view && view->virt_addrs ? view->virt_addrs->config_ptr : nullptr);
}

// Works on the head of the op list only, since just the chain's first input is staged from the
// client's buffer.
HAL_RESULT kesu_hal_conv_prepare_chain(kesu_hal_cfg *op) {
    if (op == nullptr || op->op_list == nullptr) return HAL_FAIL;
    kesu_hal_job_set_t view;
    HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, op->job_set, op->op_list);
    return r != HAL_SUCCESS ? r : prepare_conv_in_out_bufs_legacy(&view, op->op_list, op);
}

// Positions the view at the last op, as copy_conv_out2client_buf takes its source from the view's
// first record. If no last entry is found, the head of the list stands in for it.
HAL_RESULT kesu_hal_conv_copy_out_chain(kesu_hal_cfg *op) {
    if (op == nullptr || op->op_list == nullptr) return HAL_FAIL;
    uint32_t count = 0;
    kesu_hal_client_op_list_legacy *last = kesu_hal_get_last_op_entry(op, &count);
    kesu_hal_job_set_t view;
    HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, op->job_set, last ? last : op->op_list);
    return r != HAL_SUCCESS ? r
                            : copy_conv_out2client_buf(&view, last ? last : op->op_list, op->process_scratch_mem,
                                                       op->process_scratch_mem_size);
}

// Like the three queries below, it answers false for a null entry, for an op outside the family
// and for one without a planner's record.
bool kesu_hal_conv_is_incremental(const kesu_hal_client_op_list_legacy *e) {
    const Conv_info_t *i = conv_info_of(e);
    return i != nullptr && (i->flags & CONV_INFO_IS_INCREMENTAL);
}
// Tells what was planned; the nodes are bound to the scratch only if the op also has one, as
// conv_node_bufs decides.
bool kesu_hal_conv_in_buf_need_align(const kesu_hal_client_op_list_legacy *e) {
    const Conv_info_t *i = conv_info_of(e);
    return i != nullptr && (i->flags & CONV_INFO_IN_BUF_NEED_ALIGN);
}
// This flag alone decides whether copy_conv_out2client_buf copies anything, and it is looked at
// only for the chain's last op.
bool kesu_hal_conv_out_buf_need_align(const kesu_hal_client_op_list_legacy *e) {
    const Conv_info_t *i = conv_info_of(e);
    return i != nullptr && (i->flags & CONV_INFO_OUT_BUF_NEED_ALIGN);
}
bool kesu_hal_conv_no_output_loopback(const kesu_hal_client_op_list_legacy *e) {
    const Conv_info_t *i = conv_info_of(e);
    return i != nullptr && (i->flags & CONV_INFO_NO_OUTPUT_LOOPBACK);
}

}  // namespace hal_legacy
