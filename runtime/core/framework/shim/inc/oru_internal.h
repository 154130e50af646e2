// The nine internal entry points behind the public API, reached through
// oru_symbol_table by ORU_INTERNAL_SYMBOLS. The instance's life (init, apply,
// deinit) is declared by the init folder (oru_instance.h), its execution and
// resets by the execution folder (oru_execution.h); the shim adds the
// interface and property entries and the table.
#pragma once

#include <cstdint>

#include "oru_api_types.h"
#include "oru_execution.h"
#include "oru_instance.h"
#include "oru_types.h"

typedef enum ORU_INTERNAL_SYMBOLS {
    ORU_EXECUTE = 0,
    ORU_GET_INTERFACE = 1,
    ORU_RESET = 2,
    ORU_RESET_ALL = 3,
    ORU_INIT = 4,
    ORU_APPLY = 5,
    ORU_DEINIT = 6,
    ORU_SET_PROPERTY = 7,
    ORU_GET_PROPERTY = 8,
    ORU_INTERNAL_SYMBOLS_NUM = 9,
} ORU_INTERNAL_SYMBOLS;

// Signatures of the entries, by symbol.
typedef ORU_RESULT (*oru_execute_internal_fn)(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count,
                                              const struct oru_io_batch_interface_t *batch_interface);
typedef const oru_interface_t *(*oru_get_interface_internal_fn)(uint32_t interface_id);
typedef ORU_RESULT (*oru_reset_internal_fn)(oruh_t handle, const oru_layer_reset_t *reset_info);
typedef ORU_RESULT (*oru_reset_all_layers_internal_fn)(oruh_t handle);
typedef ORU_RESULT (*oru_init_internal_fn)(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags);
typedef ORU_RESULT (*oru_handle_internal_fn)(oruh_t handle);  // apply, deinit
typedef ORU_RESULT (*oru_property_internal_fn)(oruh_t handle, uint32_t property_id, void *record);

// Generic slot type of the table; each slot is called through its signature above.
typedef void (*oru_symbol_fn)(void);
extern oru_symbol_fn oru_symbol_table[ORU_INTERNAL_SYMBOLS_NUM];
// The entry of a symbol; NULL above 8 or for an empty slot.
oru_symbol_fn get_symbol_addr(uint32_t symbol);

// Always 0 here: low-power-island mode never becomes active.
int is_island_mode_active(void);

const oru_interface_t *oru_get_interface_internal(uint32_t interface_id);
// Properties: any id without a handler gives ORU_UNSUPPORTED_PROP.
ORU_RESULT oru_set_property_internal(oruh_t handle, uint32_t property_id, void *record);
ORU_RESULT oru_get_property_internal(oruh_t handle, uint32_t property_id, void *record);

extern const oru_interface_t oru_default_interface;
