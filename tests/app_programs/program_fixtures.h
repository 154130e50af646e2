// A temporary project layout (testsrc/, models/, python/ref_result/, build/)
// and a runner that starts a program in one of its folders.
#pragma once

#include <sndfile.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A Python script, written apart from the converter it checks, that makes
// archives of a stored encoder output as NumPy writes them: run as
// "python3 make_npz.py RAW" in a folder, it writes f4.npz (float32, deflated),
// f8.npz (big-endian float64 with a leading axis of 1, stored), fortran.npz
// (Fortran order) of RAW's 644 x 248 values, and wrong.npz (1000 values).
inline bool write_npz_maker(const fs::path& path)
{
    std::ofstream f(path);
    f << "import struct, sys, zipfile\n"
         "from array import array\n"
         "def npy(values, shape, descr, fortran=False):\n"
         "    head = \"{'descr': '%s', 'fortran_order': %s, 'shape': %s, }\" % (descr, fortran, repr(shape))\n"
         "    head += ' ' * (63 - (10 + len(head)) % 64) + '\\n'\n"
         "    a = array('f' if descr[2] == '4' else 'd', values)\n"
         "    if descr[0] == '>': a.byteswap()\n"
         "    return b'\\x93NUMPY\\x01\\x00' + struct.pack('<H', len(head)) + head.encode() + a.tobytes()\n"
         "v = array('f'); v.frombytes(open(sys.argv[1], 'rb').read())\n"
         "t = [v[r * 248 + c] for c in range(248) for r in range(644)]\n"
         "cases = {'f4': (v, (644, 248), '<f4', False, zipfile.ZIP_DEFLATED),\n"
         "         'f8': (v, (1, 644, 248), '>f8', False, zipfile.ZIP_STORED),\n"
         "         'fortran': (t, (644, 248), '<f4', True, zipfile.ZIP_DEFLATED),\n"
         "         'wrong': (v[:1000], (1000,), '<f4', False, zipfile.ZIP_STORED)}\n"
         "for name, (values, shape, descr, fortran, method) in cases.items():\n"
         "    with zipfile.ZipFile(name + '.npz', 'w', method) as z:\n"
         "        z.writestr('arr_0.npy', npy(values, shape, descr, fortran))\n";
    return static_cast<bool>(f);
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

// A small tmpfs of `kib` KiB at a fresh folder, open to every user (0777),
// unmounted and removed at the end. `why_not()` says why there is none
// (not root, or mounting is not allowed here): the test then skips.
class SmallDisk {
public:
    explicit SmallDisk(long kib)
    {
        if (geteuid() != 0) {
            why_not_ = "needs root to mount a small file system";
            return;
        }
        char tmpl[] = "/tmp/small_disk_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why_not_ = "no folder to mount a small file system on";
            return;
        }
        dir_ = tmpl;
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0777";
        if (mount("tmpfs", tmpl, "tmpfs", 0, options.c_str()) != 0) {
            why_not_ = std::string("a small file system cannot be mounted here (") + strerror(errno) + ")";
            rmdir(tmpl);
            dir_.clear();
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const fs::path& dir() const { return dir_; }
    const std::string& why_not() const { return why_not_; }

private:
    fs::path dir_;
    std::string why_not_;
    bool mounted_ = false;
};

}  // namespace prog_test
