// Low-frame-rate stacking of neighbouring frames.
#include <cstdint>
#include <cstring>

#include "fbank_internal.h"

// Joins lfr_m consecutive frames into each output row and starts the next row lfr_n frames later.
// The result is built in a local record and copied to *output last, so a failure leaves the
// caller's record unchanged.
int apply_lfr(const frontend_config_t* channel, const feature_matrix_t* input,
              feature_matrix_t* output)
{
    if (channel == NULL || input == NULL || output == NULL || input->rows < 0 ||
        input->cols <= 0 || (input->rows > 0 && input->data == NULL) || channel->lfr_m <= 0 ||
        channel->lfr_n <= 0) {
        return -1;
    }
    const int T = input->rows;
    const int d = input->cols;
    const int m = channel->lfr_m;
    const int n = channel->lfr_n;
    const int64_t cols = (int64_t)m * d;
    if (cols > INT32_MAX) {
        return -1;
    }
    // Rounds up so that the last frames still get a row: T = 10 and n = 3 give 12 / 3 = 4 rows,
    // the last starting at frame 9 and repeating it.
    const int rows = (int)(((int64_t)T + n - 1) / n);

    feature_matrix_t out = *output;
    if (fbank_matrix_alloc(&out, rows, (int)cols) != 0) {
        return -1;
    }
    for (int i = 0; i < rows; ++i) {
        float* dst = out.data + (size_t)i * (size_t)cols;
        for (int k = 0; k < m; ++k) {
            int64_t src = (int64_t)i * n + k;
            if (src >= T) {
                src = T - 1;  // past the end: the last frame again
            }
            memcpy(dst + (size_t)k * (size_t)d, input->data + (size_t)src * (size_t)d,
                   sizeof(float) * (size_t)d);
        }
    }
    feature_matrix_update_stats(&out);
    *output = out;
    return 0;
}
