// Convolution-family ops of the offline path: weight, bias and
// post-processing offsets per group of output-channel splits, and the input
// and output offsets of the activation splits.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

// Parsed form of an op's convolution record. `split` and `xy` are copies and mean something only
// when their flags are set; `meta` and `comp_sizes` point into the op's record, which must outlive
// this struct.
struct ConvRecord {
    const kesu_hal_conv_op_metadata *meta = nullptr;
    bool has_split = false;
    Conv_split_info split{};
    bool has_xy = false;
    Conv_XY_split_Xsplit_info xy{};
    const uint8_t *comp_sizes = nullptr;  // one u32 per output-channel split, or none
};

// Address of the optional blocks that follow the fixed metadata, with `offset` counted from its
// end.
const uint8_t *get_conv_cfg_info(const kesu_hal_conv_op_metadata *meta, uint32_t offset) {
    return reinterpret_cast<const uint8_t *>(meta) + sizeof(kesu_hal_conv_op_metadata) + offset;
}

// Walks the blocks behind the metadata in their stored order: the split info, the X-split block
// for ACTV_SPLIT_ON_X_Y only, then the compressed sizes. `at` has to grow by each block that is
// present, or the next one is read from the wrong place. Without split info the function returns
// early and `comp_sizes` stays null.
HAL_RESULT read_conv_record(const kesu_hal_client_op_list *op, ConvRecord *rec) {
    KESU_HAL_ENSURE(op->op_record_id == CONV_METADATA_V0, HAL_FAIL,
                    "Convolution op without a convolution record (id %u)", op->op_record_id);
    rec->meta = static_cast<const kesu_hal_conv_op_metadata *>(op->op_record);
    rec->has_split = conv_meta_split_info_present(rec->meta);
    if (!rec->has_split) return HAL_SUCCESS;
    uint32_t at = 0;
    std::memcpy(&rec->split, get_conv_cfg_info(rec->meta, at), sizeof(rec->split));
    at += sizeof(Conv_split_info);
    if (rec->split.conv_split_type == ACTV_SPLIT_ON_X_Y) {
        rec->has_xy = true;
        std::memcpy(&rec->xy, get_conv_cfg_info(rec->meta, at), sizeof(rec->xy));
        at += sizeof(Conv_XY_split_Xsplit_info);
    }
    if (conv_meta_wgt_compression_on(rec->meta)) {
        rec->comp_sizes = get_conv_cfg_info(rec->meta, at);
        KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(rec->comp_sizes) % 4 == 0, HAL_FAIL,
                        "Error tile info is not aligned");
    }
    return HAL_SUCCESS;
}

// `comp_sizes` must not be null and `i` must be below the number of output-channel splits; the
// caller checks both.
uint32_t comp_size(const ConvRecord &rec, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, rec.comp_sizes + 4u * i, 4);
    return v;
}

// Rounds up to a multiple of 16: 33 becomes 48, and 32 stays 32.
uint64_t round16(uint64_t v) { return (v + 15) / 16 * 16; }

// Advance of the offsets after one node of a channel group (split types other
// than 6).
void conv_split_offset_update(const Conv_split_info &s, uint64_t *in, uint64_t *out, uint32_t node_in_group,
                              uint32_t repeat) {
    // The first node of a group takes its own step and the later ones the regular step; each
    // repeat then adds a regular step. With a first step of 100, a regular step of 80 and a repeat
    // count of 2, the first node advances the input by 100 + 160 = 260.
    if (node_in_group == 0) {
        *in += s.next_split_offset_in1;
        *out += s.next_split_offset_out1;
    } else {
        *in += s.next_split_offset_in;
        *out += s.next_split_offset_out;
    }
    *in += (uint64_t)repeat * s.next_split_offset_in;
    *out += (uint64_t)repeat * s.next_split_offset_out;
}

