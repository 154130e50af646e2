// The driver's core and driver-information queries for the online-configured
// HAL's tests (the fake driver does not answer them): scriptable answers.
#include "v6_fixture.h"

namespace hal_legacy::v6_test {

DriverQueries &driver_queries() {
    static DriverQueries q;
    return q;
}

}  // namespace hal_legacy::v6_test

using hal_legacy::v6_test::driver_queries;

kesu_sts_t kesu_get_driver_info(kesu_ptr, kesu_driver_info_t *info) {
    auto &q = driver_queries();
    q.driver_info_calls++;
    if (q.driver_info_status != kesu_sts_success) return q.driver_info_status;
    *info = kesu_driver_info_t{q.driver_flags, 0x10000, 0x10000};
    return kesu_sts_success;
}

kesu_sts_t kesu_get_core_count(kesu_ptr, uint32_t *count) {
    auto &q = driver_queries();
    *count = q.core_count;
    return q.core_count_status;
}

kesu_sts_t kesu_get_core_info(kesu_ptr, kesu_core_info_t *info) {
    auto &q = driver_queries();
    const uint32_t core = kesu_core_info_get(*info, KESU_CI_CORE_INDEX);
    kesu_core_info_set(info, KESU_CI_MAC_COUNT, q.mac[core & 1]);
    kesu_core_info_set(info, KESU_CI_SB_SIZE_KB, q.sb_kb[core & 1]);
    return kesu_sts_success;
}
