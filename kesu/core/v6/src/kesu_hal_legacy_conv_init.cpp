// Convolution-family configurator: initialisation (node chain, op record, job
// sets, per-node records, model buffers), completion, op information and the
// scratch sharing of two linked convolution ops.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_conv_internal.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

constexpr const char *kInit = "kesu_hal_conv_op_init";

// Logs the message and hands the code back, so a call site can report and return in one statement.
HAL_RESULT fail(HAL_RESULT r, const char *what) {
    kesu_hal_err("%s", what);
    return r;
}

// Gathers the plan's offsets to the next split and the whole layer's dimensions and padding into
// the layout that is stored in the op record. The init function also uses it to step the offsets
// from node to node, so the stored record and the built chain follow the same numbers.
Conv_split_info_legacy split_record(const ConvCfgType *full, const Conv_split_local_info *p) {
    Conv_split_info_legacy s{};
    s.next_split_offset_out1 = p->next_split_offset_out1;
    s.next_split_offset_out = p->next_split_offset_out;
    s.next_split_offset_in1 = p->next_split_offset_in1;
    s.next_split_offset_in = p->next_split_offset_in;
    s.Xi = full->inputDim[1];
    s.Yi = full->inputDim[2];
    s.pad_x[0] = (uint8_t)full->pad_x[0];
    s.pad_x[1] = (uint8_t)full->pad_x[1];
    s.pad_y[0] = (uint8_t)full->pad_y[0];
    s.pad_y[1] = (uint8_t)full->pad_y[1];
    s.num_actv_splits = p->num_actv_splits;
    s.num_out_chan_splits = p->num_out_chan_splits;
    s.conv_split_type = p->conv_split_type;
    // Narrowed to 16 bits here without a check. The init function recomputes the difference in 32
    // bits and refuses the layer when the two disagree.
    s.Xo_Xi_delta = (int16_t)((int32_t)full->inputDim[1] - (int32_t)full->outputDim[1]);
    return s;
}

// Turns a job set's stored list address back into a pointer. The widening to uintptr_t comes
// before the multiplication, so the product is not formed in 32 bits: a job_list of 0x1000 gives
// 0x40000.
Kesu_HW_Config_V6 *first_cfg_of(const kesu_hal_job_set_t *s) {
    return reinterpret_cast<Kesu_HW_Config_V6 *>((uintptr_t)s->job_list * 64u);
}

// Every planned node that decompresses a channel-sliced input must keep its
// slices inside its rows: each slice's stream starts at its slice's place in
// the row, so slices past the row stride have no stream of their own (the
// core refuses such a node when it runs). The layer's strides come from the
// model, so the check runs on the nodes as planned.
HAL_RESULT check_cmpr_input_slices(kesu_hal_job_set_t *sets) {
    HAL_RESULT r = HAL_SUCCESS;
    uint32_t idx = 0;
    for_each_hw_node(sets, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        kesu_hal_cmpr_slices g;
        if (!kesu_hal_node_cmpr_slices_fit(rec->config_ptr, &g)) {
            kesu_hal_err("%s: node %u decompresses %llu input channel slices %llu bytes apart, which do not fit in "
                         "its input rows of %llu bytes",
                         kInit, idx, (unsigned long long)g.slices, (unsigned long long)g.slice_stride,
                         (unsigned long long)g.row_stride);
            r = HAL_UNSUPPORTED_PARAMETER;
            return false;
        }
        idx++;
        return true;
    });
    return r;
}

}  // namespace

