// The public API: thin entries that refuse requests while the low-power
// island is active and call the internal entry points through the table.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_api.h"

#include <cstdio>

#include "oru_event_interface.h"
#include "oru_internal.h"
#include "oru_log.h"

// Each public call follows one path: get_symbol_addr looks the internal entry up in
// oru_symbol_table, the pointer is cast back to that entry's own signature, and the call is
// forwarded. A missing entry becomes an error result, never a call through NULL. Init, deinit,
// apply and the two property calls first ask is_island_mode_active; execute, reset and
// get_interface go straight to the table. oru_reset also reads its flags to pick between two
// entries.
const oru_interface_t oru_default_interface = {0, 0};

// Slots are positional, so their order must match ORU_INTERNAL_SYMBOLS: an entry inserted or moved
// here without the enum would be called through the wrong signature. Storing functions under the
// generic type is legal C++ only because each caller casts back to the exact original type.
oru_symbol_fn oru_symbol_table[ORU_INTERNAL_SYMBOLS_NUM] = {
    reinterpret_cast<oru_symbol_fn>(oru_execute_internal),         // ORU_EXECUTE
    reinterpret_cast<oru_symbol_fn>(oru_get_interface_internal),   // ORU_GET_INTERFACE
    reinterpret_cast<oru_symbol_fn>(oru_reset_internal),           // ORU_RESET
    reinterpret_cast<oru_symbol_fn>(oru_reset_all_layers_internal),// ORU_RESET_ALL
    reinterpret_cast<oru_symbol_fn>(oru_init_internal),            // ORU_INIT
    reinterpret_cast<oru_symbol_fn>(oru_apply_internal),           // ORU_APPLY
    reinterpret_cast<oru_symbol_fn>(oru_deinit_internal),          // ORU_DEINIT
    reinterpret_cast<oru_symbol_fn>(oru_set_property_internal),    // ORU_SET_PROPERTY
    reinterpret_cast<oru_symbol_fn>(oru_get_property_internal),    // ORU_GET_PROPERTY
};

oru_symbol_fn get_symbol_addr(uint32_t symbol)
{
    // The bound is checked before indexing: 8 (ORU_GET_PROPERTY) is the last slot read, 9 already
    // gives NULL.
    return symbol < ORU_INTERNAL_SYMBOLS_NUM ? oru_symbol_table[symbol] : nullptr;
}

int is_island_mode_active(void)
{
    return 0;
}

const oru_interface_t *oru_get_interface_internal(uint32_t interface_id)
{
    switch (interface_id) {
    case ORU_INTERFACE_DEFAULT:
        return &oru_default_interface;
    case ORU_INTERFACE_EVENT:
        // Yields the base embedded in the event interface, so both ids can share one return type.
        return &oru_event_interface.base;
    default:
        return nullptr;
    }
}

ORU_RESULT oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags)
{
    if (is_island_mode_active()) {
        return ORU_PROHIBITED_LPI_REQUEST;
    }
    auto entry = reinterpret_cast<oru_init_internal_fn>(get_symbol_addr(ORU_INIT));
    ORU_ENSURE(entry != nullptr, ORU_FAIL, "Failed to get init internal\n");
    return entry(handle, model, init_flags);
}

ORU_RESULT oru_deinit(oruh_t handle)
{
    if (is_island_mode_active()) {
        return ORU_PROHIBITED_LPI_REQUEST;
    }
    auto entry = reinterpret_cast<oru_handle_internal_fn>(get_symbol_addr(ORU_DEINIT));
    ORU_ENSURE(entry != nullptr, ORU_FAIL, "Failed to get deinit internal\n");
    return entry(handle);
}

ORU_RESULT oru_apply(oruh_t handle)
{
    if (is_island_mode_active()) {
        return ORU_PROHIBITED_LPI_REQUEST;
    }
    // Apply and deinit have the same shape and share oru_handle_internal_fn; only the symbol tells
    // them apart.
    auto entry = reinterpret_cast<oru_handle_internal_fn>(get_symbol_addr(ORU_APPLY));
    ORU_ENSURE(entry != nullptr, ORU_FAIL, "Failed to get apply internal\n");
    return entry(handle);
}

