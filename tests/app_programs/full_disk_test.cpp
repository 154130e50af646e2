// A disk that fills while the new text is copied into another owner's file
// (root's 0666 file, rewritten by a run that is not root): the room is
// reserved before the first byte of the older copy is overwritten, so the
// run fails with the older text whole and a line that says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;

// An older text of `bytes` bytes.
std::string older_text(size_t bytes)
{
    std::string s;
    while (s.size() < bytes) {
        s += "another owner's older line, kept whole on a full disk\n";
    }
    s.resize(bytes);
    return s;
}

TEST(FullDisk, CopyIntoAnotherOwnersFileLeavesTheOlderTextWhole)
{
    // 1,100 KiB: room for the temporary file (638,848 bytes) beside the
    // older copy (300,000 bytes), not for the older copy grown to the new
    // length as well.
    prog_test::SmallDisk disk(1100);
    if (!disk.why_not().empty()) {
        GTEST_SKIP() << disk.why_not();
    }
    prog_test::ProjectLayout layout;
    fs::permissions(layout.root(), fs::perms(0755));
    fs::permissions(layout.root() / "logs", fs::perms(0777));
    const fs::path out = disk.dir() / "o.raw";
    const std::string older = older_text(300000);
    std::ofstream(out, std::ios::binary) << older;
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    const prog_test::RunResult r = test_support::run_process_as(65534, ENCOUT_BIN, {out.string()}, layout.root(),
                                                                layout.root() / "logs/out.log",
                                                                layout.root() / "logs/err.log");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(prog_test::read_text(out) == older) << "the older text is not whole: " << fs::file_size(out)
                                                     << " bytes";
    struct stat st = {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(contains(r.err, "Error: " + out.string() +
                                    " is not written by this run: there is no room for the new text in the older "
                                    "copy (No space left on device); what is there is not from this run and is left "
                                    "as it is"))
        << r.err;
    for (const auto& e : fs::directory_iterator(disk.dir())) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

}  // namespace
