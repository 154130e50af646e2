// The command lines of every program and tool, run as processes: "--help"
// and "-h" print the usage on standard output and exit 0; an argument that
// reads as an option the program does not know (in any place) is refused
// with a line naming it and the usage on standard error, a non-zero status,
// and nothing is read or written. Before, such arguments were taken as file
// names: a header or statistics file named "--help" or "-x" was written.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

// Every file and folder below `root` but the logs.
std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (!rel.starts_with("logs")) {
            found.insert(rel);
        }
    }
    return found;
}

struct Program {
    const char* name;
    std::string bin;
    std::vector<std::string> lead;  // arguments before the ones under test (the script a Python tool runs)
    const char* cwd;                // below the layout's root
    const char* usage;              // a part of the usage it prints
    int refused;                    // the status of a refused option
    std::vector<std::vector<std::string>> unknown;  // command lines with an option it does not know
};

TEST(ProgramOptions, HelpPrintsTheUsageAndAnUnknownOptionIsRefused)
{
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "";
    const std::string converter = (fs::path(PROJECT_SOURCE_DIR) / "python/convert_npz_to_raw.py").string();
    std::vector<Program> programs = {
        {"vadprobe", VADPROBE_BIN, {}, "", "用法: ", 255,
         // The third argument, otherwise ignored, and a mistyped flag.
         {{"--bogus"}, {"testsrc/sa1.wav", "models/m.oru", "--verbose"}, {"--debug-frontend=1"}}},
        {"encprobe", ENCPROBE_BIN, {}, "build", "usage: encprobe", 255, {{"--bogus"}, {"-v"}}},
        {"allround", ALLROUND_BIN, {}, "build", "usage: allround [WAV]", 255,
         {{"--bogus"}, {"../testsrc/sa1.wav", "-v"}}},
        {"tailcheck", TAILCHECK_BIN, {}, "", "usage: tailcheck [FILE]", 255, {{"--bogus"}, {"-x.npz"}}},
        {"cmvn_stats", CMVN_STATS_BIN, {}, "", "usage: cmvn_stats OUT.mvn WAV...", 2,
         {{"--bogus"}, {"-x", "testsrc/sa1.wav"}, {"out.mvn", "testsrc/sa1.wav", "-v"}}},
        {"encout", ENCOUT_BIN, {}, "", "OUTPUT --from WAV [MODEL]", 2,
         {{"--bogus"}, {"-o", "out.raw"}, {"out.raw", "1-5", "-v"}, {"out.raw", "--from", "-w"}}},
        {"vadmodel", VADMODEL_BIN, {}, "", "usage: vadmodel mix DATA_DIR", 2,
         {{"--bogus"}, {"mix", "-d"}, {"model", "w.bin", "-o"}, {"model", "w.bin", "out.oru", "--fast"},
          {"train", "data", "w.bin", "--speed", "3"}, {"eval", "-", "w.bin", "--quick"}}},
        {"cubicgen", CUBICGEN_BIN, {}, "", "usage: cubicgen OUT.h", 2,
         {{"--bogus"}, {"--check"}, {"--check", "-f"}, {"-o"}}},
    };
    if (!python.empty()) {
        programs.push_back({"convert_npz_to_raw.py", python, {converter}, "",
                            "python/convert_npz_to_raw.py [IN.npz [OUT.raw]]", 2, {{"--bogus"}, {"a.npz", "-o"}}});
    }
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        ProjectLayout layout;
        ASSERT_TRUE(layout.copy_from_project("testsrc/sa1.wav"));
        const std::set<std::string> before = tree(layout.root());
        struct Line {
            std::vector<std::string> args;
            bool help;
        };
        std::vector<Line> lines = {{{"--help"}, true}, {{"-h"}, true}};
        for (const std::vector<std::string>& u : p.unknown) {
            lines.push_back({u, false});
        }
        for (const Line& l : lines) {
            std::string shown;
            for (const std::string& a : l.args) shown += a + " ";
            SCOPED_TRACE(shown);
            std::vector<std::string> args = p.lead;
            args.insert(args.end(), l.args.begin(), l.args.end());
            const prog_test::RunResult r =
                test_support::run_process(p.bin, args, layout.root() / p.cwd, layout.root() / "logs/out",
                                          layout.root() / "logs/err");
            if (l.help) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_TRUE(contains(r.out, p.usage)) << r.out;
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, p.refused) << r.out << r.err;
                EXPECT_TRUE(contains(r.err, p.usage)) << r.err;
                EXPECT_FALSE(contains(r.out, p.usage)) << r.out;
            }
            EXPECT_EQ(tree(layout.root()), before) << "a file was written";
        }
    }
}

// The option the refusal names is the first one it does not know, and the
// line says how to name a file that begins with '-'; such a file, named so,
// is a name like any other.
TEST(ProgramOptions, RefusalNamesTheOptionAndAFileNamedWithItsFolderIsWritten)
{
    ProjectLayout layout;
    const prog_test::RunResult refused = layout.run(CUBICGEN_BIN, {"-x.h"}, layout.root());
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "cubicgen: unknown option '-x.h' (a file whose name begins with '-' is named "
                                      "./-x.h)\n"))
        << refused.err;
    EXPECT_FALSE(fs::exists(layout.root() / "-x.h"));
    const prog_test::RunResult written = layout.run(CUBICGEN_BIN, {"./-x.h"}, layout.root());
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_TRUE(fs::exists(layout.root() / "-x.h"));
    const prog_test::RunResult first = layout.run(CMVN_STATS_BIN, {"out.mvn", "-a", "-b"}, layout.root());
    EXPECT_EQ(first.status, 2);
    EXPECT_TRUE(contains(first.err, "cmvn_stats: unknown option '-a'")) << first.err;
    EXPECT_FALSE(contains(first.err, "'-b'")) << first.err;
}

}  // namespace