// Split type 6: the X-split block drives the offsets inside a row of splits;
// at the last split of a row the offsets move to the next row. `c` counts the
// splits done in the group before this node.
void conv_XY_split_offset_update(const Conv_split_info &s, const Conv_XY_split_Xsplit_info &x, uint64_t base_in,
                                 uint64_t base_out, uint64_t *in, uint64_t *out, uint64_t c, uint32_t repeat) {
    // The low byte of num_splits_word is the number of splits in a row, and the bits above it are
    // the output step after a row's first split. A row length of 0 leaves the offsets alone, which
    // also keeps the modulo below from dividing by zero.
    const uint64_t a = x.num_splits_word & 0xFFu;
    const uint64_t out1 = x.num_splits_word >> 8;
    const uint64_t last = c + repeat;  // the last split this node covers
    if (a == 0) return;
    // The node ends on the last split of its row, so the offsets are worked out afresh from the
    // group's base. With 4 splits in a row, c = 2 and a repeat count of 1, last is 3 and the next
    // row starts at base + next_split_offset_in1; with last = 7 one next_split_offset_in is added
    // to that.
    if (last % a == a - 1) {
        *in = base_in + (last / a) * s.next_split_offset_in + s.next_split_offset_in1;
        *out = base_out + (last / a) * s.next_split_offset_out + s.next_split_offset_out1;
        return;
    }
    if (c % a == 0) {
        *in += x.next_split_offset_in1;
        *out += out1;
    } else {
        *in += x.next_split_offset_in;
        *out += x.next_split_offset_out;
    }
    *in += (uint64_t)repeat * x.next_split_offset_in;
    *out += (uint64_t)repeat * x.next_split_offset_out;
}

