// Element-wise configurator, building half: the node writer, the chain in
// counting and building mode, requirements, init with its job sets, cache
// flags and per-node addresses, init completion and the op information.
#include <cstring>

#include "kesu_hal_legacy_elemwise.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_reach.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Turns the node geometries visited by kesu_hal_elemwise_plan_nodes into hardware records and the
// bookkeeping around them. kesu_hal_elemwise_get_req runs the visit to count memory, and
// kesu_hal_elemwise_init_legacy runs it again to write the records into pool memory and link them;
// both start from plan(), so they see the same nodes in the same order. Init then cuts the chain
// into job sets and walks the geometries once more to give each node its addresses. The stride,
// tile alignment and tensor reach checks run only on the counting path, so the requirements call
// belongs before init with the same request.
const kesu_hal_super_op *op_of(const Elemwise_op_info_t *info) { return info->p_elem_op->p_op; }

// Bytes the second operand of a node reads.
uint32_t wgt_bytes(const Elemwise_op_info_t *info, const Elemwise_cfg_info_t *c) {
    const uint32_t bits = info->data_bitwidth_type.wgt_bw;
    // The product is taken in 64 bits because it is multiplied by the bit width below. For N=4 and
    // K=100 a full operand has 400 elements, one broadcast row 100, one value per row 4, and a
    // constant 1.
    uint64_t elems = (uint64_t)c->N * c->K;
    if (info->wgt_form == ELEM_WGT_SCALAR) elems = 1;
    if (info->wgt_form == ELEM_WGT_ROW_BCAST) elems = c->K;
    if (info->wgt_form == ELEM_WGT_PER_ROW) elems = c->N;
    // Rounds up to whole bytes: three 4-bit elements are 12 bits and count as 2 bytes.
    return (uint32_t)((elems * bits + 7u) / 8u);
}

// What the planner's visits do in either mode.
struct ChainBuild {
    Elemwise_op_info_t *info;
    elemwise_split_cfg_t *split;
    Kesu_HAL_SimpleMemMgr *smm = nullptr;  // building mode when set
    // Counting mode: nodes are written into two scratch records in turn.
    alignas(64) uint8_t scratch[2][KESU_HW_CFG_SIZE];
    // The previous node has to stay readable during the next visit, since the two are compared for
    // linkability. In counting mode both pointers refer to scratch records, so first is handed out
    // only in building mode.
    Kesu_HW_Config_V6 *prev = nullptr, *first = nullptr;
    // A node that repeats is one record but several jobs: 260 jobs planned as 256 and 4 add 2 to
    // nodes and 260 to jobs.
    uint32_t nodes = 0, jobs = 0, job_sets = 0, cfg_bytes = 0;
};

// A row stride the node's field holds (in 16-byte units, stored in 8-byte
// units).
bool row_stride_fits(kesu_cfg_field field, uint32_t stride) {
    // A stride of 48 is tested against the field as 6. A stride of 40 is refused although 8
    // divides it, because the unit that counts is 16 bytes.
    return stride % 16u == 0 && kesu_cfg_field_fits(field, (int64_t)(stride / 8u));
}

// Bytes of one row rounded up to 16: 100 elements of 8 bits are 800 bits, (800 + 127) / 128 gives
// 7 units, so 112 bytes.
uint32_t round16_bytes(uint32_t elems, uint32_t bits) { return (uint32_t)(((uint64_t)elems * bits + 127u) / 128u * 16u); }

// Checks a node's offsets within its buffers, not the buffers' own addresses. An operand the layer
// does not use keeps offset 0 and passes.
HAL_RESULT offsets_fit(const Elemwise_op_info_t *info, const elemwise_node_offsets_t &o) {
    const bool wgt_addr = info->wgt_form != ELEM_WGT_SCALAR;
    // A constant has no address, so its offset is not tested. Bias and post-processing values take
    // 4 bytes per column, so the 32-byte rule means a node's first kept column must be a multiple
    // of 8: column 12 gives offset 48 and is refused.
    KESU_HAL_ENSURE(
        o.in % 16 == 0 && o.out % 16 == 0 && (!wgt_addr || o.wgt % 16 == 0) && o.bias % 32 == 0 && o.bn % 32 == 0,
        HAL_UNSUPPORTED_PARAMETER,
        "ERR update_elemwise_layer_static_mem(): a tile starts off its buffer's unit (in %llu, wgt %llu, "
        "out %llu, bias %llu, pp %llu bytes in)",
        (unsigned long long)o.in, (unsigned long long)o.wgt, (unsigned long long)o.out, (unsigned long long)o.bias,
        (unsigned long long)o.bn);
    return HAL_SUCCESS;
}

