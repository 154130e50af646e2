// Streaming frontend object (random features per frame shift).
#include "online_frontend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Values per frame in 64 bits (the two factors come from the caller).
int64_t values_per_frame(const online_frontend_t* state)
{
    return static_cast<int64_t>(state->n_mels) * static_cast<int64_t>(state->feature_multiplier);
}

int64_t samples_per_frame(const online_frontend_t* state)
{
    // Multiplied before dividing, and the fraction is dropped: 16000 Hz with 10 ms gives 160,
    // 11025 Hz gives 110.
    return static_cast<int64_t>(state->sample_rate) * static_cast<int64_t>(state->frame_shift_ms) / 1000;
}

}  // namespace

online_frontend_t* Streamfeed_Create(void)
{
    // The zero fill matters: the other calls rely on `initialized` being 0 and the buffers NULL
    // before the first Init.
    return static_cast<online_frontend_t*>(calloc(1, sizeof(online_frontend_t)));
}

int Streamfeed_Init(online_frontend_t* state, const online_frontend_config_t* config)
{
    if (state == nullptr || config == nullptr) {
        return -1;
    }
    // Setting up again releases the old buffers first, which would otherwise leak. Destroy keeps
    // the state block itself, so it can be filled again.
    if (state->initialized) {
        Streamfeed_Destroy(state);
    }
    // Stored before being checked: a rejected configuration stays in the record, but `initialized`
    // remains 0 and Process refuses to run.
    state->sample_rate = config->sample_rate;
    state->frame_length_ms = config->frame_length_ms;
    state->frame_shift_ms = config->frame_shift_ms;
    state->n_mels = config->n_mels;
    state->feature_multiplier = config->feature_multiplier;
    state->config_word5 = config->config_word5;
    state->config_word6 = config->config_word6;
    // A frame of no samples would divide by zero in every call; a row wider
    // than the feature buffer could never be handed out.
    if (samples_per_frame(state) <= 0) {
        printf("在线前端处理器初始化失败: 帧移采样数无效 (%d Hz, %d ms)\n", state->sample_rate,
               state->frame_shift_ms);
        return -1;
    }
    // The 64-bit product cannot overflow here, and this bound guarantees Process at least one row
    // of room.
    if (state->n_mels <= 0 || state->feature_multiplier <= 0 || values_per_frame(state) > STREAMFEED_CAPACITY) {
        printf("在线前端处理器初始化失败: 每帧特征数无效 (%d x %d)\n", state->n_mels, state->feature_multiplier);
        return -1;
    }
    state->capacity = STREAMFEED_CAPACITY;
    state->sample_buffer = static_cast<float*>(malloc(sizeof(float) * STREAMFEED_CAPACITY));
    state->feature_buffer = static_cast<float*>(malloc(sizeof(float) * STREAMFEED_CAPACITY));
    if (state->sample_buffer == nullptr || state->feature_buffer == nullptr) {
        // Frees whichever of the two allocations succeeded; free accepts NULL for the other.
        Streamfeed_Destroy(state);
        return -1;
    }
    // Set only once both buffers exist, since Process tests this flag and not the pointers.
    state->initialized = 1;
    printf("在线前端处理器初始化成功\n");
    printf("  采样率: %d Hz\n", state->sample_rate);
    printf("  帧长: %d ms\n", state->frame_length_ms);
    printf("  帧移: %d ms\n", state->frame_shift_ms);
    printf("  Mel滤波器数: %d\n", state->n_mels);
    return 0;
}

int Streamfeed_Process(online_frontend_t* state, const int16_t* samples, int count, float** features,
                       int* frames)
{
    if (state == nullptr || samples == nullptr || features == nullptr || frames == nullptr ||
        !state->initialized || count < 0) {
        return -1;
    }
    // The sample buffer is filled from its start on each call, so one call can take at most
    // `capacity` samples. The outputs are left unwritten on this and the previous error.
    if (count > state->capacity) {
        return -2;
    }
    for (int i = 0; i < count; ++i) {
        state->sample_buffer[i] = static_cast<float>(samples[i]) / 32768.0f;
    }
    const int64_t per_frame = samples_per_frame(state);
    const int64_t values = values_per_frame(state);
    // Whole frames only: 400 samples at 160 per frame give 2, and the remaining 80 are not carried
    // into the next call.
    int64_t n = count / per_frame;
    // Never more rows than the feature buffer holds.
    const int64_t max_rows = state->capacity / values;
    if (n > max_rows) {
        n = max_rows;
    }
    // Too few samples for one frame is a success with NULL features, so callers must look at the
    // frame count before the pointer.
    if (n < 1) {
        *features = nullptr;
        *frames = 0;
        return 0;
    }
    // Cannot pass the end of the feature buffer, because n is at most capacity / values. The
    // caller receives a pointer into that buffer: it must not free it, and the next call
    // overwrites it.
    const int64_t total = n * values;
    for (int64_t i = 0; i < total; ++i) {
        state->feature_buffer[i] = static_cast<float>((static_cast<double>(rand()) * 4.656612873077393e-10 - 0.5) * 2.0);
    }
    *features = state->feature_buffer;
    *frames = static_cast<int>(n);
    return 0;
}

void Streamfeed_Reset(online_frontend_t* state)
{
    if (state == nullptr) {
        return;
    }
    // The configuration, the buffers and `initialized` are kept, so Process can go on without a
    // new Init. The NULL tests allow a reset before Init.
    if (state->sample_buffer != nullptr) {
        memset(state->sample_buffer, 0, sizeof(float) * STREAMFEED_CAPACITY);
    }
    if (state->feature_buffer != nullptr) {
        memset(state->feature_buffer, 0, sizeof(float) * STREAMFEED_CAPACITY);
    }
    printf("在线前端处理器状态已重置\n");
}

void Streamfeed_Destroy(online_frontend_t* state)
{
    if (state == nullptr) {
        return;
    }
    free(state->sample_buffer);
    free(state->feature_buffer);
    // Cleared pointers make a second Destroy harmless. The state block from Create is not freed
    // here.
    state->sample_buffer = nullptr;
    state->feature_buffer = nullptr;
    state->initialized = 0;
    printf("在线前端处理器已销毁\n");
}
