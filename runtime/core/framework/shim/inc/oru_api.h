// The public Oru API.
#pragma once

#include <cstdint>

#include "oru_api_types.h"
#include "oru_event.h"
#include "oru_types.h"

// Creates an instance on the model in `model`; *handle is NULL on failure.
ORU_RESULT oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags);
ORU_RESULT oru_deinit(oruh_t handle);
ORU_RESULT oru_apply(oruh_t handle);
ORU_RESULT oru_set_property(oruh_t handle, uint32_t property_id, void *record);
ORU_RESULT oru_get_property(oruh_t handle, uint32_t property_id, void *record);
ORU_RESULT oru_execute(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count);
ORU_RESULT oru_reset(oruh_t handle, oru_layer_reset_t *reset_info);
// Interface `interface_id` (ORU_INTERFACE_ID); NULL for an unknown id.
const oru_interface_t *oru_get_interface(oruh_t handle, uint32_t interface_id);
