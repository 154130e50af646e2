// Reach of an op's planned nodes against the buffers bound to it.
#include "kesu_hal_legacy_reach.h"

#include <algorithm>
#include <vector>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

const char *const kAccessName[KESU_HAL_NUM_BUFS] = {"input", "weight", "output", "bias", "post-processing"};

uint64_t access_addr(const kesu_config_virt_addr_info_t *rec, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_IN: return rec->inputAddr;
    case KESU_HAL_BUF_WGT: return rec->weightAddr;
    case KESU_HAL_BUF_OUT: return rec->outputAddr;
    case KESU_HAL_BUF_BIAS: return rec->biasAddr;
    default: return rec->batchNormParamAddr;
    }
}

bool has_access(const Kesu_HW_Config_V6 *cfg, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_WGT: return !hw_cfg_is_elem_const_enabled(cfg);
    case KESU_HAL_BUF_BIAS: return hw_cfg_is_bias_en(cfg) != 0;
    case KESU_HAL_BUF_PP: return hw_cfg_is_pp_buf_set(cfg) != 0;
    default: return true;
    }
}

// A convolution-family node over one input row (one column of the image) of
// channel slices fetches every slice whole, a slice stride each, when that
// is more than a row: a node that starts inside its buffer's first slice (a
// later split of the rows, or a later run of a repeated node) reaches that
// far past its start. 0 for the other forms.
uint64_t one_row_slices(const Kesu_HW_Config_V6 *cfg) {
    const uint64_t rows = kesu_cfg_field_get_bits(cfg, KESU_CFG_in_y) + 1ull + hw_cfg_get_in_circ_buf_rows_delta(cfg);
    const bool compressed = (kesu_cfg_bits_get(cfg, 124 * 8, 8) & 2u) != 0;
    if (rows != 1 || compressed || kesu_cfg_field_get_bits(cfg, KESU_CFG_no_channel_slicing_in) != 0) return 0;
    const uint64_t bits = hw_cfg_get_in_bw(cfg), per_slice = (bits > 8 && bits <= 16) ? 4 : 8;
    const uint64_t channels = kesu_hal_decode_in_channels(kesu_cfg_field_get_bits(cfg, KESU_CFG_in_channels));
    if (channels < per_slice) return 0;
    uint32_t slice_in = 0;
    hw_cfg_get_conv_slice_strides(cfg, &slice_in, nullptr);
    const uint64_t all = channels / per_slice * slice_in;
    // Only when the slices reach past one input row (its stride, or the last
    // slice's samples when rows lie back to back).
    const uint64_t x = kesu_cfg_field_get_bits(cfg, KESU_CFG_in_x) + 1ull;
    const uint64_t stride = hw_cfg_get_in_row_stride(cfg);
    const uint64_t row = stride != 0 ? stride : (x * per_slice * bits + 7) / 8;
    if (all <= row) return 0;
    // A repeated node runs again at its input increment each time.
    return all + (uint64_t)hw_cfg_get_repeat_cnt(cfg) * hw_cfg_get_in_addr_incr(cfg);
}

// The node's reach in memory per access by the accelerator's operand rules
// (an input it takes from the loop-back of the node before it, `prev`,
// reaches nothing); false for a node whose transfers follow other rules
// (compressed activations, packed rows, the flip and scaling kernels), which
// is not checked. Bias and post-processing parameters are left out: a node
// reads them for every channel it computes, padding channels included, which
// a layer's bias tensor need not hold.
bool node_reach(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev,
                uint64_t reach[KESU_HAL_NUM_BUFS]) {
    return kesu_hal_node_tensor_reach_legacy(rec->config_ptr, prev, reach);
}

}  // namespace

bool kesu_hal_node_tensor_reach_legacy(const Kesu_HW_Config_V6 *cfg, const Kesu_HW_Config_V6 *prev,
                                       uint64_t reach[KESU_HAL_NUM_BUFS]) {
    kesu_hal_buf_span s;
    if (kesu_hal_node_mem_spans(cfg, prev, &s) != ::HAL_SUCCESS) return false;
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) reach[b] = s.span[b];
    reach[KESU_HAL_BUF_BIAS] = reach[KESU_HAL_BUF_PP] = 0;
    // Matrix and element-wise rows are planned in whole units of K: the
    // samples of the back skip that pads the last row are not the tensor's
    // (element-wise nodes skip them in every operand, the output included).
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (kesu_op_is_tensor_in(t) && !kesu_hal_node_input_looped_back(prev))
        reach[KESU_HAL_BUF_IN] = std::max(reach[KESU_HAL_BUF_IN], one_row_slices(cfg));
    const bool matrix = t <= GEMV_V2_OP || t == ROW_WISE_DOT_PRODUCT;
    const bool elementwise = kesu_op_is_elemwise(t);
    if (matrix || elementwise) {
        const uint64_t skip = hw_cfg_get_back_skip_cnt_in(cfg);
        const uint64_t in_skip = skip * hw_cfg_get_in_bw(cfg) / 8;
        reach[KESU_HAL_BUF_IN] -= std::min(reach[KESU_HAL_BUF_IN], in_skip);
        if (elementwise) {
            const uint64_t out_skip = skip * hw_cfg_get_out_bw(cfg) / 8;
            reach[KESU_HAL_BUF_OUT] -= std::min(reach[KESU_HAL_BUF_OUT], out_skip);
            // The second operand's rows (all of them, or the one repeated
            // for every row) are as long as the input's and end in the same
            // skipped samples; one value per row has none.
            const bool per_row = kesu_cfg_field_get_bits(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0 &&
                                 kesu_cfg_field_get_bits(cfg, KESU_CFG_EW_wgt_rpt_row) == 0;
            if (!per_row) {
                const uint64_t wgt_skip = skip * hw_cfg_get_wgt_bw(cfg) / 8;
                reach[KESU_HAL_BUF_WGT] -= std::min(reach[KESU_HAL_BUF_WGT], wgt_skip);
            }
        }
    }
    return true;
}

