// Low-frame-rate stacking of neighbouring frames.
#include <cstdint>
#include <cstring>

#include "fbank_internal.h"

// Joins lfr_m consecutive input rows into one wide row, moving on lfr_n input rows each time and
// repeating the last input row past the end. apply_lfr checks the arguments, calls the stacking
// and then adds the statistics. Both work on a local copy of the output record and store it only
// on success, so a failure leaves the caller's record as it was.
int fbank_lfr_stack(int lfr_m, int lfr_n, const feature_matrix_t* input, feature_matrix_t* output)
{
    const int T = input->rows;
    const int d = input->cols;
    const int64_t cols = (int64_t)lfr_m * d;
    if (cols > INT32_MAX) {
        return -1;
    }
    // Rounds up: T = 10 with lfr_n = 3 gives 4 rows. The last row then starts at 9, below T, so at
    // least one real row is always inside.
    const int rows = (int)(((int64_t)T + lfr_n - 1) / lfr_n);
    feature_matrix_t out = *output;
    if (fbank_matrix_alloc(&out, rows, (int)cols) != 0) {
        return -1;
    }
    for (int i = 0; i < rows; ++i) {
        float* dst = out.data + (size_t)i * (size_t)cols;
        const int64_t base = (int64_t)i * lfr_n;
        // Rows inside the input are contiguous: copy them in one piece, then
        // repeat the last input row for the positions past the end.
        int64_t inside = T - base;
        // With T = 10, lfr_m = 5 and lfr_n = 3, row 2 starts at 6: four rows are copied and row 9
        // is repeated once.
        if (inside > lfr_m) inside = lfr_m;
        memcpy(dst, input->data + (size_t)base * (size_t)d, sizeof(float) * (size_t)inside * (size_t)d);
        for (int64_t k = inside; k < lfr_m; ++k) {
            memcpy(dst + (size_t)k * (size_t)d, input->data + (size_t)(T - 1) * (size_t)d,
                   sizeof(float) * (size_t)d);
        }
    }
    *output = out;
    return 0;
}

int apply_lfr(const frontend_config_t* channel, const feature_matrix_t* input,
              feature_matrix_t* output)
{
    // Zero input rows are accepted and give an empty matrix with NULL data.
    if (channel == NULL || input == NULL || output == NULL || input->rows < 0 ||
        input->cols <= 0 || (input->rows > 0 && input->data == NULL) || channel->lfr_m <= 0 ||
        channel->lfr_n <= 0) {
        return -1;
    }
    feature_matrix_t out = *output;
    if (fbank_lfr_stack(channel->lfr_m, channel->lfr_n, input, &out) != 0) {
        return -1;
    }
    feature_matrix_update_stats(&out);
    *output = out;
    return 0;
}
