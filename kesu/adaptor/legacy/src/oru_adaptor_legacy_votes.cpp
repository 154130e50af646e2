// Legacy path: the clock and bandwidth votes, estimated with the HAL's
// estimator over the initialised chains and the driver's bus utilisation.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesu_client_interface.h"
#include "kesu_hal_legacy_estimator.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_adaptor_paths.h"
#include "oru_log.h"

using namespace hal_legacy;

// The chosen memory type steers the later steps: it picks which bandwidth entry is summed and
// which row of the cycle table is read. Set it before the first layer is evaluated, because a
// change halfway would mix figures of two memory types in one sum.
ORU_RESULT oru_adaptor_set_legacy_mem_type(adaptor_ctx_t *handle, bool all_tcm)
{
    cycles_bw_evaluation_ctx_t *ectx = handle == nullptr ? nullptr : oru_adaptor_legacy_eval_ctx(handle);
    ORU_ENSURE(ectx != nullptr, ORU_FAIL, "Invalid cycles_bw evaluation ctx\n");
    ectx->mem_type = all_tcm ? ADAPTOR_MEM_TYPE_TCM : ADAPTOR_MEM_TYPE_DDR_LLC;
    return ORU_SUCCESS;
}

// Adds one layer's bytes to the running sum in the evaluation context. Nothing is reset here, so
// calling it twice for a layer counts that layer twice.
ORU_RESULT oru_adaptor_evaluate_layer_bw_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    cycles_bw_evaluation_ctx_t *ectx = handle == nullptr ? nullptr : oru_adaptor_legacy_eval_ctx(handle);
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(ectx != nullptr && octx != nullptr, ORU_FAIL, "cycles_bw_evaluation_ctx or layer\n");
    uint64_t bw[TOTAL_MEM_TYPES] = {0, 0, 0};
    // The estimator takes the handle of the chain's head op, and op_idx picks this layer's op
    // within that chain.
    ORU_ENSURE(octx->hal_handle != nullptr &&
                   kesu_hal_calc_bw(oru_adaptor_op_ctx_get_head(octx)->hal_handle, octx->link_info.op_idx, bw) ==
                       hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Failed to evaluate bw\n");
    ectx->bw_bytes_accum += bw[ectx->mem_type == ADAPTOR_MEM_TYPE_TCM ? MEMORY_TYPE_TCM : MEMORY_TYPE_DDR];
    return ORU_SUCCESS;
}

