// Helpers the two adaptor paths share.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_adaptor_paths.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brell_ctx.h"
#include "kesu_client_interface.h"

#include "oru_event.h"
#include "oru_log.h"

// Carries driver and HAL results to the client's event callback, and prepares and sends the
// bandwidth and clock votes. Events go through the event configuration in the handle, which may be
// absent. For votes, the conversion helpers turn floats and byte totals into the driver's integer
// units and refuse what does not fit, and the send helper hands the finished vote to the driver
// and frees it. Further helpers resolve hard affinity to a core index, mark merged layers, and
// decide whether a layer's output has readers besides the next layer.
bool oru_adaptor_profiling_enabled(const adaptor_ctx_t *handle)
{
    const oru_event_config_t *events = handle->ctx_common.event_cfg_ptr;
    return events != nullptr && (events->flags & ORU_EVENT_FLAG_OFFLOAD_PROFILING) != 0;
}

// Tests only that a callback exists, not that profiling was asked for; that test is
// oru_adaptor_profiling_enabled. The record lives on the stack, so the client must copy what it
// wants to keep before its callback returns.
void oru_adaptor_deliver_profiling(const adaptor_ctx_t *handle, const oru_op_layer *layer,
                                   const kesu_hal_profile_info *profile)
{
    const oru_event_config_t *events = handle->ctx_common.event_cfg_ptr;
    if (events == nullptr || events->handler.callback == nullptr) {
        return;
    }
    oru_offloaded_layer_profiling_info_t info;
    info.layer_index = layer->layer_index;
    info.hal_execution_time = static_cast<uint32_t>(profile->hal_execution_time);
    info.kesu_execution_time = profile->driver_info.exec_time_us_in_hw;
    // The driver's total includes the hardware time, so it is taken out: 900 us in the driver with
    // 700 us in hardware reports 200.
    info.driver_execution_time = profile->driver_info.exec_time_us_in_drv - profile->driver_info.exec_time_us_in_hw;
    info.cache_flush_time = static_cast<uint32_t>(profile->flush_time);
    info.node_count = profile->node_cnt;
    events->handler.callback(ORU_INT_EVENT_OFFLOAD_PROFILING, &info, events->handler.user_ptr);
}

// Returns 0 when the event was delivered or deliberately dropped, and 1 when it was refused or the
// client's callback failed. Here user_ptr is the adaptor handle; the client receives its own
// user_ptr from the event configuration instead.
int32_t oru_adaptor_hal_event_forward(uint32_t event_id, void *event_data, void *user_ptr,
                                      bool accept_estimator_events)
{
    if (event_data == nullptr || user_ptr == nullptr) {
        printf("Invalid event_info or user_ptr for HAL event_id: %d\n", static_cast<int>(event_id));
        return 1;
    }
    // The estimator's node and clock reports reach no client: they are
    // dropped before the client's event configuration is looked at, so an
    // instance without events is not told its (absent) configuration is bad
    // each time the votes are estimated.
    if (accept_estimator_events &&
        (event_id == HAL_EVENT_KESU_NODE_INFO || event_id == HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO)) {
        return 0;
    }
    const auto *handle = static_cast<const adaptor_ctx_t *>(user_ptr);
    const oru_event_config_t *events = handle->ctx_common.event_cfg_ptr;
    // Stricter than the profiling path: a null client user_ptr is refused here too.
    if (events == nullptr || events->handler.user_ptr == nullptr || events->handler.callback == nullptr) {
        printf("Invalid event_cfg, user_ptr or callback\n");
        return 1;
    }
    if (event_id != HAL_EVENT_RUNTIME_COPROC_INFO) {
        printf("Invalid HAL event_id: %d\n", static_cast<int>(event_id));
        return 1;
    }
    // A client that did not subscribe is no error, so the HAL sees success.
    if ((events->flags & ORU_EVENT_FLAG_OFFLOAD_COPROC_INFO) == 0) {
        return 0;
    }
    return events->handler.callback(ORU_INT_EVENT_OFFLOAD_COPROC_INFO, event_data, events->handler.user_ptr) != 0
               ? 1
               : 0;
}

