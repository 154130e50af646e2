// The tools' data outputs in the set-ups a shell gives them: standard output
// redirected (`>`, `>>`, `<>`) or piped on, a descriptor of its own (`5>`,
// `5>>`, `5<>`), a link to /dev/stdout, the very file standard output was
// sent to. The file ends up holding the data exactly as a named output gets
// it (after the earlier text with `>>`, without the older file's tail with
// `<>`), and the console lines go to standard error when standard output is
// the data's file, else to standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

// A tool run with its output named OUT.
struct Writer {
    const char* name;
    std::string bin;
    std::vector<std::string> after_out;  // the arguments after OUT
    std::string console_line;            // printed once the data is written ("%s": the output's name; "": none)
    bool console_on_stderr;              // the tool prints it on standard error wherever the data goes
};

// How the shell sets up the output. The file under test is "got"; "older"
// is what it holds before the run (empty: it does not exist).
struct ShellSetup {
    const char* name;
    const char* out;       // the output as named on the command line
    const char* redirect;  // after the command
    std::string older;
    bool appends;          // the data follows the older text
    bool console_on_stdout;  // else on standard error
};

class DataOutputSetups : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* f : {"testsrc/sa1.wav", "models/am.mvn", "models/vad_encoder_host.oru"}) {
            ASSERT_TRUE(layout_.copy_from_project(f)) << f;
        }
        fs::create_symlink("/dev/stdout", layout_.root() / "stdout.link");
    }

    // Runs `w` with OUT named `out`, in a shell with `redirect`. The status.
    int run(const Writer& w, const std::string& out, const std::string& redirect) const
    {
        std::string script = "\"$0\" " + out + " \"$@\" " + redirect;
        std::vector<std::string> args = {"-c", script, w.bin};
        args.insert(args.end(), w.after_out.begin(), w.after_out.end());
        if (w.after_out.size() == 1 && w.after_out[0] == "model") {
            // vadmodel model WEIGHTS OUT: OUT comes last.
            script = "\"$0\" model " + (fs::path(PROJECT_SOURCE_DIR) / "tools/vadmodel/vad_encoder_weights.bin").string() +
                     " " + out + " " + redirect;
            args = {"-c", script, w.bin};
        }
        return layout_.run("/bin/bash", args, layout_.root()).status;
    }

    std::string text(const char* name) const
    {
        const fs::path p = layout_.root() / name;
        return fs::exists(p) ? prog_test::read_text(p) : std::string();
    }

    ProjectLayout layout_;
};

// Text of `bytes` bytes standing for an older file's content.
std::string older_text(size_t bytes)
{
    std::string s;
    while (s.size() < bytes) {
        s += "an older file's line, longer than the new data may be\n";
    }
    s.resize(bytes);
    return s;
}

TEST_F(DataOutputSetups, DataIsWholeAndConsoleLinesStayOutOfIt)
{
    const std::string host = "models/vad_encoder_host.oru";
    const Writer writers[] = {
        {"encout", ENCOUT_BIN, {}, "encout: wrote %s (", false},
        {"encout --from", ENCOUT_BIN, {"--from", "testsrc/sa1.wav", host}, "encout: wrote %s (the encoder's output",
         false},
        {"cmvn_stats", CMVN_STATS_BIN, {"testsrc/sa1.wav"}, "wrote %s from 644 rows", false},
        {"vadmodel model", VADMODEL_BIN, {"model"}, "vadmodel: wrote %s (", true},
        {"cubicgen", CUBICGEN_BIN, {}, "", false},
    };
    const std::string older = older_text(700000);  // longer than any data
    const ShellSetup setups[] = {
        {"/dev/stdout > F", "/dev/stdout", "> got 2> err.txt", older, false, false},
        {"/dev/stdout >> F", "/dev/stdout", ">> got 2> err.txt", "earlier text\n", true, false},
        {"/dev/stdout 1<> F", "/dev/stdout", "1<> got 2> err.txt", older, false, false},
        {"/dev/fd/1 > F", "/dev/fd/1", "> got 2> err.txt", "", false, false},
        {"/proc/self/fd/1 1<> F", "/proc/self/fd/1", "1<> got 2> err.txt", older, false, false},
        {"a link to /dev/stdout > F", "stdout.link", "> got 2> err.txt", older, false, false},
        {"/dev/stdout piped on", "/dev/stdout", "2> err.txt | cat > got", "", false, false},
        {"F > F", "got", "> got 2> err.txt", older, false, false},
        {"/dev/fd/5 5> F", "/dev/fd/5", "5> got > console.txt 2> err.txt", older, false, true},
        {"/dev/fd/5 5>> F", "/dev/fd/5", "5>> got > console.txt 2> err.txt", "earlier text\n", true, true},
        {"/dev/fd/5 5<> F", "/dev/fd/5", "5<> got > console.txt 2> err.txt", older, false, true},
    };
    for (const Writer& w : writers) {
        ASSERT_EQ(run(w, "reference.out", "> /dev/null 2>&1"), 0) << w.name;
        const std::string data = text("reference.out");
        ASSERT_GT(data.size(), 8000u) << w.name;
        for (const ShellSetup& s : setups) {
            SCOPED_TRACE(std::string(w.name) + ", " + s.name);
            for (const char* f : {"got", "console.txt", "err.txt"}) {
                fs::remove(layout_.root() / f);
            }
            if (!s.older.empty()) {
                std::ofstream(layout_.root() / "got", std::ios::binary) << s.older;
            }
            EXPECT_EQ(run(w, s.out, s.redirect), 0) << text("err.txt");
            const std::string got = text("got");
            const std::string expected = (s.appends ? s.older : std::string()) + data;
            EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(expected.begin(), expected.end(), '\n'));
            EXPECT_FALSE(contains(got, "===")) << "a console line among the results";
            EXPECT_TRUE(got == expected) << "the output differs from the named output's data";
            char line[256];
            snprintf(line, sizeof line, w.console_line.c_str(), s.out);
            const std::string console = text(s.console_on_stdout && !w.console_on_stderr ? "console.txt" : "err.txt");
            EXPECT_TRUE(contains(console, line)) << line << "\n" << console;
            for (const auto& e : fs::directory_iterator(layout_.root())) {
                EXPECT_NE(e.path().extension(), ".tmp") << e.path();
            }
        }
    }
}

