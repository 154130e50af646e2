// The filterbank pipeline on a whole recording.
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail_line.h"
#include "fbank_internal.h"

// Frames are windowed and transformed in blocks of this many, so that the
// frame and spectrum buffers stay in cache; the FFT plan and the mel bank are
// made once per call and serve every block.
#define FBANK_BLOCK_FRAMES 64

// Refuses configurations the pipeline cannot run: the window divides by
// frame_length - 1, frames are cut with frame_shift, the FFT holds a frame.
static int fbank_check_channel(const frontend_config_t* c)
{
    const char* why = NULL;
    if (c->sample_rate <= 0) {
        why = "sample_rate must be positive";
    } else if (c->frame_length < 2) {
        why = "frame_length must be at least 2";
    } else if (c->frame_shift <= 0) {
        why = "frame_shift must be positive";
    } else if (c->n_fft < c->frame_length) {
        why = "n_fft must be at least frame_length";
    } else if (c->n_mels <= 0) {
        why = "n_mels must be positive";
    } else if (c->lfr_m <= 0 || c->lfr_n <= 0) {
        why = "lfr_m and lfr_n must be positive";
    } else if ((int64_t)c->lfr_m * c->n_mels > INT32_MAX) {
        why = "lfr_m x n_mels is too large";
    }
    if (why != NULL) {
        printf("Error: Invalid frontend configuration: %s\n", why);
        return -1;
    }
    return 0;
}

// What one thread needs to make log-mel rows: the buffers of a block of
// frames, its own FFT plan and the mel bank.
struct fbank_rows_ctx {
    const frontend_config_t* channel;
    const audio_data_t* audio;
    int frames;  // analysis frames of the recording
    int rows;    // low-frame-rate rows
    int block;   // frames per block
    fbank_fft_t fft;
    fbank_melbank_t mb;
    float* window;
    float* framed;
    float* power;
    float* bank;
    float* mel;
};

static void fbank_rows_ctx_free(fbank_rows_ctx* c)
{
    fbank_melbank_free(&c->mb);
    fbank_fft_free(&c->fft);
    free(c->window);
    free(c->framed);
    free(c->power);
    free(c->bank);
    free(c->mel);
    c->window = c->framed = c->power = c->bank = c->mel = NULL;
}

// Sets up the buffers for rows of `channel` over `audio` (frames and rows
// already counted). 0, or -1 with nothing held.
static int fbank_rows_ctx_init(fbank_rows_ctx* c, const frontend_config_t* channel, const audio_data_t* audio,
                               int frames, int rows)
{
    const int L = channel->frame_length;
    const int n_fft = channel->n_fft;
    const int n_mels = channel->n_mels;
    const int bins = n_fft / 2;
    const float high = channel->high_freq > 0.0f ? channel->high_freq
                                                 : (float)channel->sample_rate * 0.5f;
    memset(c, 0, sizeof(*c));
    c->channel = channel;
    c->audio = audio;
    c->frames = frames;
    c->rows = rows;
    c->block = frames < FBANK_BLOCK_FRAMES ? frames : FBANK_BLOCK_FRAMES;
    // Mel frames still needed by rows not yet made: at most lfr_m - 1 from
    // earlier blocks, then the current block.
    const size_t mel_frames = (size_t)(channel->lfr_m - 1) + (size_t)c->block;
    c->window = (float*)malloc(sizeof(float) * (size_t)L);
    c->framed = (float*)malloc(sizeof(float) * (size_t)c->block * (size_t)L);
    c->power = (float*)malloc(sizeof(float) * (size_t)c->block * (size_t)bins);
    c->bank = (float*)malloc(sizeof(float) * (size_t)n_mels * (size_t)bins);
    c->mel = (float*)malloc(sizeof(float) * mel_frames * (size_t)n_mels);
    if (c->window == NULL || c->framed == NULL || c->power == NULL || c->bank == NULL || c->mel == NULL ||
        fbank_fft_init(&c->fft, n_fft) != 0) {
        fbank_rows_ctx_free(c);
        return -1;
    }
    create_tricurvebank(n_mels, n_fft, channel->sample_rate, channel->low_freq, high, c->bank);
    if (fbank_melbank_init(&c->mb, c->bank, n_mels, n_fft) != 0) {
        fbank_rows_ctx_free(c);
        return -1;
    }
    fbank_hamming_window(c->window, L);
    return 0;
}

