// cmvn_stats run as a process: statistics of recordings of sound, checked
// against a reference computed here from the frontend's rows and loaded back
// as the frontend loads them; recordings that cannot give statistics of
// speech (silence, near silence, under a second) are refused and nothing is
// written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

class CmvnStatsProcess : public ::testing::Test {
protected:
    ProjectLayout layout_;
};

// A tone burst over a noise floor: every column varies.
std::vector<float> sound(size_t count)
{
    std::vector<float> s = prog_test::burst(count);
    uint32_t seed = 7;
    for (float& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v += 0.002f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return s;
}

// Three seconds of near silence: 16-bit samples of -1, 0 and 1, some 90 dB
// below full scale.
std::vector<float> near_silence_samples()
{
    std::vector<float> s(48000);
    uint32_t seed = 11;
    for (float& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int>(seed >> 30) % 3 - 1) / 32768.0f;
    }
    return s;
}

TEST_F(CmvnStatsProcess, StatisticsOfSoundLoadAndMatchTheirRows)
{
    const std::vector<float> samples = sound(48000);
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", samples));
    const prog_test::RunResult r =
        layout_.run(CMVN_STATS_BIN, {"models/am.mvn", "testsrc/sound.wav"}, layout_.root());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The reference: mean and deviation of each column of the stacked rows.
    audio_data_t audio = {nullptr, 0, 0};
    testing::internal::CaptureStdout();
    ASSERT_EQ(read_wav_file((layout_.root() / "testsrc/sound.wav").c_str(), &audio), 0);
    frontend_config_t* channel = frontend_channel_init(nullptr);
    fbank_options_t lfr_only = {};
    lfr_only.skip_cmvn = true;
    feature_matrix_t rows = {};
    ASSERT_EQ(extract_fbank_with(channel, &audio, &rows, &lfr_only), 0);
    float* shifts = nullptr;
    float* scales = nullptr;
    const int loaded = load_cmvn((layout_.root() / "models/am.mvn").c_str(), &shifts, &scales);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 0);
    for (int c = 0; c < CMVN_DIM; ++c) {
        double sum = 0.0, sq = 0.0;
        for (int t = 0; t < rows.rows; ++t) {
            const double v = rows.data[static_cast<size_t>(t) * CMVN_DIM + c];
            sum += v;
            sq += v * v;
        }
        const double mean = sum / rows.rows;
        const double sd = std::sqrt(sq / rows.rows - mean * mean);
        ASSERT_NEAR(shifts[c], -mean, 1e-5 * std::fabs(mean)) << c;
        ASSERT_NEAR(scales[c], 1.0 / sd, 1e-4 / sd) << c;
    }
    free(shifts);
    free(scales);
    free(rows.data);
    frontend_channel_free(channel);
    free_audio_data(&audio);
}

