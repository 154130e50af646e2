// encout run as a process: its command line. "--help" (or "-h") anywhere
// prints the usage on standard output and writes nothing; an output name
// that reads as an option is refused instead of written.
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

}  // namespace
