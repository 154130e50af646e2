// Side files (side_file.h) in the set-ups users write them into: pipes and
// devices written straight, names up to the folder's limit, a replaced file
// keeping its ACL, extended attributes and owner, a stop during the copy into
// another owner's file, a read-only umask, a log the shell opened named as a
// descriptor, the temporary file of a live run in another PID namespace left
// alone, and a client's signal dispositions left as the client set them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/posix_acl.h"
#include "../support/run_process.h"
#include "console.h"
#include "frontend_fixtures.h"
#include "postprocess.h"
#include "side_file.h"

namespace fs = std::filesystem;

namespace side_setups {

const std::string kText = "the whole new text\nin two lines\n";
const char* const kOlder = "older copy, left from an earlier run\n";

// Waits for `pid` and gives its exit status, or -1 when it did not exit.
int wait_exit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Everything readable from `fd` until its writers are gone.
std::string read_all(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// The temporary files left in `dir`.
std::vector<std::string> temps_in(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if (f[0] == '.' && f.size() > 4 && f.substr(f.size() - 4) == ".tmp") {
            found.push_back(f);
        }
    }
    return found;
}

// Whether `pid` comes to wait in an open call (a FIFO's open waits for its
// other end) within a few seconds, as /proc/PID/syscall shows it.
bool waits_in_open(pid_t pid)
{
    const std::string at = std::to_string(SYS_openat) + " ";
    const std::string plain = std::to_string(SYS_open) + " ";
    const std::string name = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 5000; ++i) {
        std::ifstream in(name);
        std::string line;
        std::getline(in, line);
        if (line.rfind(at, 0) == 0 || line.rfind(plain, 0) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A child that writes kText as the side file `path` after moving the
// descriptor `fd` to `as_fd` (when both are given); exits 0 on success.
pid_t start_side_writer(const std::string& path, int fd = -1, int as_fd = -1, bool check_first = false)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);  // a run that waits on a pipe fails the test instead of holding it
        if (fd >= 0 && as_fd >= 0 && dup2(fd, as_fd) < 0) {
            _exit(5);
        }
        if (check_first && side_file_check(path.c_str()) != 0) {
            _exit(6);
        }
        _exit(side_file_write(path.c_str(), kText.data(), kText.size()) == 0 ? 0 : 7);
    }
    return pid;
}

