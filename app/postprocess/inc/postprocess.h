// Post-processing of the speech-activity encoder output: per-frame logits to
// speech probabilities, threshold classification, window smoothing with
// hysteresis, the speech/silence state machine and merging into speech
// segments in milliseconds.
#pragma once

#include "encoder_output.h"
#include "speech_segment.h"

// Filled field by field by the caller.
typedef struct {
    float speech_noise_thres;    // printed in the classification parameter line only
    float speech_2_noise_ratio;  // printed in the classification parameter line only
    int frame_duration_ms;       // milliseconds per frame
    int window_size;             // smoothing window, frames
    int sil_to_speech_thres;     // speech frames in the window that switch to speech
    int speech_to_sil_thres;     // window_size minus this: count at or below which it switches to silence
    int start_delay_frames;      // frames by which a segment start is back-dated
    int end_lookahead_frames;    // frames added after the last speech frame at a segment end
    int max_end_silence_frames;  // consecutive silence frames that end a segment
    int sample_rate;             // not read by the post-processing
    int extra_flag;              // not read by the post-processing
    const char* output_file;     // result file; NULL means standard output
} vad_postprocess_config_t;

// One silence and one speech probability per frame.
typedef struct {
    float* sil_prob;
    float* speech_prob;
    int count;
} vad_probs_t;

// Fixed decision threshold on the speech probability (strictly greater is speech).
constexpr float VAD_SPEECH_PROB_THRESHOLD = 0.4f;
// Fixed gap below which the core merges neighbouring segments.
constexpr int VAD_MERGE_GAP_MS = 100;

// Result of the entries when the segments were found and printed but the
// result file (`output_file`) could not be written.
#define VAD_POSTPROCESS_ERROR_OUTPUT_FILE (-2)

// Entries. 0; -1 on failure; VAD_POSTPROCESS_ERROR_OUTPUT_FILE.
int vad_postprocess_from_encoder(const encoder_output_t* output, const vad_postprocess_config_t* config,
                                 speech_segment_list_t* segments);
int vad_postprocess_from_npz(const char* name, const vad_postprocess_config_t* config,
                             speech_segment_list_t* segments);

// Classification, smoothing, state machine and merging, appending to the list. 0 or -1.
int vad_tailstage(const vad_probs_t* probs, const vad_postprocess_config_t* config,
                  speech_segment_list_t* segments);

// Two-class softmax of columns 0 and 1 of every frame. 0 or -1.
int extract_vad_logits(const encoder_output_t* output, vad_probs_t* probs);
void free_vad_logits(vad_probs_t* probs);

// Decision 1 for a speech probability above the fixed threshold, else 0.
// Returns the number of speech frames, or -1.
int classify_frames(const vad_probs_t* probs, const vad_postprocess_config_t* config, int* decisions);

// Sliding-window smoothing with hysteresis. Returns the number of smoothed
// speech frames, or -1.
int apply_softpassing(const int* decisions, int frame_count, const vad_postprocess_config_t* config,
                      int* smoothed);

// Cuts segments from the smoothed decisions and appends them to the list. 0 or -1.
int process_state_machine(const int* smoothed, int frame_count, const vad_postprocess_config_t* config,
                          speech_segment_list_t* segments);

// Incremental smoothing state (present for streaming use; no program calls it).
typedef struct {
    int* window;       // window_size entries
    int* decisions;    // frame_count entries
    int window_size;
    int frame_count;
    int window_pos;
    int speech_count;
    int initialized;
} vad_softpass_state_t;

int softpass_init(vad_softpass_state_t* state, int window_size, int frame_count);
void softpass_free(vad_softpass_state_t* state);

// Incremental state-machine state (present for streaming use; no program calls it).
typedef struct {
    int state;           // 0 silence, 1 speech
    int speech_frames;
    int start_frame;     // -1 while no segment is open
    int silence_frames;
    int segment_count;
} vad_state_machine_t;

int state_machine_init(vad_state_machine_t* machine);
