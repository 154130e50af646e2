// Post-processing of the encoder output into speech segments.
#include "postprocess.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns per-frame logits into speech segments in milliseconds. The two entry functions obtain the
// encoder output, have the first two columns converted to probabilities, run the tail stage and
// print the list. The tail stage passes the probabilities through thresholding, a sliding-window
// vote and a two-state scan, each step reading the array the previous one filled, and finally
// merges close segments. Progress is printed along the way, and a failed step skips the later ones
// while the buffers are still released. The incremental state records at the end are only set up
// and freed here.
enum { VAD_STATE_SILENCE = 0, VAD_STATE_SPEECH = 1 };

// Multiplying by 100.0 first keeps the division in floating point: 161 of 644 gives 25.0. An empty
// input gives 0 instead of dividing by zero.
double percent(int part, int whole) {
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

}  // namespace

// Allocates both arrays of probs, which the caller releases with free_vad_logits. Existing
// pointers in probs are overwritten, so it must not own arrays on entry. The argument checks
// return before probs is touched.
int extract_vad_logits(const encoder_output_t* output, vad_probs_t* probs) {
    if (output == nullptr || probs == nullptr || output->data == nullptr || output->frames < 0) {
        fprintf(stderr, "[ERROR] Extract VAD probability: invalid parameters\n");
        return -1;
    }
    if (output->dims < 2) {
        fprintf(stderr,
                "[ERROR] Encoder output dimension insufficient, requires at least 2 dimensions (VAD logits), "
                "actual: %d\n",
                output->dims);
        return -1;
    }
    const int n = output->frames;
    // At least one element is requested, because malloc(0) may return null and an empty input
    // would then look like an allocation failure.
    const size_t alloc = sizeof(float) * static_cast<size_t>(n > 0 ? n : 1);
    probs->sil_prob = static_cast<float*>(malloc(alloc));
    probs->speech_prob = static_cast<float*>(malloc(alloc));
    probs->count = 0;
    if (probs->sil_prob == nullptr || probs->speech_prob == nullptr) {
        fprintf(stderr, "[ERROR] Failed to allocate VAD probability memory\n");
        // Either allocation may have succeeded; freeing the null one does nothing.
        free_vad_logits(probs);
        return -1;
    }
    probs->count = n;

    const size_t dims = static_cast<size_t>(output->dims);
    for (int i = 0; i < n; ++i) {
        const float* row = output->data + static_cast<size_t>(i) * dims;
        // Subtracting the larger logit keeps expf finite for any finite logits.
        float m = row[0] > row[1] ? row[0] : row[1];
        // One exponent is always 0 for finite logits, so the sum lies between 1 and 2 and cannot
        // be zero. Logits 100 and 98 give e0 = 1 and e1 = 0.1353, hence 0.8808 silence and 0.1192
        // speech; expf(100) itself would overflow a float.
        float e0 = expf(row[0] - m);
        float e1 = expf(row[1] - m);
        probs->sil_prob[i] = e0 / (e0 + e1);
        probs->speech_prob[i] = e1 / (e0 + e1);
    }

    float min_p = n > 0 ? probs->sil_prob[0] : 0.0f;
    float max_p = min_p;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        float p = probs->sil_prob[i];
        if (p < min_p) min_p = p;
        if (p > max_p) max_p = p;
        sum += p;
    }
    printf("[INFO] VAD probability calculation completed:\n");
    printf("  帧数: %d\n", n);
    printf("  静音概率范围: [%.6f, %.6f]\n", min_p, max_p);
    printf("  静音概率均值: %.6f\n", n > 0 ? sum / n : 0.0);
    return 0;
}

// Clears the pointers after freeing, so it can be called again, or on a record that was
// initialised to null and never filled.
void free_vad_logits(vad_probs_t* probs) {
    if (probs == nullptr) {
        return;
    }
    free(probs->sil_prob);
    free(probs->speech_prob);
    probs->sil_prob = nullptr;
    probs->speech_prob = nullptr;
    probs->count = 0;
}

