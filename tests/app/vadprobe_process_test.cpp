// vadprobe run as a process in a folder laid out like the project
// (testsrc/, models/, build/): the command-line table, the files written and
// the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/run_process.h"
#include "client_fake_oru.h"
#include "frontend_fixtures.h"

namespace fs = std::filesystem;

namespace {

using RunResult = test_support::ProcessResult;

// Runs `bin` with `args` in `cwd`, standard output and error into one text.
RunResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd)
{
    return test_support::run_process(bin, args, cwd, cwd / ".process_output");
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A project-like folder with a one-second recording in testsrc/.
class VadprobeProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_.work();
        fs::create_directories(root_ / "testsrc");
        fs::create_directories(root_ / "models");
        fs::create_directories(root_ / "build");
        std::vector<float> samples(16000);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * (i > 4000 && i < 12000 ? 1.0f : 0.02f);
        }
        ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/sa1.wav").string(), samples, 16000, 1));
        ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/other.wav").string(), samples, 16000, 1));
        // Statistics that shift by 0 and scale by 1.
        fe_test::write_text(root_ / "models/am.mvn", fe_test::cmvn_text(std::vector<float>(400, 0.0f),
                                                                        std::vector<float>(400, 1.0f)));
        // A file that passes the program's check of the model before the
        // frontend; the stand-in API runs it, the runtime refuses it.
        write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    }
    fe_test::ScratchDir dir_;
    fs::path root_;
};

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* audio;   // configuration line expected, NULL: no configuration printed
    const char* model;
    bool debug;
    bool frontend_files;
    bool model_missing;  // the model file does not exist: the run stops before the frontend
};

TEST_F(VadprobeProcess, CommandLineTable)
{
    // Files that look like models (start code and size) but are none: the
    // frontend runs, then the runtime refuses them.
    for (const char* model : {"models/vad_encoder_oru.oru", "models/x.oru", "models/m.oru"}) {
        write_fake_model((root_ / model).string());
    }
    const std::vector<CommandCase> cases = {
        {"defaults", {}, 255, "testsrc/sa1.wav", "models/vad_encoder_oru.oru", false, true, false},
        {"help first", {"--help"}, 0, nullptr, nullptr, false, false, false},
        {"-h first", {"-h"}, 0, nullptr, nullptr, false, false, false},
        {"help second is the model", {"testsrc/other.wav", "--help"}, 255, "testsrc/other.wav", "--help", false,
         false, true},
        {"debug first keeps the default WAV", {"--debug-frontend", "models/x.oru"}, 255, "testsrc/sa1.wav",
         "models/x.oru", true, false, false},
        {"third argument ignored", {"testsrc/other.wav", "models/m.oru", "extra"}, 255, "testsrc/other.wav",
         "models/m.oru", false, true, false},
        {"debug third", {"testsrc/other.wav", "models/m.oru", "--debug-frontend"}, 255, "testsrc/other.wav",
         "models/m.oru", true, false, false},
        // The flag takes the model's position: the model after it, the third
        // argument, is ignored and the default model runs (as --help says).
        {"debug second takes the model's place", {"testsrc/other.wav", "--debug-frontend", "models/m.oru"}, 255,
         "testsrc/other.wav", "models/vad_encoder_oru.oru", true, false, false},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "c_frontend_validation.txt");
        fs::remove(root_ / "c_frontend_output.txt");
        const RunResult r = run_process(VADPROBE_BIN, c.args, root_);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.audio == nullptr) {
            EXPECT_TRUE(contains(r.out, "用法: ")) << r.out;
            EXPECT_TRUE(contains(r.out, "  --debug-frontend: 启用前端逐步调试模式"));
            // What a run reads and writes, and what a long recording costs.
            for (const char* part :
                 {"models/am.mvn", "build/vad_segments.txt", "c_frontend_output.txt", "c_frontend_validation.txt",
                  "每分钟音频约23 MB", "一小时录音约需0.8 GB", "16 kHz 单声道录音",
                  // The statistics file's search order, as the README gives it.
                  "CMVN统计 ../models/am.mvn、models/am.mvn、./models/am.mvn 中第一个可用的",
                  // Where the flag stands counts, as the README says.
                  "参数按位置计数: 第1个是音频文件，第2个是模型文件。--debug-frontend 在任何位置都有效，但仍占用所在的位置",
                  "testsrc/test.wav --debug-frontend models/my_model.oru 忽略 models/my_model.oru (第3个参数)，使用默认模型",
                  "models/my_model.oru --debug-frontend\n"}) {
                EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
            }
            EXPECT_FALSE(contains(r.out, "🔧 配置参数:"));
        } else {
            EXPECT_TRUE(contains(r.out, std::string("  📁 音频文件: ") + c.audio + "\n")) << r.out;
            EXPECT_TRUE(contains(r.out, std::string("  🤖 模型文件: ") + c.model + "\n")) << r.out;
            EXPECT_TRUE(contains(r.out, std::string("  🐛 前端调试模式: ") + (c.debug ? "启用" : "禁用")));
            if (c.model_missing) {
                // Found before the frontend runs.
                EXPECT_TRUE(contains(r.out, std::string("❌ 模型文件无法使用: ") + c.model + "\n")) << r.out;
                EXPECT_TRUE(contains(r.out, "❌ 运行前检查失败，未运行前端和推理\n")) << r.out;
                EXPECT_FALSE(contains(r.out, "前端组件")) << r.out;
            } else {
                EXPECT_TRUE(contains(r.out, c.debug ? "✅ 前端逐步调试完成" : "✅ 前端测试完成")) << r.out;
                // The model file holds no model: the inference stage fails the program.
                EXPECT_TRUE(contains(r.out, "❌ 推理上下文初始化失败"));
                EXPECT_TRUE(contains(r.out, "❌ 推理测试失败，错误代码: -1"));
            }
        }
        EXPECT_EQ(fs::exists(root_ / "c_frontend_validation.txt"), c.frontend_files);
        EXPECT_EQ(fs::exists(root_ / "c_frontend_output.txt"), c.frontend_files);
    }
}

