// Softmax and layer-norm configurators: the row-job plan, the four job
// builders, requirements, init with the K-split and residual copies, the
// repeat layout, locks and loopback, and the re-binding of the nodes.
#include "kesu_hal_legacy_sm_ln.h"

#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

constexpr uint32_t kTcmInputBytes = 49152;

bool is_ln(KESU_HAL_LAYER_TYPE t) { return t == KESU_HAL_LAYERNORM; }
const char *name_of(KESU_HAL_LAYER_TYPE t) { return is_ln(t) ? "layernorm" : "softmax"; }

const kesu_hal_base_layer_t *base_of(const void *desc) { return static_cast<const kesu_hal_base_layer_t *>(desc); }

uint32_t row_bytes(uint32_t elems, uint32_t bits) { return (uint32_t)(((uint64_t)elems * bits + 7u) / 8u); }

// The input and output tensors viewed as Rj x K while a pass runs; put back
// as they were by restore() (also on every failure path).
struct RowView {
    kesu_hal_tensor_t *in, *out;
    kesu_hal_tensor_t saved_in{}, saved_out{};
    RowView(kesu_hal_tensor_t *i, kesu_hal_tensor_t *o) : in(i), out(o), saved_in(*i), saved_out(*o) {}
    static void rows(kesu_hal_tensor_t *t, uint32_t rows, uint32_t K) {
        const uint32_t esize = get_data_type_size_legacy(t->data_type);
        t->ndim = 2;
        t->dims[0] = rows;
        t->dims[1] = K;
        for (int i = 2; i < 5; i++) t->dims[i] = 0;
        t->num_elems = rows * K;
        t->data_size = rows * K * esize;
    }
    void set(uint32_t rows, uint32_t K) {
        RowView::rows(in, rows, K);
        RowView::rows(out, rows, K);
    }
    void restore() {
        *in = saved_in;
        *out = saved_out;
    }
};

// The local region of interest handed to both jobs: the row strides. The
// element-wise configurator derives each row's padding from K itself.
kesu_hal_roi_info_t local_roi(const kesu_hal_sm_ln_plan_t &p) {
    kesu_hal_roi_info_t roi{};
    roi.row_stride_in = p.s_in;
    roi.row_stride_out = p.s_out;
    return roi;
}

const kesu_hal_sm_ln_job_fn kSoftmaxJobs[2] = {kesu_hal_softmax_configure_job1, kesu_hal_softmax_configure_job2};
const kesu_hal_sm_ln_job_fn kLayernormJobs[2] = {kesu_hal_layernorm_configure_job1,
                                                 kesu_hal_layernorm_configure_job2};
const kesu_hal_sm_ln_job_fn *jobs_of(KESU_HAL_LAYER_TYPE t) { return is_ln(t) ? kLayernormJobs : kSoftmaxJobs; }

// Controls of the second job (the row scaled by its broadcast factor): the factor
// comes from the saved parameters in matrix mode, from the unit's local buffer
// row by row otherwise.
void scaling_job_controls(bool matrix_mode, elemwise_cu_params_t *cu, saved_param_config_t *saved) {
    cu->wgt_broadcast_en = 1;
    cu->ew_const_en = 1;
    if (matrix_mode) {
        saved->saved_param_in = 2;
    } else {
        cu->row_based_op_en = 1;
        cu->use_local_buf = 1;
    }
}

// The request of one element-wise job, built and handed to the sub-job driver.
HAL_RESULT run_job(kesu_hal_cfg *op, kesu_hal_super_op *sop, const elemwise_cu_params_t *cu,
                   const saved_param_config_t *saved, const kesu_hal_tensor_t *out, KESU_HAL_LAYER_TYPE type,
                   uint8_t is_subop, Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg,
                   Kesu_HAL_SimpleMemMgr *smm_coproc, kesu_hal_op_req *req, buf_update_type_t step) {
    elemwise_op rec{};
    rec.p_cu_param = cu;
    rec.p_op = sop;
    rec.saved_param = saved;
    kesu_hal_core_type ct = KESU_CORE_SMALL;
    if (kesu_hal_get_core_type(sop->layer.flags.core_affinity_type, sop->layer.flags.core_selection, &ct) ==
        HAL_SUCCESS)
        rec.core_type = ct;
    rec.force_extn_cfg = 1;
    rec.outer_sized = 1;
    rec.in_cmpr_en = sop->layer.in_tensor->flags.compression_en;
    rec.out_cmpr_en = out->flags.compression_en;
    rec.in_packed_row_mode = sop->layer.in_tensor->flags.packed_row_mode & 1u;
    rec.out_packed_row_mode = out->flags.packed_row_mode & 1u;
    uint16_t nodes = 0;
    if (step == GET_REQ) smm = smm_cfg = smm_coproc = nullptr;
    return kesu_hal_call_get_req_init(op, &rec, type, smm, smm_cfg, smm_coproc, req, step, &nodes, is_subop, 1);
}

// The R x 1 second operand of a job: one value per row, no data of its own.
HAL_RESULT per_row_operand(kesu_hal_tensor_t *t, uint8_t type, uint32_t rows) {
    const uint32_t dims[2] = {rows, 1};
    return kesu_hal_update_tensor(t, 2, type, kesu_hal_tensor_flags{}, dims, nullptr, 0, 0, 0, 0, 0, 0);
}

kesu_hal_layer_flags_t flags_of(const kesu_hal_base_layer_t &b) { return b.flags; }

