// Side files (side_file.h) in a process of their own: a run stopped while a
// side file is being written leaves no temporary file, a write past the
// file-size limit fails with a line instead of ending the process, a later
// run removes temporary files of the same name whose process is gone, and a
// named pipe is waited on for its reader for a bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/run_process.h"
#include "frontend_fixtures.h"
#include "side_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kOlder = "older copy, left from an earlier run\n";

// The temporary files of `name` in `dir`.
std::vector<std::string> temps_of(const fs::path& dir, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if (f.rfind("." + name + ".", 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".tmp") {
            found.push_back(f);
        }
    }
    return found;
}

// A child that begins the side file `path`, writes into it and waits to be
// stopped. Its pid, once its temporary file holds the bytes.
pid_t start_writer(const fs::path& dir, const std::string& name)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit no_core = {0, 0};  // a fault signal ends it without a core file
        setrlimit(RLIMIT_CORE, &no_core);
        // A program's faults at their default (a sanitizer's handlers set
        // aside).
        for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
            signal(sig, SIG_DFL);
        }
        side_file_handle_signals();
        side_file_t f;
        if (side_file_begin(&f, (dir / name).c_str()) != 0) {
            _exit(3);
        }
        FILE* out = fopen(f.write_path, "w");
        if (out == nullptr || fputs("partly written\n", out) < 0 || fflush(out) != 0) {
            _exit(4);
        }
        for (;;) {
            pause();
        }
    }
    for (int i = 0; i < 2000; ++i) {
        const std::vector<std::string> t = temps_of(dir, name);
        if (!t.empty() && fs::file_size(dir / t[0]) > 0) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

// SIGINT (Ctrl-C), SIGTERM (kill), SIGHUP (a closed terminal) and the
// signals of faults sent by `kill` end the run as they would, after its
// temporary file is removed; what was at the path stays as it was.
TEST(SideFile, StoppedRunLeavesNoTemporaryFile)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        SCOPED_TRACE(strsignal(sig));
        fe_test::write_text(work / "out.txt", kOlder);
        const pid_t pid = start_writer(work, "out.txt");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(temps_of(work, "out.txt").empty());
        EXPECT_EQ(test_support::read_whole_file(work / "out.txt"), kOlder);
    }
}

namespace {

// Whether the flock seam below sends its signal, and which.
std::atomic<int> g_signal_at_flock{0};

}  // namespace

// A seam over flock(2): the first call after g_signal_at_flock is set (the
// temporary file's lock, taken right after its open) first sends that signal
// to the process, as a stop arriving at that moment would.
extern "C" int flock(int fd, int operation) noexcept
{
    const int sig = g_signal_at_flock.exchange(0);
    if (sig != 0) {
        kill(getpid(), sig);
    }
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

// A stop arriving while the temporary file is being made (between its open
// and its lock) ends the run as the signal would and leaves nothing: the
// file is recorded for removal before a stop can reach the run.
TEST(SideFile, StopAtTheTemporaryFilesCreationLeavesNothing)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        fe_test::write_text(work / "out.txt", kOlder);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            side_file_handle_signals();
            g_signal_at_flock.store(sig);
            const std::string text(4096, 'n');
            _exit(side_file_write((work / "out.txt").c_str(), text.data(), text.size()) == 0 ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(temps_of(work, "out.txt").empty());
        EXPECT_EQ(test_support::read_whole_file(work / "out.txt"), kOlder);
    }
}

// Past the file-size limit a write fails (EFBIG) and the run goes on to say
// so and remove its temporary file, instead of being ended by SIGXFSZ.
TEST(SideFile, WritePastTheFileSizeLimitFailsWithALine)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    fe_test::write_text(work / "out.txt", kOlder);
    const fs::path log = work / "child.log";
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen(log.c_str(), "w", stderr) == nullptr) {
            _exit(5);
        }
        side_file_handle_signals();
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(6);
        }
        const std::string big(64 * 1024, 'x');
        const int rc = side_file_write((work / "out.txt").c_str(), big.data(), big.size());
        fflush(stderr);
        _exit(rc == -1 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(test_support::read_whole_file(log).find(
                  "is not written by this run: not every byte reached the file (File too large)"),
              std::string::npos)
        << test_support::read_whole_file(log);
    EXPECT_EQ(test_support::read_whole_file(work / "out.txt"), kOlder);
    EXPECT_TRUE(temps_of(work, "out.txt").empty());
}