// The caller supplies decisions with room for probs->count entries. The silence probabilities are
// required as well, although they are used only in the printed lines.
int classify_frames(const vad_probs_t* probs, const vad_postprocess_config_t* config, int* decisions) {
    if (probs == nullptr || config == nullptr || decisions == nullptr ||
        (probs->count > 0 && (probs->sil_prob == nullptr || probs->speech_prob == nullptr))) {
        fprintf(stderr, "[ERROR] Frame classification: invalid parameters\n");
        return -1;
    }
    printf("🔄 基于阈值判断帧状态:\n");
    printf("  参数: speech_noise_thres=%.1f, speech_2_noise_ratio=%.1f\n", config->speech_noise_thres,
           config->speech_2_noise_ratio);

    const int n = probs->count;
    int speech = 0;
    for (int i = 0; i < n; ++i) {
        // For a two-class softmax, a probability above 0.4 means the speech logit exceeds the
        // silence logit by more than ln(0.4/0.6), about -0.405. A frame can therefore count as
        // speech even when its silence logit is slightly larger.
        decisions[i] = probs->speech_prob[i] > VAD_SPEECH_PROB_THRESHOLD ? 1 : 0;
        speech += decisions[i];
        // Limits the log to the first 20 frames and then every 50th one.
        if (i < 20 || i % 50 == 0) {
            printf("    帧%3d (%4dms): 静音=%.4f, 语音=%.4f, 阈值=%.4f, 判断=%s\n", i, i * config->frame_duration_ms,
                   probs->sil_prob[i], probs->speech_prob[i], VAD_SPEECH_PROB_THRESHOLD,
                   decisions[i] ? "语音" : "静音");
        }
    }
    printf("  检测到语音帧: %d/%d (%.1f%%)\n", speech, n, percent(speech, n));
    return speech;
}

// Keeps a running count of speech decisions over the last w frames, so the cost per frame does not
// depend on the window size. The window looks only backwards, so a switch lags the input: with on
// = 15 and speech starting at frame 30 after silence, the count reaches 15 at frame 44, provided
// the window is full. The start delay in process_state_machine can compensate for this lag.
int apply_softpassing(const int* decisions, int frame_count, const vad_postprocess_config_t* config,
                      int* smoothed) {
    if (decisions == nullptr || config == nullptr || smoothed == nullptr) {
        fprintf(stderr, "[ERROR] Window smoothing: invalid parameters\n");
        return -1;
    }
    const int w = config->window_size;
    const int on = config->sil_to_speech_thres;
    const int off = config->speech_to_sil_thres;
    // Both thresholds must lie in 1..w: an on value above w could never be reached, and an off
    // value above w would ask for a negative count.
    if (w <= 0 || on < 1 || on > w || off < 1 || off > w) {
        fprintf(stderr,
                "[ERROR] Window smoothing: invalid configuration (window_size=%d, sil_to_speech_thres=%d, "
                "speech_to_sil_thres=%d)\n",
                w, on, off);
        return -1;
    }
    const int fd = config->frame_duration_ms;
    printf("🔄 应用窗口平滑算法:\n");
    printf("  窗口大小: %d帧 (%dms)\n", w, w * fd);
    printf("  静音->语音阈值: %d帧 (%dms)\n", on, on * fd);
    printf("  语音->静音阈值: %d帧 (%dms)\n", off, off * fd);

    // Zero-filled, so during the first w frames the subtraction below removes nothing from the
    // count.
    int* ring = static_cast<int*>(calloc(static_cast<size_t>(w), sizeof(int)));
    if (ring == nullptr) {
        fprintf(stderr, "[ERROR] Failed to allocate window buffer memory\n");
        return -1;
    }
    // The warm-up frames are skipped in the main loop and keep this 0, which is also the value the
    // first full window may carry on.
    for (int i = 0; i < frame_count; ++i) {
        smoothed[i] = 0;
    }

    int count = 0;  // speech decisions among the last w frames
    int speech = 0;
    for (int i = 0; i < frame_count; ++i) {
        const int slot = i % w;
        const int d = decisions[i] == 1 ? 1 : 0;
        // The slot still holds the decision of frame i - w, which leaves the window as frame i
        // enters. The subtraction must come before the slot is overwritten.
        count += d - ring[slot];
        ring[slot] = d;
        // With w = 20, frames 0 to 18 stay silence and frame 19 is the first to be judged.
        if (i < w - 1) {
            continue;  // warm-up: the window is not full yet
        }
        // Tested first, so it wins if the two ranges overlap: w = 10, on = 3, off = 5 and a count
        // of 4 give speech.
        if (count >= on) {
            // A full window with at most w - off speech frames has at least off silence frames.
            // With w = 20 and on = off = 15, a count of 15 or more gives speech and 5 or fewer
            // gives silence.
            smoothed[i] = 1;
        } else if (count <= w - off) {
            smoothed[i] = 0;
        } else {
            // Between the thresholds the previous result is kept, so a count that wavers there
            // does not toggle the output. In the example above these are counts 6 to 14.
            smoothed[i] = i > 0 ? smoothed[i - 1] : 0;
        }
        speech += smoothed[i];
    }
    free(ring);
    printf("  窗口平滑后语音帧: %d/%d (%.1f%%)\n", speech, frame_count, percent(speech, frame_count));
    return speech;
}

