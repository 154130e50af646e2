// Convolution plans that stream the input through the input buffer or cut the
// output channels, and the choice of a layer's plan.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Works in 64 bits so that the result can be multiplied by a kernel count without wrapping: 17
// becomes 32, while 16 stays 16.
uint64_t align16(uint64_t v) { return (v + 15) / 16 * 16; }
uint64_t align8(uint64_t v) { return (v + 7) / 8 * 8; }

// Tells whether n output channels fit the per-job limits of the enabled post-processing steps. The
// tightest enabled limit decides: 600 channels pass with batch norm alone but fail as soon as bias
// is on. The planner applies it to the whole layer and, while cutting output channels, to a split.
bool pp_limits_ok(const ConvCfgType *c, uint32_t n) {
    return !(c->bias_on && n > 512) && !(c->BN_on && n > 1024) && !(c->prelu_on && n > 1024);
}

bool no_weight_type(uint32_t t) { return kesu_hal_layer_is_weightless_tensor(t); }
bool is_pool_type(uint32_t t) { return kesu_hal_layer_is_pool(t); }

// Gives the least input-buffer space the layer needs when its input is streamed, in contrast to
// the full-input size that check_activation_streaming() also computes.
uint32_t whole_stream_in(const ConvCfgType *c, uint8_t in_bits) {
    return get_conv_actv_in_HW_TCM_min_size_actv_streaming(c->inputDim[1], c->inputDim[2], c->wgtDim[3],
                                                           c->dilation[1], c->inputDim[0], in_bits,
                                                           (uint32_t)c->pad_x[0]);
}

// Output-buffer space for the uncut output. lb selects the size with loopback (1) or without it
// (0); callers use 0 to decide whether the layer fits and 1 to decide whether loopback must be
// turned off.
uint32_t whole_out(const ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits, uint32_t t, uint8_t lb) {
    return get_conv_activation_out_HW_TCM_size(c->outputDim[1], c->outputDim[2], c->outputDim[0], out_bits, lb,
                                               in_bits, wgt_bits, is_pool_type(t), c->packed_wr, c);
}

// A streaming X split recorded in the plan; 0 when none exists.
uint32_t streaming_x_split(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                           Conv_split_local_info *p, uint32_t t, kesu_hal_core_type core, uint32_t *repeats) {
    // The literal 1 asks for the streaming variant of the split; the cost comparison in
    // check_activation_streaming() passes 0 for the plain one.
    const uint32_t n = split_conv_actv_on_x_dim(c, in_bits, out_bits, wgt_bits, p, 1, t, core);
    if (n == 0) return 0;
    p->conv_split_type = ACTV_SPLIT_ON_H_X;
    // Split counts are stored minus one, so 4 splits are recorded as 3.
    p->num_actv_splits = (uint8_t)(n - 1);
    // Both structures are changed only once a split is known to exist. A caller that gets 0 finds
    // neither these fields nor *repeats written here.
    c->wgt_reuse = c->dual_core_split_on ? 0 : 1;
    c->rpt_wgt_reuse = 1;
    *repeats = conv_X_Y_split_rpt_node_check(c, p);
    return n;
}

