// Configurator utilities: data types and widths, the records a configurator
// carves from its static memory, tensor descriptions, layer-type mapping,
// regions of interest and the fused-op description.
#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Width codes of the data types 0-7 (and again, unsigned, 8-15).
constexpr Data_BitWidth kCodes[8] = {THREE_BITS, FOUR_BITS, SIX_BITS,     EIGHT_BITS,
                                     TEN_BITS,   TWELVE_BITS, SIXTEEN_BITS, THIRTY_TWO_BITS};
// Bit counts in the same order as kCodes. Both tables are indexed by the low three bits of the
// data type and must be changed together.
constexpr uint8_t kBits[8] = {3, 4, 6, 8, 10, 12, 16, 32};

// The last-node mark is tested before the link, so a chain ends at a marked node even if that node
// still holds the address of a following one.
Kesu_HW_Config_V6 *next_cfg_of(const Kesu_HW_Config_V6 *cfg) {
    if (kesu_cfg_field_get_bits(cfg, KESU_CFG_last_node)) return nullptr;
    const uint32_t next = hw_cfg_get_nextCfg(cfg);
    return next == 0 ? nullptr : static_cast<Kesu_HW_Config_V6 *>(host_ptr(next));
}

}  // namespace

// ---- Data types and widths ------------------------------------------------------------------

HAL_RESULT get_bitwidth_sign(uint8_t data_type, Data_BitWidth *code, uint8_t *is_signed) {
    KESU_HAL_ENSURE(data_type <= 15, HAL_UNSUPPORTED_PARAMETER,
                    "get_bitwidth_sign() ERROR: unsupported data type %d \n", (int)data_type);
    // Bit 3 of the data type only selects the sign. Type 11 gives index 11 & 7 = 3, hence
    // EIGHT_BITS, and is unsigned because it is not below 8.
    if (code) *code = kCodes[data_type & 7u];
    if (is_signed) *is_signed = data_type < 8 ? 1 : 0;
    return HAL_SUCCESS;
}

// Decodes the three types in turn and stops at the first unsupported one. The sides decoded before
// it are already stored in bw by then, so bw is only complete on HAL_SUCCESS.
HAL_RESULT kesu_hal_set_data_bw_type(uint8_t in_type, uint8_t wgt_type, uint8_t out_type, Data_BitWidth_Type *bw) {
    if (bw == nullptr) return HAL_FAIL;
    Data_BitWidth code{};
    uint8_t sign = 0;
    HAL_RESULT r = get_bitwidth_sign(in_type, &code, &sign);
    if (r != HAL_SUCCESS) return r;
    bw->inputBitWidth = (uint8_t)code;
    bw->inputType = sign;
    if ((r = get_bitwidth_sign(wgt_type, &code, &sign)) != HAL_SUCCESS) return r;
    bw->weightBitWidth = (uint8_t)code;
    bw->weightType = sign;
    if ((r = get_bitwidth_sign(out_type, &code, &sign)) != HAL_SUCCESS) return r;
    bw->outputBitWidth = (uint8_t)code;
    bw->outputType = sign;
    return HAL_SUCCESS;
}

// True means unsupported: 6 returns false, 5 returns true.
bool kesu_hal_is_not_supported_bw(uint8_t bits) {
    for (uint8_t b : kBits)
        if (b == bits) return false;
    return true;
}

// Returns 0 for types above 15 instead of an error. Type 14 gives index 6, hence 16 bits.
uint8_t get_hal_data_type_bit_width(uint32_t data_type) { return data_type > 15 ? 0 : kBits[data_type & 7u]; }

uint8_t kesu_hal_get_bitwidth_from_tensor(const kesu_hal_tensor_t *tensor) {
    // Unlike get_hal_data_type_bit_width(), a missing tensor or unknown type counts as 8 bits
    // here, so callers never get 0.
    if (tensor == nullptr || tensor->data_type > 15) return 8;
    return get_hal_data_type_bit_width(tensor->data_type);
}

