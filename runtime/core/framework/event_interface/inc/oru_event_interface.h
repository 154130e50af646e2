// The event interface a client reaches through oru_get_interface with id 1.
#pragma once

#include <cstdint>

#include "oru_api_types.h"
#include "oru_event.h"

extern const oru_event_interface_t oru_event_interface;

// Stores the callback and its user pointer; a NULL callback switches delivery off.
ORU_RESULT oru_event_register(oruh_t handle, oru_event_callback_func callback, void *user_ptr);
ORU_RESULT oru_event_enable(oruh_t handle, uint32_t event_id);
ORU_RESULT oru_event_disable(oruh_t handle, uint32_t event_id);
// The instance's event configuration; NULL for a handle without instance.
oru_event_config_t *oru_get_event_cfg(oruh_t handle);
