// The speech segments of one recording through the encoder API: features,
// encoder, post-processing. Run from the project root.
#include <cstdio>
#include <cstdlib>

#include "frontend.h"               // read_wav_file, extract_fbank
#include "oru_encoder.h"            // the encoder context
#include "postprocess.h"            // vad_postprocess_from_encoder
#include "postprocess_settings.h"   // program_postprocess_config: vadprobe's settings

int main(int argc, char** argv)
{
    const char* wav = argc > 1 ? argv[1] : "testsrc/sa1.wav";

    // Features: the frontend's defaults, normalised with models/am.mvn.
    audio_data_t audio = {};
    feature_matrix_t features = {};
    frontend_config_t* channel = frontend_channel_init(NULL);
    if (channel == NULL || read_wav_file(wav, &audio) != 0 || extract_fbank(channel, &audio, &features) != 0) {
        return 1;
    }

    // The encoder: blocks of at most 128 rows (the bundled models' ports hold 128).
    oru_encoder_config_t config = {"models/vad_encoder_oru.oru", 1 /* context frames */, 128 /* rows per block */,
                                   0.00047655729576945305f, 0.00047655729576945305f, 0 /* quiet */, 0};
    oru_encoder_ctx_t* enc = oru_encoder_init(&config);  // NULL when the model does not load
    if (enc == NULL) {
        return 1;
    }
    oru_encoder_result_t out;
    if (codeflow_batch(enc, features.data, features.rows, &out) != 0) {
        fprintf(stderr, "%s\n", oru_encoder_get_last_error(enc));
        return 1;
    }
    // out.data: out.num_frames rows of 248 floats (column 0 the silence
    // logit, 1 the speech logit), owned by the context until its next call.

    // Segments, with the post-processing settings vadprobe runs with
    // (app/programs/inc/postprocess_settings.h); NULL: the printout goes to
    // standard output instead of a file.
    vad_postprocess_config_t post = program_postprocess_config(NULL);
    encoder_output_t logits = {out.data, out.num_frames, out.dims};
    speech_segment_list_t segments;
    if (speech_segment_list_init(&segments, 10) != 0 || vad_postprocess_from_encoder(&logits, &post, &segments) != 0) {
        return 1;
    }
    for (int i = 0; i < segments.count; ++i) {
        printf("segment %d: %d-%d ms\n", i + 1, segments.items[i].start_ms, segments.items[i].end_ms);
    }

    speech_segment_list_free(&segments);
    oru_encoder_destroy(enc);
    free(features.data);
    free_audio_data(&audio);
    frontend_channel_free(channel);
    return 0;
}
