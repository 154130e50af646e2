// encout OUTPUT [FIRST-LAST ...]
// encout OUTPUT --from WAV [MODEL]
// encout --help
//
// Writes a stored encoder-output file (644 frames of 248 float32 values).
//
// The first form makes one up: speech logits on the given frame ranges
// (inclusive) and silence logits elsewhere. Without ranges, frames 104 to 423
// are speech, which the post-processing turns into one segment from 780 ms to
// 4470 ms.
//
// The second form stores the encoder's own output for a recording, computed
// the way vadprobe computes it: the frontend's default configuration with the
// CMVN statistics it finds from the working folder (models/am.mvn), then the
// encoder context over MODEL (default models/vad_encoder_oru.oru) in blocks of
// 128 frames. Run from the project root. The recording must give exactly 644
// frames, the length of the stored format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"
#include "encout_writer.h"
#include "frontend.h"
#include "oru_encoder.h"
#include "program_options.h"
#include "side_file.h"

namespace {

const char* const kDefaultModel = "models/vad_encoder_oru.oru";

bool parse_range(const char* text, encout_range* range) {
    char* end = nullptr;
    long first = strtol(text, &end, 10);
    if (end == text || *end != '-') return false;
    const char* second = end + 1;
    long last = strtol(second, &end, 10);
    if (end == second || *end != '\0') return false;
    if (first < 0 || last < first || last >= ENCODER_OUTPUT_FRAMES) return false;
    range->first = static_cast<int>(first);
    range->last = static_cast<int>(last);
    return true;
}

// The feature rows of `wav` as vadprobe makes them. 0 or -1 after a line.
int wav_features(const char* wav, feature_matrix_t* features) {
    audio_data_t audio = {nullptr, 0, 0};
    if (read_wav_file(wav, &audio) != 0) {
        return -1;  // the reader names the file and the reason
    }
    frontend_config_t* config = frontend_config_init(nullptr);
    frontend_config_t* channel = config != nullptr ? frontend_channel_init(config) : nullptr;
    int ret = -1;
    if (channel == nullptr) {
        fprintf(stderr, "encout: cannot set up the frontend\n");
    } else if (wav_check_finite(wav, &audio) != 0 || fbank_check_recording(wav, &audio, channel) != 0) {
        // the check names the file and the reason
    } else if (extract_fbank(channel, &audio, features) != 0) {
        fprintf(stderr, "encout: the frontend failed on %s\n", wav);
    } else if (features->cols != ORU_ENCODER_INPUT_DIM) {
        fprintf(stderr, "encout: %s gives rows of %d values, the encoder takes %d\n", wav, features->cols,
                ORU_ENCODER_INPUT_DIM);
    } else {
        ret = 0;
    }
    frontend_channel_free(channel);
    frontend_config_free(config);
    free_audio_data(&audio);
    return ret;
}

// The encoder's output for `wav` over `model` into `path`. 0 or -1.
int write_encoder_output(const char* path, const char* wav, const char* model) {
    feature_matrix_t features = {};
    if (wav_features(wav, &features) != 0) {
        free(features.data);
        return -1;
    }
    if (features.rows != ENCODER_OUTPUT_FRAMES) {
        fprintf(stderr, "encout: %s gives %d frames; the stored encoder output holds exactly %d\n", wav,
                features.rows, ENCODER_OUTPUT_FRAMES);
        free(features.data);
        return -1;
    }
    // vadprobe's encoder configuration, without its progress lines.
    const oru_encoder_config_t config = {model, 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
    oru_encoder_ctx_t* encoder = oru_encoder_init(&config);
    if (encoder == nullptr) {
        fprintf(stderr, "encout: cannot set up the encoder over %s\n", model);
        free(features.data);
        return -1;
    }
    oru_encoder_result_t result = {};
    int ret = codeflow_batch(encoder, features.data, features.rows, &result);
    if (ret != ORU_ENCODER_SUCCESS) {
        fprintf(stderr, "encout: the encoder failed on %s: %s\n", wav, oru_encoder_get_last_error(encoder));
        ret = -1;
    } else if (result.num_frames != ENCODER_OUTPUT_FRAMES || result.dims != ENCODER_OUTPUT_DIMS) {
        fprintf(stderr, "encout: the encoder gave %d frames of %d values, expected %d of %d\n", result.num_frames,
                result.dims, ENCODER_OUTPUT_FRAMES, ENCODER_OUTPUT_DIMS);
        ret = -1;
    } else {
        ret = encout_write(path, encout_image(result.data));
    }
    oru_encoder_destroy(encoder);
    free(features.data);
    return ret;
}

// The usage: on standard output when asked for (--help), else on standard error.
void usage(FILE* out, const char* name) {
    fprintf(out,
            "usage: %s OUTPUT [FIRST-LAST ...]  (speech frames, 0 to %d; default 104-423)\n"
            "       %s OUTPUT --from WAV [MODEL]  (the encoder's output for WAV, %d frames; default model %s)\n"
            "       %s --help\n",
            name, ENCODER_OUTPUT_FRAMES - 1, name, ENCODER_OUTPUT_FRAMES, kDefaultModel, name);
}

}  // namespace

int main(int argc, char** argv) {
    // "--from" is the one option, and only in the second place: an output
    // name, a range or a path that reads as an option is a mistyped option,
    // not a file to write or read.
    static const char* const kOptions[] = {"--from", nullptr};
    const int asked = program_scan_args(argc, argv, "encout", kOptions);
    if (asked == PROGRAM_ARGS_HELP) {
        usage(stdout, argv[0]);
        return 0;
    }
    for (int i = 1; asked == PROGRAM_ARGS_RUN && i < argc; ++i) {
        if (i != 2 && program_arg_is_option(argv[i])) {
            if (strcmp(argv[i], "--from") == 0) {
                fprintf(stderr, "encout: --from comes second, after OUTPUT\n");
            } else {
                program_refuse_option("encout", argv[i]);
            }
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (asked == PROGRAM_ARGS_REFUSED || argc < 2) {
        usage(stderr, argv[0]);
        return 2;
    }
    app_console_off_output(argv[1]);  // an output that is standard output gets the data alone
    side_file_handle_signals();
    if (argc >= 3 && strcmp(argv[2], "--from") == 0) {
        if (argc < 4 || argc > 5) {
            usage(stderr, argv[0]);
            return 2;
        }
        const char* model = argc == 5 ? argv[4] : kDefaultModel;
        // The output must not be any file the run reads (the recording, the
        // model, the statistics the frontend may find): it would be written
        // over what it was computed from, and a later run would read it.
        struct Input {
            const char* path;
            const char* kind;
        };
        std::vector<Input> inputs = {{argv[3], "recording"}, {model, "model"}};
        for (int i = 0; fbank_cmvn_search_path(i) != nullptr; ++i) {
            inputs.push_back({fbank_cmvn_search_path(i), "CMVN statistics"});
        }
        for (const Input& in : inputs) {
            if (side_file_same(argv[1], in.path)) {
                fprintf(stderr,
                        "encout: the output %s is the %s %s (the same file): writing it would destroy the %s; name "
                        "another output\n",
                        argv[1], in.kind, in.path, in.kind);
                return 2;
            }
        }
        if (write_encoder_output(argv[1], argv[3], model) != 0) {
            return 1;
        }
        printf("encout: wrote %s (the encoder's output for %s over %s: %d frames x %d values, %zu bytes)\n", argv[1],
               argv[3], model, ENCODER_OUTPUT_FRAMES, ENCODER_OUTPUT_DIMS, ENCODER_OUTPUT_BYTES);
        return 0;
    }
    std::vector<encout_range> speech;
    for (int i = 2; i < argc; ++i) {
        encout_range r;
        if (!parse_range(argv[i], &r)) {
            fprintf(stderr, "encout: bad frame range '%s' (expected FIRST-LAST within 0 to %d)\n", argv[i],
                    ENCODER_OUTPUT_FRAMES - 1);
            return 2;
        }
        speech.push_back(r);
    }
    if (speech.empty()) {
        speech.push_back({104, 423});
    }
    if (encout_write(argv[1], encout_build(speech)) != 0) {
        return 1;
    }
    printf("encout: wrote %s (%d frames x %d values, %zu bytes)\n", argv[1], ENCODER_OUTPUT_FRAMES,
           ENCODER_OUTPUT_DIMS, ENCODER_OUTPUT_BYTES);
    return 0;
}