HAL_RESULT get_matrix_dims_op(const kesu_hal_tensor_t *input, const kesu_hal_tensor_t *weight, uint16_t *N, uint16_t *K,
                              uint16_t *M) {
    // The dimension `from_end` places before the last (0 the last); 1 when the
    // tensor has fewer dimensions.
    auto dim = [](const kesu_hal_tensor_t *t, uint32_t from_end, uint16_t *out) {
        // Capped at 5, the most dimensions kesu_hal_update_tensor() accepts, so that a bad ndim
        // cannot index past them.
        const uint32_t nd = t->ndim > 5 ? 5 : t->ndim;
        // An input of one dimension {64} is read as a single row: K is 64 and N becomes 1.
        const uint32_t v = nd > from_end ? t->dims[nd - 1 - from_end] : 1;
        KESU_HAL_ENSURE(v <= UINT16_MAX, false, "get_matrix_dims(): dimension %u does not fit 16 bits", v);
        *out = (uint16_t)v;
        return true;
    };
    // A tensor is required only when one of its dimensions is asked for;
    // map_HAL_layer_to_HW_op_type() passes a null weight and asks for N alone.
    if ((N != nullptr || K != nullptr) && input == nullptr) return HAL_FAIL;
    if (M != nullptr && weight == nullptr) return HAL_FAIL;
    // N and K are the last two dimensions of the input, M the last but one of the weight. Input
    // {2, 16, 64} with weight {32, 64} gives N = 16, K = 64 and M = 32; leading dimensions are
    // ignored.
    if (N != nullptr && !dim(input, 1, N)) return HAL_FAIL;
    if (K != nullptr && !dim(input, 0, K)) return HAL_FAIL;
    if (M != nullptr && !dim(weight, 1, M)) return HAL_FAIL;
    return HAL_SUCCESS;
}

HAL_RESULT get_matrix_dims(const kesu_hal_base_layer_t *layer, uint16_t *N, uint16_t *K, uint16_t *M) {
    if (layer == nullptr) return HAL_FAIL;
    return get_matrix_dims_op(layer->in_tensor, layer->weight_tensor, N, K, M);
}

// This and the next three functions answer true without looking at their argument, so null may be
// passed.
bool kesu_hal_actv_rqrd_extn_cfg(const void *) { return true; }
bool kesu_hal_bn_addr_rqrd_extn_cfg(const void *) { return true; }
bool kesu_hal_is_extn_cfg_rqrd(const void *) { return true; }
bool kesu_hal_is_tensor_quantizable(const kesu_hal_tensor_t *) { return true; }
bool is_extn_cfg_req_act_type(uint32_t t) { return t == HAL_ACT_MIN_MAX || t == HAL_ACT_PRELU; }

// ---- Records a configurator carves ----------------------------------------------------------

