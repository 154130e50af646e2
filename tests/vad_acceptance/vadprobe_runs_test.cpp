// vadprobe as a process prints and writes what its stages called in order in
// a child process do, byte for byte, with every bundled model, on a long
// recording, when the inference fails, when a step before the validation
// step fails (files left from an earlier run stay as they were) and when the
// feature file cannot be written (the run fails).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "../app/frontend_fixtures.h"
#include "../support/run_process.h"
#include "project_layout.h"
#include "vadprobe.h"

using namespace vad_acceptance;

namespace {

#ifdef VADPROBE_BIN
using test_support::ProcessResult;
using test_support::read_whole_file;

// The figures that are measured times, not results: they differ from run to
// run and are replaced by "N".
std::string without_times(const std::string& text)
{
    static const std::regex times(
        "(Inference: )[0-9]+( us)|(FPS: )[0-9.]+|(耗时: )[0-9]+|(推理耗时: )[0-9]+|(平均推理时间: )[0-9.]+|"
        "(处理速度: )[0-9.]+|(总耗时: )[0-9]+");
    return std::regex_replace(text, times, "$1$3$4$5$6$7$8N$2");
}

// "" when the texts are equal, else the first line where they differ.
std::string first_difference(const std::string& a, const std::string& b)
{
    if (a == b) {
        return "";
    }
    size_t at = 0;
    int line = 1;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        line += a[at] == '\n' ? 1 : 0;
        ++at;
    }
    const size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return "line " + std::to_string(line) + ":\n  " + a.substr(from, a.find('\n', from) - from) + "\n  " +
           b.substr(from, b.find('\n', from) - from);
}

// What one run leaves: its console text (timings masked), its exit status
// and the files it writes.
struct RunOutput {
    int status = -1;
    std::string console;
    std::string features;
    std::string validation;
    std::string segments;
};

const char* const kFiles[] = {"c_frontend_output.txt", "c_frontend_validation.txt", "build/vad_segments.txt"};

// How a run finds the output files: left from an earlier run (a few stale
// lines each), or with a folder where the feature file goes.
enum class Before { kStaleFiles, kFeatureFileIsAFolder };
Before g_before = Before::kStaleFiles;

void clear_outputs(const fs::path& root)
{
    for (const char* f : kFiles) {
        fs::remove_all(root / f);
        FILE* stale = fopen((root / f).c_str(), "w");
        if (stale != nullptr) {
            fputs("left from an earlier run\nsecond line\n", stale);
            fclose(stale);
        }
    }
    if (g_before == Before::kFeatureFileIsAFolder) {
        fs::remove(root / kFiles[0]);
        fs::create_directory(root / kFiles[0]);
    }
}

RunOutput collect(const fs::path& root, int status, const std::string& console)
{
    RunOutput r;
    r.status = status;
    r.console = without_times(console);
    r.features = read_whole_file(root / kFiles[0]);
    r.validation = read_whole_file(root / kFiles[1]);
    r.segments = read_whole_file(root / kFiles[2]);
    return r;
}

// vadprobe as a user runs it.
RunOutput run_program(const fs::path& root, const std::vector<std::string>& args)
{
    clear_outputs(root);
    const ProcessResult p = test_support::run_process(VADPROBE_BIN, args, root, root.parent_path() / "console.txt");
    return collect(root, p.status, p.out);
}

// The same stages in order on one thread, in a child process whose output
// goes to a file as the program's does.
RunOutput run_in_order(const fs::path& root, const std::vector<std::string>& args)
{
    clear_outputs(root);
    const fs::path log = root.parent_path() / "in_order.txt";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root.c_str()) != 0 || freopen(log.c_str(), "w", stdout) == nullptr ||
            dup2(fileno(stdout), STDERR_FILENO) < 0) {
            _exit(126);
        }
        std::vector<char*> argv = {const_cast<char*>("vadprobe")};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        vadprobe_args_t parsed;
        vadprobe_parse_args(static_cast<int>(argv.size()), argv.data(), &parsed);
        print_separator("VAD项目调试版本启动");
        const int rc = vadprobe_run(&parsed);
        fflush(stdout);
        _exit(rc == 0 ? 0 : 255);
    }
    int wstatus = 0;
    const int status = pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    const std::string console = read_whole_file(log);
    fs::remove(log);
    return collect(root, status, console);
}

using VadprobeRuns = ProjectCopy;

// A 16-bit mono recording of `count` samples of a low tone.
bool write_short_wav(const fs::path& path, int count)
{
    std::vector<float> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = 0.25f * static_cast<float>((i % 40) - 20) / 20.0f;
    }
    return fe_test::write_wav(path.string(), samples, 16000, 1);
}

