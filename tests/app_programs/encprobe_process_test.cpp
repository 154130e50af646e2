// encprobe run as a process from build/ of a temporary project layout. The
// successful run goes over the stand-in Oru API (encprobe_apiseam); the real
// program is run for its failure paths and, once the runtime executes the
// bundled model, for the whole test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;
using prog_test::read_lines;


// A model file the stand-in API accepts (it only needs bytes to hand over).
void write_opaque_model(const fs::path& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<unsigned char> bytes(1000, 0x5A);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

std::vector<double> numbers_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<double> v;
    double x = 0.0;
    while (in >> x) {
        v.push_back(x);
    }
    return v;
}

// Checks the result file of a run over `frames` frames of 248 values: header,
// one line per frame with the softmax in its first two values, statistics
// that agree with the frame lines, and the quick-check section.
void check_result_file(const fs::path& path, int frames)
{
    const std::vector<std::string> lines = read_lines(path);
    const int shown = frames < 10 ? frames : 10;
    ASSERT_EQ(lines.size(), static_cast<size_t>(12 + shown + 1 + frames));
    EXPECT_EQ(lines[0], "# oRU编码器推理测试结果");
    EXPECT_EQ(lines[1], "# 时间步数: " + std::to_string(frames));
    EXPECT_EQ(lines[2], "# 特征维度: 248");
    EXPECT_EQ(lines[4], "# 结果状态: 0");
    EXPECT_EQ(lines[11], "# 前10帧前5个特征值 (用于快速验证):");
    double lo = INFINITY, hi = -INFINITY, sum = 0.0;
    for (int t = 0; t < frames; ++t) {
        const std::vector<double> v = numbers_of(lines[static_cast<size_t>(13 + shown + t)]);
        ASSERT_EQ(v.size(), 249u) << t;
        ASSERT_EQ(v[0], t);
        EXPECT_GE(v[1], 0.0);
        EXPECT_LE(v[1], 1.0);
        EXPECT_GE(v[2], 0.0);
        EXPECT_NEAR(v[1] + v[2], 1.0, 2e-6) << t;
        for (size_t i = 1; i < v.size(); ++i) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
            sum += v[i];
        }
        if (t < shown) {
            // The same five printed values as the frame's own line.
            std::istringstream tokens(lines[static_cast<size_t>(13 + shown + t)]);
            std::string token;
            tokens >> token;
            std::string head = "# Frame " + std::to_string(t) + ": ";
            for (int k = 0; k < 5 && tokens >> token; ++k) {
                head += token + " ";
            }
            EXPECT_EQ(lines[static_cast<size_t>(12 + t)], head);
        }
    }
    EXPECT_NEAR(numbers_of(lines[7].substr(lines[7].find(':') + 1))[0], lo, 1e-6);
    EXPECT_NEAR(numbers_of(lines[8].substr(lines[8].find(':') + 1))[0], hi, 1e-6);
    EXPECT_NEAR(numbers_of(lines[9].substr(lines[9].find(':') + 1))[0], sum / (frames * 248.0), 1e-5);
}

class EncprobeProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(layout_.copy_from_project("models/am.mvn"));
        fs::create_directories(layout_.build() / "build");
    }
    fs::path result_file() const { return layout_.build() / "oru_encoder_test_output.txt"; }
    fs::path debug_file() const { return layout_.build() / "build/oru_encoder_debug_output.txt"; }
    ProjectLayout layout_;
};

