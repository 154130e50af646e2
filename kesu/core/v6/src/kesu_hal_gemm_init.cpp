// GEMM configurator: the node writer, requirements sized over the planned
// chain, init (nodes, job sets, per-node records and their addresses), the
// sub-job builder, completion and the op information.
#include <cstring>

#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Sizing and init both make a plan and hand it to kesu_hal_gemm_walk_chain with a callback. Sizing
// counts nodes, jobs, job sets and bytes; init walks twice, first with Writer to allocate, write
// and link the nodes, then with Addresser to fill one address record per node. The requirements
// come first, because their sizes are what the static memory is cut by, and the walks have to
// yield the same nodes in the same order for counts, nodes and records to line up. Completion runs
// last and puts the tensors' final addresses into the finished job sets.
const char *alloc_error(kesu_hal_gemm_layout_t l) {
    switch (l) {
    case GEMM_LAYOUT_RPT_ACROSS_BATCH:
        return "ERROR: init_hw_jobs_rpt_on_batch(): kesu_hal_smm_malloc_algn() returned NULL for cur_hw_cfg";
    case GEMM_LAYOUT_MULTIBATCH_TILED:
        return "init_hw_jobs_multibatch_tiled_wgts(): kesu_hal_smm_malloc_algn() returned NULL for cur_hw_cfg";
    default: return "init_hw_jobs_rpt_within_batch(): kesu_hal_smm_malloc_algn() returned NULL for cur_hw_cfg";
    }
}

// Split by layout in the same way as alloc_error, so the log tells which chain shape was being
// written. A layout without a case of its own gets the within-batch text.
const char *writer_error(kesu_hal_gemm_layout_t l) {
    switch (l) {
    case GEMM_LAYOUT_RPT_ACROSS_BATCH: return "init_hw_jobs_rpt_on_batch: CFG init error";
    case GEMM_LAYOUT_MULTIBATCH_TILED: return "init_hw_jobs_multibatch_tiled_wgts(): CFG init error";
    default: return "init_hw_jobs_rpt_within_batch(): CFG init error";
    }
}

// Only one parameter group is copied. Min/max, ReLU and PReLU take the linear limits, scales and
// offsets; every other type, including no activation, takes the inQ/outQ pair.
hal_activation_param activation_of(const hal_activation_param_t &a) {
    hal_activation_param p{};
    p.activation_type = (int32_t)a.activation_type;
    if (a.activation_type == HAL_ACT_MIN_MAX || a.activation_type == HAL_ACT_RELU ||
        a.activation_type == HAL_ACT_PRELU) {
        const kesu_hal_min_max_act_param_t &l = a.linear_act;
        // The initialiser is positional, so this order has to follow the member order of
        // hal_linear_act_param.
        p.linear_act = hal_linear_act_param{l.min_value,  l.max_value,  l.min_scale,  l.mid_scale, l.max_scale,
                                            l.min_offset, l.mid_offset, l.max_offset, l.scale_shift};
    } else {
        p.non_linear_act = hal_non_linear_act_param{a.non_linear_act.inQ, a.non_linear_act.outQ};
    }
    return p;
}

// Folds a null pointer and an address that addr32 rejects into 0. Addresser relies on this and
// reads a 0 bias or BN base as "no such buffer".
uint32_t addr_of(const void *p) {
    uint32_t a = 0;
    return p != nullptr && addr32(p, &a) == HAL_SUCCESS ? a : 0;
}

// Sizing: what the walk visits, and where create_job_set will cut the chain
// (each node is written into a scratch record to ask the same question).
struct Sizing {
    const kesu_hal_gemm_plan_t *plan;
    const kesu_hal_super_op *gemm;
    // The current and the previous node, used in turn. The node writer refuses a record off a
    // 64-byte boundary, hence the alignas; the second element is aligned as well only while the
    // record's size is a multiple of 64.
    alignas(64) Kesu_HW_Config_V6 cfgs[2];
    // A repeating node counts once in nodes but with all its repetitions in jobs.
    uint32_t nodes = 0, jobs = 0, job_sets = 0, cfg_bytes = 0;
    HAL_RESULT failure = HAL_SUCCESS;

