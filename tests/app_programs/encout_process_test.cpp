// encout run as a process: its command line. "--help" (or "-h") anywhere
// prints the usage on standard output and writes nothing; an output name
// that reads as an option is refused instead of written, and so is an output
// that is a file the run reads: the recording, the model or the statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

TEST(EncoutProcess, HelpPrintsTheUsageAndWritesNothing)
{
    ProjectLayout layout;
    const struct {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    } cases[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"out.raw", "--help"}, 0, true},
        {{"--hlep"}, 2, false},
        {{"-o", "out.raw"}, 2, false},
        {{}, 2, false},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        const prog_test::RunResult r = layout.run(ENCOUT_BIN, c.args, layout.root());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(contains(r.out, "usage: "), c.usage_on_stdout) << r.out;
        EXPECT_EQ(contains(r.err, "usage: "), !c.usage_on_stdout) << r.err;
        for (const char* written : {"--help", "-h", "--hlep", "-o", "out.raw"}) {
            EXPECT_FALSE(fs::exists(layout.root() / written)) << written;
        }
    }
}

// The output of the second form is checked against its inputs before
// anything runs: the recording or the model named again as the output, also
// through another path, a hard link or a link either way, is refused with a
// line and stays as it was; so are the CMVN statistics the frontend reads
// (found through its search from the working folder). (The bundled recording gives the 644 frames the
// format holds, so without the check the encoder's output would be written
// over it.)
TEST(EncoutProcess, OutputThatIsAnInputIsRefused)
{
    ProjectLayout layout;
    const fs::path root = layout.root();
    for (const char* f : {"testsrc/sa1.wav", "models/am.mvn", "models/vad_encoder_host.oru"}) {
        ASSERT_TRUE(layout.copy_from_project(f)) << f;
    }
    const std::string recording = prog_test::read_text(root / "testsrc/sa1.wav");
    const std::string model = prog_test::read_text(root / "models/vad_encoder_host.oru");
    fs::create_hard_link(root / "testsrc/sa1.wav", root / "build/hard.wav");
    fs::create_symlink("../testsrc/sa1.wav", root / "build/link.wav");
    fs::create_hard_link(root / "models/am.mvn", root / "build/stats.mvn");
    const std::string stats = prog_test::read_text(root / "models/am.mvn");
    const char* const host = "models/vad_encoder_host.oru";
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"testsrc/sa1.wav", "--from", "testsrc/sa1.wav", host},
         "encout: the output testsrc/sa1.wav is the recording testsrc/sa1.wav (the same file)"},
        {{"./testsrc/sa1.wav", "--from", "testsrc/sa1.wav", host},
         "encout: the output ./testsrc/sa1.wav is the recording testsrc/sa1.wav (the same file)"},
        {{"build/hard.wav", "--from", "testsrc/sa1.wav", host},
         "encout: the output build/hard.wav is the recording testsrc/sa1.wav (the same file)"},
        {{"build/link.wav", "--from", "testsrc/sa1.wav", host},
         "encout: the output build/link.wav is the recording testsrc/sa1.wav (the same file)"},
        {{"testsrc/sa1.wav", "--from", "build/link.wav", host},
         "encout: the output testsrc/sa1.wav is the recording build/link.wav (the same file)"},
        {{host, "--from", "testsrc/sa1.wav", host},
         "encout: the output models/vad_encoder_host.oru is the model models/vad_encoder_host.oru (the same file)"},
        // The statistics the frontend finds and reads (every later run reads them too).
        {{"models/am.mvn", "--from", "testsrc/sa1.wav", host},
         "encout: the output models/am.mvn is the CMVN statistics models/am.mvn (the same file)"},
        {{"build/../models/am.mvn", "--from", "testsrc/sa1.wav", host},
         "encout: the output build/../models/am.mvn is the CMVN statistics models/am.mvn (the same file)"},
        {{"build/stats.mvn", "--from", "testsrc/sa1.wav", host},
         "encout: the output build/stats.mvn is the CMVN statistics models/am.mvn (the same file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " --from " + c.args[2]);
        const prog_test::RunResult r = layout.run(ENCOUT_BIN, c.args, root);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_TRUE(prog_test::read_text(root / "testsrc/sa1.wav") == recording);
        EXPECT_TRUE(prog_test::read_text(root / "models/vad_encoder_host.oru") == model);
        EXPECT_TRUE(prog_test::read_text(root / "models/am.mvn") == stats);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "build/link.wav")));
    }
}

}  // namespace