TEST_F(VadprobeProcess, FrontendFilesHoldTheFeatures)
{
    const RunResult r = run_process(VADPROBE_BIN, {}, root_);
    EXPECT_EQ(r.status, 255);
    // 16000 samples: (16000 - 400) / 160 + 1 = 98 rows of 400 values.
    std::ifstream features(root_ / "c_frontend_output.txt");
    std::string line;
    int rows = 0;
    while (std::getline(features, line)) {
        std::istringstream ls(line);
        int values = 0;
        float v = 0.0f;
        while (ls >> v) {
            ++values;
        }
        EXPECT_EQ(values, 400);
        EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 399);
        ++rows;
    }
    EXPECT_EQ(rows, 98);
    std::ifstream validation(root_ / "c_frontend_validation.txt");
    std::stringstream ss;
    ss << validation.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.rfind("=== C Frontend Validation Results ===\nTest file: testsrc/sa1.wav\n", 0), 0u);
    EXPECT_TRUE(contains(text, "  Frequency range: 20.0 - 8000.0 Hz\n"));
    EXPECT_TRUE(contains(text, "\n=== 1. Input Waveform ===\nShape: [1, 16000]\n"));
    EXPECT_TRUE(contains(text, "\n=== 2. Amplified Waveform ===\n"));
    EXPECT_TRUE(contains(text, "\n=== 3. Final Output (Fbank+LFR+CMVN) ===\nShape: [98, 400]\n"));
}

TEST_F(VadprobeProcess, MissingRecordingFailsTheFirstStage)
{
    const RunResult r = run_process(VADPROBE_BIN, {"testsrc/none.wav"}, root_);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out, "Audio preprocessing test failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "❌ 前端测试失败，错误代码: -1"));
    EXPECT_FALSE(contains(r.out, "推理组件测试"));
    const RunResult d = run_process(VADPROBE_BIN, {"testsrc/none.wav", "--debug-frontend"}, root_);
    EXPECT_EQ(d.status, 255);
    EXPECT_TRUE(contains(d.out, "❌ 音频文件读取失败"));
    EXPECT_TRUE(contains(d.out, "❌ 前端逐步调试失败，错误代码: -1"));
}

// The whole program over the stand-in runtime: inference, post-processing
// and the segment file.
TEST_F(VadprobeProcess, WholeRunWritesTheSegmentFile)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const RunResult r = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "✅ 推理执行成功"));
    EXPECT_TRUE(contains(r.out, "✅ 后处理执行成功"));
    EXPECT_TRUE(contains(r.out, "🎉 VAD项目调试版本运行成功！"));
    EXPECT_TRUE(contains(r.out, "未与基准文件比较"));
    EXPECT_FALSE(contains(r.out, "基本验证通过"));
    EXPECT_TRUE(fs::exists(root_ / "build/vad_segments.txt"));
    // Step-by-step debug, then the same inference.
    fs::remove(root_ / "build/vad_segments.txt");
    const RunResult d = run_process(VADPROBE_APISEAM_BIN, {"--debug-frontend"}, root_);
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_TRUE(contains(d.out, "✅ 前端组件逐步调试完成！"));
    EXPECT_TRUE(fs::exists(root_ / "build/vad_segments.txt"));
}

// The segment file as a named pipe whose reader opens it half a second after
// the run starts (`cat build/vad_segments.txt > got.txt &` started late):
// the reader gets the whole list, the same text a run writes into a file.
// The reader gives up after a bounded time, so a run that never writes fails
// instead of holding the suite.
TEST_F(VadprobeProcess, SegmentFileIntoANamedPipeWithALateReader)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const fs::path seg = root_ / "build/vad_segments.txt";
    const RunResult ref = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string reference = test_support::read_whole_file(seg);
    ASSERT_TRUE(contains(reference, "=== VAD后处理结果 ===")) << reference;
    fs::remove(seg);
    ASSERT_EQ(mkfifo(seg.c_str(), 0644), 0);
    const RunResult r = run_process(
        "/bin/bash",
        {"-c", "(sleep 0.5; exec timeout 30 cat build/vad_segments.txt > got.txt) & \"$0\"; rc=$?; wait; exit $rc",
         VADPROBE_APISEAM_BIN},
        root_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(test_support::read_whole_file(root_ / "got.txt"), reference);
    EXPECT_EQ(fs::status(seg).type(), fs::file_type::fifo);
}