namespace {

// The widest region holding `addr`, or none. A node stores only into what
// the op writes: for a store, a written region holding the address is taken
// before any other. (Regions may overlap: an input's span, its dense size,
// can reach into the buffer that holds the op's output, depending on where
// the buffers were placed; the store still lands in the output.)
const kesu_hal_reach_region *region_of(uint64_t addr, const kesu_hal_reach_region *regions, uint32_t n,
                                       bool store = false) {
    const kesu_hal_reach_region *best = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        const kesu_hal_reach_region &r = regions[i];
        if (r.size == 0 || addr < r.start || addr - r.start >= r.size) continue;
        if (best == nullptr || (store && r.written && !best->written) ||
            ((!store || r.written == best->written) && r.start + r.size > best->start + best->size))
            best = &r;
    }
    return best;
}

// Adds what a node stores to the cover of the region its output starts in
// (the widest one), plain rows or the rows its compressed streams encode; a
// node whose stored bytes cannot be placed (packed rows, a circular buffer)
// leaves that region's cover unknown, as does one that stores into the core's
// unified buffer (its bytes stay there for the next layer of the session), and
// one that stores into the process scratch leaves every region's unknown.
void add_cover(const kesu_config_virt_addr_info_t *rec, const kesu_hal_reach_region *regions, uint32_t n,
               std::vector<kesu_hal_cover> &covers, std::vector<uint8_t> &known) {
    const Kesu_HW_Config_V6 *cfg = rec->config_ptr;
    if (!kesu_hal_node_stores_output(cfg)) return;
    const kesu_hal_reach_region *r = region_of(rec->outputAddr, regions, n, true);
    if (r == nullptr) return;
    const size_t i = (size_t)(r - regions);
    if (kesu_cfg_field_get_bits(cfg, KESU_CFG_scratch_buf_wr_en) != 0) {
        known[i] = 0;
        return;
    }
    // An op that stores into its process scratch moves its results into the
    // output on the host afterwards: the nodes alone do not say what of the
    // output is written, so no output is judged (staged output rows, which
    // the host copies out whole, are judged in the scratch instead).
    if (r->elems.piece == 0 && r->written) {
        for (uint32_t k = 0; k < n; k++) known[k] = 0;
        return;
    }
    // A node writing one compressed stream per row (or slice) stands for the
    // plain bytes its streams encode, each at its row's place.
    kesu_hal_byte_grid g;
    const bool placed = kesu_cfg_field_get_bits(cfg, KESU_CFG_out_cmprs_en) != 0 ? kesu_hal_node_stream_grid(cfg, &g)
                                                                                : kesu_hal_node_out_grid(cfg, &g);
    if (!placed || !covers[i].add(rec->outputAddr - r->start, g)) known[i] = 0;
}

// The rows a convolution-family op stages in its process scratch (output
// rows that are not whole 8-byte units) and the host copies into the output
// whole after the run: Yo rows of the output's row size, the staged row
// stride apart, from the first node's output address (*src). False for the
// other ops, an incremental layer (its rows move around a ring from run to
// run) and a linked chain (the scratch also carries the rows at the seam).
bool staged_output_rows(kesu_hal_t halh, uint64_t *src, kesu_hal_byte_grid *rows) {
    kesu_hal_client_op_list_legacy *e = get_conv_client_op(halh->op_list);
    if (e == nullptr || e->next != nullptr) return false;
    Conv_info_t *info = conv_info_of(e);
    if (info == nullptr || !(info->flags & CONV_INFO_OUT_BUF_NEED_ALIGN) || (info->flags & CONV_INFO_IS_INCREMENTAL))
        return false;
    const Conv_row_align_info_legacy *a = conv_align_info_of(info);
    const kesu_config_virt_addr_info_t *rec = get_job_virt_addr(halh->job_set, e);
    if (a == nullptr || rec == nullptr) return false;
    *src = rec->outputAddr;
    *rows = kesu_hal_byte_grid{0, a->out_row_size, {a->Yo, 1, 1}, {8ull * a->out_row_stride, 0, 0}};
    return true;
}

}  // namespace

