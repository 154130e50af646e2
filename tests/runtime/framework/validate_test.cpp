// Locating and validating a model in the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model_fixture.h"

namespace {

// Checks validate_model and extract_oru_model_from_buffer on model images built in memory. Each
// table row starts from the same three-layer description, may change it, writes the image, may
// patch its bytes, and places the result in a buffer with the row's prefix and alignment. The
// result code, the printed text and the returned header are then compared with the row.
// Description changes must come before writing and byte patches after it, because the section
// places are known only once the image exists. A second test covers the search for the start code
// and null arguments.
struct ValidateCase {
    const char *name;
    std::function<void(mw::ModelDesc &)> describe;   // changes to the description
    std::function<void(mw::ModelImage &)> corrupt;   // byte patches after writing
    uint32_t prefix;
    uint32_t alignment;
    ORU_RESULT expected;
    const char *message;  // expected in the output, or nullptr
};

// The minor number sits in the first byte of the version field and the major number two bytes
// later, so 5.8 is stored as 8 at +0 and 5 at +2. The other bytes of the field keep what the
// writer put there.
void set_builder(mw::ModelImage &img, uint8_t major, uint8_t minor)
{
    img.put_u8(mw::header_offset::kCompilerVersion, minor);
    img.put_u8(mw::header_offset::kCompilerVersion + 2, major);
}

// Adds header, section table and section data, leaving out any padding between sections. The
// result can therefore be smaller than the image, and a test that wants to exceed the buffer by
// one byte must make up that gap first.
uint32_t section_bytes_total(const mw::ModelImage &img)
{
    uint32_t total = mw::kHeaderSize + mw::kSectionHeaderSize * static_cast<uint32_t>(img.sections.size());
    for (const mw::SectionPlace &s : img.sections) {
        total += s.data_size;
    }
    return total;
}

TEST(ModelValidation, Table)
{
    // The version rows fix the rule for runtime 5.7.0: 5.0 and 5.7 pass, while 5.8 (newer minor),
    // 4.7 and 6.0 (other major) are refused. The accelerator rows tie the required alignment to
    // the version in the model: 8 bytes for version 0 and 256 for version 6. In the row with the
    // size beyond the buffer, the printed start code 846557807 is "oru2" read as a little-endian
    // number, so only the size is at fault there.
    const ValidateCase cases[] = {
        {"valid accelerator-free model", nullptr, nullptr, 0, 8, ORU_SUCCESS, nullptr},
        {"builder 5.0", nullptr, [](mw::ModelImage &i) { set_builder(i, 5, 0); }, 0, 8, ORU_SUCCESS, nullptr},
        {"builder 5.7", nullptr, [](mw::ModelImage &i) { set_builder(i, 5, 7); }, 0, 8, ORU_SUCCESS, nullptr},
        {"builder 5.8", nullptr, [](mw::ModelImage &i) { set_builder(i, 5, 8); }, 0, 8, ORU_INVALID_MODEL_VERSION,
         "Model with oru_builder version 5.8 is not supported on runtime 5.7.0"},
        {"builder 4.7", nullptr, [](mw::ModelImage &i) { set_builder(i, 4, 7); }, 0, 8, ORU_INVALID_MODEL_VERSION,
         "Model with oru_builder version 4.7 is not supported on runtime 5.7.0"},
        {"builder 6.0", nullptr, [](mw::ModelImage &i) { set_builder(i, 6, 0); }, 0, 8, ORU_INVALID_MODEL_VERSION,
         "oru_builder version 6.0"},
        {"accelerator version 6 at 256", [](mw::ModelDesc &d) { d.kesu_version = 6; }, nullptr, 0, 256, ORU_SUCCESS,
         nullptr},
        {"accelerator version 6 at 64 only", [](mw::ModelDesc &d) { d.kesu_version = 6; }, nullptr, 0, 64,
         ORU_INVALID_ALIGNMENT, "is not 256 aligned"},
        {"accelerator version 0 at 8", nullptr, nullptr, 0, 8, ORU_SUCCESS, nullptr},
        {"accelerator version 0 at 4 only", nullptr, nullptr, 0, 4, ORU_INVALID_ALIGNMENT, "is not 8 aligned"},
        {"accelerator version 3", [](mw::ModelDesc &d) { d.kesu_version = 3; }, nullptr, 0, 256,
         ORU_INVALID_MODEL_VERSION, "Unsupported model kesu version 3, runtime kesu version 6"},
        {"start code after a 12-byte prefix", nullptr, nullptr, 12, 8, ORU_SUCCESS, nullptr},
        {"accelerator version 6 after a 12-byte prefix", [](mw::ModelDesc &d) { d.kesu_version = 6; }, nullptr, 12,
         256, ORU_SUCCESS, nullptr},
        {"model size beyond the buffer", nullptr,
         [](mw::ModelImage &i) { i.put_u32(mw::header_offset::kModelSize, i.size() + 1); }, 0, 8, ORU_FAIL,
         "Invalid start code 846557807 or model buffer size"},
        {"section sizes one byte too many", nullptr,
         [](mw::ModelImage &i) {
             // In a section header the data size is at +4 and the data offset at +8. Growing one
             // size by the padding plus 1 makes the declared total exceed the buffer by exactly
             // one byte: with an image of 1000 bytes and a total of 990, the size grows by 11 and
             // the sum becomes 1001.
             const mw::SectionPlace *rt = i.find(mw::kRuntimeInfo);
             i.put_u32(rt->header_offset + 4, rt->data_size + (i.size() - section_bytes_total(i)) + 1);
         },
         0, 8, ORU_FAIL, "Model buffer size too small."},
        {"section table larger than the buffer", nullptr,
         [](mw::ModelImage &i) { i.put_u32(mw::header_offset::kSectionNum, 0x10000000u); }, 0, 8, ORU_FAIL,
         "Model buffer size too small."},
        {"section running past the model end", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *rt = i.find(mw::kRuntimeInfo);
             // The section starts 8 bytes before the end and claims 16, so it runs 8 bytes past
             // the model.
             i.put_u32(rt->header_offset + 8, i.size() - 8);
             i.put_u32(rt->header_offset + 4, 16);
         },
         0, 8, ORU_INVALID_MODEL, "lies outside the model"},
        {"section offset wrapping 32 bits", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *g = i.find(mw::kGraph);
             // This offset is 16 below 2^32. For a section of 32 bytes, offset plus size in 32
             // bits would wrap to 16 and seem to lie inside the model, so the range check must not
             // rely on such a sum.
             i.put_u32(g->header_offset + 8, 0xFFFFFFF0u);
         },
         0, 8, ORU_INVALID_MODEL, "lies outside the model"},
        {"unknown section type still validates",
         [](mw::ModelDesc &d) { d.extra_sections.push_back(mw::RawSection{16, {1, 2, 3, 4}, 0}); }, nullptr, 0, 8,
         ORU_SUCCESS, nullptr},
        // Each section's bytes are its own: none over the header and section
        // table, no two sharing a byte; empty sections hold none.
        {"tensor data over the file header", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.find(mw::kTensorData)->header_offset + 8, 0); }, 0, 8,
         ORU_INVALID_MODEL, "(type 2, offset 0, size 4) lies over the model header and section table"},
        {"execution table over the section table", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.find(mw::kExecTable)->header_offset + 8, mw::kHeaderSize); }, 0, 8,
         ORU_INVALID_MODEL, "(type 0, offset 40, size"},
        {"section starting on the last byte of the section table", nullptr,
         [](mw::ModelImage &i) {
             const uint32_t table_end =
                 mw::kHeaderSize + mw::kSectionHeaderSize * static_cast<uint32_t>(i.sections.size());
             // The smallest possible overlap with the table: the section's first byte is the
             // table's last. A start at table_end itself would clear the table.
             i.put_u32(i.find(mw::kTensorData)->header_offset + 8, table_end - 1);
         },
         0, 8, ORU_INVALID_MODEL, "lies over the model header and section table"},
        {"tensor data inside the graph", nullptr,
         [](mw::ModelImage &i) {
             i.put_u32(i.find(mw::kTensorData)->header_offset + 8, i.find(mw::kGraph)->data_offset + 8);
         },
         0, 8, ORU_INVALID_MODEL, "overlap"},
        {"tensor data on the graph's last byte", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *g = i.find(mw::kGraph);
             // One shared byte is enough to refuse. With a graph at 100 of 40 bytes, the tensor
             // data starts at 139, the graph's last byte; 140 would only touch it.
             i.put_u32(i.find(mw::kTensorData)->header_offset + 8, g->data_offset + g->data_size - 1);
         },
         0, 8, ORU_INVALID_MODEL, "overlap"},
        {"two headers over the same bytes",
         [](mw::ModelDesc &d) { d.extra_sections.push_back(mw::RawSection{mw::kDebug, {1, 2, 3, 4}, 0}); },
         [](mw::ModelImage &i) {
             // Both sections hold 4 bytes, so the two ranges coincide exactly instead of
             // overlapping in part.
             i.put_u32(i.find(mw::kDebug)->header_offset + 8, i.find(mw::kTensorData)->data_offset);
         },
         0, 8, ORU_INVALID_MODEL, "(type 2, offset"},
        {"sections that touch without sharing a byte", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *g = i.find(mw::kGraph);
             // The graph gives up its last 4 bytes and the 4 bytes of tensor data move into them.
             // With a graph at 100 of 40 bytes, the graph now covers 100 to 135 and the tensor
             // data 136 to 139.
             i.put_u32(g->header_offset + 4, g->data_size - 4);
             i.put_u32(i.find(mw::kTensorData)->header_offset + 8, g->data_offset + g->data_size - 4);
         },
         0, 8, ORU_SUCCESS, nullptr},
        {"empty section at offset 0",
         [](mw::ModelDesc &d) { d.extra_sections.push_back(mw::RawSection{mw::kDebug, {}, 0}); },
         [](mw::ModelImage &i) { i.put_u32(i.find(mw::kDebug)->header_offset + 8, 0); }, 0, 8, ORU_SUCCESS, nullptr},
    };
    for (const ValidateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh description for each row keeps one row's changes out of the next.
        mw::ModelDesc desc = three_layer_model();
        // A nullptr in the table gives an empty std::function, which must be tested first because
        // calling it throws.
        if (c.describe) {
            c.describe(desc);
        }
        mw::ModelImage image = mw::write_model(desc);
        if (c.corrupt) {
            c.corrupt(image);
        }
        mw::ModelBuffer buffer(image.bytes, c.prefix, c.alignment);
        oru_model_header *header = nullptr;
        // Starts as a failure, so a row that expects success passes only if the call itself
        // returned it.
        ORU_RESULT ret = ORU_FAIL;
        const std::string out =
            captured_stdout([&] { ret = validate_model(buffer.data(), buffer.size(), &header); });
        EXPECT_EQ(ret, c.expected);
        if (c.message != nullptr) {
            // Only part of the line is matched, which leaves values such as addresses free to
            // vary. The general failure line must appear next to the specific reason.
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find("fail to validate oru model"), std::string::npos) << out;
        }
        if (c.expected == ORU_SUCCESS) {
            // The header must point into the caller's buffer at the start code. The rows with a
            // 12-byte prefix would fail here if the start of the buffer were returned instead.
            EXPECT_EQ(reinterpret_cast<uint8_t *>(header), buffer.model());
        }
    }
}

