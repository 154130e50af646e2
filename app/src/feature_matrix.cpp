// Feature matrix statistics and the audio preprocessing view.
#include <cstdlib>

#include "fbank_internal.h"

// Measures the range and mean of a matrix, allocates matrix storage, and presents a recording as
// two one-row matrices, one as read and one scaled by 32768. The statistics are stored fields, so
// they must be updated again after the data changes. An empty matrix keeps the statistics it had.
void feature_matrix_update_stats(feature_matrix_t* matrix)
{
    if (matrix == NULL || matrix->data == NULL || matrix->rows <= 0 || matrix->cols <= 0) {
        return;
    }
    size_t n = (size_t)matrix->rows * (size_t)matrix->cols;
    const float* d = matrix->data;
    float lo = d[0];
    float hi = d[0];
    long double sum = 0.0L;
    for (size_t i = 0; i < n; ++i) {
        float v = d[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        sum += v;
    }
    matrix->min = lo;
    matrix->max = hi;
    matrix->mean = (float)(sum / (long double)n);
}

int fbank_matrix_alloc(feature_matrix_t* m, int rows, int cols)
{
    m->rows = rows;
    m->cols = cols;
    m->data = NULL;
    size_t n = (size_t)(rows > 0 ? rows : 0) * (size_t)(cols > 0 ? cols : 0);
    // An empty matrix counts as success with NULL data, so callers must test the return code, not
    // the pointer.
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
    // Borrowed from the recording and valid only as long as it; only scaled->data is a new
    // allocation to free.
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