// Scans the smoothed decisions once, with at most one segment open at a time. Times are frame
// indices multiplied by the frame duration. New segments are appended, so entries already in the
// list stay in front.
int process_state_machine(const int* smoothed, int frame_count, const vad_postprocess_config_t* config,
                          speech_segment_list_t* segments) {
    if (smoothed == nullptr || config == nullptr || segments == nullptr) {
        fprintf(stderr, "[ERROR] State machine processing: invalid parameters\n");
        return -1;
    }
    const int fd = config->frame_duration_ms;
    printf("🔄 状态机处理:\n");
    printf("  开始点延迟: %d帧 (%dms)\n", config->start_delay_frames, config->start_delay_frames * fd);
    printf("  结束点前瞻: %d帧 (%dms)\n", config->end_lookahead_frames, config->end_lookahead_frames * fd);
    printf("  最大结束静音: %d帧 (%dms)\n", config->max_end_silence_frames, config->max_end_silence_frames * fd);

    int state = VAD_STATE_SILENCE;
    int start_frame = -1;
    int silence_run = 0;
    int added = 0;  // segments the list accepted
    for (int i = 0; i < frame_count; ++i) {
        if (state == VAD_STATE_SILENCE) {
            if (smoothed[i] == 1) {
                // Back-dates the start: a switch at frame 30 with a delay of 5 starts the segment
                // at frame 25. Near the beginning the result would be negative, which the list
                // refuses, hence the clamp to 0.
                start_frame = i - config->start_delay_frames;
                if (start_frame < 0) start_frame = 0;
                silence_run = 0;
                printf("    帧%3d: 语音开始，回溯到帧%d (时间=%dms)\n", i, start_frame, start_frame * fd);
                state = VAD_STATE_SPEECH;
            }
            continue;
        }
        if (smoothed[i] != 0) {
            // Any speech frame restarts the count, so pauses shorter than the limit stay inside
            // the segment.
            silence_run = 0;
            printf("    帧%3d: 语音段继续\n", i);
            continue;
        }
        silence_run++;
        printf("    帧%3d: 语音转静音，累积静音计数=%d帧\n", i, silence_run);
        // The segment stays open until the run reaches the limit; a limit of 1 or less closes it
        // at the first silence frame.
        if (silence_run < config->max_end_silence_frames) {
            continue;
        }
        // The last speech frame is i - silence_run; the end looks ahead from it.
        int end_frame = i - silence_run + config->end_lookahead_frames;
        // The look-ahead may point past the input, so it is held at the last frame. With the last
        // speech at frame 99, a limit of 20 and a look-ahead of 5, the segment closes at i = 119
        // and ends at frame 104, or 1040 ms with 10 ms frames.
        if (end_frame > frame_count - 1) end_frame = frame_count - 1;
        const int start_ms = start_frame * fd;
        const int end_ms = end_frame * fd;
        // The list refuses a segment whose end is not after its start; such a segment is left out
        // of the count and the scan goes on.
        if (speech_segment_list_add(segments, start_ms, end_ms) == 0) {
            added++;
        }
        printf("    帧%3d: 静音超过%dms，结束语音段\n", i, config->max_end_silence_frames * fd);
        printf("      lookback_frame=%d帧, end_frame=%d\n", silence_run - config->end_lookahead_frames, end_frame);
        printf("      最终段: %d-%dms (时长%dms)\n", start_ms, end_ms, end_ms - start_ms);
        // Back to the idle state, so that the next speech frame opens a new segment.
        silence_run = 0;
        start_frame = -1;
        state = VAD_STATE_SILENCE;
    }
    // The input ended with a segment still open. It is closed at the last frame, so a trailing
    // silence run shorter than the limit is included and the look-ahead is not applied.
    if (state == VAD_STATE_SPEECH) {
        const int start_ms = start_frame * fd;
        const int end_ms = (frame_count - 1) * fd;
        if (speech_segment_list_add(segments, start_ms, end_ms) == 0) {
            added++;
        }
        printf("    文件结束: 完成最后一个语音段 %d-%dms\n", start_ms, end_ms);
    }
    printf("  状态机输出段: %d 个\n", added);
    return 0;
}