// The segment file linked to /dev/stdout and the run's output appended to a
// log (`vadprobe >> run.log`): the segment list goes into the log through
// the shell's descriptor, after the log's earlier text and among the console
// lines, none of which is lost; the link stays a link.
TEST_F(VadprobeProcess, SegmentFileLinkedToStdoutOfALog)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const fs::path seg = root_ / "build/vad_segments.txt";
    const RunResult ref = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string segments = test_support::read_whole_file(seg);
    fs::remove(seg);
    fs::create_symlink("/dev/stdout", seg);
    for (const char* redirect : {">>", ">"}) {
        SCOPED_TRACE(redirect);
        fe_test::write_text(root_ / "run.log", "earlier lines of the log\n");
        const RunResult r = run_process(
            "/bin/bash", {"-c", std::string("\"$0\" ") + redirect + " run.log 2>&1", VADPROBE_APISEAM_BIN}, root_);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string log = test_support::read_whole_file(root_ / "run.log");
        EXPECT_EQ(log.rfind("earlier lines of the log\n", 0) == 0, std::string(redirect) == ">>");
        EXPECT_TRUE(contains(log, segments)) << log;
        EXPECT_TRUE(contains(log, "🎉 VAD项目调试版本运行成功！")) << log;
        EXPECT_TRUE(contains(log, "✅ 推理执行成功")) << log;
        EXPECT_GT(log.size(), ref.out.size());
        EXPECT_TRUE(fs::is_symlink(seg));
    }
}

// The segment file linked to /dev/stdout or to a descriptor of its own, the
// shell opening it with `>`, `>>` or `<>` on a log: the log holds the
// segment list exactly as a run writes it into a file (after its earlier
// text with `>>`, none of a longer older log left after it with `>` or
// `<>`). The console lines go to standard error when the log is standard
// output, so that none is among the segments.
TEST_F(VadprobeProcess, SegmentFileThroughADescriptorHoldsTheListAlone)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const fs::path seg = root_ / "build/vad_segments.txt";
    const RunResult ref = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string segments = test_support::read_whole_file(seg);
    ASSERT_TRUE(contains(segments, "=== VAD后处理结果 ===")) << segments;
    const std::string earlier = "earlier lines of the log\n";
    const std::string longer = std::string(4000, 'o') + "\n";  // longer than the segment list
    const struct {
        const char* link;      // what build/vad_segments.txt links to
        const char* redirect;  // the console lands in console.txt, or nowhere
        bool appends;
        bool console;  // the console is kept (else standard error is closed)
    } cases[] = {
        {"/dev/stdout", "> run.log 2> console.txt", false, true},
        {"/dev/stdout", ">> run.log 2> console.txt", true, true},
        {"/dev/stdout", "1<> run.log 2> console.txt", false, true},
        {"/dev/stdout", "> run.log 2>&-", false, false},
        {"/dev/stdout", ">> run.log 2>&-", true, false},
        {"/dev/fd/6", "6> run.log > console.txt 2>&1", false, true},
        {"/dev/fd/6", "6>> run.log > console.txt 2>&1", true, true},
        {"/dev/fd/6", "6<> run.log > console.txt 2>&1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " " + c.redirect);
        fs::remove(seg);
        fs::remove(root_ / "console.txt");
        fs::create_symlink(c.link, seg);
        fe_test::write_text(root_ / "run.log", c.appends ? earlier : longer);
        const RunResult r = run_process(
            "/bin/bash", {"-c", std::string("\"$0\" ") + c.redirect, VADPROBE_APISEAM_BIN}, root_);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string log = test_support::read_whole_file(root_ / "run.log");
        EXPECT_EQ(log, (c.appends ? earlier : std::string()) + segments);
        if (!c.console) {
            EXPECT_TRUE(fs::is_symlink(seg));
            continue;
        }
        const std::string console = test_support::read_whole_file(root_ / "console.txt");
        EXPECT_TRUE(contains(console, "✅ 推理执行成功")) << console;
        EXPECT_TRUE(contains(console, "🎉 VAD项目调试版本运行成功！")) << console;
        EXPECT_TRUE(fs::is_symlink(seg));
    }
}

TEST_F(VadprobeProcess, MissingBuildFolderFailsInsteadOfLosingTheSegments)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    fs::remove_all(root_ / "build");
    const RunResult r = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(contains(r.out, "输出目录不存在: build/")) << r.out;
    EXPECT_FALSE(contains(r.out, "🎉"));
}

