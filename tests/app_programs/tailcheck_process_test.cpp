// tailcheck run as a process from the root of a temporary project layout: the
// bundled stored encoder output, made-up outputs with other segment counts,
// and inputs it cannot use.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

constexpr int kFrames = 644;
constexpr int kDims = 248;

// A stored encoder output whose frames inside the ranges are clear speech
// (speech logit 5, silence logit 0) and all others clear silence.
void write_stored_output(const fs::path& path, const std::vector<std::pair<int, int>>& speech)
{
    std::vector<float> data(static_cast<size_t>(kFrames) * kDims, 0.0f);
    for (int t = 0; t < kFrames; ++t) {
        bool is_speech = false;
        for (const auto& r : speech) {
            is_speech = is_speech || (t >= r.first && t < r.second);
        }
        data[static_cast<size_t>(t) * kDims] = is_speech ? 0.0f : 5.0f;
        data[static_cast<size_t>(t) * kDims + 1] = is_speech ? 5.0f : 0.0f;
    }
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), sizeof(float), data.size(), f), data.size());
    fclose(f);
}

// The segments of the summary lines "  段N: Sms - Ems (时长: Dms)".
std::vector<std::pair<int, int>> summary_segments(const std::string& out)
{
    std::vector<std::pair<int, int>> segments;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int number = 0, start = 0, stop = 0, length = 0;
        if (sscanf(line.c_str(), "  段%d: %dms - %dms (时长: %dms)", &number, &start, &stop, &length) == 4) {
            EXPECT_EQ(number, static_cast<int>(segments.size()) + 1);
            EXPECT_EQ(length, stop - start);
            segments.emplace_back(start, stop);
        }
    }
    return segments;
}

class TailcheckProcess : public ::testing::Test {
protected:
    ProjectLayout layout_;
    fs::path output_file() const { return layout_.root() / "build/postprocess_test_output.txt"; }
};

TEST_F(TailcheckProcess, BundledOutputGivesTheExpectedSegment)
{
    ASSERT_TRUE(layout_.copy_from_project("python/ref_result/sa1_oru_encoder_output.raw"));
    const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {}, layout_.root());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("[INFO] Starting VAD post-processing module test\n"
                                  "=====================================\n"
                                  "输入NPZ文件: python/ref_result/sa1_oru_encoder_output.npz\n\n"
                                  "配置参数:\n"
                                  "  speech_noise_thres: 0.6\n"
                                  "  speech_2_noise_ratio: 1.0\n"
                                  "  frame_duration_ms: 10\n"
                                  "  window_size: 20帧 (200ms)\n"
                                  "  静音->语音阈值: 15帧 (150ms)\n"
                                  "  语音->静音阈值: 15帧 (150ms)\n"
                                  "  开始点延迟: 40帧 (400ms)\n"
                                  "  结束点前瞻: 10帧 (100ms)\n"
                                  "  最大结束静音: 65帧 (650ms)\n"
                                  "  输出文件: build/postprocess_test_output.txt\n\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "python/ref_result/sa1_oru_encoder_output.raw")) << "read as its raw twin";
    EXPECT_TRUE(contains(r.out, "\n[INFO] Post-processing test completed successfully!\n"
                                "============================\n"
                                "最终结果摘要:\n"
                                "  检测到 1 个语音段\n"
                                "  段1: 780ms - 4470ms (时长: 3690ms)\n"
                                "\n基准对比:\n"
                                "  期望: 1个语音段 [780ms, 4470ms]\n"
                                "  实际: 1个语音段 [780ms, 4470ms]\n"
                                "  差异: 开始+0ms, 结束+0ms\n"
                                "[INFO] Accuracy verification passed!\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\n测试程序结束\n"));
    EXPECT_TRUE(contains(prog_test::read_text(output_file()), "780"));
    // The same file named by an argument ending in ".npz".
    fs::copy_file(layout_.root() / "python/ref_result/sa1_oru_encoder_output.raw", layout_.root() / "copy.raw");
    const prog_test::RunResult a = layout_.run(TAILCHECK_BIN, {"copy.npz", "ignored"}, layout_.root());
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_TRUE(contains(a.out, "  段1: 780ms - 4470ms (时长: 3690ms)\n"));
}