HAL_RESULT kesu_hal_op_check_reach_legacy(kesu_hal_t halh, const kesu_hal_reach_region *regions, uint32_t n_regions) {
    if (halh == nullptr || (regions == nullptr && n_regions != 0)) return HAL_FAIL;
    const uint32_t layer = halh->op_list != nullptr ? halh->op_list->layer_index : 0;
    // Staged output rows are what the host copies into the output: the
    // nodes must write every byte of them into the scratch that holds them
    // (the output itself is written by the copy, not by the nodes).
    std::vector<kesu_hal_reach_region> judged(regions, regions + n_regions);
    uint64_t src = 0;
    kesu_hal_byte_grid rows;
    if (staged_output_rows(halh, &src, &rows)) {
        const kesu_hal_reach_region *r = region_of(src, judged.data(), n_regions, true);
        if (r != nullptr && r->written && r->elems.piece == 0) {
            kesu_hal_reach_region &scratch = judged[(size_t)(r - judged.data())];
            rows.first = src - scratch.start;
            for (kesu_hal_reach_region &o : judged)
                if (o.written) o.elems = kesu_hal_byte_grid{};
            scratch.elems = rows;
        }
    }
    regions = judged.data();
    uint32_t node = 0;
    HAL_RESULT result = HAL_SUCCESS;
    // What the nodes store into each region, and whether that is known.
    std::vector<kesu_hal_cover> covers(n_regions);
    std::vector<uint8_t> cover_known(n_regions, 1);
    bool all_known = true;
    // The node before each one in the chain, whose loop-back may feed it.
    const kesu_hal_job_set_t *last_set = nullptr;
    const Kesu_HW_Config_V6 *last_cfg = nullptr;
    const bool walked = for_each_hw_node(halh->job_set, [&](kesu_hal_job_set_t *set, uint32_t i,
                                                            kesu_config_virt_addr_info_t *rec) {
        const bool follows = i > 0 || (last_set != nullptr && last_set->next == set);
        const Kesu_HW_Config_V6 *prev = follows ? last_cfg : nullptr;
        last_set = set;
        last_cfg = rec->config_ptr;
        uint64_t reach[KESU_HAL_NUM_BUFS];
        if (!node_reach(rec, prev, reach)) {
            all_known = false;
            node++;
            return true;
        }
        add_cover(rec, regions, n_regions, covers, cover_known);
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            if (reach[b] == 0 || !has_access(rec->config_ptr, b)) continue;
            const uint64_t addr = access_addr(rec, b);
            const kesu_hal_reach_region *r = region_of(addr, regions, n_regions, b == KESU_HAL_BUF_OUT);
            if (r == nullptr) continue;
            uint64_t room = r->size;
            if (b != KESU_HAL_BUF_OUT) {
                // Reads: the cores fetch whole 16-byte units, and tensors
                // start 16-byte aligned. What an op reads back from a buffer
                // it writes (the column passes of a softmax, a recurrence's
                // state) it also wrote there.
                if (r->written) continue;
                room = (room + 15) / 16 * 16;
            }
            if (addr - r->start + reach[b] <= room) continue;
            kesu_hal_err("Layer %u: node %u reaches %llu bytes into its %s buffer (%s), which holds %llu", layer, node,
                         (unsigned long long)(addr - r->start + reach[b]), kAccessName[b], r->name,
                         (unsigned long long)r->size);
            result = HAL_UNSUPPORTED_PARAMETER;
            return false;
        }
        node++;
        return true;
    });
    KESU_HAL_ENSURE(walked, HAL_FAIL, "Layer %u: node list ends before its count", layer);
    // A recurrent op's planned nodes are one step's, moved from step to
    // step as it runs: what they write is not what the op writes.
    const uint8_t type = halh->op_list != nullptr ? halh->op_list->layer_type : (uint8_t)KESU_HAL_TYPE_MAX;
    if (result != HAL_SUCCESS || !all_known || type == KESU_HAL_LSTM || type == KESU_HAL_GRU) return result;
    for (uint32_t i = 0; i < n_regions; i++) {
        uint64_t gap = 0;
        if (!regions[i].written || regions[i].elems.piece == 0 || !cover_known[i]) continue;
        KESU_HAL_ENSURE(covers[i].covers(regions[i].elems, &gap), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: its nodes leave byte %llu of its %s (%llu bytes) unwritten", layer,
                        (unsigned long long)gap, regions[i].name, (unsigned long long)regions[i].size);
    }
    return result;
}

bool kesu_hal_op_keeps_output_on_core_legacy(kesu_hal_t halh) {
    if (halh == nullptr) return false;
    bool kept = false;
    for_each_hw_node(halh->job_set, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        const Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        kept = kesu_hal_node_stores_output(cfg) && kesu_cfg_field_get_bits(cfg, KESU_CFG_scratch_buf_wr_en) != 0;
        return !kept;
    });
    return kept;
}

}  // namespace hal_legacy
