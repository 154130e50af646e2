// The accelerator requirement of a model and the one-time query of the
// accelerator cores through a temporary offload-manager connection.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_adaptor.h"
#include "oru_log.h"
#include "oru_model_parser.h"

// Decides whether a model needs the accelerator and, for newer models, which cores can run it. The
// core data is read once through a short-lived offload-manager connection and kept in a shared
// record guarded by the mutex; its state field tells whether the last query succeeded. A failed
// query is repeated at the next request. The requirement check compares the model's memory needs
// with each core and stores the outcome in the context's flags and default affinity.
oru_mla_info_t mla_info = {};
oru_mutex_t mla_info_mutex = ORU_MUTEX_INITIALIZER;

namespace {

// The query itself; the caller holds mla_info_mutex.
ORU_RESULT query_mla_info_locked(void)
{
    // Failure codes are OR-ed together, so after two failures the value may match no single code;
    // only the comparison with success is dependable.
    uint32_t ret = ORU_SUCCESS;
    // Marked as failed up front, so that every early failure leaves a state that makes
    // get_mla_info query again.
    mla_info.state = ORU_INFO_LAST_ACQUIRED_FAIL;
    adaptor_ctx_t handle;
    memset(&handle, 0, sizeof(handle));
    if (oru_adaptor_offload_manager_init(&handle) != ORU_SUCCESS) {
        printf("Error initializing adaptor handle\n");
        ret |= ORU_FAIL;
    } else {
        uint32_t count = 0;
        const ORU_RESULT r = oru_adaptor_offload_manager_get_property(&handle, OFFLOAD_PROPERTY_CORE_COUNT, &count);
        // The count bounds the loop over `core_info`, so a number larger than that array is
        // refused before it is stored.
        if (r != ORU_SUCCESS || count > ORU_MAX_MLA_CORES) {
            printf("Error retrieving number of cores\n");
            ret |= (r != ORU_SUCCESS ? static_cast<uint32_t>(r) : static_cast<uint32_t>(ORU_FAIL));
        } else {
            mla_info.num_cores = count;
            for (uint32_t core = 0; core < count; ++core) {
                // The record is cleared first and given its core number second, because the same
                // record is then handed to the property call.
                memset(&mla_info.core_info[core], 0, sizeof(mla_info.core_info[core]));
                mla_info.core_info[core].id = core;
                const ORU_RESULT rc =
                    oru_adaptor_offload_manager_get_property(&handle, OFFLOAD_PROPERTY_CORE_INFO, &mla_info.core_info[core]);
                if (rc != ORU_SUCCESS) {
                    printf("Cannot get core info\n");
                    ret |= static_cast<uint32_t>(rc);
                    break;
                }
            }
        }
    }
    // The temporary connection is closed on every path.
    ret |= static_cast<uint32_t>(oru_adaptor_offload_manager_deinit(&handle));
    // Reached with success only if every core was read and the connection closed without error as
    // well.
    if (ret == ORU_SUCCESS) {
        mla_info.state = ORU_INFO_ACQUIRED_SUCCESS;
    }
    return static_cast<ORU_RESULT>(ret);
}

}  // namespace

// Queries anew on every call, even when the shared record is already filled.
ORU_RESULT query_mla_info_from_driver(void)
{
    if (oru_mutex_lock_os(&mla_info_mutex) != 0) {
        return ORU_FAIL;
    }
    const ORU_RESULT ret = query_mla_info_locked();
    if (oru_mutex_unlock_os(&mla_info_mutex) != 0) {
        return ORU_FAIL;
    }
    return ret;
}

// Returns the address of the shared record, not a copy, or NULL if locking or the query failed.
const oru_mla_info_t *get_mla_info(void)
{
    if (oru_mutex_lock_os(&mla_info_mutex) != 0) {
        return nullptr;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    if (mla_info.state != ORU_INFO_ACQUIRED_SUCCESS) {
        ret = query_mla_info_locked();
    }
    oru_mutex_unlock_os(&mla_info_mutex);
    return ret == ORU_SUCCESS ? &mla_info : nullptr;
}

// Later bits overwrite earlier ones, so the highest set bit wins: 6 (bits 1 and 2) gives 2, and 0
// gives -1.
int32_t get_core_id(uint32_t core_selection)
{
    int32_t id = -1;
    for (int32_t bit = 0; bit < 32; ++bit) {
        if ((core_selection >> bit) & 1u) {
            id = bit;
        }
    }
    return id;
}

ORU_RESULT check_oru_model_mla_requirement(brell_ctx_t *ctx)
{
    const oru_model_header *header = ctx->oru_model.oru_header;
    ORU_ENSURE(header != nullptr, ORU_INVALID_MODEL, "Model header is NULL\n");
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(header, &major, &minor);
    // Covers 5.0 to 5.5. These models are settled from the header alone, without querying the
    // cores or touching the default affinity.
    if (major == 5 && minor <= 5) {
        // Older builders state the requirement in the platform flag.
        if ((header->platform_flag & ORU_PLATFORM_FLAG_USES_MLA) != 0) {
            ctx->flags |= BRELL_FLAG_USES_MLA;
            if ((header->platform_flag & ORU_PLATFORM_FLAG_ADAPTOR_LAYERS) != 0) {
                ctx->flags |= BRELL_FLAG_ADAPTOR_LAYERS;
            } else {
                // Cleared explicitly so that a bit already set in the context does not survive.
                ctx->flags &= ~BRELL_FLAG_ADAPTOR_LAYERS;
            }
        }
        return ORU_SUCCESS;
    }
    if (header->kesu_version == 0) {
        return ORU_SUCCESS;
    }
    const oru_section_platform_info *platform = ctx->oru_model.platform_info;
    ORU_ENSURE(platform != nullptr, ORU_FAIL, "Platform info section is NULL\n");
    ORU_ENSURE(ctx->oru_model.platform_info_size >= sizeof(oru_section_platform_info), ORU_INVALID_MODEL,
               "Platform info section of %u bytes is too small\n", ctx->oru_model.platform_info_size);
    const oru_mla_info_t *info = get_mla_info();
    ORU_ENSURE(info != nullptr && info->num_cores != 0, ORU_MLA_NOT_AVAILABLE, "Can't retrieve MLA information\n");
    ctx->flags |= BRELL_FLAG_USES_MLA;
    int32_t last_match = -1;
    bool all_match = true;
    for (uint32_t core = 0; core < info->num_cores && core < ORU_MAX_MLA_CORES; ++core) {
        const oru_mla_core_info_ext_t &c = info->core_info[core];
        // A core qualifies only if all three of its memories are large enough.
        if (c.input_tcm_size >= platform->input_tcm_size && c.weight_tcm_size >= platform->weight_tcm_size &&
            c.output_tcm_size >= platform->output_tcm_size) {
            last_match = static_cast<int32_t>(core);
        } else {
            all_match = false;
        }
    }
    ORU_ENSURE(last_match >= 0, ORU_FAIL, "Model platform info doesn't match with kesu platform info\n");
    // If cores 1 and 2 of three fit, the last match is 2, the selection is 1 << 2 = 4, and the
    // affinity is hard because core 0 does not fit.
    ctx->default_affinity.core_selection = 1u << last_match;
    ctx->default_affinity.affinity = all_match ? ORU_MLA_AFFINITY_SOFT : ORU_MLA_AFFINITY_HARD;
    return ORU_SUCCESS;
}
