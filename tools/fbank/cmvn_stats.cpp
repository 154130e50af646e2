// cmvn_stats OUT.mvn WAV...: computes the CMVN statistics of the frontend's
// stacked log-mel features over the given recordings (shift = minus the mean,
// scale = one over the standard deviation of each of the 400 columns) and
// writes them in the statistics file format the frontend loads. Recordings
// over which a column does not vary (silence) give no statistics: the tool
// refuses them and writes nothing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fail_line.h"
#include "frontend.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        printf("usage: %s OUT.mvn WAV...\n", argv[0]);
        return 2;
    }
    frontend_config_t* channel = frontend_channel_init(NULL);
    if (channel == NULL) {
        return 1;
    }
    const int dim = channel->lfr_m * channel->n_mels;
    if (dim != CMVN_DIM) {
        app_fail_line("Error: features have %d columns, the statistics file holds %d\n", dim, CMVN_DIM);
        return 1;
    }
    std::vector<double> sum(dim, 0.0), sum_sq(dim, 0.0);
    long long rows = 0;
    for (int i = 2; i < argc; ++i) {
        audio_data_t audio = {NULL, 0, 0};
        if (read_wav_file(argv[i], &audio) != 0) {
            frontend_channel_free(channel);
            return 1;
        }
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
    frontend_channel_free(channel);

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

    FILE* out = fopen(argv[1], "w");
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
    if (fclose(out) != 0) {
        app_fail_line("Error: Could not write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s from %lld rows\n", argv[1], rows);
    return 0;
}