// A count other than one, or a segment outside the tolerances, is reported;
// the exit status stays the post-processing's 0.
TEST_F(TailcheckProcess, OtherSegmentsAreReportedNotFailed)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> speech;
        size_t count;
    };
    const std::vector<Case> cases = {
        {"two segments", {{100, 200}, {400, 500}}, 2},
        {"no speech", {}, 0},
        {"one segment far off", {{300, 360}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_stored_output(layout_.root() / "variant.raw", c.speech);
        fs::remove(output_file());
        const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {"variant.npz"}, layout_.root());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "  检测到 " + std::to_string(c.count) + " 个语音段\n")) << r.out;
        const std::vector<std::pair<int, int>> segments = summary_segments(r.out);
        ASSERT_EQ(segments.size(), c.count);
        if (c.count != 1) {
            EXPECT_TRUE(contains(r.out, "[ERROR] Segment count mismatch (expected: 1, actual: " +
                                            std::to_string(c.count) + ")\n"));
            EXPECT_FALSE(contains(r.out, "  实际: "));
        } else {
            char diff[96];
            snprintf(diff, sizeof(diff), "  差异: 开始%+dms, 结束%+dms\n", segments[0].first - 780,
                     segments[0].second - 4470);
            EXPECT_TRUE(contains(r.out, diff)) << r.out;
            EXPECT_TRUE(contains(r.out, "  ⚠️  精度超出预期范围\n"));
            EXPECT_FALSE(contains(r.out, "Accuracy verification passed"));
        }
        for (size_t i = 1; i < segments.size(); ++i) {
            EXPECT_GT(segments[i].first, segments[i - 1].second);
        }
        EXPECT_TRUE(fs::exists(output_file()));
        EXPECT_TRUE(r.out.ends_with("\n测试程序结束\n"));
    }
}

// One segment at and just past the tolerance bounds. With clear speech from
// frame a to frame b (exclusive) the fixed configuration gives the segment
// [(a - 26) x 10 ms, (b + 23) x 10 ms]: frames are 10 ms, so the bounds are
// checked in steps of 10 ms.
TEST_F(TailcheckProcess, ToleranceBoundsOfTheSingleSegment)
{
    struct Case {
        int a, b;
        const char* segment;
        const char* diff;
        bool passes;
    };
    const Case cases[] = {
        {104, 424, "[780ms, 4470ms]", "开始+0ms, 结束+0ms", true},
        {103, 422, "[770ms, 4450ms]", "开始-10ms, 结束-20ms", true},
        {105, 426, "[790ms, 4490ms]", "开始+10ms, 结束+20ms", true},
        {102, 424, "[760ms, 4470ms]", "开始-20ms, 结束+0ms", false},
        {106, 424, "[800ms, 4470ms]", "开始+20ms, 结束+0ms", false},
        {104, 421, "[780ms, 4440ms]", "开始+0ms, 结束-30ms", false},
        {104, 427, "[780ms, 4500ms]", "开始+0ms, 结束+30ms", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        write_stored_output(layout_.root() / "bounds.raw", {{c.a, c.b}});
        const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {"bounds.npz"}, layout_.root());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("  实际: 1个语音段 ") + c.segment + "\n  差异: " + c.diff + "\n" +
                                        (c.passes ? "[INFO] Accuracy verification passed!\n"
                                                  : "  ⚠️  精度超出预期范围\n")))
            << r.out;
    }
}

TEST_F(TailcheckProcess, UnusableInputFailsWithMinusOne)
{
    // Missing input, and one of the wrong size: the post-processing fails.
    FILE* f = fopen((layout_.root() / "short.raw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("too short", f);
    fclose(f);
    for (const char* input : {"missing.npz", "short.npz"}) {
        SCOPED_TRACE(input);
        const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {input}, layout_.root());
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(contains(r.out, "\n💥 后处理测试失败！\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "最终结果摘要"));
        EXPECT_TRUE(r.out.ends_with("\n测试程序结束\n"));
    }
    // A name longer than the loader's buffer is refused before anything runs.
    const std::string long_name(1024, 'a');
    const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {long_name}, layout_.root());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "[ERROR] Input file name too long: 1024 characters (at most 1023)\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "配置参数"));
    EXPECT_FALSE(contains(r.out, "测试程序结束"));
}

}  // namespace

namespace {

// The stored output named as the raw file itself, as the README names it: read
// as it is (not as "….raw.raw"), with the segments of the same file named by
// its .npz; a missing raw twin names the converter, which the project ships.
TEST_F(TailcheckProcess, RawFileNamedDirectlyIsRead)
{
    write_stored_output(layout_.root() / "python/ref_result/sa1_oru_encoder_output.raw", {{120, 400}});
    std::vector<std::pair<int, int>> expected;
    for (const char* input :
         {"python/ref_result/sa1_oru_encoder_output.raw", "python/ref_result/sa1_oru_encoder_output.npz"}) {
        SCOPED_TRACE(input);
        const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {input}, layout_.root());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("输入NPZ文件: ") + input + "\n\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "尝试加载对应的原始文件: python/ref_result/sa1_oru_encoder_output.raw\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out + r.err, ".raw.raw"));
        const std::vector<std::pair<int, int>> segments = summary_segments(r.out);
        ASSERT_EQ(segments.size(), 1u) << r.out;
        if (expected.empty()) {
            expected = segments;
        }
        EXPECT_EQ(segments, expected);
    }
    // Without the raw twin: the converter's command, and the converter is there.
    const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {"other.npz"}, layout_.root());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "[ERROR] Raw file not found: other.raw\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  python3 python/convert_npz_to_raw.py\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  python3 python/convert_npz_to_raw.py other.npz other.raw\n")) << r.err;
    EXPECT_TRUE(fs::exists(fs::path(PROJECT_SOURCE_DIR) / "python/convert_npz_to_raw.py"));
}

