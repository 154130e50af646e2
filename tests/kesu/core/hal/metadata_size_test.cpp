// Sizes of the metadata records, from records and from size queries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal_test_util.h"
#include "kesu_hal_metadata.h"
#include "oru_model_writer.h"

namespace {

namespace mw = oru_model_writer;

// A record in a 4-byte aligned buffer of exactly its size (the section).
struct Record {
    // Words and not bytes, so that the buffer has the 4-byte alignment the size function demands
    // of a record.
    std::vector<uint32_t> words;
    // Points into `words`, so it is valid only as long as this object's own buffer; a copied
    // Record would still refer to the original's.
    kesu_hal_section_t sec{};
    // The word count is rounded up: 30 bytes would take 8 words, that is 32 bytes.
    explicit Record(const std::vector<uint8_t> &bytes) : words((bytes.size() + 3) / 4) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
        sec.begin = reinterpret_cast<const uint8_t *>(words.data());
        // Taken from the byte count and not from the rounded words, so a read beyond the record
        // counts as past the section.
        sec.end = sec.begin + bytes.size();
    }
    const void *p() const { return sec.begin; }
};

// With no query, the counts are read from the record itself. A failed call is reported here and
// normally shows up as size 0.
uint32_t size_of(const Record &r) {
    uint32_t s = 0;
    EXPECT_EQ(kesu_hal_get_meta_size(&r.sec, r.p(), nullptr, &s), HAL_SUCCESS);
    return s;
}

// A common record takes 24 bytes, 2 for each list and 1 for each table entry, rounded up to 4: one
// list and a 5-byte table make 31, so 32. The table's contents are filler, as only its length
// matters.
std::vector<uint8_t> common_bytes(uint16_t lists, uint32_t table) {
    mw::HalOpSpec op;
    op.nodes_per_list.assign(lists, 1);
    op.offset_table.assign(table, 0xAB);
    mw::HalSpec spec;
    spec.ops.push_back(op);
    std::vector<uint8_t> b = mw::encode_hal_meta(spec);
    b.resize(mw::hal_layout(spec)[0].record_offset);  // the common record alone
    return b;
}

// `body` counts the bytes after the 12-byte head. The caller has to make it long enough for the
// blocks its flags announce.
std::vector<uint8_t> conv_bytes(uint8_t flags4, uint8_t flags5, uint8_t flags6, uint8_t split_type, uint8_t splits,
                                size_t body) {
    mw::ConvMeta c;
    c.flags4 = flags4;
    c.flags5 = flags5;
    c.flags6 = flags6;
    c.body.assign(body, 0);
    // Guarded because the body may be empty; with split information it holds at least 36 bytes, so
    // bytes 25 and 26 exist.
    if (flags6 & 2) {
        // Holds the number of splits less one: 3 stands for four splits.
        c.body[25] = splits;
        c.body[26] = split_type;
    }
    return mw::encode_conv_meta(c);
}

// 40 bytes of head and 4 for each tile size, so 5 tiles make 60.
std::vector<uint8_t> gemm_bytes(uint32_t tiles) {
    mw::GemmMeta g;
    g.tile_sizes.assign(tiles, 16);
    return mw::encode_gemm_meta(g);
}

// The convolution blocks simply add up: 12 for the head, 36 for split information, 32 for input
// alignment, 40 for incremental. Four compressed splits of type 6 add another 32, so with
// alignment 12 + 36 + 32 + 32 = 112.
TEST(MetadataSize, RecordTable) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t expect;
    } cases[] = {
        {"common, 3 lists, no table: 30 rounded to 32", common_bytes(3, 0), 32},
        {"common, 3 lists, 2-byte table", common_bytes(3, 2), 32},
        {"common, 1 list, 5-byte table", common_bytes(1, 5), 32},
        {"element-wise", mw::encode_elemwise_meta({}), 28},
        {"GEMM with 5 tiles", gemm_bytes(5), 60},
        {"softmax", mw::encode_softmax_meta(), 16},
        {"layer norm", mw::encode_layernorm_meta({}), 16},
        {"LSTM", mw::encode_lstm_meta({}), 28},
        {"GRU", mw::encode_gru_meta({}), 28},
        {"conv without split info", conv_bytes(0, 0, 0, 0, 0, 0), 12},
        {"conv, input needs alignment", conv_bytes(0, 0x80, 0, 0, 0, 32), 44},
        {"conv, incremental", conv_bytes(0x08, 0, 0, 0, 0, 40), 52},
        {"conv, split info", conv_bytes(0, 0, 0x02, 1, 0, 36), 48},
        {"conv, split type 6, compressed, 4 splits", conv_bytes(0, 0, 0x42, 6, 3, 68), 80},
        {"conv, split type 6, compressed, 4 splits, aligned", conv_bytes(0, 0x80, 0x42, 6, 3, 100), 112},
        {"conv, split type 6, compressed, 4 splits, incremental", conv_bytes(0x08, 0, 0x42, 6, 3, 108), 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r(c.bytes);
        EXPECT_EQ(size_of(r), c.expect);
        const void *next = nullptr;
        EXPECT_EQ(kesu_hal_get_next_metadata(&r.sec, r.p(), &next), HAL_SUCCESS);
        // Where a record fills its section, the next position is the section's end, which is a
        // valid result and not a refusal.
        EXPECT_EQ(static_cast<const uint8_t *>(next), r.sec.begin + c.expect);
    }
}