// The bundled recording joined end to end for `seconds`, 16-bit PCM: many
// of the encoder's blocks and a frontend split in two halves.
bool write_long_wav(const fs::path& from, const fs::path& to, int seconds)
{
    SF_INFO in_info = {};
    SNDFILE* in = sf_open(from.c_str(), SFM_READ, &in_info);
    if (in == nullptr) {
        return false;
    }
    std::vector<float> one(static_cast<size_t>(in_info.frames));
    const sf_count_t got = sf_readf_float(in, one.data(), in_info.frames);
    sf_close(in);
    if (got != in_info.frames || one.empty()) {
        return false;
    }
    std::vector<float> samples(static_cast<size_t>(in_info.samplerate) * static_cast<size_t>(seconds));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = one[i % one.size()];
    }
    return fe_test::write_wav(to.string(), samples, in_info.samplerate, 1);
}

TEST_F(VadprobeRuns, PrintsAndWritesWhatTheStagesInOrderDo)
{
    // Too short for one analysis frame: refused where it is read, naming it.
    ASSERT_TRUE(write_short_wav(root_ / "testsrc/short.wav", 200));
    ASSERT_TRUE(write_long_wav(root_ / "testsrc/sa1.wav", root_ / "testsrc/long.wav", 25));
    struct Case {
        std::vector<std::string> args;
        Before before;
    };
    const Before stale = Before::kStaleFiles;
    const std::vector<Case> cases = {
        {{"testsrc/sa1.wav", "models/vad_encoder_host.oru"}, stale},
        {{"testsrc/sa1.wav", "models/vad_encoder_oru.oru"}, stale},
        {{"testsrc/sa1.wav", "models/vad_encoder_legacy.oru"}, stale},
        // A long recording, on the host and on the simulated cores.
        {{"testsrc/long.wav", "models/vad_encoder_host.oru"}, stale},
        {{"testsrc/long.wav", "models/vad_encoder_oru.oru"}, stale},
        // The encoder fails after the frontend test: no segment file is written.
        {{"testsrc/sa1.wav", "models/none.oru"}, stale},
        // The recording cannot be read.
        {{"testsrc/none.wav", "models/vad_encoder_host.oru"}, stale},
        // The filterbank step fails.
        {{"testsrc/short.wav", "models/vad_encoder_host.oru"}, stale},
        // The feature file cannot be opened.
        {{"testsrc/sa1.wav", "models/vad_encoder_host.oru"}, Before::kFeatureFileIsAFolder},
    };
    for (const Case& c : cases) {
        const std::vector<std::string>& args = c.args;
        g_before = c.before;
        SCOPED_TRACE(args[0] + " " + args[1] + (c.before == stale ? "" : " (feature file is a folder)"));
        const RunOutput program = run_program(root_, args);
        const RunOutput in_order = run_in_order(root_, args);
        EXPECT_EQ(program.status, in_order.status);
        EXPECT_EQ(first_difference(program.console, in_order.console), "");
        EXPECT_EQ(first_difference(program.features, in_order.features), "");
        EXPECT_EQ(first_difference(program.validation, in_order.validation), "");
        EXPECT_EQ(first_difference(program.segments, in_order.segments), "");
        if (args[1] == "models/vad_encoder_host.oru" && args[0] == "testsrc/sa1.wav" && c.before == stale) {
            EXPECT_EQ(program.status, 0) << program.console;
            EXPECT_FALSE(program.segments.empty());
            EXPECT_NE(program.console.find("[PERF] Inference: N us"), std::string::npos);
        }
        if (args[0] == "testsrc/long.wav") {
            EXPECT_EQ(program.status, 0) << program.console;
        } else if (args[0] != "testsrc/sa1.wav") {
            // Nothing of the validation step: the earlier files are untouched.
            EXPECT_EQ(program.features, "left from an earlier run\nsecond line\n");
            EXPECT_EQ(program.validation, "left from an earlier run\nsecond line\n");
        } else if (args[1] == "models/none.oru") {
            // The model is checked before the frontend: the run fails with a
            // line naming the file, and no feature file is written.
            EXPECT_NE(program.status, 0);
            EXPECT_NE(program.console.find("models/none.oru"), std::string::npos) << program.console;
            EXPECT_EQ(program.features, "left from an earlier run\nsecond line\n");
        } else if (c.before == stale) {
            EXPECT_EQ(program.features.find("left from"), std::string::npos);
            EXPECT_GT(program.features.size(), 1000u);
        } else {
            // A feature file that cannot be written fails the run, found
            // before the frontend runs.
            EXPECT_NE(program.status, 0);
            EXPECT_NE(program.console.find("❌ 运行前检查失败，未运行前端和推理"), std::string::npos);
            EXPECT_EQ(program.console.find("前端组件测试"), std::string::npos);
            EXPECT_NE(program.console.find("Error: c_frontend_output.txt is not written by this run"),
                      std::string::npos)
                << program.console;
            EXPECT_EQ(program.console.find("🎉"), std::string::npos);
        }
    }
    g_before = Before::kStaleFiles;
}
#endif

}  // namespace
