// Stubs of the platform services on the simulated platform: every request is
// accepted and nothing is switched.
#include "kesu_driver_services.h"

// The handle comes back null on success, so only the return value 0 tells a caller that it is
// attached. The other clock stubs ignore the handle they get, so a null one works with them.
int Clock_Attach(ClockHandle *handle, const char *)
{
    if (handle != nullptr) *handle = nullptr;
    return 0;
}
int Clock_EnableEx(ClockHandle, uint32_t) { return 0; }
int Clock_DisableEx(ClockHandle, uint32_t) { return 0; }
int Clock_Configure(ClockHandle, uint32_t, uint32_t) { return 0; }
int Clock_SetFrequencyEx(ClockHandle, uint32_t, uint32_t) { return 0; }
int Clock_GetId(ClockHandle, const char *, uint32_t *id)
{
    if (id != nullptr) *id = 1;
    return 0;
}
// Returns 0 without touching the output, so a caller that reads it after success sees whatever it
// put there before the call.
int Clock_GetFrequency(ClockHandle, uint32_t, uint32_t *) { return 0; }
int Clock_MeasureFrequencyEx(ClockHandle, uint32_t, uint32_t *) { return 0; }
int Clock_IsEnabled(ClockHandle, uint32_t, uint32_t *enabled)
{
    if (enabled != nullptr) *enabled = 1;
    return 0;
}

// Each registration gets the same id, so the id cannot tell two registered clients apart on this
// platform.
uint32_t KOLT_Register_Ext(const KOLT_RegisterParam *) { return 5; }
int KOLT_Deregister_Ext(uint32_t) { return 0; }
int KOLT_Request_Ext(uint32_t, const KOLT_Request *) { return 0; }
int KOLT_Release_Ext(uint32_t, KOLT_ResourceType) { return 0; }
int KOLT_SetParameter(uint32_t, uint32_t, uint32_t) { return 0; }

// Handles are a constant 1 with nothing behind them, so creating and destroying need not be paired
// here.
gux_client_handle gux_create_sync_client_ex(const char *, const char *, uint32_t) { return 1; }
void gux_issue_scalar_request(gux_client_handle, uint32_t) {}
void gux_destroy_client(gux_client_handle) {}

tesk_client_handle tesk_initClientEx(const char *, const char *) { return 1; }
void tesk_issueRequest(tesk_client_handle, uint32_t) {}
void tesk_destroyClient(tesk_client_handle) {}

int lullo_registerNotificationCallbackEx(uint32_t, uint32_t, uint32_t, lullo_notification_cb_t) { return 1; }