// Into a pipe there is no file to replace: the bytes go straight in, the way
// `OUT` as /dev/stdout piped on, a shell's >(...) (/dev/fd/N) or a named pipe
// that something reads takes them.
TEST(SideFileSetups, PipesAndDevicesAreWrittenStraight)
{
    fe_test::ScratchDir dir;
    {
        SCOPED_TRACE("/dev/stdout into a pipe");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t pid = start_side_writer("/dev/stdout", p[1], STDOUT_FILENO);
        close(p[1]);
        const std::string got = read_all(p[0]);
        close(p[0]);
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(got, kText);
    }
    {
        SCOPED_TRACE("a shell's >(...): /dev/fd/N of a pipe");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t pid = start_side_writer("/dev/fd/63", p[1], 63);
        close(p[1]);
        const std::string got = read_all(p[0]);
        close(p[0]);
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(got, kText);
    }
    {
        SCOPED_TRACE("a character device: /dev/stdout to /dev/null, and /dev/null itself");
        const int null_fd = open("/dev/null", O_WRONLY);
        ASSERT_GE(null_fd, 0);
        EXPECT_EQ(wait_exit(start_side_writer("/dev/stdout", null_fd, STDOUT_FILENO)), 0);
        close(null_fd);
        EXPECT_EQ(wait_exit(start_side_writer("/dev/null")), 0);
    }
    const fs::path fifo = dir.work() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool check_first : {false, true}) {
        // A reader that takes the stream to its end (as `cat fifo` does): a
        // check that closed its end before the write would end it early.
        SCOPED_TRACE(check_first ? "a named pipe, checked first and then written" : "a named pipe with a reader");
        const int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a reader from the start
        ASSERT_GE(keep, 0);
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        const pid_t reader = fork();
        if (reader == 0) {
            alarm(10);  // no writer ever came: the test fails instead of waiting
            close(result[0]);
            const int in = open(fifo.c_str(), O_RDONLY);
            const std::string got = in >= 0 ? read_all(in) : "";
            _exit(write(result[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
        }
        close(result[1]);
        // The writer starts only once the reader waits in its open: a reader
        // that came after the writer had closed would wait for another.
        ASSERT_TRUE(waits_in_open(reader));
        const pid_t writer = start_side_writer(fifo.string(), -1, -1, check_first);
        EXPECT_EQ(wait_exit(writer), 0);
        EXPECT_EQ(wait_exit(reader), 0);
        EXPECT_EQ(read_all(result[0]), kText);
        close(result[0]);
        close(keep);
    }
    {
        // Nothing reads it: refused once its reader has been waited for a
        // few seconds, not held on to.
        SCOPED_TRACE("a named pipe nothing reads");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_exit(start_side_writer(fifo.string())), 7);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    }
    EXPECT_TRUE(temps_in(dir.work()).empty());
}

// The temporary name stays within the folder's limit on names (255 bytes)
// whatever the length of the file's own name.
TEST(SideFileSetups, LongNamesAreWritten)
{
    fe_test::ScratchDir dir;
    for (const size_t length : {200u, 240u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".txt";
        const fs::path path = dir.work() / name;
        ASSERT_EQ(side_file_write(path.c_str(), kText.data(), kText.size()), 0);
        EXPECT_EQ(test_support::read_whole_file(path), kText);
        fe_test::write_text(path, kOlder);
        ASSERT_EQ(side_file_write(path.c_str(), kText.data(), kText.size()), 0);
        EXPECT_EQ(test_support::read_whole_file(path), kText);
        EXPECT_TRUE(temps_in(dir.work()).empty());
        fs::remove(path);
    }
    // A name of UTF-8 characters is cut between characters.
    std::string wide;
    while (wide.size() + 3 <= 250) {
        wide += "\xe8\xaf\xad";  // 语
    }
    const fs::path path = dir.work() / wide;
    ASSERT_EQ(side_file_write(path.c_str(), kText.data(), kText.size()), 0);
    EXPECT_EQ(test_support::read_whole_file(path), kText);
}

std::string attribute(const fs::path& path, const char* name)
{
    char buf[1024];
    const ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("(none: ") + strerror(errno) + ")" : std::string(buf, static_cast<size_t>(n));
}

// A replaced file keeps its ACL entries and extended attributes, as it did
// when it was rewritten in place; a folder's default ACL does not add one to
// a file that had none.
TEST(SideFileSetups, ReplacedFileKeepsItsAclAndAttributes)
{
    fe_test::ScratchDir dir;
    const fs::path path = dir.work() / "out.txt";
    fe_test::write_text(path, kOlder);
    const std::vector<char> acl = test_support::posix_acl_value(65534, 6);
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0 ||
        setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no extended attributes or ACLs here: " << strerror(errno);
    }
    const std::string acl_before = attribute(path, "system.posix_acl_access");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(side_file_write(path.c_str(), kText.data(), kText.size()), 0);
    EXPECT_EQ(test_support::read_whole_file(path), kText);
    EXPECT_EQ(attribute(path, "user.origin"), "kept");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl_before);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);

    // A folder whose default ACL new files inherit: the file had no ACL and
    // gets none.
    const fs::path shared = dir.work() / "shared";
    fs::create_directories(shared);
    const fs::path plain = shared / "plain.txt";
    fe_test::write_text(plain, kOlder);
    chmod(plain.c_str(), 0640);
    ASSERT_EQ(setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(side_file_write(plain.c_str(), kText.data(), kText.size()), 0);
    EXPECT_EQ(test_support::read_whole_file(plain), kText);
    EXPECT_LT(getxattr(plain.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    ASSERT_EQ(stat(plain.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// A folder every user may add files to (0777) inside the scratch folder,
// whose parents every user may enter; empty when it cannot be made so.
fs::path open_folder(const fe_test::ScratchDir& dir)
{
    const fs::path open_dir = dir.work() / "open";
    std::error_code ec;
    fs::create_directories(open_dir, ec);
    if (ec || chmod(dir.parent().c_str(), 0755) != 0 || chmod(dir.work().c_str(), 0755) != 0 ||
        chmod(open_dir.c_str(), 0777) != 0) {
        return {};
    }
    return open_dir;
}

// A run that is not root rewrites a file of another owner it may write (root's
// 0666 file in a 0777 folder): the file stays root's, with the new text.
TEST(SideFileSetups, AnotherOwnersFileKeepsItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make another owner's file";
    }
    fe_test::ScratchDir dir;
    const fs::path open_dir = open_folder(dir);
    ASSERT_FALSE(open_dir.empty());
    for (const mode_t folder_mode : {0777, 01777}) {
        SCOPED_TRACE(folder_mode == 0777 ? "an open folder" : "a sticky folder");
        ASSERT_EQ(chmod(open_dir.c_str(), folder_mode), 0);
        const fs::path path = open_dir / "root.txt";
        fe_test::write_text(path, kOlder);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(5);
            }
            _exit(side_file_write(path.c_str(), kText.data(), kText.size()) == 0 ? 0 : 7);
        }
        EXPECT_EQ(wait_exit(pid), 0);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_gid, 0u);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(test_support::read_whole_file(path), kText);
        EXPECT_TRUE(temps_in(open_dir).empty());
    }
}

// A run that is not root, in a child: as uid and gid 65534 when the test is
// root, as itself otherwise. False when the switch failed.
bool become_unprivileged()
{
    return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
}

// Text of `lines` lines of `fill`, each ending in its number.
std::string numbered_lines(size_t lines, char fill)
{
    std::string text;
    text.reserve(lines * 64);
    char number[32];
    for (size_t i = 0; i < lines; ++i) {
        text.append(48, fill);
        snprintf(number, sizeof number, " %zu\n", i);
        text += number;
    }
    return text;
}

// A disk that fills while the new text is copied into another owner's file
// (root's 0666 file, rewritten by a run that is not root). Where the file
// system reserves room (tmpfs), the run fails before the first byte is
// overwritten: the older text is whole and the line says so. Where it
// cannot (ext2), the copy fails part way and the line says that the file
// may hold part of the new text and that no room could be reserved.
TEST(SideFileSetups, FullDiskDuringTheCopyIntoAnotherOwnersFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small file system and make another owner's file";
    }
    fe_test::ScratchDir dir;
    const fs::path image = dir.work() / "ext2.img";
    const struct {
        const char* name;
        std::string mount;  // mounts the file system at "$0"
        size_t older;       // bytes of the older copy
        size_t newer;       // bytes of the new text: its temporary file fits beside the older copy, the grown copy not
        const char* line;
        bool whole;  // the older text stays whole
    } cases[] = {
        {"tmpfs", "mount -t tmpfs -o size=1100k,mode=0777 tmpfs \"$0\"", 300000, 640000,
         " is not written by this run: there is no room for the new text in the older copy (No space left on "
         "device); what is there is not from this run and is left as it is",
         true},
        {"ext2", "truncate -s 2M '" + image.string() + "' && mke2fs -q -t ext2 -F '" + image.string() +
                     "' && mount -o loop '" + image.string() + "' \"$0\" && chmod 0777 \"$0\"",
         300000, 1000000,
         " is not written whole by this run: the copy of the new text into the older copy failed part way (No "
         "space left on device) and its file system could not reserve the room for it first, so the file may "
         "hold part of this run's text",
         false},
    };
    ASSERT_EQ(chmod(dir.parent().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.work().c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = dir.work() / c.name;
        fs::create_directories(disk);
        const std::string mount = "exec >/dev/null 2>&1; " + c.mount;
        if (test_support::run_process("/bin/sh", {"-c", mount, disk.string()}, dir.work(), dir.work() / "mount.log")
                    .status != 0) {
            std::printf("a small %s file system cannot be mounted here: case skipped\n", c.name);
            continue;
        }
        const fs::path path = disk / "root.txt";
        const std::string older = numbered_lines(c.older / 40 + 1, 'o').substr(0, c.older);
        const std::string newer = numbered_lines(c.newer / 40 + 1, 'n').substr(0, c.newer);
        ASSERT_EQ(older.size(), c.older);
        ASSERT_EQ(newer.size(), c.newer);
        fe_test::write_text(path, older);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        const fs::path log = dir.work() / "err.txt";
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (freopen(log.c_str(), "w", stderr) == nullptr || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(5);
            }
            const int rc = side_file_write(path.c_str(), newer.data(), newer.size());
            fflush(stderr);
            _exit(rc == -1 ? 0 : 7);
        }
        EXPECT_EQ(wait_exit(pid), 0);
        const std::string now = test_support::read_whole_file(path);
        EXPECT_EQ(now == older, c.whole) << now.size() << " bytes";
        const std::string line = test_support::read_whole_file(log);
        EXPECT_NE(line.find("Error: " + path.string() + c.line), std::string::npos) << line;
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_TRUE(temps_in(disk).empty());
        umount2(disk.c_str(), MNT_DETACH);
    }
}