// Recordings that cannot give statistics of speech: digital silence, near
// silence (16-bit samples of -1, 0 and 1, some 90 dB below full scale, which
// vary enough to pass a check of flat columns), a recording under a second.
// The tool says which file and why, on standard error too, exits 1 and
// writes nothing (a previous file stays as it was).
TEST_F(CmvnStatsProcess, RecordingsThatCannotDescribeSpeechAreRefused)
{
    const std::vector<float> near_silence = near_silence_samples();
    // The loudest tenth of frames a little above and a little below -60 dBFS:
    // a tone of peak a has an RMS of a / sqrt(2).
    auto tone = [](size_t count, double db) {
        std::vector<float> s(count);
        const double peak = std::pow(10.0, db / 20.0) * std::sqrt(2.0);
        for (size_t i = 0; i < count; ++i) {
            s[i] = static_cast<float>(peak * std::sin(0.07 * static_cast<double>(i)) *
                                      (1.0 + 0.5 * std::sin(0.0005 * static_cast<double>(i))) / 1.5);
        }
        return s;
    };
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/silence.wav", std::vector<float>(32000, 0.0f)));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/near_silence.wav", near_silence));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/short.wav", sound(15999)));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", sound(48000)));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/faint.wav", tone(48000, -62.0), 16000,
                                     SF_FORMAT_FLOAT));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/quiet.wav", tone(48000, -55.0), 16000,
                                     SF_FORMAT_FLOAT));
    const struct {
        const char* name;
        std::vector<std::string> wavs;
        int status;
        const char* line;  // NULL: written
    } cases[] = {
        {"digital silence", {"testsrc/silence.wav"}, 1,
         "Error: testsrc/silence.wav is too quiet for statistics of speech: its loudest tenth of 25 ms frames is at "
         "-inf dBFS, below -60 dBFS"},
        {"near silence", {"testsrc/near_silence.wav"}, 1,
         "Error: testsrc/near_silence.wav is too quiet for statistics of speech: its loudest tenth of 25 ms frames is "
         "at -9"},
        {"a tone at -62 dBFS", {"testsrc/faint.wav"}, 1, "Error: testsrc/faint.wav is too quiet"},
        {"a tone at -55 dBFS", {"testsrc/quiet.wav"}, 0, nullptr},
        {"under a second", {"testsrc/short.wav"}, 1,
         "Error: testsrc/short.wav is too short for statistics of speech: 1.000 s (15999 samples); the recordings "
         "must hold at least 1 s (16000 samples) together. models/am.mvn is not written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool previous : {false, true}) {
            fs::remove(layout_.root() / "models/am.mvn");
            if (previous) {
                FILE* f = fopen((layout_.root() / "models/am.mvn").c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs("previous\n", f);
                fclose(f);
            }
            std::vector<std::string> args = {"models/am.mvn"};
            args.insert(args.end(), c.wavs.begin(), c.wavs.end());
            const prog_test::RunResult r = layout_.run(CMVN_STATS_BIN, args, layout_.root());
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            if (c.line == nullptr) {
                EXPECT_NE(prog_test::read_text(layout_.root() / "models/am.mvn"), "previous\n");
                continue;
            }
            EXPECT_TRUE(contains(r.out, c.line)) << r.out;
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
            EXPECT_TRUE(contains(r.err, "models/am.mvn is not written")) << r.err;
            EXPECT_EQ(fs::exists(layout_.root() / "models/am.mvn"), previous);
            if (previous) {
                EXPECT_EQ(prog_test::read_text(layout_.root() / "models/am.mvn"), "previous\n");
            }
        }
    }
}

