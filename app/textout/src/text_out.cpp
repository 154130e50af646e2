// Exact fixed-point formatting and the block-buffered text sink.
//
// A finite double is m x 2^e with an integer m. Its "%.Nf" text is the
// decimal digits of round(m x 10^N x 2^e) with the point N digits from the
// right, ties going to the even neighbour, as printf rounds the exact binary
// value. The product m x 10^N is exact in a 64-bit (float) or 128-bit
// (double) integer, and the scaling by 2^e is a shift whose remainder decides
// the rounding. Values whose scaled integer does not fit 64 bits (about
// 1.8e19 / 10^N and above) go through std::to_chars, which is exact too.
//
// Rows of floats at precisions 3, 4 and 6 take a vector path in blocks of
// values: the same scaled integers, computed in vector lanes, and their digits
// as whole words, for the values that print with one integer digit (the
// common case of the programs' normalised features); the other values go
// through the one-value path.
#include "text_out.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host_clones.h"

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
    (void)((precision == P ? (end = put_scaled<P>(p, n), true) : false) || ...);
    return end;
}

// round(m x 2^-k) with ties to even, for k >= 1; m below 2^(bits - 1).
template <typename U>
constexpr U shift_round(U m, int k)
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

// Vector path. Products of the float path's integers and their digit words
// need 64-bit lanes; the digits are split down through 32- and 16-bit lanes.
typedef uint32_t u32x8_t __attribute__((vector_size(32)));
typedef uint64_t u64x8_t __attribute__((vector_size(64)));
typedef uint32_t u32x16_t __attribute__((vector_size(64)));
typedef uint16_t u16x32_t __attribute__((vector_size(64)));

// Values per vector block.
constexpr size_t kBlock = 8;

// The scaled integer of a positive float's bits below 2^23 at precision P,
// as put_float computes it.
template <int P>
constexpr uint64_t scaled_float_bits(uint32_t bits)
{
    const uint32_t biased = bits >> 23;
    const uint64_t m = biased == 0 ? (bits & ((1u << 23) - 1)) : ((bits & ((1u << 23) - 1)) | (1u << 23));
    const int e = biased == 0 ? -149 : static_cast<int>(biased) - 150;
    return shift_round<uint64_t>(m * kPow10[P], -e);
}