// Fills the caller's report on how the op was split. A null report means that none is wanted and
// counts as success. Fields not assigned here keep the values the caller put in, for example the
// streaming bit that does not apply.
HAL_RESULT kesu_hal_conv_op_kesu_info(const ConvCfgType *c, const Conv_split_local_info *p, uint16_t n,
                                      kesu_hal_op_kesu_info *info) {
    if (info == nullptr) return HAL_SUCCESS;
    info->weight_reuse = c->wgt_reuse;
    info->hw_cfg_extn_en = 1;
    if (c->input_streaming_on) info->act_steaming_en = 1;
    else info->wgt_steaming_en = 1;
    // The field has eight bits, so a longer chain is reported as 255 and does not wrap: 300 nodes
    // read as 255, not 44.
    info->num_hw_nodes = (uint8_t)std::min<uint32_t>(n, 255);
    // The repeat count is reported only when the first node covers every output-channel split.
    // With num_out_chan_splits 3, a repeat count of 3 is reported as 3, while a repeat count of 2
    // is reported as 0 because a separate node still runs the last split.
    const bool all_in_first = p->conv_split_type == ACTV_SPLIT_ON_C_O && p->Co_split_repeat_count != 0 &&
                              p->Co_split_repeat_count == p->num_out_chan_splits;
    info->repeat_count = all_in_first ? p->Co_split_repeat_count : 0;
    // An unsplit op leaves both the updated mark and the split record as the caller passed them.
    if (p->conv_split_type == ACTV_NO_SPLIT) return HAL_SUCCESS;
    info->is_split_info_updated = 1;
    auto &cs = info->split_info.conv_split_info;
    // The clear below wipes the whole split record, so the caller's reserved bits are saved first
    // and put back afterwards.
    const uint8_t keep = cs.reserved;
    std::memset(&info->split_info, 0, sizeof(info->split_info));
    cs.reserved = keep;
    const bool rpt = p->X_Y_split_rpt_node_mode != 0;
    switch (p->conv_split_type) {
    case ACTV_SPLIT_ON_X_C_O:
    case ACTV_SPLIT_ON_C_O:
        // The plan counts the splits after the first one, so one is added for the number of
        // pieces: num_out_chan_splits 3 is reported as 4.
        cs.num_split_on_Co = (uint8_t)(p->num_out_chan_splits + 1);
        cs.repeate_on_Co = p->Co_split_repeat_count != 0;
        cs.num_split_on_X = (uint8_t)(p->num_actv_splits + 1);
        break;
    case ACTV_SPLIT_ON_H_X: cs.num_split_on_X = (uint8_t)(p->num_actv_splits + 1); break;
    case ACTV_SPLIT_ON_W_Y:
        cs.num_split_on_Y = (uint8_t)(p->num_actv_splits + 1);
        cs.repeate_on_Y = rpt;
        // Returns before the common tail, which would credit the repeat mode to X instead of Y.
        return HAL_SUCCESS;
    case ACTV_SPLIT_ON_X_Y:
        cs.num_split_on_X = p->x_split.num_splits;
        // The plan counts all X by Y tiles less one, so the Y count follows by division:
        // num_actv_splits 11 with 4 splits on X gives 12 / 4 = 3. The lower bound of 1 avoids
        // dividing by zero.
        cs.num_split_on_Y = (uint8_t)((p->num_actv_splits + 1u) / std::max<uint32_t>(p->x_split.num_splits, 1));
        break;
    default: break;
    }
    cs.repeate_on_X = rpt;
    return HAL_SUCCESS;
}

