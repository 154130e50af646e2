// Streaming frontend object: accepts blocks of 16-bit samples and hands back
// one block of feature values per call. It keeps the samples as floats and
// fills one row of n_mels x feature_multiplier values per frame shift in the
// block with uniform random values in [-1, 1); the filterbank pipeline is the
// frontend in use, this object stands in for a streaming one.
#pragma once

#include <cstdint>

// Largest block in samples, and the size of both buffers in floats.
#define STREAMFEED_CAPACITY 0x100000

// The configuration: the first seven words of online_frontend_t.
typedef struct online_frontend_config_t {
    int32_t sample_rate;         // Hz
    int32_t frame_length_ms;     // printed only
    int32_t frame_shift_ms;      // samples per frame = sample_rate x frame_shift_ms / 1000
    int32_t n_mels;              // values per frame, times feature_multiplier
    int32_t feature_multiplier;  // second factor of the values per frame
    int32_t config_word5;        // carried, not read
    int32_t config_word6;        // carried, not read
} online_frontend_config_t;

typedef struct online_frontend_t {
    int32_t sample_rate;
    int32_t frame_length_ms;
    int32_t frame_shift_ms;
    int32_t n_mels;
    int32_t feature_multiplier;
    int32_t config_word5;
    int32_t config_word6;
    float* sample_buffer;   // STREAMFEED_CAPACITY floats, owned
    float* feature_buffer;  // STREAMFEED_CAPACITY floats, owned
    int32_t capacity;       // STREAMFEED_CAPACITY once initialised
    int32_t initialized;    // 1 after a successful Streamfeed_Init
} online_frontend_t;

// A zeroed record (free() it after Streamfeed_Destroy), or NULL.
online_frontend_t* Streamfeed_Create(void);

// Takes the configuration and allocates both buffers. -1 for a NULL argument,
// a frame of 0 samples or fewer, a row of no values or of more values than
// the feature buffer holds, or a failed allocation.
int Streamfeed_Init(online_frontend_t* state, const online_frontend_config_t* config);

// Stores count samples (as sample / 32768) and returns through *features and
// *frames one row per whole frame shift in the block, at most as many rows as
// the feature buffer holds; *features is NULL and *frames 0 for a block
// shorter than one frame shift. 0; -1 for a NULL argument, an uninitialised
// state or a negative count; -2 when count exceeds the capacity.
int Streamfeed_Process(online_frontend_t* state, const int16_t* samples, int count, float** features,
                       int* frames);

// Zeroes both buffers.
void Streamfeed_Reset(online_frontend_t* state);

// Frees both buffers and clears `initialized`; the record itself stays.
void Streamfeed_Destroy(online_frontend_t* state);