kesu_hal_job_set_t *create_job_set(Kesu_HAL_SimpleMemMgr *smm, uint8_t list_type, uint16_t num_nodes, void *head) {
    // All of these are refused without a message; a failed allocation below is logged.
    if (head == nullptr || num_nodes == 0 || smm == nullptr) return nullptr;
    // Records are zeroed on carving, so a hardware job set keeps job_list_type 0 and every set
    // starts with a null next.
    auto carve = [smm]() {
        auto *s = static_cast<kesu_hal_job_set_t *>(
            kesu_hal_smm_malloc_algn_legacy(smm, (uint32_t)sizeof(kesu_hal_job_set_t), alignof(kesu_hal_job_set_t)));
        if (s == nullptr)
            kesu_hal_err("create_job_set(): kesu_hal_smm_malloc_algn() returned NULL for job_set.");
        else
            std::memset(s, 0, sizeof(*s));
        return s;
    };
    // A software list is not split: one job set takes the head pointer and the full count.
    if (list_type == 1) {
        kesu_hal_job_set_t *s = carve();
        if (s == nullptr) return nullptr;
        s->job_list_type = 1;
        s->sw_job_list = head;
        s->num_jobs = num_nodes;
        return s;
    }
    kesu_hal_job_set_t *first = nullptr, *prev = nullptr;
    auto *cur = static_cast<Kesu_HW_Config_V6 *>(head);
    uint32_t left = num_nodes;
    // Splits the chain into job sets wherever two neighbouring configurations cannot be linked.
    // Five nodes whose second and third are not linkable become a set of 2 and a set of 3, joined
    // through next.
    while (cur != nullptr && left > 0) {
        kesu_hal_job_set_t *s = carve();
        if (s == nullptr) return nullptr;
        // The hardware list is stored in units of 64 bytes, so 0x10040 becomes 0x401. The
        // configuration must be 64-byte aligned, as the low six bits are lost.
        s->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(cur) / 64u);
        uint32_t n = 1;
        // next is always read one node ahead. Once last is marked as the last node,
        // next_cfg_of(last) returns null and the rest of the chain could not be reached.
        Kesu_HW_Config_V6 *last = cur, *next = next_cfg_of(cur);
        while (n < left && next != nullptr && kesu_hw_is_job_within_op_linkable(last, next)) {
            last = next;
            next = next_cfg_of(last);
            n++;
        }
        s->num_jobs = (uint16_t)n;
        left -= n;
        // The node that opens the next job set must load its weights itself, since the node before
        // it now belongs to another set.
        if (left > 0 && next != nullptr) set_cfg_reuse_wgts(next, 0);
        set_cfg_last_node(last);
        if (prev) prev->next = s;
        else first = s;
        prev = s;
        // Stops when all nodes are placed, or earlier if the chain ends before num_nodes.
        cur = left > 0 ? next : nullptr;
    }
    return first;
}

kesu_hal_client_op_list_legacy *create_client_op_list(Kesu_HAL_SimpleMemMgr *smm, uint8_t layer_type,
                                                      uint16_t num_nodes, uint32_t in_addr, uint32_t out_addr) {
    auto *e = smm ? static_cast<kesu_hal_client_op_list_legacy *>(kesu_hal_smm_malloc_algn_legacy(
                        smm, (uint32_t)sizeof(kesu_hal_client_op_list_legacy), alignof(kesu_hal_client_op_list_legacy)))
                  : nullptr;
    // A null memory manager ends here as well and is reported like a failed allocation.
    KESU_HAL_ENSURE(e != nullptr, nullptr,
                    "ERROR create_client_op_list(): kesu_hal_smm_malloc_algn() returned NULL for op_list.");
    // Leaves next null and both update enables off, so by default the cache optimisation collects
    // all buffers of the entry.
    std::memset(e, 0, sizeof(*e));
    e->layer_type = layer_type;
    e->num_jobs = num_nodes;
    e->in_tensor_data = in_addr;
    e->out_tensor_data = out_addr;
    return e;
}

void update_client_op_ptrs_legacy(kesu_hal_client_op_list_legacy *entry, uint32_t in, uint32_t out, uint32_t wgt) {
    // A null entry is ignored. Otherwise all three addresses are overwritten, zeros included,
    // unlike in kesu_hal_set_HW_model_buffers().
    if (entry == nullptr) return;
    entry->in_tensor_data = in;
    entry->out_tensor_data = out;
    entry->wgt_tensor_data = wgt;
}