// Rows first_row .. end_row - 1 (row i holds frames i x lfr_n .. i x lfr_n +
// lfr_m - 1, the last frame repeated past the end), each made as soon as its
// frames are computed, from the frames those rows use. A frame's values do
// not depend on which other frames share its block, so any range of rows
// comes out as it does within the whole run.
template <typename Sink>
static void fbank_rows_range(fbank_rows_ctx* c, int first_row, int end_row, Sink& sink)
{
    const frontend_config_t* channel = c->channel;
    const int L = channel->frame_length;
    const int shift = channel->frame_shift;
    const int n_mels = channel->n_mels;
    const int lfr_m = channel->lfr_m;
    const int lfr_n = channel->lfr_n;
    const int num_samples = c->audio->num_samples;
    const int frames = c->frames;
    const int keep = lfr_m - 1;
    const size_t frame_bytes = sizeof(float) * (size_t)n_mels;
    if (first_row >= end_row) {
        return;
    }
    // The frames the range uses.
    const int64_t f_first = (int64_t)first_row * lfr_n;
    const int64_t f_last_row = (int64_t)(end_row - 1) * lfr_n + lfr_m - 1;
    const int f_end = (int)(f_last_row < frames - 1 ? f_last_row + 1 : frames);
    float* const framed = c->framed;
    float* const mel = c->mel;
    int mel_first = (int)(f_first < frames - 1 ? f_first : frames - 1);  // frame index of mel[0]
    int mel_count = 0;                                                  // frames held
    int next_row = first_row;
    for (int b0 = mel_first; b0 < f_end; b0 += c->block) {
        const int nb = f_end - b0 < c->block ? f_end - b0 : c->block;
        for (int i = 0; i < nb; ++i) {
            float* x = framed + (size_t)i * (size_t)L;
            const int64_t start = (int64_t)(b0 + i) * shift;
            // Scaled samples, zeros past the end of the recording.
            const int64_t avail = (int64_t)num_samples - start;
            const int have = avail < 0 ? 0 : (avail < L ? (int)avail : L);
            const float* s = c->audio->samples + start;
            for (int j = 0; j < have; ++j) {
                x[j] = s[j] * 32768.0f;
            }
            for (int j = have; j < L; ++j) {
                x[j] = 0.0f;
            }
        }
        fbank_remove_dc_and_preemphasise_frames(framed, nb, L);
        for (int i = 0; i < nb; ++i) {
            float* x = framed + (size_t)i * (size_t)L;
            for (int j = 0; j < L; ++j) {
                x[j] *= c->window[j];
            }
        }
        fbank_fft_power(&c->fft, framed, nb, L, c->power);
        fbank_melbank_apply(&c->mb, c->power, nb, mel + (size_t)mel_count * (size_t)n_mels);
        mel_count += nb;
        // Rows whose frames are all computed (positions past the last frame
        // repeat it).
        const int computed = b0 + nb;
        while (next_row < end_row) {
            const int64_t first = (int64_t)next_row * lfr_n;
            const int64_t last = first + lfr_m - 1 < frames - 1 ? first + lfr_m - 1 : frames - 1;
            if (last >= computed) {
                break;
            }
            float* row = sink.row(next_row);
            for (int k = 0; k < lfr_m; ++k) {
                const int64_t t = first + k < frames - 1 ? first + k : frames - 1;
                memcpy(row + (size_t)k * (size_t)n_mels, mel + (size_t)(t - mel_first) * (size_t)n_mels,
                       frame_bytes);
            }
            sink.done(next_row, row);
            ++next_row;
        }
        // Keep the frames the next rows can still need.
        const int64_t need = (int64_t)next_row * lfr_n;
        const int from = (int)(need > computed - keep ? need : computed - keep);
        const int drop = from > mel_first ? (from < computed ? from : computed) - mel_first : 0;
        if (drop > 0) {
            mel_count -= drop;
            memmove(mel, mel + (size_t)drop * (size_t)n_mels, (size_t)mel_count * frame_bytes);
            mel_first += drop;
        }
    }
}