// Without usable CMVN statistics the features are not what the network
// expects: the run stops with one line naming the file and a non-zero exit,
// in either frontend mode, instead of printing segments made from them.
TEST_F(VadprobeProcess, MissingOrMalformedStatisticsFailTheRun)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    struct Case {
        const char* name;
        bool file;  // false: no file
        std::string text;
        const char* line;
    };
    // Values no features give: the counts are right, the run still stops.
    const std::vector<float> shifts(400, -10.0f);
    const std::vector<float> scales(400, 0.3f);
    std::vector<float> huge_shift = shifts;
    huge_shift[9] = 3e38f;
    const Case cases[] = {
        {"missing", false, "", "错误: 找不到CMVN统计文件 models/am.mvn (在工作目录 "},
        {"empty", true, "", "错误: CMVN统计文件 models/am.mvn 无效"},
        {"malformed", true, "<AddShift> 400 400\n<LearnRateCoef> 0 [ 1 2 3 ]\n",
         "错误: CMVN统计文件 models/am.mvn 无效"},
        {"scales of 0", true, fe_test::cmvn_text(shifts, std::vector<float>(400, 0.0f)),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列缩放值不是正数"},
        {"negative scales", true, fe_test::cmvn_text(shifts, std::vector<float>(400, -0.3f)),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列缩放值不是正数"},
        {"sections swapped", true, fe_test::cmvn_text(scales, shifts),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列缩放值不是正数"},
        {"a shift of 3e38", true, fe_test::cmvn_text(huge_shift, scales),
         "错误: CMVN统计文件 models/am.mvn 无效 (第10列平移值超出任何特征的范围: 3e+38"},
        {"from silence (1/sigma floored at 1e5)", true, fe_test::cmvn_text(shifts, std::vector<float>(400, 1e5f)),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列缩放值过大"},
        // Outside what features between ln(2^-23) and the log power of a
        // full-scale frame give: a mean above 35.52, a deviation over 25.73.
        {"a shift of -999 in every column", true, fe_test::cmvn_text(std::vector<float>(400, -999.0f), scales),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列平移值超出任何特征的范围: -999"},
        {"a scale of 0.0011 in every column", true, fe_test::cmvn_text(shifts, std::vector<float>(400, 0.0011f)),
         "错误: CMVN统计文件 models/am.mvn 无效 (第1列缩放值过小"},
    };
    for (const Case& c : cases) {
        fs::remove(root_ / "models/am.mvn");
        if (c.file) {
            fe_test::write_text(root_ / "models/am.mvn", c.text);
        }
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (debug ? " (step-by-step)" : ""));
            fs::remove(root_ / "build/vad_segments.txt");
            const std::vector<std::string> args = debug ? std::vector<std::string>{"--debug-frontend"}
                                                        : std::vector<std::string>{};
            // Standard output and error apart: the reason is on both.
            const RunResult r =
                test_support::run_process(VADPROBE_APISEAM_BIN, args, root_, root_ / ".out", root_ / ".err");
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_TRUE(contains(r.out, c.line)) << r.out;
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
            EXPECT_FALSE(contains(r.out, "推理组件测试")) << r.out;
            EXPECT_FALSE(contains(r.out, "🎉")) << r.out;
            EXPECT_FALSE(fs::exists(root_ / "build/vad_segments.txt"));
        }
    }
}

// What would fail only after the frontend is found before it: a model path
// that does not open or holds no model, a missing build/ folder. Nothing of
// the frontend runs or is written, whatever the recording's length; the
// reason reaches standard error, so a run with its output thrown away is
// not silent.
TEST_F(VadprobeProcess, UnusableModelOrBuildFolderFailBeforeTheFrontend)
{
    // Ten minutes of sound beside the one-second recording.
    std::vector<float> long_samples(16000 * 600);
    for (size_t i = 0; i < long_samples.size(); ++i) {
        long_samples[i] = 0.2f * std::sin(static_cast<float>(i % 16000) * 0.05f);
    }
    ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/long.wav").string(), long_samples, 16000, 1));
    fs::create_directories(root_ / "models/folder.oru");
    fe_test::write_text(root_ / "models/text.oru", "no model here\n");
    fe_test::write_text(root_ / "models/empty.oru", "");
    struct Case {
        const char* name;
        const char* model;
        bool build;          // build/ exists
        const char* reason;  // on standard error (and standard output)
    };
    const Case cases[] = {
        {"model missing", "models/none.oru", true, "[错误] 模型文件 models/none.oru: No such file or directory\n"},
        {"model is a folder", "models/folder.oru", true, "[错误] 模型文件 models/folder.oru: 是一个目录，不是模型文件\n"},
        {"model is text", "models/text.oru", true,
         "[错误] 模型文件 models/text.oru 不是oRU模型: 找不到模型起始码 \"oru2\"\n"},
        {"model is empty", "models/empty.oru", true, "[错误] 模型文件 models/empty.oru: 文件为空 (0 字节)\n"},
        {"build/ missing", "models/vad_encoder_oru.oru", false,
         "❌ 输出目录不存在: build/ (无法写入 build/vad_segments.txt)\n"},
    };
    for (const char* wav : {"testsrc/sa1.wav", "testsrc/long.wav"}) {
        for (const Case& c : cases) {
            for (const bool debug : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " on " + wav + (debug ? " (step-by-step)" : ""));
                fs::remove_all(root_ / "build");
                if (c.build) {
                    fs::create_directories(root_ / "build");
                }
                fs::remove(root_ / "c_frontend_output.txt");
                fs::remove(root_ / "c_frontend_validation.txt");
                std::vector<std::string> args = {wav, c.model};
                if (debug) {
                    args.push_back("--debug-frontend");
                }
                const RunResult r = test_support::run_process(VADPROBE_BIN, args, root_, root_ / ".out", root_ / ".err");
                EXPECT_EQ(r.status, 255) << r.out << r.err;
                EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
                EXPECT_TRUE(contains(r.err, "❌ 运行前检查失败，未运行前端和推理\n")) << r.err;
                EXPECT_TRUE(contains(r.out, "❌ 运行前检查失败，未运行前端和推理\n")) << r.out;
                EXPECT_TRUE(contains(r.out, std::string("  📁 音频文件: ") + wav + "\n")) << r.out;
                EXPECT_FALSE(contains(r.out, "前端组件")) << r.out;
                EXPECT_FALSE(contains(r.out, "Audio loaded")) << r.out;
                EXPECT_FALSE(fs::exists(root_ / "c_frontend_output.txt"));
                EXPECT_FALSE(fs::exists(root_ / "c_frontend_validation.txt"));
            }
        }
    }
    fs::create_directories(root_ / "build");
}

// A float recording holding a NaN sample is refused where it is read, with
// a line naming the file and the sample, in either frontend mode; the run
// does not reach the encoder.
TEST_F(VadprobeProcess, NonFiniteSamplesAreRefusedNamingTheFile)
{
    std::vector<float> samples(16000, 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    samples[8000] = std::nanf("");
    ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/nan.wav").string(), samples, 16000, 1,
                                   SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    // Finite samples far beyond full scale give infinite features: refused alike.
    for (float& v : samples) v *= 1e20f;
    samples[8000] = 0.0f;
    ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/huge.wav").string(), samples, 16000, 1,
                                   SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const struct {
        const char* file;
        const char* line;
    } files[] = {
        {"testsrc/nan.wav", "Error: testsrc/nan.wav holds a sample that is not a finite number (NaN or infinity) at "
                            "sample 8000 (0.500 s); the recording cannot be analysed\n"},
        {"testsrc/huge.wav", "Error: testsrc/huge.wav holds a sample far beyond full scale at sample 1 (0.000 s): "},
    };
    for (const auto& file : files) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(file.file) + (debug ? " step-by-step" : " frontend test"));
            std::vector<std::string> args = {file.file};
            if (debug) {
                args.push_back("--debug-frontend");
            }
            const RunResult r =
                test_support::run_process(VADPROBE_APISEAM_BIN, args, root_, root_ / ".out", root_ / ".err");
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_TRUE(contains(r.out, file.line)) << r.out;
            EXPECT_TRUE(contains(r.err, file.line)) << r.err;
            EXPECT_TRUE(contains(r.err, debug ? "❌ 前端逐步调试失败，错误代码: -1" : "❌ 前端测试失败，错误代码: -1"))
                << r.err;
            EXPECT_FALSE(contains(r.out, "推理组件测试")) << r.out;
        }
    }
}