// A disk that fills while the new text is copied into another owner's file
// (root's 0666 file, rewritten by a run that is not root): the room is
// reserved before the first byte of the older copy is overwritten, so the
// run fails with the older text whole and a line that says so.
TEST_F(DataOutputSetups, FullDiskDuringTheCopyLeavesAnotherOwnersFileWhole)
{
    // 1,100 KiB: room for the temporary file (638,848 bytes) beside the
    // older copy (300,000 bytes), not for the older copy grown to the new
    // length as well.
    prog_test::SmallDisk disk(1100);
    if (!disk.why_not().empty()) {
        GTEST_SKIP() << disk.why_not();
    }
    fs::permissions(layout_.root(), fs::perms(0755));
    fs::permissions(layout_.root() / "logs", fs::perms(0777));
    const fs::path out = disk.dir() / "o.raw";
    const std::string older = older_text(300000);
    std::ofstream(out, std::ios::binary) << older;
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    // The other user runs a copy inside the test's own folder: the build
    // folder may lie below one only its owner can enter (a clone in a
    // mktemp folder, 0700).
    const fs::path bin = layout_.root() / "encout_copy";
    fs::copy_file(ENCOUT_BIN, bin, fs::copy_options::overwrite_existing);
    fs::permissions(bin, fs::perms(0755));
    const prog_test::RunResult r = test_support::run_process_as(65534, bin.string(), {out.string()}, layout_.root(),
                                                                layout_.root() / "logs/out.log",
                                                                layout_.root() / "logs/err.log");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(prog_test::read_text(out) == older) << "the older text is not whole: " << fs::file_size(out) << " bytes";
    struct stat st = {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(contains(r.err, "Error: " + out.string() +
                                    " is not written by this run: there is no room for the new text in the older "
                                    "copy (No space left on device); what is there is not from this run and is left "
                                    "as it is"))
        << r.err;
    for (const auto& e : fs::directory_iterator(disk.dir())) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

// Data on standard output while standard error cannot take the console
// lines (closed, or open only for reading): the lines go nowhere, and the
// file holds exactly the bytes a named output gets.
TEST_F(DataOutputSetups, StandardErrorClosedKeepsTheDataAlone)
{
    const std::string host = "models/vad_encoder_host.oru";
    const Writer writers[] = {
        {"encout", ENCOUT_BIN, {}, "", false},
        {"encout --from", ENCOUT_BIN, {"--from", "testsrc/sa1.wav", host}, "", false},
        {"cmvn_stats", CMVN_STATS_BIN, {"testsrc/sa1.wav"}, "", false},
        {"vadmodel model", VADMODEL_BIN, {"model"}, "", true},
        {"cubicgen", CUBICGEN_BIN, {}, "", false},
    };
    const struct {
        const char* name;
        const char* out;
        const char* redirect;
    } setups[] = {
        {"/dev/stdout > F 2>&-", "/dev/stdout", "> got 2>&-"},
        {"/dev/stdout > F 2< /dev/null", "/dev/stdout", "> got 2< /dev/null"},
        {"/dev/stdout piped on 2>&-", "/dev/stdout", "2>&- | cat > got"},
        {"F > F 2>&-", "got", "> got 2>&-"},
    };
    for (const Writer& w : writers) {
        ASSERT_EQ(run(w, "reference.out", "> /dev/null 2>&1"), 0) << w.name;
        const std::string data = text("reference.out");
        ASSERT_GT(data.size(), 8000u) << w.name;
        for (const auto& s : setups) {
            SCOPED_TRACE(std::string(w.name) + ", " + s.name);
            fs::remove(layout_.root() / "got");
            EXPECT_EQ(run(w, s.out, s.redirect), 0);
            const std::string got = text("got");
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data) << "the output differs from the named output's data";
        }
    }
}

// An output named as a descriptor open only for reading is refused with a
// line: the file behind it keeps its text and its inode.
TEST_F(DataOutputSetups, DescriptorOpenOnlyForReadingIsRefused)
{
    const Writer writers[] = {
        {"encout", ENCOUT_BIN, {}, "", false},
        {"cmvn_stats", CMVN_STATS_BIN, {"testsrc/sa1.wav"}, "", false},
        {"vadmodel model", VADMODEL_BIN, {"model"}, "", true},
        {"cubicgen", CUBICGEN_BIN, {}, "", false},
    };
    const struct {
        const char* out;
        const char* redirect;
    } setups[] = {
        {"/dev/fd/3", "3< got 2> err.txt"},
        {"/dev/stdin", "< got 2> err.txt"},
    };
    const std::string older = "the older text of the file\n";
    for (const Writer& w : writers) {
        for (const auto& s : setups) {
            SCOPED_TRACE(std::string(w.name) + ", " + s.out + " " + s.redirect);
            fs::remove(layout_.root() / "got");
            std::ofstream(layout_.root() / "got", std::ios::binary) << older;
            struct stat before = {};
            ASSERT_EQ(stat((layout_.root() / "got").c_str(), &before), 0);
            EXPECT_EQ(run(w, s.out, s.redirect), 1);
            EXPECT_TRUE(text("got") == older) << "the file behind the descriptor changed";
            struct stat after = {};
            ASSERT_EQ(stat((layout_.root() / "got").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(contains(text("err.txt"), std::string("Error: ") + s.out +
                                                      " is not written by this run: the descriptor it names is open "
                                                      "only for reading"))
                << text("err.txt");
        }
    }
}

// The programs' fixed output files linked to /dev/stdout, the run's standard
// output sent to a file: the file gets that output alone, as a run writes it
// under its own name, and the console lines go to standard error (nowhere
// when standard error is closed).
TEST_F(DataOutputSetups, ProgramFilesLinkedToStandardOutputHoldTheirTextAlone)
{
    const fs::path root = layout_.root();
    ASSERT_TRUE(layout_.copy_from_project("python/ref_result/sa1_oru_encoder_output.raw"));
    {
        std::ofstream model(root / "models/vad_encoder_oru.oru", std::ios::binary);  // the stand-in API's
        model << std::string(1000, 'Z');
    }
    const struct {
        const char* name;
        std::string bin;
        fs::path cwd;
        const char* file;          // relative to cwd
        const char* console_line;  // printed by every successful run
        bool timed;                // the file holds a run time: compared by its first line
    } programs[] = {
        {"tailcheck", TAILCHECK_BIN, root, "build/postprocess_test_output.txt", "\n测试程序结束\n", false},
        {"allround", ALLROUND_BIN, layout_.build(), "c_frontend_output.txt", "=== All tests completed successfully ===",
         false},
        {"allround", ALLROUND_BIN, layout_.build(), "c_frontend_validation.txt",
         "=== All tests completed successfully ===", false},
        {"encprobe", ENCPROBE_APISEAM_BIN, layout_.build(), "oru_encoder_test_output.txt", "🎉 所有测试通过!", true},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(std::string(p.name) + ", " + p.file);
        const fs::path file = p.cwd / p.file;
        fs::remove(file);
        const prog_test::RunResult named = layout_.run(p.bin, {}, p.cwd);
        ASSERT_EQ(named.status, 0) << named.out << named.err;
        const std::string expected = prog_test::read_text(file);
        ASSERT_FALSE(expected.empty());
        fs::remove(file);
        fs::create_symlink("/dev/stdout", file);
        // Standard error kept (the console lands there) or closed (the
        // console goes nowhere): the file holds the text alone either way.
        for (const bool stderr_closed : {false, true}) {
            SCOPED_TRACE(stderr_closed ? "2>&-" : "2> err.txt");
            fs::remove(p.cwd / "err.txt");
            const std::string script = std::string("\"$0\" > got.txt ") + (stderr_closed ? "2>&-" : "2> err.txt");
            const prog_test::RunResult r = layout_.run("/bin/bash", {"-c", script, p.bin}, p.cwd);
            EXPECT_EQ(r.status, 0);
            const std::string got = prog_test::read_text(p.cwd / "got.txt");
            if (p.timed) {
                EXPECT_EQ(got.substr(0, got.find('\n')), expected.substr(0, expected.find('\n')));
                EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
                          std::count(expected.begin(), expected.end(), '\n'));
                EXPECT_FALSE(contains(got, "===")) << "a console line among the results";
            } else {
                EXPECT_EQ(got.size(), expected.size());
                EXPECT_TRUE(got == expected) << got.substr(0, 300);
            }
            if (!stderr_closed) {
                EXPECT_TRUE(contains(prog_test::read_text(p.cwd / "err.txt"), p.console_line));
            }
            EXPECT_TRUE(fs::is_symlink(file));
        }
        fs::remove(file);
    }
}

}  // namespace
