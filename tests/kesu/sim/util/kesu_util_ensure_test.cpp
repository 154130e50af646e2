// KESU_UTIL_ENSURE: a holding condition passes through without printing or
// evaluating the message; a failing one prints the utility's error line (the
// function name and the line number it is given, then the text) once and
// returns the code from the calling function.
#include <gtest/gtest.h>

#include <string>

#include "kesu_util.h"
#include "kesu_util_log.h"

namespace {

int g_util_message_arguments_read = 0;

unsigned util_counted(unsigned v)
{
    ++g_util_message_arguments_read;
    return v;
}

u32 util_checked(unsigned value)
{
    KESU_UTIL_ENSURE(value < 100, KESU_UTIL_BAD_SIZE, "util_checked", 520, "value %u is too large \n\n",
                     util_counted(value));
    KESU_UTIL_ENSURE(value != 7, 0u, "util_checked", 65, "seven is refused\n");
    return value;
}

TEST(KesuUtilEnsure, PrintsTheErrorLineAndReturnsTheCodeOnlyWhenTheConditionFails)
{
    struct Case {
        unsigned value;
        u32 result;
        const char *line;
        int arguments_read;
    };
    const Case cases[] = {
        {3, 3, "", 0},
        {100, KESU_UTIL_BAD_SIZE, "ZUDE: ERROR: util_checked:520 value 100 is too large \n\n", 1},
        {7, 0, "ZUDE: ERROR: util_checked:65 seven is refused\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        g_util_message_arguments_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(util_checked(c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line));
        EXPECT_EQ(g_util_message_arguments_read, c.arguments_read);
    }
}

}  // namespace