    static HAL_RESULT visit(const kesu_hal_gemm_node_plan_t *n, void *user) {
        auto *s = static_cast<Sizing *>(user);
        const bool pp = s->plan->info.bias_on || s->plan->info.BN_on || s->plan->info.prelu_on;
        // Only offsets are checked here, not the buffers' base addresses. The post-processing
        // offset is 4 bytes per weight row and matters only when bias, BN or PReLU is on: a block
        // starting at row 8 has offset 32 and passes, while one starting at row 4 has 16 and
        // fails.
        KESU_HAL_ENSURE(
            n->in_off % 16 == 0 && n->out_off % 16 == 0 && n->wgt_off % 16 == 0 && (!pp || n->pp_off % 32 == 0),
            HAL_HW_SPEC_VIOLATION,
            "kesu_hal_gemm_op_get_req(): node %u starts off its boundary (input %u, output %u, weight %u, "
            "post-processing %u)",
            s->nodes, n->in_off, n->out_off, n->wgt_off, n->pp_off);
        // Node 0 goes to cfgs[0], node 1 to cfgs[1], node 2 to cfgs[0] again, so the other slot
        // still holds the node just before this one.
        Kesu_HW_Config_V6 *cur = &s->cfgs[s->nodes % 2], *prev = &s->cfgs[(s->nodes + 1) % 2];
        // Writing the node in full means that one the writer refuses already fails at sizing,
        // before memory is handed out. Whatever the writer's error was, it is reported here as a
        // hardware specification violation.
        const HAL_RESULT r = init_hw_job_gemm_op(cur, &s->plan->info, s->gemm, &n->cfg);
        KESU_HAL_ENSURE(r == HAL_SUCCESS, HAL_HW_SPEC_VIOLATION,
                        "kesu_hal_gemm_op_get_req(): node %u cannot be written", s->nodes);
        // The first node opens a set, and so does each node that cannot be linked to its
        // predecessor: with three nodes where only the second and third are not linkable, the
        // count is 2. The test must come before nodes is incremented, since that count also chose
        // cur and prev.
        if (s->nodes == 0 || !kesu_hw_is_job_within_op_linkable(prev, cur)) s->job_sets++;
        s->nodes++;
        // job_rpt_cnt holds the repetitions after the first job, so a node of 256 jobs carries 255
        // and adds 256, and a plain node carries 0 and adds 1.
        s->jobs += n->cfg.repeat_node_info.job_rpt_cnt + 1u;
        s->cfg_bytes += n->cfg.cfg_size;
        // Init passes the node count on as a uint16_t. Checking at each node stops the walk at the
        // first excess, long before the 32-bit counters could wrap.
        KESU_HAL_ENSURE(s->nodes <= 0xFFFFu && s->jobs <= 0xFFFFu, HAL_UNSUPPORTED_PARAMETER,
                        "kesu_hal_gemm_op_get_req(): %u nodes of %u jobs exceed the 16-bit node count", s->nodes,
                        s->jobs);
        return HAL_SUCCESS;
    }
};

// Asks the allocator itself what one record costs with its alignment, so the total follows the
// allocator's rounding and not the bare sizeof.
uint32_t record_bytes(uint32_t size, uint32_t align) { return (uint32_t)kesu_hal_smm_malloc_algn_size(size, align); }

// Init: writes each visited node and links it behind the previous one.
struct Writer {
    const kesu_hal_gemm_plan_t *plan;
    const kesu_hal_super_op *gemm;
    // The pool the nodes come from: the configuration pool if the caller gave one, otherwise the
    // general one.
    Kesu_HAL_SimpleMemMgr *smm;
    // Head and tail of the chain. A null head after the walk means that no node was visited, which
    // init treats as a failure.
    Kesu_HW_Config_V6 *first = nullptr, *last = nullptr;
    uint32_t nodes = 0, jobs = 0;
    // Flags for the op information, gathered over the whole chain: one node with the property is
    // enough to set them.
    uint8_t weight_reuse = 0, extn = 0, streaming = 0;

