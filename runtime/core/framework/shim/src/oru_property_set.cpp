// oru_set_property: what a client configures on an instance.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "brell_ctx.h"
#include "oru_adaptor.h"
#include "oru_handle.h"
#include "oru_internal.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_property.h"

namespace {

bool uses_mla(const brell_ctx_t *ctx)
{
    return (ctx->flags & BRELL_FLAG_USES_MLA) != 0;
}

bool core_meets_platform(const oru_mla_core_info_ext_t &core, const oru_section_platform_info &platform)
{
    return core.input_tcm_size >= platform.input_tcm_size && core.weight_tcm_size >= platform.weight_tcm_size &&
           core.output_tcm_size >= platform.output_tcm_size;
}

ORU_RESULT set_client_perf_cfg(brell_ctx_t *ctx, const oru_client_perf_config_t *record)
{
    if (ctx == nullptr || record == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    offload_manager_client_config cfg{};
    // The ratio keeps its low 16 bits, so 0x10001 becomes 1; unlike the priority below, it is not
    // clamped.
    cfg.ftrt_ratio = static_cast<uint16_t>(record->ftrt_ratio & 0xFFFFu);
    cfg.frames_per_second = record->fps;
    // The island flag comes from the instance's own status, not from the record, so a client
    // cannot claim it through this property.
    cfg.is_island_client = (ctx->status_flags & BRELL_STATUS_LPI_CLIENT) != 0 ? 1 : 0;
    // A priority the byte cannot hold stays out of range, so the adaptor
    // still refuses it rather than reading its low byte.
    const uint32_t priority = static_cast<uint32_t>(record->priority);
    // 300 becomes 255 here, where a plain cast would give 44 and pass for a real priority.
    cfg.priority = static_cast<uint8_t>(priority > 0xFFu ? 0xFFu : priority);
    cfg.non_real_time_flag = (record->flags & ORU_CLIENT_PERF_FLAG_NON_REAL_TIME) != 0 ? 1 : 0;
    return oru_adaptor_set_client_perf_cfg(&ctx->adaptor_handle, &cfg);
}

// Builders up to 5.5: the model states whether it was compiled for the big core.
ORU_RESULT choose_affinity_legacy(brell_ctx_t *ctx, const oru_mla_affinity_t *request, oru_mla_affinity_t *chosen,
                                  bool *keep)
{
    if ((ctx->flags & BRELL_FLAG_ADAPTOR_LAYERS) != 0) {
        oru_mla_affinity_t current{};
        const ORU_RESULT ret = oru_adaptor_get_mla_affinity(&ctx->adaptor_handle, &current);
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "Failed to retrieve big core id\n");
        // A hard request must match the adaptor's current selection exactly. Selection 0 is
        // compared as it stands, since the change from hard to soft further down belongs to the
        // other path.
        ORU_ENSURE(request->affinity != ORU_MLA_AFFINITY_HARD ||
                   request->core_selection == current.core_selection, ORU_FAIL,
                   "Model compiled for big core only. Cannot set hard affinity to other cores.\n");
        // Reached by requests that are not hard and by a hard one that matches. keep makes
        // set_mla_affinity return without calling the adaptor, so the current affinity stays and
        // the client still sees success.
        printf("Core selection & Affinity cannot be honoured. Model compiled for big core only.\n");
        *keep = true;
        return ORU_SUCCESS;
    }
    *chosen = *request;
    // A hard request has to name a core; with selection 0 there is nothing to pin to, so it goes
    // on as a soft one.
    if (chosen->affinity == ORU_MLA_AFFINITY_HARD && chosen->core_selection == 0) {
        chosen->affinity = ORU_MLA_AFFINITY_SOFT;
    }
    return ORU_SUCCESS;
}

// Later builders: the model's platform information decides which cores fit.
ORU_RESULT choose_affinity(brell_ctx_t *ctx, const oru_mla_affinity_t *request, oru_mla_affinity_t *chosen,
                           bool *keep)
{
    const oru_section_platform_info *platform = ctx->oru_model.platform_info;
    // Without platform information there is nothing to check a core against, so the request is
    // accepted but not applied.
    if (platform == nullptr) {
        *keep = true;
        return ORU_SUCCESS;
    }
    const oru_mla_info_t *info = get_mla_info();
    ORU_ENSURE(info != nullptr && info->num_cores != 0, ORU_MLA_NOT_AVAILABLE, "Can't retrieve MLA information\n");
    // A request that names no core is judged by the instance's default selection.
    const int32_t c = get_core_id(request->core_selection != 0 ? request->core_selection
                                                                : ctx->default_affinity.core_selection);
    // The order matters: the index is checked against zero, the reported core count and the array
    // bound before core_info[c] is read, and && stops at the first failure.
    const bool fits = c >= 0 && static_cast<uint32_t>(c) < info->num_cores && c < ORU_MAX_MLA_CORES &&
                      core_meets_platform(info->core_info[c], *platform);
    *chosen = *request;
    if (request->affinity == ORU_MLA_AFFINITY_HARD) {
        ORU_ENSURE(fits, ORU_FAIL, "Core selection & Affinity cannot be honoured.\n");
        return ORU_SUCCESS;
    }
    // A hard default outranks a softer request: affinity is turned back to hard and the selection
    // narrowed to the one core that was checked, so c = 2 gives 0x4. If that core does not fit,
    // the default selection is used and no error is raised.
    if (ctx->default_affinity.affinity == ORU_MLA_AFFINITY_HARD) {
        chosen->affinity = ORU_MLA_AFFINITY_HARD;
        chosen->core_selection = fits ? (1u << c) : ctx->default_affinity.core_selection;
    }
    return ORU_SUCCESS;
}

// Checks the request, lets one of the two choose functions decide by compiler version, and sends
// the result to the adaptor. The choose functions report through chosen and keep and do not change
// the affinity themselves.
ORU_RESULT set_mla_affinity(brell_ctx_t *ctx, const oru_mla_affinity_t *request)
{
    if (ctx == nullptr || request == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    // A selection naming a core the accelerator does not have is refused
    // before anything else is looked at.
    if (request->core_selection != 0) {
        const oru_mla_info_t *info = get_mla_info();
        ORU_ENSURE(info != nullptr && info->num_cores != 0, ORU_MLA_NOT_AVAILABLE, "Can't retrieve MLA information\n");
        // With 4 cores, 0xF >> 4 is 0 and passes, while 0x10 >> 4 is 1 and is refused. The test
        // for 32 comes first because shifting a 32-bit value by 32 or more is undefined.
        ORU_ENSURE(info->num_cores >= 32 || (request->core_selection >> info->num_cores) == 0, ORU_INVALID_PARAMETER,
                   "Core selection 0x%x names a core outside the %u cores available\n", request->core_selection,
                   info->num_cores);
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(ctx->oru_model.oru_header, &major, &minor);
    oru_mla_affinity_t chosen{};
    bool keep = false;
    // 5.5 takes the legacy path; 5.6 and 6.0 take the platform check.
    const ORU_RESULT ret = (major == 5 && minor <= 5) ? choose_affinity_legacy(ctx, request, &chosen, &keep)
                                                      : choose_affinity(ctx, request, &chosen, &keep);
    if (ret != ORU_SUCCESS || keep) {
        return ret;
    }
    return oru_adaptor_set_mla_affinity(&ctx->adaptor_handle, &chosen);
}

ORU_RESULT set_log_level(brell_ctx_t *ctx, const uint32_t *record)
{
    if (ctx == nullptr || record == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // The accepted levels are 0 and 1. The check precedes the store, so a refused value leaves the
    // previous level in force.
    ORU_ENSURE(*record < 2, ORU_INVALID_PARAMETER, "Invalid log level provided: %u.\n", *record);
    ctx->log_level = *record;
    return ORU_SUCCESS;
}

ORU_RESULT pause_execution(brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (oru_adaptor_offload_manager_uncommit(&ctx->adaptor_handle) != ORU_SUCCESS) {
        printf("Failed to uncommit jobs for derva - closing driver handle\n");
        // A failed uncommit also closes the handle, so it is not a failure to retry on the same
        // handle. The adaptor's own code is replaced by ORU_RESOURCE_FAILURE.
        oru_adaptor_offload_manager_deinit(&ctx->adaptor_handle);
        return ORU_RESOURCE_FAILURE;
    }
    return ORU_SUCCESS;
}

ORU_RESULT resume_execution(brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (oru_adaptor_offload_manager_commit(&ctx->adaptor_handle) != ORU_SUCCESS) {
        printf("Failed to commit/uncommit jobs for derva - closing driver handle\n");
        oru_adaptor_offload_manager_deinit(&ctx->adaptor_handle);
        return ORU_RESOURCE_FAILURE;
    }
    return ORU_SUCCESS;
}

}  // namespace

// record is untyped and the property id alone fixes how it is read, so the caller must pass the
// record type that belongs to the id; a mismatch cannot be detected here.
ORU_RESULT oru_set_property_internal(oruh_t handle, uint32_t property_id, void *record)
{
    if (property_id == ORU_INT_PROP_KESU_DEBUG_FEATURES) {
        // A driver-wide setting: no instance is needed.
        if (record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        return oru_adaptor_offload_manager_config_kesu_debug_features(
            static_cast<oru_kesu_debug_feature_cfg_t *>(record));
    }
    // ctx may be null from here on. The cases check it themselves or through the setter they call,
    // which means an unknown property yields ORU_UNSUPPORTED_PROP even with a bad handle.
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    switch (property_id) {
    case ORU_PROP_SCRATCH_MEM:
    case ORU_PROP_PERSISTENT_MEM:
        if (ctx == nullptr || record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        return oru_set_caller_buffer(ctx,
                                     property_id == ORU_PROP_SCRATCH_MEM ? ORU_MEM_BUFFER_TYPE_SCRATCH
                                                                         : ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                     static_cast<const oru_memory_info_t *>(record));
    case ORU_PROP_CLIENT_PERF_CFG:
        return set_client_perf_cfg(ctx, static_cast<const oru_client_perf_config_t *>(record));
    case ORU_PROP_MLA_AFFINITY:
        return set_mla_affinity(ctx, static_cast<const oru_mla_affinity_t *>(record));
    case ORU_PROP_LOG_LEVEL:
        return set_log_level(ctx, static_cast<const uint32_t *>(record));
    case ORU_PROP_PAUSE_EXECUTION:
        return pause_execution(ctx);
    case ORU_PROP_RESUME_EXECUTION:
        return resume_execution(ctx);
    case ORU_INT_PROP_DISABLE_UBUF:
        if (ctx == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        return oru_adaptor_disable_ubuf(&ctx->adaptor_handle);
    case ORU_INT_PROP_CORE0_UBUF_SIZE:
        if (ctx == nullptr || record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        return oru_adaptor_update_ubuf_size(&ctx->adaptor_handle, *static_cast<const uint32_t *>(record));
    default:
        return ORU_UNSUPPORTED_PROP;
    }
}
