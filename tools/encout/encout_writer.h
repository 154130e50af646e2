// Builds stored encoder-output files: 644 frames of 248 little-endian float32
// values. Either made up (frames inside one of the speech ranges get the
// logits (0, 1) in columns 0 and 1 (speech), all others (1, 0) (silence); the
// remaining columns are 0) or an encoder's own output stored as it is.
// Shared by the encout tool and the post-processing tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encoder_output.h"
#include "side_file.h"

struct encout_range {
    int first;  // first speech frame, inclusive
    int last;   // last speech frame, inclusive
};

// Stores value `index` of a file image, little-endian whatever the host.
inline void encout_put(std::vector<uint8_t>* bytes, size_t index, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 4; ++b) {
        (*bytes)[index * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
}

// Returns the file image: ENCODER_OUTPUT_BYTES bytes.
inline std::vector<uint8_t> encout_build(const std::vector<encout_range>& speech) {
    std::vector<uint8_t> bytes(ENCODER_OUTPUT_BYTES, 0);
    for (int f = 0; f < ENCODER_OUTPUT_FRAMES; ++f) {
        bool is_speech = false;
        for (const encout_range& r : speech) {
            if (f >= r.first && f <= r.last) is_speech = true;
        }
        const size_t row = static_cast<size_t>(f) * ENCODER_OUTPUT_DIMS;
        encout_put(&bytes, row, is_speech ? 0.0f : 1.0f);
        encout_put(&bytes, row + 1, is_speech ? 1.0f : 0.0f);
    }
    return bytes;
}

// Returns the file image of an encoder's own output: ENCODER_OUTPUT_FRAMES
// rows of ENCODER_OUTPUT_DIMS values at `values`, all of them stored.
inline std::vector<uint8_t> encout_image(const float* values) {
    std::vector<uint8_t> bytes(ENCODER_OUTPUT_BYTES, 0);
    for (size_t i = 0; i < static_cast<size_t>(ENCODER_OUTPUT_VALUES); ++i) {
        encout_put(&bytes, i, values[i]);
    }
    return bytes;
}

// Writes the file image to `path`, whole or not at all: a write that fails
// leaves what was at the path as it was (side_file.h). 0 or -1 after a line.
inline int encout_write(const char* path, const std::vector<uint8_t>& bytes) {
    if (side_file_write(path, bytes.data(), bytes.size()) != 0) {
        fprintf(stderr, "encout: %s is not written\n", path);
        return -1;
    }
    return 0;
}