    static HAL_RESULT visit(const kesu_hal_gemm_node_plan_t *n, void *user) {
        auto *w = static_cast<Writer *>(user);
        // The 64-byte alignment is required twice: init_hw_job_gemm_op checks it, and a job set
        // stores its first node's address divided by 64.
        auto *cfg = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(w->smm, n->cfg.cfg_size, 64));
        KESU_HAL_ENSURE(cfg != nullptr, HAL_FAIL, "%s", alloc_error(w->plan->layout));
        const HAL_RESULT r = init_hw_job_gemm_op(cfg, &w->plan->info, w->gemm, &n->cfg);
        KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "%s", writer_error(w->plan->layout));
        // The link is stored in the previous node, which is already written in full. The first
        // node has no predecessor and becomes the head, and the last one keeps the next field its
        // own initialisation left.
        if (w->last != nullptr) {
            const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
            const HAL_RESULT l = from_core(hw_cfg_set_nextCfg(w->last, &next, 0));
            if (l != HAL_SUCCESS) return l;
        } else {
            w->first = cfg;
        }
        w->last = cfg;
        w->nodes++;
        w->jobs += n->cfg.repeat_node_info.job_rpt_cnt + 1u;
        w->weight_reuse |= n->kept;
        w->streaming |= n->streams;
        if (n->cfg.cfg_size == 128) w->extn = 1;
        return HAL_SUCCESS;
    }
};

// Gives each per-node record, in chain order, the addresses of its node.
struct Addresser {
    // Base addresses, to which each node's offsets are added. A bias or bn of 0 means the buffer
    // is absent.
    uint32_t in, wgt, out, bias, bn;
    // Together with rec this forms a cursor; both must move in step, because the records hang off
    // their job set and the walk crosses from one set into the next.
    kesu_hal_job_set_t *set;
    kesu_config_virt_addr_info_t *rec;

    static HAL_RESULT visit(const kesu_hal_gemm_node_plan_t *n, void *user) {
        auto *a = static_cast<Addresser *>(user);
        // rec is null once the previous advance found nothing further, so a chain with more nodes
        // than records fails here instead of writing past the end.
        if (a->rec == nullptr) return HAL_FAIL;
        // An absent buffer must stay 0: adding the offset regardless would turn it into a small
        // address such as 32 for the block that starts at row 8.
        const HAL_RESULT r = kesu_hal_set_HW_model_buffers(a->rec, a->wgt + n->wgt_off, a->bias ? a->bias + n->pp_off : 0,
                                                           a->bn ? a->bn + n->pp_off : 0);
        if (r != HAL_SUCCESS) return r;
        a->rec->inputAddr = a->in + n->in_off;
        a->rec->outputAddr = a->out + n->out_off;
        kesu_hal_job_set_t *s = a->set;
        kesu_config_virt_addr_info_t *next = a->rec;
        // A failed advance is not an error by itself, as it is expected after the last node. It
        // only clears the cursor, and the next visit, if there is one, reports the failure.
        if (kesu_hal_advance_virt_addr_legacy(&s, &next) != HAL_SUCCESS) next = nullptr;
        a->set = s;
        a->rec = next;
        return HAL_SUCCESS;
    }
};

}  // namespace

// ---- Node writer -----------------------------------------------------------------------------

