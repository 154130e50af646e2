// libFuzzer target: random streams and geometries through the simulator's
// compressed-tensor decoders: BFMC v3 weights, BFMC v3 input rows (one stream
// per row or one for the tensor), BFMC v3 input channel slices, and DBNC
// weights (arbitrary streams, and streams of the test-side encoder that must
// come back exactly).
//
// Every stream is handed over in a heap copy of exactly its size, and every
// plain buffer is allocated at exactly its size, so AddressSanitizer reports
// any byte read or written outside them. Each result is checked against the
// test-side reader of the same stream: a stream is decoded whole (every unit's
// plain bytes as the reader gives them) or refused, never half-decoded and
// accepted.
// Built with -DORU_FUZZ=ON (clang only); scripts/fuzz-compressed-streams.sh runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../../support/stream_encoders.h"
#include "kesu_util.h"

namespace {

// Reads parameters off the front of the input; zeros once it is used up.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint32_t u8() { return n ? (n--, *p++) : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
    std::vector<uint8_t> rest() { return std::vector<uint8_t>(p, p + n); }
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "compressed_streams_fuzz: %s\n", what);
    std::abort();
}

// The plain bytes the reader gives for the stream bytes [at, end) of `s`,
// cut to whole super-frames (whole 64-byte groups when transposed).
std::vector<uint8_t> reference(const std::vector<uint8_t> &s, size_t at, size_t end, bool transpose, bool sign,
                               uint8_t V)
{
    std::vector<uint8_t> out;
    end = std::min(end, s.size());
    if (at >= end) return out;
    // The longest prefix made of whole super-frames.
    size_t len = end - at;
    while (!streamenc::bfmc_decode_all(s.data() + at, len, out, false, sign, V)) len--;  // 0 bytes: nothing
    if (!transpose) return out;
    // Transposed: whole groups of two super-frames only.
    out.resize(out.size() / 64 * 64);
    if (out.empty()) return out;
    std::vector<uint8_t> t(out.size());
    for (size_t g = 0; g < out.size(); g += 64) streamenc::bfmc_detranspose_group(&out[g], &t[g], sign);
    return t;
}

void weights(Reader &r)
{
    const uint8_t transpose = r.u8() & 1, V = static_cast<uint8_t>(r.u8());
    const bool sign = r.u8() & 1;
    const std::vector<uint8_t> s = r.rest();
    ManagedBufferAllocator alloc;
    uint8_t *out = nullptr;
    uint32_t n = 0;
    if (Kesu_Util::bfmc_weights_decompression(s.data(), &out, 8, static_cast<uint32_t>(s.size()), alloc, transpose,
                                              sign, V, &n) != 0)
        return;
    const std::vector<uint8_t> want = reference(s, 0, s.size(), transpose, sign, V);
    if (n != want.size() || !std::equal(want.begin(), want.end(), out)) {
        std::fprintf(stderr, "decoded %u bytes, the reader %zu\n", n, want.size());
        fail("BFMC weights differ from the reader");
    }
}

// Checks one accepted activation unit: the reader gives at least `want`
// bytes for the stream [at, end), and the first `keep` of them are in the
// plain buffer (of `cap` bytes) at `at`, as far as the buffer holds them.
void check_unit(const std::vector<uint8_t> &s, size_t skip, const uint8_t *plain, size_t cap, size_t at, size_t end,
                size_t want, size_t keep)
{
    const std::vector<uint8_t> ref = reference(s, skip + at, skip + end, false, false, 0);
    if (ref.size() < want) fail("a unit cut short was accepted");
    if (skip + at >= cap) fail("a unit placed past the plain buffer was accepted");
    keep = std::min({keep, want, cap - skip - at});
    if (!std::equal(ref.begin(), ref.begin() + keep, plain + skip + at)) fail("a unit differs from the reader");
}

void rows(Reader &r)
{
    const uint32_t n_rows = r.u8() % 9, stride = r.u16() % 600, row = r.u16() % 600;
    const uint8_t packed = r.u8() & 1;
    const uint32_t front = r.u8() % 64;
    const uint32_t plain = n_rows == 0 ? 0 : stride * (n_rows - 1) + row;
    const std::vector<uint8_t> s = r.rest();
    ManagedBufferAllocator alloc;
    uint8_t *out = nullptr;
    if (Kesu_Util::bfmc_activation_decompression(s.data(), static_cast<uint32_t>(s.size()), &out, 8, plain, n_rows,
                                                 stride, row, packed, front, alloc, 0, false, 0, 0) != 0)
        return;
    if (n_rows == 0 || front >= s.size()) return;
    const size_t cap = Kesu_Util::bfmc_activation_decoded_capacity(plain);
    if (packed) {
        check_unit(s, front, out, cap, 0, s.size(), uint64_t(n_rows) * stride, uint64_t(n_rows) * stride);
        return;
    }
    for (uint32_t i = 0; i < n_rows; i++) {
        const size_t at = size_t(i) * stride;
        // A row's stream ends where the next row's begins; the last row's
        // runs to the end of the data, as the writer may give it that room.
        const size_t end = stride != 0 && i + 1 < n_rows ? at + stride : s.size();
        // Later rows overwrite what a row decoded past the next row's start.
        const size_t keep = i + 1 < n_rows && stride != 0 ? std::min<size_t>(row, stride) : row;
        check_unit(s, front, out, cap, at, end, row, keep);
    }
}

