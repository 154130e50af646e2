// Runs a program as a child process in a given working folder and collects
// its exit status and output, for tests that drive the programs end to end.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the process did not exit
    std::string out;  // standard output (and standard error when not kept apart)
    std::string err;  // standard error when kept apart
};

inline std::string read_whole_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `bin` with `args` in `cwd`, as the user and group `as_id` when it is
// not negative (a test run by root that needs permission bits to hold: the
// logs are opened before the switch). Standard output goes to `out_log`;
// standard error to `err_log`, or into `out_log` as well when `err_log` is
// empty. Both logs are read back and removed.
inline ProcessResult run_process_as(long as_id, const std::string &bin, const std::vector<std::string> &args,
                                    const std::filesystem::path &cwd, const std::filesystem::path &out_log,
                                    const std::filesystem::path &err_log = {})
{
    ProcessResult r;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || freopen(out_log.c_str(), "w", stdout) == nullptr) {
            _exit(126);
        }
        const bool merged = err_log.empty();
        if (merged ? dup2(fileno(stdout), STDERR_FILENO) < 0 : freopen(err_log.c_str(), "w", stderr) == nullptr) {
            _exit(126);
        }
        if (as_id >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(as_id)) != 0 ||
                           setuid(static_cast<uid_t>(as_id)) != 0)) {
            _exit(126);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin.c_str()));
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    }
    r.out = read_whole_file(out_log);
    std::filesystem::remove(out_log);
    if (!err_log.empty()) {
        r.err = read_whole_file(err_log);
        std::filesystem::remove(err_log);
    }
    return r;
}

// run_process_as as the test's own user.
inline ProcessResult run_process(const std::string &bin, const std::vector<std::string> &args,
                                 const std::filesystem::path &cwd, const std::filesystem::path &out_log,
                                 const std::filesystem::path &err_log = {})
{
    return run_process_as(-1, bin, args, cwd, out_log, err_log);
}

// run_process with the program's writes to regular files limited to `kib`
// KiB (ulimit -f): a write past the limit fails as on a full disk. Its
// standard output and error go through a pipe into `out_log` (the limit
// holds for files only), merged.
inline ProcessResult run_process_file_limited(long kib, const std::string &bin, const std::vector<std::string> &args,
                                              const std::filesystem::path &cwd, const std::filesystem::path &out_log)
{
    std::vector<std::string> all = {"-c", "(ulimit -f " + std::to_string(kib) +
                                              " && exec \"$0\" \"$@\") 2>&1 | cat; exit ${PIPESTATUS[0]}",
                                    bin};
    all.insert(all.end(), args.begin(), args.end());
    return run_process("/bin/bash", all, cwd, out_log);
}

}  // namespace test_support
