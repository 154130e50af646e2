// Training material of the speech-activity network: mixed recordings with
// their speech stretches, and their feature rows with one label per row.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vadmodel {

// Small deterministic generator (splitmix64), the same sequence everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    uint64_t below(uint64_t n) { return next() % n; }

private:
    uint64_t state_;
};

// Sends standard output to /dev/null while it lives: the frontend, the
// runtime client and the post-processing report every step there; the tool's
// own output stays readable.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout()
    {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

struct Stretch {
    int64_t start;   // first speech sample
    int64_t end;     // one past the last
};

// Feature rows of a set of recordings, row-major, with their labels.
struct FeatureSet {
    std::vector<float> rows;      // n x 400
    std::vector<uint8_t> labels;  // n
    std::vector<uint16_t> group;  // n: index into group_names
    std::vector<std::string> group_names;  // "voice V, noise N" from the label files
    size_t count() const { return labels.size(); }
};

// The label of feature row i: speech when the centre of the row's middle
// stacked frame (sample 160 i + 520) lies inside a speech stretch.
int row_label(const std::vector<Stretch>& stretches, int64_t row);

// Reads a label file ("start end" in samples per line, '#' comments; the
// text after "; " in a comment line goes to `comment` when given).
int read_stretches(const std::string& path, std::vector<Stretch>* out, std::string* comment = nullptr);

// Feature rows of one WAV file through the project's frontend (with the CMVN
// statistics models/am.mvn found from the working directory). 0 or -1.
int wav_features(const std::string& path, std::vector<float>* rows, int* count);

// Every recording of a list file ("<wav> <labels>" per line) into `set`.
int load_feature_set(const std::string& list, FeatureSet* set);

}  // namespace vadmodel