HAL_RESULT init_hw_job_gemm_op(Kesu_HW_Config_V6 *pCfg, const GEMM_op_info_t *p, const kesu_hal_super_op *g,
                               const GEMM_cfg_info_t *c) {
    if (pCfg == nullptr || p == nullptr || g == nullptr || c == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(pCfg) % 64 == 0, HAL_MEMORY_NOT_ALIGNED,
                    "Error pCfg %p is not aligned\n\n", static_cast<void *>(pCfg));
    const kesu_hal_tiler_info_t *tile = c->p_tile_info;
    // The size for uncompressed weights: 16 rows with a stride of 64 bytes give 1024. A compressed
    // tile replaces it below with its stored size, which the row count cannot predict.
    uint32_t wgt_size = (uint32_t)c->M * p->roi_info.row_stride_wgt;
    uint32_t compression = NO_COMPRESSION;
    uint8_t bfmc_transpose = 0, sparsity = 0;
    if (tile != nullptr) {
        compression = tile_compression(tile);
        // Of the BFMC variants only V3 gets through, and the upper bound also turns away codes
        // beyond the known ones.
        KESU_HAL_ENSURE(compression != BFMC_V1_COMPRESSION && compression != BFMC_V2_COMPRESSION &&
                            compression <= BFMC_V3_COMPRESSION,
                        HAL_FAIL, "invalid weight compression type\n");
        if (compression != NO_COMPRESSION) wgt_size = tile->compressed_size;
        bfmc_transpose = (uint8_t)tile_bfmc_transpose(tile);
        sparsity = (uint8_t)tile_bfmc_sparsity(tile);
    }
    // The second argument is 1 for 128-byte nodes. It has to agree with the size the record was
    // allocated with, because Writer reserves just cfg_size bytes.
    kesu_hw_cfg_init(pCfg, c->cfg_size == 128 ? 1 : 0);
    HAL_RESULT r;
    // Converts a core result to this namespace's HAL_RESULT and keeps it in r, so that the "return
    // r" after a failed call hands back that call's own error.
    auto ok = [&r](::HAL_RESULT core) { return (r = from_core(core)) == HAL_SUCCESS; };
    // A single input row is written as GEMV, anything larger as GEMM. The choice is made per node,
    // so a residual of one row becomes a GEMV node in a chain of GEMM nodes. The output-transpose
    // flag is set for GEMM only.
    if (c->N >= 2) {
        if (!ok(hw_cfg_set_op_type(pCfg, GEMM_V2_OP))) return r;
        set_cfg_gemm_out_trans(pCfg, p->gemm_out_trans);
    } else if (!ok(hw_cfg_set_op_type(pCfg, GEMV_V2_OP))) {
        return r;
    }
    set_cfg_reuse_wgts(pCfg, c->reuse_wgt_from_prev_node);
    // The hardware field is a disable bit, hence the inversion.
    set_cfg_weight_interleave_dis(pCfg, c->wgt_interleave_on ? 0 : 1);
    hw_cfg_set_matrix_dims(pCfg, c->N, c->K, c->M);
    if (!ok(hw_cfg_set_wgt_size(pCfg, &wgt_size))) return r;
    set_cfg_bw_param(pCfg, &p->bw_codes);
    hw_cfg_set_back_skip_mode_out(pCfg, p->back_skip_mode_out);
    hw_cfg_set_skip_cnt_in(pCfg, p->roi_info.front_skip_cnt_in_wgt, p->back_skip_cnt_in_wgt);
    if (!ok(hw_cfg_set_cu_r_shift_on(pCfg, p->cu_shift))) return r;

    if (p->asymmetric_wgt_en) kesu_cfg_field_set(pCfg, KESU_CFG_asymmetric_wgt_en, 1);
    if (p->bias_on) hw_cfg_set_bias_en(pCfg);
    if (!ok(hw_cfg_set_wgt_compress_mode(pCfg, (compression_mode_t)compression))) return r;

    const uint32_t in_stride = p->roi_info.row_stride_in, out_stride = p->roi_info.row_stride_out;
    // Interleaved weights of 4 bits or fewer: the field holds twice the stride.
    const uint32_t wgt_stride =
        p->roi_info.row_stride_wgt * ((c->wgt_interleave_on && p->data_bitwidth_type.wgt_bw <= 4) ? 2u : 1u);
    if (!ok(hw_cfg_set_in_row_stride(pCfg, &in_stride)) || !ok(hw_cfg_set_out_row_stride(pCfg, &out_stride)) ||
        !ok(hw_cfg_set_wgt_row_stride(pCfg, &wgt_stride)))
        return r;
    if (!ok(hw_cfg_set_compression_params(pCfg, p->in_cmpr_en, p->out_cmpr_en, bfmc_transpose, sparsity))) return r;

    // The low 16 bits are read as a signed number and then negated: 0xFFFB is -5 and is stored as
    // 5. Widening to 32 bits first lets -32768 become 32768 without overflow.
    if (!ok(set_cfg_wgt_zero_point(pCfg, -(int32_t)(int16_t)p->weight_zero))) return r;
    const hal_activation_param act = activation_of(g->act);
    if (!ok(kesu_hal_set_activation_params(pCfg, &act))) return r;
    // Modes 1 and 3 take the shift from bn_param, mode 2 takes scale and shift from dequant_param,
    // and any other mode sets neither.
    const uint32_t bn_mode = g->pp_flags.bn_mode;
    if ((bn_mode == 1 || bn_mode == 3) && !ok(kesu_hal_set_bn_params(pCfg, bn_mode, g->bn_dequant.bn_param.shift)))
        return r;
    if (bn_mode == 2) {
        const hal_dequant_param dq{g->bn_dequant.dequant_param.scale, g->bn_dequant.dequant_param.shift, 0};
        if (!ok(kesu_hal_set_dequant_param(pCfg, &dq))) return r;
    }
    // The struct is filled in every case, but the setter receives null in its place when
    // quantization is off.
    const hal_quant_param q{g->quantize.scale, g->quantize.shift, 0, g->quantize.offset};
    if (!ok(kesu_hal_set_quant_params(pCfg, g->pp_flags.quantize_on ? &q : nullptr))) return r;
    if (!ok(hw_cfg_set_packing_mode(pCfg, p->in_packed_row_mode ? PACKED_ROW_FMT_ENABLE : PACKED_ROW_FMT_NONE,
                                    p->out_packed_row_mode ? PACKED_ROW_FMT_ENABLE : PACKED_ROW_FMT_NONE)))
        return r;

    const repeat_node_info_t &rpt = c->repeat_node_info;
    // A count of 0 means a single job; the address increments have no use then and are not
    // written.
    if (rpt.job_rpt_cnt > 0) {
        hw_cfg_set_rpt_wgt_reuse(pCfg, rpt.rpt_wgt_reuse);
        if (!ok(set_cfg_repeat_job_params(pCfg, rpt.job_rpt_cnt, rpt.inp_addr_incr, rpt.wgt_addr_incr,
                                          rpt.out_addr_incr, rpt.bias_addr_incr, rpt.bn_addr_incr, 1, 1)))
            return r;
    }
    if (!ok(hw_cfg_set_ubuf_sb_flags(pCfg, p->in_use_ubuf_sb, p->wgt_use_ubuf_sb, p->out_use_ubuf_sb))) return r;
    if (c->wgt_bypass_disable) hw_cfg_set_wgt_disable_params(pCfg);
    return HAL_SUCCESS;
}

