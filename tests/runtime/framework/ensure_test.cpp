// ORU_ENSURE: a holding condition passes through without printing or
// evaluating the message; a failing one prints the line once and returns the
// code from the calling function.
#include <gtest/gtest.h>

#include <string>

#include "oru_log.h"
#include "oru_result.h"

namespace {

int g_message_arguments_read = 0;

int counted(int v)
{
    ++g_message_arguments_read;
    return v;
}

ORU_RESULT checked(int value)
{
    ORU_ENSURE(value >= 0, ORU_INVALID_PARAMETER, "value %d is negative\n", counted(value));
    ORU_ENSURE(value != 7, ORU_FAIL, "seven is refused\n");
    return ORU_SUCCESS;
}

TEST(OruEnsure, PrintsTheLineAndReturnsTheCodeOnlyWhenTheConditionFails)
{
    struct Case {
        int value;
        ORU_RESULT result;
        const char *line;
        int arguments_read;
    };
    const Case cases[] = {
        {3, ORU_SUCCESS, "", 0},
        {-2, ORU_INVALID_PARAMETER, "value -2 is negative\n", 1},
        {7, ORU_FAIL, "seven is refused\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        g_message_arguments_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(checked(c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line));
        EXPECT_EQ(g_message_arguments_read, c.arguments_read);
    }
}

}  // namespace