// Appends a copy of (cfg, rec) behind the chain's last node and record.
HAL_RESULT append_copy(const Kesu_HW_Config_V6 *cfg, const kesu_config_virt_addr_info_t *rec,
                       Kesu_HAL_SimpleMemMgr *smm_cfg, Kesu_HAL_SimpleMemMgr *smm_rec, kesu_hal_job_set_t *last_set,
                       kesu_config_virt_addr_info_t **tail, Kesu_HW_Config_V6 **copy_cfg,
                       kesu_config_virt_addr_info_t **copy_rec) {
    auto *c = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(smm_cfg, KESU_HW_CFG_SIZE, 64));
    auto *r = kesu_hal_smm_new<kesu_config_virt_addr_info_t>(smm_rec);
    KESU_HAL_ENSURE(c != nullptr && r != nullptr, HAL_FAIL,
                    "ERR kesu_hal_sm_ln_common_init(): no memory for a copied node");
    std::memcpy(c, cfg, KESU_HW_CFG_SIZE);
    *r = *rec;
    r->config_ptr = c;
    r->next_virt_addr_info_ptr = nullptr;
    const uint64_t next = reinterpret_cast<uintptr_t>(c);
    const HAL_RESULT res = from_core(hw_cfg_set_nextCfg((*tail)->config_ptr, &next, 0));
    if (res != HAL_SUCCESS) return res;
    (*tail)->next_virt_addr_info_ptr = r;
    *tail = r;
    last_set->num_jobs++;
    *copy_cfg = c;
    *copy_rec = r;
    return HAL_SUCCESS;
}

}  // namespace

// ---- Plan ---------------------------------------------------------------------------------------

uint32_t get_num_k_splits(const kesu_hal_layernorm_t *ln, uint32_t num_rows, uint32_t num_elems,
                          bool *is_splitting_needed, bool *is_res_needed) {
    bool split = ln != nullptr && ln->gamma_scale_intv != nullptr && num_rows >= 2 && num_elems >= KESU_HAL_LN_K_BLOCK;
    bool res = split && num_elems % KESU_HAL_LN_K_BLOCK != 0;
    if (is_splitting_needed) *is_splitting_needed = split;
    if (is_res_needed) *is_res_needed = res;
    return split ? num_elems / KESU_HAL_LN_K_BLOCK + (res ? 1u : 0u) : 1u;
}

HAL_RESULT kesu_hal_sm_ln_get_plan(const void *desc, KESU_HAL_LAYER_TYPE type, kesu_hal_sm_ln_plan_t *p) {
    const kesu_hal_base_layer_t *b = base_of(desc);
    if (b == nullptr || p == nullptr || b->in_tensor == nullptr || b->out_tensor == nullptr) return HAL_FAIL;
    std::memset(p, 0, sizeof(*p));
    const kesu_hal_tensor_t *in = b->in_tensor, *out = b->out_tensor;
    const uint32_t nd = in->ndim > 5 ? 5 : in->ndim;
    uint64_t R = 1;
    for (uint32_t i = 0; i + 1 < nd; i++) R *= in->dims[i];
    const uint32_t K = nd >= 1 ? in->dims[nd - 1] : 1;
    KESU_HAL_ENSURE(R <= UINT32_MAX, HAL_FAIL, "ERR %s: %llu rows do not fit one layer", name_of(type),
                    (unsigned long long)R);
    p->R = (uint32_t)R;
    p->K = K;
    p->in_bw = get_hal_data_type_bit_width(in->data_type);
    p->out_bw = get_hal_data_type_bit_width(out->data_type);
    uint32_t max_bw = p->in_bw > p->out_bw ? p->in_bw : p->out_bw;
    if (max_bw < 16) max_bw = 16;
    // Rows of one job: at most 64, and as many as the input memory takes at
    // the wider width. A row that does not fit alone, or a layer without rows,
    // gives none: the layer cannot be split into row jobs.
    const uint64_t fit = K == 0 ? 0 : (uint64_t)kTcmInputBytes * 8u / ((uint64_t)max_bw * K);
    uint64_t rj = p->R < KESU_HAL_SM_LN_MAX_ROWS ? p->R : KESU_HAL_SM_LN_MAX_ROWS;
    if (fit < rj) rj = fit;
    p->Rj = (uint32_t)rj;
    KESU_HAL_ENSURE(p->Rj != 0, HAL_HW_SPEC_VIOLATION,
                    "ERR %s row too long for one job: %u rows of %u elements (%u-bit)", name_of(type), p->R, K, max_bw);
    p->full_jobs = p->R / p->Rj;
    p->res_rows = p->R % p->Rj;
    uint32_t s_in = 0, s_out = 0;
    if (is_ln(type)) {
        const auto *ln = static_cast<const kesu_hal_layernorm_t *>(desc);
        s_in = ln->input_row_stride, s_out = ln->output_row_stride;
        p->n_k = get_num_k_splits(ln, p->R, K, &p->k_split, nullptr);
    } else {
        const auto *sm = static_cast<const kesu_hal_softmax_t *>(desc);
        s_in = sm->input_row_stride, s_out = sm->output_row_stride;
        p->n_k = 1;
    }
    p->s_in = s_in ? s_in : row_bytes(K, p->in_bw);
    p->s_out = s_out ? s_out : row_bytes(K, p->out_bw);
    return HAL_SUCCESS;
}

// ---- Job builders -------------------------------------------------------------------------------