// Plans the layer, builds the linked node chain in the static memory, then wraps the chain in job
// sets with an address record per node and writes each channel split's model buffer addresses into
// the nodes. The op itself is assigned only near the end, so a failure up to the slice check
// leaves it as it was. The tensors' final addresses are handled in the completion step.
HAL_RESULT kesu_hal_conv_op_init(kesu_hal_cfg *op, kesu_hal_super_op_conv *conv, uint32_t t, void *static_mem,
                                 kesu_hal_op_req *req, kesu_hal_op_kesu_info *kesu_info) {
    if (op == nullptr || static_mem == nullptr || req == nullptr) return HAL_FAIL;
    conv_layer_plan_t lp;
    HAL_RESULT r = conv_prepare_layer(conv, t, &lp, kInit, true);
    if (r != HAL_SUCCESS) return r;
    // A reference into the plan's own copy. The loopback flag, circular buffer address and slice
    // strides set on it below must be in place before the node loop, which copies it for each
    // channel split and also passes it to each node as the full layer.
    ConvCfgType &c = lp.cfg;
    const Conv_split_local_info &p = lp.plan;
    const kesu_hal_super_op &so = conv->super_op;
    const kesu_hal_base_layer_t &b = so.layer;
    const kesu_hal_tensor_t *in = b.in_tensor, *w = b.weight_tensor, *out = b.out_tensor;
    const uint16_t n = lp.num_nodes;
    if ((p.conv_split_type == ACTV_SPLIT_ON_H_X || p.conv_split_type == ACTV_SPLIT_ON_X_C_O) &&
        (in->flags.compression_en || out->flags.compression_en))
        return fail(HAL_UNSUPPORTED_PARAMETER, "BFMC activation compression or decompression with X split is not supported");
    uint8_t ub_in = 0, ub_wgt = 0, ub_out = 0;
    kesu_hal_ubuf_sb_get_flags(&b, &ub_in, &ub_wgt, &ub_out);
    // Three regions of the one static block: node configurations, coprocessor memory, and records.
    // The last also supplies the circular input buffer, the op entry, the op record, the job sets
    // and the per-node cache records.
    Kesu_HAL_SimpleMemMgr cfg_smm, cp_smm, rec_smm;
    if ((r = kesu_hal_static_mem_regions(static_mem, req, &cfg_smm, &cp_smm, &rec_smm)) != HAL_SUCCESS) return r;

    // Loopback stays possible only for a single node whose whole output fits the core's output
    // area. With more than one node the size is not even computed.
    if (!(n == 1 && get_conv_activation_out_HW_TCM_size(c.outputDim[1], c.outputDim[2], c.outputDim[0], lp.ob, 1, lp.ib,
                                                        lp.wb, conv_is_pool(t), c.packed_wr, &c) <=
                        get_tcm_output_size(lp.core)))
        c.no_output_loopback = 1;
    // The buffer's 32-bit address has to be in the configuration before the nodes are built and
    // before the incremental information is copied into the op record further down.
    if (conv_needs_circ_buf(&c)) {
        void *buf = kesu_hal_smm_malloc_algn_legacy(&rec_smm, conv_circ_buf_size(&c), KESU_HAL_CONV_CIRC_BUF_ALIGN);
        uint32_t a = 0;
        if (buf == nullptr || addr32(buf, &a) != HAL_SUCCESS)
            return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): no memory for the incremental input buffer");
        c.incr_info.in_actv_buf = a;
    }
    uint8_t extn = 0;
    if ((r = compute_chan_slice_strides(&c, lp.ib, lp.ob, &extn)) != HAL_SUCCESS) return r;

    // Weight tiles.
    const auto *meta = w ? static_cast<const kesu_hal_conv_wgt_metadata *>(w->meta_info) : nullptr;
    // Weights have a separate tile per output-channel split only when they are compressed, carry
    // metadata and the channels are really split. Otherwise the values of the whole tensor apply.
    const bool tiled = c.wgt_compression_on && meta != nullptr && p.num_out_chan_splits > 0;
    uint8_t interleave = (w != nullptr && w->flags.format == 1) ? 1 : 0;
    // Yields an all-zero tile for uncompressed weights. For compressed ones it starts from the
    // whole tensor's metadata and replaces that with the split's own tile if there is one, so an
    // index past the last tile falls back to the whole tensor's values.
    auto tile_of = [&](uint32_t cs, conv_wgt_tile_t *tile) {
        *tile = conv_wgt_tile_t{};
        if (!c.wgt_compression_on || meta == nullptr) return;
        tile->wgt_compression_type = meta->wgt_compression_type;
        tile->bfmc_transpose_en = meta->bfmc_transpose_en;
        tile->bfmc_sparsity_value = meta->bfmc_sparsity_value;
        tile->compressed_size = meta->compressed_size;
        if (tiled && cs < meta->num_wgt_tiles) *tile = conv_wgt_tile(meta, cs);
    };

    // The node chain, output-channel split after output-channel split.
    const Conv_split_info_legacy split = split_record(&c, &p);
    const Conv_XY_split_Xsplit_info_legacy &xs = p.x_split;
    // Activation pieces per output-channel split. The plan counts those after the first, and
    // global average pooling needs one more: num_actv_splits 3 gives 4 pieces, or 5 for global
    // average pooling.
    const uint16_t execs = (uint16_t)(p.num_actv_splits + 1 + (p.conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL ? 1 : 0));
    const uint32_t csplits = (uint32_t)p.num_out_chan_splits + 1;
    const uint32_t kernels = c.wgtDim[0];
    const uint32_t per = csplits > 1 ? p.num_out_chan_per_split : kernels;
    const uint8_t op_type = map_HAL_layer_to_HW_op_type(t, in);
    const kesu_hal_cv_param *cv = conv_is_cv(t) ? &reinterpret_cast<const kesu_hal_super_op_cv *>(conv)->cv_param : nullptr;
    uint32_t bias = 0, bn = 0;
    if (so.offset_vector != nullptr && addr32(so.offset_vector, &bias) != HAL_SUCCESS) return HAL_FAIL;
    // Batch norm and PReLU share one address slot in the node, and batch norm wins if both are on.
    // With neither, the address stays 0, which the later walk takes to mean that there is no
    // buffer to advance.
    void *bnp = c.BN_on ? get_bn_buf(&so) : c.prelu_on ? get_prelu_buf(&so) : nullptr;
    if (bnp != nullptr && addr32(bnp, &bn) != HAL_SUCCESS) return HAL_FAIL;
    Kesu_HW_Config_V6 *first = nullptr, *prev = nullptr;
    uint16_t node_id = 0;
    uint64_t split_out = 0;
    uint32_t done_kernels = 0;
    for (uint32_t cs = 0; cs < csplits;) {
        // Number of channel splits that the first node runs through its repeat count. With 4
        // splits and a repeat count of 2 the first node covers 3, and the loop goes on at split 3
        // with a node of its own.
        const uint32_t covered =
            (cs == 0 && p.conv_split_type == ACTV_SPLIT_ON_C_O && p.Co_split_repeat_count) ? p.Co_split_repeat_count + 1u : 1u;
        // Kernels per run of the node. The last split, when it has its own node, takes what is
        // left: 100 kernels in 4 splits of 32 leave 100 - 96 = 4. A repeating node runs equal
        // pieces, so it always takes the full share.
        const uint32_t k = csplits > 1 ? (cs + covered >= csplits && covered == 1 ? kernels - per * (csplits - 1) : per)
                                       : kernels;
        ConvCfgType full = c;
        if (csplits > 1) {
            full.wgtDim[0] = (uint16_t)k;
            full.outputDim[0] = (uint16_t)k;
            // A depthwise kernel reads its own input channel, so the input depth has to shrink
            // along with the kernel count.
            if (c.is_depthwise) full.inputDim[0] = (uint16_t)k;
        }
        conv_wgt_tile_t tile;
        tile_of(cs, &tile);
        const uint8_t inter = (tiled && tile.wgt_intrlv_mode == 0) ? 1 : interleave;
        // Both offsets restart for every channel split. The input begins at the same place each
        // time, while the output begins after the channels already placed.
        int64_t in_off = conv->param.front_skip_bytes_in;
        int64_t out_off = (int64_t)split_out + conv->param.front_skip_bytes_out;
        for (uint16_t e = 0; e < execs;) {
            // For a pure output-channel split the first node takes its repeat count from the plan.
            // For the other splits it starts at 0 and the call below can raise it through the
            // pointer.
            uint8_t rpt = (p.conv_split_type == ACTV_SPLIT_ON_C_O && cs == 0) ? p.Co_split_repeat_count : 0;
            ConvCfgType job = full;
            if (p.conv_split_type != ACTV_NO_SPLIT &&
                (r = update_conv_cfg_for_split_job(execs, e, &full, &p, &job, &rpt, &lp.bw)) != HAL_SUCCESS)
                return fail(r, "kesu_hal_conv_op_init: CFG init error");
            // The job sets and the last-node mark are sized by the planned count, so a chain that
            // outgrows it is stopped before another configuration is allocated. The opposite case
            // is caught after the loop.
            if (node_id >= n) return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): more nodes than planned");
            // The 64-byte alignment is required, not a preference: job sets store configuration
            // addresses in 64-byte units and would lose the low bits of any other address.
            auto *cfg = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(&cfg_smm, 128, 64));
            if (cfg == nullptr)
                return fail(HAL_FAIL,
                            "ERROR kesu_hal_conv_init(): kesu_hal_smm_malloc_algn() returned NULL for cur_hw_cfg");
            conv_node_args_t a{};
            a.op_type = op_type;
            a.job = &job;
            a.full = &c;
            a.wgt = w;
            // Every node first gets the start of the whole layer's bias and batch-norm buffers.
            // The walk over the job sets further down sets the addresses that belong to the node's
            // channel split.
            a.bias_addr = c.bias_on ? bias : 0;
            a.bn_addr = bn;
            a.bw = &lp.bw;
            a.wgt_interleave = inter;
            a.node_id = node_id;
            a.compression_type = tile.wgt_compression_type;
            a.kernel_elems = lp.kernel_elems;
            // The node takes only the position within a 16-byte unit: an offset of 40 gives a skip
            // of 8 bytes.
            a.in_preskip_bytes = (uint8_t)(in_off % 16);
            a.out_preskip_bytes = (uint8_t)(out_off % 16);
            a.is_last = node_id + 1 == n;
            a.layer = conv;
            a.layer_type = t;
            a.plan = &p;
            a.repeat_count = rpt;
            a.compressed_wgt_size = tile.compressed_size;
            a.bfmc_transpose = tile.bfmc_transpose_en;
            a.sparsity_value = tile.bfmc_sparsity_value;
            a.cv = cv;
            a.ubuf_in = ub_in, a.ubuf_wgt = ub_wgt, a.ubuf_out = ub_out;
            if ((r = init_hw_job_conv_op(cfg, &a)) != HAL_SUCCESS) return fail(r, "kesu_hal_conv_op_init: CFG init error");
            // A node can be linked only once its successor has an address, so each pass completes
            // the previous node. The final node gets no successor and is marked as the last one
            // after the loop.
            if (prev != nullptr) {
                const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
                if ((r = from_core(hw_cfg_set_nextCfg(prev, &next, 0))) != HAL_SUCCESS) return r;
            }
            if (first == nullptr) first = cfg;
            prev = cfg;
            // An X and Y split steps through its grid with its own rule. Unsplit ops and pure
            // output-channel splits do not move within this loop, since the move to the next
            // channels is carried by split_out.
            if (p.conv_split_type == ACTV_SPLIT_ON_X_Y) conv_XY_split_offset_update_legacy(&split, &xs, &in_off, &out_off, e);
            else if (p.conv_split_type != ACTV_NO_SPLIT && p.conv_split_type != ACTV_SPLIT_ON_C_O)
                conv_split_offset_update_legacy(&split, &in_off, &out_off, e, rpt);
            // A repeating node stands for rpt + 1 pieces: a repeat count of 2 at piece 0 makes
            // piece 3 the next one to get a node.
            e = (uint16_t)(e + rpt + 1);
            node_id++;
        }
        done_kernels += k * covered;
        // Bytes by which the following channel split's output is shifted. For an output width of
        // 56, 32 kernels and 8-bit output one split takes 1792 bytes, and a node covering 3 splits
        // advances 5376.
        split_out += (uint64_t)c.outputDim[1] * k * lp.ob / 8 * covered;
        cs += covered;
    }
    // The pieces must add up to the layer's kernels. A first node covering 4 splits of 32 accounts
    // for 128, which is right for 128 kernels and refused for 100.
    KESU_HAL_ENSURE(csplits <= 1 || done_kernels == kernels, HAL_FAIL,
                    "ERROR kesu_hal_conv_op_init(): num_out_chan_splits %d, num_out_chans_remaining after init %d \n",
                    (int)p.num_out_chan_splits, (int)kernels - (int)done_kernels);
    if (node_id != n) return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): fewer nodes than planned");
    set_cfg_last_node(prev);

    // Op entry and op record.
    uint32_t in_a = 0, out_a = 0;
    if (addr32(in->data, &in_a) != HAL_SUCCESS || addr32(out->data, &out_a) != HAL_SUCCESS) return HAL_FAIL;
    kesu_hal_client_op_list_legacy *entry = create_client_op_list(&rec_smm, (uint8_t)t, n, in_a, out_a);
    if (entry == nullptr) return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): create_client_op_list() returned NULL for p_op->op_list");
    const uint32_t info_size = compute_hal_conv_info_size(&c, &p, n);
    auto *info = static_cast<Conv_info_t *>(kesu_hal_smm_malloc_algn_legacy(&rec_smm, info_size, 8));
    if (info == nullptr)
        return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): kesu_hal_smm_malloc_algn() returned NULL for conv_info");
    std::memset(info, 0, info_size);
    // Byte position in the record's variable part, where the optional blocks are packed in a fixed
    // order: split, X split, alignment, incremental. The split block comes first at 0, while the
    // alignment and incremental blocks have their positions stored because they depend on what
    // precedes them.
    uint8_t at = 0;
    if (n > 1 || c.split_info_present) {
        // Catches a width difference that did not survive the 16-bit field: 40000 - 100 = 39900
        // would be stored as -25636, so the layer is refused.
        if (split.Xo_Xi_delta != (int32_t)c.inputDim[1] - (int32_t)c.outputDim[1])
            return fail(HAL_FAIL, "populate_conv_info(): Xo - Xi > MAX_16 or Xo - Xi < MIN_16");
        c.split_info_present = 1;
        std::memcpy(get_conv_cfg_info_legacy(info, at), &split, sizeof(split));
        at = (uint8_t)(at + sizeof(split));
        if (p.conv_split_type == ACTV_SPLIT_ON_X_Y) {
            std::memcpy(get_conv_cfg_info_legacy(info, at), &xs, sizeof(xs));
            at = (uint8_t)(at + sizeof(xs));
        }
    }
    if (c.is_incremental || c.in_buf_need_align || c.out_buf_need_align) {
        c.align_info_present = 1;
        uint32_t in_part = 0, out_part = 0;
        conv_scratch_parts(&c, &in_part, &out_part);
        c.align_info.in_scratch_offset = 0;
        // The aligned output rows follow directly after the input part, so the two parts together
        // make up the process scratch size reported at the end. Linking two ops may later move
        // these offsets.
        c.align_info.out_scratch_offset = in_part;
        info->align_info_offset = at;
        std::memcpy(get_conv_cfg_info_legacy(info, at), &c.align_info, sizeof(c.align_info));
        at = (uint8_t)(at + sizeof(c.align_info));
    }
    if (c.is_incremental) {
        info->incrml_info_offset = at;
        std::memcpy(get_conv_cfg_info_legacy(info, at), &c.incr_info, sizeof(c.incr_info));
    }
    // Taken from the configuration only now, because the split and alignment presence bits were
    // set while the blocks above were being written.
    info->flags = conv_cfg_flag_word(&c);
    entry->op_info = info;
    entry->runtime_update_flag_global = (c.is_incremental || c.align_info_present) ? 1 : 0;

    // Job sets and per-node records. A job set holds its first configuration
    // as a 32-bit address in 64-byte units: configurations at or above 4 GB
    // are refused, never truncated.
    uint32_t first_a = 0;
    if (addr32(first, &first_a) != HAL_SUCCESS)
        return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): node configurations lie at or above 4 GB");
    kesu_hal_job_set_t *sets = create_job_set(&rec_smm, 0, n, first);
    if (sets == nullptr) return fail(HAL_FAIL, "ERROR kesu_hal_conv_op_init(): create_job_set() returned NULL for p_op->job_set");
    kesu_cache_clean_t flags = 0;
    set_cache_field(&flags, KESU_CACHE_INPUT_SHIFT, 1);
    set_cache_field(&flags, KESU_CACHE_OUTPUT_SHIFT, 3);
    kesu_hal_udpate_cache_flags(&flags, in, w, out);
    // These settings come after the tensors' flags have been applied, so that for ops with aligned
    // rows they replace what the tensors asked for.
    if (c.in_buf_need_align) set_cache_field(&flags, KESU_CACHE_INPUT_SHIFT, 1);
    if (c.out_buf_need_align) set_cache_field(&flags, KESU_CACHE_OUTPUT_SHIFT, 2);
    uint16_t num_sets = 0;
    // Each job set gets its own array of per-node records, matched to the configurations from its
    // first one on. The same pass counts the sets for the op.
    for (kesu_hal_job_set_t *s = sets; s != nullptr; s = s->next, num_sets++)
        if (kesu_hal_cache_info_init(s->num_jobs, &rec_smm, flags, &s->virt_addrs, first_cfg_of(s)) != HAL_SUCCESS)
            return fail(HAL_FAIL, "ERROR: kesu_hal_conv_op_init(): kesu_hal_cache_info_init() failed");

    // Model buffers: weights, bias and batch-norm/PReLU buffer per channel split.
    uint32_t wgt_a = 0;
    if (w != nullptr && w->data != nullptr && addr32(w->data, &wgt_a) != HAL_SUCCESS) return HAL_FAIL;
    {
        // This walk repeats the channel and activation steps of the build loop so that each record
        // meets the addresses of the split its node was built for. A change to how either loop
        // advances has to be made in both.
        kesu_hal_job_set_t *s = sets;
        kesu_config_virt_addr_info_t *rec = s->virt_addrs;
        uint64_t wa = wgt_a, ba = bias, na = bn;
        for (uint32_t cs = 0; cs < csplits && rec != nullptr;) {
            const uint32_t covered =
                (cs == 0 && p.conv_split_type == ACTV_SPLIT_ON_C_O && p.Co_split_repeat_count) ? p.Co_split_repeat_count + 1u : 1u;
            for (uint32_t e = 0; e < execs && rec != nullptr;) {
                if ((r = kesu_hal_set_HW_model_buffers(rec, (uint32_t)wa, c.bias_on ? (uint32_t)ba : 0, (uint32_t)na)) !=
                    HAL_SUCCESS)
                    return r;
                // The repeat count is read back from the finished node. In a pure output-channel
                // split it counts channel splits, which `covered` already accounts for, so it must
                // not advance the activation pieces as well.
                e += 1u + (p.conv_split_type == ACTV_SPLIT_ON_C_O ? 0u : hw_cfg_get_repeat_cnt(rec->config_ptr));
                // Running out of records, as happens after the last node, clears the pointer and
                // so ends both loops.
                if (kesu_hal_advance_virt_addr_legacy(&s, &rec) != HAL_SUCCESS) rec = nullptr;
            }
            conv_wgt_tile_t tile;
            tile_of(cs + 1, &tile);
            if (tiled) wa += (tile.compressed_size + 15u) / 16u * 16u;
            else wa += (uint64_t)covered * ((uint64_t)lp.kernel_elems * per * lp.wb + 7) / 8;
            // Bias and batch-norm or PReLU entries take 4 bytes per kernel: 3 covered splits of 32
            // kernels advance by 384 bytes. An absent batch-norm buffer stays at 0.
            ba += (uint64_t)covered * per * 4u;
            if (na) na += (uint64_t)covered * per * 4u;
            cs += covered;
        }
    }

    if ((r = check_cmpr_input_slices(sets)) != HAL_SUCCESS) return r;
    op->job_set = sets;
    op->op_list = entry;
    op->num_job_sets = num_sets;
    uint32_t in_part = 0, out_part = 0;
    conv_scratch_parts(&c, &in_part, &out_part);
    op->process_scratch_mem_size = in_part + out_part;
    if ((r = kesu_hal_conv_op_kesu_info(&c, &p, n, kesu_info)) != HAL_SUCCESS) return r;
    // Runs after the op's job sets and op list are assigned, because it receives only the op and
    // its memory region.
    if (req->alloc_coproc_mem && (r = kesu_hal_coproc_init(op, &cp_smm)) != HAL_SUCCESS) return r;
    // The per-node flags were filled when the cache records were created, so this extra bit can be
    // added only after that.
    if (c.is_incremental)
        for_each_hw_node(sets, [](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
            set_cache_field(&rec->flags, 6, 1);
            return true;
        });
    return HAL_SUCCESS;
}

