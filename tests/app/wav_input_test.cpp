// WAV input: round trip through libsndfile, refusals, and the bundled data.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontend_fixtures.h"

namespace {

using fe_test::ScratchDir;
using fe_test::source_root;
using fe_test::write_text;
using fe_test::write_wav;

std::string read_quietly(const std::string& path, audio_data_t* a, int* rc)
{
    testing::internal::CaptureStdout();
    *rc = read_wav_file(path.c_str(), a);
    return testing::internal::GetCapturedStdout();
}

TEST(WavInput, RoundTripOfSixteenBitSamples)
{
    ScratchDir dir;
    // Sample values v read back as v / 32768.
    const std::vector<short> pcm = {0, 16384, -16384, 32767, -32768, 1, -1};
    ASSERT_TRUE(fe_test::write_wav_pcm16(dir.file("a.wav"), pcm, 16000));
    std::vector<float> s;
    for (short v : pcm) s.push_back((float)v / 32768.0f);
    audio_data_t a = {nullptr, 0, 0};
    int rc = 0;
    std::string out = read_quietly(dir.file("a.wav"), &a, &rc);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(a.num_samples, (int)s.size());
    EXPECT_EQ(a.sample_rate, 16000);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(a.samples[i], s[i]) << i;
    free_audio_data(&a);
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.num_samples, 0);
    free_audio_data(&a);  // twice is harmless
}

// The samples read equal the library's own float conversion bit for bit, for
// 16-bit files (read as integers in large chunks, every 16-bit value, more
// samples than one chunk, either byte order) and for other encodings.
TEST(WavInput, SamplesEqualTheLibraryFloatConversion)
{
    ScratchDir dir;
    std::vector<short> pcm;
    for (int v = -32768; v <= 32767; ++v) pcm.push_back((short)v);
    for (int i = 0; i < 40000; ++i) pcm.push_back((short)((i * 7919) % 65536 - 32768));
    std::vector<float> as_float(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) as_float[i] = 0.9f * (float)std::sin(0.001 * (double)i);
    struct Case {
        const char* name;
        int format;
        bool integers;  // written from the 16-bit values, else from the floats
    };
    const Case cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"pcm16_big.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, true},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false},
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = dir.file(tc.name);
        SF_INFO info = {};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = tc.format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        const sf_count_t n = (sf_count_t)pcm.size();
        ASSERT_EQ(tc.integers ? sf_writef_short(f, pcm.data(), n) : sf_writef_float(f, as_float.data(), n), n);
        sf_close(f);

        SF_INFO rinfo = {};
        SNDFILE* r = sf_open(path.c_str(), SFM_READ, &rinfo);
        ASSERT_NE(r, nullptr);
        std::vector<float> expected((size_t)rinfo.frames);
        ASSERT_EQ(sf_readf_float(r, expected.data(), rinfo.frames), rinfo.frames);
        sf_close(r);

        audio_data_t a = {nullptr, 0, 0};
        int rc = 0;
        read_quietly(path, &a, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ((size_t)a.num_samples, expected.size());
        EXPECT_EQ(memcmp(a.samples, expected.data(), expected.size() * sizeof(float)), 0);
        free_audio_data(&a);
    }
}