// Turns the summed bytes into a rate and asks the driver for the matching bus utilisation. It
// belongs after the bandwidth pass, whose sum it reads, and before the cycle pass, which reads the
// bus_util stored here.
ORU_RESULT oru_adaptor_offload_manager_get_current_bus_utilization_legacy(adaptor_ctx_t *handle)
{
    cycles_bw_evaluation_ctx_t *ectx = handle == nullptr ? nullptr : oru_adaptor_legacy_eval_ctx(handle);
    ORU_ENSURE(ectx != nullptr && handle->ctx_common.driver_handle != nullptr, ORU_FAIL,
               "Invalid adaptor handle, driver handle or cycles_bw_evaluation_ctx\n");
    const offload_manager_client_config &perf = handle->ctx_common.client_perf_cfg;
    // Only the low 12 bits of the ratio count, in tenths: 10 means 1.0. A zero ratio or frame rate
    // becomes 1, so that it cannot turn the whole rate into zero.
    const uint32_t ftrt = (perf.ftrt_ratio & 0xFFFu) != 0 ? (perf.ftrt_ratio & 0xFFFu) : 1u;
    const uint32_t fps = perf.frames_per_second != 0 ? perf.frames_per_second : 1u;
    const long double bps = static_cast<long double>(ftrt) / 10.0L * static_cast<long double>(fps) *
                            static_cast<long double>(static_cast<float>(ectx->bw_bytes_accum));
    // The largest whole rate let through is 4294967295000; adding 999 and dividing by 1000 gives
    // 4294967295, the most bw_kbps can hold.
    ORU_ENSURE(bps < 4294967296.0L * 1000.0L - 999.0L, ORU_FAIL, "Bandwidth of %Lg bytes per second is too large to vote\n",
               bps);
    bus_util_data_t data;
    memset(&data, 0, sizeof(data));
    data.mem_type = 0;
    // Rounds up to whole kilobytes: ratio 10, 30 frames and 1000001 bytes make 30000030 bytes per
    // second, which becomes 30001.
    data.bw_kbps = static_cast<uint32_t>((static_cast<uint64_t>(bps) + 999u) / 1000u);
    const kesu_sts_t sts = kesu_get_bus_utilization(handle->ctx_common.driver_handle, &data);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL,
               "Failed to get current kesu bus utilization from driver, kesu status = %d\n", static_cast<int>(sts));
    // The driver reports percent, while the estimator takes a fraction: 37 is stored as 0.37.
    ectx->bus_util = static_cast<float>(data.bu) / 100.0f;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_evaluate_layer_cycles_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    cycles_bw_evaluation_ctx_t *ectx = handle == nullptr ? nullptr : oru_adaptor_legacy_eval_ctx(handle);
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(ectx != nullptr && ectx->hal_cycles_calc_ctx != nullptr && octx != nullptr, ORU_FAIL,
               "Invalid cycles_bw_evaluation_ctx, hal_cycles_calc_ctx or layer\n");
    // Row 1 stands for TCM and row 0 for the other memory type. The same index places the
    // utilisation going in and selects the cycles coming out, so the two must agree.
    const uint32_t row = ectx->mem_type == ADAPTOR_MEM_TYPE_TCM ? 1u : 0u;
    float bus_utilization[2] = {0.0f, 0.0f};
    bus_utilization[row] = ectx->bus_util;
    uint64_t cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES] = {};
    ORU_ENSURE(octx->hal_handle != nullptr &&
                   kesu_hal_calc_cycle(oru_adaptor_op_ctx_get_head(octx)->hal_handle, octx->link_info.op_idx,
                                       bus_utilization, cycles, ectx->hal_cycles_calc_ctx) == hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Failed to evaluate cycles\n");
    // Each core keeps its own sum, since the commit converts them separately.
    ectx->cycles_accum[0] += cycles[row][0];
    ectx->cycles_accum[1] += cycles[row][1];
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_commit_cycles_bw_legacy(adaptor_ctx_t *handle)
{
    cycles_bw_evaluation_ctx_t *ectx = handle == nullptr ? nullptr : oru_adaptor_legacy_eval_ctx(handle);
    ORU_ENSURE(ectx != nullptr && handle->ctx_common.driver_handle != nullptr, ORU_FAIL,
               "Invalid adaptor handle, driver handle or cycles_bw_evaluation_ctx\n");
    // A value below zero means no hard affinity, and both cores are then voted for.
    int hard_core = -1;
    const ORU_RESULT ret = oru_adaptor_hard_affinity_core(handle, &hard_core);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    auto *vote = static_cast<offline_vote_data_t *>(calloc(1, sizeof(offline_vote_data_t)));
    ORU_ENSURE(vote != nullptr, ORU_FAIL, "Failed at allocating offline_vote_data_t\n");
    // Marks every utilisation step unused before step 0 receives the measured value; the cycles
    // below go into row 0 to match it.
    memset(vote->bus_util_steps, KESU_BU_STEP_UNUSED, sizeof(vote->bus_util_steps));
    bool ok = oru_adaptor_fraction_to_percent(ectx->bus_util, &vote->bus_util_steps[0]) &&
              oru_adaptor_bytes_to_kbps(ectx->bw_bytes_accum, &vote->bw_kbps);
    for (int c = 0; c < 2 && ok; ++c) {
        // With hard affinity to core 1, only cycles_khz[0][1] is filled and core 0 keeps the zero
        // from calloc.
        if (hard_core < 0 || hard_core == c) {
            ok = oru_adaptor_count_to_kilo(static_cast<float>(ectx->cycles_accum[c]), &vote->cycles_khz[0][c]);
        }
    }
    vote->mem_type = 0;
    // The validity check runs only when every conversion succeeded, and a rejected vote is freed
    // here without being sent.
    if (!ok || check_vote_data_is_valid(vote, 0, hard_core) == 0) {
        free(vote);
        return ORU_FAIL;
    }
    return oru_adaptor_send_vote_data(handle, vote);
}
