// Driver messages from several threads at once: every line comes out whole.
#include <set>
#include <sstream>
#include <thread>

#include "driver_test_util.h"

// Four threads log 400 numbered lines each into captured stdout; after the join the text is split
// at newlines, and both the number of lines and the shape of each are checked.
TEST(DriverThreads, LogLinesOfThreadsNeverMerge)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) kesu_driver_log("Err: thread[%d]line[%d]", t, i);
        });
    }
    for (std::thread &th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    int lines = 0;
    int bad = 0;
    std::string first_bad;
    while (std::getline(in, line)) {
        lines++;
        int t = -1, i = -1;
        char tail = 0;
        // The trailing %c makes merged lines fail: a whole line converts 2 items, one with text
        // after the last bracket 3, a torn one fewer.
        if (sscanf(line.c_str(), "Err: thread[%d]line[%d]%c", &t, &i, &tail) != 2) {
            if (bad++ == 0) first_bad = line;
        }
    }
    EXPECT_EQ(kThreads * kLines, lines);
    EXPECT_EQ(0, bad) << "first merged line: " << first_bad;
}
