// Low-power bookkeeping: a reference count of tightly-coupled-memory votes
// (one per job in hardware and per powered client core). The first vote asks
// the node-power service to keep the TCM on, the last one lets it go; in island
// mode the micro node-power client takes that role.
#include "kesu_driver.h"
#include "kesu_driver_services.h"

namespace {

// Counts votes for the TCM and turns the first and the last into power requests, through the gux
// client outside island mode and the tesk client inside it. The two node_vote flags in the driver
// context record which client holds a request, so that the devote and the island callback know
// what to release. Both handles have to be created before the first vote, and
// kesu_lpm_init_register_sleep_drv sets the starting mode that the callback then keeps current.
constexpr uint32_t kTcmOn = 2;
constexpr uint32_t kTcmOff = 0;
constexpr uint32_t kIslandType = 1;
constexpr uint32_t kIslandLatency = 150;
constexpr uint32_t kGuxClientType = 64;

uint32_t tcmVote = 0;
pthread_mutex_t tcmVoteLock = PTHREAD_MUTEX_INITIALIZER;
gux_client_handle kesu_sleep_gux_handle = 0;
tesk_client_handle kesu_sleep_tesk_handle = 0;

}  // namespace

void kesu_lpm_tcm_vote(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    pthread_mutex_lock(&tcmVoteLock);
    // With the count above zero a request is already standing, so only the counter moves.
    if (tcmVote > 0) {
        tcmVote++;
    } else {
        if (!ctx->islandMode) {
            if (ctx->sleep_tesk_node_vote) kesu_driver_log("Err: Vote TCM, invalid power mode");
            gux_issue_scalar_request(kesu_sleep_gux_handle, kTcmOn);
            ctx->sleep_gux_node_vote = 1;
        } else {
            if (ctx->sleep_gux_node_vote && ctx->sleep_tesk_node_vote)
                kesu_driver_log("Err: Vote TCM, invalid power mode");
            tesk_issueRequest(kesu_sleep_tesk_handle, kTcmOn);
            ctx->sleep_tesk_node_vote = 1;
        }
        tcmVote = 1;
    }
    pthread_mutex_unlock(&tcmVoteLock);
}

void kesu_lpm_tcm_devote(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    pthread_mutex_lock(&tcmVoteLock);
    // Guards the unsigned counter, which would wrap round if it went below zero.
    if (tcmVote == 0) {
        kesu_driver_log("Err: Devote TCM, vote is already 0");
    } else if (--tcmVote == 0) {
        // In island mode only the tesk request is dropped here; a gux request made before entering
        // stays until the callback for leaving finds the count at zero.
        if (ctx->islandMode && ctx->sleep_tesk_node_vote) {
            tesk_issueRequest(kesu_sleep_tesk_handle, kTcmOff);
            ctx->sleep_tesk_node_vote = 0;
        } else if (ctx->sleep_gux_node_vote) {
            gux_issue_scalar_request(kesu_sleep_gux_handle, kTcmOff);
            ctx->sleep_gux_node_vote = 0;
        }
    }
    pthread_mutex_unlock(&tcmVoteLock);
}

uint32_t kesu_lpm_tcm_vote_count(void)
{
    pthread_mutex_lock(&tcmVoteLock);
    const uint32_t n = tcmVote;
    pthread_mutex_unlock(&tcmVoteLock);
    return n;
}

kesu_sts_t kesu_lpm_init_register_gux(void)
{
    kesu_sleep_tesk_handle = tesk_initClientEx("/island/cpu/vdd", "KESU_TESK");
    if (kesu_sleep_tesk_handle == 0) {
        kesu_driver_log("Err: tesk hndl");
        return kesu_sts_failure;
    }
    kesu_sleep_gux_handle = gux_create_sync_client_ex("/core/cpu/tcm", "KESU_GUX", kGuxClientType);
    if (kesu_sleep_gux_handle == 0) {
        kesu_driver_log("Err: gux hndl");
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_lpm_init_register_sleep_drv(void)
{
    if (lullo_registerNotificationCallbackEx(kIslandType, kIslandLatency, kIslandLatency,
                                             kesu_lpm_island_notification_cb) != 1) {
        kesu_driver_log("Err: register sleep driver");
        return kesu_sts_failure;
    }
    kesu_driver_get_context()->islandMode = (uint8_t)(sarn_island_get_status() != 0);
    return kesu_sts_success;
}

int kesu_lpm_island_notification_cb(int state)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    if (state == 0) {  // entering island mode
        ctx->islandMode = 1;
        // The gux request is kept alongside, so the TCM is requested through both clients until
        // the last vote goes or island mode ends.
        if (ctx->sleep_gux_node_vote && kesu_sleep_tesk_handle != 0) {
            tesk_issueRequest(kesu_sleep_tesk_handle, kTcmOn);
            ctx->sleep_tesk_node_vote = 1;
        }
        return 0;
    }
    if (state == 1) {  // leaving island mode
        pthread_mutex_lock(&tcmVoteLock);
        ctx->islandMode = 0;
        if (ctx->sleep_tesk_node_vote) {
            // The gux request is made before the tesk one is dropped, so that the TCM stays
            // requested throughout while votes remain.
            if (tcmVote > 0 && !ctx->sleep_gux_node_vote) {
                gux_issue_scalar_request(kesu_sleep_gux_handle, kTcmOn);
                ctx->sleep_gux_node_vote = 1;
            }
            tesk_issueRequest(kesu_sleep_tesk_handle, kTcmOff);
            ctx->sleep_tesk_node_vote = 0;
        } else if (ctx->sleep_gux_node_vote && tcmVote == 0) {
            gux_issue_scalar_request(kesu_sleep_gux_handle, kTcmOff);
            ctx->sleep_gux_node_vote = 0;
        }
        pthread_mutex_unlock(&tcmVoteLock);
        return 0;
    }
    // Other states change nothing and go back as the return value.
    return state;
}