// ---- Requirements ---------------------------------------------------------------------------

HAL_RESULT kesu_hal_gemm_op_get_req(void *gemm, kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE, uint8_t is_subop,
                                    uint8_t is_ext_cfg_en) {
    auto *g = static_cast<kesu_hal_super_op *>(gemm);
    if (g == nullptr || p_op_req == nullptr) return HAL_FAIL;
    kesu_hal_gemm_plan_t plan;
    HAL_RESULT r = kesu_hal_gemm_plan(g, is_ext_cfg_en, 1, &plan);
    if (r != HAL_SUCCESS) return r;
    Sizing s{&plan, g, {}};
    if ((r = kesu_hal_gemm_walk_chain(&plan, Sizing::visit, &s)) != HAL_SUCCESS) return r;
    // Sized by jobs and not by nodes, so each repetition counts.
    const uint32_t coproc = p_op_req->alloc_coproc_mem ? kesu_hal_coproc_get_mem(s.jobs) : 0;
    // These terms have to mirror what kesu_hal_gemm_op_init_sub_op takes from the record pool: one
    // record per job set, a client list entry unless this is a sub-op, and one address record per
    // node. The sum is 64-bit so that it cannot wrap before the limit is checked.
    const uint64_t records =
        (uint64_t)s.job_sets * record_bytes(sizeof(kesu_hal_job_set_t), alignof(kesu_hal_job_set_t)) +
        (is_subop ? 0u : record_bytes(sizeof(kesu_hal_client_op_list_legacy), alignof(kesu_hal_client_op_list_legacy))) +
        (uint64_t)s.nodes * record_bytes(sizeof(kesu_config_virt_addr_info_t), alignof(kesu_config_virt_addr_info_t));
    // Starts from what the request already holds, so the needs of several ops can be added up in
    // one structure.
    const uint64_t total = (uint64_t)p_op_req->static_mem_size + s.cfg_bytes + coproc + records;
    KESU_HAL_ENSURE(total <= 0x7FFFFFFFu, HAL_UNSUPPORTED_PARAMETER,
                    "kesu_hal_gemm_op_get_req(): %llu bytes of static memory are too many", (unsigned long long)total);
    // Configuration and co-processor bytes are part of the static total and are also kept
    // separately. None of the three sizes changes until the limit check has passed.
    p_op_req->cfg_mem_size += s.cfg_bytes;
    p_op_req->coproc_mem_size += coproc;
    p_op_req->static_mem_size = (uint32_t)total;
    const bool split = plan.split.M_splits > 1 || plan.split.N_splits > 1 || plan.info.B > 1;
    kesu_hal_ubuf_sb_get_mem(&g->layer, p_op_req, split ? 1 : 0);
    return HAL_SUCCESS;
}