// Over the stand-in API: 298 frames (three blocks) and 8 frames (one block).
TEST_F(EncprobeProcess, WholeRunWritesBothFiles)
{
    write_opaque_model(layout_.root() / "models/vad_encoder_oru.oru");
    for (const int samples : {48000, 1520}) {
        const int frames = prog_test::frontend_rows(samples);
        SCOPED_TRACE(frames);
        ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", prog_test::burst(samples)));
        const prog_test::RunResult r = layout_.run(ENCPROBE_APISEAM_BIN, {"ignored"}, layout_.build());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with("=== oRU编码器推理测试程序 ===\n版本: 1.0.0\n日期: 2025.7.2\n\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "✅ 音频文件读取成功: " + std::to_string(samples) + " 采样点\n"));
        EXPECT_TRUE(contains(r.out, "✅ 前端处理完成: [" + std::to_string(frames) + ", 400]\n"));
        EXPECT_TRUE(contains(r.out, "输入数据: " + std::to_string(frames) + "帧，最大批处理: 128帧\n"));
        EXPECT_TRUE(contains(r.out, "输出形状: [" + std::to_string(frames) + ", 248]\n"));
        EXPECT_TRUE(contains(r.out, "推理次数: " + std::to_string((frames + 127) / 128) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "✅ 调试输出已保存到: build/oru_encoder_debug_output.txt\n"));
        EXPECT_TRUE(contains(r.out, "📊 结果文件: oru_encoder_test_output.txt\n"));
        EXPECT_TRUE(contains(r.out, "🔗 对比基准: ../python/ref_result/sa1_oru_encoder_output.npz\n"));
        EXPECT_TRUE(r.out.ends_with("\n🎉 所有测试通过!\n"));
        check_result_file(result_file(), frames);
        const std::vector<std::string> debug = read_lines(debug_file());
        const int shown = frames < 10 ? frames : 10;
        ASSERT_EQ(debug.size(), static_cast<size_t>(9 + 2 * shown));
        EXPECT_EQ(debug[1], "输入数据: " + std::to_string(frames) + "帧 x 400维");
        EXPECT_EQ(debug[2], "输出数据: " + std::to_string(frames) + "帧 x 248维");
        EXPECT_TRUE(debug[9 + shown].starts_with("帧" + std::to_string(frames - shown) + ": "));
        EXPECT_TRUE(debug.back().starts_with("帧" + std::to_string(frames - 1) + ": "));
    }
}

TEST_F(EncprobeProcess, MissingBuildFolderSkipsOnlyTheDebugFile)
{
    write_opaque_model(layout_.root() / "models/vad_encoder_oru.oru");
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", prog_test::burst(16000)));
    fs::remove_all(layout_.build() / "build");
    const prog_test::RunResult r = layout_.run(ENCPROBE_APISEAM_BIN, {}, layout_.build());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "🔄 保存调试输出...\n🔄 清理资源...\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n🎉 所有测试通过!\n"));
    EXPECT_TRUE(fs::exists(result_file()));
    EXPECT_FALSE(fs::exists(debug_file()));
}

