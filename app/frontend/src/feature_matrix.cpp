// Feature matrix statistics and the audio preprocessing view.
#include <cfloat>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fbank_internal.h"

void fbank_stats_begin(fbank_stats_t* s)
{
    s->min = FLT_MAX;
    s->max = -FLT_MAX;
    s->sum = 0.0L;
    s->count = 0;
}

// The plain form: four partial sums in index order (element j into sum
// j % 4, the tail into the first), minimum and maximum by `<` and `>` from
// the running values.
static void stats_add_plain(fbank_stats_t* s, const float* row, int n)
{
    // Four partial sums keep the additions from waiting on one another.
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    float lo = s->count == 0 ? row[0] : s->min;
    float hi = s->count == 0 ? row[0] : s->max;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        a0 += row[j];
        a1 += row[j + 1];
        a2 += row[j + 2];
        a3 += row[j + 3];
        for (int k = 0; k < 4; ++k) {
            float v = row[j + k];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    for (; j < n; ++j) {
        float v = row[j];
        a0 += v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    s->min = lo;
    s->max = hi;
    s->sum += (long double)((a0 + a1) + (a2 + a3));
    s->count += (size_t)n;
}

void fbank_stats_row_figures(const float* row, int n, fbank_row_figures_t* f)
{
#if defined(__SSE2__)
    // Four lanes at a time: the partial sums a0..a3 are the lanes of two
    // double pairs, and each lane keeps its own minimum and maximum by the
    // comparisons of the plain form (minps and maxps return the running value
    // unless the new one is strictly beyond it).
    __m128d a01 = _mm_setzero_pd();
    __m128d a23 = _mm_setzero_pd();
    __m128 lo4 = _mm_set1_ps(row[0]);
    __m128 hi4 = _mm_set1_ps(row[0]);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128 v = _mm_loadu_ps(row + j);
        a01 = _mm_add_pd(a01, _mm_cvtps_pd(v));
        a23 = _mm_add_pd(a23, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        lo4 = _mm_min_ps(v, lo4);
        hi4 = _mm_max_ps(v, hi4);
    }
    double a[4];
    _mm_storeu_pd(a, a01);
    _mm_storeu_pd(a + 2, a23);
    float lanes_lo[4];
    float lanes_hi[4];
    _mm_storeu_ps(lanes_lo, lo4);
    _mm_storeu_ps(lanes_hi, hi4);
    float lo = lanes_lo[0];
    float hi = lanes_hi[0];
    for (int k = 1; k < 4; ++k) {
        lo = lanes_lo[k] < lo ? lanes_lo[k] : lo;
        hi = lanes_hi[k] > hi ? lanes_hi[k] : hi;
    }
#else
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    float lo = row[0];
    float hi = row[0];
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int k = 0; k < 4; ++k) {
            const float v = row[j + k];
            a[k] += v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
#endif
    for (; j < n; ++j) {
        const float v = row[j];
        a[0] += v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    f->total = (a[0] + a[1]) + (a[2] + a[3]);
    f->lo = lo;
    f->hi = hi;
}

void fbank_stats_add_figures(fbank_stats_t* s, const fbank_row_figures_t* f, const float* row, int n)
{
    if (n <= 0) {
        return;
    }
    // The row's extremes merge with the running ones to the plain result
    // whenever the extremes are unique values; the extremes of zero (whose
    // two signs compare equal) and rows with NaN, where the order of the
    // comparisons decides, take the plain form.
    const float first_lo = s->count == 0 ? row[0] : s->min;
    const float first_hi = s->count == 0 ? row[0] : s->max;
    const float lo = f->lo < first_lo ? f->lo : first_lo;
    const float hi = f->hi > first_hi ? f->hi : first_hi;
    const double total = f->total;
    if (total != total || lo == 0.0f || hi == 0.0f || lo != lo || hi != hi || first_lo != first_lo ||
        first_hi != first_hi) {
        stats_add_plain(s, row, n);
        return;
    }
    s->min = lo;
    s->max = hi;
    s->sum += (long double)total;
    s->count += (size_t)n;
}

void fbank_stats_add_row(fbank_stats_t* s, const float* row, int n)
{
    if (n <= 0) {
        return;
    }
    fbank_row_figures_t f;
    fbank_stats_row_figures(row, n, &f);
    fbank_stats_add_figures(s, &f, row, n);
}

void fbank_stats_finish(const fbank_stats_t* s, feature_matrix_t* m)
{
    if (s->count == 0) {
        return;
    }
    m->min = s->min;
    m->max = s->max;
    m->mean = (float)(s->sum / (long double)s->count);
}

void feature_matrix_update_stats(feature_matrix_t* matrix)
{
    if (matrix == NULL || matrix->data == NULL || matrix->rows <= 0 || matrix->cols <= 0) {
        return;
    }
    fbank_stats_t s;
    fbank_stats_begin(&s);
    for (int r = 0; r < matrix->rows; ++r) {
        fbank_stats_add_row(&s, matrix->data + (size_t)r * (size_t)matrix->cols, matrix->cols);
    }
    fbank_stats_finish(&s, matrix);
}

int fbank_matrix_alloc(feature_matrix_t* m, int rows, int cols)
{
    m->rows = rows;
    m->cols = cols;
    m->data = NULL;
    size_t n = (size_t)(rows > 0 ? rows : 0) * (size_t)(cols > 0 ? cols : 0);
    if (n == 0) {
        return 0;
    }
    m->data = (float*)malloc(n * sizeof(float));
    return m->data != NULL ? 0 : -1;
}

int preprocess_audio(const audio_data_t* audio, feature_matrix_t* raw, feature_matrix_t* scaled)
{
    if (audio == NULL || audio->samples == NULL || audio->num_samples <= 0 || raw == NULL ||
        scaled == NULL) {
        return -1;
    }
    int n = audio->num_samples;
    float* amplified = (float*)malloc((size_t)n * sizeof(float));
    if (amplified == NULL) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        amplified[i] = audio->samples[i] * 32768.0f;
    }
    raw->data = audio->samples;
    raw->rows = 1;
    raw->cols = n;
    feature_matrix_update_stats(raw);
    scaled->data = amplified;
    scaled->rows = 1;
    scaled->cols = n;
    feature_matrix_update_stats(scaled);
    return 0;
}