HAL_RESULT kesu_hal_cache_info_init(int32_t num_nodes, Kesu_HAL_SimpleMemMgr *smm, kesu_cache_clean_t flags,
                                    kesu_config_virt_addr_info_t **first, Kesu_HW_Config_V6 *first_cfg) {
    KESU_HAL_ENSURE(smm != nullptr && first != nullptr && first_cfg != nullptr && num_nodes > 0, HAL_FAIL,
                    "ERROR kesu_hal_cache_info_init(): NULL pointer");
    kesu_config_virt_addr_info_t *prev = nullptr;
    Kesu_HW_Config_V6 *cfg = first_cfg;
    for (int32_t i = 0; i < num_nodes; i++) {
        // A null cfg means that the chain ended before num_nodes records were made. This fails
        // like a lack of memory, with the records made so far left linked from *first.
        auto *r = cfg ? kesu_hal_smm_new<kesu_config_virt_addr_info_t>(smm) : nullptr;
        KESU_HAL_ENSURE(r != nullptr, HAL_FAIL, "ERROR kesu_hal_cache_info_init(): NULL pointer");
        // Also clears flags_copied, so the first cache optimisation takes its snapshot from the
        // flags stored here.
        std::memset(r, 0, sizeof(*r));
        r->flags = flags;
        r->config_ptr = cfg;
        // The bias address is taken over from the configuration; the other addresses stay 0 until
        // they are bound.
        r->biasAddr = hw_cfg_get_bias_addr(cfg);
        if (prev) prev->next_virt_addr_info_ptr = r;
        else *first = r;
        prev = r;
        // The last node of a job set ends its chain of configurations.
        cfg = i + 1 < num_nodes ? next_cfg_of(cfg) : nullptr;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_set_HW_model_buffers(kesu_config_virt_addr_info_t *rec, uint32_t wgt, uint32_t bias, uint32_t bn) {
    if (rec == nullptr) return HAL_FAIL;
    // All three are checked before any is stored, so a misaligned address leaves the record
    // unchanged. 0x1010 is fine for weights but not for bias, since 0x1010 % 32 is 16. Zero passes
    // the check.
    KESU_HAL_ENSURE(
        wgt % 16 == 0 && bias % 32 == 0 && bn % 32 == 0, HAL_MEMORY_NOT_ALIGNED,
        "ERROR kesu_hal_set_HW_model_buffers(): one or all of wgt addr %p, bias addr %p, BN addr %p are not aligned",
        host_ptr(wgt), host_ptr(bias), host_ptr(bn));
    // Zero means "not given" and keeps the address already in the record.
    if (wgt) rec->weightAddr = wgt;
    if (bias) rec->biasAddr = bias;
    if (bn) rec->batchNormParamAddr = bn;
    return HAL_SUCCESS;
}

// The first configuration of the job set, or null if it has no address records, as is the case
// until they are attached.
Kesu_HW_Config_V6 *get_HW_cfg(const kesu_hal_job_set_t *job_set) {
    return job_set && job_set->virt_addrs ? job_set->virt_addrs->config_ptr : nullptr;
}

uint32_t kesu_hal_virt_ptr_info_get_req(uint32_t n) { return (uint32_t)sizeof(kesu_config_virt_addr_info_t) * n; }

void update_layer_static_mem(uint16_t num_nodes, uint16_t num_job_sets, kesu_hal_op_req *op_req, uint8_t extn_cfg,
                             uint8_t is_subop) {
    if (op_req == nullptr) return;
    // Adds to the totals instead of setting them, so the caller starts from a cleared request and
    // may sum several layers.
    op_req->cfg_mem_size += num_nodes * hw_cfg_get_cfg_size(extn_cfg);
    // The static part has to match what create_job_set(), create_client_op_list() and
    // kesu_hal_cache_info_init() carve later; a new record there needs its size added here.
    op_req->static_mem_size += num_job_sets * (uint32_t)sizeof(kesu_hal_job_set_t);
    // A sub-op is not charged for an op entry of its own.
    if (!is_subop) op_req->static_mem_size += (uint32_t)sizeof(kesu_hal_client_op_list_legacy);
    op_req->static_mem_size += kesu_hal_virt_ptr_info_get_req(num_nodes);
}

// 32 bytes per node, rounded up to a multiple of 64: 3 nodes need 96 bytes and get 128.
uint32_t kesu_hal_coproc_get_mem(uint32_t num_nodes) { return (num_nodes * 32u + 63u) / 64u * 64u; }

HAL_RESULT kesu_hal_coproc_init(kesu_hal_cfg *op, Kesu_HAL_SimpleMemMgr *smm) {
    if (op == nullptr || smm == nullptr) return HAL_FAIL;
    // Checks the start of the memory before any configuration is touched.
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(smm->mem) % 32 == 0, HAL_MEMORY_NOT_ALIGNED,
                    "Unaligned memory %p received for coproc allocation", static_cast<void *>(smm->mem));
    const uint32_t packet = kesu_hw_get_coproc_size();
    HAL_RESULT r = HAL_SUCCESS;
    const bool complete = for_each_hw_node(op->job_set, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        // A configuration with repeat count 3 runs four times and needs four packets in a row,
        // hence rpt + 1 below. The address increment moves each repeat to its own packet and is
        // set only if there are repeats.
        const uint32_t rpt = hw_cfg_get_repeat_cnt(cfg);
        if (rpt != 0 && (r = from_core(hw_cfg_set_coproc_addr_incr(cfg, packet))) != HAL_SUCCESS) return false;
        void *p = kesu_hal_smm_malloc_algn_legacy(smm, packet * (rpt + 1), 32);
        uint32_t a = 0;
        // The configuration holds a 32-bit address, so memory that addr32() cannot express is
        // refused just like a failed allocation.
        if (p == nullptr || addr32(p, &a) != HAL_SUCCESS || a % 32 != 0) {
            kesu_hal_err("Failed to allocate memory [%u] for coproc packet or memory is not aligned", packet * (rpt + 1));
            r = HAL_FAIL;
            return false;
        }
        if ((r = from_core(hw_cfg_set_coproc_addr(cfg, a))) != HAL_SUCCESS) return false;
        // The record keeps the address next to the configuration's other buffers.
        rec->coprocWrAddr = a;
        return true;
    });
    // An error from the callback comes first; a walk that ended early without one is still a
    // failure.
    return r != HAL_SUCCESS ? r : (complete ? HAL_SUCCESS : HAL_FAIL);
}