// Writes only the fields that apply and never clears any, so the caller must pass info already
// initialised. A layer outside a group leaves it untouched.
void oru_adaptor_fill_group_info(const oru_op_layer *layer, uint32_t merged_group, oru_mla_offload_info_t *info)
{
    const uint32_t grouped = ORU_LAYER_FLAG_SKIPPABLE | ORU_LAYER_FLAG_GROUP_HEAD | ORU_LAYER_FLAG_GROUP_LAST;
    if ((layer->flags & grouped) == 0) {
        return;
    }
    info->is_linked = 1;
    info->merged_group = merged_group;
    if ((layer->flags & ORU_LAYER_FLAG_GROUP_HEAD) != 0) {
        info->is_first_merged_op = 1;
    }
}

// Gives the zero-based core in hard_core, or -1 when no single core is fixed.
ORU_RESULT oru_adaptor_hard_affinity_core(const adaptor_ctx_t *handle, int *hard_core)
{
    const oru_mla_affinity_t aff = handle->ctx_common.mla_affinity;
    *hard_core = -1;
    if (aff.affinity != ORU_MLA_AFFINITY_HARD) {
        return ORU_SUCCESS;
    }
    // Only the low two bits are tested: 3 asks for both cores at once and is refused.
    ORU_ENSURE((aff.core_selection & 3u) != 3u, ORU_FAIL,
               "Must select one and only one core when hard affinity is specified\n");
    // Selection 1 gives core 0 and selection 2 gives core 1. A selection of 0 passes with
    // hard_core still at -1, so callers must handle -1 even under hard affinity.
    if (aff.core_selection == 1 || aff.core_selection == 2) {
        *hard_core = static_cast<int>(aff.core_selection) - 1;
    }
    return ORU_SUCCESS;
}

bool oru_adaptor_fraction_to_percent(float fraction, uint8_t *percent)
{
    // Converting a NaN, negative or oversized float to an integer is undefined, so these go first.
    // The limit of 255 leaves room for rounding: 254.9 becomes 255, which still fits in the
    // uint8_t. On failure percent is not written.
    if (!std::isfinite(fraction) || fraction < 0.0f || fraction * 100.0f >= 255.0f) {
        printf("Invalid bus utilisation %g for the vote\n", static_cast<double>(fraction));
        return false;
    }
    const float v = fraction * 100.0f;
    uint32_t p = static_cast<uint32_t>(v);
    // Rounds halves up: 0.125 gives 12.5, so p goes from 12 to 13.
    if (v - static_cast<float>(p) >= 0.5f) {
        ++p;
    }
    *percent = static_cast<uint8_t>(p);
    return true;
}

bool oru_adaptor_count_to_kilo(float count, uint32_t *kilo)
{
    // The bound is 2 to the power 32. Below it the count converts cleanly, and the division that
    // follows rounds up to whole thousands: 1000 gives 1 and 1001 gives 2. A fraction is cut off
    // first, so 1000.7 gives 1.
    if (!std::isfinite(count) || count < 0.0f || count >= 4294967296.0f) {
        printf("Invalid cycle count %g for the vote\n", static_cast<double>(count));
        return false;
    }
    *kilo = static_cast<uint32_t>((static_cast<uint64_t>(count) + 999u) / 1000u);
    return true;
}

bool oru_adaptor_bytes_to_kbps(uint64_t bytes, uint32_t *kbps)
{
    // The byte total passes through a float, as the driver's figures do.
    const uint64_t rounded = static_cast<uint64_t>(static_cast<float>(bytes));
    // Rounds up, but on the float's value: 1,000,000,001 bytes become 1,000,000,000 as a float and
    // give 1,000,000, where exact arithmetic would give 1,000,001.
    const uint64_t k = (rounded + 999u) / 1000u;
    if (k > UINT32_MAX) {
        printf("Bandwidth of %llu bytes is too large to vote\n", static_cast<unsigned long long>(bytes));
        return false;
    }
    *kbps = static_cast<uint32_t>(k);
    return true;
}

