// Filterbank debug operations of vadprobe that look inside extract_fbank.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "array_stats.h"
#include "fbank_internal.h"
#include "vadprobe.h"

namespace {

// Frames of the unscaled samples (snipped edges); NULL when there is none.
float* frame_samples(const frontend_config_t* c, const audio_data_t* audio, int* num_frames)
{
    *num_frames = 0;
    // The lower bound of 2 on the frame length also keeps the n - 1 divisor in window_single from
    // being zero.
    if (c->frame_shift <= 0 || c->frame_length < 2 || c->n_fft < c->frame_length || audio->num_samples < c->frame_length) {
        return nullptr;
    }
    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98 frames (97.5 rounded down), and the samples left over are dropped.
    const int frames = (audio->num_samples - c->frame_length) / c->frame_shift + 1;
    float* buf = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(frames) * c->frame_length));
    if (buf == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < c->frame_length; ++j) {
            // The frames lie end to end in the buffer although they overlap in the recording. The
            // index is widened before the multiplication so that a long recording cannot overflow
            // an int.
            const long long k = static_cast<long long>(i) * c->frame_shift + j;
            buf[static_cast<size_t>(i) * c->frame_length + j] = k < audio->num_samples ? audio->samples[k] : 0.0f;
        }
    }
    *num_frames = frames;
    return buf;
}

// Hamming window with the angle in single precision.
void window_single(float* frame, int n)
{
    for (int i = 0; i < n; ++i) {
        // Dividing by n - 1 makes the window symmetric: the first and the last sample are both
        // weighted by 0.54 - 0.46 = 0.08.
        frame[i] *= 0.54f - 0.46f * cosf(static_cast<float>(i) * 6.2831855f / static_cast<float>(n - 1));
    }
}

void frame_stats(const char* title, const float* v, int n)
{
    const array_stats_t<float> s = array_stats(v, static_cast<size_t>(n));
    printf("   %s: min=%.10f, max=%.10f, mean=%.10f\n", title, s.lo, s.hi, s.sum / n);
}

}  // namespace

// Runs the filterbank stages one by one over all frames, on samples as read, with no factor of
// 32768 applied here. On success the caller owns output->data and releases it with free; on
// failure the function returns -1 and leaves output unwritten.
int debug_extract_fbank_only(const frontend_config_t* config, const audio_data_t* audio, feature_matrix_t* output)
{
    if (config == nullptr || audio == nullptr || audio->samples == nullptr || output == nullptr || config->n_mels <= 0) {
        return -1;
    }
    int frames = 0;
    float* buf = frame_samples(config, audio, &frames);
    if (buf == nullptr) {
        return -1;
    }
    for (int i = 0; i < frames; ++i) {
        float* f = buf + static_cast<size_t>(i) * config->frame_length;
        fbank_remove_dc_and_preemphasise(f, config->frame_length);
        window_single(f, config->frame_length);
    }
    // Both the spectrum rows and the filter rows are this wide, so an FFT of 512 points gives 256
    // values per frame and per filter.
    const int bins = config->n_fft / 2;
    // A high_freq of zero or below stands for half the sample rate, such as 8000 Hz at 16000 Hz.
    const float high = config->high_freq > 0.0f ? config->high_freq : config->sample_rate * 0.5f;
    float* power = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(frames) * bins));
    float* bank = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(config->n_mels) * bins));
    feature_matrix_t out = {};
    int ret = -1;
    // The tests run left to right, so the spectrum is computed only once every buffer exists. If
    // it fails, out.data is already allocated and the shared free below releases it.
    if (power != nullptr && bank != nullptr && fbank_matrix_alloc(&out, frames, config->n_mels) == 0 &&
        compute_power_spectrum(buf, frames, config->frame_length, config->n_fft, power) == 0) {
        create_tricurvebank(config->n_mels, config->n_fft, config->sample_rate, config->low_freq, high, bank);
        apply_tricurvebank(power, frames, config->n_mels, config->n_fft, bank, out.data);
        feature_matrix_update_stats(&out);
        *output = out;
        // The matrix now belongs to the caller; without this reset the free below would release
        // the data just handed over.
        out.data = nullptr;
        ret = 0;
    }
    free(out.data);
    free(power);
    free(bank);
    free(buf);
    return ret;
}