// Under a region of interest every operand a node reads or writes (input,
// a second operand other than the constant, output) lies inside the
// caller's tensor, from the node's offset into it, by the rules that size
// the cores' transfers of the node (the numbers the node then runs by,
// rounded up to the 16-byte units they fetch): a row stride the caller gave
// is judged as the node uses it (rows longer than their stride are read
// back to back), and a tensor that records no size holds its elements'
// bytes. The first access past a tensor is refused with its line. Without
// a region of interest the rows are the HAL's own layout; a sub-operation,
// and a job of a softmax or layer norm, reads and writes buffers of the
// layer around it, which that layer sizes.
HAL_RESULT node_reads_inside(const Elemwise_op_info_t *info, const Kesu_HW_Config_V6 *cfg,
                             const elemwise_node_offsets_t &o, uint32_t node) {
    const kesu_hal_super_op *op = op_of(info);
    if (info->is_subop || info->p_elem_op->outer_sized || !info->is_matrix_op || !kesu_hal_has_roi(&op->roi))
        return HAL_SUCCESS;
    const kesu_hal_base_layer_t &l = op->layer;
    uint64_t reach[KESU_HAL_NUM_BUFS];
    // The reach is worked out from the record itself, so this can run only after
    // kesu_hal_elemwise_init_hw_job has filled cfg.
    KESU_HAL_ENSURE(kesu_hal_node_tensor_reach_legacy(cfg, nullptr, reach), HAL_UNSUPPORTED_PARAMETER,
                    "ERR update_elemwise_layer_static_mem(): layer %d: node %u's reach cannot be judged",
                    (int)info->layer_type, node);
    const struct {
        const kesu_hal_tensor_t *t;
        uint64_t at, reach;
        const char *what;
    } reads[] = {{l.in_tensor, o.in, reach[KESU_HAL_BUF_IN], "input"},
                 {info->wgt_form != ELEM_WGT_SCALAR ? l.weight_tensor : nullptr, o.wgt, reach[KESU_HAL_BUF_WGT],
                  "second operand"},
                 {l.out_tensor, o.out, reach[KESU_HAL_BUF_OUT], "output"}};
    for (const auto &rd : reads) {
        // The null tensor is how the table above drops a constant second operand; a reach of 0
        // leaves nothing to compare.
        if (rd.t == nullptr || rd.reach == 0) continue;
        const uint64_t bytes = kesu_hal_tensor_bytes(rd.t), end = rd.at + rd.reach;
        // A tensor of 100 bytes may be reached up to byte 112, the end of its last 16-byte unit.
        // Offset 64 with a reach of 48 ends exactly there and passes; a reach of 49 does not.
        KESU_HAL_ENSURE(end <= (bytes + 15) / 16 * 16, HAL_UNSUPPORTED_PARAMETER,
                        "ERR update_elemwise_layer_static_mem(): layer %d: node %u reaches its %s to byte %llu, past "
                        "the %llu bytes the tensor holds",
                        (int)info->layer_type, node, rd.what, (unsigned long long)end, (unsigned long long)bytes);
    }
    return HAL_SUCCESS;
}