// The largest bit pattern of a positive float that prints with one integer
// digit at precision P (10.0f and the floats just below it that round up to
// it print two). Larger patterns, infinity and NaN included, print otherwise.
template <int P>
constexpr uint32_t one_digit_limit()
{
    uint32_t lo = 0x3F800000u;  // 1.0f: one digit
    uint32_t hi = 0x41200000u;  // 10.0f: two digits
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (scaled_float_bits<P>(mid) < kPow10[P + 1]) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The texts of kBlock values at precision P (3 to 6) without their signs,
// "d.ddd..." from byte 0 of each word; below precision 6 the separator
// follows in the same word, and below precision 5 a '-' after it. `other`
// marks (all ones) the values that print otherwise, whose words are
// meaningless. True when there is none.
template <int P>
inline __attribute__((always_inline)) bool one_digit_words(const float* values, char sep, uint64_t* words,
                                                           uint32_t* other)
{
    static_assert(P >= 3 && P <= 6, "one integer digit, the point and P digits fill at most 8 bytes");
    u32x8_t bits;
    memcpy(&bits, values, sizeof(bits));
    const u32x8_t mag = bits & 0x7FFFFFFFu;
    constexpr uint32_t kLimit = one_digit_limit<P>();
    const u32x8_t over = reinterpret_cast<u32x8_t>(mag > kLimit);
    memcpy(other, &over, sizeof(over));
    // m x 2^e as in put_float, k = -e. Of the values below 10, those with k
    // of 63 and more (below 2^-39) all round to 0, as every m below 2^24
    // does at k = 63: such k become 63 and the implicit bit is set even for
    // subnormals. k below 1 comes only with values that print otherwise
    // (2^23 and more, infinities, NaNs) and becomes 63 too, keeping every
    // shift defined.
    const u32x8_t m32 = (mag & 0x7FFFFFu) | 0x800000u;
    const u32x8_t k_raw = 150u - (mag >> 23);
    const u32x8_t clamp = reinterpret_cast<u32x8_t>(k_raw - 1u > 62u);
    const u32x8_t k32 = (k_raw & ~clamp) | (clamp & 63u);
    const u64x8_t m = __builtin_convertvector(m32, u64x8_t);
    const u64x8_t k = __builtin_convertvector(k32, u64x8_t);
    // round(prod x 2^-k), ties to even: adding 2^(k-1) - 1 and the lowest bit
    // of the quotient carries exactly the remainders above one half, and one
    // half itself when the quotient is odd.
    const u64x8_t prod = m * kPow10[P];
    const u64x8_t one = u64x8_t{} + 1u;
    const u64x8_t n = (prod + ((one << (k - 1u)) - 1u) + ((prod >> k) & 1u)) >> k;
    // The eight decimal digits of n (below 10^(P+1) <= 10^7), most
    // significant first in memory order: the upper and lower four digits in
    // the two halves of each lane, each half split into two-digit halves,
    // each of those into digits. The reciprocals are exact for these ranges.
    const u64x8_t upper = (n * 109951163u) >> 40;  // n / 10^4 for n < 10^8
    const u32x16_t quad = reinterpret_cast<u32x16_t>(upper | ((n - upper * 10000u) << 32));
    const u32x16_t hundreds = (quad * 10486u) >> 20;  // quad / 100 for quad < 10^4
    const u16x32_t pair = reinterpret_cast<u16x32_t>(hundreds | ((quad - hundreds * 100u) << 16));
    const u16x32_t tens = (pair * static_cast<uint16_t>(103)) >> 10;  // pair / 10 for pair < 100
    const u16x32_t digit = tens | ((pair - tens * static_cast<uint16_t>(10)) << 8);
    const u64x8_t text = reinterpret_cast<u64x8_t>(digit) + 0x3030303030303030ull;
    // 7 - P leading zeros, then the integer digit, the point, the fraction.
    constexpr int kLead = 8 * (7 - P);
    u64x8_t w = ((text >> kLead) & 0xFFu) | static_cast<uint64_t>('.') << 8 | ((text >> (kLead + 8)) << 16);
    if constexpr (P + 3 <= 8) {
        w |= static_cast<uint64_t>(static_cast<unsigned char>(sep)) << (8 * (P + 2));
    }
    if constexpr (P + 4 <= 8) {
        w |= static_cast<uint64_t>('-') << (8 * (P + 3));  // the next value's sign, if it has one
    }
    memcpy(words, &w, sizeof(w));
    uint64_t any[4];
    memcpy(any, &over, sizeof(any));
    return (any[0] | any[1] | any[2] | any[3]) == 0;
}

// The sign bit of a float: 1 for every negative sign, zeros and NaN included.
inline uint32_t sign_of(const float* value)
{
    uint32_t bits;
    memcpy(&bits, value, sizeof(bits));
    return bits >> 31;
}

// Blocks computed ahead of their writing, a few at a time: the loop over
// the vector code holds no call, so the compiler may keep its constants in
// registers.
constexpr size_t kBlocksAhead = 8;

// A row at precision P (3 to 6): whole blocks through the vector path, the
// values that print otherwise and the last values through put_float. Each
// value is followed by `sep`, the last one's dropped. Bytes past the end may
// be written, within the room of the values.
template <int P>
inline __attribute__((always_inline)) char* put_float_row_blocks(char* p, const float* values, size_t count, char sep)
{
    uint64_t words[kBlocksAhead * kBlock];
    uint32_t other[kBlocksAhead * kBlock];
    bool mixed[kBlocksAhead];
    const char tail[2] = {sep, '-'};  // precision 6: after the word
    size_t i = 0;
    while (count - i >= kBlock) {
        const size_t blocks = (count - i) / kBlock < kBlocksAhead ? (count - i) / kBlock : kBlocksAhead;
        for (size_t b = 0; b < blocks; ++b) {
            mixed[b] = !one_digit_words<P>(values + i + b * kBlock, sep, words + b * kBlock, other + b * kBlock);
        }
        for (size_t b = 0; b < blocks; ++b) {
            const float* v = values + i + b * kBlock;
            const uint64_t* w = words + b * kBlock;
            if (mixed[b]) {
                for (size_t j = 0; j < kBlock; ++j) {
                    if (other[b * kBlock + j] != 0) {
                        p = put_float<P>(p, v[j]);
                        *p++ = sep;
                        continue;
                    }
                    *p = '-';
                    p += sign_of(v + j);
                    memcpy(p, w + j, sizeof(w[j]));
                    p[P + 2] = sep;
                    p += P + 3;
                }
                continue;
            }
            // Each value's '-' is written ahead, where the value is to start,
            // and kept by stepping past it when the value is negative.
            *p = '-';
            p += sign_of(v);
#pragma GCC unroll 16
            for (size_t j = 0; j < kBlock; ++j) {
                memcpy(p, w + j, sizeof(w[j]));
                if constexpr (P == 5) {
                    p[P + 3] = '-';
                } else if constexpr (P == 6) {
                    memcpy(p + P + 2, tail, sizeof(tail));
                }
                p += P + 3;
                if (j + 1 < kBlock) {
                    p += sign_of(v + j + 1);
                }
            }
        }
        i += blocks * kBlock;
    }
    for (; i < count; ++i) {
        p = put_float<P>(p, values[i]);
        *p++ = sep;
    }
    return count > 0 ? p - 1 : p;
}

// One copy of the vector path per instruction set, the loader picking the
// widest the processor has; every copy computes the same integers.
#define TEXT_OUT_CLONES HOST_CLONES("arch=x86-64-v4", "avx2", "default")

TEXT_OUT_CLONES char* put_float_row_3(char* p, const float* values, size_t count, char sep)
{
    return put_float_row_blocks<3>(p, values, count, sep);
}

TEXT_OUT_CLONES char* put_float_row_4(char* p, const float* values, size_t count, char sep)
{
    return put_float_row_blocks<4>(p, values, count, sep);
}

TEXT_OUT_CLONES char* put_float_row_6(char* p, const float* values, size_t count, char sep)
{
    return put_float_row_blocks<6>(p, values, count, sep);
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
    case 3: p = put_float_row_3(p, values, count, sep); break;
    case 4: p = put_float_row_4(p, values, count, sep); break;
    case 6: p = put_float_row_6(p, values, count, sep); break;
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
