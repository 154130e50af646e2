// Segment list, merging and the result printout with its fixed comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "postprocess_fixture.h"

using namespace pp_test;

namespace {

// Returns void because ASSERT needs it. A refused segment ends the filling but not the calling
// test, so inputs must have a start of at least 0 and an end after it.
void fill(speech_segment_list_t* list, const std::vector<speech_segment_t>& segs) {
    for (const speech_segment_t& s : segs) ASSERT_EQ(speech_segment_list_add(list, s.start_ms, s.end_ms), 0);
}

}  // namespace

TEST(SegmentList, GrowsAndRefusesEmptyOrNegativeSegments) {
    speech_segment_list_t list{nullptr, 0, 0};
    // Starting with room for one item makes the additions below go through repeated growth.
    ASSERT_EQ(speech_segment_list_init(&list, 1), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(speech_segment_list_add(&list, i * 10, i * 10 + 5), 0);
    EXPECT_EQ(list.count, 100);
    // Matches doubling from 1: 64 is too small for 100 items, and the next step is 128.
    EXPECT_EQ(list.capacity, 128);
    // Reads back every item, since growth must carry over those added before it.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(list.items[i].start_ms, i * 10);
        EXPECT_EQ(list.items[i].end_ms, i * 10 + 5);
    }

    ::testing::internal::CaptureStderr();
    // The three refusals in turn: start equal to end (an empty segment), start after end, and a
    // negative start.
    EXPECT_EQ(speech_segment_list_add(&list, 500, 500), -1);
    EXPECT_EQ(speech_segment_list_add(&list, 600, 500), -1);
    EXPECT_EQ(speech_segment_list_add(&list, -10, 500), -1);
    EXPECT_EQ(speech_segment_list_add(nullptr, 0, 10), -1);
    speech_segment_list_t other{nullptr, 0, 0};
    // A capacity of zero is refused at initialization, although a freed list, whose capacity is
    // also zero, may be added to later.
    EXPECT_EQ(speech_segment_list_init(&other, 0), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Add speech segment: invalid parameters (start=600, end=500)"), std::string::npos);
    EXPECT_NE(err.find("[ERROR] Speech segment list initialization: invalid parameters"), std::string::npos);
    // Refused additions leave the count as it was.
    EXPECT_EQ(list.count, 100);

    speech_segment_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    // A freed list grows again instead of writing past an empty array.
    EXPECT_EQ(speech_segment_list_add(&list, 0, 10), 0);
    EXPECT_EQ(list.count, 1);
    // Releases the array made by the addition after the first free; the call after it shows that a
    // null list is accepted.
    speech_segment_list_free(&list);
    speech_segment_list_free(nullptr);
}

TEST(SegmentMerge, MergesGapsUpToTheThreshold) {
    struct Case {
        const char* what;
        std::vector<speech_segment_t> in;
        std::vector<speech_segment_t> out;
    };
    // In the chain, [0,100] takes [150,200] (gap 50) and then [300,400] (gap 300 - 200 = 100),
    // while 600 - 400 = 200 keeps the last one apart. In the contained case the gap is 100 - 5000,
    // below the threshold, and the larger end, 5000, is kept.
    const Case cases[] = {
        {"gap of exactly 100 ms merges", {{1000, 2000}, {2100, 3000}}, {{1000, 3000}}},
        {"gap of 101 ms stays apart", {{1000, 2000}, {2101, 3000}}, {{1000, 2000}, {2101, 3000}}},
        {"chains merge through the merged end", {{0, 100}, {150, 200}, {300, 400}, {600, 700}},
         {{0, 400}, {600, 700}}},
        {"touching segments merge", {{0, 100}, {100, 200}}, {{0, 200}}},
        {"a contained segment does not shorten its neighbour", {{0, 5000}, {100, 200}}, {{0, 5000}}},
        {"one segment is left alone", {{10, 20}}, {{10, 20}}},
        {"no segments", {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        OwnedList segs;
        fill(&segs.list, k.in);
        ::testing::internal::CaptureStdout();
        // The return value is the number of segments left after merging.
        EXPECT_EQ(merge_nearby_segments(&segs.list, 100), static_cast<int>(k.out.size()));
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(segments_of(segs.list), k.out);
        // Fewer than two segments print nothing. From two on there is output even when nothing
        // merges, as in the 101 ms case.
        EXPECT_EQ(log.empty(), k.in.size() < 2) << log;
    }
    ::testing::internal::CaptureStdout();
    OwnedList segs;
    fill(&segs.list, {{1000, 2000}, {2100, 3000}});
    merge_nearby_segments(&segs.list, 100);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log,
              "🔄 合并相近语音段 (阈值: 100ms):\n"
              "  合并段: [1000,2000] + [2100,3000] -> [1000,3000] (间隔100ms)\n"
              "  过滤合并后段: 1 个 (原来2个)\n");
    // A null list counts as having no segments, so the result is 0 and not an error code.
    EXPECT_EQ(merge_nearby_segments(nullptr, 100), 0);
}

TEST(SegmentPrintout, WritesTheListAndItsComparison) {
    const std::string path = scratch_name(".txt");
    OwnedList segs;
    fill(&segs.list, {{780, 4470}});
    ::testing::internal::CaptureStdout();
    speech_segment_list_print(&segs.list, path.c_str());
    std::string log = ::testing::internal::GetCapturedStdout();
    // With a file given, the console gets this one line and the list itself goes to the file.
    EXPECT_EQ(log, "[INFO] Results written to file: " + path + "\n");
    EXPECT_EQ(read_file(path),
              "=== VAD后处理结果 ===\n"
              "检测到语音段: 1 个\n"
              "    段1: 780ms - 4470ms (时长: 3690ms)\n"
              "\n=== 与Python基准对比 ===\n"
              "期望结果: 1个语音段 [780ms, 4470ms]\n"
              "实际结果: 1个语音段 [780ms, 4470ms]\n"
              "开始时间差异: 0ms\n"
              "结束时间差异: 0ms\n"
              "[INFO] Accuracy verification passed\n");
    remove(path.c_str());
}

TEST(SegmentPrintout, ComparesWithTheFixedExpectation) {
    struct Case {
        std::vector<speech_segment_t> segs;
        std::string verdict;
    };
    const std::string pass = "[INFO] Accuracy verification passed\n";
    const std::string fail = "[ERROR] Accuracy verification failed\n";
    // The start may differ from 780 by up to 10 ms and the end from 4470 by up to 20 ms, limits
    // included: 770 and 790 pass, 769 and 791 fail; 4450 and 4490 pass, 4449 and 4491 fail. Any
    // count other than one fails before times are compared.
    const Case cases[] = {
        {{{775, 4480}}, pass},
        {{{770, 4450}}, pass},
        {{{790, 4490}}, pass},
        {{{769, 4470}}, fail},
        {{{791, 4470}}, fail},
        {{{780, 4449}}, fail},
        {{{780, 4491}}, fail},
        {{{780, 1000}, {2000, 4470}}, "实际结果: 2个语音段\n[ERROR] Segment count mismatch\n"},
        {{}, "实际结果: 0个语音段\n[ERROR] Segment count mismatch\n"},
    };
    for (const Case& k : cases) {
        // Packs both times into one number to identify the case: 775 and 4480 show as 7754480, an
        // empty list as -1.
        SCOPED_TRACE(k.segs.empty() ? -1 : k.segs[0].start_ms * 10000 + k.segs[0].end_ms);
        const std::string path = scratch_name(".txt");
        OwnedList segs;
        fill(&segs.list, k.segs);
        ::testing::internal::CaptureStdout();
        speech_segment_list_print(&segs.list, path.c_str());
        ::testing::internal::GetCapturedStdout();
        const std::string text = read_file(path);
        // Guards the subtraction below, which would wrap round if the text were shorter than the
        // verdict.
        ASSERT_GE(text.size(), k.verdict.size());
        EXPECT_EQ(text.substr(text.size() - k.verdict.size()), k.verdict) << text;
        // Differences are printed only for a single segment, as actual minus expected: [775, 4480]
        // gives -5ms and 10ms.
        if (k.segs.size() == 1) {
            const std::string diffs = "开始时间差异: " + std::to_string(k.segs[0].start_ms - 780) + "ms\n结束时间差异: " +
                                      std::to_string(k.segs[0].end_ms - 4470) + "ms\n";
            EXPECT_NE(text.find(diffs), std::string::npos) << text;
        }
        if (k.segs.empty()) {
            EXPECT_NE(text.find("未检测到语音段\n"), std::string::npos);
        }
        remove(path.c_str());
    }
}

TEST(SegmentPrintout, FallsBackToStandardOutput) {
    OwnedList segs;
    fill(&segs.list, {{100, 200}});
    ::testing::internal::CaptureStdout();
    speech_segment_list_print(&segs.list, nullptr);
    std::string log = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.rfind("=== VAD后处理结果 ===\n", 0), 0u);
    EXPECT_NE(log.find("    段1: 100ms - 200ms (时长: 100ms)\n"), std::string::npos);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(speech_segment_list_print(&segs.list, "pp_no_such_folder/out.txt"), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err,
              "Error: pp_no_such_folder/out.txt is not written by this run: no file can be made beside it (No such "
              "file or directory); no file of that name is left\n[ERROR] Cannot open output file: "
              "pp_no_such_folder/out.txt\n");
    // The list still reaches the console when the file cannot be opened. [100, 200] is far from
    // the fixed expectation, hence the failed verdict.
    EXPECT_NE(log.find("[ERROR] Accuracy verification failed\n"), std::string::npos);
    EXPECT_EQ(log.find("Results written to file"), std::string::npos);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(speech_segment_list_print(nullptr, nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Print speech segment list: invalid parameters\n");
}

// A result file that cannot be opened or written is a failure the caller
// sees (the list still reaches the console when the file does not open), with
// the line of the file (what is at its path is not from this run) and the
// list's own; a written file, or the console itself, is success.
TEST(SegmentPrintout, ReportsAFileThatCannotBeWritten) {
    OwnedList segs;
    fill(&segs.list, {{780, 4470}});
    struct Case {
        const char* path;
        int result;
        const char* file_line;  // start of the file's line, NULL: none
        const char* error;      // the list's line, NULL: none
    };
    // Declared before the table, which keeps a pointer into this string.
    const std::string good = scratch_name(".txt");
    const Case cases[] = {
        {good.c_str(), 0, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr},
        {"/", -1, "Error: / is not written by this run: a folder of that name is in its place",
         "[ERROR] Cannot open output file: /\n"},
        // no space left at the flush
        {"/dev/full", -1,
         "Error: /dev/full is not written by this run: not every byte reached the file (No space left on device)",
         "[ERROR] Cannot write output file: /dev/full\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "(console)" : c.path);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = speech_segment_list_print(&segs.list, c.path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.result);
        if (c.error == nullptr) {
            EXPECT_EQ(err, "");
        } else {
            // Only the start of the first line is compared, as the table leaves out how some of
            // these lines end.
            EXPECT_EQ(err.rfind(c.file_line, 0), 0u) << err;
            // Exactly two lines are allowed: the file's line, then the list's own, which is
            // compared whole below.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
            EXPECT_EQ(err.substr(err.find('\n') + 1), c.error) << err;
            EXPECT_EQ(out.find("Results written to file"), std::string::npos) << out;
        }
    }
    // Only the test's own file is removed; the other paths name the root folder and a device.
    remove(good.c_str());
}