// Kernels per output-channel split; 0 splits when none fits.
uint32_t split_conv_out_chans(const ConvCfgType *c, uint8_t wgt_bits, uint32_t kernel_bytes, uint32_t *per,
                              uint32_t *last) {
    // Starts from the uncut layer and raises the split count until the largest split fits the
    // weight memory. With 96 kernels of 8-bit weights that take 2.5 times the memory, the first
    // guess is 2 splits of 48 kernels (1.25 times, too big), the next is 3 splits of 32 (0.83
    // times), and 3 is returned.
    const uint32_t kernels = c->wgtDim[0];
    // Kernels are handed out in units of 16 for weights of up to 4 bits and of 8 for wider ones,
    // so every split but the last is a multiple of this unit.
    const uint32_t u = wgt_bits <= 4 ? 16 : 8;
    const uint32_t groups = c->num_groups >= 2 ? c->num_groups : 1;
    // A grouped, non-depthwise layer needs at least one whole unit per group in each split: 4
    // groups of 8-bit weights need 32 kernels.
    const uint32_t min = (c->num_groups >= 2 && !c->is_depthwise) ? u * c->num_groups : u;
    const uint64_t tcm = get_tcm_weight_size(KESU_CORE_SMALL);
    uint32_t count = 1;
    *per = *last = kernels;
    for (uint32_t retry = 0;; retry++) {
        // The last split takes the remainder and can be larger than the others, so the memory test
        // uses the bigger of the two.
        if ((uint64_t)std::max(*per, *last) * kernel_bytes <= tcm && pp_limits_ok(c, *per)) return count;
        if (retry >= 255) break;
        // The first retry jumps to the quotient of total size and memory instead of counting up
        // from 1. The quotient is capped at 257, which is just enough for the limit of 256 below
        // to reject it.
        if (retry == 0) {
            const uint64_t q = (uint64_t)kernels * kernel_bytes / tcm;
            count = q >= 2 ? (uint32_t)std::min<uint64_t>(q, 257) : 1;
        } else {
            count++;
        }
        *per = (kernels / count) / u * u;
        *last = kernels - (count - 1) * *per;
        // More splits only make each one smaller, so falling below the minimum ends the search.
        // The bound of 256 also keeps the count minus one within the 8-bit plan field.
        KESU_HAL_ENSURE(*per >= min && *last >= min && count <= 256, 0,
                        "split_conv_out_chans(): num_kernels_per_split < min (8/16) * num_groups (%d), loop cntr %d\n",
                        (int)groups, (int)retry + 1);
    }
    kesu_hal_err("split_conv_out_chans(): num_kernels_per_split < min (8/16) * num_groups (%d), loop cntr %d\n",
                 (int)groups, 255);
    return 0;
}

}  // namespace