// Planner callback for one node. Any result other than HAL_SUCCESS makes the planner skip the
// remaining nodes and return that result. Counting mode writes a complete record too, because the
// linkability test and the reach check read it.
HAL_RESULT visit_node(const elemwise_node_geom_t *g, void *ctx) {
    auto *b = static_cast<ChainBuild *>(ctx);
    Elemwise_cfg_info_t c;
    kesu_hal_elemwise_node_request(b->info, b->split, g, &c);
    // Set after the request is built, since kesu_hal_elemwise_node_request clears the whole
    // structure first.
    c.node_id = b->nodes;
    Kesu_HW_Config_V6 *cfg;
    elemwise_node_offsets_t o{};
    if (b->smm != nullptr) {
        // The 64-byte alignment is required twice: the node writer refuses a record without it,
        // and init later finds records through job_list, which counts in units of 64 bytes.
        cfg = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(b->smm, c.cfg_size, 64));
        KESU_HAL_ENSURE(cfg != nullptr, HAL_FAIL,
                        "ERR kesu_hal_elemwise_init(): kesu_hal_smm_malloc_algn() returned NULL for pp_cfg_hw");
    } else {
        // Offsets serve only the counting-mode checks. When building, o stays zero and walk_node
        // computes the offsets again for the address records.
        kesu_hal_elemwise_node_offsets(b->info, b->split, g, &o);
        const HAL_RESULT r = offsets_fit(b->info, o);
        if (r != HAL_SUCCESS) return r;
        // Alternating by the low bit keeps the neighbour intact: node 2 overwrites scratch 0 while
        // prev still points at node 1 in scratch 1.
        cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(b->scratch[b->nodes & 1u]);
    }
    HAL_RESULT r = kesu_hal_elemwise_init_hw_job(cfg, b->info, &c);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_elemwise_init_hw_job(): CFG init error");
    if (b->smm == nullptr && (r = node_reads_inside(b->info, cfg, o, b->nodes)) != HAL_SUCCESS) return r;
    if (b->prev == nullptr) {
        b->first = cfg;
        b->job_sets = 1;
    } else {
        // The job sets that create_job_set will cut the chain into.
        if (!kesu_hw_is_job_within_op_linkable(b->prev, cfg)) b->job_sets++;
        // The link is written whether or not the pair may share a job set, because create_job_set
        // receives only the first record and the node count. It comes after the linkability test,
        // so that test sees the previous record unlinked in both modes.
        if (b->smm != nullptr) {
            const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
            const HAL_RESULT n = from_core(hw_cfg_set_nextCfg(b->prev, &next, 0));
            if (n != HAL_SUCCESS) return n;
        }
    }
    b->prev = cfg;
    b->nodes++;
    b->jobs += g->jobs;
    b->cfg_bytes += c.cfg_size;
    return HAL_SUCCESS;
}

// The per-node records get the addresses of their node's first job.
struct AddrWalk {
    Elemwise_op_info_t *info;
    elemwise_split_cfg_t *split;
    kesu_hal_job_set_t *set;
    kesu_config_virt_addr_info_t *rec;
    // Base addresses of the whole buffers, to which each node's offsets are added. In bias and bn
    // a zero means that there is no such buffer.
    uint32_t in, wgt, out, bias, bn;
    uint32_t done = 0;
};

// Fills the address record of one node. It does not look the node up: the n-th visit writes the
// n-th record, so the walk must repeat the order in which the chain was built.
HAL_RESULT walk_node(const elemwise_node_geom_t *g, void *ctx) {
    auto *w = static_cast<AddrWalk *>(ctx);
    // The first visit uses the record init placed in the cursor; later ones step forward. The set
    // is passed by reference so that the step can cross into the next job set.
    if (w->done > 0 && kesu_hal_advance_virt_addr_legacy(&w->set, &w->rec) != HAL_SUCCESS) return HAL_FAIL;
    if (w->rec == nullptr) return HAL_FAIL;
    elemwise_node_offsets_t o;
    kesu_hal_elemwise_node_offsets(w->info, w->split, g, &o);
    auto at = [](uint32_t base, uint64_t off, uint32_t *dst) {
        const uint64_t a = (uint64_t)base + off;
        // The sum is formed in 64 bits so that an overflow is seen instead of wrapping: base
        // 0xFFFFFFF0 plus 32 gives 0x100000010 and is refused.
        if (a > UINT32_MAX) return false;
        *dst = (uint32_t)a;
        return true;
    };
    kesu_config_virt_addr_info_t *r = w->rec;
    // These stay 0 when the layer has no such buffer, and are passed on as 0 below.
    uint32_t bias = 0, bn = 0;
    KESU_HAL_ENSURE(at(w->in, o.in, &r->inputAddr) && at(w->out, o.out, &r->outputAddr) &&
                        (w->info->wgt_form == ELEM_WGT_SCALAR || at(w->wgt, o.wgt, &r->weightAddr)) &&
                        (w->bias == 0 || at(w->bias, o.bias, &bias)) && (w->bn == 0 || at(w->bn, o.bn, &bn)),
                    HAL_FAIL, "ERR update_virt_addr_matrix_op(): a tile lies at or above 4 GB");
    const HAL_RESULT res = kesu_hal_set_HW_model_buffers(r, 0, bias, bn);
    if (res != HAL_SUCCESS) return res;
    // Read back from the node's record through config_ptr, which must therefore be set before the
    // walk starts.
    r->config_repeat_cnt = hw_cfg_get_repeat_cnt(r->config_ptr);
    w->done++;
    return HAL_SUCCESS;
}