// Second stage, run on an op that already has its node chain: it stores the tensors' current
// addresses in the op entry and then sets up the buffers through a job set view built from that
// entry. Input and output tensors must be present, while the weight tensor is optional.
HAL_RESULT kesu_hal_conv_init_complete_legacy(kesu_hal_cfg *op, kesu_hal_super_op_conv *conv, uint32_t,
                                              kesu_hal_op_req *, void *) {
    if (op == nullptr || conv == nullptr || get_HW_cfg(op->job_set) == nullptr)
        return fail(HAL_FAIL, "ERROR: kesu_hal_conv_init_complete(): hw_job_cfg is NULL");
    const kesu_hal_base_layer_t &b = conv->super_op.layer;
    Conv_info_t *info = conv_info_of(op->op_list);
    // This changes the caller's weight tensor, not a copy: for a depthwise op its format is reset
    // to 0.
    if (info != nullptr && (info->flags & CONV_INFO_IS_DEPTHWISE) && b.weight_tensor != nullptr)
        b.weight_tensor->flags.format = 0;
    uint32_t in = 0, out = 0, wgt = 0;
    if (addr32(b.in_tensor->data, &in) != HAL_SUCCESS || addr32(b.out_tensor->data, &out) != HAL_SUCCESS ||
        (b.weight_tensor && addr32(b.weight_tensor->data, &wgt) != HAL_SUCCESS))
        return HAL_FAIL;
    update_client_op_ptrs_legacy(op->op_list, in, out, wgt);
    kesu_hal_job_set_t view;
    HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, op->job_set, op->op_list);
    if (r != HAL_SUCCESS) return r;
    return init_conv_bufs_legacy(op, op->op_list, &view);
}