uint32_t check_activation_streaming(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                                    uint32_t kb, Conv_split_local_info *p, uint32_t t,
                                    const kesu_hal_conv_wgt_metadata *meta, kesu_hal_core_type core, uint32_t *total) {
    // Returns the number of jobs to configure, or 0 when streaming is not the way to plan the
    // layer and conv_plan_layer() should try conv_split(). *total, when given, receives the number
    // of runs including repeated ones. A return of 0 may still leave changes in c and *total.
    const uint32_t Ci = c->inputDim[0];
    const uint32_t Nc = no_weight_type(t) ? Ci : c->wgtDim[0];
    const bool tiled = c->wgt_compression_on && meta != nullptr && meta->num_wgt_tiles > 1;
    // Each kernel is padded to 16 bytes before the sum is compared with the weight memory; types
    // without weights pass at once.
    const bool wgt_fit = no_weight_type(t) || align16(kb) * Nc <= get_tcm_weight_size(core);
    if (pp_limits_ok(c, Nc) && wgt_fit) {
        c->wgt_reuse = 0;
        // Weights fit and a streamed input needs no cut: one job does the whole layer. Loopback is
        // given up only if the output no longer fits with it.
        if (whole_stream_in(c, in_bits) <= get_tcm_input_size(core) &&
            whole_out(c, in_bits, out_bits, wgt_bits, t, 0) <= get_tcm_output_size(core)) {
            p->num_actv_splits = 0;
            if (whole_out(c, in_bits, out_bits, wgt_bits, t, 1) > get_tcm_output_size(core)) c->no_output_loopback = 1;
            if (total) *total = 1;
            return 1;
        }
        uint32_t repeats = 0;
        const uint32_t n = streaming_x_split(c, in_bits, out_bits, wgt_bits, p, t, core, &repeats);
        if (n == 0) return 0;
        c->no_output_loopback = 1;
        if (total) *total = n;
        // Repeated splits reuse a job already configured, so 5 splits with 2 repeats need 3 jobs
        // while *total reports 5.
        return n - repeats;
    }
    if (total) *total = 1;
    // From here the weights or the channel limits rule out a single pass. Unless compressed
    // weights come in several tiles, layers that fit unstreamed, and the types whose output
    // channels are not cut here, are left to conv_split().
    if (!tiled) {
        const bool fits = get_conv_activation_in_HW_TCM_size(c->inputDim[1], c->inputDim[2], Ci, in_bits,
                                                             (uint32_t)c->pad_x[0]) <= get_tcm_input_size(core) &&
                          whole_out(c, in_bits, out_bits, wgt_bits, t, 0) <= get_tcm_output_size(core);
        if (fits || is_pool_type(t) || t == KESU_HAL_PER_CHAN_POST_PROC_SUPER ||
            (c->is_depthwise && !c->in_channel_slice_on) || c->num_groups >= 2)
            return 0;
    }
    KESU_HAL_ENSURE(c->out_channel_slice_on, 0,
                    "split_conv_out_chans(): Co/kernels split not possible, channel first output");
    uint32_t per = 0, last = 0;
    const uint32_t splits = split_conv_out_chans(c, wgt_bits, kb, &per, &last);
    // A count of 1 is no cut at all, so it is treated like a failed split.
    if (splits <= 1) return 0;
    // Compressed weights are already divided into tiles, and each output-channel split must match
    // one tile. Without compression or metadata the two counts are equal by construction, and the
    // checks below pass.
    const uint32_t tiles = (c->wgt_compression_on && meta != nullptr) ? meta->num_wgt_tiles : splits;
    uint32_t result = 0, all = 0;
    // Even the streamed input is too large, so both directions are cut and every channel split
    // runs over all X splits. With 3 channel splits and 4 X splits of which 1 repeats, 3 * 3 = 9
    // jobs are configured for 12 runs.
    if (whole_stream_in(c, in_bits) > get_tcm_input_size(core)) {
        KESU_HAL_ENSURE(tiles == splits, 0,
                        "check_activation_streaming(): wgt_meta->num_wgt_tiles %d & num_Co_splits %d are not same\n",
                        (int)tiles, (int)splits);
        uint32_t xr = 0;
        const uint32_t nx = streaming_x_split(c, in_bits, out_bits, wgt_bits, p, t, core, &xr);
        if (nx == 0) return 0;
        // Replaces the type set by streaming_x_split(); the X split count it recorded stays valid.
        p->conv_split_type = ACTV_SPLIT_ON_X_C_O;
        result = splits * (nx - xr);
        all = splits * nx;
    } else {
        p->Co_split_repeat_count = 0;
        if (c->wgt_compression_on) {
            if (meta == nullptr || meta->num_wgt_tiles < 2) return 0;
        } else {
            // Equal channel splits can share one job when outputDim[1] * per is a multiple of 16.
            // A last split of another size needs its own job: 4 splits of which the last differs
            // give 2 repeats, hence 2 jobs.
            if ((uint32_t)c->outputDim[1] * per % 16 == 0)
                p->Co_split_repeat_count = (uint8_t)(splits - 1 - (last != per ? 1 : 0));
            // An activation split is cheaper when it moves fewer bytes.
            Conv_split_local_info yp, xp;
            // The trial splits write into copies, so p keeps its state if the output-channel split
            // wins.
            std::memcpy(&yp, p, sizeof(yp));
            std::memcpy(&xp, p, sizeof(xp));
            const uint32_t ny = split_conv_actv_y_dim(c, in_bits, out_bits, wgt_bits, &yp, t, core);
            const uint32_t nx = split_conv_actv_on_x_dim(c, in_bits, out_bits, wgt_bits, &xp, 0, t, core);
            const uint32_t n = std::min(ny, nx);
            // A minimum of 0 or 1 offers no activation split to compare with, and the
            // output-channel split is kept.
            if (n > 1) {
                // An activation split loads all weights again for each further split, and a
                // channel split reads the whole input again. With 256 kernels of 100 bytes (112
                // padded), 2 activation splits cost 28672 extra bytes; a 640-byte row times 10
                // rows and 3 channel splits cost 12800, so the channel split wins unless it needs
                // more splits and none repeat.
                const uint64_t wgt_cost = align16(kb) * c->wgtDim[0] * (uint64_t)(n - 1);
                const uint64_t act_cost =
                    align8(((uint64_t)Ci * c->inputDim[1] * in_bits + 7) / 8) * c->inputDim[2] * (splits - 1);
                if (wgt_cost < act_cost || (n < splits && p->Co_split_repeat_count == 0)) return 0;
            }
        }
        KESU_HAL_ENSURE(tiles == splits, 0,
                        "check_activation_streaming(): wgt_meta->num_wgt_tiles %d & num_Co_splits %d are not same\n",
                        (int)tiles, (int)splits);
        p->conv_split_type = ACTV_SPLIT_ON_C_O;
        p->num_actv_splits = 0;
        result = splits - p->Co_split_repeat_count;
        all = splits;
    }
    // Only the regular split size is stored; the last split's size follows from it and the kernel
    // count.
    p->num_out_chan_splits = (uint8_t)(splits - 1);
    p->num_out_chan_per_split = per;
    c->no_output_loopback = 1;
    if (total) *total = all;
    return result;
}