// A segment file that cannot be written (build/ read-only, the file
// read-only, or a folder in its place) fails the run with a line instead of
// reporting success over a previous run's file.
TEST_F(VadprobeProcess, UnwritableSegmentFileFailsTheRun)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const fs::path seg = root_ / "build/vad_segments.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool needs_permissions;  // root writes whatever its permission bits say
        bool before_frontend;    // found by the check before the frontend
    };
    const Case cases[] = {
        {"folder in its place", [&] { fs::create_directories(seg); }, false, true},
        {"read-only file",
         [&] {
             fe_test::write_text(seg, "previous run\n");
             fs::permissions(seg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         true, true},
        {"read-only build/",
         [&] {
             fs::permissions(root_ / "build", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
         },
         true, true},
        {"named pipe in its place", [&] { ASSERT_EQ(mkfifo(seg.c_str(), 0644), 0); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(root_ / "build", fs::perms::owner_all);
        fs::remove_all(seg);
        if (c.needs_permissions && geteuid() == 0) {
            continue;
        }
        c.make();
        const RunResult r = run_process(VADPROBE_APISEAM_BIN, {}, root_);
        fs::permissions(root_ / "build", fs::perms::owner_all);
        EXPECT_EQ(r.status, 255) << r.out;
        // Every case is found before the frontend runs.
        EXPECT_TRUE(c.before_frontend);
        if (std::string(c.name) == "read-only build/") {
            EXPECT_TRUE(contains(r.out, "❌ 输出目录不可写: build/ (无法写入 build/vad_segments.txt: ")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, "Error: build/vad_segments.txt is not written by this run: ")) << r.out;
            EXPECT_TRUE(contains(r.out, "❌ 无法写入语音段文件: build/vad_segments.txt\n")) << r.out;
        }
        EXPECT_TRUE(contains(r.out, "❌ 运行前检查失败，未运行前端和推理\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "前端组件测试")) << r.out;
        EXPECT_FALSE(contains(r.out, "🎉")) << r.out;
    }
    fs::remove_all(seg);
}

// A copy of `bin` in `dir` that the user `uid` can run, for tests that run a
// program as an unprivileged user: the build tree may sit in a folder that
// user cannot enter (a checkout in root's home, mode 700), where running the
// program itself would fail with 127. The path, or "" with the reason in
// `why` when the copy does not run as that user. `dir` and its parent (the
// test's scratch folder) are opened to every user for reading.
std::string unprivileged_copy(const fs::path& dir, const std::string& bin, long uid, std::string* why)
{
    std::error_code ec;
    const fs::path copy = dir / fs::path(bin).filename();
    fs::create_directories(dir, ec);
    if (!fs::copy_file(bin, copy, fs::copy_options::overwrite_existing, ec)) {
        *why = "the program cannot be copied to " + dir.string() + ": " + ec.message();
        return "";
    }
    for (const fs::path& d : {dir.parent_path(), dir}) {
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
    }
    const RunResult r = test_support::run_process_as(uid, copy.string(), {"--help"}, dir, dir / ".probe_out");
    if (r.status != 0) {
        *why = "uid " + std::to_string(uid) + " cannot run " + copy.string() + " (exit " + std::to_string(r.status) +
               "): a folder above it is closed to that user";
        return "";
    }
    return copy.string();
}

// The frontend test's side files (c_frontend_validation.txt,
// c_frontend_output.txt) are output the run promises, written under a
// temporary name beside their path and put in place only when whole. When
// one cannot be written (a folder or a named pipe in its place, a read-only
// older copy, also behind a link, a folder the run may not add a file to
// without an older copy, a full disk) the run fails with a line on standard
// error naming the path and saying that what is there is not from this run,
// and leaves what is there as it was: nothing the run did not create is
// removed, neither at that path nor the other file's older copy, and no
// temporary file stays. What can be known before the frontend (all but the
// full disk) fails the run before it. Where permission bits must hold, a test
// run by root runs a copy of the program as an unprivileged user.
TEST_F(VadprobeProcess, UnwritableSideFilesFailTheRunAndLeaveWhatIsThere)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms folder_read_only = read_only | fs::perms::owner_exec | fs::perms::group_exec |
                                       fs::perms::others_exec;
    const std::string older = "=== C Frontend Validation Results ===\nTest file: testsrc/another.wav\n";
    const std::string other_older = "left from an earlier run\n";
    const fs::path elsewhere = root_ / "kept";
    const char* const kept_line = "; what is there is not from this run and is left as it is\n";
    const char* const none_line = "; no file of that name is left\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool unprivileged;  // permission bits must hold
        bool at_begin;      // found before the frontend runs
        std::string line;   // after "Error: <file> is not written by this run"
    };
    const Case cases[] = {
        {"folder in its place", [](const fs::path& p) { fs::create_directories(p / "x"); }, false, true,
         std::string(": a folder of that name is in its place") + kept_line},
        {"named pipe nothing reads in its place", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         false, true,
         std::string(": a named pipe that nothing reads is in its place (no reader opened it within 5 seconds)") +
             kept_line},
        {"read-only older copy",
         [&](const fs::path& p) {
             fe_test::write_text(p, older);
             fs::permissions(p, read_only);
         },
         true, true, std::string(": the file there may not be written (Permission denied)") + kept_line},
        {"read-only older copy behind a link",
         [&](const fs::path& p) {
             fe_test::write_text(elsewhere / p.filename(), older);
             fs::permissions(elsewhere / p.filename(), read_only);
             fs::create_symlink(fs::path("kept") / p.filename(), p);
         },
         true, true, std::string(": the file there may not be written (Permission denied)") + kept_line},
        {"no older copy in a read-only folder", [&](const fs::path&) { fs::permissions(root_, folder_read_only); },
         true, true, std::string(": no file can be made beside it (Permission denied)") + none_line},
        {"full disk", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }, false, false, kept_line},
    };
    const bool as_root = geteuid() == 0;
    const long unprivileged = 65534;
    std::string why;
    const std::string copy = as_root ? unprivileged_copy(dir_.parent() / "bin", VADPROBE_APISEAM_BIN, unprivileged, &why)
                                     : std::string();
    if (as_root && copy.empty()) {
        std::printf("note: the cases that run as an unprivileged user are skipped: %s\n", why.c_str());
    }
    auto reset = [&] {
        fs::permissions(root_, fs::perms::owner_all);
        fs::remove_all(elsewhere);
        for (const char* f : {"c_frontend_output.txt", "c_frontend_validation.txt"}) {
            std::error_code ec;
            fs::remove_all(root_ / f, ec);
        }
    };
    for (const char* file : {"c_frontend_output.txt", "c_frontend_validation.txt"}) {
        const char* other = strcmp(file, "c_frontend_output.txt") == 0 ? "c_frontend_validation.txt"
                                                                        : "c_frontend_output.txt";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + file);
            reset();
            const bool no_older = std::string(c.name) == "no older copy in a read-only folder";
            const bool switch_user = c.unprivileged && as_root;
            if (switch_user && copy.empty()) {
                continue;
            }
            fs::create_directories(elsewhere);
            if (!no_older) {
                fe_test::write_text(root_ / other, other_older);
            }
            const fs::path path = root_ / file;
            if (switch_user) {
                // The whole scratch tree becomes the unprivileged user's.
                ASSERT_EQ(lchown(dir_.parent().c_str(), unprivileged, unprivileged), 0);
                for (const auto& e : fs::recursive_directory_iterator(dir_.parent())) {
                    ASSERT_EQ(lchown(e.path().c_str(), unprivileged, unprivileged), 0) << e.path();
                }
            }
            c.make(path);
            if (switch_user) {
                for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
                    ASSERT_EQ(lchown(e.path().c_str(), unprivileged, unprivileged), 0);
                }
                (void)!lchown(path.c_str(), unprivileged, unprivileged);
            }
            const RunResult r =
                test_support::run_process_as(switch_user ? unprivileged : -1, switch_user ? copy : VADPROBE_APISEAM_BIN,
                                             {}, root_, root_ / "build/.out", root_ / "build/.err");
            fs::permissions(root_, fs::perms::owner_all);
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, "Error: " + std::string(file) + " is not written by this run" + c.line))
                << r.err;
            if (c.at_begin) {
                EXPECT_TRUE(contains(r.err, "❌ 运行前检查失败，未运行前端和推理")) << r.err;
                EXPECT_FALSE(contains(r.out, "前端组件测试")) << r.out;
            } else {
                EXPECT_TRUE(contains(r.err, "❌ 前端测试失败，错误代码: -1")) << r.err;
            }
            EXPECT_FALSE(contains(r.out, "🎉")) << r.out;
            EXPECT_FALSE(contains(r.out, "推理组件测试")) << r.out;
            // What was at the path is there as it was.
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(path, ec);
            if (std::string(c.name) == "folder in its place") {
                EXPECT_TRUE(fs::is_directory(st));
                EXPECT_TRUE(fs::exists(path / "x"));
            } else if (std::string(c.name) == "named pipe nothing reads in its place") {
                EXPECT_EQ(st.type(), fs::file_type::fifo);
            } else if (std::string(c.name) == "full disk") {
                EXPECT_TRUE(fs::is_symlink(st));
                EXPECT_EQ(fs::read_symlink(path), "/dev/full");
            } else if (std::string(c.name) == "read-only older copy behind a link") {
                EXPECT_TRUE(fs::is_symlink(st));
                EXPECT_EQ(test_support::read_whole_file(elsewhere / file), older);
            } else if (no_older) {
                EXPECT_FALSE(fs::exists(st));
            } else {
                EXPECT_TRUE(fs::is_regular_file(st));
                EXPECT_EQ(test_support::read_whole_file(path), older);
            }
            // The other file's older copy is not removed: the run did not
            // make it. (A feature file that fails only at its end comes
            // after a whole validation file, which is this run's.)
            if (!no_older && (strcmp(file, "c_frontend_validation.txt") == 0 || c.at_begin)) {
                EXPECT_EQ(test_support::read_whole_file(root_ / other), other_older);
            }
            for (const auto& e : fs::directory_iterator(root_)) {
                EXPECT_NE(e.path().filename().string().rfind(".c_frontend", 0), 0u) << e.path();
            }
        }
    }
    reset();
}