// A float recording with a stretch of NaN samples gives invalid features:
// five position lines, the total of all, and no inference.
TEST_F(EncprobeProcess, InvalidFeaturesEndTheTestBeforeInference)
{
    write_opaque_model(layout_.root() / "models/vad_encoder_oru.oru");
    std::vector<float> samples = prog_test::burst(16000);
    for (size_t i = 8000; i < 8400; ++i) {
        samples[i] = NAN;
    }
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", samples, 16000, SF_FORMAT_FLOAT));
    const prog_test::RunResult r = layout_.run(ENCPROBE_APISEAM_BIN, {}, layout_.build());
    EXPECT_EQ(r.status, 255) << r.out;
    size_t lines = 0;
    for (size_t at = r.out.find("❌ 发现无效数据在位置 "); at != std::string::npos;
         at = r.out.find("❌ 发现无效数据在位置 ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u) << r.out;
    // Samples 8000 to 8399 reach the five 400-sample frames 48 to 52; each
    // frame's 80 mel values appear in five stacked rows: 5 x 80 x 5.
    EXPECT_TRUE(contains(r.out, "❌ 总共发现 2000 个无效数据点\n")) << r.out;
    // The sign of a NaN is not defined by the arithmetic that made it (the
    // FFT plan chosen at run time decides it), so "nan" and "-nan" both hold.
    EXPECT_TRUE(contains(r.out, ": nan\n❌ 总共发现 ") || contains(r.out, ": -nan\n❌ 总共发现 ")) << r.out;
    EXPECT_FALSE(contains(r.out, "🔄 执行oRU编码器推理"));
    EXPECT_TRUE(r.out.ends_with("\n❌ 测试失败!\n"));
    EXPECT_FALSE(fs::exists(result_file()));
}

// The result file is the test's product: a run that cannot write it fails.
TEST_F(EncprobeProcess, UnwritableResultFileFailsTheRun)
{
    write_opaque_model(layout_.root() / "models/vad_encoder_oru.oru");
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", prog_test::burst(16000)));
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        const char* line;
    };
    const Case cases[] = {
        {"device full", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }, "❌ 写入输出文件失败: "},
        {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, "❌ 无法创建输出文件: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(result_file());
        fs::remove_all(debug_file());
        c.make(result_file());
        const prog_test::RunResult r = layout_.run(ENCPROBE_APISEAM_BIN, {}, layout_.build());
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(contains(r.out, std::string(c.line) + "oru_encoder_test_output.txt\n❌ 结果保存失败\n")) << r.out;
        EXPECT_TRUE(fs::exists(debug_file())) << "the debug file is still written";
        EXPECT_TRUE(r.out.ends_with("\n❌ 测试失败!\n"));
        EXPECT_FALSE(contains(r.out, "oRU编码器推理测试完成"));
    }
    fs::remove_all(result_file());
}

#ifdef ENCPROBE_BIN
// The real program before inference: each failure ends the test with -1 and
// writes no file.
TEST_F(EncprobeProcess, FailuresBeforeInferenceExitWithMinusOne)
{
    struct Case {
        const char* name;
        bool recording;
        const char* model;  // "bundled", "garbage" or nullptr (none)
        const char* line;
    };
    const Case cases[] = {
        {"no recording", false, "bundled", "❌ 音频文件读取失败\n"},
        {"no model file", true, nullptr, "❌ oRU编码器初始化失败\n"},
        {"model that cannot load", true, "garbage", "❌ oRU编码器初始化失败\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(layout_.root() / "testsrc/sa1.wav");
        fs::remove(layout_.root() / "models/vad_encoder_oru.oru");
        if (c.recording) {
            ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", prog_test::burst(16000)));
        }
        if (c.model != nullptr && std::string(c.model) == "bundled") {
            ASSERT_TRUE(layout_.copy_from_project("models/vad_encoder_oru.oru"));
        } else if (c.model != nullptr) {
            write_opaque_model(layout_.root() / "models/vad_encoder_oru.oru");
        }
        const prog_test::RunResult r = layout_.run(ENCPROBE_BIN, {}, layout_.build());
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n❌ 测试失败!\n")) << r.out;
        EXPECT_FALSE(fs::exists(result_file()));
        EXPECT_FALSE(fs::exists(debug_file()));
    }
}

// The real program with the bundled model (its two matrix products on the
// simulated accelerator) and recording.
TEST_F(EncprobeProcess, BundledModelOverTheTestRecording)
{
    ASSERT_TRUE(layout_.copy_from_project("models/vad_encoder_oru.oru"));
    ASSERT_TRUE(layout_.copy_from_project("testsrc/sa1.wav"));
    const prog_test::RunResult r = layout_.run(ENCPROBE_BIN, {}, layout_.build());
    const std::string tail = r.out.size() > 3000 ? r.out.substr(r.out.size() - 3000) : r.out;
    ASSERT_EQ(r.status, 0) << tail;
    const size_t at = r.out.find("✅ 前端处理完成: [");
    ASSERT_NE(at, std::string::npos);
    const int frames = std::atoi(r.out.c_str() + at + std::string("✅ 前端处理完成: [").size());
    ASSERT_GT(frames, 128);
    EXPECT_TRUE(contains(r.out, "推理次数: " + std::to_string((frames + 127) / 128) + "\n")) << tail;
    check_result_file(result_file(), frames);
    EXPECT_TRUE(fs::exists(debug_file()));
    EXPECT_TRUE(r.out.ends_with("\n🎉 所有测试通过!\n"));
}
#endif

}  // namespace