// The frame and row counts of a recording, or -1 (with its line) when it
// holds too few samples for one frame.
static int fbank_count_rows(const frontend_config_t* channel, const audio_data_t* audio, int* frames, int* rows)
{
    const int L = channel->frame_length;
    // Frames with snipped edges; the division truncates toward zero, so a
    // recording a little shorter than one frame still gives one zero-padded frame.
    *frames = (audio->num_samples - L) / channel->frame_shift + 1;
    if (*frames <= 0) {
        printf("Error: The audio holds %d samples, too few for one analysis frame of %d samples\n",
               audio->num_samples, L);
        return -1;
    }
    *rows = (int)(((int64_t)*frames + channel->lfr_n - 1) / channel->lfr_n);
    return 0;
}

// Log-mel energies of every frame of the recording as low-frame-rate rows,
// made in order as soon as their frames are computed. The sink gives the
// memory of each row (float* row(i)), then hears it is complete
// (done(i, row)); begin(rows, cols) comes once every buffer is set up,
// before the first row, and may refuse (-1).
template <typename Sink>
static int fbank_log_mel_rows(const frontend_config_t* channel, const audio_data_t* audio, Sink& sink)
{
    int frames = 0;
    int rows = 0;
    if (fbank_count_rows(channel, audio, &frames, &rows) != 0) {
        return -1;
    }
    fbank_rows_ctx c;
    if (fbank_rows_ctx_init(&c, channel, audio, frames, rows) != 0) {
        return -1;
    }
    if (sink.begin(rows, channel->lfr_m * channel->n_mels) != 0) {
        fbank_rows_ctx_free(&c);
        return -1;
    }
    fbank_rows_range(&c, 0, rows, sink);
    fbank_rows_ctx_free(&c);
    return 0;
}

// Rows into one new matrix, each normalised as soon as it is stacked when
// there are CMVN statistics, its figures gathered when there is a `stats`
// (the rows must come in order then), or its own figures kept in
// `figures[row]` for a later merge.
struct fbank_matrix_sink {
    feature_matrix_t out;
    const float* shifts;
    const float* scales;
    fbank_stats_t* stats;
    fbank_row_figures_t* figures;
    int begin(int rows, int cols) { return fbank_matrix_alloc(&out, rows, cols); }
    float* row(int i) { return out.data + (size_t)i * (size_t)out.cols; }
    void done(int i, float* values)
    {
        if (shifts != NULL) {
            fbank_cmvn_row(values, values, out.cols, shifts, scales);
        }
        if (stats != NULL) {
            fbank_stats_add_row(stats, values, out.cols);
        } else if (figures != NULL && out.cols > 0) {
            fbank_stats_row_figures(values, out.cols, &figures[i]);
        }
    }
};

// Recordings of at least this many rows are stacked by several threads, at
// most FBANK_MAX_PARTS and no more than the processors the process may run
// on (but two at least), each with at least FBANK_MIN_PART_ROWS rows.
#define FBANK_SPLIT_MIN_ROWS 512
#define FBANK_MIN_PART_ROWS 256
#define FBANK_MAX_PARTS 4

// The later rows of a split recording, made on a thread of their own.
struct fbank_rows_job {
    fbank_rows_ctx* ctx;
    int first_row;
    int end_row;
    fbank_matrix_sink* sink;
};

static void* fbank_rows_job_main(void* arg)
{
    fbank_rows_job* job = (fbank_rows_job*)arg;
    fbank_rows_range(job->ctx, job->first_row, job->end_row, *job->sink);
    return NULL;
}