// Length and level are judged over all the recordings together: a short or
// quiet recording beside enough speech is taken (a 6.4 s and a 0.9 s one),
// short ones that are together under a second are refused as a set, and
// only a recording without one analysis frame (400 samples) is refused alone.
TEST_F(CmvnStatsProcess, LengthAndLevelAreJudgedOverAllTheRecordings)
{
    const std::vector<float> near_silence = near_silence_samples();
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/long.wav", sound(102400)));    // 6.4 s
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/short.wav", sound(14400)));    // 0.9 s
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/half.wav", sound(8000)));      // 0.5 s
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/little.wav", sound(6400)));    // 0.4 s
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/frame.wav", sound(400)));      // one frame
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sliver.wav", sound(399)));     // none
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/near_silence.wav", near_silence));
    const struct {
        const char* name;
        std::vector<std::string> wavs;
        int status;
        const char* line;  // NULL: written
    } cases[] = {
        {"6.4 s and 0.9 s", {"testsrc/long.wav", "testsrc/short.wav"}, 0, nullptr},
        {"0.9 s and 6.4 s", {"testsrc/short.wav", "testsrc/long.wav"}, 0, nullptr},
        {"one frame beside 6.4 s", {"testsrc/frame.wav", "testsrc/long.wav"}, 0, nullptr},
        {"near silence beside 6.4 s of sound", {"testsrc/long.wav", "testsrc/near_silence.wav"}, 0, nullptr},
        {"0.5 s and 0.4 s", {"testsrc/half.wav", "testsrc/little.wav"}, 1,
         "Error: the 2 recordings are too short for statistics of speech: 0.900 s (14400 samples) together; they "
         "must hold at least 1 s (16000 samples). models/am.mvn is not written"},
        {"0.5 s, 0.4 s and one frame", {"testsrc/half.wav", "testsrc/little.wav", "testsrc/frame.wav"}, 1,
         "Error: the 3 recordings are too short for statistics of speech: 0.925 s (14800 samples) together"},
        {"near silence twice", {"testsrc/near_silence.wav", "testsrc/near_silence.wav"}, 1,
         "Error: the 2 recordings are too quiet for statistics of speech: the loudest tenth of their 25 ms frames is "
         "at -9"},
        {"no frame beside 6.4 s", {"testsrc/long.wav", "testsrc/sliver.wav"}, 1,
         "Error: testsrc/sliver.wav is too short: 399 samples (24.9 ms); the frontend needs at least one whole "
         "analysis frame of 400 samples (25.0 ms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(layout_.root() / "models/am.mvn");
        std::vector<std::string> args = {"models/am.mvn"};
        args.insert(args.end(), c.wavs.begin(), c.wavs.end());
        const prog_test::RunResult r = layout_.run(CMVN_STATS_BIN, args, layout_.root());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.line == nullptr) {
            ASSERT_TRUE(fs::exists(layout_.root() / "models/am.mvn"));
            float* shifts = nullptr;
            float* scales = nullptr;
            testing::internal::CaptureStdout();
            const int loaded = load_cmvn((layout_.root() / "models/am.mvn").c_str(), &shifts, &scales);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(loaded, 0);
            free(shifts);
            free(scales);
            continue;
        }
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_FALSE(fs::exists(layout_.root() / "models/am.mvn"));
    }
}

// An output that is one of the recordings (the same name, another path to
// it, a hard link, a link either way) is refused before anything is read or
// written: the recording stays as it was.
TEST_F(CmvnStatsProcess, OutputThatIsARecordingIsRefused)
{
    const fs::path root = layout_.root();
    ASSERT_TRUE(prog_test::write_wav(root / "testsrc/sound.wav", sound(48000)));
    ASSERT_TRUE(prog_test::write_wav(root / "testsrc/more.wav", sound(32000)));
    const std::string recording = prog_test::read_text(root / "testsrc/sound.wav");
    fs::create_hard_link(root / "testsrc/sound.wav", root / "build/hard.wav");
    fs::create_symlink("../testsrc/sound.wav", root / "build/link.wav");
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"testsrc/sound.wav", "testsrc/sound.wav"},
         "Error: the output testsrc/sound.wav is the recording testsrc/sound.wav (the same file)"},
        {{"testsrc/sound.wav", "testsrc/more.wav", "./testsrc/sound.wav"},
         "Error: the output testsrc/sound.wav is the recording ./testsrc/sound.wav (the same file)"},
        {{"build/hard.wav", "testsrc/sound.wav"},
         "Error: the output build/hard.wav is the recording testsrc/sound.wav (the same file)"},
        {{"build/link.wav", "testsrc/more.wav", "testsrc/sound.wav"},
         "Error: the output build/link.wav is the recording testsrc/sound.wav (the same file)"},
        {{"testsrc/sound.wav", "build/link.wav"},
         "Error: the output testsrc/sound.wav is the recording build/link.wav (the same file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const prog_test::RunResult r = layout_.run(CMVN_STATS_BIN, c.args, root);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_TRUE(prog_test::read_text(root / "testsrc/sound.wav") == recording);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "build/link.wav")));
    }
}