void slices(Reader &r)
{
    const uint32_t n_slices = r.u8() % 5, n_rows = r.u8() % 5, stride = r.u16() % 700, sstride = r.u16() % 300,
                   ssize = r.u16() % 300;
    const uint8_t packed = r.u8() & 1;
    const uint32_t front = r.u8() % 64;
    const uint32_t plain = stride * n_rows;
    const std::vector<uint8_t> s = r.rest();
    ManagedBufferAllocator alloc;
    uint8_t *out = nullptr;
    if (Kesu_Util::bfmc_activation_chan_slic_decompression(s.data(), static_cast<uint32_t>(s.size()), &out, 8, plain,
                                                           n_slices, n_rows, stride, ssize, sstride, packed, front,
                                                           alloc, 0, false, 0) != 0)
        return;
    // A packed row is one stream from the row's start, whatever its slices'
    // stride; with a stream per slice, slices past their row are refused.
    if (!packed && !Kesu_Util::bfmc_chan_slices_fit(n_slices, sstride, stride))
        fail("slices past their row were accepted");
    if (n_rows == 0 || n_slices == 0 || front >= s.size()) return;
    const size_t cap = Kesu_Util::bfmc_activation_decoded_capacity(plain);
    for (uint32_t y = 0; y < n_rows; y++) {
        const size_t row = size_t(y) * stride;
        if (packed) {
            const size_t want = (size_t(n_slices) * sstride + 31) / 32 * 32;
            check_unit(s, front, out, cap, row, row + stride, want,
                       y + 1 < n_rows ? std::min<size_t>(want, stride) : want);
            continue;
        }
        for (uint32_t k = 0; k < n_slices; k++) {
            const size_t at = row + size_t(k) * sstride;
            const size_t end = k + 1 < n_slices ? at + sstride : row + stride;
            const size_t want = (size_t(ssize) + 31) / 32 * 32;
            const bool last = k + 1 == n_slices && y + 1 == n_rows;
            check_unit(s, front, out, cap, at, end, want, last ? want : std::min(want, end - at));
        }
    }
}

void dbnc_any(Reader &r)
{
    const uint32_t usable = r.u16();
    const std::vector<uint8_t> s = r.rest();
    ManagedBufferAllocator alloc;
    uint8_t *out = nullptr;
    const uint32_t n = Kesu_Util::decompress_weights(s.data(), static_cast<uint32_t>(s.size()), &out, alloc, usable);
    if (n == 0xFFFFFFFFu) return;
    const uint32_t claim = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
    if (n != std::min(claim, usable)) fail("DBNC decoded size is not the claim bounded by the usable bytes");
}

void dbnc_round_trip(Reader &r)
{
    streamenc::DbncParams p;
    p.bytes = 1 + (r.u8() & 1);
    p.header_bytes = 1 + (r.u8() & 1);
    p.sign = r.u8() & 1;
    p.offsets[0] = static_cast<int16_t>(r.u16());
    p.offsets[1] = static_cast<int16_t>(r.u16());
    p.len_code = r.u8() % (p.header_bytes == 2 ? 32 : p.bytes == 1 ? 16 : 8);
    const std::vector<uint8_t> raw = r.rest();
    std::vector<uint32_t> samples;
    for (size_t i = 0; i + p.bytes <= raw.size(); i += p.bytes)
        samples.push_back(p.bytes == 1 ? raw[i] : uint32_t(raw[i]) | uint32_t(raw[i + 1]) << 8);
    if (samples.empty()) return;
    const std::vector<uint8_t> s = streamenc::dbnc_encode(samples, p);
    ManagedBufferAllocator alloc;
    uint8_t *out = nullptr;
    const uint32_t n = Kesu_Util::decompress_weights(s.data(), static_cast<uint32_t>(s.size()), &out, alloc);
    if (n != samples.size() * p.bytes) fail("an encoded DBNC stream was refused or cut");
    for (size_t i = 0; i < samples.size(); i++) {
        const uint32_t v = p.bytes == 1 ? out[i] : uint32_t(out[2 * i]) | uint32_t(out[2 * i + 1]) << 8;
        if (v != samples[i]) fail("an encoded DBNC stream decodes to other samples");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    switch (r.u8() % 5) {
    case 0: weights(r); break;
    case 1: rows(r); break;
    case 2: slices(r); break;
    case 3: dbnc_any(r); break;
    default: dbnc_round_trip(r); break;
    }
    return 0;
}
