// Fixtures of the frontend tests: WAV files written with libsndfile, a
// scratch folder to run in, and paths into the source tree.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fbank.h"

namespace fe_test {

// The stacked log-mel rows without CMVN, the rows the statistics are computed from.
inline int extract_lfr(const frontend_config_t* channel, const audio_data_t* audio, feature_matrix_t* output)
{
    fbank_options_t options = {};
    options.skip_cmvn = true;
    return extract_fbank_with(channel, audio, output, &options);
}

// The project root, from this file's path (tests/app/frontend_fixtures.h).
inline std::string source_root()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// Writes `frames` x `channels` interleaved samples as a 16-bit PCM WAV.
inline bool write_wav(const std::string& path, const std::vector<float>& interleaved, int rate,
                      int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    sf_count_t frames = (sf_count_t)interleaved.size() / channels;
    sf_count_t n = sf_writef_float(f, interleaved.data(), frames);
    sf_close(f);
    return n == frames;
}

// Writes 16-bit PCM samples exactly as given.
inline bool write_wav_pcm16(const std::string& path, const std::vector<short>& samples, int rate)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    sf_count_t n = sf_writef_short(f, samples.data(), (sf_count_t)samples.size());
    sf_close(f);
    return n == (sf_count_t)samples.size();
}

// A fresh folder `<tmp>/work` inside a fresh parent, entered for the life of
// the object, so that the frontend's statistics search ("../models/am.mvn",
// "models/am.mvn") sees only what a test puts there.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/fe_test_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p == nullptr) {
            perror("mkdtemp");
            abort();  // never fall back to a shared folder that the destructor would empty
        }
        parent_ = p;
        work_ = parent_ / "work";
        std::filesystem::create_directories(work_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(parent_, ec);
    }
    const std::filesystem::path& parent() const { return parent_; }
    const std::filesystem::path& work() const { return work_; }
    std::string file(const std::string& name) const { return (work_ / name).string(); }

private:
    std::filesystem::path parent_;
    std::filesystem::path work_;
    std::filesystem::path old_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

// A statistics file with the given shift and scale values.
inline std::string cmvn_text(const std::vector<float>& shifts, const std::vector<float>& scales)
{
    std::string s = "<Nnet>\n<Splice> 400 400\n[ 0 ]\n<AddShift> 400 400\n<LearnRateCoef> 0 [";
    char buf[64];
    for (float v : shifts) {
        snprintf(buf, sizeof(buf), " %.9g", v);
        s += buf;
    }
    s += " ]\n<Rescale> 400 400\n<LearnRateCoef> 0 [";
    for (float v : scales) {
        snprintf(buf, sizeof(buf), " %.9g", v);
        s += buf;
    }
    s += " ]\n</Nnet>\n";
    return s;
}

// Cuts a WAV file written by write_wav after `keep_bytes` bytes of sample
// data, leaving its header as written (it then claims more than it holds).
inline bool truncate_wav_data(const std::string& path, size_t keep_bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    for (size_t i = 12; i + 8 <= bytes.size(); ++i) {
        if (bytes[i] == 'd' && bytes[i + 1] == 'a' && bytes[i + 2] == 't' && bytes[i + 3] == 'a') {
            const size_t end = i + 8 + keep_bytes;
            if (end > bytes.size()) return false;
            bytes.resize(end);
            f = fopen(path.c_str(), "wb");
            if (f == nullptr) return false;
            const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            return fclose(f) == 0 && ok;
        }
    }
    return false;
}

// Statistics that shift by 0 and scale by 1, in the scratch folder itself
// (found as "models/am.mvn"): the normalised rows equal the stacked log-mel
// rows bit for bit.
inline void write_identity_cmvn(const ScratchDir& dir)
{
    write_text(dir.work() / "models" / "am.mvn",
               cmvn_text(std::vector<float>(400, 0.0f), std::vector<float>(400, 1.0f)));
}

}  // namespace fe_test