// ---- Tensor descriptions ------------------------------------------------------------------------

HAL_RESULT kesu_hal_update_tensor(kesu_hal_tensor_t *tensor, uint8_t ndim, uint8_t type, kesu_hal_tensor_flags flags,
                                  const uint32_t *dims, void *data, uint8_t cache_op_hints_set, uint8_t cache_op_flush,
                                  uint8_t cache_op_invalidate, uint8_t tensor_mem_type, uint8_t is_model_io,
                                  uint8_t use_ubuf_sb) {
    // dims may be null only for a tensor without dimensions, which counts as one element because
    // elems starts at 1.
    if (tensor == nullptr || ndim > 5 || (ndim > 0 && dims == nullptr)) return HAL_FAIL;
    uint64_t elems = 1;
    for (uint32_t i = 0; i < ndim; i++) {
        elems *= dims[i];
        // Stopping here keeps the 64-bit product exact: both factors are below 2^32 at each step.
        // The check after the loop then rejects the oversized count.
        if (elems > UINT32_MAX) break;
    }
    const uint64_t bytes = elems * get_data_type_size_legacy(type);
    KESU_HAL_ENSURE(elems <= UINT32_MAX && bytes <= UINT32_MAX, HAL_FAIL,
                    "kesu_hal_update_tensor(): tensor of %u dimensions is too large", (unsigned)ndim);
    // Cleared only after all checks, so a refused call leaves the tensor as it was. dims must not
    // point into this tensor, because it would be wiped before being copied.
    std::memset(tensor, 0, sizeof(*tensor));
    tensor->ndim = ndim;
    tensor->data_type = type;
    tensor->flags = flags;
    for (uint32_t i = 0; i < ndim; i++) tensor->dims[i] = dims[i];
    tensor->data = data;
    tensor->num_elems = (uint32_t)elems;
    tensor->data_size = (uint32_t)bytes;
    // Only the low bit of each switch is kept, so 2 is stored as 0. The memory type keeps two
    // bits.
    tensor->cache_op_hints_set = cache_op_hints_set & 1u;
    tensor->cache_op_flush = cache_op_flush & 1u;
    tensor->cache_op_invalidate = cache_op_invalidate & 1u;
    tensor->tensor_mem_type = tensor_mem_type & 3u;
    tensor->is_model_io = is_model_io & 1u;
    tensor->use_ubuf_sb = use_ubuf_sb & 1u;
    return HAL_SUCCESS;
}