// Owns the two scratch arrays and frees them on success and failure alike. The list must be
// initialised by the caller.
int vad_tailstage(const vad_probs_t* probs, const vad_postprocess_config_t* config,
                  speech_segment_list_t* segments) {
    if (probs == nullptr || config == nullptr || segments == nullptr || probs->count < 0) {
        fprintf(stderr, "❌ VAD后处理核心：无效参数\n");
        return -1;
    }
    const int n = probs->count;
    printf("\n🔄 开始VAD后处理 (帧数: %d)\n", n);
    // As in the probability arrays, an empty input still allocates one element, so null means a
    // real failure.
    const size_t alloc = static_cast<size_t>(n > 0 ? n : 1);
    int* decisions = static_cast<int*>(calloc(alloc, sizeof(int)));
    int* smoothed = static_cast<int*>(calloc(alloc, sizeof(int)));
    if (decisions == nullptr || smoothed == nullptr) {
        fprintf(stderr, "❌ 临时数组内存分配失败\n");
        free(decisions);
        free(smoothed);
        return -1;
    }

    int rc = 0;
    printf("\n--- 步骤1: 阈值分类 ---\n");
    // The functions return a count of speech frames, so 0 is a valid result and only a negative
    // value stops the chain.
    if (classify_frames(probs, config, decisions) < 0) {
        rc = -1;
    }
    if (rc == 0) {
        printf("\n--- 步骤2: 窗口平滑 ---\n");
        if (apply_softpassing(decisions, n, config, smoothed) < 0) rc = -1;
    }
    if (rc == 0) {
        printf("\n--- 步骤3: 状态机处理 ---\n");
        if (process_state_machine(smoothed, n, config, segments) < 0) rc = -1;
    }
    if (rc == 0) {
        printf("\n--- 步骤4: 合并优化 ---\n");
        // Works on the whole list, including segments that were there before this call.
        int merged = merge_nearby_segments(segments, VAD_MERGE_GAP_MS);
        printf("最终语音段数: %d\n", merged);
    }
    free(decisions);
    free(smoothed);
    if (rc != 0) {
        printf("\n❌ VAD后处理失败\n");
        return -1;
    }
    printf("\n✅ VAD后处理完成\n");
    return 0;
}

// Only reads the encoder output and does not free it, so the caller keeps ownership whatever the
// result.
int vad_postprocess_from_encoder(const encoder_output_t* output, const vad_postprocess_config_t* config,
                                 speech_segment_list_t* segments) {
    if (output == nullptr || config == nullptr || segments == nullptr) {
        fprintf(stderr, "❌ 编码器后处理：无效参数\n");
        return -1;
    }
    printf("🚀 开始从编码器输出进行VAD后处理\n");
    printf("编码器输出: [%d, %d]\n", output->frames, output->dims);

    // Starts out null because the cleanup below also runs when extraction returns before
    // allocating anything.
    vad_probs_t probs = {nullptr, nullptr, 0};
    printf("\n=== 步骤1: 提取VAD Logits ===\n");
    int rc = extract_vad_logits(output, &probs);
    if (rc == 0) {
        printf("\n=== 步骤2: 核心后处理算法 ===\n");
        rc = vad_tailstage(&probs, config, segments);
    }
    if (rc == 0) {
        printf("\n=== 步骤3: 输出结果 ===\n");
        if (speech_segment_list_print(segments, config->output_file) != 0) {
            // Kept apart from -1 because the segments are already complete in the list and the
            // caller can still use them.
            rc = VAD_POSTPROCESS_ERROR_OUTPUT_FILE;
        }
    }
    free_vad_logits(&probs);
    if (rc != 0) {
        printf("\n💥 编码器后处理失败！\n");
        // Passes the output-file code through and reduces other failures to -1.
        return rc == VAD_POSTPROCESS_ERROR_OUTPUT_FILE ? rc : -1;
    }
    printf("\n🎉 编码器后处理完成成功！\n");
    return 0;
}