// A null pointer is not an error here: it gives address 0 and success, which the walk treats as no
// buffer for bias and post-processing values.
HAL_RESULT addr_of(const void *p, uint32_t *out) {
    *out = 0;
    return p == nullptr ? HAL_SUCCESS : addr32(p, out);
}

// Working record, K limits and split, as every entry point builds them.
HAL_RESULT plan(Elemwise_op_info_t *info, elemwise_split_cfg_t *split, elemwise_op *req, KESU_HAL_LAYER_TYPE type,
                uint8_t is_subop, bool checks) {
    HAL_RESULT r = populate_elemwise_info(info, req, type, is_subop);
    if (r != HAL_SUCCESS) return r;
    // Only the requirements call asks for these checks; init plans the same layer without them.
    if (checks && (r = kesu_hal_elemwise_error_checks(info)) != HAL_SUCCESS) return r;
    Kesu_ELEM_K_Dim_Limits_t lim{};
    // Passing true also updates info: with K=100, no front skip and a column factor of 16,
    // back_skip_cnt becomes 12 and Kmax is capped at 112. The split must come after this, since it
    // uses these limits and settles the final back skip.
    kesu_hal_get_elemwise_k_limits(info, &lim, true);
    return kesu_hal_elemwise_get_splits(info, &lim, split);
}

}  // namespace

// ---- Node writer ------------------------------------------------------------------------------

