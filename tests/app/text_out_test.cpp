// Fixed-point formatting against printf's "%.Nf" and the block-buffered sink.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "text_out.h"

namespace {

std::string printf_fixed(double v, int precision)
{
    std::vector<char> buf(TEXT_FIXED_MAX_CHARS + 16);
    const int n = snprintf(buf.data(), buf.size(), "%.*f", precision, v);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ours(double v, int precision)
{
    char buf[TEXT_FIXED_MAX_CHARS];
    return std::string(buf, fixed_format(buf, v, precision));
}

std::string ours_float(float v, int precision)
{
    char buf[TEXT_FIXED_MAX_CHARS];
    return std::string(buf, fixed_format_float(buf, v, precision));
}

double from_bits(uint64_t b)
{
    double d;
    memcpy(&d, &b, sizeof(d));
    return d;
}

float from_bits32(uint32_t b)
{
    float f;
    memcpy(&f, &b, sizeof(f));
    return f;
}

TEST(FixedFormat, KnownAnswers)
{
    struct Case {
        double value;
        int precision;
        const char* text;
    };
    const Case cases[] = {
        {0.0, 6, "0.000000"},
        {-0.0, 6, "-0.000000"},           // the sign bit is printed
        {-1e-9, 6, "-0.000000"},          // a negative value that rounds to zero keeps its sign
        {0.5, 0, "0"},                    // ties go to the even neighbour
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {-2.5, 0, "-2"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.0078125, 6, "0.007812"},       // 1/128: 7812.5 millionths
        {0.0234375, 6, "0.023438"},       // 3/128: 23437.5 millionths
        {-0.0078125, 6, "-0.007812"},
        {0.0625, 3, "0.062"},
        {0.9999996, 6, "1.000000"},       // the carry reaches the integer part
        {99.9999996, 6, "100.000000"},
        {1.0 / 3.0, 10, "0.3333333333"},
        {23208.0, 6, "23208.000000"},
        {-1.1342372894287109375, 10, "-1.1342372894"},
        {1e15, 3, "1000000000000000.000"},
        {4.9e-324, 10, "0.0000000000"},   // the smallest subnormal
        {std::numeric_limits<double>::infinity(), 6, "inf"},
        {-std::numeric_limits<double>::infinity(), 6, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), 6, "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), 6, "-nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ours(c.value, c.precision), c.text);
        EXPECT_EQ(printf_fixed(c.value, c.precision), c.text);
    }
    EXPECT_EQ(ours_float(0.0078125f, 6), "0.007812");
    EXPECT_EQ(ours_float(-0.0f, 6), "-0.000000");
    EXPECT_EQ(ours_float(-1.1342372894287109375f, 6), "-1.134237");
}

TEST(FixedFormat, LargeAndTinyValuesMatchPrintf)
{
    const double values[] = {DBL_MAX, -DBL_MAX, 1e300, 1.8446744073709552e19, 1.8446744073709550e19,
                             9007199254740992.0, 9007199254740993.0, 4503599627370495.5, 1e-300,
                             DBL_MIN, DBL_TRUE_MIN, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN,
                             1234567.891, 0.1, 0.7, 5e-7, 5e-11, 4.5e-6, 9.5e-7};
    for (double v : values) {
        for (int p = 0; p <= TEXT_FIXED_MAX_PRECISION; ++p) {
            ASSERT_EQ(ours(v, p), printf_fixed(v, p)) << v << " precision " << p;
        }
    }
    const float floats[] = {FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 8388608.0f, 8388607.5f, 16777216.0f,
                            3.4e30f, 1e-30f, 0.1f, -4.469109f};
    for (float v : floats) {
        for (int p = 0; p <= TEXT_FIXED_MAX_PRECISION; ++p) {
            ASSERT_EQ(ours_float(v, p), printf_fixed(v, p)) << v << " precision " << p;
        }
    }
}

// Every value a multiple of 2^-k that lands exactly half way between two
// printed neighbours: x = (2j + 1) / (2 x 10^p) needs 5^p to divide 2j + 1.
TEST(FixedFormat, ExactTiesMatchPrintf)
{
    for (int p = 0; p <= 12; ++p) {
        double five = 1.0;
        for (int i = 0; i < p; ++i) five *= 5.0;
        for (int j = 0; j < 400; ++j) {
            const double odd = 2.0 * j + 1.0;
            const double tie = odd * five / (2.0 * std::pow(10.0, p));
            for (double v : {tie, -tie, tie + 1000.0, tie * 1024.0}) {
                ASSERT_EQ(ours(v, p), printf_fixed(v, p)) << v << " precision " << p;
                ASSERT_EQ(ours_float(static_cast<float>(v), p), printf_fixed(static_cast<float>(v), p))
                    << v << " precision " << p;
            }
        }
    }
}

TEST(FixedFormat, SeededRandomValuesMatchPrintf)
{
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> precision(0, TEXT_FIXED_MAX_PRECISION);
    std::uniform_int_distribution<int> small_precision(0, 12);
    std::uniform_real_distribution<double> feature(-8.0, 8.0);
    std::uniform_real_distribution<double> wide(-1e7, 1e7);
    for (int i = 0; i < 200000; ++i) {
        // Any bit pattern: every exponent, subnormals, infinities and NaNs.
        const double any = from_bits(rng());
        const int p = precision(rng);
        ASSERT_EQ(ours(any, p), printf_fixed(any, p)) << std::hexfloat << any << " precision " << p;
        const float any32 = from_bits32(static_cast<uint32_t>(rng()));
        const int q = small_precision(rng);
        ASSERT_EQ(ours_float(any32, q), printf_fixed(any32, q)) << std::hexfloat << any32 << " precision " << q;
        // The ranges the programs print: features, waveforms, statistics.
        const float f = static_cast<float>(feature(rng));
        for (int fp : {3, 4, 6, 10}) {
            ASSERT_EQ(ours_float(f, fp), printf_fixed(f, fp)) << std::hexfloat << f;
        }
        const double w = wide(rng) / static_cast<double>(1 + (rng() & 0xFFFF));
        ASSERT_EQ(ours(w, 6), printf_fixed(w, 6)) << std::hexfloat << w;
        ASSERT_EQ(ours(w, 10), printf_fixed(w, 10)) << std::hexfloat << w;
    }
}

// The row formatter's text for `row`, from a buffer of exactly the size it
// asks for (count x (TEXT_FIXED_FLOAT_MAX_CHARS + 1)), so that the address
// sanitizer sees any byte written past it.
std::string ours_row(const std::vector<float>& row, int precision, char sep)
{
    std::vector<char> buf(row.size() * (TEXT_FIXED_FLOAT_MAX_CHARS(precision) + 1));
    // The values too sit in a block of exactly their count.
    std::vector<float> values(row);
    const size_t n = fixed_format_float_row(buf.data(), values.data(), values.size(), precision, sep);
    EXPECT_LE(n, buf.size());
    return std::string(buf.data(), n);
}

std::string printf_row(const std::vector<float>& row, int precision, char sep)
{
    std::string s;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) {
            s += sep;
        }
        s += printf_fixed(static_cast<double>(row[i]), precision);
    }
    return s;
}