// A signal that would end the run (Ctrl-C, Ctrl-\, kill, a closed terminal,
// a reader gone from a pipe, a timer, a user signal) during the final copy
// into another owner's file (root's 0666 file in an open or a shared sticky
// folder, rewritten by a run that is not root) waits for the copy: the file
// holds the whole new text, the run then stops by that signal, and no
// temporary file is left. The signal is sent once the copy has started
// writing into the file; in a run with a second thread, that thread takes it.
TEST(SideFileSetups, StopDuringTheCopyIntoAnotherOwnersFileLeavesOneWholeText)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make another owner's file";
    }
    fe_test::ScratchDir dir;
    const fs::path open_dir = open_folder(dir);
    ASSERT_FALSE(open_dir.empty());
    const std::string older = numbered_lines(800000, 'o');  // longer than the new text
    const std::string newer = numbered_lines(500000, 'n');
    const fs::path path = open_dir / "root.txt";
    const struct {
        mode_t folder_mode;
        bool other_thread;  // the run has a second thread, which takes the signal
    } setups[] = {{0777, false}, {01777, false}, {0777, true}};
    for (const auto& setup : setups) {
        const mode_t folder_mode = setup.folder_mode;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1}) {
            SCOPED_TRACE(std::string(folder_mode == 0777 ? "an open folder, " : "a sticky folder, ") +
                         (setup.other_thread ? "a second thread, " : "") + strsignal(sig));
            ASSERT_EQ(chmod(open_dir.c_str(), folder_mode), 0);
            // A signal sent once the copy has begun may still come after the
            // run ended on a busy machine: the run is tried again until the
            // signal reached it.
            bool stopped = false;
            for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
                fe_test::write_text(path, older);
                ASSERT_EQ(chmod(path.c_str(), 0666), 0);
                ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
                const int watch = inotify_init1(IN_CLOEXEC);
                ASSERT_GE(watch, 0);
                ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_MODIFY), 0);
                fflush(stdout);
                fflush(stderr);
                const pid_t pid = fork();
                if (pid == 0) {
                    alarm(30);
                    const struct rlimit no_core = {0, 0};  // Ctrl-\ ends it without a core file
                    setrlimit(RLIMIT_CORE, &no_core);
                    if (!become_unprivileged()) {
                        _exit(5);
                    }
                    side_file_handle_signals();
                    if (setup.other_thread) {
                        std::thread([] {
                            for (;;) {
                                pause();
                            }
                        }).detach();
                    }
                    _exit(side_file_write(path.c_str(), newer.data(), newer.size()) == 0 ? 0 : 7);
                }
                char event[sizeof(struct inotify_event) + NAME_MAX + 1];
                const bool modified = read(watch, event, sizeof event) > 0;  // the copy writes into it
                kill(pid, sig);
                close(watch);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(modified);
                stopped = WIFSIGNALED(status);
                EXPECT_TRUE(stopped ? WTERMSIG(status) == sig : WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << status;
                const std::string now = test_support::read_whole_file(path);
                EXPECT_TRUE(now == newer) << (now == older ? "the old text" : "a mix of old and new text") << ", "
                                          << now.size() << " bytes";
                struct stat after;
                ASSERT_EQ(stat(path.c_str(), &after), 0);
                EXPECT_EQ(after.st_uid, 0u);
                EXPECT_TRUE(temps_in(open_dir).empty());
            }
            EXPECT_TRUE(stopped) << "the signal never reached a run during its copy";
        }
    }
}