HAL_RESULT kesu_hal_elemwise_init_hw_job(Kesu_HW_Config_V6 *cfg, const Elemwise_op_info_t *info,
                                         const Elemwise_cfg_info_t *c) {
    // A null record is reported with the same alignment code as a misaligned one.
    KESU_HAL_ENSURE(cfg != nullptr && reinterpret_cast<uintptr_t>(cfg) % 64 == 0, HAL_MEMORY_NOT_ALIGNED,
                    "ERR Error pCfg %p is not aligned\n\n", static_cast<void *>(cfg));
    const kesu_hal_super_op *op = op_of(info);
    const elemwise_op *req = info->p_elem_op;
    kesu_hw_cfg_init(cfg, info->extn_cfg_rqrd);
    const uint8_t type = map_HAL_layer_to_HW_op_type(info->layer_type, op->layer.in_tensor);
    HAL_RESULT r = from_core(hw_cfg_set_op_type(cfg, type));
    if (r != HAL_SUCCESS) return r;
    if (type == ELEMENTWISE_MUL || type == GEMM_DIAG_WGT_OP) {
        if ((r = from_core(hw_cfg_set_cu_r_shift_on(cfg, op->layer.cu_shift))) != HAL_SUCCESS) return r;
        if (op->layer.in_wgt_intv_en) hw_cfg_enable_interleave_mode(cfg);
    }
    hw_cfg_set_ctrl_param(cfg, req->p_cu_param);
    // 1 repeats one row for every row, 0 applies one value per row. Full and constant operands
    // leave the broadcast setting alone.
    if (info->wgt_form == ELEM_WGT_ROW_BCAST) hw_cfg_set_broadcast_params(cfg, 1);
    if (info->wgt_form == ELEM_WGT_PER_ROW) hw_cfg_set_broadcast_params(cfg, 0);
    hw_cfg_set_saved_param(cfg, req->saved_param);
    set_cfg_weight_interleave_dis(cfg, 1);
    // A constant is excluded because it has its own branch below. The local type keeps its
    // original value after the record has been switched to an addition.
    if (type == ELEMENTWISE_SUB && req->negate_second && info->wgt_form != ELEM_WGT_SCALAR) {
        // first - second is written as first + (-second) over the broadcast operand.
        if ((r = from_core(hw_cfg_set_op_type(cfg, ELEMENTWISE_ADD))) != HAL_SUCCESS) return r;
        kesu_cfg_field_set(cfg, KESU_CFG_constant_neg_en, 1);
    }
    if (info->wgt_form == ELEM_WGT_SCALAR) {
        const uint8_t on = 1;
        if (type == ELEMENTWISE_SUB) {
            // x - c is written as x + (-c).
            if ((r = from_core(hw_cfg_set_op_type(cfg, ELEMENTWISE_ADD))) != HAL_SUCCESS) return r;
            hw_cfg_set_elem_const_enable(cfg, &on);
            kesu_cfg_field_set(cfg, KESU_CFG_constant_neg_en, 1);
        } else if (req->p_cu_param == nullptr || !req->p_cu_param->row_based_op_en) {
            // With row_based_op_en set, the constant is not enabled here, though its value is
            // still written below.
            hw_cfg_set_elem_const_enable(cfg, &on);
        }
        // For a constant, the data field of the second tensor carries the value's bits rather than
        // an address; populate_elemwise_info copied them from there. That is also why init never
        // converts that field to an address.
        hw_cfg_set_scalar_const(cfg, info->wgt_scalar_data);
    }
    // The node's N and K span its skipped columns too, so the size covers everything the node
    // reads, not just the columns it keeps.
    const uint32_t wsize = wgt_bytes(info, c);
    if ((r = from_core(hw_cfg_set_wgt_size(cfg, &wsize))) != HAL_SUCCESS) return r;
    hw_cfg_set_matrix_dims(cfg, c->N, c->K, c->N);
    set_cfg_bw_param(cfg, &info->bw_codes);
    if (info->bias_on) {
        const uint64_t bias = reinterpret_cast<uintptr_t>(op->offset_vector);
        if ((r = from_core(hw_cfg_set_bias_addr(cfg, bias))) != HAL_SUCCESS) return r;
    }
    if ((r = kesu_hal_set_super_op_pp_params(cfg, op)) != HAL_SUCCESS) return r;
    // A zero stride in the node's request means that the layer's stride applies. The requests
    // built by kesu_hal_elemwise_node_request leave all three at zero.
    const elemwise_roi_info_t &own = c->row_stride_info, &all = info->row_stride_info;
    uint32_t s_in = own.row_stride_in ? own.row_stride_in : all.row_stride_in;
    uint32_t s_out = own.row_stride_out ? own.row_stride_out : all.row_stride_out;
    uint32_t s_wgt = own.row_stride_wgt ? own.row_stride_wgt : all.row_stride_wgt;
    // A job of one row never steps to a next row (repeats step by their own
    // increments): its stride is its own row, which the field holds also where
    // the layer's rows are longer. An output stride the caller gave stays:
    // it is the room a compressed row's stream has before the next row. So
    // does the stride of a compressed input: the node stages its row's
    // stream from that room, and a writer's stream may run past the row's
    // plain 16-byte units into it.
    if (c->N == 1) {
        // Taken from the caller's region, not from info, because info already has defaults filled
        // in; here zero still means that no stride was given.
        const uint32_t given_in = op->roi.row_stride_in, given_out = op->roi.row_stride_out;
        s_in = round16_bytes(c->K, info->data_bitwidth_type.in_bw);
        s_out = round16_bytes(c->K, info->data_bitwidth_type.out_bw);
        // Computed for broadcast operands as well, so the reset to 0 below has to stay after this
        // block.
        s_wgt = round16_bytes(c->K, info->data_bitwidth_type.wgt_bw);
        if (op->layer.in_tensor->flags.compression_en && given_in > s_in &&
            row_stride_fits(KESU_CFG_row_stride_in, given_in))
            s_in = given_in;
        // With 100 columns of 8 bits the row needs 112 bytes. A given stride of 256 replaces that
        // if the field can hold it; one of 112 or less changes nothing.
        if (given_out > s_out && row_stride_fits(KESU_CFG_row_stride_out, given_out)) s_out = given_out;
    }
    // A broadcast operand is read as one row.
    if (info->wgt_form == ELEM_WGT_ROW_BCAST || info->wgt_form == ELEM_WGT_PER_ROW) s_wgt = 0;
    if ((r = from_core(hw_cfg_set_in_row_stride(cfg, &s_in))) != HAL_SUCCESS) return r;
    if ((r = from_core(hw_cfg_set_out_row_stride(cfg, &s_out))) != HAL_SUCCESS) return r;
    if (info->wgt_form != ELEM_WGT_SCALAR && (r = from_core(hw_cfg_set_wgt_row_stride(cfg, &s_wgt))) != HAL_SUCCESS)
        return r;
    const kesu_hal_tensor_t *in = op->layer.in_tensor, *out = op->layer.out_tensor;
    if ((r = from_core(hw_cfg_set_compression_params(cfg, in->flags.compression_en, out->flags.compression_en, 0, 0))) !=
        HAL_SUCCESS)
        return r;
    hw_cfg_set_skip_cnt_in(cfg, c->front_skip_cnt, c->back_skip_cnt);
    if ((r = from_core(hw_cfg_set_packing_mode(cfg, (packed_row_format_t)(in->flags.packed_row_mode & 1u),
                                               (packed_row_format_t)(out->flags.packed_row_mode & 1u)))) != HAL_SUCCESS)
        return r;
    const elemwise_repeat_node_info_t &rp = c->repeat_node_info;
    // The count holds the repeats after the first job, so 0 means a single job and 256 jobs are
    // stored as 255. For repeats along the rows each increment is one row block: 32 rows at a
    // stride of 112 step the input by 3584 bytes.
    if (rp.job_rpt_cnt > 0) {
        r = from_core(set_cfg_repeat_job_params(cfg, rp.job_rpt_cnt, rp.inp_addr_incr, rp.wgt_addr_incr,
                                                rp.out_addr_incr, rp.bias_addr_incr, rp.bn_addr_incr, 1, 1));
        if (r != HAL_SUCCESS) return r;
        hw_cfg_set_rpt_wgt_reuse(cfg, rp.rpt_wgt_reuse);
    }
    return from_core(hw_cfg_set_ubuf_sb_flags(cfg, info->in_use_ubuf_sb, info->wgt_use_ubuf_sb, info->out_use_ubuf_sb));
}

