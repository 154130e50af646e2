// Platform services the driver calls: clock driver, power manager (KOLT), node
// power (gux), micro node power (tesk) and sleep notification (lullo). On the
// simulated platform they are in-program stubs that accept every request, so
// the driver's bookkeeping runs as on a device while nothing is switched.
#pragma once

#include <cstdint>

// ---- Clock driver ----
typedef void *ClockHandle;
int Clock_Attach(ClockHandle *handle, const char *client_name);
int Clock_EnableEx(ClockHandle handle, uint32_t id);
int Clock_DisableEx(ClockHandle handle, uint32_t id);
int Clock_Configure(ClockHandle handle, uint32_t id, uint32_t config);
int Clock_SetFrequencyEx(ClockHandle handle, uint32_t id, uint32_t hz);
// Writes id 1 for every name.
int Clock_GetId(ClockHandle handle, const char *name, uint32_t *id);
// Writes no frequency.
int Clock_GetFrequency(ClockHandle handle, uint32_t id, uint32_t *hz);
int Clock_MeasureFrequencyEx(ClockHandle handle, uint32_t id, uint32_t *hz);
// Writes 1 (enabled).
int Clock_IsEnabled(ClockHandle handle, uint32_t id, uint32_t *enabled);

// ---- Power manager ----
typedef enum KOLT_ResourceType {
    KOLT_RESOURCE_CORE_CLOCK = 0,
    KOLT_RESOURCE_DDR_BW = 1,
} KOLT_ResourceType;

typedef struct KOLT_RegisterParam {
    const char *client_name;
    uint32_t core_id;
    uint32_t resource_id;
} KOLT_RegisterParam;

typedef struct KOLT_Request {
    KOLT_ResourceType type;
    uint32_t value;          // clock in Hz, or bandwidth in bytes per second
    uint32_t usage_percent;  // bandwidth requests
} KOLT_Request;

// A client id (5), never 0.
uint32_t KOLT_Register_Ext(const KOLT_RegisterParam *param);
int KOLT_Deregister_Ext(uint32_t client);
int KOLT_Request_Ext(uint32_t client, const KOLT_Request *request);
int KOLT_Release_Ext(uint32_t client, KOLT_ResourceType type);
int KOLT_SetParameter(uint32_t client, uint32_t param, uint32_t value);

// ---- Node power and micro node power ----
typedef uintptr_t gux_client_handle;
gux_client_handle gux_create_sync_client_ex(const char *resource, const char *name, uint32_t client_type);
void gux_issue_scalar_request(gux_client_handle handle, uint32_t value);
void gux_destroy_client(gux_client_handle handle);

typedef uintptr_t tesk_client_handle;
tesk_client_handle tesk_initClientEx(const char *resource, const char *name);
void tesk_issueRequest(tesk_client_handle handle, uint32_t value);
void tesk_destroyClient(tesk_client_handle handle);

// ---- Sleep notification ----
typedef int (*lullo_notification_cb_t)(int state);
// 1 when registered; the callback is never called on this platform.
int lullo_registerNotificationCallbackEx(uint32_t island_type, uint32_t enter_latency, uint32_t exit_latency,
                                         lullo_notification_cb_t cb);