// Older copies the run may write but not replace are written in their place,
// as the program always did: another user's copies in a shared folder (mode
// 1777, where only their owner may rename over them) get the whole new text
// and stay that user's files; copies in a folder the run may not add a file
// to are rewritten. The run succeeds with its segments and leaves no
// temporary file. Needs root, to own files as one user and run as another.
TEST_F(VadprobeProcess, OlderCopiesThatMayBeWrittenButNotReplacedAreWrittenInPlace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the files must belong to one user and the run to another";
    }
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    const long owner = 65534;
    const long runner = 65533;
    std::string why;
    const std::string copy = unprivileged_copy(dir_.parent() / "bin", VADPROBE_APISEAM_BIN, runner, &why);
    if (copy.empty()) {
        GTEST_SKIP() << why;
    }
    const char* const files[] = {"c_frontend_output.txt", "c_frontend_validation.txt", "build/vad_segments.txt"};
    const fs::perms open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    const fs::perms shared_folder = fs::perms::all | fs::perms::sticky_bit;
    const fs::perms rw_all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared folder, another user's copies" : "read-only folder, the run's own copies");
        const long file_owner = shared ? owner : runner;
        fs::permissions(dir_.parent(), open_folder);
        for (const fs::path& folder : {root_, root_ / "build"}) {
            fs::permissions(folder, shared ? shared_folder : open_folder);
        }
        for (const char* f : files) {
            fe_test::write_text(root_ / f, "left from an earlier run\n");
            fs::permissions(root_ / f, rw_all);
            ASSERT_EQ(lchown((root_ / f).c_str(), file_owner, file_owner), 0);
        }
        const RunResult r =
            test_support::run_process_as(runner, copy, {}, root_, dir_.parent() / ".out", dir_.parent() / ".err");
        fs::permissions(root_, fs::perms::owner_all);
        fs::permissions(root_ / "build", fs::perms::owner_all);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "🎉")) << r.out;
        for (const char* f : files) {
            SCOPED_TRACE(f);
            struct stat st = {};
            ASSERT_EQ(lstat((root_ / f).c_str(), &st), 0);
            EXPECT_EQ(static_cast<long>(st.st_uid), file_owner);
            EXPECT_EQ(st.st_mode & 0777, 0666u);
            EXPECT_NE(test_support::read_whole_file(root_ / f), "left from an earlier run\n");
        }
        const std::string features = test_support::read_whole_file(root_ / "c_frontend_output.txt");
        EXPECT_EQ(std::count(features.begin(), features.end(), '\n'), 98);
        EXPECT_TRUE(contains(test_support::read_whole_file(root_ / "build/vad_segments.txt"), "=== VAD后处理结果 ==="));
        for (const fs::path& folder : {root_, root_ / "build"}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
            }
        }
    }
}

