// allround run as a process from build/ of a temporary project layout: the
// frontend test on the default recording, on one named by its argument, and
// on a file that is not there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

// Rows of the feature file and the values on each.
void expect_feature_file(const fs::path& path, int rows)
{
    const std::vector<std::string> lines = prog_test::read_lines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(rows));
    for (const std::string& line : lines) {
        std::istringstream in(line);
        int values = 0;
        for (double x = 0.0; in >> x;) {
            ++values;
        }
        ASSERT_EQ(values, 400);
    }
}

class AllroundProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(layout_.copy_from_project("models/am.mvn"));
        ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sa1.wav", prog_test::burst(16000)));
        ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/other.wav", prog_test::burst(32000)));
    }
    void remove_outputs() const
    {
        fs::remove(layout_.build() / "c_frontend_validation.txt");
        fs::remove(layout_.build() / "c_frontend_output.txt");
    }
    ProjectLayout layout_;
};

TEST_F(AllroundProcess, DefaultAndNamedRecordings)
{
    struct Case {
        std::vector<std::string> args;
        int samples;
    };
    const std::vector<Case> cases = {
        {{}, 16000},
        {{"../testsrc/other.wav"}, 32000},
        {{"../testsrc/other.wav", "ignored"}, 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        remove_outputs();
        const prog_test::RunResult r = layout_.run(ALLROUND_BIN, c.args, layout_.build());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The reference file the test names is in no clone: the next lines
        // say what a clone can compare with.
        EXPECT_TRUE(contains(r.out, "Please compare with python/ref_result/sa1_frontend_steps.json\n"
                                    "  (not part of the project's tree: for testsrc/sa1.wav, vadprobe "
                                    "--debug-frontend compares"))
            << r.out;
        EXPECT_FALSE(fs::exists(fs::path(PROJECT_SOURCE_DIR) / "python/ref_result/sa1_frontend_steps.json"));
        const std::string path = c.args.empty() ? "../testsrc/sa1.wav" : c.args[0];
        EXPECT_TRUE(contains(prog_test::read_text(layout_.build() / "c_frontend_validation.txt"),
                             "Test file: " + path + "\n"));
        expect_feature_file(layout_.build() / "c_frontend_output.txt", prog_test::frontend_rows(c.samples));
    }
}

TEST_F(AllroundProcess, MissingRecordingExitsWithMinusOne)
{
    remove_outputs();
    const prog_test::RunResult r = layout_.run(ALLROUND_BIN, {"../testsrc/none.wav"}, layout_.build());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out + r.err, "../testsrc/none.wav")) << r.out << r.err;
    EXPECT_FALSE(fs::exists(layout_.build() / "c_frontend_output.txt"));
    // The default recording missing too.
    fs::remove(layout_.root() / "testsrc/sa1.wav");
    const prog_test::RunResult d = layout_.run(ALLROUND_BIN, {}, layout_.build());
    EXPECT_EQ(d.status, 255);
    EXPECT_TRUE(contains(d.out + d.err, "../testsrc/sa1.wav")) << d.out << d.err;
}

}  // namespace