TEST(WavInput, RefusesWhatItCannotRead)
{
    ScratchDir dir;
    std::vector<float> stereo(2 * 1000, 0.1f);
    ASSERT_TRUE(write_wav(dir.file("stereo.wav"), stereo, 16000, 2));
    ASSERT_TRUE(write_wav(dir.file("empty.wav"), {}, 16000, 1));
    write_text(dir.file("garbage.wav"), "RIFF\x10\x00\x00\x00WAVEjunkjunkjunk");
    write_text(dir.file("text.wav"), "this is not audio at all\n");
    // A valid header whose data chunk claims more than the file holds.
    std::vector<float> mono(4000, 0.2f);
    ASSERT_TRUE(write_wav(dir.file("full.wav"), mono, 16000, 1));
    {
        std::ifstream in(dir.file("full.wav"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir.file("truncated.wav"), std::ios::binary) << bytes.substr(0, 44 + 100);
    }
    // Files the sound library does not open at all: a directory, a file of no
    // bytes, a header cut inside its chunks.
    std::filesystem::create_directories(dir.file("folder.wav"));
    write_text(dir.file("zero.wav"), "");
    {
        std::ifstream in(dir.file("full.wav"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir.file("cut_header.wav"), std::ios::binary) << bytes.substr(0, 30);
    }
    struct Case {
        const char* file;
        const char* message;
        const char* reason;  // the line after "Could not open file" ("Error: <path>: <reason>"), or NULL
    };
    const Case cases[] = {
        {"stereo.wav", "has 2 channels; only mono audio is supported (convert it to 16 kHz mono, e.g. sox IN -r "
                       "16000 -c 1 OUT.wav)",
         nullptr},
        {"missing.wav", "Error: Could not open file", "System error : No such file or directory."},
        {"garbage.wav", "Error: Could not open file", "Format not recognised."},
        {"text.wav", "Error: Could not open file", "Format not recognised."},
        {"folder.wav", "Error: Could not open file", "is a directory, not a sound file"},
        {"zero.wav", "Error: Could not open file", "the file is empty (0 bytes)"},
        {"cut_header.wav", "Error: Could not open file", "Error in WAV file. No 'data' chunk marker."},
        {"empty.wav", "unusable sample count (0)", nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.file);
        audio_data_t a = {reinterpret_cast<float*>(0x1), 5, 5};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = read_wav_file(dir.file(tc.file).c_str(), &a);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find(tc.message), std::string::npos) << out;
        // The failure reaches standard error too: a run whose output goes
        // elsewhere still says why.
        EXPECT_NE(err.find(tc.message), std::string::npos) << err;
        if (tc.reason != nullptr) {
            const std::string line = "Error: Could not open file " + dir.file(tc.file) + "\nError: " +
                                     dir.file(tc.file) + ": " + tc.reason + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << out;
            EXPECT_NE(err.find(line), std::string::npos) << err;
        }
        EXPECT_EQ(a.samples, nullptr);
        EXPECT_EQ(a.num_samples, 0);
    }
    // A truncated file is either read as far as it goes or refused; never more.
    audio_data_t t = {nullptr, 0, 0};
    int rc = 0;
    read_quietly(dir.file("truncated.wav"), &t, &rc);
    if (rc == 0) {
        EXPECT_LE(t.num_samples, 50);
        free_audio_data(&t);
    } else {
        EXPECT_EQ(t.samples, nullptr);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_wav_file(nullptr, &t), -1);
    EXPECT_EQ(read_wav_file(dir.file("full.wav").c_str(), nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: Invalid parameters for read_wav_file"),
              std::string::npos);
}

// A float file may hold samples that are no numbers, or numbers so far
// beyond full scale that their features would be infinite: it reads as it
// is, and the check the programs make after reading names the file and the
// first such sample (on standard error too); a recording of numbers within
// the limit passes it, the limit itself included.
TEST(WavInput, NonFiniteSamplesAreNamedByTheCheck)
{
    ScratchDir dir;
    std::vector<float> with_nan(2000, 0.1f);
    with_nan[123] = std::nanf("");
    ASSERT_TRUE(write_wav(dir.file("nan.wav"), with_nan, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    std::vector<float> with_inf(2000, 0.1f);
    with_inf[1999] = -INFINITY;
    ASSERT_TRUE(write_wav(dir.file("inf.wav"), with_inf, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_DOUBLE));
    ASSERT_TRUE(write_wav(dir.file("fine.wav"), std::vector<float>(2000, 0.1f), 16000, 1,
                          SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    std::vector<float> huge(2000, 0.1f);
    huge[700] = -1e20f;
    ASSERT_TRUE(write_wav(dir.file("huge.wav"), huge, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    std::vector<float> at_limit(2000);
    for (size_t i = 0; i < at_limit.size(); ++i) {
        at_limit[i] = (i % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(WAV_SAMPLE_MAX_MAGNITUDE);
    }
    ASSERT_TRUE(write_wav(dir.file("at_limit.wav"), at_limit, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    // 64-bit floats past the 32-bit range: finite in the file, infinite once
    // narrowed; named as beyond full scale with the value stored.
    {
        std::vector<double> beyond(2000, 0.1);
        beyond[50] = 1e300;
        beyond[60] = -1e300;
        SF_INFO info = {};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
        SNDFILE* f = sf_open(dir.file("beyond_float.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(sf_writef_double(f, beyond.data(), 2000), 2000);
        sf_close(f);
    }
    struct Case {
        const char* file;
        const char* line;  // after the path; NULL: passes
    };
    const Case cases[] = {
        {"nan.wav", " holds a sample that is not a finite number (NaN or infinity) at sample 123 (0.008 s); the "
                    "recording cannot be analysed\n"},
        {"inf.wav", " holds a sample that is not a finite number (NaN or infinity) at sample 1999 (0.125 s); the "
                    "recording cannot be analysed\n"},
        {"huge.wav", " holds a sample far beyond full scale at sample 700 (0.044 s): -1e+20, where full scale is 1 "
                     "and at most 1.37439e+11 can be analysed (its features would not be finite numbers); the "
                     "recording cannot be analysed\n"},
        {"beyond_float.wav", " holds a sample far beyond full scale at sample 50 (0.003 s): 1e+300, where full "
                             "scale is 1 and at most 1.37439e+11 can be analysed (its features would not be finite "
                             "numbers); the recording cannot be analysed\n"},
        {"fine.wav", nullptr},
        {"at_limit.wav", nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.file);
        audio_data_t a = {nullptr, 0, 0};
        int rc = -1;
        read_quietly(dir.file(tc.file), &a, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(a.num_samples, 2000);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int checked = wav_check_finite(dir.file(tc.file).c_str(), &a);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        if (tc.line == nullptr) {
            EXPECT_EQ(checked, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(checked, -1);
            const std::string line = "Error: " + dir.file(tc.file) + tc.line;
            EXPECT_EQ(out, line);
            EXPECT_EQ(err, line);
        }
        free_audio_data(&a);
    }
}

// A file cut short after its header was written (the header claims 12.2 s,
// the file holds 30 ms): one line says so and how long the file is, and the
// samples that are there are read. A whole file says nothing.
TEST(WavInput, FileShorterThanItsHeaderIsReadWithOneLine)
{
    ScratchDir dir;
    std::vector<float> samples(195200);  // 12.2 s at 16 kHz
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * (float)std::sin(0.01 * (double)i);
    ASSERT_TRUE(write_wav(dir.file("whole.wav"), samples, 16000, 1));
    ASSERT_TRUE(write_wav(dir.file("cut.wav"), samples, 16000, 1));
    ASSERT_TRUE(fe_test::truncate_wav_data(dir.file("cut.wav"), 480 * 2));  // 30 ms of 16-bit samples
    struct Case {
        const char* file;
        int samples;
        const char* line;  // NULL: nothing printed
    };
    const std::string cut_line = "Warning: " + dir.file("cut.wav") +
                                 " is shorter than its header claims: it holds 0.030 s (480 samples), the header says "
                                 "12.200 s; using what is there\n";
    const Case cases[] = {{"whole.wav", 195200, nullptr}, {"cut.wav", 480, cut_line.c_str()}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.file);
        audio_data_t a = {nullptr, 0, 0};
        int rc = -1;
        const std::string out = read_quietly(dir.file(tc.file), &a, &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(out, tc.line == nullptr ? std::string() : std::string(tc.line));
        ASSERT_EQ(a.num_samples, tc.samples);
        // The samples that are there are the file's first ones.
        for (int i = 0; i < tc.samples; i += 97) {
            ASSERT_NEAR(a.samples[i], samples[(size_t)i], 1.0f / 32768.0f) << i;
        }
        free_audio_data(&a);
    }
}

TEST(WavInput, EightKilohertzFileIsReadButRefusedBySixteenKilohertzFrontend)
{
    ScratchDir dir;
    std::vector<float> s(8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * (float)std::sin(0.2 * (double)i);
    ASSERT_TRUE(write_wav(dir.file("a8k.wav"), s, 8000, 1));
    audio_data_t a = {nullptr, 0, 0};
    int rc = 0;
    read_quietly(dir.file("a8k.wav"), &a, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.sample_rate, 8000);
    frontend_config_t* ch = frontend_channel_init(nullptr);
    feature_matrix_t f = {nullptr, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_fbank(ch, &a, &f), -1);
    // What is wrong, and what to do about it.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Error: Audio sample rate 8000 Hz does not match the configured 16000 Hz\n"
                  "Error: resample the recording to 16000 Hz mono, e.g. sox IN -r 16000 -c 1 OUT.wav\n"),
              std::string::npos);
    EXPECT_EQ(f.data, nullptr);
    frontend_channel_free(ch);
    free_audio_data(&a);
}

// The bundled recording: 16 kHz mono, 103280 samples (644 feature rows), one
// utterance whose listed stretch is loud, with quiet silence before it (over
// a second) and after it (over 1.5 s); its extremes and mean are the figures
// the frontend's step-by-step debug compares with (-1330 and 2019 in 16-bit
// units, a mean of 7.4958520 within the debug's 1e-5).
TEST(WavInput, BundledRecordingMatchesItsSpeechStretches)
{
    audio_data_t a = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file((source_root() + "/testsrc/sa1.wav").c_str(), &a), 0);
    EXPECT_EQ(a.sample_rate, 16000);
    ASSERT_EQ(a.num_samples, 103280);
    const double seconds = (double)a.num_samples / 16000.0;
    double total = 0;
    for (int i = 0; i < a.num_samples; ++i) total += (double)a.samples[i] * 32768.0;
    EXPECT_EQ(*std::min_element(a.samples, a.samples + a.num_samples) * 32768.0f, -1330.0f);
    EXPECT_EQ(*std::max_element(a.samples, a.samples + a.num_samples) * 32768.0f, 2019.0f);
    EXPECT_NEAR(total / a.num_samples, 7.495851993560791, 1e-5);

    std::ifstream truth(source_root() + "/testsrc/sa1_speech.txt");
    ASSERT_TRUE(truth.good());
    std::vector<std::pair<int, int>> stretches;
    std::string line;
    while (std::getline(truth, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        int b = 0, e = 0;
        ASSERT_TRUE(ls >> b >> e) << line;
        stretches.emplace_back(b, e);
    }
    ASSERT_EQ(stretches.size(), 1u);
    auto rms = [&](int from_ms, int to_ms) {
        double sum = 0;
        int n = 0;
        for (int i = from_ms * 16; i < to_ms * 16 && i < a.num_samples; ++i, ++n) sum += a.samples[i] * a.samples[i];
        return n > 0 ? std::sqrt(sum / n) : 0.0;
    };
    EXPECT_GT(stretches.front().first, 1000) << "silence at the start";
    // Long enough for the post-processing to close the last segment before the end.
    EXPECT_LT(stretches.back().second, seconds * 1000 - 1500) << "silence at the end";
    double quietest_speech = 1e9, loudest_pause = 0;
    for (size_t i = 0; i < stretches.size(); ++i) {
        ASSERT_LT(stretches[i].first, stretches[i].second);
        quietest_speech = std::min(quietest_speech, rms(stretches[i].first, stretches[i].second));
        int pause_from = i == 0 ? 0 : stretches[i - 1].second;
        if (i > 0) {
            EXPECT_GT(stretches[i].first - pause_from, 1000) << "pause before stretch " << i;
        }
        loudest_pause = std::max(loudest_pause, rms(pause_from + 20, stretches[i].first - 20));
    }
    loudest_pause = std::max(loudest_pause, rms(stretches.back().second + 20, (int)(seconds * 1000)));
    EXPECT_GT(quietest_speech, 20 * loudest_pause);
    EXPECT_GT(loudest_pause, 0.0) << "pauses carry a faint noise floor";
    free_audio_data(&a);
}

// models/am.mvn holds the statistics the bundled network was trained with:
// those of an earlier recording of the same voice and noise floor, 21 dB
// louder (tools/recording/make_sa1.sh --cmvn-source makes it), not the
// bundled recording's own, which would shift the network's inputs and cost
// it accuracy. Normalised with them, every column of the bundled recording's
// features lies below mean 0 with less than unit spread (measured: means
// -0.68 to -0.35, standard deviations 0.35 to 0.69); its own statistics
// would give 0 and 1.
TEST(WavInput, BundledStatisticsAreTheNetworksNotTheRecordingsOwn)
{
    float* shifts = nullptr;
    float* scales = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_cmvn((source_root() + "/models/am.mvn").c_str(), &shifts, &scales), 0);
    testing::internal::GetCapturedStdout();
    audio_data_t a = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file((source_root() + "/testsrc/sa1.wav").c_str(), &a), 0);
    frontend_config_t* ch = frontend_channel_init(nullptr);
    feature_matrix_t f = {nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(fe_test::extract_lfr(ch, &a, &f), 0);
    ASSERT_EQ(f.cols, 400);
    for (int c = 0; c < 400; ++c) {
        double s = 0, s2 = 0;
        for (int r = 0; r < f.rows; ++r) {
            double y = ((double)f.data[(size_t)r * 400 + c] + shifts[c]) * scales[c];
            s += y;
            s2 += y * y;
        }
        double mean = s / f.rows, var = s2 / f.rows - mean * mean;
        ASSERT_LT(mean, -0.2) << "column " << c;
        ASSERT_GT(mean, -1.0) << "column " << c;
        ASSERT_LT(std::sqrt(var), 0.85) << "column " << c;
        ASSERT_GT(std::sqrt(var), 0.25) << "column " << c;
    }
    free(f.data);
    free(shifts);
    free(scales);
    frontend_channel_free(ch);
    free_audio_data(&a);
}

}  // namespace

// A file compared with samples read before: equal only when it holds exactly
// those samples at that rate (16-bit files compared chunk by chunk across
// more than one chunk, float files whole); a file that cannot be read gives
// read_wav_file's error line.
TEST(WavInput, FileMatchesOnlyTheSamplesItHolds)
{
    ScratchDir dir;
    std::vector<short> pcm(70000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (short)((i * 7919) % 65536 - 32768);
    std::vector<float> fl(5000);
    for (size_t i = 0; i < fl.size(); ++i) fl[i] = (float)std::sin(0.01 * (double)i) * 0.5f;
    ASSERT_TRUE(fe_test::write_wav_pcm16(dir.file("a.wav"), pcm, 16000));
    ASSERT_TRUE(write_wav(dir.file("f.wav"), fl, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    for (const char* name : {"a.wav", "f.wav"}) {
        SCOPED_TRACE(name);
        audio_data_t a = {nullptr, 0, 0};
        int rc = 0;
        read_quietly(dir.file(name), &a, &rc);
        ASSERT_EQ(rc, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(wav_file_matches(dir.file(name).c_str(), &a), 1);
        std::vector<float> changed(a.samples, a.samples + a.num_samples);
        audio_data_t b = {changed.data(), a.num_samples, a.sample_rate};
        changed[changed.size() - 1] += 0.5f;  // in the last chunk
        EXPECT_EQ(wav_file_matches(dir.file(name).c_str(), &b), 0);
        changed[changed.size() - 1] = a.samples[a.num_samples - 1];
        b.sample_rate = 8000;
        EXPECT_EQ(wav_file_matches(dir.file(name).c_str(), &b), 0);
        b.sample_rate = a.sample_rate;
        b.num_samples = a.num_samples - 1;
        EXPECT_EQ(wav_file_matches(dir.file(name).c_str(), &b), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        free_audio_data(&a);
    }
    audio_data_t none = {nullptr, 0, 0};
    int rc = 0;
    const std::string read_lines = read_quietly(dir.file("missing.wav"), &none, &rc);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wav_file_matches(dir.file("missing.wav").c_str(), &none), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), read_lines);
}