// With umask 0222 a new output is made read-only, as the shell's `>` makes
// it; a run that is not root still writes it (through the descriptor its
// temporary file was made with), whole, and the file keeps that mode. The
// same through stdio and through side_file_open_fd in parts.
TEST(SideFileSetups, ReadOnlyUmaskStillWritesANewFile)
{
    fe_test::ScratchDir dir;
    const fs::path open_dir = open_folder(dir);
    ASSERT_FALSE(open_dir.empty());
    for (const bool in_parts : {false, true}) {
        SCOPED_TRACE(in_parts ? "written in parts through descriptors" : "written through stdio");
        const fs::path path = open_dir / (in_parts ? "parts.txt" : "whole.txt");
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!become_unprivileged()) {
                _exit(5);
            }
            umask(0222);
            if (!in_parts) {
                _exit(side_file_write(path.c_str(), kText.data(), kText.size()) == 0 ? 0 : 7);
            }
            side_file_t f;
            if (side_file_begin(&f, path.c_str()) != 0) {
                _exit(6);
            }
            const size_t half = kText.size() / 2;
            const int a = side_file_open_fd(&f, O_TRUNC);
            const bool first = a >= 0 && write(a, kText.data(), half) == static_cast<ssize_t>(half);
            const int b = side_file_open_fd(&f, O_APPEND);
            const bool second =
                b >= 0 && write(b, kText.data() + half, kText.size() - half) == static_cast<ssize_t>(kText.size() - half);
            close(a);
            close(b);
            if (!first || !second) {
                side_file_abandon(&f, false);
                _exit(8);
            }
            _exit(side_file_commit(&f) == 0 ? 0 : 9);
        }
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(test_support::read_whole_file(path), kText);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_TRUE(temps_in(open_dir).empty());
    }
}

