// Speed of the row formatter (fixed_format_float_row) in nanoseconds per
// value, on rows like those of the feature file (400 normalised features a
// row, one integer digit, about half of them negative), beside the same rows
// value by value through fixed_format_float and through snprintf. A second set of rows spread over many magnitudes shows the
// cost of the values outside the common case.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "text_out.h"

namespace {

const size_t kColumns = 400;
const size_t kRows = 64;

// Normalised features: mean 0, deviation 1.5, so almost all below 10.
const std::vector<float>& feature_rows()
{
    static const std::vector<float> rows = [] {
        std::vector<float> v(kRows * kColumns);
        std::mt19937 rng(5);
        std::normal_distribution<float> value(0.0f, 1.5f);
        for (float& x : v) {
            x = value(rng);
        }
        return v;
    }();
    return rows;
}

// Magnitudes from 1e-4 to 1e4, either sign: most blocks hold a value of ten
// or more.
const std::vector<float>& wide_rows()
{
    static const std::vector<float> rows = [] {
        std::vector<float> v(kRows * kColumns);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> exponent(-4.0f, 4.0f);
        for (float& x : v) {
            x = std::pow(10.0f, exponent(rng)) * ((rng() & 1) != 0 ? -1.0f : 1.0f);
        }
        return v;
    }();
    return rows;
}

void set_counters(benchmark::State& state, size_t bytes)
{
    const double values = static_cast<double>(kRows * kColumns);
    // Seconds per value, shown with its prefix ("4.8n" is 4.8 ns).
    state.counters["per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void format_rows(benchmark::State& state, const std::vector<float>& rows)
{
    const int precision = static_cast<int>(state.range(0));
    std::vector<char> text(kRows * kColumns * (TEXT_FIXED_FLOAT_MAX_CHARS(precision) + 1) + kRows);
    size_t len = 0;
    for (auto _ : state) {
        char* p = text.data();
        for (size_t r = 0; r < kRows; ++r) {
            p += fixed_format_float_row(p, rows.data() + r * kColumns, kColumns, precision, ' ');
            *p++ = '\n';
        }
        len = static_cast<size_t>(p - text.data());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, len);
}

void BM_FormatFeatureRows(benchmark::State& state) { format_rows(state, feature_rows()); }
BENCHMARK(BM_FormatFeatureRows)->Arg(3)->Arg(4)->Arg(6)->Arg(10);

void BM_FormatWideRows(benchmark::State& state) { format_rows(state, wide_rows()); }
BENCHMARK(BM_FormatWideRows)->Arg(6);

// Baseline: the same rows value by value through fixed_format_float.
void BM_FormatFeatureValues(benchmark::State& state)
{
    const int precision = static_cast<int>(state.range(0));
    const std::vector<float>& rows = feature_rows();
    std::vector<char> text(kRows * kColumns * (TEXT_FIXED_FLOAT_MAX_CHARS(precision) + 1) + kRows);
    size_t len = 0;
    for (auto _ : state) {
        char* p = text.data();
        for (size_t r = 0; r < kRows; ++r) {
            for (size_t c = 0; c < kColumns; ++c) {
                if (c > 0) {
                    *p++ = ' ';
                }
                p += fixed_format_float(p, rows[r * kColumns + c], precision);
            }
            *p++ = '\n';
        }
        len = static_cast<size_t>(p - text.data());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, len);
}
BENCHMARK(BM_FormatFeatureValues)->Arg(6);

// Baseline: the same rows through snprintf.
void BM_SnprintfFeatureRows(benchmark::State& state)
{
    const int precision = static_cast<int>(state.range(0));
    const std::vector<float>& rows = feature_rows();
    std::vector<char> text(kRows * kColumns * (TEXT_FIXED_FLOAT_MAX_CHARS(precision) + 1) + kRows + 1);
    size_t len = 0;
    for (auto _ : state) {
        char* p = text.data();
        char* const end = text.data() + text.size();
        for (size_t r = 0; r < kRows; ++r) {
            for (size_t c = 0; c < kColumns; ++c) {
                p += snprintf(p, static_cast<size_t>(end - p), c == 0 ? "%.*f" : " %.*f", precision,
                              static_cast<double>(rows[r * kColumns + c]));
            }
            *p++ = '\n';
        }
        len = static_cast<size_t>(p - text.data());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, len);
}
BENCHMARK(BM_SnprintfFeatureRows)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
