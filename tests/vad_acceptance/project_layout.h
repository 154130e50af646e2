// Helpers of the acceptance tests: a temporary folder laid out like the
// project (testsrc/, models/, build/) holding the bundled recording, its
// ground truth, the CMVN statistics and the bundled model; the ground-truth
// reader; and the acceptance check of a segment list against the utterances.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "speech_segment.h"

namespace vad_acceptance {

namespace fs = std::filesystem;

// Start and end of one utterance, in milliseconds.
struct Utterance {
    int start_ms;
    int end_ms;
};

// "start_ms end_ms" per line, '#' comments. Empty on an unreadable file or a bad line.
inline std::vector<Utterance> read_truth(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<Utterance> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream ls(line);
        Utterance u = {};
        if (!(ls >> u.start_ms >> u.end_ms) || u.end_ms <= u.start_ms) {
            return {};
        }
        out.push_back(u);
    }
    return out;
}

// One segment per utterance, in order: each starts between 500 ms before and
// 150 ms after its utterance starts and ends between 150 ms before and 400 ms
// after it ends; the segments do not overlap, so nothing is reported inside
// a pause apart from those margins.
inline ::testing::AssertionResult meets_acceptance(const std::vector<speech_segment_t>& segs,
                                                   const std::vector<Utterance>& truth)
{
    std::ostringstream why;
    bool ok = true;
    if (truth.empty()) {
        return ::testing::AssertionFailure() << "no ground truth";
    }
    if (segs.size() != truth.size()) {
        why << segs.size() << " segments for " << truth.size() << " utterances; ";
        ok = false;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
        why << "segment " << i + 1 << " " << segs[i].start_ms << "-" << segs[i].end_ms << " ms";
        if (i < truth.size()) {
            const int ds = segs[i].start_ms - truth[i].start_ms;
            const int de = segs[i].end_ms - truth[i].end_ms;
            why << " (utterance " << truth[i].start_ms << "-" << truth[i].end_ms << ", start " << ds << ", end "
                << de << ")";
            if (ds < -500 || ds > 150 || de < -150 || de > 400) {
                why << " OUT OF BOUNDS";
                ok = false;
            }
        }
        if (i > 0 && segs[i].start_ms < segs[i - 1].end_ms) {
            why << " OVERLAPS the previous one";
            ok = false;
        }
        why << "; ";
    }
    return ok ? ::testing::AssertionSuccess() << why.str() : ::testing::AssertionFailure() << why.str();
}

// A temporary project folder: <tmp>/project with testsrc/sa1.wav,
// testsrc/sa1_speech.txt, models/am.mvn, models/vad_encoder_oru.oru, its host
// twin models/vad_encoder_host.oru, the legacy model models/vad_encoder_legacy.oru and an empty build/. It sits one level down so that the frontend's first CMVN
// candidate (../models/am.mvn) lies inside the temporary folder and is absent.
class ProjectCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vad_acceptance_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        root_ = top_ / "project";
        const fs::path src = ORU_SOURCE_DIR;
        for (const char* d : {"testsrc", "models", "build"}) {
            fs::create_directories(root_ / d);
        }
        for (const char* f : {"testsrc/sa1.wav", "testsrc/sa1_speech.txt", "models/am.mvn",
                              "models/vad_encoder_oru.oru", "models/vad_encoder_host.oru", "models/vad_encoder_legacy.oru"}) {
            ASSERT_TRUE(fs::copy_file(src / f, root_ / f)) << f;
        }
        truth_ = read_truth(root_ / "testsrc/sa1_speech.txt");
        ASSERT_FALSE(truth_.empty());
    }
    void TearDown() override
    {
        if (!saved_cwd_.empty()) {
            EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        }
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    // Works from the project folder (as the programs do) until TearDown.
    void enter()
    {
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        saved_cwd_ = buf;
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }

    fs::path top_;
    fs::path root_;
    std::string saved_cwd_;
    std::vector<Utterance> truth_;
};

}  // namespace vad_acceptance
