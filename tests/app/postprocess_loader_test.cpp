// Stored encoder-output loaders and the reference encoder output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../tools/encout/encout_writer.h"
#include "postprocess_fixture.h"

using namespace pp_test;

namespace {

std::string golden_raw() {
    return source_root() + "/python/ref_result/sa1_oru_encoder_output.raw";
}

// The loader swaps this name for the .raw one beside it, so golden_raw() and golden_npz() end up
// reading the same data.
std::string golden_npz() {
    return source_root() + "/python/ref_result/sa1_oru_encoder_output.npz";
}

}  // namespace

TEST(EncoderOutputLoader, RefusesAnySizeButTheExactOne) {
    // The pair describes a run of speech that includes frame 4 but not frame 6; the checks on the
    // loaded values below rely on that.
    const std::vector<uint8_t> good = encout_build({{3, 5}});
    struct Case {
        long delta;
        int result;
    };
    // One byte either way leaves a torn float, four bytes a whole float too many or too few, and
    // the last delta an empty file. Only the unchanged size may load.
    const Case cases[] = {{0, 0}, {-1, -1}, {+1, -1}, {+4, -1}, {-4, -1}, {-static_cast<long>(good.size()), -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        std::vector<uint8_t> bytes = good;
        // The sum is done in signed arithmetic because delta can be negative. Growing pads with
        // zero bytes, shrinking cuts the end.
        bytes.resize(static_cast<size_t>(static_cast<long>(good.size()) + c.delta), 0);
        const std::string path = scratch_name(".raw");
        write_file(path, bytes);

        encoder_output_t out{reinterpret_cast<float*>(0x1), 7, 7};  // stale fields are overwritten
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_raw_encoder_output(path.c_str(), &out), c.result);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.result == 0) {
            // ASSERT rather than EXPECT, because the checks that follow read through this pointer.
            ASSERT_NE(out.data, nullptr);
            EXPECT_EQ(out.frames, 644);
            EXPECT_EQ(out.dims, 248);
            // Frame 4 is speech: logits (0, 1); frame 6 silence: (1, 0).
            EXPECT_EQ(out.data[4 * 248 + 0], 0.0f);
            // Values lie frame by frame, so column d of frame f is at f * 248 + d; this one is
            // element 993.
            EXPECT_EQ(out.data[4 * 248 + 1], 1.0f);
            EXPECT_EQ(out.data[6 * 248 + 0], 1.0f);
            EXPECT_EQ(out.data[6 * 248 + 1], 0.0f);
        } else {
            EXPECT_EQ(out.data, nullptr);
            EXPECT_EQ(out.frames, 0);
            // The expected size is 644 frames * 248 values * 4 bytes = 638848.
            EXPECT_NE(err.find("[ERROR] File size mismatch, expected 638848 bytes"), std::string::npos) << err;
        }
        // Also runs after a refused load, where data is already null, so freeing must accept an
        // empty output as well as clear all three fields.
        free_encoder_output(&out);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.frames, 0);
        EXPECT_EQ(out.dims, 0);
        remove(path.c_str());
    }
}