// Follows only the first frame through the stages, printing its figures after each one. The other
// frames serve for the frame count alone.
int debug_fbank_detailed(const frontend_config_t* config, const audio_data_t* audio)
{
    if (config == nullptr || audio == nullptr || audio->samples == nullptr) {
        printf("❌ 调试参数无效\n");
        return -1;
    }
    printf("📋 配置参数:\n");
    printf("   采样率: %d Hz\n", config->sample_rate);
    printf("   帧长: %d 采样点\n", config->frame_length);
    printf("   帧移: %d 采样点\n", config->frame_shift);
    printf("   Mel滤波器数: %d\n", config->n_mels);
    printf("   FFT点数: %d\n", config->n_fft);
    printf("   抖动系数: %.1f\n", config->dither);
    int frames = 0;
    float* buf = frame_samples(config, audio, &frames);
    if (buf == nullptr) {
        printf("❌ 分帧失败\n");
        return -1;
    }
    printf("   帧数: %d\n", frames);
    // A different frame count only prints a warning; the return value does not depend on it.
    if (frames == 644) {
        printf("   ✅ 帧数匹配\n");
    } else {
        printf("   ⚠️  帧数不匹配！C=%d, Python=644\n", frames);
    }
    const int n = config->frame_length;
    float* f = buf;
    // The scaling is done in place and only for the first frame, as buf starts with it.
    for (int j = 0; j < n; ++j) {
        f[j] *= 32768.0f;
    }
    frame_stats("第一帧 原始", f, n);
    double mean = 0.0;
    for (int j = 0; j < n; ++j) {
        mean += f[j];
    }
    // The sum is kept in double and narrowed once, so rounding does not build up over the frame.
    const float m = static_cast<float>(mean / n);
    for (int j = 0; j < n; ++j) {
        f[j] -= m;
    }
    frame_stats("第一帧 去直流后", f, n);
    // Runs from the end so that f[j - 1] still holds its value from before this step; a forward
    // loop would subtract samples already changed.
    for (int j = n - 1; j > 0; --j) {
        f[j] -= FBANK_PREEMPH * f[j - 1];
    }
    // The first sample has no predecessor and uses itself, which scales it by 1 - FBANK_PREEMPH.
    f[0] -= FBANK_PREEMPH * f[0];
    frame_stats("第一帧 预加重后", f, n);
    float* window = static_cast<float*>(malloc(sizeof(float) * n));
    const int bins = config->n_fft / 2;
    float* power = static_cast<float*>(malloc(sizeof(float) * bins));
    int ret = -1;
    if (window != nullptr && power != nullptr) {
        fbank_hamming_window(window, n);
        for (int j = 0; j < n; ++j) {
            f[j] *= window[j];
        }
        frame_stats("第一帧 加窗后", f, n);
        if (compute_power_spectrum(f, 1, n, config->n_fft, power) == 0) {
            frame_stats("第一帧 功率谱", power, bins);
            const float nf = static_cast<float>(config->n_fft);
            for (int k = 0; k < bins; ++k) {
                power[k] /= nf;
            }
            frame_stats("功率谱 / N", power, bins);
            for (int k = 0; k < bins; ++k) {
                power[k] /= nf;
            }
            frame_stats("功率谱 / N^2", power, bins);
            for (int k = 0; k < bins; ++k) {
                // Multiplying by nf twice undoes the two divisions above, so this is the square
                // root of the spectrum as first computed, not of the divided one.
                power[k] = sqrtf(power[k] * nf * nf);
            }
            frame_stats("功率谱 平方根", power, bins);
            ret = 0;
        }
    }
    free(window);
    free(power);
    free(buf);
    return ret;
}