uint8_t kesu_hal_get_cache_flags(const kesu_hal_tensor_t *t) {
    // Flush is bit 0 and invalidate bit 1, so both together give 3, the form that
    // set_cache_field() stores per buffer.
    return t == nullptr ? 0 : (uint8_t)(t->cache_op_flush | (t->cache_op_invalidate << 1));
}

HAL_RESULT kesu_hal_udpate_cache_flags(kesu_cache_clean_t *flags, const kesu_hal_tensor_t *input,
                                       const kesu_hal_tensor_t *weight, const kesu_hal_tensor_t *output) {
    if (flags == nullptr) return HAL_FAIL;
    const struct {
        const kesu_hal_tensor_t *t;
        uint32_t shift;
    } sides[3] = {{input, KESU_CACHE_INPUT_SHIFT}, {weight, KESU_CACHE_WEIGHT_SHIFT}, {output, KESU_CACHE_OUTPUT_SHIFT}};
    // Only a tensor with its hints marked as set replaces the flags of its side. Marked hints with
    // neither flush nor invalidate turn the operation off, while unmarked ones leave the
    // configurator's choice.
    for (const auto &s : sides)
        if (s.t != nullptr && s.t->cache_op_hints_set) set_cache_field(flags, s.shift, kesu_hal_get_cache_flags(s.t));
    return HAL_SUCCESS;
}

// ---- Layer types and regions of interest ------------------------------------------------------

uint8_t map_HAL_layer_to_HW_op_type(uint32_t type, const kesu_hal_tensor_t *input) {
    switch (type) {
    case KESU_HAL_GLOBAL_AVERAGE_POOL:
    case KESU_HAL_AVERAGE_POOL_SUPER: return AVGPOOL_OP;
    case KESU_HAL_CONVOLUTION_SUPER: return CONV_OP;
    case KESU_HAL_GEMM_SUPER: {
        // A missing input counts as one row. If the dimensions cannot be read, 0 selects the
        // general matrix form.
        uint16_t n = 1;
        if (input != nullptr && get_matrix_dims_op(input, nullptr, &n, nullptr, nullptr) != HAL_SUCCESS) n = 0;
        // The number of rows decides: input {1, 512} maps to GEMV_V2_OP, {8, 512} to GEMM_V2_OP.
        return n == 1 ? GEMV_V2_OP : GEMM_V2_OP;
    }
    case KESU_HAL_ADD_SUPER: return ELEMENTWISE_ADD;
    case KESU_HAL_CONVTRANSPOSE_SUPER: return TRANS_CONV_OP;
    case KESU_HAL_MAX_POOL_SUPER: return MAXPOOL_OP;
    case KESU_HAL_PER_CHAN_POST_PROC_SUPER: return DIRECT_POST_PROC_OP;
    case KESU_HAL_SUB_SUPER: return ELEMENTWISE_SUB;
    case KESU_HAL_MUL_SUPER: return ELEMENTWISE_MUL;
    case KESU_HAL_CV_FLIP: return CV_FLIP_OP;
    case KESU_HAL_CV_SCALING: return CV_SCALING_OP;
    case KESU_HAL_CV_ROTATE: return CV_ROTATION_OP;
    case KESU_HAL_MIN_SUPER: return ELEMENTWISE_MIN;
    case KESU_HAL_MAX_SUPER: return ELEMENTWISE_MAX;
    case KESU_HAL_DIAG_GEMM: return GEMM_DIAG_WGT_OP;
    default:
        kesu_hal_err("map_HAL_layer_to_HW_op_type(): invalid layer type %d", (int)type);
        // 255 stands for "no such operation" and has to be checked by the caller.
        return 255;
    }
}