// ---- The chain --------------------------------------------------------------------------------

HAL_RESULT update_elemwise_layer_static_mem(Elemwise_op_info_t *info, elemwise_split_cfg_t *split,
                                            kesu_hal_op_req *p_op_req, Kesu_HAL_SimpleMemMgr *p_smm_cfg,
                                            Kesu_HAL_SimpleMemMgr *p_smm, Kesu_HW_Config_V6 **first) {
    ChainBuild b{};
    b.info = info;
    b.split = split;
    // The configuration pool is preferred and the general pool is the fallback. With neither, the
    // function only counts, so passing a pool is what selects building mode.
    b.smm = p_smm_cfg != nullptr ? p_smm_cfg : p_smm;
    const HAL_RESULT r = kesu_hal_elemwise_plan_nodes(info, split, visit_node, &b);
    if (r != HAL_SUCCESS) return r;
    // The planner skips empty nodes and still reports success, so a layer without elements is
    // caught here.
    KESU_HAL_ENSURE(b.nodes != 0, HAL_FAIL, "ERR update_elemwise_layer_static_mem(): the layer has no elements");
    // From here on node_id holds the number of nodes; init reads it as the length of the chain.
    info->node_id = b.nodes;
    if (b.smm != nullptr) {
        if (first != nullptr) *first = b.first;
        return HAL_SUCCESS;
    }
    if (p_op_req == nullptr) return HAL_FAIL;
    // Everything is added to what the request already holds. Record bytes go into both totals, as
    // init may place the records in either pool.
    p_op_req->cfg_mem_size += b.cfg_bytes;
    // Address records are needed per node, not per job, because a repeating node has one record
    // and steps by its own increments.
    p_op_req->static_mem_size += b.cfg_bytes + b.job_sets * (uint32_t)sizeof(kesu_hal_job_set_t) +
                                 kesu_hal_virt_ptr_info_get_req(b.nodes);
    // A sub-operation gets no list of its own: init stores the bare node count in op_list instead.
    if (!info->is_subop) p_op_req->static_mem_size += (uint32_t)sizeof(kesu_hal_client_op_list_legacy);
    if (p_op_req->alloc_coproc_mem) {
        // Sized by jobs, so every repeat counts here, unlike the per-node records above.
        const uint32_t c = kesu_hal_coproc_get_mem(b.jobs);
        p_op_req->static_mem_size += c;
        p_op_req->coproc_mem_size += c;
    }
    // The last argument is true when at least one node repeats, since only then do jobs outnumber
    // nodes.
    kesu_hal_ubuf_sb_get_mem(&op_of(info)->layer, p_op_req, b.nodes != b.jobs);
    return HAL_SUCCESS;
}

// ---- Entry points ---------------------------------------------------------------------------------

