// The model files kept as the accelerator fuzz target's regression inputs
// (tests/fuzz/accel_models/regressions), and the little-endian words and
// sections the tests read and change in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oru_model_format.h"

namespace regression_files {

// The bytes of `file`; empty when it cannot be read.
inline std::vector<uint8_t> read(const std::string &file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, sizeof(v));
}

// Offset of the data of the section of `type` in a file that starts with
// the model; 0 when the model has none.
inline size_t section_at(const std::vector<uint8_t> &b, uint32_t type)
{
    const uint32_t sections = get32(b, offsetof(oru_model_header, section_num));
    for (uint32_t k = 0; k < sections; ++k) {
        const size_t h = sizeof(oru_model_header) + k * sizeof(oru_section_header);
        if (get32(b, h) == type) {
            return get32(b, h + offsetof(oru_section_header, data_offset));
        }
    }
    return 0;
}

}  // namespace regression_files