// Sets the input and output offsets only, which is why the weight, bias and post-processing
// arguments are 0. The outer loop runs over groups of output channels and the inner one over the
// activation splits of a group, both drawing nodes from one cursor. Offsets are computed afresh
// from `input` and `output`, so the function can be run again with other bases.
HAL_RESULT update_conv_cfg_buffers(const Kesu_HW_Config_V6 *first_cfg, uint64_t input, uint64_t output,
                                   const ConvRecord &rec, kesu_hal_job_set_t *job_set, uint32_t num_nodes) {
    kesu_hal_node_cursor cur(job_set, num_nodes);
    const uint32_t which = KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT;
    if (!rec.has_split) {
        for (; !cur.done(); cur.next())
            if (kesu_hal_set_node_offsets(cur.node, which, input, 0, output, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
        return HAL_SUCCESS;
    }
    const Conv_split_info &s = rec.split;
    const uint32_t type = s.conv_split_type;
    const uint32_t actv = s.num_actv_splits + (type == ACTV_SPLIT_GLOBAL_AVG_POOL ? 2u : 1u);
    uint32_t groups = s.num_out_chan_splits + 1u;
    uint32_t first_width = 1;
    // In this split type the first node's repeats cover output-channel splits, not activation
    // splits. With 8 channel splits and a repeat count of 3, the first group is 4 wide and 4
    // groups of one follow, 5 in all.
    if (type == ACTV_SPLIT_ON_C_O) {
        const uint32_t r = hw_cfg_get_repeat_cnt(first_cfg);
        groups = groups > r ? groups - r : 1;
        first_width = r + 1;
    }
    const uint64_t co = ((uint64_t)kesu_cfg_field_get_bits(first_cfg, KESU_CFG_num_kernels) + 1) * 8;
    const uint64_t out_b = hw_cfg_get_out_bw(first_cfg), in_b = hw_cfg_get_in_bw(first_cfg);
    // Signed, so that a delta larger than Xi gives 0 rows and not a huge unsigned advance.
    const int64_t rows = (int64_t)s.Xi - s.Xo_Xi_delta;
    const uint64_t out_rows = rows > 0 ? (uint64_t)rows : 0;
    const bool depthwise = (rec.meta->flags4 >> 2) & 1u;
    const bool alternate = (s.rpt_word >> 8) & 1u;
    uint64_t group_in = 0, group_out = 0;
    for (uint32_t g = 0; g < groups && !cur.done(); g++) {
        const uint64_t width = g == 0 ? first_width : 1;
        uint64_t in = group_in, out = group_out, c = 0;
        uint32_t pending = 0;
        for (uint32_t k = 0; c < actv && !cur.done(); k++) {
            const uint32_t r = hw_cfg_get_repeat_cnt(cur.cfg());
            // The node gets the offset rounded down to 16 bytes, so 0x38 becomes 0x30, while `in`
            // and `out` keep the exact value so that the rounding does not add up from node to
            // node.
            uint64_t node_in = input + (in & ~15ull), node_out = output + (out & ~15ull);
            // The first pooling node writes at its own input position; the later ones read at
            // `input` and write at `output`, whatever the running offsets say.
            if (type == ACTV_SPLIT_GLOBAL_AVG_POOL) {
                if (k == 0) node_out = node_in;
                else node_in = input, node_out = output;
            }
            if (kesu_hal_set_node_offsets(cur.node, which, node_in, 0, node_out, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
            if (type == ACTV_SPLIT_ON_X_Y) {
                conv_XY_split_offset_update(s, rec.xy, group_in, group_out, &in, &out, c, r);
            } else {
                uint32_t rep = r;
                // Nodes work in pairs: the even one holds back its repeats and the odd one adds
                // them to its own. With repeat counts of 3 and 3, the second node starts one step
                // after the first, and the pair then moves on 2 + 6 = 8 steps, one for each split
                // covered.
                if (alternate) {
                    if (k % 2 == 0) {
                        pending = r;
                        rep = 0;
                    } else {
                        rep = r + pending;
                        pending = 0;
                    }
                }
                conv_split_offset_update(s, &in, &out, k, rep);
            }
            // A node of the channel split type counts as one activation split, since its repeats
            // run over channels.
            c += type == ACTV_SPLIT_ON_C_O ? 1 : (uint64_t)r + 1;
            cur.next();
        }
        // The output moves on for every group, as each writes its own channels. The input moves
        // only for depthwise ops; otherwise every group reads the same input from the start.
        group_out += out_rows * co * out_b / 8 * width;
        if (depthwise) group_in += (uint64_t)s.Xi * co * in_b / 8 * width;
    }
    return HAL_SUCCESS;
}

// A scaling node steps through its source at the 16.16 ratio of its 18-bit
// `scale_ratio` field, which holds less than 4.0. A node whose extents ask for
// a ratio of 4.0 or more and whose field holds that ratio cut to 18 bits would
// step at the remainder and write other samples than asked for: refused.
HAL_RESULT check_scaling_ratio(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *cfg) {
    if (hw_cfg_get_op_type(cfg) != CV_SCALING_OP) return HAL_SUCCESS;
    const uint32_t mode = kesu_cfg_field_get_bits(cfg, KESU_CFG_CV_cfg_param);
    if (mode > 1) return HAL_SUCCESS;
    const uint64_t span = kesu_cfg_field_get_bits(cfg, mode == 0 ? KESU_CFG_in_x : KESU_CFG_in_y);
    const uint64_t steps = kesu_cfg_field_get_bits(cfg, KESU_CFG_scale_Xo_Yo);
    if (steps == 0) return HAL_SUCCESS;
    // A span of 2160 over 540 steps gives 0x40000, one more than the field can hold, and its low
    // 18 bits are 0. The node is refused only if its field holds exactly those cut bits; any other
    // value passes.
    const uint64_t ratio = (span << 16) / steps, field_max = (1u << 18) - 1;
    if (ratio <= field_max || (ratio & field_max) != kesu_cfg_field_get_bits(cfg, KESU_CFG_scale_ratio))
        return HAL_SUCCESS;
    kesu_hal_err("kesu_hal_conv_init: layer %u: scaling ratio 0x%llx (16.16) is 4.0 or more and does not fit the "
                 "node's 18-bit scale_ratio field",
                 op->layer_index, (unsigned long long)ratio);
    return HAL_FAIL;
}

}  // namespace

// Repeats the input and output part of kesu_hal_conv_init with the real bases. Weight, bias and
// post-processing offsets are not touched, so kesu_hal_conv_init has to run first.
HAL_RESULT kesu_hal_conv_init_complete(kesu_hal_client_op_list *op, uint64_t input, uint64_t output) {
    if (op == nullptr || op->job_set == nullptr || op->job_set->virt_addrs == nullptr) return HAL_FAIL;
    ConvRecord rec;
    if (read_conv_record(op, &rec) != HAL_SUCCESS) return HAL_FAIL;
    return update_conv_cfg_buffers(op->job_set->virt_addrs->config_ptr, input, output, rec, op->job_set,
                                   op->num_jobs);
}

HAL_RESULT kesu_hal_conv_init(kesu_hal_client_op_list *op) {
    if (op->job_set == nullptr || op->job_set->virt_addrs == nullptr) return HAL_FAIL;
    ConvRecord rec;
    if (read_conv_record(op, &rec) != HAL_SUCCESS) return HAL_FAIL;
    // Every node is checked before an offset is written, so a refused op keeps its nodes as they
    // were.
    for (kesu_hal_node_cursor c(op->job_set, op->num_jobs); !c.done(); c.next())
        if (check_scaling_ratio(op, c.cfg()) != HAL_SUCCESS) return HAL_UNSUPPORTED_PARAMETER;
    const Kesu_HW_Config_V6 *first = op->job_set->virt_addrs->config_ptr;
    const bool bias_on = hw_cfg_is_bias_en(first) != 0;
    const bool pp_on = hw_cfg_is_pp_buf_set(first) != 0 || ((rec.meta->flags5 >> 1) & 1u);
    const uint64_t w_b = hw_cfg_get_wgt_bw(first);

    uint32_t oc_splits = 1, actv = 1, first_width = 1, type = ACTV_NO_SPLIT;
    uint64_t per_split = 0, chan_per_split = 0;
    if (rec.has_split) {
        oc_splits = rec.split.num_out_chan_splits + 1u;
        actv = rec.split.num_actv_splits + 1u;
        first_width = rec.split.Co_split_repeat_count + 1u;
        type = rec.split.conv_split_type;
        chan_per_split = rec.split.num_out_chan_per_split;
        per_split = chan_per_split * rec.split.kernel_size;
    }
    kesu_hal_node_cursor cur(op->job_set, op->num_jobs);
    uint64_t wgt = 0, bias = 0, pp = 0;
    const uint32_t which = KESU_HAL_OFF_ALL;
    uint32_t comp_idx = 0;
    // One round per channel group: its nodes all get the same weight, bias and post-processing
    // offsets, which then move on by the group's width. With 8 splits and a Co_split_repeat_count
    // of 3 the widths are 4, 1, 1, 1 and 1.
    for (uint32_t done = 0; done < oc_splits && !cur.done();) {
        const uint32_t width = done == 0 ? first_width : 1u;
        for (uint64_t a = 0; a < actv && !cur.done(); cur.next()) {
            if (kesu_hal_set_node_offsets(cur.node, which, 0, wgt, 0, bias, pp) != HAL_SUCCESS) return HAL_FAIL;
            a += type == ACTV_SPLIT_ON_C_O ? 1 : (uint64_t)hw_cfg_get_repeat_cnt(cur.cfg()) + 1;
        }
        // Compressed groups differ in size, so the step comes from the table: sizes of 1000 and
        // 520 put the second group at 1008 and the third at 1536.
        if (rec.comp_sizes != nullptr) {
            if (comp_idx < oc_splits) wgt += round16(comp_size(rec, comp_idx++));
        } else {
            // Bits are rounded up to whole bytes per split, before the width is applied: 27
            // weights of 4 bits take 14 bytes, and a width of 4 takes 56.
            wgt += (uint64_t)width * ((w_b * per_split + 7) / 8);
        }
        if (bias_on) bias += (uint64_t)width * chan_per_split * 4;
        if (pp_on) pp += (uint64_t)width * chan_per_split * 4;
        done += width;
    }
    if (conv_meta_is_incremental(rec.meta)) {
        for (kesu_hal_node_cursor all(op->job_set, op->num_jobs); !all.done(); all.next())
            kesu_bits_set(&all.node->flags, 6, 2, 1);  // the configuration changes every frame
    }
    // This has to come last: the loop above writes 0 as the input and output offsets, and would
    // wipe out the split offsets set here.
    return update_conv_cfg_buffers(first, 0, 0, rec, op->job_set, op->num_jobs);
}

// Only incremental ops carry state to reset. For them op_info becomes the marker value 1, which is
// not an address and must not be dereferenced.
HAL_RESULT kesu_hal_conv_reset(kesu_hal_client_op_list *op) {
    if (op == nullptr || op->op_record_id != CONV_METADATA_V0) return HAL_FAIL;
    if (conv_meta_is_incremental(static_cast<const kesu_hal_conv_op_metadata *>(op->op_record)))
        op->op_info = reinterpret_cast<void *>(uintptr_t{1});  // reset_incremental_conv_state
    return HAL_SUCCESS;
}
