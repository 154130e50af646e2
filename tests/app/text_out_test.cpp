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
        char buf[TEXT_FIXED_MAX_CHARS + 16];
        for (int rep = 0; rep < 3; ++rep) {
            text_out_fixed_row(&out, row.data(), row.size(), precision, ' ');
            text_out_char(&out, '\n');
            for (size_t i = 0; i < row.size(); ++i) {
                snprintf(buf, sizeof(buf), i == 0 ? "%.*f" : " %.*f", precision, row[i]);
                ref += buf;
            }
            ref += '\n';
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
