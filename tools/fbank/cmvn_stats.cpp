// cmvn_stats OUT.mvn WAV...: computes the CMVN statistics of the frontend's
// stacked log-mel features over the given recordings (shift = minus the mean,
// scale = one over the standard deviation of each of the 400 columns) and
// writes them in the statistics file format the frontend loads. Recordings
// that cannot give statistics of speech are refused and nothing is written:
// together shorter than CMVN_STATS_MIN_SECONDS, together so quiet that their
// loudest tenth of frames stays below CMVN_STATS_MIN_LEVEL_DB (near silence),
// recordings over which a column does not vary, and one recording that holds
// no analysis frame. An output that is one of the recordings is refused
// before anything is read. "--help" or "-h" prints the usage; another
// argument that reads as an option is refused (status 2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "console.h"
#include "fail_line.h"
#include "frontend.h"
#include "program_options.h"
#include "side_file.h"

namespace {

// The recordings hold at least a second of sound together: the statistics of
// fewer frames describe a syllable or two, not a voice.
const double CMVN_STATS_MIN_SECONDS = 1.0;
// The loudness of the recordings: the level (RMS, in dB below full scale) of
// their 25 ms frames after their mean is taken away, as the frontend frames
// and centres them, at the 90th percentile, the loudest tenth. A recording
// of speech is loudest while it talks (the bundled one at -38.8 dBFS); one
// of near silence (samples of a few steps of a 16-bit file) stays some 90 dB
// down. At -60 dBFS and below the
// features are those of the recordings' noise floor, not of a voice.
const double CMVN_STATS_MIN_LEVEL_DB = -60.0;
const double CMVN_STATS_LOUD_FRACTION = 0.9;

// Appends the RMS of each of the channel's frames of `audio` to `rms`; the
// recording holds at least one frame.
void frame_levels(const frontend_config_t* channel, const audio_data_t* audio, std::vector<double>* rms)
{
    const int L = channel->frame_length;
    const int frames = (audio->num_samples - L) / channel->frame_shift + 1;
    for (int f = 0; f < frames; ++f) {
        const float* x = audio->samples + static_cast<size_t>(f) * channel->frame_shift;
        double mean = 0.0;
        for (int j = 0; j < L; ++j) mean += x[j];
        mean /= L;
        double sq = 0.0;
        for (int j = 0; j < L; ++j) sq += (x[j] - mean) * (x[j] - mean);
        rms->push_back(std::sqrt(sq / L));
    }
}

// The level of the loudest tenth of the frames whose RMS values `rms` holds
// (at least one), dBFS (-inf for digital silence). Reorders `rms`.
double loud_level_db(std::vector<double>* rms)
{
    const size_t at = static_cast<size_t>(CMVN_STATS_LOUD_FRACTION * static_cast<double>(rms->size() - 1));
    std::nth_element(rms->begin(), rms->begin() + static_cast<long>(at), rms->end());
    return 20.0 * std::log10((*rms)[at]);
}

// What the recordings hold together, for the checks of length and level.
struct Recordings {
    int count = 0;
    const char* first = nullptr;  // the name of the only one, when there is one
    long long samples = 0;
    std::vector<double> rms;      // every frame's RMS
};

// Whether the recordings together can give statistics of speech; a line
// says why not. 0 or -1.
int check_recordings(const frontend_config_t* channel, Recordings* recs, const char* out)
{
    const double rate = channel->sample_rate;
    const double seconds = static_cast<double>(recs->samples) / rate;
    const long need = static_cast<long>(std::ceil(CMVN_STATS_MIN_SECONDS * rate));
    if (seconds < CMVN_STATS_MIN_SECONDS) {
        if (recs->count == 1) {
            app_fail_line("Error: %s is too short for statistics of speech: %.3f s (%lld samples); the recordings "
                          "must hold at least %.0f s (%ld samples) together. %s is not written\n",
                          recs->first, seconds, recs->samples, CMVN_STATS_MIN_SECONDS, need, out);
        } else {
            app_fail_line("Error: the %d recordings are too short for statistics of speech: %.3f s (%lld samples) "
                          "together; they must hold at least %.0f s (%ld samples). %s is not written\n",
                          recs->count, seconds, recs->samples, CMVN_STATS_MIN_SECONDS, need, out);
        }
        return -1;
    }
    const double level = loud_level_db(&recs->rms);
    if (!(level >= CMVN_STATS_MIN_LEVEL_DB)) {
        const double frame_ms = channel->frame_length * 1000.0 / rate;
        if (recs->count == 1) {
            app_fail_line("Error: %s is too quiet for statistics of speech: its loudest tenth of %.0f ms frames is "
                          "at %.1f dBFS, below %.0f dBFS (near silence: the features would describe its noise "
                          "floor). %s is not written\n",
                          recs->first, frame_ms, level, CMVN_STATS_MIN_LEVEL_DB, out);
        } else {
            app_fail_line("Error: the %d recordings are too quiet for statistics of speech: the loudest tenth of "
                          "their %.0f ms frames is at %.1f dBFS, below %.0f dBFS (near silence: the features would "
                          "describe their noise floor). %s is not written\n",
                          recs->count, frame_ms, level, CMVN_STATS_MIN_LEVEL_DB, out);
        }
        return -1;
    }
    if (recs->count > 1) {
        printf("all %d recordings: %.3f s, loudest tenth of frames at %.1f dBFS\n", recs->count, seconds, level);
    }
    return 0;
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: cmvn_stats OUT.mvn WAV...\n"
            "Writes the CMVN statistics (the frontend's models/am.mvn format) of the recordings of speech WAV...\n"
            "to OUT.mvn, whole or not at all. Recordings that cannot give them (together shorter than %.0f s, their\n"
            "loudest tenth of frames below %.0f dBFS, a column that does not vary) are refused with a line and\n"
            "OUT.mvn is not written. Exit status 0; 1 when refused or not written; 2 for a wrong command line.\n",
            CMVN_STATS_MIN_SECONDS, CMVN_STATS_MIN_LEVEL_DB);
}

}  // namespace