// An output named as a descriptor the run was given (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) that the shell opened on a log, with `>>`,
// `>` or `<>`: the text goes into the log through that descriptor, after
// what the run printed before (and after what the log held with `>>`), and
// the run's later lines follow it. A descriptor that writes where it stands
// leaves none of a longer older log after the text (`<>` truncates nothing
// itself). Nothing else takes the log's place.
TEST(SideFileSetups, DescriptorOfALogIsWrittenThroughNotReplaced)
{
    fe_test::ScratchDir dir;
    const fs::path log = dir.work() / "run.log";
    const std::string longer = numbered_lines(100, 'o');  // longer than all the run writes
    enum Mode { kAppend, kTruncate, kReadWrite };
    const struct {
        const char* name;
        int fd;
        const char* path;
        Mode mode;
    } cases[] = {
        {"/dev/stdout >> run.log", 1, "/dev/stdout", kAppend},
        {"/dev/fd/1 >> run.log", 1, "/dev/fd/1", kAppend},
        {"/proc/self/fd/1 >> run.log", 1, "/proc/self/fd/1", kAppend},
        {"/dev/fd/5 5>> run.log", 5, "/dev/fd/5", kAppend},
        {"/dev/stdout > run.log", 1, "/dev/stdout", kTruncate},
        {"/dev/fd/1 > run.log", 1, "/dev/fd/1", kTruncate},
        {"/dev/stdout <> run.log", 1, "/dev/stdout", kReadWrite},
        {"/dev/fd/5 5<> run.log", 5, "/dev/fd/5", kReadWrite},
        {"/proc/self/fd/5 5<> run.log", 5, "/proc/self/fd/5", kReadWrite},
    };
    for (const auto& c : cases) {
        for (const bool check_first : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (check_first ? ", checked first" : ""));
            fe_test::write_text(log, c.mode == kAppend ? kOlder : longer);
            struct stat before;
            ASSERT_EQ(stat(log.c_str(), &before), 0);
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid == 0) {
                const int flags = c.mode == kAppend ? O_WRONLY | O_APPEND : c.mode == kTruncate ? O_WRONLY | O_TRUNC
                                                                                                : O_RDWR;
                const int fd = open(log.c_str(), flags);
                if (fd < 0 || dup2(fd, c.fd) < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                    _exit(5);
                }
                printf("a console line before\n");  // buffered, as for any file
                if (check_first && side_file_check(c.path) != 0) {
                    _exit(6);
                }
                const int rc = side_file_write(c.path, kText.data(), kText.size());
                printf("a console line after\n");
                fflush(stdout);
                _exit(rc == 0 ? 0 : 7);
            }
            EXPECT_EQ(wait_exit(pid), 0);
            const std::string expected = std::string(c.mode == kAppend ? kOlder : "") + "a console line before\n" +
                                         kText + "a console line after\n";
            EXPECT_EQ(test_support::read_whole_file(log), expected);
            struct stat after;
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(temps_in(dir.work()).empty());
        }
    }
}