HAL_RESULT validate_roi(const kesu_hal_roi_info_t *roi) {
    // Having no region is valid.
    if (roi == nullptr) return HAL_SUCCESS;
    HAL_RESULT r = HAL_SUCCESS;
    // Skipped bytes only make sense against a row stride. The three sides are checked without
    // returning early, so one call logs every missing stride.
    if ((roi->front_skip_in_bytes || roi->back_skip_in_bytes) && roi->row_stride_in == 0) {
        kesu_hal_err("validate_roi(): row_stride_in must be passed when front_skip_in or back_skip_in is set");
        r = HAL_FAIL;
    }
    if ((roi->front_skip_wgt_bytes || roi->back_skip_wgt_bytes) && roi->row_stride_wgt == 0) {
        kesu_hal_err("validate_roi(): row_stride_wgt must be passed when front_skip_wgt or back_skip_wgt is set");
        r = HAL_FAIL;
    }
    if ((roi->front_skip_out_bytes || roi->back_skip_out_bytes) && roi->row_stride_out == 0) {
        kesu_hal_err("validate_roi(): row_stride_out must be passed when front_skip_out or back_skip_out is set");
        r = HAL_FAIL;
    }
    return r;
}

bool kesu_hal_has_roi(const kesu_hal_roi_info_t *roi) {
    // Skips on weight and output are not tested, because validate_roi() accepts them only together
    // with a stride, which is tested.
    return roi != nullptr && (roi->row_stride_in || roi->row_stride_wgt || roi->row_stride_out ||
                              roi->front_skip_in_bytes || roi->back_skip_in_bytes);
}

// ---- Fused-op description ------------------------------------------------------------------------

int32_t *get_bias_buf(const kesu_hal_super_op *op) { return op ? op->offset_vector : nullptr; }
bool is_bias_enabled(const kesu_hal_super_op *op) { return get_bias_buf(op) != nullptr; }
// Tests bit 0, which is set in modes 1 and 3. Mode 2, dequantisation without a batch-norm buffer,
// does not count as batch norm.
bool is_bn_enabled(const kesu_hal_super_op *op) { return op != nullptr && (op->pp_flags.bn_mode & 1u) != 0; }
void *get_bn_buf(const kesu_hal_super_op *op) { return is_bn_enabled(op) ? op->pp_buffer.mean_scale_intv : nullptr; }
bool is_prelu_enabled(const kesu_hal_super_op *op) { return op != nullptr && op->act.activation_type == HAL_ACT_PRELU; }
void *get_prelu_buf(const kesu_hal_super_op *op) { return is_prelu_enabled(op) ? op->pp_buffer.prelu_scales_intv : nullptr; }