TEST(ModelValidation, LocatingTheStartCode)
{
    // 39 bytes that begin with the start code: too small for a header.
    std::vector<uint8_t> small(39, 0);
    memcpy(small.data(), "oru2", 4);
    mw::ModelBuffer buffer(small, 0, 8);
    oru_model_header *header = nullptr;
    // Starts as success, so the expected failure has to come from the call.
    ORU_RESULT ret = ORU_SUCCESS;
    std::string out = captured_stdout([&] { ret = validate_model(buffer.data(), buffer.size(), &header); });
    EXPECT_EQ(ret, ORU_FAIL);
    EXPECT_NE(out.find("Invalid oru_graph."), std::string::npos);

    // No start code at any 4-byte step: the 2 bytes left are reported.
    std::vector<uint8_t> none(42, 0x11);
    // The start code is present but at offset 1, which a search at 0, 4, 8 and so on never
    // compares. Ten steps use up 40 of the 42 bytes and leave the 2 that are reported.
    memcpy(none.data() + 1, "oru2", 4);
    mw::ModelBuffer nothing(none, 0, 8);
    out = captured_stdout([&] { ret = validate_model(nothing.data(), nothing.size(), &header); });
    EXPECT_EQ(ret, ORU_FAIL);
    EXPECT_NE(out.find("Invalid data size 2"), std::string::npos) << out;
    EXPECT_NE(out.find("fail to find oru model in the buffer"), std::string::npos);

    // The remaining size counts from the start code.
    mw::ModelImage image = mw::write_model(three_layer_model());
    mw::ModelBuffer prefixed(image.bytes, 12, 8);
    // The size goes in as the whole buffer and comes back without the bytes before the start code:
    // for an image of 1000 bytes, 1012 goes in and 1000 comes out.
    uint32_t size = prefixed.size();
    EXPECT_EQ(extract_oru_model_from_buffer(prefixed.data(), &size), prefixed.model());
    EXPECT_EQ(size, image.size());

    // Each call gets one null pointer while its other arguments are usable, so that null alone
    // must cause the refusal.
    out = captured_stdout([&] {
        EXPECT_EQ(extract_oru_model_from_buffer(nullptr, &size), nullptr);
        EXPECT_EQ(extract_oru_model_from_buffer(prefixed.data(), nullptr), nullptr);
        EXPECT_EQ(validate_model(nullptr, 100, &header), ORU_FAIL);
        EXPECT_EQ(validate_model(prefixed.data(), prefixed.size(), nullptr), ORU_FAIL);
    });
    EXPECT_NE(out.find("Buffer is null or invalid buffer size"), std::string::npos);
    EXPECT_NE(out.find("validate_model - NULL passed"), std::string::npos);
}

}  // namespace