ORU_RESULT oru_set_property(oruh_t handle, uint32_t property_id, void *record)
{
    if (is_island_mode_active()) {
        return ORU_PROHIBITED_LPI_REQUEST;
    }
    auto entry = reinterpret_cast<oru_property_internal_fn>(get_symbol_addr(ORU_SET_PROPERTY));
    ORU_ENSURE(entry != nullptr, ORU_FAIL, "Failed to get set property internal\n");
    const ORU_RESULT ret = entry(handle, property_id, record);
    // The failure is only logged; the caller still receives the internal code unchanged, including
    // ORU_UNSUPPORTED_PROP for an id without a handler.
    if (ret != ORU_SUCCESS) {
        printf("Fail to set property %u, return code %u\n", property_id, static_cast<unsigned>(ret));
    }
    return ret;
}

ORU_RESULT oru_get_property(oruh_t handle, uint32_t property_id, void *record)
{
    if (is_island_mode_active()) {
        return ORU_PROHIBITED_LPI_REQUEST;
    }
    auto entry = reinterpret_cast<oru_property_internal_fn>(get_symbol_addr(ORU_GET_PROPERTY));
    ORU_ENSURE(entry != nullptr, ORU_FAIL, "Failed to get property internal\n");
    const ORU_RESULT ret = entry(handle, property_id, record);
    if (ret != ORU_SUCCESS) {
        printf("Fail to get property %u, return code %u\n", property_id, static_cast<unsigned>(ret));
    }
    return ret;
}

ORU_RESULT oru_execute(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count)
{
    auto entry = reinterpret_cast<oru_execute_internal_fn>(get_symbol_addr(ORU_EXECUTE));
    ORU_ENSURE(entry != nullptr, ORU_LIB_LOAD_ERROR, "Failed to get execute internal\n");
    // The public signature has no batch interface, so the internal entry's last argument is NULL
    // on this path.
    return entry(handle, batches, batch_count, nullptr);
}

ORU_RESULT oru_reset(oruh_t handle, oru_layer_reset_t *reset_info)
{
    // reset_info must be tested here because its flags are read below to choose the entry.
    ORU_ENSURE(handle != nullptr && reset_info != nullptr, ORU_INVALID_PARAMETER,
               "oru_reset: invalid oru handle %p or reset info %p\n", static_cast<void *>(handle),
               static_cast<void *>(reset_info));
    // Tested first, so a request with both flags set resets all layers and the one-layer details
    // are not looked at.
    if ((reset_info->flags & ORU_RESET_FLAG_ALL_LAYERS) != 0) {
        auto entry = reinterpret_cast<oru_reset_all_layers_internal_fn>(get_symbol_addr(ORU_RESET_ALL));
        return entry == nullptr ? ORU_LIB_LOAD_ERROR : entry(handle);
    }
    if ((reset_info->flags & ORU_RESET_FLAG_ONE_LAYER) != 0) {
        auto entry = reinterpret_cast<oru_reset_internal_fn>(get_symbol_addr(ORU_RESET));
        return entry == nullptr ? ORU_LIB_LOAD_ERROR : entry(handle, reset_info);
    }
    printf("Reset flags not set\n");
    return ORU_INVALID_PARAMETER;
}

const oru_interface_t *oru_get_interface(oruh_t handle, uint32_t interface_id)
{
    (void)handle;
    // The handle plays no part in the lookup, so the answer is the same for every handle, NULL
    // included.
    auto entry = reinterpret_cast<oru_get_interface_internal_fn>(get_symbol_addr(ORU_GET_INTERFACE));
    ORU_ENSURE(entry != nullptr, nullptr, "Failed to get oru interface internal\n");
    return entry(interface_id);
}