HAL_RESULT kesu_hal_update_super_op(kesu_hal_super_op *op, kesu_hal_tensor_t *input, kesu_hal_tensor_t *weight,
                                    kesu_hal_tensor_t *output, int32_t *bias, const kesu_hal_BN_dequant_param_t *bn,
                                    void *bn_scale_buf, void *prelu_scale_buf, const hal_quant_param_t *quant,
                                    const hal_activation_param_t *act, uint8_t cu_shift, kesu_hal_layer_flags_t flags,
                                    uint8_t is_awm_enbled, const kesu_hal_roi_info_t *roi, uint8_t session_type) {
    if (op == nullptr) return HAL_FAIL;
    // Everything not given below stays zero, which stands for no batch norm, no quantisation and
    // no region.
    std::memset(op, 0, sizeof(*op));
    // The tensors, like the bias and scale buffers, are kept by pointer and must outlive op. The
    // parameter structs are copied.
    op->layer.in_tensor = input;
    op->layer.weight_tensor = weight;
    op->layer.out_tensor = output;
    op->layer.cu_shift = cu_shift & 31u;
    op->layer.flags = flags;
    // The end layer of a session is stored as a middle layer; other session types keep their low
    // two bits.
    op->layer.ubuf_sb_session_layer_type =
        session_type == UBUF_SB_SESSION_END_LAYER ? (uint32_t)UBUF_SB_SESSION_MIDDLE_LAYER : (session_type & 3u);
    op->offset_vector = bias;
    // A scale buffer takes precedence over dequantisation. bn then supplies only the shift;
    // without it the shift stays 0.
    if (bn_scale_buf != nullptr) {
        op->pp_flags.bn_mode = is_awm_enbled ? 3 : 1;
        if (bn) op->bn_dequant.bn_param.shift = bn->bn_param.shift;
        op->pp_buffer.mean_scale_intv = bn_scale_buf;
    } else if (bn != nullptr) {
        // Without a scale buffer, bn is read as dequantisation parameters and copied whole.
        op->pp_flags.bn_mode = 2;
        op->bn_dequant = *bn;
    }
    if (act != nullptr) {
        op->act = *act;
        // A scale buffer passed with another activation type is dropped, in line with
        // get_prelu_buf().
        if (act->activation_type == HAL_ACT_PRELU) op->pp_buffer.prelu_scales_intv = prelu_scale_buf;
    }
    if (quant != nullptr) {
        // This switch, not the parameter values, tells kesu_hal_set_super_op_pp_params() that
        // quantisation is wanted.
        op->pp_flags.quantize_on = 1;
        op->quantize = *quant;
    }
    if (roi != nullptr) op->roi = *roi;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_set_super_op_pp_params(Kesu_HW_Config_V6 *cfg, const kesu_hal_super_op *op) {
    if (cfg == nullptr || op == nullptr) return HAL_FAIL;
    hal_activation_param act{};
    act.activation_type = (int32_t)op->act.activation_type;
    const kesu_hal_min_max_act_param_t &l = op->act.linear_act;
    // Min-max, ReLU and PReLU share the linear parameters. Any other type is given the input and
    // output Q formats instead.
    if (act.activation_type == HAL_ACT_MIN_MAX || act.activation_type == HAL_ACT_RELU ||
        act.activation_type == HAL_ACT_PRELU) {
        act.linear_act = hal_linear_act_param{l.min_value,  l.max_value,  l.min_scale, l.mid_scale, l.max_scale,
                                              l.min_offset, l.mid_offset, l.max_offset, l.scale_shift};
    } else {
        act.non_linear_act = hal_non_linear_act_param{op->act.non_linear_act.inQ, op->act.non_linear_act.outQ};
    }
    // Activation, batch norm or dequantisation, and quantisation are written in turn, and the
    // first error ends the sequence with the earlier parts already in the configuration.
    HAL_RESULT r = from_core(kesu_hal_set_activation_params(cfg, &act));
    if (r != HAL_SUCCESS) return r;
    const uint32_t bn_mode = op->pp_flags.bn_mode;
    // Modes 1 and 3 pass the mode on with the shift, and mode 2 passes scale and shift. In mode 0
    // neither is called and r is still HAL_SUCCESS from the activation step.
    if (bn_mode == 1 || bn_mode == 3) {
        r = from_core(kesu_hal_set_bn_params(cfg, bn_mode, op->bn_dequant.bn_param.shift));
    } else if (bn_mode == 2) {
        const hal_dequant_param dq{op->bn_dequant.dequant_param.scale, op->bn_dequant.dequant_param.shift, 0};
        r = from_core(kesu_hal_set_dequant_param(cfg, &dq));
    }
    if (r != HAL_SUCCESS) return r;
    // Quantisation that is off is still passed on, as null parameters, rather than skipped.
    if (!op->pp_flags.quantize_on) return from_core(kesu_hal_set_quant_params(cfg, nullptr));
    const hal_quant_param q{op->quantize.scale, op->quantize.shift, 0, op->quantize.offset};
    return from_core(kesu_hal_set_quant_params(cfg, &q));
}

}  // namespace hal_legacy