// Runs the same steps as vad_postprocess_from_encoder, but loads the output itself and therefore
// also frees it.
int vad_postprocess_from_npz(const char* name, const vad_postprocess_config_t* config,
                             speech_segment_list_t* segments) {
    if (name == nullptr || config == nullptr || segments == nullptr) {
        fprintf(stderr, "❌ NPZ后处理：无效参数\n");
        return -1;
    }
    printf("🚀 开始从NPZ文件进行VAD后处理\n");
    printf("输入文件: %s\n", name);

    // Both records start empty so that the common cleanup is valid even when loading fails and
    // extraction is skipped.
    encoder_output_t output = {nullptr, 0, 0};
    vad_probs_t probs = {nullptr, nullptr, 0};
    printf("\n=== 步骤1: 加载NPZ文件 ===\n");
    int rc = load_npz_encoder_output(name, &output);
    if (rc == 0) {
        printf("\n=== 步骤2: 提取VAD Logits ===\n");
        rc = extract_vad_logits(&output, &probs);
    }
    if (rc == 0) {
        printf("\n=== 步骤3: 核心后处理算法 ===\n");
        rc = vad_tailstage(&probs, config, segments);
    }
    if (rc == 0) {
        printf("\n=== 步骤4: 输出结果 ===\n");
        if (speech_segment_list_print(segments, config->output_file) != 0) {
            rc = VAD_POSTPROCESS_ERROR_OUTPUT_FILE;
        }
    }
    free_vad_logits(&probs);
    free_encoder_output(&output);
    if (rc != 0) {
        printf("\n💥 NPZ后处理失败！\n");
        return rc == VAD_POSTPROCESS_ERROR_OUTPUT_FILE ? rc : -1;
    }
    printf("\n🎉 NPZ后处理完成成功！\n");
    return 0;
}

// Allocates both arrays for the caller to release with softpass_free. The state must not own
// arrays on entry, since its pointers are overwritten.
int softpass_init(vad_softpass_state_t* state, int window_size, int frame_count) {
    if (state == nullptr || window_size <= 0 || frame_count <= 0) {
        fprintf(stderr, "[ERROR] Window smoothing initialization: invalid parameters\n");
        return -1;
    }
    state->window = static_cast<int*>(calloc(static_cast<size_t>(window_size), sizeof(int)));
    state->decisions = static_cast<int*>(calloc(static_cast<size_t>(frame_count), sizeof(int)));
    if (state->window == nullptr || state->decisions == nullptr) {
        fprintf(stderr, "[ERROR] Failed to allocate window smoothing memory\n");
        // One of the two may have been allocated. Clearing the pointers afterwards lets
        // softpass_free be called on the failed state.
        free(state->window);
        free(state->decisions);
        state->window = nullptr;
        state->decisions = nullptr;
        state->initialized = 0;
        return -1;
    }
    state->window_size = window_size;
    state->frame_count = frame_count;
    state->window_pos = 0;
    state->speech_count = 0;
    state->initialized = 1;
    return 0;
}

// The sizes and counters keep their old values, so initialized is the field that tells whether the
// arrays exist. The state must have been through softpass_init or zeroed, or the pointers passed
// to free are indeterminate.
void softpass_free(vad_softpass_state_t* state) {
    if (state == nullptr) {
        return;
    }
    free(state->window);
    free(state->decisions);
    state->window = nullptr;
    state->decisions = nullptr;
    state->initialized = 0;
}

int state_machine_init(vad_state_machine_t* machine) {
    if (machine == nullptr) {
        fprintf(stderr, "[ERROR] State machine initialization: invalid parameters\n");
        return -1;
    }
    machine->state = VAD_STATE_SILENCE;
    machine->speech_frames = 0;
    // Frame 0 is a valid segment start, so "no open segment" needs a value outside the frame
    // range.
    machine->start_frame = -1;
    machine->silence_frames = 0;
    machine->segment_count = 0;
    return 0;
}
