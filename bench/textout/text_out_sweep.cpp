// Every float below 10 in magnitude (every n-th with --stride), both signs,
// through fixed_format_float_row against snprintf, at the precisions the
// programs print. Rows interleave the two signs and end a little past 10, so
// every block of the row formatter sees both. Too long for the test run:
// about five processor-minutes per precision.
//
// text_out_sweep [--stride N] [--threads T] [--precision P]...
// Exit status 0 when every value matches, 1 otherwise.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "text_out.h"

namespace {

// Bit patterns 0 up to a little past 10.0f.
const uint32_t kLastBits = 0x41200000u + 64u;
// Patterns per row handed to the formatter (each in both signs).
const uint32_t kChunk = 4096;

struct Sweep {
    uint32_t stride = 1;
    int precision = 6;
    std::atomic<uint32_t> next{0};
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> mismatches{0};
};

float from_bits(uint32_t b)
{
    float f;
    memcpy(&f, &b, sizeof(f));
    return f;
}

void report(Sweep* s, float v, const char* ours, size_t ours_len, const char* ref)
{
    if (s->mismatches.fetch_add(1) < 10) {
        uint32_t b;
        memcpy(&b, &v, sizeof(b));
        fprintf(stderr, "mismatch at %08x precision %d: \"%.*s\" against \"%s\"\n", b, s->precision,
                static_cast<int>(ours_len), ours, ref);
    }
}

void worker(Sweep* s)
{
    std::vector<float> row;
    std::vector<char> text;
    char ref[64];
    for (;;) {
        // Patterns j x stride for j up to last; the counter stays far below
        // its wrap (last is at most kLastBits, threads x kChunk past it).
        const uint32_t last = kLastBits / s->stride;
        const uint32_t first = s->next.fetch_add(kChunk);
        if (first > last) {
            return;
        }
        row.clear();
        for (uint32_t j = first; j <= last && j - first < kChunk; ++j) {
            const uint32_t b = j * s->stride;
            row.push_back(from_bits(b));
            row.push_back(from_bits(b | 0x80000000u));
        }
        text.resize(row.size() * (TEXT_FIXED_FLOAT_MAX_CHARS(s->precision) + 1));
        const size_t len = fixed_format_float_row(text.data(), row.data(), row.size(), s->precision, ' ');
        const char* p = text.data();
        const char* const end = p + len;
        for (size_t i = 0; i < row.size(); ++i) {
            const char* stop = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(end - p)));
            if (stop == nullptr) {
                stop = end;
            }
            const int n = snprintf(ref, sizeof(ref), "%.*f", s->precision, static_cast<double>(row[i]));
            if (n != stop - p || memcmp(p, ref, static_cast<size_t>(n)) != 0) {
                report(s, row[i], p, static_cast<size_t>(stop - p), ref);
            }
            p = stop < end ? stop + 1 : end;
        }
        if (p != end) {
            report(s, row.back(), "(text past the last value)", 26, "");
        }
        s->checked.fetch_add(row.size());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t stride = 1;
    int threads = 4;
    std::vector<int> precisions;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 < argc && a == "--stride") {
            stride = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else if (i + 1 < argc && a == "--threads") {
            threads = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--precision") {
            precisions.push_back(atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: %s [--stride N] [--threads T] [--precision P]...\n", argv[0]);
            return 1;
        }
    }
    if (stride == 0 || threads < 1 || threads > 256) {
        fprintf(stderr, "text_out_sweep: stride must be at least 1, threads 1 to 256\n");
        return 1;
    }
    if (precisions.empty()) {
        precisions.push_back(6);
    }
    int status = 0;
    for (int precision : precisions) {
        if (precision < 0 || precision > 12) {
            fprintf(stderr, "text_out_sweep: precision %d outside 0..12\n", precision);
            return 1;
        }
        Sweep s;
        s.stride = stride;
        s.precision = precision;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back(worker, &s);
        }
        for (std::thread& t : pool) {
            t.join();
        }
        printf("precision %d, stride %u: %llu values checked, %llu mismatches\n", precision, stride,
               static_cast<unsigned long long>(s.checked.load()), static_cast<unsigned long long>(s.mismatches.load()));
        if (s.mismatches.load() != 0) {
            status = 1;
        }
    }
    return status;
}
