// Rows of floats written through worker threads hold exactly the bytes a
// single thread printing "%.Nf" per value would write, in row order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "row_text_file.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<std::vector<float>> Rows;

// The reference: printf per value, one blank between two, a newline per row.
std::string printf_rows(const Rows& rows, int precision, char sep)
{
    std::string s;
    char buf[512];
    for (const std::vector<float>& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            if (i > 0) {
                s += sep;
            }
            s.append(buf, static_cast<size_t>(snprintf(buf, sizeof(buf), "%.*f", precision, r[i])));
        }
        s += '\n';
    }
    return s;
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Seeded values of every kind the formatter tells apart: small features,
// rounding ties at the precision, signed zeros, tiny and huge magnitudes,
// subnormals, infinities and NaNs.
float seeded_value(std::mt19937& rng)
{
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<float> feat(-4.0f, 4.5f);
    switch (kind(rng)) {
    case 0: return static_cast<float>(std::ldexp(static_cast<double>(rng() % 4096) + 0.5, -7));  // ties
    case 1: return (rng() & 1) != 0 ? -0.0f : 0.0f;
    case 2: return std::ldexp(feat(rng), static_cast<int>(rng() % 200) - 100);
    case 3: {
        uint32_t bits = static_cast<uint32_t>(rng());
        float f;
        memcpy(&f, &bits, sizeof(f));
        return f;  // any pattern, NaNs and infinities included
    }
    case 4: return std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 1000);
    default: return feat(rng);
    }
}

Rows seeded_rows(uint32_t seed, size_t nrows, size_t cols)
{
    std::mt19937 rng(seed);
    Rows rows(nrows, std::vector<float>(cols));
    for (std::vector<float>& r : rows) {
        for (float& v : r) {
            v = seeded_value(rng);
        }
    }
    return rows;
}

class RowTextFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("row_text_file_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int write(const fs::path& p, const Rows& rows, int precision, char sep, int workers)
    {
        row_text_file_t* f = row_text_file_open(p.c_str(), precision, sep, workers);
        EXPECT_NE(f, nullptr);
        for (const std::vector<float>& r : rows) {
            row_text_file_row(f, r.data(), r.size());
        }
        return row_text_file_close(f);
    }

    fs::path dir_;
};

TEST_F(RowTextFile, MatchesPrintfAcrossBlocksWorkersAndPrecisions)
{
    struct Case {
        size_t rows;
        size_t cols;
        int precision;
        char sep;
        int workers;
    };
    // Blocks are handed over at 16384 values: the shapes fall short of one,
    // end on a block edge, straddle many, and one row outgrows a block.
    const Case cases[] = {
        {1, 5, 6, ' ', 1},      {40, 400, 6, ' ', 2},   {41, 400, 6, ' ', 3},  {42, 400, 6, ' ', 4},
        {1500, 400, 6, ' ', 0}, {64, 256, 6, ' ', 2},   {3, 20000, 6, ' ', 3}, {300, 80, 10, ',', 2},
        {300, 80, 3, '\t', 1},  {200, 33, 4, ' ', 4},   {100, 17, 0, ' ', 2},  {50, 9, 2, ';', 3},
    };
    uint32_t seed = 7;
    for (const Case& c : cases) {
        const Rows rows = seeded_rows(seed++, c.rows, c.cols);
        const fs::path p = dir_ / "rows.txt";
        EXPECT_EQ(write(p, rows, c.precision, c.sep, c.workers), ROW_TEXT_FILE_OK);
        EXPECT_EQ(read_file(p), printf_rows(rows, c.precision, c.sep))
            << c.rows << " x " << c.cols << " at %." << c.precision << "f, " << c.workers << " workers";
    }
}

TEST_F(RowTextFile, EmptyRowsAndNoRows)
{
    const fs::path p = dir_ / "rows.txt";
    Rows rows = {{}, {1.5f, -2.25f}, {}, {}};
    EXPECT_EQ(write(p, rows, 6, ' ', 2), ROW_TEXT_FILE_OK);
    EXPECT_EQ(read_file(p), "\n1.500000 -2.250000\n\n\n");
    // No row at all still leaves the file, empty.
    EXPECT_EQ(write(p, Rows(), 6, ' ', 2), ROW_TEXT_FILE_OK);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(RowTextFile, ReplacesALongerFileWhole)
{
    const fs::path p = dir_ / "rows.txt";
    const Rows longer = seeded_rows(11, 2000, 400);
    ASSERT_EQ(write(p, longer, 6, ' ', 3), ROW_TEXT_FILE_OK);
    const Rows shorter = seeded_rows(12, 30, 7);
    ASSERT_EQ(write(p, shorter, 6, ' ', 3), ROW_TEXT_FILE_OK);
    EXPECT_EQ(read_file(p), printf_rows(shorter, 6, ' '));
}

TEST_F(RowTextFile, ReportsAFileThatDoesNotOpenOrTakeTheBytes)
{
    const Rows rows = seeded_rows(13, 100, 400);
    EXPECT_EQ(write(dir_ / "no_such_folder" / "rows.txt", rows, 6, ' ', 2), ROW_TEXT_FILE_OPEN_FAILED);
    EXPECT_FALSE(fs::exists(dir_ / "no_such_folder"));
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(write("/dev/full", rows, 6, ' ', 2), ROW_TEXT_FILE_WRITE_FAILED);
    }
    EXPECT_EQ(row_text_file_open(nullptr, 6, ' ', 1), nullptr);
    EXPECT_EQ(row_text_file_open((dir_ / "x").c_str(), -1, ' ', 1), nullptr);
    EXPECT_EQ(row_text_file_close(nullptr), ROW_TEXT_FILE_OPEN_FAILED);
}