// With neither record nor section, the size comes from the query's counts alone, as needed before
// a record exists. The results must match those measured from records above.
TEST(MetadataSize, QueryTable) {
    uint32_t s = 0;
    // Three lists and a 2-byte table: 24 + 6 + 2 = 32, with nothing to round.
    const common_meta_v0_size_query common{0, 3, 2};
    EXPECT_EQ(kesu_hal_get_meta_size(nullptr, nullptr, &common, &s), HAL_SUCCESS);
    EXPECT_EQ(s, 32u);
    const gemm_meta_v0_size_query gemm{2, 0, 5};
    EXPECT_EQ(kesu_hal_get_meta_size(nullptr, nullptr, &gemm, &s), HAL_SUCCESS);
    EXPECT_EQ(s, 60u);
    struct {
        uint16_t jobs;
        uint8_t type;
        uint16_t splits;
        // One bit for each option: bit 0 compressed, bit 1 incremental, bit 2 input alignment. Bit
        // 3 adds 32 bytes, as 0x11 against 0x19 shows.
        uint8_t flags;
        uint32_t expect;
    } conv[] = {
        {1, 0, 0, 0x00, 12},  // no split information, single job
        {2, 0, 0, 0x00, 48},  // several jobs bring the split information
        {1, 0, 0, 0x04, 44},  // input alignment
        {1, 0, 0, 0x02, 52},  // incremental
        {1, 6, 3, 0x11, 80},  // split type 6, compressed, four splits
        {1, 6, 3, 0x19, 112},
        {1, 6, 3, 0x13, 120},
    };
    for (const auto &c : conv) {
        const conv_meta_v0_size_query q{7, c.jobs, c.type, 0, c.splits, c.flags, 0};
        EXPECT_EQ(kesu_hal_get_meta_size(nullptr, nullptr, &q, &s), HAL_SUCCESS);
        EXPECT_EQ(s, c.expect) << "jobs " << c.jobs << " flags " << int(c.flags);
        // The same options passed one by one; both entry points have to give the same size.
        EXPECT_EQ(kesu_hal_get_conv_meta_size(c.jobs, c.type, c.splits, c.flags & 1, (c.flags >> 1) & 1,
                                              (c.flags >> 2) & 1, (c.flags >> 3) & 1, (c.flags >> 4) & 1),
                  c.expect);
    }
    // An LSTM record has no variable part, so its id is enough to size it.
    const meta_size_query lstm{5};
    EXPECT_EQ(kesu_hal_get_meta_size(nullptr, nullptr, &lstm, &s), HAL_SUCCESS);
    EXPECT_EQ(s, 28u);
}

TEST(MetadataSize, QueryCountsReplaceTheRecords) {
    Record r(common_bytes(3, 0));
    const common_meta_v0_size_query q{0, 8, 0};
    uint32_t s = 0;
    // The query's 8 lists would need 40 bytes, more than the record's section:
    // a record is never measured past its section.
    const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_get_meta_size(&r.sec, r.p(), &q, &s), HAL_FAIL); });
    EXPECT_EQ(count_err_lines(out), 1);
    // One list needs 24 + 2 = 26 bytes, rounded to 28. The record's own three lists would give 32,
    // so the result shows that the query's count was used.
    const common_meta_v0_size_query q1{0, 1, 0};
    EXPECT_EQ(kesu_hal_get_meta_size(&r.sec, r.p(), &q1, &s), HAL_SUCCESS);
    EXPECT_EQ(s, 28u);
}

TEST(MetadataSize, Refusals) {
    // Without tiles the record is just its 40-byte head, which makes 39 the longest section that
    // is too short for it.
    Record gemm(mw::encode_gemm_meta({}));
    uint32_t s = 0;
    struct Case {
        const char *name;
        const kesu_hal_section_t *sec;
        const void *rec;
        const void *query;
        uint32_t *out;
        const char *text;
    };
    // The first id out of range, as 7, the convolution record's, is accepted above.
    const meta_size_query bad_id{8};
    const meta_size_query bad_id2{0xFFFF};
    const kesu_hal_section_t empty{gemm.sec.begin, gemm.sec.begin};
    const kesu_hal_section_t short_sec{gemm.sec.begin, gemm.sec.begin + 39};
    // The section is the whole record; the case using it passes a record pointer 2 bytes in, so it
    // is inside the section but off its 4-byte boundary.
    const kesu_hal_section_t misaligned{gemm.sec.begin, gemm.sec.end};
    const Case cases[] = {
        {"neither record nor query", nullptr, nullptr, nullptr, &s, "ERR Null pointer is passed"},
        {"no output", &gemm.sec, gemm.p(), nullptr, nullptr, "ERR Null pointer is passed"},
        {"id 8", nullptr, nullptr, &bad_id, &s, "ERR Invalide meta id 8"},
        {"id 0xFFFF", nullptr, nullptr, &bad_id2, &s, "ERR Invalide meta id 65535"},
        {"record without a section", nullptr, gemm.p(), nullptr, &s, "outside its section"},
        {"record at the section end", &empty, gemm.p(), nullptr, &s, "outside its section"},
        {"record one byte longer than its section", &short_sec, gemm.p(), nullptr, &s, "reaches past its section"},
        {"unaligned record", &misaligned, gemm.sec.begin + 2, nullptr, &s, "is not aligned"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out =
            capture_stdout([&] { EXPECT_EQ(kesu_hal_get_meta_size(c.sec, c.rec, c.query, c.out), HAL_FAIL); });
        EXPECT_EQ(count_err_lines(out), 1) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

}  // namespace