// ---- Init -----------------------------------------------------------------------------------

HAL_RESULT kesu_hal_gemm_op_init(kesu_hal_cfg *op, kesu_hal_super_op *gemm, void *static_memory,
                                 kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE layer_type,
                                 kesu_hal_op_kesu_info *p_kesu_info) {
    if (op == nullptr || gemm == nullptr || static_memory == nullptr || p_op_req == nullptr) return HAL_FAIL;
    // The static block is cut into three pools by the sizes in p_op_req, so this must be the
    // request that kesu_hal_gemm_op_get_req filled in.
    Kesu_HAL_SimpleMemMgr cfg_smm, coproc_smm, rec_smm;
    const HAL_RESULT r = kesu_hal_static_mem_regions(static_memory, p_op_req, &cfg_smm, &coproc_smm, &rec_smm);
    if (r != HAL_SUCCESS) return r;
    return kesu_hal_gemm_op_init_sub_op(gemm, p_op_req, &rec_smm, &cfg_smm, &coproc_smm, op, layer_type, nullptr, 0,
                                        p_kesu_info, 0);
}

HAL_RESULT kesu_hal_gemm_op_init_sub_op(void *gemm, kesu_hal_op_req *op_req, Kesu_HAL_SimpleMemMgr *p_smm,
                                        Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                        kesu_hal_cfg *p_op, KESU_HAL_LAYER_TYPE layer_type, uint16_t *p_num_hw_jobs,
                                        uint8_t is_subop, kesu_hal_op_kesu_info *p_kesu_info, uint8_t is_ext_cfg_en) {
    auto *g = static_cast<kesu_hal_super_op *>(gemm);
    // p_smm_cfg and p_smm_coproc may be null: the nodes then come from p_smm, and the co-processor
    // set-up is skipped.
    if (g == nullptr || op_req == nullptr || p_smm == nullptr || p_op == nullptr) return HAL_FAIL;
    kesu_hal_gemm_plan_t plan;
    HAL_RESULT r = kesu_hal_gemm_plan(g, is_ext_cfg_en, 0, &plan);
    if (r != HAL_SUCCESS) return r;
    Writer w{&plan, g, p_smm_cfg ? p_smm_cfg : p_smm};
    if ((r = kesu_hal_gemm_walk_chain(&plan, Writer::visit, &w)) != HAL_SUCCESS) return r;
    // Catches an empty chain, and guards the narrowing to 16 bits on the next line.
    if (w.first == nullptr || w.nodes > 0xFFFFu) return HAL_FAIL;
    const uint16_t nodes = (uint16_t)w.nodes;

    const kesu_hal_base_layer_t &layer = g->layer;
    const uint32_t in = addr_of(layer.in_tensor->data), out = addr_of(layer.out_tensor->data);
    kesu_hal_client_op_list_legacy *entry = nullptr;
    // A sub-op gets no client list entry of its own, just as the requirements leave its bytes out.
    if (!is_subop) {
        entry = create_client_op_list(p_smm, (uint8_t)layer_type, nodes, in, out);
        KESU_HAL_ENSURE(entry != nullptr, HAL_FAIL,
                        "ERROR: kesu_hal_gemm_op_init(): create_client_op_list() returned NULL for p_op->op_list");
    }
    // Cuts the linked nodes into a list of job sets, so it can run only after the Writer walk has
    // finished the chain.
    kesu_hal_job_set_t *sets = create_job_set(p_smm, 0, nodes, w.first);
    if (sets == nullptr) return HAL_FAIL;
    kesu_cache_clean_t flags = 0;
    // Weights are flagged only when the tensor is marked non-constant.
    set_cache_field(&flags, KESU_CACHE_WEIGHT_SHIFT, layer.weight_tensor->flags.non_const ? 1 : 0);
    set_cache_field(&flags, KESU_CACHE_INPUT_SHIFT, 1);
    set_cache_field(&flags, KESU_CACHE_OUTPUT_SHIFT, 3);
    kesu_hal_udpate_cache_flags(&flags, layer.in_tensor, layer.weight_tensor, layer.out_tensor);
    uint16_t num_sets = 0;
    for (kesu_hal_job_set_t *s = sets; s != nullptr; s = s->next, num_sets++) {
        // job_list holds the first node's address in units of 64 bytes: 0x40 stands for 0x1000.
        // Widening before the multiplication keeps the product from wrapping at 32 bits.
        auto *head = reinterpret_cast<Kesu_HW_Config_V6 *>((uintptr_t)s->job_list * 64u);
        KESU_HAL_ENSURE((r = kesu_hal_cache_info_init(s->num_jobs, p_smm, flags, &s->virt_addrs, head)) == HAL_SUCCESS,
                        r, "ERROR: kesu_hal_gemm_op_init(): kesu_hal_cache_info_init() failed");
    }
    // Each node's buffers: its M block's weights and post-processing
    // parameters, the input and output of its first job.
    Addresser a{in, addr_of(layer.weight_tensor->data), out, addr_of(get_bias_buf(g)),
                addr_of(is_bn_enabled(g) ? get_bn_buf(g) : get_prelu_buf(g)), sets, sets->virt_addrs};
    // Repeats the Writer's walk over the unchanged plan, so the n-th visit meets the n-th record.
    // It has to follow the loop above, which creates the records.
    if ((r = kesu_hal_gemm_walk_chain(&plan, Addresser::visit, &a)) != HAL_SUCCESS) return r;

    p_op->job_set = sets;
    p_op->num_job_sets = num_sets;
    // For a sub-op this pointer carries the node count itself, 5 nodes being stored as the value
    // 5, and must not be dereferenced.
    p_op->op_list = is_subop ? reinterpret_cast<kesu_hal_client_op_list_legacy *>((uintptr_t)nodes) : entry;
    p_op->process_scratch_mem_size = 0;
    if (p_num_hw_jobs != nullptr) *p_num_hw_jobs = nodes;
    // Runs after job_set and op_list are stored, since it is handed p_op to work from.
    if (op_req->alloc_coproc_mem && p_smm_coproc != nullptr &&
        (r = kesu_hal_coproc_init(p_op, p_smm_coproc)) != HAL_SUCCESS)
        return r;
    if (p_kesu_info != nullptr) {
        const GEMM_split_cfg_t &s = plan.split;
        // The number of full splits, leaving out the residual. With 5 splits of which one is
        // residual, F is 4, and a chain repeating along N reports 3 repetitions after the first
        // job, capped at 255.
        const uint32_t F = s.N_splits - (s.N_res > 0 ? 1u : 0u);
        const bool across = plan.layout == GEMM_LAYOUT_RPT_ACROSS_BATCH;
        const uint8_t repeat = across ? (plan.info.B >= 256 ? 255 : 0) : (uint8_t)(F == 0 ? 0 : (F - 1 > 255 ? 255 : F - 1));
        kesu_hal_gemm_op_kesu_info(p_kesu_info, nodes, w.weight_reuse, w.extn, w.streaming, repeat, s.N_splits,
                                   s.M_splits, across ? 0 : 1, across ? 1 : 0);
    }
    return HAL_SUCCESS;
}