// Precisions the programs print rows at (3, 4 and 6 through blocks of
// values, 10 value by value) and one that takes the general path.
const int kRowPrecisions[] = {3, 4, 6, 10, 7};

// One full block of values worked out by hand: ties at the last printed
// digit go to the even neighbour, negative zero keeps its sign.
TEST(FixedFormatRow, KnownAnswers)
{
    const std::vector<float> row = {1.5f, -2.25f, 0.0078125f, -0.0234375f, 9.5f, 0.1f, -0.0f, 3.0f};
    struct Case {
        int precision;
        const char* text;
    };
    const Case cases[] = {
        {6, "1.500000 -2.250000 0.007812 -0.023438 9.500000 0.100000 -0.000000 3.000000"},
        {4, "1.5000 -2.2500 0.0078 -0.0234 9.5000 0.1000 -0.0000 3.0000"},
        {3, "1.500 -2.250 0.008 -0.023 9.500 0.100 -0.000 3.000"},
        {10, "1.5000000000 -2.2500000000 0.0078125000 -0.0234375000 9.5000000000 0.1000000015 -0.0000000000 "
             "3.0000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precision);
        EXPECT_EQ(ours_row(row, c.precision, ' '), c.text);
        EXPECT_EQ(printf_row(row, c.precision, ' '), c.text);
    }
    // Ties of the other precisions' last digits: 1/16 and 3/16 at 3 digits,
    // 1/32 and 3/32 at 4.
    EXPECT_EQ(ours_row({0.0625f, 0.1875f, -0.0625f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 3, ','),
              "0.062,0.188,-0.062,0.500,0.500,0.500,0.500,0.500");
    EXPECT_EQ(ours_row({0.03125f, 0.09375f, -0.09375f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 4, ','),
              "0.0312,0.0938,-0.0938,0.5000,0.5000,0.5000,0.5000,0.5000");
    EXPECT_EQ(ours_row({}, 6, ' '), "");
}

// Every value that does not print as one digit and the fraction, and the
// values at the edges of that case, alone among ordinary values, at each
// place of rows of every length around the block size.
TEST(FixedFormatRow, EdgeValuesInEveryPlaceMatchPrintf)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float edges[] = {
        9.9999995f, 9.999999f, 10.0f, -10.0f, 1e7f, 8388608.0f, 8388607.5f, 16777216.0f, FLT_MAX, -FLT_MAX,
        nan, -nan, inf, -inf, 0.0f, -0.0f,
        FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, -FLT_MIN, from_bits32(0x007FFFFF),  // subnormals, smallest normal
        std::ldexp(1.0f, -38), std::ldexp(1.0f, -39), std::ldexp(1.0f, -40), std::ldexp(1.5f, -40),
        9.9999996f, 0.9999995f, -0.9999995f, 0.99999994f, 9.9995f, -9.9995f, 9.99995f, 9.9999f,  // carries
        0.0078125f, 0.0234375f, -0.0234375f, 1.0078125f, 9.9921875f, 0.0625f, 0.1875f, 0.03125f, 0.09375f,  // ties
        -1e-7f, -4.9e-7f, -5e-7f, -5.1e-7f, -4e-5f, -4e-4f, -1e-30f,  // negative values that round to zero
        5e-7f, 4.9999997e-7f, 1.0f, -1.0f, 9.0f, 12.5f, -99.99f, 123456.789f,
    };
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 400};
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> ordinary(-9.5f, 9.5f);
    for (size_t length : lengths) {
        std::vector<float> base(length);
        for (float& v : base) {
            v = ordinary(rng);
        }
        // Every place in short rows; in the long one the first and last
        // places of its first two blocks, one in the middle and the first
        // and last places of its last block.
        std::vector<size_t> places;
        if (length <= 17) {
            for (size_t j = 0; j < length; ++j) {
                places.push_back(j);
            }
        } else {
            places = {0, 7, 8, 15, 16, length / 2, length - 8, length - 1};
        }
        for (int precision : kRowPrecisions) {
            ASSERT_EQ(ours_row(base, precision, ' '), printf_row(base, precision, ' '))
                << "length " << length << " precision " << precision;
            for (float edge : edges) {
                for (size_t j : places) {
                    std::vector<float> row = base;
                    row[j] = edge;
                    ASSERT_EQ(ours_row(row, precision, ' '), printf_row(row, precision, ' '))
                        << std::hexfloat << edge << " at " << j << " of " << length << ", precision "
                        << precision;
                }
            }
        }
    }
    for (int precision : kRowPrecisions) {
        EXPECT_EQ(ours_row({}, precision, ' '), "");
    }
}

// Rows of edge values only: whole blocks that all print otherwise, and
// blocks where most do.
TEST(FixedFormatRow, RowsOfEdgeValuesMatchPrintf)
{
    const std::vector<float> row = {10.0f, -10.0f, 1e7f, std::numeric_limits<float>::quiet_NaN(), -0.0f,
                                    9.9999996f, 8388608.0f, -std::numeric_limits<float>::infinity(),
                                    FLT_TRUE_MIN, 1e20f, -1e-7f, 99.5f, 1234.5f, 0.5f, 9.9995f, -3e38f, 17.0f};
    for (int precision : kRowPrecisions) {
        EXPECT_EQ(ours_row(row, precision, ','), printf_row(row, precision, ',')) << precision;
    }
}

// A long seeded sweep of rows of random lengths: bit patterns of every kind,
// bit patterns below 10 in magnitude (tiny values and subnormals included),
// ordinary features, and values next to 10 and to the rounding carries.
TEST(FixedFormatRow, SeededRandomRowsMatchPrintf)
{
    std::mt19937_64 rng(20261215);
    std::uniform_int_distribution<size_t> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 15);
    std::uniform_int_distribution<uint32_t> below_ten(0, 0x41200000u);
    std::uniform_real_distribution<float> feature(-10.0f, 10.0f);
    std::uniform_int_distribution<int> near(-40, 40);
    const float carries[] = {10.0f, 1.0f, 9.9995f, 9.99995f, 9.999995f, 0.9999995f, 0.0000005f};
    std::vector<float> row;
    size_t values = 0;
    int round = 0;
    while (values < 2000000) {
        row.resize(length(rng));
        // Most rows hold ordinary values only, so that most blocks take the
        // vector path; the others mix in every kind.
        const bool mixed = (round++ % 4) == 0;
        for (float& v : row) {
            const int k = mixed ? kind(rng) : 15;
            uint32_t bits;
            if (k < 3) {
                bits = static_cast<uint32_t>(rng());
            } else if (k < 8) {
                bits = below_ten(rng) | (static_cast<uint32_t>(rng() & 1) << 31);
            } else if (k < 10) {
                const float c = carries[rng() % (sizeof(carries) / sizeof(carries[0]))];
                memcpy(&bits, &c, sizeof(bits));
                bits = static_cast<uint32_t>(static_cast<int32_t>(bits) + near(rng)) |
                       (static_cast<uint32_t>(rng() & 1) << 31);
            } else {
                const float f = feature(rng);
                memcpy(&bits, &f, sizeof(bits));
            }
            v = from_bits32(bits);
        }
        const int precision = kRowPrecisions[rng() % 4];
        ASSERT_EQ(ours_row(row, precision, ' '), printf_row(row, precision, ' ')) << "precision " << precision;
        values += row.size();
    }
}

