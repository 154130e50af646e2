// cmvn_stats OUT.mvn WAV...: computes the CMVN statistics of the frontend's
// stacked log-mel features over the given recordings (shift = minus the mean,
// scale = one over the standard deviation of each of the 400 columns) and
// writes them in the statistics file format the frontend loads.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
        printf("Error: features have %d columns, the statistics file holds %d\n", dim, CMVN_DIM);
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
            printf("Error: feature extraction failed for %s\n", argv[i]);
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

    FILE* out = fopen(argv[1], "w");
    if (out == NULL) {
        printf("Error: Could not open %s for writing\n", argv[1]);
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
        double sd = std::sqrt(var > 1e-10 ? var : 1e-10);
        fprintf(out, " %.8g", 1.0 / sd);
    }
    fprintf(out, " ]\n</Nnet>\n");
    if (fclose(out) != 0) {
        printf("Error: Could not write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s from %lld rows\n", argv[1], rows);
    return 0;
}