// ---- Completion and op information ----------------------------------------------------------

HAL_RESULT kesu_hal_gemm_op_init_complete(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                          const int32_t *p_bias, const kesu_hal_tensor_t *p_out,
                                          kesu_hal_op_req *op_req, kesu_hal_cfg *p_op, const void *weight_meta) {
    if (p_op == nullptr || p_op->job_set == nullptr || p_in == nullptr || p_weight == nullptr || p_out == nullptr ||
        op_req == nullptr)
        return HAL_FAIL;
    KESU_HAL_ENSURE(is_hw_set(p_op->job_set), HAL_FAIL, "Error!! unexpected error type");
    const uint32_t in = addr_of(p_in->data), wgt = addr_of(p_weight->data), out = addr_of(p_out->data);
    update_client_op_ptrs_legacy(p_op->op_list, in, out, wgt);
    // The job count is read back from the client list that init created; a sub-op's caller passes
    // it directly to kesu_hal_gemm_subop_init_complete.
    const uint32_t n = kesu_hal_get_num_jobs_wo_sb_clean_job(p_op->op_list);
    return kesu_hal_gemm_subop_init_complete(p_in, p_weight, p_bias, p_out, weight_meta, (uint16_t)n, p_op->job_set);
}

HAL_RESULT kesu_hal_gemm_subop_init_complete(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                             const int32_t *, const kesu_hal_tensor_t *p_out, const void *weight_meta,
                                             uint16_t num_hw_cfgs, kesu_hal_job_set_t *job_set) {
    if (p_in == nullptr || p_weight == nullptr || p_out == nullptr) return HAL_FAIL;
    // Filled only as a by-product: the call serves to reject unsupported combinations of data
    // types, and bw is not read afterwards.
    Data_BitWidth_Type bw{};
    KESU_HAL_ENSURE(
        kesu_hal_set_data_bw_type(p_in->data_type, p_weight->data_type, p_out->data_type, &bw) == HAL_SUCCESS,
        HAL_UNSUPPORTED_PARAMETER, "ERROR: kesu_hal_set_data_bw_type() failed\n");
    // Uses addr32 directly, because addr_of would turn a failed conversion into address 0 and the
    // chain would be updated with it.
    uint32_t in = 0, wgt = 0, out = 0;
    if (addr32(p_in->data, &in) != HAL_SUCCESS || kesu_hal_gemm_first_wgt_addr(p_weight, weight_meta, &wgt) != HAL_SUCCESS ||
        addr32(p_out->data, &out) != HAL_SUCCESS)
        return HAL_FAIL;
    // wgt is where the first node's weights start, which for tiled weights may lie past the start
    // of the tensor.
    return hal_gemm_update_buffers(num_hw_cfgs, in, wgt, out, job_set);
}

