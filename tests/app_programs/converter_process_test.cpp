// python/convert_npz_to_raw.py run as a process: the raw file it writes is
// whole or not there. A write cut by the file-size limit or a stop signal
// leaves the older raw file as it was and no temporary file; an older copy
// written in its place (another user's file, a folder that takes no new
// file) takes the whole new file even when a stop arrives during that write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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
// process when it syncs a file: the temporary file (`at` "temp") or the older
// copy written in its place (`at` "target"). No signal: `signal_name` "none".
const char* const kStopWrapper =
    "import os, signal, sys\n"
    "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
    "import convert_npz_to_raw as c\n"
    "name, at, target = sys.argv[2], sys.argv[3], sys.argv[-1]\n"
    "real = os.fsync\n"
    "def fsync(fd):\n"
    "    st = os.fstat(fd)\n"
    "    try:\n"
    "        t = os.stat(target)\n"
    "        same = (st.st_dev, st.st_ino) == (t.st_dev, t.st_ino)\n"
    "    except OSError:\n"
    "        same = False\n"
    "    if name != 'none' and same == (at == 'target'):\n"
    "        os.kill(os.getpid(), getattr(signal, name))\n"
    "    real(fd)\n"
    "os.fsync = fsync\n"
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
// that takes no new file. Each is written in its place; a stop signal during
// that write waits until it is done, so the file holds the whole new text
// and still belongs to root.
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
        {"closed folder, SIGTERM", "closed/older.raw", "SIGTERM"},
        {"closed folder, SIGINT", "closed/older.raw", "SIGINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(dir_ / "closed", fs::perms(0777));
        std::ofstream(dir_ / c.target, std::ios::binary | std::ios::trunc) << std::string(700 * 1024, 'o');
        fs::permissions(dir_ / c.target, fs::perms(0666));
        fs::permissions(dir_ / "closed", fs::perms(0555));
        const prog_test::RunResult r = run(stop + " " + c.signal + " target f4.npz " + c.target, other);
        const int signum = std::string(c.signal) == "SIGTERM" ? SIGTERM : std::string(c.signal) == "SIGINT" ? SIGINT
                                                                                                          : SIGHUP;
        EXPECT_EQ(shell_status(r), 128 + signum) << r.out << r.err;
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

}  // namespace