// A steady loud tone: its columns barely vary over the recording (the
// deviation of a column is its rounding noise), and no scale normalises them.
TEST_F(CmvnStatsProcess, FlatColumnsAreRefusedAndNothingIsWritten)
{
    std::vector<float> steady(32000);
    for (size_t i = 0; i < steady.size(); ++i) {
        steady[i] = 0.5f * std::sin(static_cast<float>(i % 80) * (2.0f * 3.14159265f / 80.0f));
    }
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/steady.wav", steady, 16000, SF_FORMAT_FLOAT));
    const prog_test::RunResult r =
        layout_.run(CMVN_STATS_BIN, {"models/am.mvn", "testsrc/steady.wav"}, layout_.root());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "columns do not vary over the recordings")) << r.err;
    EXPECT_TRUE(contains(r.err, "models/am.mvn is not written")) << r.err;
    EXPECT_FALSE(fs::exists(layout_.root() / "models/am.mvn"));
}

// OUT.mvn into a pipe, as users name it: /dev/stdout piped on, a named pipe
// something reads (from the start, or opened by a reader started half a
// second after the run), a shell's >(...). Each takes the whole statistics.
// Every reader in the scripts gives up after a bounded time, so a run that
// never writes fails the case instead of holding the suite.
TEST_F(CmvnStatsProcess, StatisticsGoIntoPipes)
{
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", sound(48000)));
    ASSERT_EQ(layout_.run(CMVN_STATS_BIN, {"models/reference.mvn", "testsrc/sound.wav"}, layout_.root()).status, 0);
    const std::string reference = prog_test::read_text(layout_.root() / "models/reference.mvn");
    ASSERT_TRUE(contains(reference, "</Nnet>"));
    const struct {
        const char* name;
        const char* script;  // $0 the program; its output lands in got.txt
    } cases[] = {
        {"/dev/stdout into a pipe",
         "\"$0\" /dev/stdout testsrc/sound.wav 2>/dev/null | cat > got.txt; exit ${PIPESTATUS[0]}"},
        {"a named pipe with a reader",
         "rm -f fifo; mkfifo fifo; timeout 20 cat fifo > got.txt & \"$0\" fifo testsrc/sound.wav >/dev/null 2>&1; "
         "rc=$?; wait; exit $rc"},
        {"a named pipe whose reader opens it half a second after the run starts",
         "rm -f fifo; mkfifo fifo; (sleep 0.5; exec timeout 20 cat fifo > got.txt) & "
         "\"$0\" fifo testsrc/sound.wav >/dev/null 2>&1; rc=$?; wait; exit $rc"},
        {"a shell's >(...)",
         "\"$0\" >(timeout 20 cat > got.txt) testsrc/sound.wav >/dev/null 2>&1; rc=$?; wait $!; exit $rc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(layout_.root() / "got.txt");
        const prog_test::RunResult r =
            layout_.run("/bin/bash", {"-c", c.script, CMVN_STATS_BIN}, layout_.root());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string got = prog_test::read_text(layout_.root() / "got.txt");
        // Piped on: the statistics alone, the progress lines on standard error.
        EXPECT_EQ(got, reference);
    }
}

// A named pipe nobody opens for reading: the run waits a few seconds for a
// reader, then refuses it with a line naming it, writes nothing else and
// leaves the pipe. A stop signal during the wait ends the run by that signal.
TEST_F(CmvnStatsProcess, NamedPipeNobodyReadsIsRefusedInTime)
{
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", sound(48000)));
    const fs::path fifo = layout_.root() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    const prog_test::RunResult r = layout_.run(
        "/bin/bash", {"-c", "exec timeout -s KILL 30 \"$0\" fifo testsrc/sound.wav", CMVN_STATS_BIN}, layout_.root());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.status, 137) << "not ended by the run itself";
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(contains(r.err, "Error: fifo is not written by this run: a named pipe that nothing reads is in its "
                                "place (no reader opened it within 5 seconds)"))
        << r.err;
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Job control on: a job started with & keeps SIGINT.
        const std::string script = "set -m; \"$0\" fifo testsrc/sound.wav & sleep 1; kill -" + std::to_string(sig) +
                                   " $!; wait $!; echo status $?";
        const auto sent = std::chrono::steady_clock::now();
        const prog_test::RunResult s = layout_.run("/bin/bash", {"-c", script, CMVN_STATS_BIN}, layout_.root());
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
        EXPECT_TRUE(contains(s.out, "status " + std::to_string(128 + sig))) << s.out << s.err;
        for (const auto& e : fs::directory_iterator(layout_.root())) {
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        }
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    }
}

