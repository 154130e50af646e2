// Exact fixed-point formatting and the block-buffered text sink.
//
// A finite double is m x 2^e with an integer m. Its "%.Nf" text is the
// decimal digits of round(m x 10^N x 2^e) with the point N digits from the
// right, ties going to the even neighbour, as printf rounds the exact binary
// value. The product m x 10^N is exact in a 64-bit (float) or 128-bit
// (double) integer, and the scaling by 2^e is a shift whose remainder decides
// the rounding. Values whose scaled integer does not fit 64 bits (about
// 1.8e19 / 10^N and above) go through std::to_chars, which is exact too.
#include "text_out.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Precisions up to this many digits take the integer path.
constexpr int kFastPrecision = 19;

// The decimal digits of v (at least 10), no leading zeros; returns the end.
char* put_uint_long(char* p, uint64_t v)
{
    char tmp[20];
    char* const end = tmp + sizeof(tmp);
    char* s = end;
    while (v >= 100) {
        const unsigned d = static_cast<unsigned>(v % 100);
        v /= 100;
        s -= 2;
        memcpy(s, kDigitPairs + 2 * d, 2);
    }
    if (v >= 10) {
        s -= 2;
        memcpy(s, kDigitPairs + 2 * v, 2);
    } else {
        *--s = static_cast<char>('0' + v);
    }
    const size_t n = static_cast<size_t>(end - s);
    memcpy(p, s, n);
    return p + n;
}

// The decimal digits of v, no leading zeros; returns the end. One digit, the
// common case of the programs' values, is written in place.
inline char* put_uint(char* p, uint64_t v)
{
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    return put_uint_long(p, v);
}