// A run stopped by a signal no handler sees (SIGKILL, a power cut) leaves
// its temporary file; the next side file of that name removes it, but not
// one whose process still lives, nor other names.
TEST(SideFile, LeftTemporaryFilesOfDeadRunsGoAtTheNextRun)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    fe_test::write_text(work / "out.txt", kOlder);
    const pid_t pid = start_writer(work, "out.txt");
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::vector<std::string> left = temps_of(work, "out.txt");
    ASSERT_EQ(left.size(), 1u);
    const std::string live = ".out.txt." + std::to_string(getppid()) + ".0.tmp";
    fe_test::write_text(work / live, "a live run's\n");
    fe_test::write_text(work / ".other.txt.999999999.0.tmp", "another name\n");
    fe_test::write_text(work / ".out.txt.notapid.0.tmp", "not a temporary file of ours\n");

    ASSERT_EQ(side_file_write((work / "out.txt").c_str(), "new\n", 4), 0);
    EXPECT_EQ(test_support::read_whole_file(work / "out.txt"), "new\n");
    EXPECT_FALSE(fs::exists(work / left[0]));
    EXPECT_TRUE(fs::exists(work / live));
    EXPECT_TRUE(fs::exists(work / ".other.txt.999999999.0.tmp"));
    EXPECT_TRUE(fs::exists(work / ".out.txt.notapid.0.tmp"));
}

namespace {

// Everything readable from the named pipe `fifo`, opened after `delay_ms`,
// into `result` (a pipe end); the reader gives up after ten seconds.
pid_t start_late_reader(const fs::path& fifo, int delay_ms, int result)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const int in = open(fifo.c_str(), O_RDONLY);
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        _exit(write(result, got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    return pid;
}

std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// A named pipe whose reader opens it a moment after the run gets there (the
// shell's `cat fifo > out & prog fifo`) gets the whole text, after a check
// too; one nobody opens is refused after a few seconds with a line naming it;
// a stop signal during the wait ends the run by that signal, and the
// temporary file of another side file it had begun goes with it.
TEST(SideFile, NamedPipeIsWaitedOnForItsReader)
{
    fe_test::ScratchDir dir;
    const fs::path work = dir.work();
    const fs::path fifo = work / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "the whole text\nof the run\n";
    for (const bool check_first : {false, true}) {
        SCOPED_TRACE(check_first ? "checked, then written" : "written");
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t reader = start_late_reader(fifo, 500, result[1]);
        close(result[1]);
        const pid_t writer = fork();
        if (writer == 0) {
            alarm(10);
            close(result[0]);
            if (check_first && side_file_check(fifo.c_str()) != 0) {
                _exit(6);
            }
            _exit(side_file_write(fifo.c_str(), text.data(), text.size()) == 0 ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            kill(reader, SIGKILL);
        }
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_EQ(drain(result[0]), text);
        close(result[0]);
    }
    {
        SCOPED_TRACE("nobody reads it");
        const fs::path log = work / "child.log";
        fflush(stdout);
        fflush(stderr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t writer = fork();
        if (writer == 0) {
            alarm(20);
            if (freopen(log.c_str(), "w", stderr) == nullptr) {
                _exit(5);
            }
            const int rc = side_file_write(fifo.c_str(), text.data(), text.size());
            fflush(stderr);
            _exit(rc == -1 ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_GE(waited, std::chrono::seconds(4));
        EXPECT_LT(waited, std::chrono::seconds(9));
        EXPECT_NE(test_support::read_whole_file(log).find(
                      fifo.string() + " is not written by this run: a named pipe that nothing reads is in its place "
                                      "(no reader opened it within 5 seconds)"),
                  std::string::npos)
            << test_support::read_whole_file(log);
        fs::remove(log);
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fe_test::write_text(work / "out.txt", kOlder);
        fflush(stdout);
        fflush(stderr);
        const pid_t writer = fork();
        if (writer == 0) {
            alarm(20);
            side_file_handle_signals();
            side_file_t first;
            if (side_file_begin(&first, (work / "out.txt").c_str()) != 0) {
                _exit(3);
            }
            side_file_t f;
            _exit(side_file_begin(&f, fifo.c_str()) == 0 ? 4 : 5);
        }
        // The writer waits on the pipe once its first side file is begun.
        for (int i = 0; i < 2000 && temps_of(work, "out.txt").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(writer, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(temps_of(work, "out.txt").empty());
        EXPECT_EQ(test_support::read_whole_file(work / "out.txt"), kOlder);
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    }
}