// Under a file-size limit that stops the feature file half-way (as a full
// disk would) the run fails, and every file that was there before is whole:
// the feature file and the segment list as they were, the validation file
// (written whole before the failing one) as it was or wholly new. No
// temporary file is left.
TEST_F(VadprobeProcess, FileSizeLimitLeavesEveryEarlierFileWhole)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    std::string older;
    while (older.size() < 16 * 1024) {
        older += "left from an earlier run\n";
    }
    const char* const files[] = {"c_frontend_output.txt", "c_frontend_validation.txt", "build/vad_segments.txt"};
    for (const char* f : files) {
        fe_test::write_text(root_ / f, older);
    }
    const RunResult r =
        test_support::run_process_file_limited(4, VADPROBE_APISEAM_BIN, {}, root_, dir_.parent() / ".out");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(contains(r.out, "Error: c_frontend_output.txt is not written by this run")) << r.out;
    EXPECT_EQ(test_support::read_whole_file(root_ / "c_frontend_output.txt"), older);
    EXPECT_EQ(test_support::read_whole_file(root_ / "build/vad_segments.txt"), older);
    const std::string validation = test_support::read_whole_file(root_ / "c_frontend_validation.txt");
    if (validation != older) {
        EXPECT_EQ(validation.rfind("=== C Frontend Validation Results ===\n", 0), 0u);
        EXPECT_TRUE(contains(validation, "=== 3. Final Output (Fbank+LFR+CMVN) ===")) << validation;
    }
    for (const fs::path& folder : {root_, root_ / "build"}) {
        for (const auto& e : fs::directory_iterator(folder)) {
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
        }
    }
}