HAL_RESULT kesu_hal_softmax_configure_job1(kesu_hal_cfg *op, void *desc, Kesu_HAL_SimpleMemMgr *p_smm,
                                           Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                           kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                           const kesu_hal_roi_info_t *p_roi) {
    auto *sm = static_cast<kesu_hal_softmax_t *>(desc);
    kesu_hal_tensor_t *in = sm->layer.in_tensor, *out = sm->layer.out_tensor;
    const uint32_t rows = in->dims[0], K = in->dims[1];
    kesu_hal_tensor_t in_t = *in, wgt_t{}, out_t{};
    const uint32_t dims[2] = {rows, K};
    HAL_RESULT r = per_row_operand(&wgt_t, in->data_type, rows);
    if (r == HAL_SUCCESS)
        r = kesu_hal_update_tensor(&out_t, 2, NPU_HAL_DATATYPE_UINT16, out->flags, dims, nullptr, 0, 0, 0, 0, 0, 0);
    if (r != HAL_SUCCESS) return r;
    kesu_hal_roi_info_t roi = *p_roi;
    // The 16-bit intermediate keeps the input's rows at twice the width.
    const uint32_t in_bytes = get_data_type_size_legacy(in->data_type);
    roi.row_stride_out = 2u * p_roi->row_stride_in / (in_bytes ? in_bytes : 1u);
    kesu_hal_BN_dequant_param_t dq{};
    dq.dequant_param.scale = sm->in_scale;
    dq.dequant_param.shift = (int8_t)sm->in_shift;
    hal_activation_param_t act{};
    act.activation_type = HAL_ACT_EXP;
    act.non_linear_act.inQ = sm->inQ;
    act.non_linear_act.outQ = sm->outQ;
    const hal_quant_param_t q{1, 0, 0};
    kesu_hal_super_op sop;
    r = kesu_hal_update_super_op(&sop, &in_t, &wgt_t, &out_t, nullptr, &dq, nullptr, nullptr, &q, &act, 0,
                                 flags_of(sm->layer), 0, &roi, sm->layer.ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    elemwise_cu_params_t cu{};
    cu.param_div_en = 1;
    cu.constant_neg_en = 1;
    cu.softmax_en = 1;
    cu.wgt_broadcast_en = 1;
    cu.streaming_mode = 1;
    cu.row_based_op_en = sm->is_matrix_mode ? 0 : 1;
    const saved_param_config_t saved{2, 0};
    return run_job(op, &sop, &cu, &saved, out, KESU_HAL_ADD_SUPER, 0, p_smm, p_smm_cfg, p_smm_coproc, p_op_req,
                   type);
}

HAL_RESULT kesu_hal_softmax_configure_job2(kesu_hal_cfg *op, void *desc, Kesu_HAL_SimpleMemMgr *p_smm,
                                           Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                           kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                           const kesu_hal_roi_info_t *p_roi) {
    auto *sm = static_cast<kesu_hal_softmax_t *>(desc);
    kesu_hal_tensor_t *in = sm->layer.in_tensor, *out = sm->layer.out_tensor;
    const uint32_t rows = in->dims[0], K = in->dims[1];
    kesu_hal_tensor_t in_t{}, wgt_t{}, out_t = *out;
    const uint32_t dims[2] = {rows, K};
    HAL_RESULT r = kesu_hal_update_tensor(&in_t, 2, NPU_HAL_DATATYPE_UINT16, kesu_hal_tensor_flags{}, dims, nullptr, 0,
                                          0, 0, 0, 0, 0);
    if (r == HAL_SUCCESS) r = per_row_operand(&wgt_t, NPU_HAL_DATATYPE_UINT16, rows);
    if (r != HAL_SUCCESS) return r;
    kesu_hal_roi_info_t roi = *p_roi;
    const uint32_t in_bytes = get_data_type_size_legacy(in->data_type);
    roi.row_stride_in = 2u * p_roi->row_stride_in / (in_bytes ? in_bytes : 1u);
    const hal_quant_param_t q{sm->out_scale, (int8_t)sm->out_shift, sm->out_offset};
    kesu_hal_super_op sop;
    r = kesu_hal_update_super_op(&sop, &in_t, &wgt_t, &out_t, nullptr, nullptr, nullptr, nullptr, &q, nullptr,
                                 (uint8_t)sm->layer.cu_shift, flags_of(sm->layer), 0, &roi,
                                 sm->layer.ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    elemwise_cu_params_t cu{};
    saved_param_config_t saved{0, 0};
    scaling_job_controls(sm->is_matrix_mode, &cu, &saved);
    return run_job(op, &sop, &cu, &saved, out, KESU_HAL_MUL_SUPER, 1, p_smm, p_smm_cfg, p_smm_coproc, p_op_req,
                   type);
}

HAL_RESULT kesu_hal_layernorm_configure_job1(kesu_hal_cfg *op, void *desc, Kesu_HAL_SimpleMemMgr *p_smm,
                                             Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *,
                                             kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                             const kesu_hal_roi_info_t *p_roi) {
    auto *ln = static_cast<kesu_hal_layernorm_t *>(desc);
    kesu_hal_tensor_t *in = ln->layer.in_tensor, *out = ln->layer.out_tensor;
    const uint32_t rows = in->dims[0], K = in->dims[1];
    kesu_hal_tensor_t in_t = *in, wgt_t{}, out_t{};
    const uint32_t dims[2] = {rows, K};
    HAL_RESULT r = per_row_operand(&wgt_t, in->data_type, rows);
    if (r == HAL_SUCCESS)
        r = kesu_hal_update_tensor(&out_t, 2, in->data_type, out->flags, dims, nullptr, 0, 0, 0, 0, 0, 0);
    if (r != HAL_SUCCESS) return r;
    const hal_quant_param_t q{ln->in_quant_scale, (int8_t)ln->in_quant_shift, ln->in_quant_offset};
    kesu_hal_super_op sop;
    r = kesu_hal_update_super_op(&sop, &in_t, &wgt_t, &out_t, nullptr, nullptr, nullptr, nullptr, &q, nullptr, 0,
                                 flags_of(ln->layer), 0, p_roi, ln->layer.ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    elemwise_cu_params_t cu{};
    cu.param_div_en = 1;
    cu.constant_neg_en = 1;
    cu.reciprocal_shift_sel = 1;
    cu.wgt_broadcast_en = 1;
    cu.row_based_op_en = 1;
    cu.ew_direct_output_en = 1;
    cu.square_en = 1;
    cu.mean_en = 1;
    cu.sqrt_en = 1;
    cu.streaming_mode = 1;
    cu.mean_shift_sel = ln->inv_m_shift;
    cu.mean_scale = ln->inv_m;
    if (ln->mode) {
        // Root-mean-square norm: the row is not centred, the unit's constant takes
        // the place of the layer-norm pass.
        cu.ew_const_en = 1;
    } else {
        cu.layernorm_en = 1;
    }
    if (ln->is_matrix_mode) {
        cu.row_based_op_en = 0;
        cu.ew_const_en = 1;
    }
    const saved_param_config_t saved{2, 0};
    return run_job(op, &sop, &cu, &saved, out, KESU_HAL_ADD_SUPER, 0, p_smm, p_smm_cfg, nullptr, p_op_req, type);
}

HAL_RESULT kesu_hal_layernorm_configure_job2(kesu_hal_cfg *op, void *desc, Kesu_HAL_SimpleMemMgr *p_smm,
                                             Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *,
                                             kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                             const kesu_hal_roi_info_t *p_roi) {
    auto *ln = static_cast<kesu_hal_layernorm_t *>(desc);
    kesu_hal_tensor_t *in = ln->layer.in_tensor, *out = ln->layer.out_tensor;
    const uint32_t rows = in->dims[0], K = in->dims[1];
    kesu_hal_tensor_t in_t{}, wgt_t{}, out_t = *out;
    const uint32_t dims[2] = {rows, K};
    HAL_RESULT r = kesu_hal_update_tensor(&in_t, 2, in->data_type, kesu_hal_tensor_flags{}, dims, nullptr, 0, 0, 0, 0,
                                          0, 0);
    if (r == HAL_SUCCESS) r = per_row_operand(&wgt_t, NPU_HAL_DATATYPE_UINT16, rows);
    if (r != HAL_SUCCESS) return r;
    const hal_quant_param_t q{ln->requant_scale, (int8_t)ln->requant_shift, ln->requant_offset};
    kesu_hal_BN_dequant_param_t bn{};
    bn.bn_param.shift = (int8_t)ln->shift_gamma;
    kesu_hal_super_op sop;
    r = kesu_hal_update_super_op(&sop, &in_t, &wgt_t, &out_t, ln->beta_offset,
                                 ln->gamma_scale_intv ? &bn : nullptr, ln->gamma_scale_intv, nullptr, &q, nullptr,
                                 (uint8_t)ln->layer.cu_shift, flags_of(ln->layer), 0, p_roi,
                                 ln->layer.ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    elemwise_cu_params_t cu{};
    saved_param_config_t saved{0, 0};
    scaling_job_controls(ln->is_matrix_mode, &cu, &saved);
    return run_job(op, &sop, &cu, &saved, out, KESU_HAL_MUL_SUPER, 1, p_smm, p_smm_cfg, nullptr, p_op_req, type);
}

// ---- Requirements -------------------------------------------------------------------------------

namespace {

// The checks of requirements and the plan with the tensors viewed as Rj rows.
HAL_RESULT checks(const void *desc, KESU_HAL_LAYER_TYPE type, const kesu_hal_sm_ln_plan_t &p) {
    const bool matrix = is_ln(type) ? static_cast<const kesu_hal_layernorm_t *>(desc)->is_matrix_mode
                                    : static_cast<const kesu_hal_softmax_t *>(desc)->is_matrix_mode;
    KESU_HAL_ENSURE(!matrix || (uint64_t)p.R * p.K * 2u <= kTcmInputBytes, HAL_FAIL,
                    "ERR input size exceed TCM size for matrix mode. rejecting");
    KESU_HAL_ENSURE(
        p.in_bw <= 16, HAL_HW_SPEC_VIOLATION,
        is_ln(type) ? "ERR Layernorm input BW = %d is not supported\n" : "ERR Softmax input BW = %d is not supported\n",
        (int)p.in_bw);
    if (is_ln(type)) {
        // Job 1 squares the centred values and shifts them in the quantisation
        // block, which rounds; the layer truncates each square. The two agree
        // for every square only when the half step added by the rounding never
        // carries: a square modulo 2^s is always below 2^(s-1) only for shifts
        // 0 and 2 (squares are 0 or 1 modulo 4; 1 modulo 2, 4 modulo 8 and 9
        // modulo 16 already carry).
        const uint32_t shift = static_cast<const kesu_hal_layernorm_t *>(desc)->in_quant_shift;
        KESU_HAL_ENSURE(shift == 0 || shift == 2, HAL_UNSUPPORTED_PARAMETER,
                        "ERR Layernorm shift_square %d: the accelerator rounds the shifted squares where the layer "
                        "truncates them; only 0 and 2 give the same values\n",
                        (int)(int8_t)shift);
    } else {
        const auto *sm = static_cast<const kesu_hal_softmax_t *>(desc);
        // The exponentials pass from job 1 to job 2 as unsigned 16-bit values:
        // 1.0 in Q16 (every row's maximum) does not fit and would saturate.
        KESU_HAL_ENSURE(sm->outQ <= 15, HAL_UNSUPPORTED_PARAMETER,
                        "ERR Softmax exp_out_q %u: 1.0 does not fit the accelerator's 16-bit exponentials (at most "
                        "Q15)\n",
                        (unsigned)sm->outQ);
        // A negative input scale (0x8000 and above as the layer's unsigned
        // value) turns the row's differences from its maximum positive: their
        // exponentials exceed what the 16-bit values between the jobs hold.
        KESU_HAL_ENSURE(sm->in_scale >= 0, HAL_UNSUPPORTED_PARAMETER,
                        "ERR Softmax exp_in_requant_scale 0x%x: a negative 16-bit scale gives exponentials above "
                        "1.0, which the accelerator's 16-bit exponentials do not hold\n",
                        (unsigned)(uint16_t)sm->in_scale);
    }
    // Split blocks read job 1's rows back from the output in place: they must fit its rows.
    KESU_HAL_ENSURE(!p.k_split || row_bytes(p.K, p.in_bw) <= p.s_out, HAL_UNSUPPORTED_PARAMETER,
                    "ERR layernorm rows of %u input bytes do not fit output rows of %u bytes for a K split",
                    row_bytes(p.K, p.in_bw), p.s_out);
    // A row job is one node per job. The scaling job of a layer norm reads
    // beta (and gamma) per column; an element-wise node that carries such a
    // vector over more than one row takes at most 512 columns, so a longer row
    // would need several nodes. Only gamma splits job 2 into column blocks of
    // 512; beta alone over longer rows cannot be built.
    if (is_ln(type)) {
        const auto *ln = static_cast<const kesu_hal_layernorm_t *>(desc);
        const bool per_column = ln->beta_offset != nullptr || ln->gamma_scale_intv != nullptr;
        KESU_HAL_ENSURE(!per_column || p.k_split || p.Rj <= 1 || p.K <= KESU_HAL_LN_K_BLOCK, HAL_UNSUPPORTED_PARAMETER,
                        "ERR layernorm: beta over rows of %u columns in jobs of %u rows: a node with a per-column "
                        "vector over several rows takes at most %u columns, and columns are split into blocks only "
                        "with gamma\n",
                        p.K, p.Rj, KESU_HAL_LN_K_BLOCK);
    }
    return HAL_SUCCESS;
}

uint32_t rec_bytes() { return (uint32_t)sizeof(kesu_config_virt_addr_info_t); }

}  // namespace

HAL_RESULT kesu_hal_sm_ln_common_get_req(void *desc, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req) {
    if (desc == nullptr || req == nullptr) return HAL_FAIL;
    const uint16_t alloc = req->alloc_coproc_mem;
    const uint16_t haldra = req->haldra_enabled;
    std::memset(req, 0, sizeof(*req));
    req->alloc_coproc_mem = alloc;
    req->haldra_enabled = haldra;
    kesu_hal_sm_ln_plan_t p;
    HAL_RESULT r = kesu_hal_sm_ln_get_plan(desc, type, &p);
    if (r != HAL_SUCCESS) return r;
    if ((r = checks(desc, type, p)) != HAL_SUCCESS) return r;
    auto *b = static_cast<kesu_hal_base_layer_t *>(desc);
    RowView view(b->in_tensor, b->out_tensor);
    view.set(p.Rj, p.K);
    const kesu_hal_roi_info_t roi = local_roi(p);
    const kesu_hal_sm_ln_job_fn *jobs = jobs_of(type);
    // The jobs take no coprocessor memory of their own: it is sized for all nodes below.
    req->alloc_coproc_mem = 0;
    r = jobs[0](nullptr, desc, nullptr, nullptr, nullptr, req, GET_REQ, &roi);
    uint32_t job2_cfg = 0;
    if (r == HAL_SUCCESS) {
        const uint32_t before = req->cfg_mem_size;
        kesu_hal_roi_info_t roi2 = roi;
        if (p.k_split) {
            // Job 2 is built one block of 512 columns wide, reading job 1's rows in the output.
            RowView::rows(b->in_tensor, p.Rj, KESU_HAL_LN_K_BLOCK);
            RowView::rows(b->out_tensor, p.Rj, KESU_HAL_LN_K_BLOCK);
            roi2.row_stride_in = p.s_out;
        }
        r = jobs[1](nullptr, desc, nullptr, nullptr, nullptr, req, GET_REQ, &roi2);
        job2_cfg = req->cfg_mem_size - before;
    }
    req->alloc_coproc_mem = alloc;
    view.restore();
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r,
                    is_ln(type) ? "ERR layernorm 1st job creation failed. result = %d\n"
                                : "ERR softmax 1st job creation failed. result = %d\n",
                    (int)r);
    // Further column blocks of job 2: one node and its record each.
    const uint32_t extra = (p.n_k - 1u) * job2_cfg;
    req->cfg_mem_size += extra;
    req->static_mem_size += extra + (p.n_k - 1u) * rec_bytes();
    const uint32_t c = is_ln(type) ? p.n_k + 1u : 2u;
    uint32_t jobs_total = c * p.full_jobs;
    if (p.res_rows != 0) {
        // One more set of nodes for the residual rows.
        const uint32_t first_set = req->cfg_mem_size;
        req->cfg_mem_size += first_set;
        req->static_mem_size += first_set + c * rec_bytes();
        jobs_total += c;
    }
    if (alloc) {
        const uint32_t cp = kesu_hal_coproc_get_mem(jobs_total);
        req->static_mem_size += cp;
        req->coproc_mem_size = cp;
    }
    kesu_hal_ubuf_sb_get_mem(b, req, p.full_jobs > 1);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_softmax_get_req(kesu_hal_softmax_t *softmax, kesu_hal_op_req *p_op_req) {
    return kesu_hal_sm_ln_common_get_req(softmax, KESU_HAL_SOFTMAX, p_op_req);
}

HAL_RESULT kesu_hal_layernorm_get_req(kesu_hal_layernorm_t *layernorm, kesu_hal_op_req *p_op_req) {
    return kesu_hal_sm_ln_common_get_req(layernorm, KESU_HAL_LAYERNORM, p_op_req);
}

// ---- Init ---------------------------------------------------------------------------------------

namespace {

// The node-level work of init after both jobs were built and joined.
struct Chain {
    kesu_hal_cfg *op;
    const kesu_hal_sm_ln_plan_t *p;
    Kesu_HAL_SimpleMemMgr *smm_cfg, *smm_rec;
    kesu_hal_job_set_t *last_set = nullptr;
    kesu_config_virt_addr_info_t *tail = nullptr;
    // The nodes of one row job: job 1, then the job-2 blocks.
    Kesu_HW_Config_V6 *cfg[KESU_HAL_MAX_K_BLOCKS_SM_LN + 1] = {};
    kesu_config_virt_addr_info_t *rec[KESU_HAL_MAX_K_BLOCKS_SM_LN + 1] = {};
    uint32_t count = 0;  // nodes of one row job

    HAL_RESULT grow(Kesu_HW_Config_V6 **c, kesu_config_virt_addr_info_t **r, const Kesu_HW_Config_V6 *src,
                    const kesu_config_virt_addr_info_t *src_rec) {
        const HAL_RESULT res = append_copy(src, src_rec, smm_cfg, smm_rec, last_set, &tail, c, r);
        if (res == HAL_SUCCESS) op->op_list->num_jobs++;
        return res;
    }
};

}  // namespace

HAL_RESULT kesu_hal_sm_ln_common_init(kesu_hal_cfg *op, void *desc, KESU_HAL_LAYER_TYPE type, void *static_memory,
                                      kesu_hal_op_req *req) {
    if (op == nullptr || desc == nullptr || static_memory == nullptr || req == nullptr) return HAL_FAIL;
    Kesu_HAL_SimpleMemMgr cfg_smm, coproc_smm, rec_smm;
    HAL_RESULT r = kesu_hal_static_mem_regions(static_memory, req, &cfg_smm, &coproc_smm, &rec_smm);
    if (r != HAL_SUCCESS) return r;
    kesu_hal_sm_ln_plan_t p;
    // Requirements refused a layer without a row plan; init never divides by none.
    if ((r = kesu_hal_sm_ln_get_plan(desc, type, &p)) != HAL_SUCCESS) return r;
    KESU_HAL_ENSURE(p.n_k <= KESU_HAL_MAX_K_BLOCKS_SM_LN, HAL_UNSUPPORTED_PARAMETER,
                    "ERR layernorm: %u column blocks are more than %u", p.n_k, KESU_HAL_MAX_K_BLOCKS_SM_LN);
    const uint16_t alloc = req->alloc_coproc_mem;
    req->alloc_coproc_mem = 0;
    auto *b = static_cast<kesu_hal_base_layer_t *>(desc);
    RowView view(b->in_tensor, b->out_tensor);
    view.set(p.Rj, p.K);
    const kesu_hal_roi_info_t roi = local_roi(p);
    const kesu_hal_sm_ln_job_fn *jobs = jobs_of(type);
    kesu_hal_cfg ops[2] = {};
    r = jobs[0](&ops[0], desc, &rec_smm, &cfg_smm, &coproc_smm, req, INIT, &roi);
    if (r == HAL_SUCCESS) {
        kesu_hal_roi_info_t roi2 = roi;
        if (p.k_split) {
            RowView::rows(b->in_tensor, p.Rj, KESU_HAL_LN_K_BLOCK);
            RowView::rows(b->out_tensor, p.Rj, KESU_HAL_LN_K_BLOCK);
            roi2.row_stride_in = p.s_out;
        }
        r = jobs[1](&ops[1], desc, &rec_smm, &cfg_smm, &coproc_smm, req, INIT, &roi2);
    }
    view.restore();
    req->alloc_coproc_mem = alloc;
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r,
                    is_ln(type) ? "ERR layernorm job creation failed. result = %d\n"
                                : "ERR softmax job creation failed. result = %d\n",
                    (int)r);
    // One node per job: the row job is sized to fit the core's memories.
    const uint32_t n1 = ops[0].op_list ? ops[0].op_list->num_jobs : 0;
    const uint32_t n2 = (uint32_t)reinterpret_cast<uintptr_t>(ops[1].op_list);
    KESU_HAL_ENSURE(n1 == 1 && n2 == 1, HAL_FAIL, "ERR %s: the row jobs took %u and %u nodes instead of one each",
                    name_of(type), n1, n2);
    *op = ops[0];
    op->num_layers = 1;
    if ((r = kesu_hal_join_sub_ops(op, &ops[1])) != HAL_SUCCESS) return r;
    op->op_list->layer_type = (uint8_t)type;
    op->op_list->op_info = is_ln(type) ? reinterpret_cast<void *>((uintptr_t)p.n_k) : nullptr;

    Chain ch{op, &p, &cfg_smm, &rec_smm};
    ch.last_set = get_last_job_set(op->job_set, nullptr);
    ch.tail = get_last_virt_addr(op->job_set);
    if (ch.last_set == nullptr || ch.tail == nullptr) return HAL_FAIL;
    ch.rec[0] = op->job_set->virt_addrs;
    ch.cfg[0] = ch.rec[0] ? ch.rec[0]->config_ptr : nullptr;
    ch.rec[1] = ch.tail;
    ch.cfg[1] = ch.tail->config_ptr;
    ch.count = 2;
    if (ch.cfg[0] == nullptr || ch.cfg[1] == nullptr || ch.rec[0] == ch.rec[1]) return HAL_FAIL;

    // Column blocks of job 2 behind the first: bias and gamma move 512 columns on.
    for (uint32_t k = 1; k < p.n_k; k++) {
        Kesu_HW_Config_V6 *c = nullptr;
        kesu_config_virt_addr_info_t *rc = nullptr;
        if ((r = ch.grow(&c, &rc, ch.cfg[1], ch.rec[1])) != HAL_SUCCESS) return r;
        const uint32_t step = k * KESU_HAL_LN_K_BLOCK * 4u;
        if (rc->biasAddr != 0) rc->biasAddr += step;
        if (rc->batchNormParamAddr != 0) rc->batchNormParamAddr += step;
        const uint32_t left = p.K - k * KESU_HAL_LN_K_BLOCK;
        if (left < KESU_HAL_LN_K_BLOCK && (r = from_core(hw_cfg_set_K(c, left))) != HAL_SUCCESS) return r;
        ch.cfg[ch.count] = c;
        ch.rec[ch.count] = rc;
        ch.count++;
    }

    // Locks keep the row job on its core; without a split job 1 loops back.
    hw_cfg_set_arb_lock(ch.cfg[0]);
    for (uint32_t i = 1; i + 1 < ch.count; i++) hw_cfg_set_arb_lock(ch.cfg[i]);
    if (!p.k_split) hw_cfg_set_loopback_params(ch.cfg[0], 1, 0, 1);
    set_cache_field(&ch.rec[0]->flags, KESU_CACHE_WEIGHT_SHIFT, 0);
    set_cache_field(&ch.rec[0]->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
    for (uint32_t i = 1; i < ch.count; i++) {
        set_cache_field(&ch.rec[i]->flags, KESU_CACHE_WEIGHT_SHIFT, 0);
        set_cache_field(&ch.rec[i]->flags, KESU_CACHE_INPUT_SHIFT, 0);
    }

    // The full row jobs repeat the group of nodes.
    if (p.full_jobs > 1) {
        const uint32_t n = p.full_jobs - 1u;
        const uint32_t in_step = p.Rj * p.s_in, out_step = p.Rj * p.s_out;
        r = from_core(set_cfg_repeat_job_params(ch.cfg[0], n, in_step, 0, p.k_split ? out_step : 0, 0, 0, 1, 0));
        for (uint32_t i = 1; r == HAL_SUCCESS && i < ch.count; i++)
            r = from_core(set_cfg_repeat_job_params(ch.cfg[i], n, out_step, 0, out_step, 0, 0, 0,
                                                    i + 1 == ch.count ? 1 : 0));
        KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR %s: repeat of %u row jobs of %u rows cannot be encoded",
                        name_of(type), p.full_jobs, p.Rj);
    }
    // The residual rows: one more copy of the group, without repeat.
    if (p.res_rows != 0) {
        const uint32_t group = ch.count;
        for (uint32_t i = 0; i < group; i++) {
            Kesu_HW_Config_V6 *c = nullptr;
            kesu_config_virt_addr_info_t *rc = nullptr;
            if ((r = ch.grow(&c, &rc, ch.cfg[i], ch.rec[i])) != HAL_SUCCESS) return r;
            if ((r = from_core(hw_cfg_set_N(c, p.res_rows))) != HAL_SUCCESS) return r;
            if ((r = from_core(set_cfg_repeat_job_params(c, 0, 0, 0, 0, 0, 0, 1, 1))) != HAL_SUCCESS) return r;
            rc->config_repeat_cnt = 0;
        }
    }
    if (alloc && (r = kesu_hal_coproc_init(op, &coproc_smm)) != HAL_SUCCESS) return r;

    // Only the chain's last node ends the job and raises the interrupt.
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
        if (!is_hw_set(s)) continue;
        kesu_config_virt_addr_info_t *rc = s->virt_addrs;
        for (uint32_t i = 0; rc != nullptr && i < s->num_jobs; i++, rc = rc->next_virt_addr_info_ptr) {
            rc->config_repeat_cnt = hw_cfg_get_repeat_cnt(rc->config_ptr);
            const bool last = s->next == nullptr && i + 1 == s->num_jobs;
            if (!last) {
                kesu_cfg_field_set(rc->config_ptr, KESU_CFG_last_node, 0);
                kesu_cfg_field_set(rc->config_ptr, KESU_CFG_IRQ_enable, 0);
            } else {
                hw_cfg_set_last_node(rc->config_ptr, 1);
            }
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_softmax_init_legacy(kesu_hal_cfg *op, kesu_hal_softmax_t *softmax, void *static_memory,
                                        kesu_hal_op_req *p_op_req) {
    if (p_op_req == nullptr) return HAL_FAIL;
    return kesu_hal_sm_ln_common_init(op, softmax, KESU_HAL_SOFTMAX, static_memory, p_op_req);
}

HAL_RESULT kesu_hal_layernorm_init_legacy(kesu_hal_cfg *op, kesu_hal_layernorm_t *layernorm, void *static_memory,
                                          kesu_hal_op_req *p_op_req) {
    if (p_op_req == nullptr) return HAL_FAIL;
    return kesu_hal_sm_ln_common_init(op, layernorm, KESU_HAL_LAYERNORM, static_memory, p_op_req);
}

// ---- Completion and re-binding ------------------------------------------------------------------

namespace {

// One walk over the row jobs of a softmax or layer-norm op: each job's first
// node takes the job's input and output, its k further nodes work in place
// on the output. Without `apply` the walk only judges the places: every node
// must lie, with all it moves between memory and the core, inside the space
// the cores address, so that a refusal comes before any node has moved. A
// column node after a row node that loops its results back takes its input
// from the core: its input address (in the output) is not read.
HAL_RESULT sm_ln_walk(const kesu_hal_client_op_list_legacy *entry, const kesu_hal_job_set_t *view, uint32_t input,
                      uint32_t output, bool apply) {
    uint32_t left = kesu_hal_get_num_jobs_wo_sb_clean_job(entry);
    if (left == 0) return HAL_FAIL;
    uint32_t k = (uint32_t)reinterpret_cast<uintptr_t>(entry->op_info);
    if (k == 0) k = 1;
    kesu_hal_job_set_t cur = *view;
    uint64_t in = input, out = output;
    const Kesu_HW_Config_V6 *prev = nullptr;
    // One node to (node_in, node_out), then the view moves on by one node.
    auto place = [&](uint64_t node_in, uint64_t node_out) {
        const kesu_config_virt_addr_info_t *rec = cur.virt_addrs;
        if (rec == nullptr || rec->config_ptr == nullptr) return HAL_FAIL;
        HAL_RESULT r = HAL_SUCCESS;
        if (!apply) {
            r = kesu_hal_node_io_fits(rec, prev, node_in, node_out, "kesu_hal_sm_ln_common_update_io_buf()");
            if (r != HAL_SUCCESS) return r;
        } else {
            r = kesu_hal_elemwise_reinit((uint32_t)node_in, 0, (uint32_t)node_out, 1, &cur);
        }
        prev = rec->config_ptr;
        kesu_hal_job_set_t next;
        if (r == HAL_SUCCESS) r = kesu_hal_advance_nodes_in_jobset_legacy(&cur, 1, &next);
        if (r == HAL_SUCCESS) cur = next;
        return r;
    };
    while (left > 0) {
        KESU_HAL_ENSURE(left >= k + 1u && cur.virt_addrs != nullptr && cur.virt_addrs->config_ptr != nullptr, HAL_FAIL,
                        "ERR kesu_hal_sm_ln_common_update_io_buf(): the nodes end inside a row job");
        const Kesu_HW_Config_V6 *c1 = cur.virt_addrs->config_ptr;
        const uint64_t N = hw_cfg_get_N(c1), rpt = hw_cfg_get_repeat_cnt(c1), s_in = hw_cfg_get_in_row_stride(c1);
        HAL_RESULT r = place(in, out);
        if (r != HAL_SUCCESS) return r;
        if (cur.virt_addrs == nullptr || cur.virt_addrs->config_ptr == nullptr) return HAL_FAIL;
        const uint64_t s_out = hw_cfg_get_out_row_stride(cur.virt_addrs->config_ptr);
        uint64_t pos = out;
        for (uint32_t i = 0; i < k; i++) {
            if (cur.virt_addrs == nullptr || cur.virt_addrs->config_ptr == nullptr) return HAL_FAIL;
            const Kesu_HW_Config_V6 *c2 = cur.virt_addrs->config_ptr;
            const uint64_t step = (uint64_t)hw_cfg_get_K(c2) * hw_cfg_get_in_bw(c2) / 8u;
            if ((r = place(pos, pos)) != HAL_SUCCESS) return r;
            pos += step;
        }
        left -= k + 1u;
        in += N * s_in * (rpt + 1u);
        out += N * (rpt + 1u) * s_out;
    }
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_sm_ln_common_update_io_buf(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                               uint32_t input, uint32_t output) {
    if (entry == nullptr || view == nullptr) return HAL_FAIL;
    // Every row job is judged before the first one moves.
    const HAL_RESULT r = sm_ln_walk(entry, view, input, output, false);
    return r == HAL_SUCCESS ? sm_ln_walk(entry, view, input, output, true) : r;
}

HAL_RESULT kesu_hal_sm_ln_common_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                        kesu_hal_update_in_out_buffers *bufs) {
    if (entry == nullptr || view == nullptr || bufs == nullptr) return HAL_FAIL;
    uint32_t in = entry->in_tensor_data, out = entry->out_tensor_data;
    if (bufs->num_in_bufs == 1 && bufs->in_tensor_data_buf != nullptr && bufs->in_tensor_data_buf[0] != nullptr &&
        addr32(bufs->in_tensor_data_buf[0], &in) != HAL_SUCCESS)
        return HAL_FAIL;
    if (bufs->num_out_bufs == 1 && bufs->out_tensor_data_buf != nullptr && bufs->out_tensor_data_buf[0] != nullptr &&
        addr32(bufs->out_tensor_data_buf[0], &out) != HAL_SUCCESS)
        return HAL_FAIL;
    const HAL_RESULT r = kesu_hal_sm_ln_common_update_io_buf(entry, view, in, out);
    if (r == HAL_SUCCESS) {
        entry->in_tensor_data = in;
        entry->out_tensor_data = out;
    }
    return r;
}

namespace {

HAL_RESULT init_complete(kesu_hal_cfg *op, const kesu_hal_base_layer_t *b) {
    if (op == nullptr || b == nullptr || op->op_list == nullptr || b->in_tensor == nullptr || b->out_tensor == nullptr)
        return HAL_FAIL;
    uint32_t in = 0, out = 0;
    if (addr32(b->in_tensor->data, &in) != HAL_SUCCESS || addr32(b->out_tensor->data, &out) != HAL_SUCCESS)
        return HAL_FAIL;
    const HAL_RESULT r = kesu_hal_sm_ln_common_update_io_buf(op->op_list, op->job_set, in, out);
    if (r == HAL_SUCCESS) {
        op->op_list->in_tensor_data = in;
        op->op_list->out_tensor_data = out;
    }
    return r;
}

}  // namespace

HAL_RESULT kesu_hal_softmax_init_complete(kesu_hal_cfg *op, kesu_hal_softmax_t *softmax) {
    const HAL_RESULT r = init_complete(op, softmax ? &softmax->layer : nullptr);
    if (r != HAL_SUCCESS) kesu_hal_err("ERR kesu_hal_softmax_init_complete failed with result = %x\n", (unsigned)r);
    return r;
}

HAL_RESULT kesu_hal_layernorm_init_complete(kesu_hal_cfg *op, kesu_hal_layernorm_t *layernorm) {
    return init_complete(op, layernorm ? &layernorm->layer : nullptr);
}

}  // namespace hal_legacy
