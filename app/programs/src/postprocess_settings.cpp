/*
 * Builds the fixed postprocessing settings, in which the output file is the one value that the
 * caller chooses.
 */
#include "postprocess_settings.h"

vad_postprocess_config_t program_postprocess_config(const char* output_file)
{
    vad_postprocess_config_t config = {};
    config.speech_noise_thres = 0.6f;
    config.speech_2_noise_ratio = 1.0f;
    config.frame_duration_ms = 10;
    config.window_size = 20;
    config.sil_to_speech_thres = 15;
    config.speech_to_sil_thres = 15;
    config.start_delay_frames = 40;
    config.end_lookahead_frames = 10;
    // At 10 ms a frame, 65 frames come to 650 ms.
    config.max_end_silence_frames = 65;
    config.sample_rate = 16000;
    config.extra_flag = 1;
    config.output_file = output_file;
    return config;
}