TEST_F(RowTextFile, LentRowsMatchPrintfAfterRowsAddedOneByOne)
{
    struct Case {
        size_t single;  // rows added one by one first
        size_t lent;    // then this many lent at once
        size_t cols;
        int workers;
    };
    // Lent rows are cut into blocks of whole rows: shapes short of a block,
    // across many, rows wider than a block, and empty rows.
    const Case cases[] = {
        {0, 2000, 400, 3}, {3, 997, 400, 4}, {1, 41, 400, 0}, {0, 5, 20000, 2}, {2, 7, 0, 2}, {0, 1, 3, 1},
    };
    uint32_t seed = 21;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.single << " + " << c.lent << " rows of " << c.cols << ", "
                                        << c.workers << " workers");
        const Rows rows = seeded_rows(seed++, c.single + c.lent, c.cols);
        std::vector<float> lent;
        for (size_t r = c.single; r < rows.size(); ++r) {
            lent.insert(lent.end(), rows[r].begin(), rows[r].end());
        }
        const fs::path p = dir_ / "rows.txt";
        row_text_file_t* f = row_text_file_open(p.c_str(), 6, ' ', c.workers);
        ASSERT_NE(f, nullptr);
        for (size_t r = 0; r < c.single; ++r) {
            row_text_file_row(f, rows[r].data(), rows[r].size());
        }
        row_text_file_rows(f, lent.data(), c.lent, c.cols);
        EXPECT_EQ(row_text_file_close(f), ROW_TEXT_FILE_OK);
        EXPECT_EQ(read_file(p), printf_rows(rows, 6, ' '));
    }
}

TEST_F(RowTextFile, RewritesAnExistingFileInPlaceToItsNewLength)
{
    // The file is the same file after (every name of it shows the rows, as
    // after fopen "w"), whether it was longer or shorter than the rows.
    const fs::path p = dir_ / "rows.txt";
    const fs::path other_name = dir_ / "link.txt";
    for (const size_t old_size : {size_t{5}, size_t{3} << 20}) {
        SCOPED_TRACE(old_size);
        fs::remove(p);
        fs::remove(other_name);
        {
            std::ofstream out(p, std::ios::binary);
            out << std::string(old_size, 'x');
        }
        fs::create_hard_link(p, other_name);
        const Rows rows = seeded_rows(31, 300, 400);
        EXPECT_EQ(write(p, rows, 6, ' ', 2), ROW_TEXT_FILE_OK);
        const std::string want = printf_rows(rows, 6, ' ');
        EXPECT_EQ(read_file(p), want);
        EXPECT_EQ(read_file(other_name), want);
    }
}

// Over a descriptor handed in (a log opened for appending, with text in it
// and longer than the rows): the rows go after what the descriptor already
// wrote, from where it stands, and nothing of the file is cut; the
// descriptor is closed at the end. No descriptor reports the open failed.
TEST_F(RowTextFile, WritesThroughAGivenDescriptorWithoutCutting)
{
    const fs::path p = dir_ / "log.txt";
    const std::string earlier(1 << 20, 'e');
    for (const int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        {
            std::ofstream out(p, std::ios::binary);
            out << earlier;
        }
        const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const Rows rows = seeded_rows(41, 50, 400);
        row_text_file_t* f = row_text_file_open_fd(fd, 6, ' ', workers);
        ASSERT_NE(f, nullptr);
        for (const std::vector<float>& r : rows) {
            row_text_file_row(f, r.data(), r.size());
        }
        EXPECT_EQ(row_text_file_close(f), ROW_TEXT_FILE_OK);
        EXPECT_EQ(read_file(p), earlier + printf_rows(rows, 6, ' '));
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    }
    row_text_file_t* none = row_text_file_open_fd(-1, 6, ' ', 1);
    ASSERT_NE(none, nullptr);
    row_text_file_row(none, seeded_rows(42, 1, 4)[0].data(), 4);
    EXPECT_EQ(row_text_file_close(none), ROW_TEXT_FILE_OPEN_FAILED);
}

}  // namespace