// Op 2 reads op 1's output through the process scratch: op 1 writes its
// aligned rows there and op 2 reads them in place, so both must see the same
// rows at the same stride. Op 2 writes its own output where op 1's input was,
// op 1's output area lying past the larger of the two. The whole layout must
// fit the chain's common scratch of `scratch_size` bytes; otherwise, or when
// the rows differ, the link is refused with a line and nothing is changed.
HAL_RESULT conv_op_link_bufs(kesu_hal_cfg *op2, kesu_hal_client_op_list_legacy *e1, uint32_t scratch_size) {
    if (op2 == nullptr || op2->op_list == nullptr || e1 == nullptr) return HAL_FAIL;
    kesu_hal_client_op_list_legacy *e2 = op2->op_list;
    Conv_info_t *i1 = conv_info_of(e1), *i2 = conv_info_of(e2);
    // Nothing is shared if op 1 has no convolution record or op 2 does not read op 1's output, and
    // that counts as success. A missing record for op 2 is allowed here and is treated as reading
    // unaligned input.
    if (i1 == nullptr || e2->in_tensor_data != e1->out_tensor_data) return HAL_SUCCESS;
    const bool out1 = (i1->flags & CONV_INFO_OUT_BUF_NEED_ALIGN) != 0;
    const bool in2 = i2 != nullptr && (i2->flags & CONV_INFO_IN_BUF_NEED_ALIGN) != 0;
    if (!out1 && !in2) return HAL_SUCCESS;
    KESU_HAL_ENSURE(in2, HAL_LINKING_ERROR,
                    "conv_op_link_bufs(): op1 writes its output rows aligned in the process scratch, op2 reads its "
                    "input unaligned; not linked");
    KESU_HAL_ENSURE(out1, HAL_LINKING_ERROR,
                    "conv_op_link_bufs(): op2 reads aligned input rows that op1 writes to its output buffer "
                    "unaligned; not linked");
    // Both point into the ops' stored records, so the assignments at the end change the ops
    // themselves.
    Conv_row_align_info_legacy *a1 = conv_align_info_of(i1), *a2 = conv_align_info_of(i2);
    KESU_HAL_ENSURE(a1 != nullptr && a2 != nullptr, HAL_LINKING_ERROR,
                    "conv_op_link_bufs(): an op at the seam has no row alignment record; not linked");
    // Strides are held in units of 8 bytes, so a stored stride of 28 means rows 224 bytes apart.
    KESU_HAL_ENSURE(a1->Yo == a2->Yi && a1->out_row_size == a2->in_row_size && a1->out_row_stride == a2->in_row_stride,
                    HAL_LINKING_ERROR,
                    "conv_op_link_bufs(): op1 writes %u rows of %u bytes %u bytes apart, op2 reads %u rows of %u bytes "
                    "%u bytes apart; not linked",
                    (unsigned)a1->Yo, (unsigned)a1->out_row_size, 8u * a1->out_row_stride, (unsigned)a2->Yi,
                    (unsigned)a2->in_row_size, 8u * a2->in_row_stride);
    const bool incr1 = (i1->flags & CONV_INFO_IS_INCREMENTAL) != 0, incr2 = (i2->flags & CONV_INFO_IS_INCREMENTAL) != 0;
    uint32_t in_part1 = 0, out_part1 = 0, in_part2 = 0, out_part2 = 0;
    // Op 1's output and op 2's input are passed as aligned outright, since the checks above let no
    // other case through.
    conv_scratch_parts_of((i1->flags & CONV_INFO_IN_BUF_NEED_ALIGN) != 0, true, incr1, a1, a1->Yi, a1->Yo, &in_part1,
                          &out_part1);
    conv_scratch_parts_of(true, (i2->flags & CONV_INFO_OUT_BUF_NEED_ALIGN) != 0, incr2, a2, a2->Yi, a2->Yo, &in_part2,
                          &out_part2);
    // Op 2 writes at op 1's input area and reads op 1's output area.
    const uint64_t base = a1->in_scratch_offset;
    uint64_t out1_at = a1->out_scratch_offset;
    // Moves the shared rows past the larger user of the lower area, rounded up to 16 bytes. With
    // base 0, an op 1 input of 1000 bytes and an op 2 output of 3000, the shared rows start at
    // 3008.
    if (out1_at >= base) out1_at = (base + std::max(in_part1, out_part2) + 15) / 16 * 16;
    // An op that was already op 2 of an earlier link has its output below its input, for example
    // at 0 and 3008. Its output then stays where it is, and the shared rows must end at or before
    // 3008.
    const bool apart = out1_at >= base ? base + std::max(in_part1, out_part2) <= out1_at
                                       : out1_at + std::max(out_part1, in_part2) <= base;
    // Each area is as large as the bigger of its two users. With shared rows of 2000 bytes
    // starting at 3008 the layout ends at 5008, which the chain's scratch has to hold.
    const uint64_t end = std::max(out1_at + std::max(out_part1, in_part2), base + std::max(in_part1, out_part2));
    KESU_HAL_ENSURE(apart && end <= scratch_size, HAL_LINKING_ERROR,
                    "conv_op_link_bufs(): the rows at the seam need %llu bytes of process scratch, the chain has %u; "
                    "not linked",
                    (unsigned long long)end, (unsigned)scratch_size);
    // Written only after every check has passed, so a refused link leaves both records unchanged.
    // Op 1's input offset is not touched, and op 2's output takes over that place.
    a1->out_scratch_offset = (uint32_t)out1_at;
    a2->out_scratch_offset = (uint32_t)base;
    a2->in_scratch_offset = (uint32_t)out1_at;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