TEST(EncoderOutputLoader, RefusesMissingFileAndNullArguments) {
    encoder_output_t out{nullptr, 0, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_raw_encoder_output("pp_does_not_exist.raw", &out), -1);
    EXPECT_EQ(load_raw_encoder_output(nullptr, &out), -1);
    EXPECT_EQ(load_raw_encoder_output("x.raw", nullptr), -1);
    EXPECT_EQ(load_npz_encoder_output(nullptr, &out), -1);
    EXPECT_EQ(load_npz_encoder_output("pp_does_not_exist.npz", &out), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Cannot open file: pp_does_not_exist.raw"), std::string::npos) << err;
    // This line comes from the .npz call, which reports the mapped .raw name and not the name it
    // was given.
    EXPECT_NE(err.find("[ERROR] Raw file not found: pp_does_not_exist.raw"), std::string::npos) << err;
    EXPECT_EQ(out.data, nullptr);
}

TEST(EncoderOutputLoader, MapsNamesToTheirRawTwin) {
    const std::string base = scratch_name("");
    // The only file made here. All four names below must lead to it, and none of them exists
    // itself.
    write_file(base + ".raw", encout_build({}));
    // The first ".npz" becomes ".raw" and the name ends there; otherwise ".raw" is appended.
    const std::string names[] = {base + ".npz", base + ".npz.bak", base + ".npz.npz", base};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        encoder_output_t out{nullptr, 0, 0};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(load_npz_encoder_output(name.c_str(), &out), 0);
        std::string log = ::testing::internal::GetCapturedStdout();
        // The newline in the searched text pins the end of the mapped name, so a leftover suffix
        // such as ".raw.bak" would not match.
        EXPECT_NE(log.find("尝试加载对应的原始文件: " + base + ".raw\n"), std::string::npos) << log;
        EXPECT_EQ(out.frames, 644);
        free_encoder_output(&out);
    }
    // A name that already ends in ".raw" still gets ".raw" appended.
    encoder_output_t out{nullptr, 0, 0};
    ::testing::internal::CaptureStderr();
    // Fails although the .raw file exists, because the name looked for is the one with ".raw"
    // added a second time.
    EXPECT_EQ(load_npz_encoder_output((base + ".raw").c_str(), &out), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Raw file not found: " + base + ".raw.raw"), std::string::npos) << err;
    remove((base + ".raw").c_str());
}

TEST(EncoderOutputLoader, RefusesNamesTooLongForTheNameBuffer) {
    struct Case {
        size_t length;
        bool has_npz;
        bool too_long;
    };
    // The buffer holds 1023 characters after mapping.
    const Case cases[] = {
        {1023, true, false}, {1024, true, true}, {1019, false, false}, {1020, false, true}, {5000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Replacing ".npz" by ".raw" keeps the length, so 1023 fits and 1024 does not. Appending
        // adds four: 1019 becomes 1023 and fits, 1020 becomes 1024 and is refused.
        std::string name(c.length - (c.has_npz ? 4 : 0), 'a');
        if (c.has_npz) name += ".npz";
        ASSERT_EQ(name.size(), c.length);
        encoder_output_t out{nullptr, 0, 0};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Every case fails, since no such file exists. Only the message tells a name refused for
        // its length from one that was mapped and then not found.
        EXPECT_EQ(load_npz_encoder_output(name.c_str(), &out), -1);
        std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        // Together with the next check this demands exactly one of the two messages, never both or
        // neither.
        EXPECT_EQ(err.find("[ERROR] File name too long") != std::string::npos, c.too_long) << err;
        EXPECT_EQ(err.find("[ERROR] Raw file not found") != std::string::npos, !c.too_long) << err;
        EXPECT_EQ(out.data, nullptr);
    }
}

// An encoder's output stored by the fixture tool loads back value for value,
// bit for bit (negative zero, the smallest subnormal, the largest finite
// value and ordinary logits among them). The reference file is the bundled
// recording's encoder output written this way (checked against the encoder
// itself by the acceptance tests).
TEST(ReferenceEncoderOutput, EncoderOutputStoredByTheToolLoadsBackExactly) {
    std::vector<float> values(ENCODER_OUTPUT_VALUES);
    const float special[] = {-0.0f, 1.4e-45f, 3.4028235e38f, -3.4028235e38f, 1.0f / 3.0f, -2.71875f};
    for (size_t i = 0; i < values.size(); ++i) {
        // After the six special values, the rest run from -999/64 to 999/64 (about -15.6 to 15.6).
        // Dividing by 64 is exact in a float. The remainder is cast to int before the subtraction,
        // which would wrap in size_t.
        values[i] = i < 6 ? special[i] : static_cast<float>(static_cast<int>(i % 1999) - 999) / 64.0f;
    }
    const std::vector<uint8_t> image = encout_image(values.data());
    ASSERT_EQ(image.size(), ENCODER_OUTPUT_BYTES);
    // Little-endian whatever the host: 1/3 is 0x3EAAAAAB.
    EXPECT_EQ(image[16], 0xAB);
    // The fifth value, 1/3, fills bytes 16 to 19, so its most significant byte comes last.
    EXPECT_EQ(image[19], 0x3E);
    const std::string path = scratch_name(".raw");
    write_file(path, image);
    encoder_output_t out{nullptr, 0, 0};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(load_raw_encoder_output(path.c_str(), &out), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.frames, ENCODER_OUTPUT_FRAMES);
    EXPECT_EQ(out.dims, ENCODER_OUTPUT_DIMS);
    // Compares bytes, not floats: 0.0f == -0.0f holds, so a float comparison would miss a lost
    // sign.
    EXPECT_EQ(memcmp(out.data, values.data(), ENCODER_OUTPUT_BYTES), 0);
    free_encoder_output(&out);
    remove(path.c_str());

    // Checks just the size of the bundled file here; the next test checks what its contents lead
    // to.
    const std::string golden = read_file(golden_raw());
    EXPECT_EQ(golden.size(), ENCODER_OUTPUT_BYTES);
}

TEST(ReferenceEncoderOutput, GivesExactlyTheExpectedSegment) {
    const std::string out_path = scratch_name(".txt");
    // out_path is a named variable because the configuration keeps a pointer into it until the run
    // is over.
    const vad_postprocess_config_t config = default_config(out_path.c_str());
    OwnedList segs;
    ::testing::internal::CaptureStdout();
    int rc = vad_postprocess_from_npz(golden_npz().c_str(), &config, &segs.list);
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << log;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(segments_of(segs.list), (std::vector<speech_segment_t>{{780, 4470}}));
    EXPECT_NE(log.find("🎉 NPZ后处理完成成功！"), std::string::npos);
    const std::string text = read_file(out_path);
    EXPECT_NE(text.find("实际结果: 1个语音段 [780ms, 4470ms]\n开始时间差异: 0ms\n结束时间差异: 0ms\n"
                        "[INFO] Accuracy verification passed\n"),
              std::string::npos)
        << text;
    remove(out_path.c_str());

    // The in-memory entry gives the same result from the same data.
    encoder_output_t loaded{nullptr, 0, 0};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(load_raw_encoder_output(golden_raw().c_str(), &loaded), 0);
    OwnedList again;
    // With a null output file the result text goes to standard output, so the verdict is looked
    // for in the captured log instead of a file.
    const vad_postprocess_config_t to_stdout = default_config(nullptr);
    rc = vad_postprocess_from_encoder(&loaded, &to_stdout, &again.list);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(segments_of(again.list), (std::vector<speech_segment_t>{{780, 4470}}));
    EXPECT_NE(log.find("[INFO] Accuracy verification passed\n"), std::string::npos);
    // The in-memory entry leaves the loaded buffer with its caller, who frees it after the call.
    free_encoder_output(&loaded);
}

TEST(PostprocessEntries, FailWithoutChangingTheList) {
    const vad_postprocess_config_t config = default_config(nullptr);
    OwnedList segs;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vad_postprocess_from_npz("pp_no_such_output.npz", &config, &segs.list), -1);
    EXPECT_EQ(vad_postprocess_from_npz(nullptr, &config, &segs.list), -1);
    EXPECT_EQ(vad_postprocess_from_npz("x.npz", nullptr, &segs.list), -1);
    EXPECT_EQ(vad_postprocess_from_encoder(nullptr, &config, &segs.list), -1);
    // Valid memory with too few columns: three frames of one value each, while the VAD logits need
    // two. The array is on the stack, so narrow must not go to free_encoder_output.
    float one_column[3] = {0.0f, 1.0f, 2.0f};
    encoder_output_t narrow{one_column, 3, 1};
    EXPECT_EQ(vad_postprocess_from_encoder(&narrow, &config, &segs.list), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("💥 NPZ后处理失败！"), std::string::npos);
    EXPECT_NE(log.find("💥 编码器后处理失败！"), std::string::npos);
    EXPECT_NE(err.find("❌ NPZ后处理：无效参数"), std::string::npos);
    EXPECT_NE(err.find("requires at least 2 dimensions (VAD logits), actual: 1"), std::string::npos);
    // Covers all five failed calls at once, as they share this list.
    EXPECT_EQ(segs.list.count, 0);
}
