// The model tools run as processes: vadmodel refuses an output that is the
// weights file it reads (through any path form or link) before it reads them,
// and leaves the weights as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

TEST(ModelToolsProcess, VadmodelOutputThatIsItsWeightsIsRefused)
{
    ProjectLayout layout;
    const fs::path root = layout.root();
    const char* const weights = "tools/vadmodel/vad_encoder_weights.bin";
    fs::create_directories(root / "tools/vadmodel");
    ASSERT_TRUE(layout.copy_from_project(weights));
    const std::string before = prog_test::read_text(root / weights);
    fs::create_hard_link(root / weights, root / "build/hard.bin");
    fs::create_symlink("../tools/vadmodel/vad_encoder_weights.bin", root / "build/link.bin");
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"model", weights, weights},
         "vadmodel: the output tools/vadmodel/vad_encoder_weights.bin is the weights "
         "tools/vadmodel/vad_encoder_weights.bin (the same file)"},
        {{"model", weights, "./tools/vadmodel/../vadmodel/vad_encoder_weights.bin", "--host"},
         "vadmodel: the output ./tools/vadmodel/../vadmodel/vad_encoder_weights.bin is the weights"},
        {{"model", weights, "build/hard.bin", "--legacy"}, "vadmodel: the output build/hard.bin is the weights"},
        {{"model", "build/link.bin", weights}, "vadmodel: the output tools/vadmodel/vad_encoder_weights.bin is the "
                                               "weights build/link.bin (the same file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const prog_test::RunResult r = layout.run(VADMODEL_BIN, c.args, root);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_TRUE(prog_test::read_text(root / weights) == before);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "build/link.bin")));
    }
    // Another output is written, and a second run replaces it whole.
    for (int run = 0; run < 2; ++run) {
        const prog_test::RunResult r = layout.run(VADMODEL_BIN, {"model", weights, "models/out.oru"}, root);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_GT(fs::file_size(root / "models/out.oru"), 100000u);
    EXPECT_TRUE(prog_test::read_text(root / weights) == before);
}

}  // namespace