// Tries the streaming plans first and falls back to conv_split(). A return of 0 means no plan, and
// only then does *err carry meaning: it is preset to HAL_FAIL and not reset on success.
uint32_t conv_plan_layer(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits, uint32_t kb,
                         Conv_split_local_info *p, uint32_t t, const kesu_hal_tensor_t *wgt, kesu_hal_core_type core,
                         uint32_t *total, HAL_RESULT *err, const char *who) {
    *err = HAL_FAIL;
    const bool avg = t == KESU_HAL_AVERAGE_POOL_SUPER || t == KESU_HAL_GLOBAL_AVERAGE_POOL;
    // The limit is on the window's area: 16 x 16 = 256 is accepted, 17 x 16 = 272 is refused.
    if (c->global_pool_on && avg && (uint32_t)c->wgtDim[2] * c->wgtDim[3] > 256) {
        // The two-stage split has no first-stage node description: such a
        // layer is refused here so that it stays on the host.
        kesu_hal_err("%s: global average pool window %u x %u above 256 is not supported\n", who,
                     (unsigned)c->wgtDim[2], (unsigned)c->wgtDim[3]);
        *err = HAL_UNSUPPORTED_PARAMETER;
        return 0;
    }
    const kesu_hal_conv_wgt_metadata *meta =
        wgt != nullptr ? static_cast<const kesu_hal_conv_wgt_metadata *>(wgt->meta_info) : nullptr;
    uint32_t n = check_activation_streaming(c, in_bits, out_bits, wgt_bits, kb, p, t, meta, core, total);
    if (n != 0) {
        // Set only for plans made by check_activation_streaming(); a plan from conv_split() leaves
        // the flag as it was.
        c->input_streaming_on = 1;
        return n;
    }
    // Interleaved weights can be loaded only in groups of 16 or 8 kernels, so one group is the
    // least that must fit. With 8-bit weights of 100 bytes per kernel that is 8 * 112 = 896 bytes.
    // If not even this fits, no further split can help.
    const uint32_t rows = (wgt != nullptr && wgt->flags.format == 1) ? (wgt_bits <= 4 ? 16u : 8u) : 1u;
    if (!no_weight_type(t) && (uint64_t)rows * align16(kb) > get_tcm_weight_size(core)) {
        kesu_hal_err("%s: Weight 1 or 8/16 interleaved rows exceeded HW TCM size %u\n", who, get_tcm_weight_size(core));
        *err = HAL_MEMORY_BOUND_ERROR;
        return 0;
    }
    n = conv_split(c, in_bits, out_bits, wgt_bits, p, t, core, total);
    if (n == 0) kesu_hal_err("%s: num_HW_jobs %d\n", who, 0);
    return n;
}

}  // namespace hal_legacy
