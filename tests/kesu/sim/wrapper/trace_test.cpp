/*
 * Checks the trace output by capturing standard output and comparing whole lines, then pins the
 * numeric values of the wrapper interface's enumerations. A line prints when the trace level is at
 * least the line's own level, and its prefix comes from a table indexed by that level.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <string>

#include "Kesu_Trace.h"
#include "Kesu_WrapperAPI.h"

namespace {

std::string captureTrace(int32_t traceLevel, int32_t lineLevel, const std::string &text) {
    testing::internal::CaptureStdout();
    kesuTrace(traceLevel, lineLevel, "hwJobCbFunc", 321, text);
    return testing::internal::GetCapturedStdout();
}

TEST(KesuTrace, PrefixTableByLevel) {
    const char *expected[] = {"", "Fatal Error: ", "Error: ", "Warning: ", "Info: ", "Debug Info: "};
    // The table and the lookup function must agree on each level; outside the range the function
    // returns an empty string.
    for (int32_t level = 0; level < KESU_TRACE_LEVEL_COUNT; ++level) {
        EXPECT_STREQ(debugStringMap[level], expected[level]) << level;
        EXPECT_STREQ(kesuTracePrefix(level), expected[level]) << level;
    }
    EXPECT_STREQ(kesuTracePrefix(-1), "");
    EXPECT_STREQ(kesuTracePrefix(6), "");
}

TEST(KesuTrace, LinePrintsOnlyWhenTraceLevelReachesIt) {
    EXPECT_EQ(captureTrace(4, KESU_TRACE_INFO, "<KESU6_HW> x"), "Info: hwJobCbFunc: [321]: <KESU6_HW> x\n");
    EXPECT_EQ(captureTrace(5, KESU_TRACE_INFO, "y"), "Info: hwJobCbFunc: [321]: y\n");
    EXPECT_EQ(captureTrace(3, KESU_TRACE_INFO, "z"), "");
    // Trace level 0 silences even fatal lines.
    EXPECT_EQ(captureTrace(0, KESU_TRACE_FATAL, "z"), "");
}

TEST(KesuTrace, RegisterAccessLineHasEmptyPrefix) {
    // A line of level 0 passes at trace level 0, so register traces do not depend on the level.
    EXPECT_EQ(captureTrace(0, KESU_TRACE_NONE, "<KESU6_HW> READ RegAddr 0x4000, value 0x1"),
              "hwJobCbFunc: [321]: <KESU6_HW> READ RegAddr 0x4000, value 0x1\n");
}

TEST(KesuTrace, StreamLineKeepsNumberFormatLocal) {
    testing::internal::CaptureStdout();
    { Kesu_TraceLine(5, KESU_TRACE_DEBUG, "regWrite", 7) << "v=0x" << std::hex << 255u; }
    { Kesu_TraceLine(5, KESU_TRACE_DEBUG, "regWrite", 8) << "w=" << 255u; }
    { Kesu_TraceLine(4, KESU_TRACE_DEBUG, "regWrite", 9) << "hidden"; }
    // The second line shows 255 in decimal, so std::hex from the first did not leak into it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Debug Info: regWrite: [7]: v=0xff\nDebug Info: regWrite: [8]: w=255\n");
}

TEST(KesuWrapperApi, EnumerationValues) {
    EXPECT_EQ(MILLISEC, 1);
    EXPECT_EQ(MICROSEC, 2);
    EXPECT_EQ(NANOSEC, 3);
    EXPECT_EQ(PICOSEC, 4);
    EXPECT_EQ(STAT_ERROR, -1);
    EXPECT_EQ(STAT_SUCCESS, 0);
    EXPECT_EQ(STAT_MEM_ACCESS_ERROR, 6);
    EXPECT_EQ(STAT_CORE_RESET, 10);
}

} // namespace
