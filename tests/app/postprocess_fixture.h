// Shared helpers of the post-processing tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "postprocess.h"

namespace pp_test {

// The configuration both programs use.
inline vad_postprocess_config_t default_config(const char* output_file = nullptr) {
    // No initialiser is given, so a field that is not assigned here may hold an indeterminate
    // value; extend this list when the struct grows.
    vad_postprocess_config_t c;
    c.speech_noise_thres = 0.6f;
    c.speech_2_noise_ratio = 1.0f;
    c.frame_duration_ms = 10;
    c.window_size = 20;
    c.sil_to_speech_thres = 15;
    c.speech_to_sil_thres = 15;
    c.start_delay_frames = 40;
    c.end_lookahead_frames = 10;
    c.max_end_silence_frames = 65;
    c.sample_rate = 16000;
    c.extra_flag = 1;
    // Only the pointer is kept, so the caller's string must outlive the configuration.
    c.output_file = output_file;
    return c;
}

// A file name unique to the running test, in the test's working folder.
inline std::string scratch_name(const std::string& suffix) {
    // Null outside a running test, so call this only from a test's body or what it calls.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("pp_") + info->test_suite_name() + "_" + info->name() + suffix;
    // Parameterized tests have slashes in their names, which would otherwise be taken as folders.
    for (char& ch : name) {
        if (ch == '/') ch = '_';
    }
    return name;
}

// A missing file gives an empty string, just as an empty file does.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

// Project root, found from this source file's place (tests/app/).
inline std::string source_root() {
    std::string here = __FILE__;
    // Takes the last match: "/w/tests/app/x.h" gives "/w". Without a match the tests must run from
    // the project root.
    size_t cut = here.rfind("/tests/app/");
    return cut == std::string::npos ? std::string(".") : here.substr(0, cut);
}

inline std::vector<speech_segment_t> segments_of(const speech_segment_list_t& list) {
    return std::vector<speech_segment_t>(list.items, list.items + list.count);
}

// A list owned by the test, freed at scope end.
struct OwnedList {
    speech_segment_list_t list{nullptr, 0, 0};
    OwnedList() { EXPECT_EQ(speech_segment_list_init(&list, 10), 0); }
    ~OwnedList() { speech_segment_list_free(&list); }
};

}  // namespace pp_test

// Kept in the global namespace beside speech_segment_t, where argument-dependent lookup finds it
// when std::vector compares elements.
inline bool operator==(const speech_segment_t& a, const speech_segment_t& b) {
    return a.start_ms == b.start_ms && a.end_ms == b.end_ms;
}

inline std::ostream& operator<<(std::ostream& os, const speech_segment_t& s) {
    return os << "[" << s.start_ms << ", " << s.end_ms << "]";
}