// Older copies of the side files are replaced whole when the run may write
// them: a file keeps its mode, a link stays a link and the file it leads to
// gets the new text.
TEST_F(VadprobeProcess, SideFilesReplaceOlderCopiesKeepingModeAndLinks)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    fe_test::write_text(root_ / "c_frontend_validation.txt", "left from an earlier run\n");
    fs::permissions(root_ / "c_frontend_validation.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read);
    fe_test::write_text(root_ / "kept/features.txt", "left from an earlier run\n");
    fs::create_symlink("kept/features.txt", root_ / "c_frontend_output.txt");
    const RunResult r = run_process(VADPROBE_APISEAM_BIN, {}, root_);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string validation = test_support::read_whole_file(root_ / "c_frontend_validation.txt");
    EXPECT_EQ(validation.rfind("=== C Frontend Validation Results ===\nTest file: testsrc/sa1.wav\n", 0), 0u);
    EXPECT_EQ(fs::status(root_ / "c_frontend_validation.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "c_frontend_output.txt")));
    const std::string features = test_support::read_whole_file(root_ / "kept/features.txt");
    EXPECT_EQ(std::count(features.begin(), features.end(), '\n'), 98);
    for (const fs::path& folder : {root_, root_ / "kept"}) {
        for (const auto& e : fs::directory_iterator(folder)) {
            EXPECT_NE(e.path().filename().string().rfind(".c_frontend", 0), 0u) << e.path();
            EXPECT_NE(e.path().filename().string().rfind(".features", 0), 0u) << e.path();
        }
    }
}

// A recording cut short after its header was written (12.2 s claimed, 30 ms
// there): one line says so and how long it is, once, and the run goes on
// with what is there.
TEST_F(VadprobeProcess, ShortRecordingIsNamedOnceAndUsed)
{
    write_fake_model((root_ / "models/vad_encoder_oru.oru").string());
    std::vector<float> samples(195200, 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    ASSERT_TRUE(fe_test::write_wav((root_ / "testsrc/cut.wav").string(), samples, 16000, 1));
    ASSERT_TRUE(fe_test::truncate_wav_data((root_ / "testsrc/cut.wav").string(), 480 * 2));
    const RunResult r = run_process(VADPROBE_APISEAM_BIN, {"testsrc/cut.wav"}, root_);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string line = "Warning: testsrc/cut.wav is shorter than its header claims: it holds 0.030 s (480 "
                             "samples), the header says 12.200 s; using what is there\n";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
    EXPECT_TRUE(contains(r.out, "Audio loaded: 480 samples\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "🎉 VAD项目调试版本运行成功！")) << r.out;
    // With standard error apart, the warning is on it too.
    const RunResult apart =
        test_support::run_process(VADPROBE_APISEAM_BIN, {"testsrc/cut.wav"}, root_, root_ / ".out", root_ / ".err");
    EXPECT_EQ(apart.status, 0) << apart.out;
    EXPECT_TRUE(contains(apart.out, line)) << apart.out;
    EXPECT_TRUE(contains(apart.err, line)) << apart.err;
}

// Recordings the frontend cannot analyse as they are: another rate, or
// fewer samples than one analysis frame. The line names the file and gives
// the reason on standard error (as well as standard output), in either
// frontend mode, and the run stops before the encoder. One rule for every
// short recording: 100 and 399 samples are refused alike, 400 run.
TEST_F(VadprobeProcess, RecordingsOfAnotherRateOrTooShortAreRefusedNamingTheFile)
{
    struct Case {
        const char* name;
        const char* wav;
        int rate;
        size_t samples;
        std::vector<std::string> lines;  // empty: the run succeeds
    };
    const char* const resample = "Error: resample the recording to 16000 Hz mono, e.g. sox IN -r 16000 -c 1 OUT.wav\n";
    const std::vector<Case> cases = {
        {"8 kHz", "testsrc/r8000.wav", 8000, 8000,
         {"Error: testsrc/r8000.wav: audio sample rate 8000 Hz does not match the configured 16000 Hz\n", resample}},
        {"22.05 kHz", "testsrc/r22050.wav", 22050, 22050,
         {"Error: testsrc/r22050.wav: audio sample rate 22050 Hz does not match the configured 16000 Hz\n", resample}},
        {"44.1 kHz", "testsrc/r44100.wav", 44100, 44100,
         {"Error: testsrc/r44100.wav: audio sample rate 44100 Hz does not match the configured 16000 Hz\n", resample}},
        {"48 kHz", "testsrc/r48000.wav", 48000, 48000,
         {"Error: testsrc/r48000.wav: audio sample rate 48000 Hz does not match the configured 16000 Hz\n", resample}},
        {"100 samples", "testsrc/s100.wav", 16000, 100,
         {"Error: testsrc/s100.wav is too short: 100 samples (6.2 ms); the frontend needs at least one whole "
          "analysis frame of 400 samples (25.0 ms)\n"}},
        {"399 samples", "testsrc/s399.wav", 16000, 399,
         {"Error: testsrc/s399.wav is too short: 399 samples (24.9 ms); the frontend needs at least one whole "
          "analysis frame of 400 samples (25.0 ms)\n"}},
        {"400 samples", "testsrc/s400.wav", 16000, 400, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> samples(c.samples);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
        ASSERT_TRUE(fe_test::write_wav((root_ / c.wav).string(), samples, c.rate, 1));
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (debug ? " (step-by-step)" : ""));
            std::vector<std::string> args = {c.wav};
            if (debug) {
                args.push_back("--debug-frontend");
            }
            const RunResult r =
                test_support::run_process(VADPROBE_APISEAM_BIN, args, root_, root_ / ".out", root_ / ".err");
            if (c.lines.empty()) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 255) << r.out;
            for (const std::string& line : c.lines) {
                EXPECT_TRUE(contains(r.err, line)) << r.err;
                EXPECT_TRUE(contains(r.out, line)) << r.out;
            }
            EXPECT_FALSE(contains(r.out, "推理组件测试")) << r.out;
            EXPECT_FALSE(contains(r.err, "Fbank extraction failed")) << r.err;
        }
    }
}

}  // namespace