HAL_RESULT kesu_hal_gemm_first_wgt_addr(const kesu_hal_tensor_t *p_weight, const void *weight_meta, uint32_t *addr) {
    if (p_weight == nullptr || addr == nullptr) return HAL_FAIL;
    uint32_t wgt = 0;
    if (addr32(p_weight->data, &wgt) != HAL_SUCCESS) return HAL_FAIL;
    // The first node reads the first weight tile, which lies past the tile's
    // own offset from the weights' start: every node keeps its offset from the
    // tensor's data.
    const auto *meta = static_cast<const kesu_hal_gemm_wgt_metadata *>(weight_meta);
    // Held in 64 bits so that the range check sees the true sum: data at 0xFFFFFF00 with a tile
    // offset of 0x200 gives 0x100000100 and is refused, where 32 bits would wrap to 0x100.
    uint64_t first = wgt;
    // Without metadata or tiles the weights start at the tensor's data. Otherwise this is the same
    // offset the chain walk gives to tile 0.
    if (meta != nullptr && meta->num_weight_tiles > 0) first += tile_offset_from_prev(&kesu_hal_gemm_tiles(meta)[0]);
    KESU_HAL_ENSURE(first <= UINT32_MAX, HAL_FAIL, "ERR GEMM weights' first tile at 0x%llx lies above 4 GB\n",
                    (unsigned long long)first);
    *addr = (uint32_t)first;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_gemm_op_kesu_info(kesu_hal_op_kesu_info *kesu_info, uint32_t num_hw_nodes, uint8_t weight_reuse,
                                      uint8_t hw_cfg_extn_en, uint8_t wgt_steaming_en, uint8_t repeat_count,
                                      uint32_t num_split_on_N, uint32_t num_split_on_M, uint8_t repeate_on_N,
                                      uint8_t repeate_on_B) {
    if (kesu_info == nullptr) return HAL_FAIL;
    kesu_info->weight_reuse = weight_reuse & 1u;
    kesu_info->hw_cfg_extn_en = hw_cfg_extn_en & 1u;
    kesu_info->wgt_steaming_en = wgt_steaming_en & 1u;
    kesu_info->is_split_info_updated = 1;
    kesu_info->num_hw_nodes = (uint8_t)num_hw_nodes;
    kesu_info->repeat_count = repeat_count;
    kesu_info->split_info.gemm_split_info.num_split_on_N = (uint8_t)num_split_on_N;
    kesu_info->split_info.gemm_split_info.num_split_on_M = (uint8_t)num_split_on_M;
    // Without repetition the two flags are left untouched and keep the value the caller's
    // structure came with.
    if (repeat_count != 0) {
        kesu_info->split_info.gemm_split_info.repeate_on_N = repeate_on_N & 1u;
        kesu_info->split_info.gemm_split_info.repeate_on_B = repeate_on_B & 1u;
    }
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
