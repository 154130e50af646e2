// Mean and variance normalisation with statistics from a text file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fbank_internal.h"

static const char* const kCmvnPaths[] = {"../models/am.mvn", "models/am.mvn", "./models/am.mvn"};

// Reads the values of one "<LearnRateCoef> 0 [ v v ... ]" line into `values`:
// skips the first three tokens and every lone "]", stops at CMVN_DIM values.
// A token that is not a finite number ends the line, so that nothing after
// it lands in the wrong column. Returns the number of values held.
static int cmvn_parse_values(char* line, float* values)
{
    int count = 0;
    int token = 0;
    char* save = NULL;
    for (char* t = strtok_r(line, " \t\n\r", &save); t != NULL; t = strtok_r(NULL, " \t\n\r", &save)) {
        if (token++ < 3) {
            continue;
        }
        if (strcmp(t, "]") == 0) {
            continue;
        }
        if (count >= CMVN_DIM) {
            break;
        }
        char* end = NULL;
        float v = strtof(t, &end);
        // A closing bracket written against the last number still ends it.
        bool tail_ok = *end == '\0' || (end[0] == ']' && end[1] == '\0');
        if (end == t || !tail_ok || !std::isfinite(v)) {
            break;
        }
        values[count++] = v;
    }
    return count;
}

// load_cmvn with its lines written to `out` (none when NULL).
static int cmvn_load_to(FILE* out, const char* path, float** shifts, float** scales)
{
    if (path == NULL || shifts == NULL || scales == NULL) {
        return -1;
    }
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    float* means = (float*)malloc(sizeof(float) * CMVN_DIM);
    float* vars = (float*)malloc(sizeof(float) * CMVN_DIM);
    if (means == NULL || vars == NULL) {
        free(means);
        free(vars);
        fclose(f);
        return -1;
    }
    int n_means = 0;
    int n_vars = 0;
    bool shift_open = false;
    bool scale_open = false;
    bool shift_done = false;
    bool scale_done = false;
    // Lines are read whole, however long, so that no number is cut in two.
    char* line = NULL;
    size_t cap = 0;
    while (getline(&line, &cap, f) != -1) {
        if (strstr(line, "<AddShift>") != NULL) {
            shift_open = true;
        } else if (strstr(line, "<Rescale>") != NULL) {
            scale_open = true;
        } else if (strstr(line, "<LearnRateCoef>") != NULL) {
            if (shift_open && !scale_open && !shift_done) {
                n_means = cmvn_parse_values(line, means);
                shift_open = false;
                shift_done = true;
            } else if (scale_open && !scale_done) {
                n_vars = cmvn_parse_values(line, vars);
                scale_open = false;
                scale_done = true;
            }
        }
    }
    free(line);
    fclose(f);

    if (n_means != CMVN_DIM || n_vars != CMVN_DIM) {
        if (out != NULL) {
            fprintf(out, "错误: CMVN参数数量不正确，期望400个，实际 means=%d, vars=%d\n", n_means, n_vars);
        }
        free(means);
        free(vars);
        return -1;
    }
    if (out != NULL) {
        fprintf(out, "成功加载CMVN参数: means=%d, vars=%d\n", n_means, n_vars);
    }
    *shifts = means;
    *scales = vars;
    return 0;
}

int load_cmvn(const char* path, float** shifts, float** scales)
{
    return cmvn_load_to(stdout, path, shifts, scales);
}

const char* fbank_cmvn_load_first_to(FILE* out, float** shifts, float** scales)
{
    for (const char* p : kCmvnPaths) {
        if (cmvn_load_to(out, p, shifts, scales) == 0) {
            if (out != NULL) {
                fprintf(out, "✅ 成功加载CMVN参数: %s\n", p);
            }
            return p;
        }
    }
    if (out != NULL) {
        fprintf(out, "警告: 无法加载CMVN参数，跳过归一化\n");
        fprintf(out, "尝试的路径:\n");
        for (const char* p : kCmvnPaths) {
            fprintf(out, "  - %s\n", p);
        }
    }
    return NULL;
}

const char* fbank_cmvn_load_first(float** shifts, float** scales)
{
    return fbank_cmvn_load_first_to(stdout, shifts, scales);
}

void fbank_cmvn_row(const float* x, float* y, int cols, const float* shifts, const float* scales)
{
    const int norm_cols = cols < CMVN_DIM ? cols : CMVN_DIM;
    // The sum is kept unrounded (double) before the product.
    for (int c = 0; c < norm_cols; ++c) {
        y[c] = (float)(((double)x[c] + (double)shifts[c]) * (double)scales[c]);
    }
    if (y != x) {
        for (int c = norm_cols; c < cols; ++c) {
            y[c] = x[c];
        }
    }
}

void fbank_cmvn_normalise(const feature_matrix_t* in, const float* shifts, const float* scales,
                          feature_matrix_t* out)
{
    const int cols = in->cols;
    fbank_stats_t stats;
    fbank_stats_begin(&stats);
    for (int r = 0; r < in->rows; ++r) {
        const float* x = in->data + (size_t)r * (size_t)cols;
        float* y = out->data + (size_t)r * (size_t)cols;
        fbank_cmvn_row(x, y, cols, shifts, scales);
        fbank_stats_add_row(&stats, y, cols);
    }
    fbank_stats_finish(&stats, out);
}

int apply_cmvn(const frontend_config_t* channel, const feature_matrix_t* input,
               feature_matrix_t* output)
{
    (void)channel;
    if (input == NULL || output == NULL || input->rows < 0 || input->cols < 0 ||
        (input->rows > 0 && input->cols > 0 && input->data == NULL)) {
        return -1;
    }
    float* shifts = NULL;
    float* scales = NULL;
    const bool loaded = fbank_cmvn_load_first(&shifts, &scales) != NULL;

    feature_matrix_t out = *output;
    if (fbank_matrix_alloc(&out, input->rows, input->cols) != 0) {
        free(shifts);
        free(scales);
        return -1;
    }
    if (out.data != NULL) {
        if (loaded) {
            fbank_cmvn_normalise(input, shifts, scales, &out);
        } else {
            memcpy(out.data, input->data, sizeof(float) * (size_t)input->rows * (size_t)input->cols);
            feature_matrix_update_stats(&out);
        }
    }
    free(shifts);
    free(scales);
    *output = out;
    return 0;
}
