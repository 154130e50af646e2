// A temporary project layout (testsrc/, models/, python/ref_result/, build/)
// and a runner that starts a program in one of its folders.
#pragma once

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace prog_test {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs `bin` with `args` in `cwd`.
inline RunResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd,
                             const fs::path& logs)
{
    const fs::path out_log = logs / "stdout.log";
    const fs::path err_log = logs / "stderr.log";
    RunResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || freopen(out_log.c_str(), "w", stdout) == nullptr ||
            freopen(err_log.c_str(), "w", stderr) == nullptr) {
            _exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    }
    r.out = read_text(out_log);
    r.err = read_text(err_log);
    fs::remove(out_log);
    fs::remove(err_log);
    return r;
}

// Mono WAV through libsndfile (16-bit samples unless another subtype is given).
inline bool write_wav(const fs::path& path, const std::vector<float>& samples, int rate = 16000,
                      int subtype = SF_FORMAT_PCM_16)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) {
        return false;
    }
    const sf_count_t n = sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(sf);
    return n == static_cast<sf_count_t>(samples.size());
}

// A tone burst in quiet: `count` samples at 16 kHz.
inline std::vector<float> burst(size_t count)
{
    std::vector<float> s(count);
    for (size_t i = 0; i < count; ++i) {
        const bool loud = i > count / 4 && i < 3 * count / 4;
        s[i] = (loud ? 0.3f : 0.01f) * std::sin(static_cast<float>(i) * 0.07f);
    }
    return s;
}

// Rows the default frontend makes of `samples` samples: 400-sample frames every 160.
inline int frontend_rows(int samples)
{
    return (samples - 400) / 160 + 1;
}

// <tmp>/testsrc, models, python/ref_result and build, removed at the end.
class ProjectLayout {
public:
    ProjectLayout()
    {
        char tmpl[] = "/tmp/prog_test_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        root_ = tmpl;
        for (const char* d : {"testsrc", "models", "python/ref_result", "build", "logs"}) {
            fs::create_directories(root_ / d);
        }
    }
    ~ProjectLayout()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ProjectLayout(const ProjectLayout&) = delete;
    ProjectLayout& operator=(const ProjectLayout&) = delete;

    const fs::path& root() const { return root_; }
    fs::path build() const { return root_ / "build"; }

    // Copies a file of the project's own tree into the layout.
    bool copy_from_project(const std::string& relative) const
    {
        std::error_code ec;
        fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / relative, root_ / relative,
                      fs::copy_options::overwrite_existing, ec);
        return !ec;
    }

    RunResult run(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd) const
    {
        return run_process(bin, args, cwd, root_ / "logs");
    }

private:
    fs::path root_;
};

}  // namespace prog_test