// The shipped converter: an archive of the stored output (as NumPy writes
// one: float32 or big-endian float64, a leading axis of 1, deflated or
// stored, Fortran order) becomes the same raw bytes, which tailcheck reads
// through the .npz name; what it cannot convert fails with a line.
TEST_F(TailcheckProcess, ConverterWritesTheRawTwinOfAnArchive)
{
    if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    const fs::path raw = layout_.root() / "reference.raw";
    write_stored_output(raw, {{200, 500}});
    ASSERT_TRUE(prog_test::write_npz_maker(layout_.root() / "make_npz.py"));
    const prog_test::RunResult made =
        layout_.run("/bin/sh", {"-c", "python3 make_npz.py reference.raw"}, layout_.root());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string converter = (fs::path(PROJECT_SOURCE_DIR) / "python/convert_npz_to_raw.py").string();
    const std::string reference = prog_test::read_text(raw);
    for (const char* name : {"f4", "f8", "fortran"}) {
        SCOPED_TRACE(name);
        const prog_test::RunResult c = layout_.run("/bin/sh", {"-c", "python3 " + converter + " " + name + ".npz"},
                                                   layout_.root());
        ASSERT_EQ(c.status, 0) << c.out << c.err;
        EXPECT_EQ(prog_test::read_text(layout_.root() / (std::string(name) + ".raw")), reference);
        const prog_test::RunResult t = layout_.run(TAILCHECK_BIN, {std::string(name) + ".npz"}, layout_.root());
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_EQ(summary_segments(t.out).size(), 1u) << t.out;
    }
    // An array of another size, a file that is no archive: a line, status 1, no file.
    for (const char* name : {"wrong", "reference"}) {
        SCOPED_TRACE(name);
        const std::string input = std::string(name) + (std::string(name) == "wrong" ? ".npz" : ".raw");
        const prog_test::RunResult c = layout_.run(
            "/bin/sh", {"-c", "python3 " + converter + " " + input + " out_" + name + ".raw"}, layout_.root());
        EXPECT_EQ(c.status, 1);
        EXPECT_TRUE(contains(c.err, "error: ")) << c.err;
        EXPECT_FALSE(fs::exists(layout_.root() / ("out_" + std::string(name) + ".raw")));
    }
}

}  // namespace

namespace {

// No clone of the project holds an .npz archive: a missing stored output
// names what a clone can do instead of only the converter, and following it
// works. The bundled stored output is in the tree, and encout's output for
// the bundled recording is that very file.
TEST_F(TailcheckProcess, MissingRawFileNamesWhatACloneCanDo)
{
    const fs::path source = PROJECT_SOURCE_DIR;
    EXPECT_TRUE(fs::exists(source / "python/ref_result/sa1_oru_encoder_output.raw"));
    EXPECT_FALSE(fs::exists(source / "python/ref_result/sa1_oru_encoder_output.npz"));
    const prog_test::RunResult r = layout_.run(TAILCHECK_BIN, {"other.npz"}, layout_.root());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "No .npz archive is part of the project's tree")) << r.err;
    EXPECT_TRUE(contains(r.err, "  git checkout -- python/ref_result/sa1_oru_encoder_output.raw")) << r.err;
    EXPECT_TRUE(contains(r.err, "  ./build/tools/encout/encout other.raw --from WAV [MODEL]")) << r.err;
    for (const char* f : {"testsrc/sa1.wav", "models/am.mvn", "models/vad_encoder_oru.oru"}) {
        ASSERT_TRUE(layout_.copy_from_project(f)) << f;
    }
    const prog_test::RunResult made =
        layout_.run(ENCOUT_BIN, {"other.raw", "--from", "testsrc/sa1.wav"}, layout_.root());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(prog_test::read_text(layout_.root() / "other.raw") ==
                prog_test::read_text(source / "python/ref_result/sa1_oru_encoder_output.raw"));
    const prog_test::RunResult t = layout_.run(TAILCHECK_BIN, {"other.npz"}, layout_.root());
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_EQ(summary_segments(t.out).size(), 1u) << t.out;
}

}  // namespace