// How many parts a recording of `rows` rows is made in.
static int fbank_part_count(int rows)
{
    if (rows < FBANK_SPLIT_MIN_ROWS) {
        return 1;
    }
    int cpus = FBANK_MAX_PARTS;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        cpus = CPU_COUNT(&allowed);
    }
    int parts = cpus < FBANK_MAX_PARTS ? cpus : FBANK_MAX_PARTS;
    if (parts > rows / FBANK_MIN_PART_ROWS) {
        parts = rows / FBANK_MIN_PART_ROWS;
    }
    return parts < 2 ? 2 : parts;
}

// Log-mel energies of every frame of the recording, stacked into `output`
// (the rows fbank_lfr_stack makes from the whole log-mel matrix, without that
// matrix), each row normalised with `shifts`/`scales` when given. A long
// recording's rows are made in consecutive parts at once, each on a thread
// with its own buffers (all run the one FFT plan of the length, which is
// thread-safe); every row is the same as one thread makes it. With `stats`,
// the rows' figures are gathered in order (the later parts' rows form their
// own figures as they are made, merged in order once every part is done).
static int fbank_log_mel_stacked(const frontend_config_t* channel, const audio_data_t* audio,
                                 feature_matrix_t* output, const float* shifts, const float* scales,
                                 fbank_stats_t* stats)
{
    int frames = 0;
    int rows = 0;
    if (fbank_count_rows(channel, audio, &frames, &rows) != 0) {
        return -1;
    }
    fbank_rows_ctx ctx[FBANK_MAX_PARTS];
    if (fbank_rows_ctx_init(&ctx[0], channel, audio, frames, rows) != 0) {
        return -1;
    }
    // Fewer parts when the buffers of one more cannot be had.
    int parts = fbank_part_count(rows);
    for (int p = 1; p < parts; ++p) {
        if (fbank_rows_ctx_init(&ctx[p], channel, audio, frames, rows) != 0) {
            parts = p;
        }
    }
    fbank_matrix_sink sink = {*output, shifts, scales, stats, NULL};
    // The later parts' rows keep their own figures, merged in row order once
    // every part is done (or formed then, when there is no room for them).
    fbank_row_figures_t* figures = NULL;
    if (stats != NULL && parts > 1) {
        figures = (fbank_row_figures_t*)malloc(sizeof(fbank_row_figures_t) * (size_t)rows);
    }
    if (sink.begin(rows, channel->lfr_m * channel->n_mels) != 0) {
        for (int p = 0; p < parts; ++p) {
            fbank_rows_ctx_free(&ctx[p]);
        }
        free(figures);
        return -1;
    }
    fbank_matrix_sink later = sink;
    later.stats = NULL;
    later.figures = figures;
    fbank_rows_job jobs[FBANK_MAX_PARTS];
    pthread_t threads[FBANK_MAX_PARTS];
    bool threaded[FBANK_MAX_PARTS] = {};
    for (int p = 1; p < parts; ++p) {
        jobs[p] = {&ctx[p], (int)((int64_t)rows * p / parts), (int)((int64_t)rows * (p + 1) / parts), &later};
        threaded[p] = pthread_create(&threads[p], NULL, fbank_rows_job_main, &jobs[p]) == 0;
    }
    const int first_end = parts > 1 ? jobs[1].first_row : rows;
    fbank_rows_range(&ctx[0], 0, first_end, sink);
    for (int p = 1; p < parts; ++p) {
        if (threaded[p]) {
            pthread_join(threads[p], NULL);
        } else {
            fbank_rows_range(&ctx[p], jobs[p].first_row, jobs[p].end_row, later);
        }
    }
    for (int r = first_end; stats != NULL && r < rows; ++r) {
        if (figures != NULL && sink.out.cols > 0) {
            fbank_stats_add_figures(stats, &figures[r], sink.row(r), sink.out.cols);
        } else {
            fbank_stats_add_row(stats, sink.row(r), sink.out.cols);
        }
    }
    free(figures);
    for (int p = 0; p < parts; ++p) {
        fbank_rows_ctx_free(&ctx[p]);
    }
    *output = sink.out;
    return 0;
}