int main(int argc, char** argv)
{
    const int asked = program_scan_args(argc, argv, "cmvn_stats", nullptr);
    if (asked == PROGRAM_ARGS_HELP) {
        usage(stdout);
        return 0;
    }
    if (asked == PROGRAM_ARGS_REFUSED || argc < 3) {
        usage(stderr);
        return 2;
    }
    app_console_off_output(argv[1]);  // statistics on standard output get no progress lines among them
    side_file_handle_signals();
    frontend_config_t* channel = frontend_channel_init(NULL);
    if (channel == NULL) {
        return 1;
    }
    const int dim = channel->lfr_m * channel->n_mels;
    if (dim != CMVN_DIM) {
        app_fail_line("Error: features have %d columns, the statistics file holds %d\n", dim, CMVN_DIM);
        return 1;
    }
    // The output must not be one of the recordings: it would be written over
    // the sound it is computed from.
    for (int i = 2; i < argc; ++i) {
        if (side_file_same(argv[1], argv[i])) {
            app_fail_line("Error: the output %s is the recording %s (the same file): writing it would destroy the "
                          "recording. Name another output; nothing is written\n",
                          argv[1], argv[i]);
            frontend_channel_free(channel);
            return 1;
        }
    }
    // An output that cannot be written is found before the recordings are read.
    if (side_file_check(argv[1]) != 0) {
        frontend_channel_free(channel);
        return 1;
    }
    std::vector<double> sum(dim, 0.0), sum_sq(dim, 0.0);
    long long rows = 0;
    Recordings recs;
    for (int i = 2; i < argc; ++i) {
        audio_data_t audio = {NULL, 0, 0};
        if (read_wav_file(argv[i], &audio) != 0) {
            frontend_channel_free(channel);
            return 1;
        }
        // A recording without one whole analysis frame gives no row at all.
        if (wav_check_finite(argv[i], &audio) != 0 || fbank_check_recording(argv[i], &audio, channel) != 0) {
            free_audio_data(&audio);
            frontend_channel_free(channel);
            return 1;
        }
        std::vector<double> levels;
        frame_levels(channel, &audio, &levels);
        recs.rms.insert(recs.rms.end(), levels.begin(), levels.end());
        recs.samples += audio.num_samples;
        recs.count++;
        recs.first = argv[i];
        printf("%s: loudest tenth of frames at %.1f dBFS\n", argv[i], loud_level_db(&levels));
        feature_matrix_t f = {NULL, 0, 0, 0.0f, 0.0f, 0.0f};
        fbank_options_t lfr_only = {};
        lfr_only.skip_cmvn = true;  // the statistics are computed from the rows before CMVN
        int rc = extract_fbank_with(channel, &audio, &f, &lfr_only);
        free_audio_data(&audio);
        if (rc != 0) {
            app_fail_line("Error: feature extraction failed for %s\n", argv[i]);
            frontend_channel_free(channel);
            return 1;
        }
        for (int r = 0; r < f.rows; ++r) {
            for (int c = 0; c < dim; ++c) {
                double v = f.data[(size_t)r * dim + c];
                sum[c] += v;
                sum_sq[c] += v * v;
            }
        }
        rows += f.rows;
        printf("%s: %d feature rows\n", argv[i], f.rows);
        free(f.data);
    }
    const int checked = check_recordings(channel, &recs, argv[1]);
    frontend_channel_free(channel);
    if (checked != 0) {
        return 1;
    }

    // The statistics as the frontend applies them, checked as it checks them
    // at load: a column that does not vary over the recordings (silence, a
    // constant signal) has no scale that normalises it, and a file holding
    // one would be refused. Nothing is written then.
    std::vector<float> shifts(dim), scales(dim);
    int flat = 0;
    int first_flat = -1;
    double first_flat_sd = 0.0;
    for (int c = 0; c < dim; ++c) {
        const double mean = sum[c] / rows;
        const double var = sum_sq[c] / rows - mean * mean;
        const double sd = std::sqrt(var > 0.0 ? var : 0.0);
        shifts[c] = (float)-mean;
        if (sd * CMVN_SCALE_MAX < 1.0) {
            if (flat++ == 0) {
                first_flat = c;
                first_flat_sd = sd;
            }
            scales[c] = 0.0f;
        } else {
            scales[c] = (float)(1.0 / sd);
        }
    }
    if (flat > 0) {
        app_fail_line("Error: %d of %d columns do not vary over the recordings (column %d first: standard deviation "
                      "%g, below %g); statistics of silence or a constant signal cannot normalise features. Use "
                      "recordings of speech; %s is not written\n",
                      flat, dim, first_flat + 1, first_flat_sd, 1.0 / CMVN_SCALE_MAX, argv[1]);
        return 1;
    }
    char why[512];
    if (cmvn_check_values(shifts.data(), scales.data(), why, sizeof(why)) != 0) {
        app_fail_line("Error: the statistics of these recordings are not those of real features (%s); %s is not "
                      "written\n",
                      why, argv[1]);
        return 1;
    }

    // Written whole or not at all: a write that fails (a full disk, a
    // file-size limit) leaves the older statistics, which every run reads.
    side_file_t side = {};
    FILE* out = side_file_begin(&side, argv[1]) == 0 ? side_file_fopen(&side) : NULL;
    if (out == NULL) {
        app_fail_line("Error: Could not open %s for writing\n", argv[1]);
        return 1;
    }
    fprintf(out, "<Nnet>\n<Splice> %d %d\n[ 0 ]\n", dim, dim);
    fprintf(out, "<AddShift> %d %d\n<LearnRateCoef> 0 [", dim, dim);
    for (int c = 0; c < dim; ++c) {
        fprintf(out, " %.8g", -(sum[c] / rows));
    }
    fprintf(out, " ]\n<Rescale> %d %d\n<LearnRateCoef> 0 [", dim, dim);
    for (int c = 0; c < dim; ++c) {
        double mean = sum[c] / rows;
        double var = sum_sq[c] / rows - mean * mean;
        fprintf(out, " %.8g", 1.0 / std::sqrt(var));
    }
    fprintf(out, " ]\n</Nnet>\n");
    if (side_file_fclose(&side, out) != 0) {
        app_fail_line("Error: Could not write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s from %lld rows\n", argv[1], rows);
    return 0;
}