// An output named as a descriptor open only for reading (`/dev/fd/3 3< F`,
// `/dev/stdin < F`) is refused with a line: F is not replaced (its inode
// stays, with its text), and no temporary file is left.
TEST(SideFileSetups, DescriptorOpenOnlyForReadingIsRefused)
{
    fe_test::ScratchDir dir;
    const fs::path file = dir.work() / "F";
    const fs::path log = dir.work() / "err.txt";
    const struct {
        int fd;
        const char* path;
    } cases[] = {{3, "/dev/fd/3"}, {0, "/dev/stdin"}, {3, "/proc/self/fd/3"}, {0, "/dev/fd/0"}};
    for (const auto& c : cases) {
        for (const bool check_first : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (check_first ? ", checked first" : ""));
            fe_test::write_text(file, kOlder);
            struct stat before;
            ASSERT_EQ(stat(file.c_str(), &before), 0);
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid == 0) {
                const int fd = open(file.c_str(), O_RDONLY);
                if (fd < 0 || dup2(fd, c.fd) < 0 || freopen(log.c_str(), "w", stderr) == nullptr) {
                    _exit(5);
                }
                const int rc = check_first ? side_file_check(c.path) : side_file_write(c.path, kText.data(), kText.size());
                fflush(stderr);
                _exit(rc == -1 ? 0 : 7);
            }
            EXPECT_EQ(wait_exit(pid), 0);
            EXPECT_EQ(test_support::read_whole_file(file), kOlder);
            struct stat after;
            ASSERT_EQ(stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            const std::string line = test_support::read_whole_file(log);
            EXPECT_NE(line.find(std::string("Error: ") + c.path +
                                " is not written by this run: the descriptor it names is open only for reading"),
                      std::string::npos)
                << line;
            EXPECT_TRUE(temps_in(dir.work()).empty());
        }
    }
}

// The console moves off standard output (onto standard error) exactly when
// the data output is standard output's file, and the data then goes to that
// file alone: named through standard output's link, as the very file, or
// into the pipe standard output is. A device named directly beside the same
// device as standard output, another file, or a name that leads nowhere
// leaves the console where it was.
TEST(SideFileSetups, ConsoleMovesOffStandardOutputWhenItTakesTheData)
{
    fe_test::ScratchDir dir;
    const fs::path out = dir.work() / "out.txt";
    const fs::path err = dir.work() / "err.txt";
    const fs::path other = dir.work() / "other.txt";
    fs::create_symlink("/dev/stdout", dir.work() / "stdout.link");
    enum Stdout { kFile, kNull, kPipe };
    const struct {
        const char* name;
        Stdout stdout_to;
        std::string output;
        bool moves;
    } cases[] = {
        {"/dev/stdout > out.txt", kFile, "/dev/stdout", true},
        {"/dev/fd/1 > out.txt", kFile, "/dev/fd/1", true},
        {"a link to /dev/stdout > out.txt", kFile, (dir.work() / "stdout.link").string(), true},
        {"out.txt > out.txt", kFile, out.string(), true},
        {"/dev/stdout piped on", kPipe, "/dev/stdout", true},
        {"/dev/stdout > /dev/null", kNull, "/dev/stdout", true},
        {"/dev/null > /dev/null", kNull, "/dev/null", false},
        {"other.txt > out.txt", kFile, other.string(), false},
        {"a missing folder's file > out.txt", kFile, (dir.work() / "none/x.txt").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        fs::remove(err);
        fs::remove(other);
        int p[2] = {-1, -1};
        ASSERT_EQ(pipe(p), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            const int o = c.stdout_to == kFile   ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                          : c.stdout_to == kNull ? open("/dev/null", O_WRONLY)
                                                 : p[1];
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) {
                _exit(5);
            }
            close(p[0]);
            close(p[1]);
            app_console_off_output(c.output.c_str());
            printf("a console line\n");
            const int rc = c.moves ? side_file_write(c.output.c_str(), kText.data(), kText.size()) : 0;
            printf("another console line\n");
            fflush(stdout);
            _exit(rc == 0 && (app_console_data_fd() >= 0) == c.moves ? 0 : 7);
        }
        close(p[1]);
        const std::string piped = read_all(p[0]);
        close(p[0]);
        EXPECT_EQ(wait_exit(pid), 0);
        const std::string console = "a console line\nanother console line\n";
        EXPECT_EQ(test_support::read_whole_file(err), c.moves ? console : "");
        const std::string on_stdout = c.stdout_to == kFile ? test_support::read_whole_file(out) : piped;
        if (c.stdout_to != kNull) {
            EXPECT_EQ(on_stdout, c.moves ? kText : console);
        }
        EXPECT_TRUE(temps_in(dir.work()).empty());
    }
}