// Checks the arguments, the configuration and the recording's rate.
static int fbank_check_inputs(const frontend_config_t* channel, const audio_data_t* audio,
                              const feature_matrix_t* output)
{
    if (channel == NULL || audio == NULL || audio->samples == NULL || output == NULL) {
        return -1;
    }
    if (fbank_check_channel(channel) != 0) {
        return -1;
    }
    // A recording of another rate would be analysed with the wrong bin
    // frequencies and frame durations.
    if (audio->sample_rate != 0 && audio->sample_rate != channel->sample_rate) {
        app_fail_line("Error: Audio sample rate %d Hz does not match the configured %d Hz\n", audio->sample_rate,
                      channel->sample_rate);
        app_fail_line("Error: resample the recording to %d Hz mono, e.g. sox IN -r %d -c 1 OUT.wav\n",
                      channel->sample_rate, channel->sample_rate);
        return -1;
    }
    return 0;
}

int fbank_check_recording(const char* path, const audio_data_t* audio, const frontend_config_t* channel)
{
    frontend_config_t* defaults = NULL;
    if (channel == NULL) {
        defaults = frontend_config_init(NULL);
        if (defaults == NULL) {
            app_fail_line("Error: Out of memory for the frontend configuration\n");
            return -1;
        }
        channel = defaults;
    }
    const char* name = path != NULL ? path : "(recording)";
    int rc = 0;
    if (audio == NULL || audio->samples == NULL) {
        rc = -1;
    } else if (audio->sample_rate != 0 && audio->sample_rate != channel->sample_rate) {
        app_fail_line("Error: %s: audio sample rate %d Hz does not match the configured %d Hz\n", name,
                      audio->sample_rate, channel->sample_rate);
        app_fail_line("Error: resample the recording to %d Hz mono, e.g. sox IN -r %d -c 1 OUT.wav\n",
                      channel->sample_rate, channel->sample_rate);
        rc = -1;
    } else if (audio->num_samples < channel->frame_length) {
        const double rate = channel->sample_rate > 0 ? channel->sample_rate : 16000.0;
        app_fail_line("Error: %s is too short: %d samples (%.1f ms); the frontend needs at least one whole analysis "
                      "frame of %d samples (%.1f ms)\n",
                      name, audio->num_samples, audio->num_samples * 1000.0 / rate, channel->frame_length,
                      channel->frame_length * 1000.0 / rate);
        rc = -1;
    }
    frontend_config_free(defaults);
    return rc;
}

// The stacked log-mel rows without CMVN (the rows the statistics are
// computed from), with their figures.
static int fbank_extract_lfr(const frontend_config_t* channel, const audio_data_t* audio,
                             feature_matrix_t* output)
{
    feature_matrix_t lfr = *output;
    if (fbank_log_mel_stacked(channel, audio, &lfr, NULL, NULL, NULL) != 0) {
        return -1;
    }
    feature_matrix_update_stats(&lfr);
    *output = lfr;
    return 0;
}

// The stacked rows, each normalised with `shifts`/`scales` as it is made
// (when given), with the figures of the finished rows.
static int fbank_normalised(const frontend_config_t* channel, const audio_data_t* audio,
                            feature_matrix_t* output, const float* shifts, const float* scales)
{
    feature_matrix_t features = *output;
    fbank_stats_t stats;
    fbank_stats_begin(&stats);
    if (fbank_log_mel_stacked(channel, audio, &features, shifts, scales, &stats) != 0) {
        return -1;
    }
    fbank_stats_finish(&stats, &features);
    *output = features;
    return 0;
}

