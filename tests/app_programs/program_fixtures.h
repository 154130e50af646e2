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

#include "../support/run_process.h"

namespace prog_test {

namespace fs = std::filesystem;

using RunResult = test_support::ProcessResult;

inline std::string read_text(const fs::path& path)
{
    return test_support::read_whole_file(path);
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

// Runs `bin` with `args` in `cwd`, standard output and error kept apart.
inline RunResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd,
                             const fs::path& logs)
{
    return test_support::run_process(bin, args, cwd, logs / "stdout.log", logs / "stderr.log");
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
