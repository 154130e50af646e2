// Every program and tool that writes files, run under a file-size limit that
// stops one of its writes half-way (as a full disk would): the run fails, and
// every file that was there before is whole afterwards, either as it was or
// (a file written completely before the failing one) wholly new. No
// temporary file is left.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

// An older copy, larger than any limit below so that a file rewritten in
// place would show a cut.
std::string older_text(const std::string& name)
{
    std::string text;
    while (text.size() < 16 * 1024) {
        text += "older copy of " + name + ", left from an earlier run\n";
    }
    return text;
}

struct LimitCase {
    const char* name;
    std::string bin;
    std::vector<std::string> args;
    const char* cwd;                 // below the layout's root
    long limit_kib;                  // less than the largest file the run writes
    std::vector<const char*> files;  // below the layout's root
    std::vector<const char*> may_be_new;  // written whole before the failing one
};

TEST(FileSizeLimit, FailedWriteLeavesEveryEarlierFileWhole)
{
    ProjectLayout layout;
    const fs::path root = layout.root();
    for (const char* f : {"testsrc/sa1.wav", "models/am.mvn", "models/vad_encoder_host.oru",
                          "python/ref_result/sa1_oru_encoder_output.raw"}) {
        ASSERT_TRUE(layout.copy_from_project(f)) << f;
    }
    fs::create_directories(root / "tools/vadmodel");
    ASSERT_TRUE(layout.copy_from_project("tools/vadmodel/vad_encoder_weights.bin"));
    fs::create_directories(root / "build/build");
    // encprobe runs over the stand-in API, which takes any bytes as a model.
    fs::copy_file(root / "models/vad_encoder_host.oru", root / "models/vad_encoder_oru.oru");
    // vadmodel mix's material: two voices (the second held out) of four
    // short utterances each and the three noises; an older data set beside it.
    fs::create_directories(root / "data/utt");
    fs::create_directories(root / "data/train");
    {
        std::ofstream list(root / "data/utterances.txt");
        for (const char* voice : {"va", "vb"}) {
            for (int i = 0; i < 4; ++i) {
                const std::string wav = "data/utt/" + std::string(voice) + "_" + std::to_string(i) + ".wav";
                ASSERT_TRUE(prog_test::write_wav(root / wav, prog_test::burst(8000 + 800 * static_cast<size_t>(i))));
                list << voice << ' ' << (voice[1] == 'b' ? 1 : 0) << ' ' << wav << '\n';
            }
        }
        for (const char* noise : {"white", "pink", "brown"}) {
            std::vector<float> n(32000);
            for (size_t i = 0; i < n.size(); ++i) {
                n[i] = 0.2f * std::sin(static_cast<float>(i * i % 7919) * 0.37f);
            }
            ASSERT_TRUE(prog_test::write_wav(root / ("data/noise_" + std::string(noise) + ".wav"), n));
        }
    }
    const LimitCase cases[] = {
        {"cmvn_stats", CMVN_STATS_BIN, {"out.mvn", "testsrc/sa1.wav"}, "", 4, {"out.mvn"}, {}},
        {"encout", ENCOUT_BIN, {"out.raw"}, "", 100, {"out.raw"}, {}},
        {"encout --from", ENCOUT_BIN, {"out.raw", "--from", "testsrc/sa1.wav", "models/vad_encoder_host.oru"}, "",
         100, {"out.raw"}, {}},
        {"encprobe", ENCPROBE_APISEAM_BIN, {}, "build", 4,
         {"build/oru_encoder_test_output.txt", "build/build/oru_encoder_debug_output.txt"},
         {"build/build/oru_encoder_debug_output.txt"}},
        {"allround", ALLROUND_BIN, {}, "build", 4, {"build/c_frontend_validation.txt", "build/c_frontend_output.txt"},
         {"build/c_frontend_validation.txt"}},
        {"tailcheck", TAILCHECK_BIN, {}, "", 0, {"build/postprocess_test_output.txt"}, {}},
        // The model tools: the bundled models are written this way.
        {"vadmodel", VADMODEL_BIN, {"model", "tools/vadmodel/vad_encoder_weights.bin", "models/out.oru"}, "", 8,
         {"models/out.oru"}, {}},
        {"cubicgen", CUBICGEN_BIN, {"build/cubic_tables.h"}, "", 8, {"build/cubic_tables.h"}, {}},
        // The training data set: its recordings, labels and lists.
        {"vadmodel mix", VADMODEL_BIN, {"mix", "data"}, "", 8,
         {"data/train/0000.wav", "data/train/0000.lab", "data/train.txt", "data/heldout.txt"}, {}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : c.files) {
            std::ofstream(root / f, std::ios::binary | std::ios::trunc) << older_text(f);
        }
        const prog_test::RunResult r = test_support::run_process_file_limited(c.limit_kib, c.bin, c.args,
                                                                              root / c.cwd, root / "logs/out.log");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "is not written by this run")) << r.out;
        for (const char* f : c.files) {
            SCOPED_TRACE(f);
            const std::string now = prog_test::read_text(root / f);
            bool may_be_new = false;
            for (const char* n : c.may_be_new) {
                may_be_new = may_be_new || std::string(n) == f;
            }
            if (now != older_text(f)) {
                // Only a file finished before the failing write is new, and whole.
                EXPECT_TRUE(may_be_new) << now.substr(0, 200);
                EXPECT_EQ(now.find("older copy of"), std::string::npos);
                EXPECT_FALSE(now.empty());
            }
        }
        for (const char* folder : {"", "build", "build/build", "data", "data/train"}) {
            for (const auto& e : fs::directory_iterator(root / folder)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
            }
        }
    }
}

}  // namespace