// The whole pipeline (inputs already checked); the CMVN statistics it used
// (NULL when none was found) go to `used_shifts`/`used_scales` when given,
// else they are freed.
static int fbank_extract(const frontend_config_t* channel, const audio_data_t* audio,
                         feature_matrix_t* output, float** used_shifts, float** used_scales)
{
    int frames = 0;
    int rows = 0;
    if (fbank_count_rows(channel, audio, &frames, &rows) != 0) {
        return -1;
    }
    // The statistics are loaded before the rows are made, so that each row is
    // normalised while it is still in cache; their lines are shown where the
    // statistics used to be loaded, once the rows are made (a failure before
    // shows none).
    char* lines = NULL;
    size_t lines_len = 0;
    FILE* text = open_memstream(&lines, &lines_len);
    float* shifts = NULL;
    float* scales = NULL;
    const bool loaded = fbank_cmvn_load_first_to(text != NULL ? text : stdout, &shifts, &scales) != NULL;
    if (text != NULL) {
        fclose(text);
    }
    if (!loaded) {
        // No usable statistics: the rows would not be what the network
        // expects. The lines (the error among them) are shown now.
        if (lines != NULL) {
            fwrite(lines, 1, lines_len, stdout);
        }
        free(lines);
        return -1;
    }
    feature_matrix_t features = *output;
    const int rc = fbank_normalised(channel, audio, &features, shifts, scales);
    if (rc == 0 && lines != NULL) {
        fwrite(lines, 1, lines_len, stdout);
    }
    free(lines);
    if (rc != 0) {
        free(shifts);
        free(scales);
        return -1;
    }
    if (used_shifts != NULL && used_scales != NULL) {
        *used_shifts = shifts;
        *used_scales = scales;
    } else {
        free(shifts);
        free(scales);
    }
    *output = features;
    return 0;
}

// Rows normalised one by one and handed on, statistics kept as they pass.
struct fbank_stream_sink {
    const float* shifts;
    const float* scales;
    fbank_row_fn fn;
    void* ctx;
    float* buf;
    int cols;
    fbank_stats_t stats;
    int begin(int rows, int cols_)
    {
        (void)rows;
        cols = cols_;
        buf = (float*)malloc(sizeof(float) * (size_t)cols);
        if (buf == NULL) {
            return -1;
        }
        // The statistics are loaded where extract_fbank loads them: once the
        // rows can be made.
        float* sh = NULL;
        float* sc = NULL;
        if (fbank_cmvn_load_first(&sh, &sc) == NULL) {
            return -1;
        }
        shifts = sh;
        scales = sc;
        fbank_stats_begin(&stats);
        return 0;
    }
    float* row(int) { return buf; }
    void done(int i, float* values)
    {
        if (shifts != NULL) {
            fbank_cmvn_row(values, values, cols, shifts, scales);
        }
        fbank_stats_add_row(&stats, values, cols);
        fn(ctx, values, i, cols);
    }
};

// The rows handed on one by one; `info` receives the shape and figures.
static int fbank_extract_rows(const frontend_config_t* channel, const audio_data_t* audio,
                              feature_matrix_t* info, fbank_row_fn fn, void* ctx)
{
    fbank_stream_sink sink = {NULL, NULL, fn, ctx, NULL, 0, {}};
    const int rc = fbank_log_mel_rows(channel, audio, sink);
    if (rc == 0) {
        feature_matrix_t out = *info;
        out.data = NULL;
        out.rows = (int32_t)(((int64_t)((audio->num_samples - channel->frame_length) / channel->frame_shift + 1) +
                              channel->lfr_n - 1) / channel->lfr_n);
        out.cols = sink.cols;
        fbank_stats_finish(&sink.stats, &out);
        *info = out;
    }
    free(sink.buf);
    free((void*)sink.shifts);
    free((void*)sink.scales);
    return rc;
}

void fbank_memo_free(fbank_memo_t* memo)
{
    if (memo == NULL) {
        return;
    }
    free(memo->features.data);
    free(memo->shifts);
    free(memo->scales);
    memset(memo, 0, sizeof(*memo));
}

