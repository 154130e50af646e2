// Utilities shared by the encoder context and the programs.
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "array_stats.h"
#include "oru_encoder.h"

// Small helpers that time, allocate, check and print the arrays around an encoder run. They keep
// no state of their own: timing totals build up in a stats record that the caller owns and passes
// in again for each run. Bad arguments end in a null pointer, a zero size, an error code or a
// silent return, so results need checking before use.
uint64_t get_timestamp_us(void)
{
    // Monotonic: elapsed times never run backwards when the wall clock is set.
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

void *aligned_malloc(size_t size, size_t alignment)
{
    // A power of two shares no bit with itself minus one: 64 & 63 is 0, while 48 & 47 is 32 and is
    // refused.
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return nullptr;
    }
    if (size > SIZE_MAX - (alignment - 1)) {
        return nullptr;
    }
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 give 163 / 64 = 2 units, so
    // 128 bytes. The check before it keeps the sum from wrapping.
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    return aligned_alloc(alignment, rounded);
}

void aligned_free(void *ptr)
{
    free(ptr);
}

void update_perf_stats(oru_encoder_perf_stats_t *stats, uint64_t elapsed_us, int frames)
{
    if (stats == nullptr || frames <= 0) {
        return;
    }
    stats->last_time_us = elapsed_us;
    stats->total_inferences += 1;
    stats->total_time_us += elapsed_us;
    stats->total_frames += static_cast<uint64_t>(frames);
    // Runs of 2000 and 4000 us with 10 frames each give 6000 / (2 * 1000) = 3 ms here and 20 * 1e6
    // / 6000 = 3333.3 fps below.
    stats->avg_time_ms = static_cast<double>(stats->total_time_us) / (static_cast<double>(stats->total_inferences) * 1000.0);
    if (stats->total_time_us != 0) {
        stats->fps = static_cast<double>(stats->total_frames) * 1e6 / static_cast<double>(stats->total_time_us);
    }
}

size_t calculate_buffer_size(int count, int values, size_t bytes)
{
    if (count <= 0 || values <= 0 || bytes == 0) {
        return 0;
    }
    // 3 x 100 values of 4 bytes are 1200 bytes; 1455 / 256 = 5 units make 1280.
    const size_t product = static_cast<size_t>(count) * static_cast<size_t>(values) * bytes;
    return (product + 255) / 256 * 256;
}

int validate_feature_data(const float *data, size_t count)
{
    if (data == nullptr) {
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    // A value is not finite when its exponent bits are all set. Blocks of
    // values are checked without an exit per value, so the check vectorises.
    const size_t block = 64;
    size_t i = 0;
    for (; i + block <= count; i += block) {
        uint32_t bad = 0;
        for (size_t k = 0; k < block; ++k) {
            uint32_t bits;
            memcpy(&bits, data + i + k, sizeof(bits));
            bad |= (bits & 0x7F800000u) == 0x7F800000u ? 1u : 0u;
        }
        if (bad != 0) {
            return ORU_ENCODER_ERROR_INVALID_INPUT;
        }
    }
    // At most 63 values are left after the whole blocks; with a count of 130 these are the last 2.
    for (; i < count; ++i) {
        if (!std::isfinite(data[i])) {
            return ORU_ENCODER_ERROR_INVALID_INPUT;
        }
    }
    return 0;
}

void print_array_stats(const char *name, const float *data, size_t count)
{
    if (name == nullptr || data == nullptr || count == 0) {
        return;
    }
    const array_stats_t<float> s = array_stats(data, count);
    printf("%s stats: min=%.6f, max=%.6f, mean=%.6f, size=%zu\n", name, s.lo, s.hi,
           s.sum / static_cast<double>(count), count);
    printf("%s first 5 values: ", name);
    for (size_t i = 0; i < 5 && i < count; ++i) {
        printf("%.6f ", data[i]);
    }
    printf("\n");
}

void print_quantized_array_stats(const char *name, const int16_t *data, size_t count)
{
    if (name == nullptr || data == nullptr || count == 0) {
        return;
    }
    const array_stats_t<int16_t> s = array_stats(data, count);
    printf("%s stats: min=%d, max=%d, mean=%.2f, size=%zu\n", name, s.lo, s.hi, s.sum / static_cast<double>(count),
           count);
    printf("%s first 5 values: ", name);
    for (size_t i = 0; i < 5 && i < count; ++i) {
        printf("%d ", data[i]);
    }
    printf("\n");
}
