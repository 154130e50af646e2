// python/convert_npz_to_raw.py run as a process: the raw file it writes is
// whole or not there. A write cut by the file-size limit or a stop signal
// leaves the older raw file as it was and no temporary file; an older copy
// written in its place (another user's file, a folder that takes no new
// file) takes the whole new file even when a stop arrives during that write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "../support/posix_acl.h"
#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

constexpr size_t kRawBytes = 644 * 248 * 4;

// The system's Python where there is one (any user may run it, and it starts
// at once), else the one on the path.
std::string python()
{
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the converter through a wrapper that sends `signal_name` to the
// process when it syncs the temporary file (`at` "temp"), or when it opens
// the older copy to write it in its place, before a byte of it is written
// (`at` "target"). No signal: `signal_name` "none".
const char* const kStopWrapper =
    "import builtins, os, signal, sys\n"
    "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
    "import convert_npz_to_raw as c\n"
    "name, at, target = sys.argv[2], sys.argv[3], sys.argv[-1]\n"
    "def is_target(st):\n"
    "    try:\n"
    "        t = os.stat(target)\n"
    "    except OSError:\n"
    "        return False\n"
    "    return (st.st_dev, st.st_ino) == (t.st_dev, t.st_ino)\n"
    "def stop():\n"
    "    if name != 'none':\n"
    "        os.kill(os.getpid(), getattr(signal, name))\n"
    "real_fsync = os.fsync\n"
    "def fsync(fd):\n"
    "    if at == 'temp' and not is_target(os.fstat(fd)):\n"
    "        stop()\n"
    "    real_fsync(fd)\n"
    "def open_(file, mode='r', *args, **kwargs):\n"
    "    if at == 'target' and mode == 'r+b' and is_target(os.stat(file)):\n"
    "        stop()\n"
    "    return builtins.open(file, mode, *args, **kwargs)\n"
    "os.fsync = fsync\n"
    "c.open = open_\n"
    "sys.exit(c.main(['convert_npz_to_raw.py'] + sys.argv[4:]))\n";

class ConverterProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system((python() + " -c 'import zipfile' >/dev/null 2>&1").c_str()) != 0) {
            GTEST_SKIP() << "python3 is not available";
        }
        dir_ = layout_.root() / "work";
        fs::create_directories(dir_);
        // A stored output of every value distinct, its archive, the wrapper.
        std::vector<float> values(kRawBytes / 4);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(i) * 0.25f;
        }
        std::ofstream(dir_ / "reference.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(kRawBytes));
        ASSERT_TRUE(prog_test::write_npz_maker(dir_ / "make_npz.py"));
        ASSERT_EQ(run(python() + " make_npz.py reference.raw").status, 0);
        converter_ = dir_ / "convert_npz_to_raw.py";
        fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "python/convert_npz_to_raw.py", converter_);
        std::ofstream(dir_ / "stop_at_sync.py") << kStopWrapper;
        reference_ = prog_test::read_text(dir_ / "reference.raw");
    }

    // A shell command in the work folder, as `uid` when not negative; the
    // output ends with "status N", N the command's status (128 + the signal).
    prog_test::RunResult run(const std::string& command, long uid = -1) const
    {
        prog_test::RunResult r = test_support::run_process_as(
            uid, "/bin/sh", {"-c", command + "; echo \"status $?\""}, dir_, layout_.root() / "out.log",
            layout_.root() / "err.log");
        return r;
    }

    static int shell_status(const prog_test::RunResult& r)
    {
        const size_t at = r.out.rfind("status ");
        return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 7));
    }

    std::vector<std::string> temp_files(const fs::path& folder) const
    {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().ends_with(".tmp")) {
                found.push_back(e.path().filename().string());
            }
        }
        return found;
    }

    ProjectLayout layout_;
    fs::path dir_;
    fs::path converter_;
    std::string reference_;
};