// The whole pipeline with its result kept in `memo` (freeing what it held):
// `output` and the memo then share one matrix, which the memo owns.
static int fbank_extract_kept(const frontend_config_t* channel, const audio_data_t* audio,
                              feature_matrix_t* output, fbank_memo_t* memo)
{
    fbank_memo_free(memo);
    feature_matrix_t features = *output;
    float* shifts = NULL;
    float* scales = NULL;
    if (fbank_extract(channel, audio, &features, &shifts, &scales) != 0) {
        return -1;
    }
    memo->channel = *channel;
    memo->samples = audio->samples;
    memo->num_samples = audio->num_samples;
    memo->sample_rate = audio->sample_rate;
    memo->shifts = shifts;
    memo->scales = scales;
    memo->features = features;
    *output = features;
    return 0;
}

// Whether the statistics loaded now are those the kept features were made with.
static bool fbank_memo_same_cmvn(const fbank_memo_t* memo, const float* shifts, const float* scales)
{
    if (shifts == NULL || memo->shifts == NULL) {
        return shifts == NULL && memo->shifts == NULL;
    }
    const size_t bytes = sizeof(float) * CMVN_DIM;
    return memcmp(shifts, memo->shifts, bytes) == 0 && memcmp(scales, memo->scales, bytes) == 0;
}

// The whole pipeline, taking the features `memo` keeps when they were made
// from these samples with this channel and the statistics loaded now are the
// ones applied then.
static int fbank_extract_reuse(const frontend_config_t* channel, const audio_data_t* audio,
                               feature_matrix_t* output, fbank_memo_t* memo)
{
    if (memo->features.data == NULL || memcmp(&memo->channel, channel, sizeof(*channel)) != 0 ||
        memo->samples != audio->samples || memo->num_samples != audio->num_samples ||
        memo->sample_rate != audio->sample_rate) {
        return fbank_extract(channel, audio, output, NULL, NULL);
    }
    // The kept features came from these samples and this channel, so the
    // stacked rows would be the same: only the CMVN statistics are loaded
    // again (with their lines), and the kept matrix serves when they match.
    float* shifts = NULL;
    float* scales = NULL;
    if (fbank_cmvn_load_first(&shifts, &scales) == NULL) {
        return -1;
    }
    if (fbank_memo_same_cmvn(memo, shifts, scales)) {
        free(shifts);
        free(scales);
        *output = memo->features;
        memo->features.data = NULL;
        fbank_memo_free(memo);
        return 0;
    }
    const int rc = fbank_normalised(channel, audio, output, shifts, scales);
    free(shifts);
    free(scales);
    return rc;
}

int extract_fbank(const frontend_config_t* channel, const audio_data_t* audio,
                  feature_matrix_t* output)
{
    return extract_fbank_with(channel, audio, output, NULL);
}

int extract_fbank_with(const frontend_config_t* channel, const audio_data_t* audio,
                       feature_matrix_t* output, const fbank_options_t* options)
{
    const fbank_options_t none = {false, NULL, NULL, NULL, NULL};
    const fbank_options_t* o = options != NULL ? options : &none;
    // One way of delivering the result at a time.
    const int ways = (o->skip_cmvn ? 1 : 0) + (o->keep != NULL ? 1 : 0) + (o->reuse != NULL ? 1 : 0) +
                     (o->row_fn != NULL ? 1 : 0);
    if (ways > 1) {
        printf("Error: The filterbank options ask for more than one of: no CMVN, keep, reuse, rows one by one\n");
        return -1;
    }
    if (o->row_fn == NULL && o->row_ctx != NULL) {
        printf("Error: The filterbank options give a row context without a row function\n");
        return -1;
    }
    if (fbank_check_inputs(channel, audio, output) != 0) {
        return -1;
    }
    if (o->skip_cmvn) {
        return fbank_extract_lfr(channel, audio, output);
    }
    if (o->keep != NULL) {
        return fbank_extract_kept(channel, audio, output, o->keep);
    }
    if (o->reuse != NULL) {
        return fbank_extract_reuse(channel, audio, output, o->reuse);
    }
    if (o->row_fn != NULL) {
        return fbank_extract_rows(channel, audio, output, o->row_fn, o->row_ctx);
    }
    return fbank_extract(channel, audio, output, NULL, NULL);
}