HAL_RESULT kesu_hal_elemwise_get_req(elemwise_op *p_elem_op, kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE layer_type,
                                     uint8_t is_subop) {
    if (p_elem_op == nullptr || p_elem_op->p_op == nullptr || p_op_req == nullptr) return HAL_FAIL;
    HAL_RESULT r = validate_roi(&p_elem_op->p_op->roi);
    if (r != HAL_SUCCESS) return r;
    Elemwise_op_info_t info;
    elemwise_split_cfg_t split;
    if ((r = plan(&info, &split, p_elem_op, layer_type, is_subop, true)) != HAL_SUCCESS) return r;
    if ((r = update_elemwise_layer_static_mem(&info, &split, p_op_req, nullptr, nullptr, nullptr)) != HAL_SUCCESS)
        return r;
    p_op_req->init_scratch_mem_size = 0;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_elemwise_init_legacy(kesu_hal_cfg *op, KESU_HAL_LAYER_TYPE layer_type, elemwise_op *p_elem_op,
                                         Kesu_HAL_SimpleMemMgr *p_smm, Kesu_HAL_SimpleMemMgr *p_smm_cfg,
                                         Kesu_HAL_SimpleMemMgr *p_smm_coproc, kesu_hal_op_req *p_op_req,
                                         uint16_t *p_num_hw_jobs, uint8_t is_subop, kesu_hal_op_kesu_info *p_kesu_info) {
    // p_smm_cfg may be null, in which case the records come from p_smm.
    if (op == nullptr || p_elem_op == nullptr || p_elem_op->p_op == nullptr || p_smm == nullptr || p_op_req == nullptr)
        return HAL_FAIL;
    std::memset(op, 0, sizeof(*op));
    Elemwise_op_info_t info;
    elemwise_split_cfg_t split;
    HAL_RESULT r = plan(&info, &split, p_elem_op, layer_type, is_subop, false);
    if (r != HAL_SUCCESS) return r;
    Kesu_HW_Config_V6 *first = nullptr;
    if ((r = update_elemwise_layer_static_mem(&info, &split, nullptr, p_smm_cfg, p_smm, &first)) != HAL_SUCCESS)
        return r;
    const uint16_t nodes = (uint16_t)info.node_id;
    const kesu_hal_super_op *d = p_elem_op->p_op;
    const kesu_hal_tensor_t *in = d->layer.in_tensor, *w = d->layer.weight_tensor, *out = d->layer.out_tensor;
    AddrWalk walk{&info, &split, nullptr, nullptr, 0, 0, 0, 0, 0};
    // Addresses are resolved before the job sets exist, so an address that cannot be converted
    // ends init early. Batch normalisation and PReLU values share the bn slot, and batch
    // normalisation wins when it is on.
    if (addr_of(in->data, &walk.in) != HAL_SUCCESS || addr_of(out->data, &walk.out) != HAL_SUCCESS ||
        (info.wgt_form != ELEM_WGT_SCALAR && addr_of(w->data, &walk.wgt) != HAL_SUCCESS) ||
        addr_of(get_bias_buf(d), &walk.bias) != HAL_SUCCESS ||
        addr_of(info.BN_on ? get_bn_buf(d) : get_prelu_buf(d), &walk.bn) != HAL_SUCCESS)
        return HAL_FAIL;

    op->process_scratch_mem_size = p_op_req->process_scratch_size;
    // For a sub-operation op_list is the node count stored as a pointer and must not be
    // dereferenced. kesu_hal_elemwise_init_complete reads through op_list, so it applies only to
    // operations initialised with a real list.
    if (is_subop) {
        op->op_list = reinterpret_cast<kesu_hal_client_op_list_legacy *>((uintptr_t)nodes);
    } else {
        op->op_list = create_client_op_list(p_smm, (uint8_t)layer_type, nodes, walk.in, walk.out);
        if (op->op_list == nullptr) return HAL_FAIL;
    }
    op->job_set = create_job_set(p_smm, 0, nodes, first);
    KESU_HAL_ENSURE(op->job_set != nullptr, HAL_FAIL,
                    "ERR kesu_hal_elemwise_init(): create_job_set() returned NULL for op->job_set");
    kesu_cache_clean_t flags = 0;
    // Starting values, set before the tensors are consulted. The weight entry is cleared after
    // that call, so that a constant, which has no buffer, ends with 0 whatever the call chose.
    set_cache_field(&flags, KESU_CACHE_WEIGHT_SHIFT, 1);
    set_cache_field(&flags, KESU_CACHE_INPUT_SHIFT, 1);
    set_cache_field(&flags, KESU_CACHE_OUTPUT_SHIFT, 3);
    kesu_hal_udpate_cache_flags(&flags, in, w, out);
    if (info.wgt_form == ELEM_WGT_SCALAR) set_cache_field(&flags, KESU_CACHE_WEIGHT_SHIFT, 0);
    uint16_t sets = 0;
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next, sets++) {
        // job_list holds the record's address divided by 64, so it is scaled back before use.
        auto *cfg = static_cast<Kesu_HW_Config_V6 *>(host_ptr(s->job_list * 64u));
        r = kesu_hal_cache_info_init(s->num_jobs, p_smm, flags, &s->virt_addrs, cfg);
        KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_elemwise_init(): kesu_hal_cache_info_init() failed");
    }
    // The cursor starts at the first record of the first set, which exists only after the loop
    // above has run for that set.
    walk.set = op->job_set;
    walk.rec = op->job_set->virt_addrs;
    // Runs the planner again with the same info and split, which must not change in between, or
    // the records would receive the addresses of other nodes.
    r = kesu_hal_elemwise_plan_nodes(&info, &split, walk_node, &walk);
    // Fewer or more visits than nodes in the chain would leave records and addresses out of step,
    // so the counts must agree exactly.
    KESU_HAL_ENSURE(r == HAL_SUCCESS && walk.done == nodes, r != HAL_SUCCESS ? r : HAL_FAIL,
                    "ERR update_virt_addr_matrix_op(): Unable to update address for virtual_addr_info of all the jobs");
    if (!is_subop) update_client_op_ptrs_legacy(op->op_list, walk.in, walk.out, walk.wgt);
    op->num_job_sets = sets;
    if (p_num_hw_jobs != nullptr) *p_num_hw_jobs = nodes;
    if (p_op_req->alloc_coproc_mem && (r = kesu_hal_coproc_init(op, p_smm_coproc)) != HAL_SUCCESS) return r;
    // The final 0 leaves the repeat flags clear in the reported split, also when nodes repeat.
    if (p_kesu_info != nullptr) kesu_hal_elemwise_op_kesu_info(p_kesu_info, &split, nodes, 0);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_elemwise_init_complete(kesu_hal_cfg *op, void *p_in1, void *p_in2, void *p_out) {
    if (op == nullptr || op->job_set == nullptr || op->op_list == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(is_hw_set(op->job_set), HAL_FAIL, "ERR job list type is not HW\n");
    uint32_t a = 0, b = 0, c = 0;
    // Null buffers are passed on as address 0, while a pointer that cannot be converted fails
    // before any record is touched.
    if (addr_of(p_in1, &a) != HAL_SUCCESS || addr_of(p_in2, &b) != HAL_SUCCESS || addr_of(p_out, &c) != HAL_SUCCESS)
        return HAL_FAIL;
    return kesu_hal_elemwise_reinit(a, b, c, op->op_list->num_jobs, op->job_set);
}

void kesu_hal_elemwise_op_kesu_info(kesu_hal_op_kesu_info *p, const elemwise_split_cfg_t *split, uint32_t num_hw_cfgs,
                                    uint8_t max_rpts) {
    if (p == nullptr || split == nullptr) return;
    p->is_split_info_updated = 1;
    p->num_hw_nodes = (uint8_t)num_hw_cfgs;
    // Blocks of a single row are reported as a split on K, all others as a split on N. With 100
    // rows and Nmax 32, num_splits is 4 and goes to num_split_on_N.
    if (split->Nmax == 1) {
        p->split_info.elemwise_split_info.num_split_on_K = (uint8_t)split->num_splits;
        p->split_info.elemwise_split_info.repeate_on_K = max_rpts & 1u;
    } else {
        p->split_info.elemwise_split_info.num_split_on_N = (uint8_t)split->num_splits;
        p->split_info.elemwise_split_info.repeate_on_N = max_rpts & 1u;
    }
}

// The answer does not depend on the operation: no sizes are passed in, and the result is 1 on
// every call.
uint8_t kesu_hal_check_elemwise_offload_limit(void) { return 1; }

}  // namespace hal_legacy
