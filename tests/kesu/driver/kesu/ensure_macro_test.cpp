// The driver's and the client library's check-and-return macros: a holding
// condition passes through without printing or evaluating the message; a
// failing one prints its one line (the client library's with a newline added,
// the driver's with a newline unless the text ends with one) and returns the
// code from the calling function.
#include <gtest/gtest.h>

#include <string>

#include "kesu_client_internal.h"
#include "kesu_driver.h"

namespace {

int g_ensure_message_arguments_read = 0;

unsigned ensure_counted(unsigned v)
{
    ++g_ensure_message_arguments_read;
    return v;
}

kesu_sts_t client_checked(unsigned value)
{
    KESU_CLIENT_ENSURE(value < 100, kesu_sts_invalid_value, "value %u too large", ensure_counted(value));
    KESU_CLIENT_ENSURE(value != 7, kesu_sts_failure, "Invalid translate mode: %u \n\n", value);
    return kesu_sts_success;
}

kesu_sts_t driver_checked(unsigned value)
{
    KESU_DRIVER_ENSURE(value < 100, kesu_sts_invalid_value, "Err: value[%u]too large", ensure_counted(value));
    KESU_DRIVER_ENSURE(value != 7, kesu_sts_failure, "Err: Invalid lutId: [%u]\n", value);
    return kesu_sts_success;
}

TEST(KesuEnsure, PrintsTheLineAndReturnsTheCodeOnlyWhenTheConditionFails)
{
    struct Case {
        const char *what;
        kesu_sts_t (*check)(unsigned);
        unsigned value;
        kesu_sts_t result;
        const char *line;
        int arguments_read;
    };
    const Case cases[] = {
        {"client, holds", client_checked, 3, kesu_sts_success, "", 0},
        {"client, newline added", client_checked, 100, kesu_sts_invalid_value, "value 100 too large\n", 1},
        {"client, text's own newlines kept", client_checked, 7, kesu_sts_failure, "Invalid translate mode: 7 \n\n\n",
         0},
        {"driver, holds", driver_checked, 3, kesu_sts_success, "", 0},
        {"driver, newline added", driver_checked, 100, kesu_sts_invalid_value, "Err: value[100]too large\n", 1},
        {"driver, text ends with newline", driver_checked, 7, kesu_sts_failure, "Err: Invalid lutId: [7]\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_ensure_message_arguments_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.check(c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line));
        EXPECT_EQ(g_ensure_message_arguments_read, c.arguments_read);
    }
}

}  // namespace
