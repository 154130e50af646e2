// The frontend test shared by vadprobe and the frontend test program.
#include "frontend_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "fail_line.h"
#include "frontend.h"
#include "row_text_file.h"
#include "side_file.h"

namespace {

const char* const kValidationFile = "c_frontend_validation.txt";
const char* const kFeatureFile = "c_frontend_output.txt";
// The feature file's values: "%.6f".
const int kFeatureFilePrecision = 6;
// The validation step's channel.
const frontend_config_t kValidationConfig = {16000, 400, 160, 80, 400, "hamming", 5, 1, 20.0f, 8000.0f, 1.0f, 1};

// A step's recording and whether the step frees it.
struct StepAudio {
    audio_data_t rec = {nullptr, 0, 0};
    bool owned = false;
};

int load_audio(frontend_share_t* share, const char* path, StepAudio* audio)
{
    return frontend_share_audio(share, path, &audio->rec, &audio->owned);
}

void free_audio(StepAudio* audio)
{
    if (audio->owned) {
        free_audio_data(&audio->rec);
    }
    audio->owned = false;
}

// preprocess_audio for a step. The shared recording is preprocessed once:
// later steps on it get the same shapes and statistics, and `scaled` then
// holds only the amplified samples' first values (all the steps print of
// them). The caller frees scaled->data when *scaled_owned.
int step_preprocess_audio(frontend_share_t* share, const StepAudio* audio, feature_matrix_t* raw,
                          feature_matrix_t* scaled, bool* scaled_owned)
{
    const bool shared = share != nullptr && !audio->owned && audio->rec.samples == share->audio.samples;
    if (shared && share->preprocessed) {
        *raw = share->raw;
        raw->data = audio->rec.samples;
        *scaled = share->scaled;
        scaled->data = share->scaled_first;
        *scaled_owned = false;
        return 0;
    }
    *scaled_owned = true;
    if (preprocess_audio(&audio->rec, raw, scaled) != 0) {
        return -1;
    }
    if (shared) {
        share->raw = *raw;
        share->raw.data = nullptr;
        share->scaled = *scaled;
        share->scaled.data = nullptr;
        const size_t n = audio->rec.num_samples < 5 ? static_cast<size_t>(audio->rec.num_samples) : 5;
        memcpy(share->scaled_first, scaled->data, n * sizeof(float));
        share->preprocessed = true;
    }
    return 0;
}

void print_config_lines(FILE* out, const frontend_config_t* c)
{
    fprintf(out, "  Sample rate: %d Hz\n", c->sample_rate);
    fprintf(out, "  Frame length: %d samples (%.1f ms)\n", c->frame_length,
            c->sample_rate != 0 ? c->frame_length * 1000.0 / c->sample_rate : 0.0);
    fprintf(out, "  Frame shift: %d samples (%.1f ms)\n", c->frame_shift,
            c->sample_rate != 0 ? c->frame_shift * 1000.0 / c->sample_rate : 0.0);
    fprintf(out, "  Mel filters: %d\n", c->n_mels);
    fprintf(out, "  FFT size: %d\n", c->n_fft);
    fprintf(out, "  Window: %s\n", c->window_type);
    fprintf(out, "  Frequency range: %.1f - %.1f Hz\n", c->low_freq, c->high_freq);
    fprintf(out, "  LFR: m=%d, n=%d\n", c->lfr_m, c->lfr_n);
}

void print_matrix(const char* name, const feature_matrix_t* m)
{
    if (m == nullptr) {
        printf("%s: NULL\n", name);
        return;
    }
    printf("%s:\n", name);
    printf("  Shape: [%d, %d]\n", m->rows, m->cols);
    printf("  Range: [%.6f, %.6f]\n", m->min, m->max);
    printf("  Mean: %.6f\n", m->mean);
    if (m->cols > 4 && m->rows > 0 && m->data != nullptr) {
        printf("  First 5 values: [");
        for (int i = 0; i < 5; ++i) {
            printf(i == 0 ? "%.6f" : ", %.6f", m->data[i]);
        }
        printf("]\n");
    }
}

// Closes a side file written through stdio: 0, or -1 after a line with the
// reason when a write or the close failed (a full disk shows at the close).
int close_side_file(FILE* f, const char* path)
{
    const bool bad = ferror(f) != 0;
    const int saved = errno;
    const bool close_failed = fclose(f) != 0;
    if (bad || close_failed) {
        app_fail_line("Error: Could not write %s: %s\n", path, strerror(bad && !close_failed ? saved : errno));
        return -1;
    }
    return 0;
}

// Opens the begun validation file with stdio, emptied ("w") or to append
// ("a"): its temporary file (or held descriptor) goes on from where the last
// part ended.
FILE* open_validation(const side_file_t* vf, bool append)
{
    const int fd = side_file_open_fd(vf, append ? O_APPEND : O_TRUNC);
    FILE* f = fd >= 0 ? fdopen(fd, append ? "a" : "w") : nullptr;
    if (f == nullptr && fd >= 0) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// The validation file is written through its side file and named by its own
// path in the lines.
int write_validation_header(const side_file_t* vf, const char* audio_path, const frontend_config_t* c)
{
    FILE* f = open_validation(vf, false);
    if (f == nullptr) {
        app_fail_line("Error: Could not open %s for writing: %s\n", vf->path, strerror(errno));
        return -1;
    }
    fprintf(f, "=== C Frontend Validation Results ===\n");
    fprintf(f, "Test file: %s\n", audio_path);
    fprintf(f, "Configuration:\n");
    print_config_lines(f, c);
    return close_side_file(f, vf->path);
}

int append_validation_section(const side_file_t* vf, const char* title, const feature_matrix_t* m)
{
    FILE* f = open_validation(vf, true);
    if (f == nullptr) {
        app_fail_line("Error: Could not open %s for writing: %s\n", vf->path, strerror(errno));
        return -1;
    }
    fprintf(f, "\n=== %s ===\n", title);
    fprintf(f, "Shape: [%d, %d]\n", m->rows, m->cols);
    fprintf(f, "Range: min=%.10f, max=%.10f, mean=%.10f\n", m->min, m->max, m->mean);
    if (m->rows >= 1 && m->cols > 4 && m->data != nullptr) {
        fprintf(f, "First 5 values: ");
        for (int i = 0; i < 5; ++i) {
            fprintf(f, i == 0 ? "%.10f" : ", %.10f", m->data[i]);
        }
        fprintf(f, "\n");
    }
    return close_side_file(f, vf->path);
}

int step_config(void)
{
    printf("=== 测试配置初始化 ===\n");
    frontend_config_t* config = frontend_config_init(nullptr);
    if (config == nullptr) {
        app_fail_line("Error: Failed to initialize default config\n");
        return -1;
    }
    printf("Default configuration:\n");
    print_config_lines(stdout, config);
    frontend_config_t* channel = frontend_channel_init(config);
    if (channel == nullptr) {
        app_fail_line("Error: Failed to initialize channel\n");
        frontend_config_free(config);
        return -1;
    }
    printf("Channel initialized successfully\n");
    frontend_channel_free(channel);
    frontend_config_free(config);
    return 0;
}

int step_preprocess(const char* audio_path, frontend_share_t* share)
{
    printf("\n=== 测试音频预处理 ===\n");
    StepAudio audio;
    if (load_audio(share, audio_path, &audio) != 0) {
        app_fail_line("Error: Failed to read audio file: %s\n", audio_path);
        return -1;
    }
    printf("Audio loaded: %d samples\n", audio.rec.num_samples);
    feature_matrix_t raw = {};
    feature_matrix_t scaled = {};
    bool scaled_owned = false;
    if (step_preprocess_audio(share, &audio, &raw, &scaled, &scaled_owned) != 0) {
        app_fail_line("Error: Audio preprocessing failed\n");
        free_audio(&audio);
        return -1;
    }
    print_matrix("Input waveform", &raw);
    print_matrix("Amplified waveform", &scaled);
    if (scaled_owned) {
        free(scaled.data);
    }
    free_audio(&audio);
    return 0;
}

int step_fbank(const char* audio_path, frontend_share_t* share)
{
    printf("\n=== 测试Fbank特征提取 ===\n");
    StepAudio audio;
    if (load_audio(share, audio_path, &audio) != 0) {
        app_fail_line("Error: Failed to read audio file: %s\n", audio_path);
        return -1;
    }
    frontend_config_t* channel = frontend_channel_init(nullptr);
    if (channel == nullptr) {
        app_fail_line("Error: Failed to initialize frontend channel\n");
        free_audio(&audio);
        return -1;
    }
    // Features of the shared recording stay with the share (the inference
    // step extracts the same ones); others are this step's own.
    fbank_options_t options = {};
    options.keep = share != nullptr && !audio.owned ? &share->fbank : nullptr;
    feature_matrix_t features = {};
    const int ret = extract_fbank_with(channel, &audio.rec, &features, &options);
    if (ret != 0) {
        app_fail_line("Error: Fbank extraction failed\n");
    } else {
        print_matrix("Fbank features (with LFR and CMVN)", &features);
    }
    if (options.keep == nullptr) {
        free(features.data);
    }
    frontend_channel_free(channel);
    free_audio(&audio);
    return ret;
}

// The feature file written a row at a time into its side file's temporary
// file, opened at the first row; finish puts it in place once whole. Its
// lines come at the end (finish), where writing the whole matrix at once
// would print them. The rows are formatted and written on worker threads
// while the caller goes on making the next ones; finish waits for the last
// byte. A file not finished whole (finish failed, or abandon) leaves what was
// at its path as it was.
struct FeatureFile {
    side_file_t side = {};
    row_text_file_t* rows = nullptr;
    bool opened = false;
};

// Begins the feature file at `path`: 0, or -1 after its lines.
int feature_file_begin(FeatureFile* ff, const char* path)
{
    if (path == nullptr) {
        app_fail_line("Error: Could not open file %s for writing full matrix.\n", "(null)");
        return -1;
    }
    if (side_file_begin(&ff->side, path) != 0) {
        app_fail_line("Error: Could not open file %s for writing full matrix.\n", path);
        return -1;
    }
    return 0;
}

void feature_file_open(FeatureFile* ff)
{
    ff->opened = true;
    ff->rows = row_text_file_open_fd(side_file_open_fd(&ff->side, O_TRUNC), kFeatureFilePrecision, ' ', 0);
}

void feature_file_row(FeatureFile* ff, const float* values, int cols)
{
    if (!ff->opened) {
        feature_file_open(ff);
    }
    if (values != nullptr) {
        row_text_file_row(ff->rows, values, static_cast<size_t>(cols));
    }
}

// Writes the last rows and puts the file in place: 0, or -1 after its lines
// (what was at the path stays).
int feature_file_finish(FeatureFile* ff)
{
    if (!ff->opened) {
        feature_file_open(ff);
    }
    const int rc = row_text_file_close(ff->rows);
    ff->rows = nullptr;
    if (rc == ROW_TEXT_FILE_OPEN_FAILED) {
        app_fail_line("Error: Could not open file %s for writing full matrix.\n", ff->side.path);
        side_file_abandon(&ff->side, false);
        return -1;
    }
    if (rc != ROW_TEXT_FILE_OK) {
        app_fail_line("Error: Could not write the full matrix to %s (not every byte reached the file: is the disk "
                      "full?).\n",
                      ff->side.path);
        side_file_abandon(&ff->side, false);
        return -1;
    }
    return side_file_commit(&ff->side);
}

// A feature file given up before it was whole (the extraction failed): its
// temporary file goes, what was at its path stays.
void feature_file_abandon(FeatureFile* ff)
{
    if (ff->opened) {
        row_text_file_close(ff->rows);
        ff->rows = nullptr;
    }
    side_file_abandon(&ff->side, true);
}

// The validation features as they are made: each row to the feature file,
// the first row's leading values kept for the validation file.
struct ValidationRows {
    FeatureFile file;
    float first[5] = {};
};

void validation_row(void* ctx, const float* values, int index, int cols)
{
    ValidationRows* v = static_cast<ValidationRows*>(ctx);
    if (index == 0) {
        memcpy(v->first, values, sizeof(float) * static_cast<size_t>(cols < 5 ? cols : 5));
    }
    feature_file_row(&v->file, values, cols);
}

int step_validation(const char* audio_path, frontend_share_t* share)
{
    printf("\n=== 验证与Python结果一致性 ===\n");
    StepAudio step_audio;
    if (load_audio(share, audio_path, &step_audio) != 0) {
        app_fail_line("Error: Failed to read audio file: %s\n", audio_path);
        return -1;
    }
    const audio_data_t* audio = &step_audio.rec;
    frontend_config_t* channel = frontend_channel_init(&kValidationConfig);
    if (channel == nullptr) {
        app_fail_line("Error: Failed to initialize frontend channel\n");
        free_audio(&step_audio);
        return -1;
    }
    // Both files are written under temporary names and put in place only
    // when whole: a run that fails leaves the files of an earlier run as they
    // were. A file that cannot be begun stops the step before the features
    // are made.
    side_file_t validation = {};
    ValidationRows rows;
    if (side_file_begin(&validation, kValidationFile) != 0) {
        frontend_channel_free(channel);
        free_audio(&step_audio);
        return -1;
    }
    if (feature_file_begin(&rows.file, kFeatureFile) != 0) {
        side_file_abandon(&validation, true);
        frontend_channel_free(channel);
        free_audio(&step_audio);
        return -1;
    }
    bool validation_written = write_validation_header(&validation, audio_path, channel) == 0;
    feature_matrix_t raw = {};
    feature_matrix_t scaled = {};
    feature_matrix_t features = {};
    bool scaled_owned = false;
    int ret = validation_written ? step_preprocess_audio(share, &step_audio, &raw, &scaled, &scaled_owned) : -1;
    if (!validation_written) {
        // Nothing of the step is made without the validation file.
    } else if (ret != 0) {
        app_fail_line("Error: Audio preprocessing failed\n");
    } else {
        validation_written = append_validation_section(&validation, "1. Input Waveform", &raw) == 0 &&
                             append_validation_section(&validation, "2. Amplified Waveform", &scaled) == 0;
        // Only the amplified waveform's shape and range are printed from here
        // on: its samples go back before the features are made.
        if (scaled_owned) {
            free(scaled.data);
        }
        scaled.data = nullptr;
        // The features go to the feature file row by row as they are made,
        // not held as a whole matrix; the file gets the same text.
        fbank_options_t options = {};
        options.row_fn = validation_row;
        options.row_ctx = &rows;
        ret = validation_written ? extract_fbank_with(channel, audio, &features, &options) : -1;
        if (validation_written && ret != 0) {
            app_fail_line("Error: Fbank extraction failed\n");
        }
    }
    if (ret == 0) {
        features.data = rows.first;  // the leading values the section shows
        validation_written = append_validation_section(&validation, "3. Final Output (Fbank+LFR+CMVN)", &features) == 0;
        features.data = nullptr;
        // A file the run promised and could not write fails the run; each
        // file written whole is put in place.
        if (validation_written) {
            ret = side_file_commit(&validation);
        } else {
            side_file_abandon(&validation, false);
            ret = -1;
        }
        if (feature_file_finish(&rows.file) != 0) {
            ret = -1;
        }
    } else {
        // The step failed before its files were whole: neither is put in
        // place (a line for the validation file when its writing failed).
        side_file_abandon(&validation, validation_written);
        feature_file_abandon(&rows.file);
    }
    if (ret == 0) {
        printf("Validation results:\n");
        printf("  Input audio: %d samples\n", audio->num_samples);
        printf("  Amplified: [%d, %d], range: [%.3f, %.3f]\n", scaled.rows, scaled.cols, scaled.min, scaled.max);
        printf("  Final features: [%d, %d], range: [%.6f, %.6f]\n", features.rows, features.cols, features.min,
               features.max);
        printf("\nResults saved to: c_frontend_validation.txt\n");
        printf("Please compare with python/ref_result/sa1_frontend_steps.json\n");
        // That reference file is not part of the project's tree: what a
        // clone can compare with instead.
        printf("  (not part of the project's tree: for testsrc/sa1.wav, vadprobe --debug-frontend compares the\n"
               "  frontend's input, amplified and output statistics with the reference values it holds; a\n"
               "  change of the frontend shows as a change of this file against an earlier run's copy)\n");
    }
    free(features.data);
    free(scaled.data);
    frontend_channel_free(channel);
    free_audio(&step_audio);
    return ret;
}

}  // namespace

int write_feature_matrix_file(const char* path, const feature_matrix_t* matrix)
{
    // Text as "%f" prints it, formatted and written by the feature file's workers.
    FeatureFile ff;
    if (feature_file_begin(&ff, path) != 0) {
        return -1;
    }
    feature_file_open(&ff);
    if (ff.rows != nullptr && matrix != nullptr && matrix->data != nullptr && matrix->rows > 0 && matrix->cols >= 0) {
        row_text_file_rows(ff.rows, matrix->data, static_cast<size_t>(matrix->rows), static_cast<size_t>(matrix->cols));
    }
    return feature_file_finish(&ff);
}

void frontend_test_console_off_files(void)
{
    app_console_off_output(kValidationFile);
    app_console_off_output(kFeatureFile);
}

int frontend_test_check_files(void)
{
    const int validation = side_file_check(kValidationFile);
    const int features = side_file_check(kFeatureFile);
    return validation == 0 && features == 0 ? 0 : -1;
}

int frontend_share_audio(frontend_share_t* share, const char* path, audio_data_t* audio, bool* owned)
{
    *owned = false;
    if (share != nullptr && share->audio_path != nullptr && path != nullptr &&
        strcmp(share->audio_path, path) == 0) {
        const int same = wav_file_matches(path, &share->audio);
        if (same < 0) {
            return -1;
        }
        if (same > 0) {
            *audio = share->audio;
            return 0;
        }
    }
    if (read_wav_file(path, audio) != 0) {
        return -1;
    }
    if (wav_check_finite(path, audio) != 0 || fbank_check_recording(path, audio, nullptr) != 0) {
        free_audio_data(audio);
        return -1;
    }
    if (share != nullptr && share->audio_path == nullptr) {
        share->audio_path = path;
        share->audio = *audio;
    } else {
        *owned = true;
    }
    return 0;
}

void frontend_share_free(frontend_share_t* share)
{
    if (share == nullptr) {
        return;
    }
    fbank_memo_free(&share->fbank);
    free_audio_data(&share->audio);
    share->audio = {nullptr, 0, 0};
    share->audio_path = nullptr;
    share->preprocessed = false;
}

int test_frontend(const char* audio_path)
{
    return test_frontend_shared(audio_path, nullptr);
}

int test_frontend_shared(const char* audio_path, frontend_share_t* share)
{
    if (audio_path == nullptr) {
        app_fail_line("Error: Audio path is NULL\n");
        return -1;
    }
    printf("=== Frontend Component Unified Test ===\n");
    printf("Audio file: %s\n", audio_path);
    if (step_config() != 0) {
        app_fail_line("Config initialization test failed\n");
        return -1;
    }
    if (step_preprocess(audio_path, share) != 0) {
        app_fail_line("Audio preprocessing test failed\n");
        return -1;
    }
    if (step_fbank(audio_path, share) != 0) {
        app_fail_line("Fbank extraction test failed\n");
        return -1;
    }
    if (step_validation(audio_path, share) != 0) {
        app_fail_line("Python validation test failed\n");
        return -1;
    }
    printf("\n=== All tests completed successfully ===\n");
    return 0;
}