// OUT.mvn named as the log the shell opened (`cmvn_stats /dev/stdout ... >>
// run.log`, /dev/fd/1, with `>` and `<>` too, or a descriptor of its own):
// the statistics go into the log through that descriptor, after what it held
// with `>>`, in place of it otherwise (`<>` over a longer log leaves none of
// its tail); the log is the same file. When the log is standard output, the
// console lines go to standard error instead, so that none is among the
// statistics; every one of them is there.
TEST_F(CmvnStatsProcess, StatisticsIntoTheLogTheShellOpened)
{
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", sound(48000)));
    const prog_test::RunResult ref =
        layout_.run(CMVN_STATS_BIN, {"models/reference.mvn", "testsrc/sound.wav"}, layout_.root());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string reference = prog_test::read_text(layout_.root() / "models/reference.mvn");
    ASSERT_TRUE(contains(ref.out, "testsrc/sound.wav: ")) << ref.out;
    const std::string earlier = "earlier lines of the log\n";
    const std::string longer = std::string(20000, 'o') + "\n";  // longer than the statistics
    const struct {
        const char* name;
        const char* out;     // the output as named
        const char* script;  // $0 the program, $1 the output
        bool appends;        // the log keeps its earlier text
        bool console_in_file;  // console lines in console.txt (else on standard error)
    } cases[] = {
        {"/dev/stdout >> run.log", "/dev/stdout", "\"$0\" \"$1\" testsrc/sound.wav >> run.log", true, false},
        {"/dev/fd/1 >> run.log", "/dev/fd/1", "\"$0\" \"$1\" testsrc/sound.wav >> run.log", true, false},
        {"/dev/stdout > run.log", "/dev/stdout", "\"$0\" \"$1\" testsrc/sound.wav > run.log", false, false},
        {"/dev/stdout 1<> run.log", "/dev/stdout", "\"$0\" \"$1\" testsrc/sound.wav 1<> run.log", false, false},
        {"/dev/fd/3 3>> run.log", "/dev/fd/3", "\"$0\" \"$1\" testsrc/sound.wav 3>> run.log > console.txt", true,
         true},
        {"/dev/fd/3 3<> run.log", "/dev/fd/3", "\"$0\" \"$1\" testsrc/sound.wav 3<> run.log > console.txt", false,
         true},
    };
    const fs::path log = layout_.root() / "run.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(layout_.root() / "console.txt");
        std::ofstream(log) << (c.appends ? earlier : longer);
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        const prog_test::RunResult r =
            layout_.run("/bin/bash", {"-c", c.script, CMVN_STATS_BIN, c.out}, layout_.root());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(prog_test::read_text(log) == (c.appends ? earlier : std::string()) + reference)
            << prog_test::read_text(log);
        const std::string console =
            c.console_in_file ? prog_test::read_text(layout_.root() / "console.txt") : r.err;
        // Every console line of a run into a file is there too.
        std::istringstream lines(ref.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t named = line.find("models/reference.mvn");
            if (named != std::string::npos) {
                line.replace(named, strlen("models/reference.mvn"), c.out);
            }
            EXPECT_TRUE(contains(console, line + "\n")) << line << "\n" << console;
        }
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        for (const auto& e : fs::directory_iterator(layout_.root())) {
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        }
    }
}

}  // namespace