TEST(FixedFormat, RefusesPrecisionOutOfRange)
{
    char buf[TEXT_FIXED_MAX_CHARS];
    EXPECT_EQ(fixed_format(buf, 1.0, -1), 0u);
    EXPECT_EQ(fixed_format(buf, 1.0, TEXT_FIXED_MAX_PRECISION + 1), 0u);
    EXPECT_EQ(fixed_format_float(buf, 1.0f, -1), 0u);
}

std::string read_all(FILE* f)
{
    std::string s;
    rewind(f);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        s.append(buf, n);
    }
    return s;
}

// The sink's bytes equal fprintf's across many block boundaries, with pieces
// larger than the buffer written straight through.
TEST(TextOut, MatchesFprintfAcrossBlocks)
{
    FILE* mine = tmpfile();
    FILE* ref = tmpfile();
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(ref, nullptr);
    text_out_t out;
    ASSERT_EQ(text_out_begin(&out, mine, 4096), 0);
    std::mt19937 rng(7);
    std::normal_distribution<float> value(0.0f, 2.0f);
    const std::string big(10000, 'x');
    for (int row = 0; row < 400; ++row) {
        for (int c = 0; c < 40; ++c) {
            const float v = value(rng);
            if (c > 0) {
                text_out_char(&out, ' ');
                fputc(' ', ref);
            }
            text_out_fixed_float(&out, v, 6);
            fprintf(ref, "%f", v);
        }
        text_out_fixed(&out, row / 7.0, 10);
        fprintf(ref, "%.10f", row / 7.0);
        if (row % 100 == 0) {
            text_out_bytes(&out, big.data(), big.size());
            fputs(big.c_str(), ref);
        }
        text_out_char(&out, '\n');
        fputc('\n', ref);
    }
    ASSERT_EQ(text_out_finish(&out), 0);
    fflush(ref);
    EXPECT_EQ(read_all(mine), read_all(ref));
    fclose(mine);
    fclose(ref);
}