// A pid that no process has here: a child's, after it ended.
pid_t dead_pid()
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

// A run elsewhere (another PID namespace, another machine sharing the folder)
// has a process id in its temporary name that means nothing here. Its file
// stays while it holds the lock on it; once no run holds it and no process of
// that id lives here, the next run removes it.
TEST(SideFileSetups, TemporaryFileOfALiveRunElsewhereStays)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    const fs::path out = work / "out.txt";
    fe_test::write_text(out, kOlder);
    const fs::path held = work / (".out.txt." + std::to_string(dead_pid()) + ".0.tmp");
    fe_test::write_text(held, "a live run's\n");
    const int fd = open(held.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(side_file_write(out.c_str(), kText.data(), kText.size()), 0);
    EXPECT_TRUE(fs::exists(held));
    close(fd);  // that run ended without removing it
    ASSERT_EQ(side_file_write(out.c_str(), kText.data(), kText.size()), 0);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(test_support::read_whole_file(out), kText);
}

// The same with a real run in a PID namespace of its own whose process id
// is not alive here (as root: a namespace and a chosen next pid).
TEST(SideFileSetups, LiveRunInAnotherPidNamespaceKeepsItsFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a PID namespace";
    }
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    const fs::path out = work / "out.txt";
    fe_test::write_text(out, kOlder);
    // A process id free here, given to the run inside the namespace: taken
    // from the top of the id range, which the ids handed out here (rising
    // from the bottom, as other tests start processes) reach last.
    long pid_max = 32768;
    if (FILE* m = fopen("/proc/sys/kernel/pid_max", "r")) {
        if (fscanf(m, "%ld", &pid_max) != 1) pid_max = 32768;
        fclose(m);
    }
    pid_t inner = 0;
    for (long candidate = pid_max - 1000; candidate > pid_max / 2; candidate -= 97) {
        if (!fs::exists("/proc/" + std::to_string(candidate))) {
            inner = static_cast<pid_t>(candidate);
            break;
        }
    }
    ASSERT_GT(inner, 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(4);
        }
        const pid_t init = fork();  // pid 1 of the new namespace
        if (init == 0) {
            FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
            if (last == nullptr || fprintf(last, "%d", inner - 1) < 0 || fclose(last) != 0) {
                _exit(5);
            }
            const pid_t run = fork();
            if (run == 0) {
                side_file_t f;
                if (getpid() != inner || side_file_begin(&f, out.c_str()) != 0) {
                    _exit(6);
                }
                FILE* w = fopen(f.write_path, "w");
                if (w == nullptr || fputs("partly written\n", w) < 0 || fclose(w) != 0) {
                    _exit(7);
                }
                const char ready = 'r';
                (void)!write(report[1], &ready, 1);
                for (;;) {
                    pause();
                }
            }
            int status = 0;
            waitpid(run, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
        }
        const int32_t init_pid = init;  // as seen here
        (void)!write(report[1], &init_pid, sizeof init_pid);
        _exit(wait_exit(init) == 0 ? 0 : 8);
    }
    close(report[1]);
    int32_t init_pid = 0;
    char ready = 0;
    const bool started = read(report[0], &init_pid, sizeof init_pid) == sizeof init_pid &&
                         read(report[0], &ready, 1) == 1;
    close(report[0]);
    if (!started) {
        const int status = wait_exit(outer);
        GTEST_SKIP() << "no PID namespace with a chosen pid here (status " << status << ")";
    }
    // However the test ends, the namespace's processes end with it: a run
    // left waiting would hold the test's output open.
    struct EndNamespace {
        pid_t init, outer;
        ~EndNamespace()
        {
            kill(init, SIGKILL);  // ends every process of the namespace
            wait_exit(outer);
        }
    } end_namespace{init_pid, outer};
    const std::string name = ".out.txt." + std::to_string(inner) + ".";
    std::vector<std::string> before = temps_in(work);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].rfind(name, 0), 0u) << before[0];
    if (kill(inner, 0) == 0) {
        GTEST_SKIP() << "process id " << inner << " was taken here meanwhile";
    }

    ASSERT_EQ(side_file_write(out.c_str(), kText.data(), kText.size()), 0);
    EXPECT_EQ(temps_in(work), before);
    EXPECT_EQ(test_support::read_whole_file(out), kText);
}

