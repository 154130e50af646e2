// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_event_interface.h"

#include <cstdio>

#include "brell_ctx.h"
#include "oru_handle.h"
#include "oru_log.h"

// Entries are filled by position, so their order must match the fields of oru_event_interface_t.
const oru_event_interface_t oru_event_interface = {
    {ORU_INTERFACE_EVENT, 0},
    oru_event_register,
    oru_event_enable,
    oru_event_disable,
};

// The result points into the instance itself, so writes through it take effect directly and it
// must not be kept beyond the instance's lifetime.
oru_event_config_t *oru_get_event_cfg(oruh_t handle)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    return ctx == nullptr ? nullptr : &ctx->event_cfg;
}

ORU_RESULT oru_event_register(oruh_t handle, oru_event_callback_func callback, void *user_ptr)
{
    // A handle without instance prints this line and then the event_cfg one, because the lookup
    // below returns NULL for it too; ORU_FAIL comes from that second check.
    if (oruh_manager_get_oru_instance(handle) == nullptr) {
        printf("brell_ctx is null.\n");
    }
    oru_event_config_t *cfg = oru_get_event_cfg(handle);
    ORU_ENSURE(cfg != nullptr, ORU_FAIL, "event_cfg is null.\n");
    cfg->handler.callback = callback;
    cfg->handler.user_ptr = user_ptr;
    return ORU_SUCCESS;
}

// Setting a bit that is already set changes nothing. oru_execute_internal's batch loop copies the
// flags once per call, so layer and exec events follow a change only from the next call.
ORU_RESULT oru_event_enable(oruh_t handle, uint32_t event_id)
{
    oru_event_config_t *cfg = oru_get_event_cfg(handle);
    ORU_ENSURE(cfg != nullptr, ORU_FAIL, "event_cfg is null.\n");
    const uint32_t bit = oru_event_enable_bit(event_id);
    // A zero bit marks an unsupported id, refused before the flags are touched.
    ORU_ENSURE(bit != 0, ORU_FAIL, "Event %u is not supported\n", event_id);
    cfg->flags |= bit;
    return ORU_SUCCESS;
}

ORU_RESULT oru_event_disable(oruh_t handle, uint32_t event_id)
{
    oru_event_config_t *cfg = oru_get_event_cfg(handle);
    ORU_ENSURE(cfg != nullptr, ORU_FAIL, "event_cfg is null.\n");
    const uint32_t bit = oru_event_enable_bit(event_id);
    ORU_ENSURE(bit != 0, ORU_FAIL, "Event %uis not supported\n", event_id);
    // Clears just this event: flags 0x5 with bit 0x4 become 0x1. The registered callback stays.
    cfg->flags &= ~bit;
    return ORU_SUCCESS;
}
