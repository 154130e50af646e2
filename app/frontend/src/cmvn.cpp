// Mean and variance normalisation with statistics from a text file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "fail_line.h"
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

// What a file of the search path held when it was not usable.
struct cmvn_attempt {
    bool opened;  // the file exists and opens
    int n_means;  // values read for the shifts and the scales
    int n_vars;
    char bad_value[512];  // with both counts right: the value no features give
};

// The first value outside the bounds of real statistics (fbank.h), or an
// empty text. A scale that is not positive comes first: it is what a file
// with its two sections swapped shows.
int cmvn_check_values(const float* shifts, const float* scales, char* why, size_t size)
{
    if (why != NULL && size > 0) {
        why[0] = '\0';
    }
    if (shifts == NULL || scales == NULL) {
        return -1;
    }
    const char* what = NULL;
    int column = -1;
    float value = 0.0f;
    for (int c = 0; c < CMVN_DIM && what == NULL; ++c) {
        if (!(scales[c] > 0.0f)) {
            what = "缩放值不是正数 (<Rescale> 是一除以标准差；<AddShift> 与 <Rescale> 两节是否颠倒?)";
        }
        column = c;
        value = scales[c];
    }
    for (int c = 0; c < CMVN_DIM && what == NULL; ++c) {
        column = c;
        if (scales[c] > CMVN_SCALE_MAX) {
            value = scales[c];
            what = "缩放值过大 (该列的标准差几乎为0：统计来自静音或恒定的信号)";
        } else if (scales[c] < CMVN_SCALE_MIN) {
            value = scales[c];
            what = "缩放值过小 (标准差大于任何特征范围的一半)";
        } else if (!(shifts[c] >= CMVN_SHIFT_MIN && shifts[c] <= CMVN_SHIFT_MAX)) {
            value = shifts[c];
            what = "平移值超出任何特征的范围";
        }
    }
    if (what == NULL) {
        return 0;
    }
    if (why != NULL && size > 0) {
        snprintf(why, size, "第%d列%s: %g (允许的范围: 缩放值 %g 至 %g, 平移值 %g 至 %g; 特征值在 %g 至 %g 之间)",
                 column + 1, what, (double)value, (double)CMVN_SCALE_MIN, (double)CMVN_SCALE_MAX,
                 (double)CMVN_SHIFT_MIN, (double)CMVN_SHIFT_MAX, (double)FBANK_FEATURE_FLOOR,
                 (double)FBANK_FEATURE_CEILING);
    }
    return -1;
}

// load_cmvn with its lines written to `out` (none when NULL); `attempt`, when
// given, says whether the file opened and how many values it held.
static int cmvn_load_to(FILE* out, const char* path, float** shifts, float** scales, cmvn_attempt* attempt)
{
    if (attempt != NULL) {
        *attempt = {false, 0, 0, ""};
    }
    if (path == NULL || shifts == NULL || scales == NULL) {
        return -1;
    }
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    if (attempt != NULL) {
        attempt->opened = true;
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

    if (attempt != NULL) {
        attempt->n_means = n_means;
        attempt->n_vars = n_vars;
    }
    if (n_means != CMVN_DIM || n_vars != CMVN_DIM) {
        if (out != NULL) {
            fprintf(out, "错误: CMVN参数数量不正确，期望400个，实际 means=%d, vars=%d\n", n_means, n_vars);
        }
        free(means);
        free(vars);
        return -1;
    }
    // The counts are right: the values must be statistics of real features.
    char why[sizeof(attempt->bad_value)];
    if (cmvn_check_values(means, vars, why, sizeof(why)) != 0) {
        if (out != NULL) {
            fprintf(out, "错误: CMVN统计文件 %s 中的值不可能来自真实特征: %s\n", path, why);
        }
        if (attempt != NULL) {
            memcpy(attempt->bad_value, why, sizeof(why));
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

const char* fbank_cmvn_search_path(int i)
{
    const int n = static_cast<int>(sizeof(kCmvnPaths) / sizeof(kCmvnPaths[0]));
    return i >= 0 && i < n ? kCmvnPaths[i] : NULL;
}

int load_cmvn(const char* path, float** shifts, float** scales)
{
    return cmvn_load_to(stdout, path, shifts, scales, NULL);
}

const char* fbank_cmvn_load_first_to(FILE* out, float** shifts, float** scales)
{
    cmvn_attempt first_bad = {false, 0, 0, ""};
    const char* bad_path = NULL;
    struct stat tried[sizeof(kCmvnPaths) / sizeof(kCmvnPaths[0])];
    size_t n_tried = 0;
    for (const char* p : kCmvnPaths) {
        // "models/am.mvn" and "./models/am.mvn" name one file: a file already
        // found unusable is not read (nor reported) a second time.
        struct stat st;
        if (stat(p, &st) == 0) {
            bool seen = false;
            for (size_t i = 0; i < n_tried && !seen; ++i) {
                seen = tried[i].st_dev == st.st_dev && tried[i].st_ino == st.st_ino;
            }
            if (seen) {
                continue;
            }
            tried[n_tried++] = st;
        }
        cmvn_attempt attempt;
        if (cmvn_load_to(out, p, shifts, scales, &attempt) == 0) {
            if (out != NULL) {
                fprintf(out, "✅ 成功加载CMVN参数: %s\n", p);
            }
            return p;
        }
        if (attempt.opened && bad_path == NULL) {
            bad_path = p;
            first_bad = attempt;
        }
    }
    // Without its statistics the network's input would be wrong: one line
    // that names the file (on standard error too), and the caller fails.
    if (bad_path != NULL && first_bad.bad_value[0] != '\0') {
        app_fail_line_to(out, "错误: CMVN统计文件 %s 无效 (%s)，无法归一化特征\n", bad_path, first_bad.bad_value);
    } else if (bad_path != NULL) {
        app_fail_line_to(out,
                         "错误: CMVN统计文件 %s 无效 (需要<AddShift>和<Rescale>各400个值，实际 means=%d, vars=%d)，"
                         "无法归一化特征\n",
                         bad_path, first_bad.n_means, first_bad.n_vars);
    } else {
        char cwd[4096];
        const char* where = getcwd(cwd, sizeof(cwd)) != NULL ? cwd : "?";
        app_fail_line_to(out,
                         "错误: 找不到CMVN统计文件 models/am.mvn (在工作目录 %s 下查找了 %s、%s、%s)，无法归一化特征\n",
                         where, kCmvnPaths[0], kCmvnPaths[1], kCmvnPaths[2]);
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
    if (fbank_cmvn_load_first(&shifts, &scales) == NULL) {
        return -1;
    }

    feature_matrix_t out = *output;
    if (fbank_matrix_alloc(&out, input->rows, input->cols) != 0) {
        free(shifts);
        free(scales);
        return -1;
    }
    if (out.data != NULL) {
        fbank_cmvn_normalise(input, shifts, scales, &out);
    }
    free(shifts);
    free(scales);
    *output = out;
    return 0;
}