// Rows of floats, each precision through its own kernel or the general path,
// cut into pieces wherever the buffer fills.
TEST(TextOut, RowsMatchFprintf)
{
    std::mt19937 rng(11);
    std::normal_distribution<float> value(0.0f, 3.0f);
    std::vector<float> row(997);
    for (float& v : row) {
        v = value(rng);
    }
    row[3] = -0.0f;
    row[4] = 0.0078125f;
    row[5] = 3.0e12f;
    row[6] = std::numeric_limits<float>::infinity();
    row[7] = -std::numeric_limits<float>::quiet_NaN();
    row[8] = FLT_TRUE_MIN;
    for (int precision : {0, 3, 4, 6, 7, 10, 15}) {
        SCOPED_TRACE(precision);
        FILE* mine = tmpfile();
        ASSERT_NE(mine, nullptr);
        text_out_t out;
        ASSERT_EQ(text_out_begin(&out, mine, 4096), 0);
        std::string ref;
        for (int rep = 0; rep < 3; ++rep) {
            text_out_fixed_row(&out, row.data(), row.size(), precision, ' ');
            text_out_char(&out, '\n');
            ref += printf_row(row, precision, ' ') + '\n';
        }
        text_out_fixed_row(&out, row.data(), 0, precision, ' ');
        ASSERT_EQ(text_out_finish(&out), 0);
        EXPECT_EQ(read_all(mine), ref);
        fclose(mine);
    }
}

TEST(TextOut, ReportsFailedWrites)
{
    FILE* full = fopen("/dev/full", "w");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    text_out_t out;
    ASSERT_EQ(text_out_begin(&out, full, 4096), 0);
    for (int i = 0; i < 10000; ++i) {
        text_out_fixed_float(&out, 1.5f, 6);
    }
    EXPECT_EQ(text_out_finish(&out), -1);
    fclose(full);

    EXPECT_EQ(text_out_begin(&out, nullptr, 4096), -1);
    EXPECT_EQ(text_out_finish(&out), -1);
}

}  // namespace