bool same_disposition(const struct sigaction& a, const struct sigaction& b)
{
    return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

void client_handler(int) {}

// The client's part of ClientKeepsItsSignalDispositions, in a process of its
// own: its own SIGINT handler, the other signals at their defaults, then the
// pipeline's files. 0 when every disposition is as it was, else 10 + the
// index of the first changed one among SIGINT, SIGTERM, SIGHUP, SIGXFSZ.
int client_run(const fs::path& dir)
{
    struct sigaction mine = {};
    mine.sa_handler = client_handler;
    sigaction(SIGINT, &mine, nullptr);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    struct sigaction before[4];
    for (int i = 0; i < 4; ++i) {
        sigaction(sigs[i], nullptr, &before[i]);
    }
    speech_segment_list_t list = {nullptr, 0, 0};
    if (speech_segment_list_init(&list, 10) != 0 || speech_segment_list_add(&list, 100, 900) != 0 ||
        speech_segment_list_print(&list, (dir / "segments.txt").c_str()) != 0 ||
        side_file_check((dir / "other.txt").c_str()) != 0 ||
        side_file_write((dir / "other.txt").c_str(), "x\n", 2) != 0) {
        return 3;
    }
    speech_segment_list_free(&list);
    for (int i = 0; i < 4; ++i) {
        struct sigaction now;
        sigaction(sigs[i], nullptr, &now);
        if (!same_disposition(now, before[i])) {
            return 10 + i;
        }
    }
    return 0;
}

// A client program linked with the library writes the files of the
// pipeline (a segment list, side files) and keeps its own signal handling:
// the library installs nothing; the programs call side_file_handle_signals.
// The client is this test program run afresh (nothing written before in it).
TEST(SideFileSetups, ClientKeepsItsSignalDispositions)
{
    if (const char* client_dir = getenv("SIDE_FILE_CLIENT_DIR")) {
        fflush(stdout);
        _exit(client_run(client_dir));
    }
    fe_test::ScratchDir dir;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        setenv("SIDE_FILE_CLIENT_DIR", dir.work().c_str(), 1);
        execl("/proc/self/exe", "test_app", "--gtest_filter=SideFileSetups.ClientKeepsItsSignalDispositions",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(wait_exit(pid), 0) << "10 + the index of the changed signal among SIGINT, SIGTERM, SIGHUP, SIGXFSZ";
    EXPECT_TRUE(fs::exists(dir.work() / "segments.txt"));
    EXPECT_EQ(test_support::read_whole_file(dir.work() / "other.txt"), "x\n");
}

}  // namespace side_setups