// An older raw file larger than the limit, of another mode and reached
// through a link: a write stopped by the limit or by a stop signal leaves it
// as it was (mode included) and no temporary file; a whole run then replaces
// it with the converted values, keeping its mode and the link.
TEST_F(ConverterProcess, FailedOrStoppedWriteLeavesTheOlderRawWhole)
{
    std::string older;
    while (older.size() < 300 * 1024) {
        older += "older raw file, left from an earlier run\n";
    }
    struct Case {
        const char* name;
        std::string command;
        int status;
    };
    const std::string conv = python() + " " + converter_.string();
    const std::string stop = python() + " stop_at_sync.py " + converter_.string();
    const Case cases[] = {
        {"file-size limit", "(ulimit -f 100 && exec " + conv + " f4.npz link.raw)", 1},
        {"SIGTERM", stop + " SIGTERM temp f4.npz link.raw", 128 + SIGTERM},
        {"SIGINT", stop + " SIGINT temp f4.npz link.raw", 128 + SIGINT},
        {"SIGHUP", stop + " SIGHUP temp f4.npz link.raw", 128 + SIGHUP},
    };
    fs::create_symlink("older.raw", dir_ / "link.raw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ / "older.raw", std::ios::binary | std::ios::trunc) << older;
        fs::permissions(dir_ / "older.raw", fs::perms(0640));
        const prog_test::RunResult r = run(c.command);
        EXPECT_EQ(shell_status(r), c.status) << r.out << r.err;
        EXPECT_TRUE(prog_test::read_text(dir_ / "older.raw") == older) << "the older raw file changed";
        EXPECT_EQ(fs::status(dir_ / "older.raw").permissions(), fs::perms(0640));
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.raw"));
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
        if (c.status == 1) {
            EXPECT_TRUE(contains(r.err, "error: cannot write link.raw: File too large; link.raw is not written by "
                                        "this run (what is there is left as it was)\n"))
                << r.err;
        }
    }
    const prog_test::RunResult r = run(conv + " f4.npz link.raw");
    ASSERT_EQ(shell_status(r), 0) << r.out << r.err;
    EXPECT_TRUE(prog_test::read_text(dir_ / "older.raw") == reference_);
    EXPECT_EQ(fs::status(dir_ / "older.raw").permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.raw"));
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    // A new file: the converted values, no temporary file.
    ASSERT_EQ(shell_status(run(conv + " f8.npz new.raw")), 0);
    EXPECT_TRUE(prog_test::read_text(dir_ / "new.raw") == reference_);
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

// Older copies that a run not root may write but not replace: root's file
// of mode 0666 (a new file would not keep its owner) and one in a folder
// that takes no new file. Each is written in its place; a signal that would
// end the run (Ctrl-C, Ctrl-\\, kill, a closed terminal, a timer, a user
// signal), sent as that write begins, waits until it is done, so the file
// holds the whole new text and still belongs to root. SIGPIPE, which Python
// ignores, changes nothing.
TEST_F(ConverterProcess, OlderCopyWrittenInPlaceIsWholeDespiteAStop)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the converter as another user";
    }
    if (python() != "/usr/bin/python3") {
        GTEST_SKIP() << "no python3 that another user may run";
    }
    const long other = 65534;
    fs::permissions(layout_.root(), fs::perms(0755));
    fs::permissions(dir_, fs::perms(0777));
    fs::create_directories(dir_ / "closed");
    const std::string stop = python() + " stop_at_sync.py " + converter_.string();
    struct Case {
        const char* name;
        const char* target;
        const char* signal;
    };
    const Case cases[] = {
        {"root's file, SIGTERM", "root.raw", "SIGTERM"},
        {"root's file, SIGINT", "root.raw", "SIGINT"},
        {"root's file, SIGHUP", "root.raw", "SIGHUP"},
        {"root's file, SIGQUIT", "root.raw", "SIGQUIT"},
        {"root's file, SIGPIPE", "root.raw", "SIGPIPE"},
        {"root's file, SIGALRM", "root.raw", "SIGALRM"},
        {"root's file, SIGUSR1", "root.raw", "SIGUSR1"},
        {"closed folder, SIGTERM", "closed/older.raw", "SIGTERM"},
        {"closed folder, SIGINT", "closed/older.raw", "SIGINT"},
        {"closed folder, SIGQUIT", "closed/older.raw", "SIGQUIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(dir_ / "closed", fs::perms(0777));
        std::ofstream(dir_ / c.target, std::ios::binary | std::ios::trunc) << std::string(700 * 1024, 'o');
        fs::permissions(dir_ / c.target, fs::perms(0666));
        fs::permissions(dir_ / "closed", fs::perms(0555));
        // No core file for Ctrl-\\.
        const prog_test::RunResult r =
            run("ulimit -c 0; " + stop + " " + c.signal + " target f4.npz " + c.target, other);
        const std::string name = c.signal;
        const int signum = name == "SIGTERM" ? SIGTERM : name == "SIGINT" ? SIGINT : name == "SIGHUP" ? SIGHUP
                           : name == "SIGQUIT" ? SIGQUIT : name == "SIGALRM" ? SIGALRM : name == "SIGUSR1" ? SIGUSR1
                                                                                                        : SIGPIPE;
        EXPECT_EQ(shell_status(r), signum == SIGPIPE ? 0 : 128 + signum) << r.out << r.err;
        EXPECT_TRUE(prog_test::read_text(dir_ / c.target) == reference_) << "not the whole new file";
        struct stat st = {};
        ASSERT_EQ(stat((dir_ / c.target).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
        EXPECT_EQ(temp_files(dir_ / "closed"), std::vector<std::string>{});
    }
    fs::permissions(dir_ / "closed", fs::perms(0777));
}


// The value of attribute `name` of `path`, or a text saying there is none.
std::string attribute(const fs::path& path, const char* name)
{
    char buf[1024];
    const ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

// A replaced raw file keeps its extended attributes and its ACL, as the
// other tools' replaced files do; a folder's default ACL adds none to a file
// that had none.
TEST_F(ConverterProcess, ReplacedRawKeepsItsAclAndAttributes)
{
    const std::string conv = python() + " " + converter_.string();
    const fs::path older = dir_ / "older.raw";
    std::ofstream(older, std::ios::binary) << "older";
    fs::permissions(older, fs::perms(0640));
    const std::vector<char> acl = test_support::posix_acl_value(65534, 6);
    if (setxattr(older.c_str(), "user.origin", "kept", 4, 0) != 0 ||
        setxattr(older.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no extended attributes or ACLs here";
    }
    const std::string acl_before = attribute(older, "system.posix_acl_access");
    struct stat before = {};
    ASSERT_EQ(stat(older.c_str(), &before), 0);
    ASSERT_EQ(shell_status(run(conv + " f4.npz older.raw")), 0);
    EXPECT_TRUE(prog_test::read_text(older) == reference_);
    EXPECT_EQ(attribute(older, "user.origin"), "kept");
    EXPECT_EQ(attribute(older, "system.posix_acl_access"), acl_before);
    struct stat after = {};
    ASSERT_EQ(stat(older.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});

    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    const fs::path plain = shared / "plain.raw";
    std::ofstream(plain, std::ios::binary) << "older";
    fs::permissions(plain, fs::perms(0640));
    ASSERT_EQ(setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(shell_status(run(conv + " f4.npz shared/plain.raw")), 0);
    EXPECT_TRUE(prog_test::read_text(plain) == reference_);
    EXPECT_EQ(attribute(plain, "system.posix_acl_access"), "(none)");
    ASSERT_EQ(stat(plain.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

// OUT named as a descriptor the shell opened on a file: written through it,
// as the shell's own commands write (after the log's earlier lines and
// before its later ones in append mode; where it stands otherwise, with none
// of a longer older file left after the data). The log stays the same file
// (its inode). When OUT is standard output's file or pipe, the converter's
// own line goes to standard error, so that OUT holds the data alone.
TEST_F(ConverterProcess, DescriptorTheShellOpenedIsWrittenThrough)
{
    const std::string conv = python() + " " + converter_.string() + " f4.npz";
    fs::create_symlink("/dev/stdout", dir_ / "stdout.link");
    const std::string older(700000, 'o');  // longer than the data
    const struct {
        const char* name;
        std::string script;
        bool older_before;  // the log holds `older` before (else nothing)
        std::string before;  // the log's text before the data
        std::string after;   // ... after it
        const char* console;  // where the "wrote" line goes: "err", "out" (the shell's standard output)
    } cases[] = {
        {"/dev/stdout >> log", "{ echo earlier; " + conv + " /dev/stdout; echo later; } >> log 2>err.txt", false,
         "earlier\n", "later\n", "err"},
        {"/dev/fd/5 5>> log", "exec 5>> log; echo earlier >&5; " + conv + " /dev/fd/5 2>err.txt; echo later >&5",
         false, "earlier\n", "later\n", "out"},
        {"/dev/stdout > log", "{ " + conv + " /dev/stdout; echo later; } > log 2>err.txt", true, "", "later\n", "err"},
        {"a link to /dev/stdout > log", conv + " stdout.link > log 2>err.txt", true, "", "", "err"},
        {"/dev/stdout 1<> log", conv + " /dev/stdout 1<> log 2>err.txt", true, "", "", "err"},
        {"/dev/fd/5 5<> log", "exec 5<> log; " + conv + " /dev/fd/5 2>err.txt", true, "", "", "out"},
        {"/proc/self/fd/5 5<> log", conv + " /proc/self/fd/5 5<> log 2>err.txt", true, "", "", "out"},
        {"/dev/stdout piped on", conv + " /dev/stdout 2>err.txt | cat > log", false, "", "", "err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "log");
        fs::remove(dir_ / "err.txt");
        std::ofstream(dir_ / "log", std::ios::binary) << (c.older_before ? older : std::string());
        struct stat before = {};
        ASSERT_EQ(stat((dir_ / "log").c_str(), &before), 0);
        const prog_test::RunResult r = run(c.script);
        EXPECT_EQ(shell_status(r), 0) << r.out << r.err;
        const std::string log = prog_test::read_text(dir_ / "log");
        EXPECT_EQ(log.size(), c.before.size() + reference_.size() + c.after.size());
        EXPECT_TRUE(log == c.before + reference_ + c.after) << "not the data alone in its place";
        const std::string console = std::string(c.console) == "err" ? prog_test::read_text(dir_ / "err.txt") : r.out;
        EXPECT_TRUE(contains(console, "wrote ")) << console;
        if (std::string(c.name) != "/dev/stdout piped on") {
            struct stat after = {};
            ASSERT_EQ(stat((dir_ / "log").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    }
}

// A disk that fills while the new data is written into another owner's
// file (root's 0666 file, rewritten by a run that is not root): the room is
// reserved before the first byte is overwritten, so the run fails with the
// older text whole and a line that says so.
TEST_F(ConverterProcess, FullDiskLeavesAnotherOwnersFileWhole)
{
    if (python() != "/usr/bin/python3") {
        GTEST_SKIP() << "no python3 that another user may run";
    }
    // Room for the temporary file beside the older copy, not for the older
    // copy grown to the new length as well.
    prog_test::SmallDisk disk(1100);
    if (!disk.why_not().empty()) {
        GTEST_SKIP() << disk.why_not();
    }
    fs::permissions(layout_.root(), fs::perms(0755));
    fs::permissions(dir_, fs::perms(0777));
    const fs::path out = disk.dir() / "o.raw";
    std::string older;
    while (older.size() < 300000) {
        older += "another owner's older line, kept whole on a full disk\n";
    }
    older.resize(300000);
    std::ofstream(out, std::ios::binary) << older;
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    const prog_test::RunResult r = run(python() + " " + converter_.string() + " f4.npz " + out.string(), 65534);
    EXPECT_EQ(shell_status(r), 1) << r.out << r.err;
    EXPECT_TRUE(prog_test::read_text(out) == older) << "the older text is not whole: " << fs::file_size(out)
                                                     << " bytes";
    struct stat st = {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(contains(r.err, "error: cannot write " + out.string() + ": there is no room for the new data in "
                                "the older copy (No space left on device); " + out.string() +
                                " is not written by this run (what is there is left as it was)"))
        << r.err;
    EXPECT_EQ(temp_files(disk.dir()), std::vector<std::string>{});
}

// Data on standard output while standard error cannot take the "wrote" line
// (closed, or open only for reading): the line goes nowhere, the file holds
// the data alone.
TEST_F(ConverterProcess, StandardErrorClosedKeepsTheDataAlone)
{
    const std::string conv = python() + " " + converter_.string() + " f4.npz";
    for (const std::string& script : {conv + " /dev/stdout > out.raw 2>&-", conv + " /dev/stdout > out.raw 2< f4.npz",
                                     conv + " /dev/stdout 2>&- | cat > out.raw", conv + " out.raw > out.raw 2>&-"}) {
        SCOPED_TRACE(script);
        fs::remove(dir_ / "out.raw");
        const prog_test::RunResult r = run(script);
        EXPECT_EQ(shell_status(r), 0) << r.out << r.err;
        const std::string got = prog_test::read_text(dir_ / "out.raw");
        EXPECT_EQ(got.size(), reference_.size());
        EXPECT_TRUE(got == reference_) << "not the data alone";
    }
}

// An output named as a descriptor open only for reading (`/dev/fd/3 3< F`,
// `/dev/stdin < F`) is refused with a line: F keeps its text and its inode
// (a hard link to it still names it).
TEST_F(ConverterProcess, DescriptorOpenOnlyForReadingIsRefused)
{
    const std::string conv = python() + " " + converter_.string() + " f4.npz";
    const std::string older = "the older text of F\n";
    for (const std::string& script : {conv + " /dev/fd/3 3< F", conv + " /dev/stdin < F",
                                     conv + " /proc/self/fd/3 3< F"}) {
        SCOPED_TRACE(script);
        fs::remove(dir_ / "F");
        fs::remove(dir_ / "F.link");
        std::ofstream(dir_ / "F", std::ios::binary) << older;
        fs::create_hard_link(dir_ / "F", dir_ / "F.link");
        const prog_test::RunResult r = run(script);
        EXPECT_EQ(shell_status(r), 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "the descriptor it names is open only for reading")) << r.err;
        EXPECT_TRUE(contains(r.err, "is not written by this run (what is there is left as it was)")) << r.err;
        EXPECT_TRUE(prog_test::read_text(dir_ / "F") == older) << "F changed";
        EXPECT_EQ(fs::hard_link_count(dir_ / "F"), 2u);
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    }
}

// --help is taken wherever it stands, as the usage line offers it.
TEST_F(ConverterProcess, HelpIsTakenAnywhere)
{
    const std::string conv = python() + " " + converter_.string();
    for (const char* args : {"--help", "-h", "f4.npz --help", "f4.npz out.raw -h"}) {
        SCOPED_TRACE(args);
        const prog_test::RunResult r = run(conv + " " + args);
        EXPECT_EQ(shell_status(r), 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Writes the raw twin of a stored encoder output")) << r.out;
        EXPECT_FALSE(fs::exists(dir_ / "f4.raw"));
        EXPECT_FALSE(fs::exists(dir_ / "out.raw"));
    }
}

// A stop that arrives while the converter sets up its signal handling ends
// it as the signal would (128 + the signal), with no traceback; one sent
// from outside as SIGABRT during the write leaves no temporary file.
TEST_F(ConverterProcess, StopAtStartUpOrByAbortEndsAsTheSignal)
{
    // Sends the signal to the converter at its fifth handler set.
    const char* const kStartUpStop =
        "import os, signal, sys\n"
        "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
        "import convert_npz_to_raw as c\n"
        "sig = getattr(signal, sys.argv[2])\n"
        "real = signal.signal\n"
        "calls = [0]\n"
        "def counting(signum, handler):\n"
        "    calls[0] += 1\n"
        "    if calls[0] == 5:\n"
        "        os.kill(os.getpid(), sig)\n"
        "    return real(signum, handler)\n"
        "signal.signal = counting\n"
        "sys.exit(c.main(['convert_npz_to_raw.py'] + sys.argv[3:]))\n";
    std::ofstream(dir_ / "stop_at_start.py") << kStartUpStop;
    const std::string start = "ulimit -c 0; " + python() + " stop_at_start.py " + converter_.string();
    const std::string stop = "ulimit -c 0; " + python() + " stop_at_sync.py " + converter_.string();
    const struct {
        const char* name;
        std::string command;
        int status;
    } cases[] = {
        {"SIGQUIT at start-up", start + " SIGQUIT f4.npz out.raw", 128 + SIGQUIT},
        {"SIGINT at start-up", start + " SIGINT f4.npz out.raw", 128 + SIGINT},
        {"SIGTERM at start-up", start + " SIGTERM f4.npz out.raw", 128 + SIGTERM},
        {"SIGABRT during the write", stop + " SIGABRT temp f4.npz out.raw", 128 + SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ / "out.raw", std::ios::binary | std::ios::trunc) << "older\n";
        const prog_test::RunResult r = run(c.command);
        EXPECT_EQ(shell_status(r), c.status) << r.out << r.err;
        EXPECT_FALSE(contains(r.err, "Traceback")) << r.err;
        EXPECT_TRUE(prog_test::read_text(dir_ / "out.raw") == "older\n") << "the older file changed";
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    }
}

// OUT that is IN itself (the same name, another path, a hard link, a link
// either way) is refused before anything is read or written: the archive
// stays as it was.
TEST_F(ConverterProcess, OutputThatIsTheInputIsRefused)
{
    const std::string conv = python() + " " + converter_.string();
    const std::string archive = prog_test::read_text(dir_ / "f4.npz");
    fs::create_hard_link(dir_ / "f4.npz", dir_ / "hard.npz");
    fs::create_symlink("f4.npz", dir_ / "link.npz");
    for (const char* args : {"f4.npz f4.npz", "f4.npz ./f4.npz", "f4.npz hard.npz", "f4.npz link.npz",
                             "link.npz f4.npz"}) {
        SCOPED_TRACE(args);
        const prog_test::RunResult r = run(conv + " " + args);
        EXPECT_EQ(shell_status(r), 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "(the same file): writing it would destroy the archive")) << r.err;
        EXPECT_TRUE(prog_test::read_text(dir_ / "f4.npz") == archive);
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.npz"));
    }
}

// A named pipe nobody opens for reading: the converter waits for a reader
// as long as the other tools do, then refuses it with a line and leaves it;
// one whose reader opens it late gets the whole data.
TEST_F(ConverterProcess, NamedPipeWaitsForItsReaderForABoundedTime)
{
    const std::string conv = python() + " " + converter_.string();
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    const prog_test::RunResult r = run("timeout -s KILL 30 " + conv + " f4.npz fifo");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shell_status(r), 1) << r.out << r.err;
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(contains(r.err, "error: cannot write fifo: a named pipe that nothing reads is in its place (no reader "
                                "opened it within 5 seconds); fifo is not written by this run"))
        << r.err;
    EXPECT_EQ(fs::status(dir_ / "fifo").type(), fs::file_type::fifo);
    const prog_test::RunResult late =
        run("( (sleep 0.5; exec timeout 20 cat fifo > got.raw) & " + conv + " f4.npz fifo; rc=$?; wait; exit $rc )");
    EXPECT_EQ(shell_status(late), 0) << late.out << late.err;
    EXPECT_TRUE(prog_test::read_text(dir_ / "got.raw") == reference_);
}

// Names and options: a lone "-" is a file of that name, as IN and as OUT;
// "--" and other arguments that read as options are refused with a hint and
// write nothing.
TEST_F(ConverterProcess, LoneDashIsANameAndOptionsAreRefused)
{
    const std::string conv = python() + " " + converter_.string();
    ASSERT_EQ(shell_status(run(conv + " f4.npz -")), 0);
    EXPECT_TRUE(prog_test::read_text(dir_ / "-") == reference_);
    fs::copy_file(dir_ / "f8.npz", dir_ / "-", fs::copy_options::overwrite_existing);
    ASSERT_EQ(shell_status(run(conv + " - dash.raw")), 0);
    EXPECT_TRUE(prog_test::read_text(dir_ / "dash.raw") == reference_);
    const struct {
        const char* args;
        const char* line;
    } refused[] = {
        {"-- f4.npz", "error: unknown option -- (there are no options to end: name a file whose name begins with '-' "
                      "with its folder, ./-x)"},
        {"f4.npz --out", "error: unknown option --out (name a file that begins with '-' as ./--out)"},
        {"-x f4.npz", "error: unknown option -x (name a file that begins with '-' as ./-x)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        const prog_test::RunResult r = run(conv + " " + c.args);
        EXPECT_EQ(shell_status(r), 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: ")) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "f4.raw"));
    }
}

}  // namespace
