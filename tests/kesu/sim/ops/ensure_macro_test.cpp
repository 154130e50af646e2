// KESU_OP_ENSURE: a holding condition passes through without printing or
// evaluating the message; a failing one prints the operator's error line (the
// function name, the source line of the check, the text) once and returns the
// code from the calling function.
#include <gtest/gtest.h>

#include <string>

#include "kesu_ops_log.h"
#include "kesu_result.h"

namespace {

int g_op_message_arguments_read = 0;

int op_counted(int v)
{
    ++g_op_message_arguments_read;
    return v;
}

// The first check stands three lines below this one, the second right after it.
constexpr int kFirstCheckLine = __LINE__ + 3;
Kesu_RESULT op_checked(int value)
{
    KESU_OP_ENSURE(value >= 0, KESU_UNSUPPORTED_PARAMETER, "op_checked", "value %d is negative\n", op_counted(value));
    KESU_OP_ENSURE(value != 7, KESU_HW_SPEC_VIOLATION, "op_checked", "seven is refused\n");
    return KESU_SUCCESS;
}

TEST(KesuOpEnsure, PrintsTheErrorLineAndReturnsTheCodeOnlyWhenTheConditionFails)
{
    struct Case {
        int value;
        Kesu_RESULT result;
        std::string line;
        int arguments_read;
    };
    const std::string at = "ZUDE: ERROR: op_checked:";
    const Case cases[] = {
        {3, KESU_SUCCESS, "", 0},
        {-2, KESU_UNSUPPORTED_PARAMETER, at + std::to_string(kFirstCheckLine) + " value -2 is negative\n", 1},
        {7, KESU_HW_SPEC_VIOLATION, at + std::to_string(kFirstCheckLine + 1) + " seven is refused\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        g_op_message_arguments_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(op_checked(c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(g_op_message_arguments_read, c.arguments_read);
    }
}

}  // namespace