// "000" to "999", three characters each.
struct DigitTriples {
    char text[3000];
    constexpr DigitTriples() : text()
    {
        for (int i = 0; i < 1000; ++i) {
            text[3 * i] = static_cast<char>('0' + i / 100);
            text[3 * i + 1] = static_cast<char>('0' + i / 10 % 10);
            text[3 * i + 2] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitTriples kDigitTriples;

// Exactly W digits of v (< 10^W), zero padded on the left.
template <int W>
void put_width(char* p, uint64_t v)
{
    if constexpr (W % 3 == 0) {
        // Fewer divisions: three digits a step.
        for (int i = W; i >= 3; i -= 3) {
            memcpy(p + i - 3, kDigitTriples.text + 3 * (v % 1000), 3);
            v /= 1000;
        }
        return;
    }
    for (int i = W; i >= 2; i -= 2) {
        memcpy(p + i - 2, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if constexpr ((W & 1) != 0) {
        p[0] = static_cast<char>('0' + v);
    }
}

// The scaled integer n = value x 10^P as "<n / 10^P>.<n % 10^P>".
template <int P>
inline __attribute__((always_inline)) char* put_scaled(char* p, uint64_t n)
{
    if constexpr (P == 0) {
        return put_uint(p, n);
    } else {
        constexpr uint64_t kUnit = kPow10[P];
        const uint64_t ip = n / kUnit;
        p = put_uint(p, ip);
        *p++ = '.';
        put_width<P>(p, n - ip * kUnit);
        return p + P;
    }
}

template <int... P>
char* put_scaled_at(char* p, uint64_t n, int precision, std::integer_sequence<int, P...>)
{
    char* end = p;
    ((precision == P ? (end = put_scaled<P>(p, n), true) : false) || ...);
    return end;
}

// round(m x 2^-k) with ties to even, for k >= 1; m below 2^(bits - 1).
template <typename U>
U shift_round(U m, int k)
{
    constexpr int kBits = static_cast<int>(sizeof(U) * 8);
    if (k >= kBits) {
        return 0;  // m < 2^(bits-1) <= 2^(k-1): below one half
    }
    const U q = m >> k;
    const U rem = m & ((static_cast<U>(1) << k) - 1);
    const U half = static_cast<U>(1) << (k - 1);
    // Up when above one half, or at one half with q odd; without branches,
    // as the rounding direction of data is unpredictable.
    const U up = static_cast<U>(rem > half) | (static_cast<U>(rem == half) & (q & 1));
    return q + up;
}

size_t put_special(char* out, bool negative, bool nan)
{
    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    memcpy(p, nan ? "nan" : "inf", 3);
    return static_cast<size_t>(p + 3 - out);
}

size_t fallback_format(char* out, double value, int precision)
{
    const std::to_chars_result r =
        std::to_chars(out, out + TEXT_FIXED_MAX_CHARS, value, std::chars_format::fixed, precision);
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
}

// Writes sign and scaled integer; precision is at most kFastPrecision.
size_t put_fast(char* out, bool negative, uint64_t n, int precision)
{
    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    p = put_scaled_at(p, n, precision, std::make_integer_sequence<int, kFastPrecision + 1>());
    return static_cast<size_t>(p - out);
}

// One float at precision P (at most 11): the integer path for every value
// below 2^23, the general one for the rest. Returns the end.
template <int P>
inline __attribute__((always_inline)) char* put_float(char* p, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    if (biased >= 150) {
        return p + fixed_format(p, static_cast<double>(value), P);
    }
    *p = '-';
    p += bits >> 31;  // the sign of data is unpredictable: no branch
    const uint32_t fraction = bits & ((1u << 23) - 1);
    const uint64_t m = biased == 0 ? fraction : (fraction | (1u << 23));
    const int e = biased == 0 ? -149 : biased - 150;
    return put_scaled<P>(p, shift_round<uint64_t>(m * kPow10[P], -e));
}

// A row of floats at precision P, `sep` between them, into a buffer that
// holds (count x TEXT_FIXED_MAX_CHARS) bytes. Returns the end.
template <int P>
char* put_float_row(char* p, const float* values, size_t count, char sep)
{
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            *p++ = sep;
        }
        p = put_float<P>(p, values[i]);
    }
    return p;
}

}  // namespace

size_t fixed_format(char* out, double value, int precision)
{
    if (out == nullptr || precision < 0 || precision > TEXT_FIXED_MAX_PRECISION) {
        return 0;
    }
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((1ull << 52) - 1);
    if (biased == 0x7FF) {
        return put_special(out, negative, fraction != 0);
    }
    if (precision > kFastPrecision) {
        return fallback_format(out, value, precision);
    }
    const uint64_t m = biased == 0 ? fraction : (fraction | (1ull << 52));
    const int e = biased == 0 ? -1074 : biased - 1075;
    if (m == 0) {
        return put_fast(out, negative, 0, precision);
    }
    if (e >= 0) {
        return fallback_format(out, value, precision);  // at least 2^52
    }
    // m < 2^53 and 10^19 < 2^64: the product stays below 2^117.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * kPow10[precision];
    const unsigned __int128 n = shift_round<unsigned __int128>(scaled, -e);
    if ((n >> 64) != 0) {
        return fallback_format(out, value, precision);
    }
    return put_fast(out, negative, static_cast<uint64_t>(n), precision);
}

size_t fixed_format_float(char* out, float value, int precision)
{
    if (out == nullptr || precision < 0 || precision > TEXT_FIXED_MAX_PRECISION) {
        return 0;
    }
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const bool negative = (bits >> 31) != 0;
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    const uint32_t fraction = bits & ((1u << 23) - 1);
    // m < 2^24 and 10^11 < 2^37: the product stays below 2^61. Larger
    // precisions and values of 2^23 and above take the double path.
    if (biased == 0xFF || precision > 11 || biased >= 150) {
        return fixed_format(out, static_cast<double>(value), precision);
    }
    const uint64_t m = biased == 0 ? fraction : (fraction | (1u << 23));
    const int e = biased == 0 ? -149 : biased - 150;
    if (m == 0) {
        return put_fast(out, negative, 0, precision);
    }
    const uint64_t n = shift_round<uint64_t>(m * kPow10[precision], -e);
    return put_fast(out, negative, n, precision);
}

int text_out_begin(text_out_t* out, FILE* file, size_t cap)
{
    if (out == nullptr) {
        return -1;
    }
    const size_t floor = 4096;
    out->file = file;
    out->len = 0;
    out->cap = cap < floor ? floor : cap;
    out->failed = 0;
    // Not zero-filled: only the bytes written are ever touched.
    out->buf = static_cast<char*>(malloc(out->cap));
    if (file == nullptr || out->buf == nullptr) {
        free(out->buf);
        out->buf = nullptr;
        out->cap = 0;
        out->failed = 1;
        return -1;
    }
    return 0;
}

static void text_out_drain(text_out_t* out)
{
    if (out->len > 0 && !out->failed && fwrite(out->buf, 1, out->len, out->file) != out->len) {
        out->failed = 1;
    }
    out->len = 0;
}

int text_out_finish(text_out_t* out)
{
    if (out == nullptr) {
        return -1;
    }
    if (out->buf != nullptr) {
        text_out_drain(out);
    }
    if (out->file != nullptr && fflush(out->file) != 0) {
        out->failed = 1;
    }
    free(out->buf);
    out->buf = nullptr;
    out->cap = 0;
    return out->failed ? -1 : 0;
}

void text_out_bytes(text_out_t* out, const char* bytes, size_t n)
{
    if (out->buf == nullptr) {
        return;
    }
    if (n > out->cap - out->len) {
        text_out_drain(out);
        if (n >= out->cap) {
            if (!out->failed && fwrite(bytes, 1, n, out->file) != n) {
                out->failed = 1;
            }
            return;
        }
    }
    memcpy(out->buf + out->len, bytes, n);
    out->len += n;
}

void text_out_char(text_out_t* out, char c)
{
    if (out->buf == nullptr) {
        return;
    }
    if (out->len == out->cap) {
        text_out_drain(out);
    }
    out->buf[out->len++] = c;
}

void text_out_fixed(text_out_t* out, double value, int precision)
{
    if (out->buf == nullptr) {
        return;
    }
    if (out->cap - out->len < TEXT_FIXED_MAX_CHARS) {
        text_out_drain(out);
    }
    out->len += fixed_format(out->buf + out->len, value, precision);
}

void text_out_fixed_float(text_out_t* out, float value, int precision)
{
    if (out->buf == nullptr) {
        return;
    }
    if (out->cap - out->len < TEXT_FIXED_MAX_CHARS) {
        text_out_drain(out);
    }
    out->len += fixed_format_float(out->buf + out->len, value, precision);
}

size_t fixed_format_float_row(char* out, const float* values, size_t count, int precision, char sep)
{
    if (out == nullptr || values == nullptr) {
        return 0;
    }
    char* p = out;
    switch (precision) {
    case 3: p = put_float_row<3>(p, values, count, sep); break;
    case 4: p = put_float_row<4>(p, values, count, sep); break;
    case 6: p = put_float_row<6>(p, values, count, sep); break;
    case 10: p = put_float_row<10>(p, values, count, sep); break;
    default:
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) {
                *p++ = sep;
            }
            p += fixed_format_float(p, values[i], precision);
        }
        break;
    }
    return static_cast<size_t>(p - out);
}

void text_out_fixed_row(text_out_t* out, const float* values, size_t count, int precision, char sep)
{
    if (out->buf == nullptr || values == nullptr) {
        return;
    }
    // Pieces of rows that surely fit the free space: whole blocks of values
    // at a time, the precision chosen once for each piece.
    const size_t per_value = TEXT_FIXED_MAX_CHARS + 1;
    size_t done = 0;
    while (done < count) {
        if (out->cap - out->len < per_value) {
            text_out_drain(out);
        }
        size_t n = (out->cap - out->len) / per_value;
        n = n < count - done ? n : count - done;
        char* p = out->buf + out->len;
        if (done > 0) {
            *p++ = sep;  // room: the piece is sized for one more separator
        }
        p += fixed_format_float_row(p, values + done, n, precision, sep);
        out->len = static_cast<size_t>(p - out->buf);
        done += n;
    }
}
