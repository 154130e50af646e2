// The HAL's check-and-return macro: a holding condition passes through without
// printing or evaluating the message; a failing one prints its one error line
// through the HAL's console (the "ERR " prefix unless the text carries it, a
// line feed unless the text ends with one) and returns the code from the
// calling function.
#include <gtest/gtest.h>

#include <string>

#include "kesu_hal_log.h"

namespace {

int g_message_arguments_read = 0;

unsigned counted(unsigned v) {
    ++g_message_arguments_read;
    return v;
}

int checked(unsigned value) {
    KESU_HAL_ENSURE(value < 100, 3, "value %u too large", counted(value));
    KESU_HAL_ENSURE(value != 7, 1, "ERR seven refused [%u]\n", value);
    KESU_HAL_ENSURE(value != 8, 5, "Invalid pointer error");
    KESU_HAL_ENSURE(value != 9, 6, "layer %u: nodes %u of %u\n\n", value, counted(value), 2u);
    return 0;
}

// The condition is evaluated once and left to right, even when it holds.
int g_condition_terms_read = 0;

bool term(bool v) {
    ++g_condition_terms_read;
    return v;
}

int short_circuit(bool first, bool second) {
    KESU_HAL_ENSURE(term(first) && term(second), 4, "terms %d %d", (int)first, (int)second);
    return 0;
}

TEST(KesuHalEnsure, PrintsTheLineAndReturnsTheCodeOnlyWhenTheConditionFails) {
    struct Case {
        const char *what;
        unsigned value;
        int result;
        const char *line;
        int arguments_read;
    };
    const Case cases[] = {
        {"holds", 3, 0, "", 0},
        {"prefix and line feed added", 100, 3, "ERR value 100 too large\n", 1},
        {"text's own prefix and line feed kept", 7, 1, "ERR seven refused [7]\n", 0},
        {"text without arguments", 8, 5, "ERR Invalid pointer error\n", 0},
        {"text's own empty line kept", 9, 6, "ERR layer 9: nodes 9 of 2\n\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_message_arguments_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(checked(c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line));
        EXPECT_EQ(g_message_arguments_read, c.arguments_read);
    }
}

TEST(KesuHalEnsure, EvaluatesTheConditionOnceInItsOwnOrder) {
    struct Case {
        bool first, second;
        int result;
        int terms_read;
        const char *line;
    };
    const Case cases[] = {
        {true, true, 0, 2, ""},
        {true, false, 4, 2, "ERR terms 1 0\n"},
        {false, true, 4, 1, "ERR terms 0 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << c.second);
        g_condition_terms_read = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(short_circuit(c.first, c.second), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line));
        EXPECT_EQ(g_condition_terms_read, c.terms_read);
    }
}

}  // namespace