// Takes ownership of vote, which must come from malloc or a relative. It is freed whether or not
// the driver accepts it, so the caller must not use it afterwards.
ORU_RESULT oru_adaptor_send_vote_data(const adaptor_ctx_t *handle, offline_vote_data_t *vote)
{
    const kesu_sts_t sts = kesu_set_bw_core_clk_vote_data(handle->ctx_common.driver_handle, vote);
    // Must come before the check below, which returns early on failure and would leak the vote.
    free(vote);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "Failed to set kesu bw and core clock vote data, the status is 0x%x\n",
               static_cast<unsigned>(sts));
    return ORU_SUCCESS;
}

namespace {

// Whether layer `l` reads one of the `n` tensors of `t` (from input `from` on).
bool reads_any(const oru_op_layer *l, int16_t from, const oru_tensor_offline *const *t, int n)
{
    for (int16_t k = from; l->input_tensors != nullptr && k < l->input_count; ++k) {
        const oru_tensor *in = l->input_tensors[k];
        for (int i = 0; in != nullptr && i < n; ++i) {
            if (in->offline_tensor == t[i]) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Answers false only when no layer but cur, through its input 0, is found to need prev's output 0;
// every doubtful case answers true. The first pass gathers the tensors that stand for that output
// by following skippable layers, and the second looks for other readers of them.
bool oru_adaptor_output_read_elsewhere(const oru_op_layer *prev, const oru_op_layer *cur)
{
    constexpr int kMaxAliases = 16;
    const oru_tensor *out =
        prev->output_count > 0 && prev->output_tensors != nullptr ? prev->output_tensors[0] : nullptr;
    const oru_op_layerList *list = prev->oru_context != nullptr ? prev->oru_context->layers : nullptr;
    if (out == nullptr || out->offline_tensor == nullptr || list == nullptr) {
        return true;
    }
    const oru_tensor_offline *t[kMaxAliases] = {out->offline_tensor};
    int n = 1;
    // n grows while the loop runs, so chains are followed to their end. If prev writes A, one
    // skippable layer turns A into B and another turns B into C, t ends as A, B, C.
    for (int i = 0; i < n; ++i) {
        // A tensor flagged as model input or output counts as read, whatever the layers do.
        if ((t[i]->flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) != 0) {
            return true;
        }
        for (int32_t j = 0; j < list->count; ++j) {
            const oru_op_layer *l = list->layers[j];
            if (l == nullptr || l == prev || l == cur || oru_op_layer_is_skippable(l) != 1 ||
                !reads_any(l, 0, &t[i], 1)) {
                continue;
            }
            for (int16_t k = 0; l->output_tensors != nullptr && k < l->output_count; ++k) {
                const oru_tensor *o = l->output_tensors[k];
                if (o == nullptr || o->offline_tensor == nullptr) {
                    continue;
                }
                if (n == kMaxAliases) {
                    return true;  // too many to follow: keep the write
                }
                bool known = false;
                for (int m = 0; m < n; ++m) {
                    known = known || t[m] == o->offline_tensor;
                }
                // Adding each tensor once keeps a loop or a shared output from using up the slots.
                if (!known) {
                    t[n++] = o->offline_tensor;
                }
            }
        }
    }
    for (int32_t j = 0; j < list->count; ++j) {
        const oru_op_layer *l = list->layers[j];
        // Skippable layers are not readers in their own right, as their outputs were followed
        // above. cur is still examined even if it is skippable.
        if (l == nullptr || l == prev || (l != cur && oru_op_layer_is_skippable(l) == 1)) {
            continue;
        }
        // Input 0 of cur is the expected hand-over and is left out. If cur takes the same tensor
        // again as input 1, that counts as another reader.
        if (reads_any(l, l == cur ? 1 : 0, t, n)) {
            return true;
        }
    }
    return false;
}
