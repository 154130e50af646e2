// The metadata chain and node configurations read back from a written model,
// and every bound the HAL checks on them before use.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hal_model_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_client.h"

namespace {

using namespace hal_fixture;

// Each op is found from the offsets the writer recorded, then checked as a whole, so writer and
// HAL must agree on the layout. The expected values come from spec(): the GEMM op's lists {4, 2}
// make two lists and 6 nodes, the LSTM op's single list {3} makes 3 nodes.
TEST(MetadataChain, WriterSectionsReadBackByTheHal) {
    const mw::HalSpec hal = spec();
    Model m(image(hal));
    // The ids are those of the record right after the common record, not of the common record that
    // opens every chain.
    const uint32_t expect_ids[] = {GEMM_METADATA_V0, CONV_METADATA_V0, LSTM_METADATA_V0};
    const uint32_t expect_lists[] = {2, 1, 1};
    const uint32_t expect_nodes[] = {6, 1, 3};
    for (uint32_t op = 0; op < 3; op++) {
        SCOPED_TRACE(op);
        kesu_hal_op_src_t src;
        ASSERT_EQ(m.locate(op, &src), HAL_SUCCESS);
        kesu_hal_op_meta_view_t view;
        ASSERT_EQ(kesu_hal_op_meta_check(&src, &view), HAL_SUCCESS);
        EXPECT_EQ(view.op_record_id, expect_ids[op]);
        EXPECT_EQ(view.num_hw_lists, expect_lists[op]);
        EXPECT_EQ(view.num_nodes, expect_nodes[op]);
        EXPECT_EQ(view.common->layer_type, hal.ops[op].layer_type);
        // Metadata has to start on 8 bytes and configurations on 64; the corruption table below
        // shows the check refusing a configuration pointer that is off its boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(src.op_meta) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(src.first_cfg) % 64, 0u);
    }
    // The GEMM op's record and nodes as written.
    kesu_hal_op_src_t src;
    ASSERT_EQ(m.locate(0, &src), HAL_SUCCESS);
    EXPECT_EQ(meta_num_hw_nodes(src.op_meta, 0), 4);
    EXPECT_EQ(meta_num_hw_nodes(src.op_meta, 1), 2);
    const void *rec = nullptr;
    // The chain has no table of its records: the step from the common record lands on the op
    // record, so a wrong size for the first would make the second unreadable.
    ASSERT_EQ(kesu_hal_get_next_metadata(&src.hal_meta, src.op_meta, &rec), HAL_SUCCESS);
    const auto *g = static_cast<const kesu_hal_gemm_op_metadata *>(rec);
    EXPECT_EQ(g->num_wgt_tiles, 2);
    EXPECT_EQ(g->K, 32u);
    // The configurations of both lists lie back to back: nodes 0 to 3 belong to the first list, 4
    // and 5 to the second, and nodeID keeps counting across the boundary. Only node 5 was given a
    // repeat count.
    for (uint32_t i = 0; i < 6; i++) {
        const Kesu_HW_Config_V6 *cfg = src.first_cfg + i;
        EXPECT_EQ(hw_cfg_get_op_type(cfg), GEMM_V2_OP);
        EXPECT_EQ(hw_cfg_get_N(cfg), 8);
        EXPECT_EQ(hw_cfg_get_M(cfg), 16u);
        EXPECT_EQ(hw_cfg_get_K(cfg), 32u);
        EXPECT_EQ(hw_cfg_get_in_bw(cfg), 8);
        EXPECT_EQ(hw_cfg_get_repeat_cnt(cfg), i == 5 ? 3 : 0);
        EXPECT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_nodeID), i);
    }
    // The LSTM op: its chain continues with the core record.
    ASSERT_EQ(m.locate(2, &src), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_get_next_metadata(&src.hal_meta, src.op_meta, &rec), HAL_SUCCESS);
    const void *core = nullptr;
    ASSERT_EQ(kesu_hal_get_next_metadata(&src.hal_meta, rec, &core), HAL_SUCCESS);
    EXPECT_EQ(static_cast<const metadata_header *>(core)->metadata_id, ELEMWISE_METADATA_V0);
    const void *after = nullptr;
    // A third step measures the core record itself. The LSTM op is the last in the section, so the
    // position after its core record may equal the section's end but must not pass it.
    ASSERT_EQ(kesu_hal_get_next_metadata(&src.hal_meta, core, &after), HAL_SUCCESS);
    EXPECT_LE(static_cast<const uint8_t *>(after), src.hal_meta.end);
}

// The data offsets stored in the section count from the section's own start, which is why each
// array is read at the section offset plus the stored one.
TEST(MetadataChain, VotingCyclesSectionAsWritten) {
    const mw::HalSpec hal = spec();
    const mw::ModelImage img = image(hal);
    const uint32_t at = img.section_offset(mw::kVotingCycles);
    EXPECT_EQ(img.get_u8(at + mw::voting_offset::kMacCntNum), 2);
    EXPECT_EQ(img.get_u8(at + mw::voting_offset::kBuNum), 2);
    EXPECT_EQ(img.get_u16(at + mw::voting_offset::kCyclesNum), 4);
    const uint32_t mac = img.get_u32(at + mw::voting_offset::kMacCntDataOffset);
    const uint32_t bu = img.get_u32(at + mw::voting_offset::kBuDataOffset);
    const uint32_t cyc = img.get_u32(at + mw::voting_offset::kCyclesDataOffset);
    // Entries are 4 bytes wide, so +4 is the second of {256, 512}; in the same way +12 further
    // down is the fourth cycle value.
    EXPECT_EQ(img.get_u32(at + mac + 4), 512u);
    const uint32_t bu1 = img.get_u32(at + bu + 4);
    float f;
    // The image hands out raw 32-bit words, so the float is recovered by copying its bits; a cast
    // would convert the number instead.
    std::memcpy(&f, &bu1, 4);
    EXPECT_EQ(f, 0.5f);
    const uint32_t c3 = img.get_u32(at + cyc + 12);
    std::memcpy(&f, &c3, 4);
    EXPECT_EQ(f, 4e6f);
    // The cycles come last: four floats of 4 bytes end exactly at the section's data size, with no
    // padding counted.
    EXPECT_EQ(cyc + 16, img.find(mw::kVotingCycles)->data_size);

    // Every derived count and offset can be overridden, the data staying put.
    mw::HalSpec bad = hal;
    // These values contradict the arrays on purpose. The unchanged offset of the second array and
    // the unchanged section size, checked below, prove that only the header fields differ, so a
    // test can announce counts the data does not hold.
    bad.voting->bu_num = 13;
    bad.voting->mac_cnt_num = 0;
    bad.voting->cycles_num = 0xFFFF;
    bad.voting->cycles_data_offset = 0xFFFFFFF0u;
    const mw::ModelImage b = image(bad);
    const uint32_t bat = b.section_offset(mw::kVotingCycles);
    EXPECT_EQ(b.get_u8(bat + mw::voting_offset::kBuNum), 13);
    EXPECT_EQ(b.get_u8(bat + mw::voting_offset::kMacCntNum), 0);
    EXPECT_EQ(b.get_u16(bat + mw::voting_offset::kCyclesNum), 0xFFFF);
    EXPECT_EQ(b.get_u32(bat + mw::voting_offset::kCyclesDataOffset), 0xFFFFFFF0u);
    EXPECT_EQ(b.get_u32(bat + mw::voting_offset::kBuDataOffset), bu);
    EXPECT_EQ(b.find(mw::kVotingCycles)->data_size, img.find(mw::kVotingCycles)->data_size);
}

TEST(MetadataChain, WriterOmitsSectionsOnRequest) {
    mw::HalSpec hal = spec();
    hal.voting.reset();
    hal.omit_hw_cfgs = true;
    const mw::ModelImage img = image(hal);
    EXPECT_NE(img.find(mw::kHalMeta), nullptr);
    EXPECT_EQ(img.find(mw::kHwCfgs), nullptr);
    EXPECT_EQ(img.find(mw::kVotingCycles), nullptr);
    // The HW_JOB layer body names the op's count and both offsets.
    const std::vector<uint8_t> body = mw::hw_job_layer_body(spec(), 1, 29, 2);
    ASSERT_EQ(body.size(), 20u);
    // Assembles a little-endian word. The top byte is widened to unsigned before its shift, as a
    // value of 0x80 or more would otherwise land in the sign bit of an int.
    const auto u32 = [&](size_t at) { return body[at] | body[at + 1] << 8 | body[at + 2] << 16 | (uint32_t)body[at + 3] << 24; };
    const std::vector<mw::HalOpPlace> places = mw::hal_layout(spec());
    EXPECT_EQ(u32(0), 29u);
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(u32(8), places[1].meta_offset);
    EXPECT_EQ(u32(12), 2u);
    EXPECT_EQ(u32(16), places[1].cfg_offset);
    // The GEMM op's six configurations of 128 bytes come first in the section, so the convolution
    // op's start at byte 768.
    EXPECT_EQ(places[1].cfg_offset, 6u * 128);
    EXPECT_EQ(places[1].meta_offset % 8, 0u);
}

// One way to break the fixture's model. A case either patches bytes of the written image, changes
// the spec before writing, or passes a wrong count or offset to the HAL.
struct Corruption {
    const char *name;
    // Index into the ops of spec(): 0 is the GEMM op, 1 the convolution, 2 the LSTM op.
    uint32_t op;
    std::function<void(Model &)> patch;   // bytes of the image, before loading
    // -1 makes Model::locate take the count the writer recorded; 0 is a real override and means no
    // configurations.
    int64_t num_hw_cfgs = -1;             // the HW_JOB layer's count, when changed
    const char *text;                     // part of the one ERR line
    bool at_locate = false;               // refused by kesu_hal_op_src_locate
    // For damage that needs another layout, which a patch of bytes in place cannot give.
    std::function<void(mw::HalSpec &)> edit_spec = nullptr;
};

// Each case must break one rule and leave the earlier checks satisfied, or another message would
// appear. For example, the LSTM op's list and its count are both raised from 3 to 4, so they still
// agree and only the end of HW_CFGS is left to refuse them.
TEST(MetadataChain, CorruptionTable) {
    const Corruption cases[] = {
        {"list count far past HAL_META", 2,
         [](Model &m) { m.img.put_u16(m.meta_at(2, mw::hal_common_offset::kNumHwLists), 0xFFFF); }, -1,
         "reaches past its section"},
        {"offset table far past HAL_META", 0,
         [](Model &m) { m.img.put_u32(m.meta_at(0, mw::hal_common_offset::kOffsetTableSize), 0xFFFFFFF0u); }, -1,
         "reaches past its section"},
        {"no lists", 0, [](Model &m) { m.img.put_u16(m.meta_at(0, mw::hal_common_offset::kNumHwLists), 0); }, -1,
         "no hardware node lists"},
        {"an empty list", 0, [](Model &m) { m.img.put_u16(m.meta_at(0, mw::hal_common_offset::kNodesPerList + 2), 0); },
         -1, "is empty"},
        {"lists do not add up to the op's count", 0,
         [](Model &m) { m.img.put_u16(m.meta_at(0, mw::hal_common_offset::kNodesPerList), 5); }, -1,
         "node lists hold 7 configurations, the op has 6"},
        {"op's count disagrees with the lists", 1, nullptr, 2, "node lists hold 1 configurations, the op has 2"},
        {"zero configurations", 1, nullptr, 0, "the op has 0"},
        {"configurations past HW_CFGS", 2,
         [](Model &m) { m.img.put_u16(m.meta_at(2, mw::hal_common_offset::kNodesPerList), 4); }, 4,
         "reach past HW_CFGS"},
        {"not a common record first", 1,
         [](Model &m) { m.img.put_u16(m.meta_at(1, mw::hal_common_offset::kMetadataId), 1); }, -1,
         "not a common record"},
        {"layer type out of range", 1,
         [](Model &m) { m.img.put_u8(m.meta_at(1, mw::hal_common_offset::kLayerType), 20); }, -1,
         "Invalid layer type 20"},
        {"op record id out of range", 0, [](Model &m) { m.img.put_u16(m.record_at(0, 0), 8); }, -1,
         "Invalide meta id 8"},
        {"no op record after the common record", 0, [](Model &m) { m.img.put_u16(m.record_at(0, 0), 0); }, -1,
         "no op record"},
        {"GEMM tile count past HAL_META", 0, [](Model &m) { m.img.put_u16(m.record_at(0, 38), 0xFFFF); }, -1,
         "reaches past its section"},
        {"LSTM op without its LSTM record", 2, [](Model &m) { m.img.put_u16(m.record_at(2, 0), 1); }, -1,
         "followed by record 1"},
        {"LSTM core records past HAL_META", 2, [](Model &m) { m.img.put_u16(m.record_at(2, 10), 0xFFF0); }, -1,
         "reach past HAL_META"},
        {"conv alignment block outside the body", 1, [](Model &m) { m.img.put_u16(m.record_at(1, 8), 60); }, -1,
         "outside the convolution record's body"},
        {"conv split information cut off by the section end", 1, nullptr, -1, "reaches past its section", false,
         [](mw::HalSpec &h) {
             // Without the LSTM op the convolution record is the last in HAL_META, so its missing
             // bytes lie past the section's end and not in the next op's metadata.
             h.ops.resize(2);
             mw::ConvMeta cm;
             cm.flags6 = 0x02;
             cm.body.assign(8, 0);  // split information announced, 8 of its 36 bytes written
             h.ops[1].records = {mw::encode_conv_meta(cm)};
         }},
        {"op metadata offset past HAL_META", 0, nullptr, -1, "lies outside HAL_META", true},
        {"configuration offset past HW_CFGS", 0, nullptr, -1, "lies outside HW_CFGS", true},
        {"configurations off their 64-byte boundary", 0, nullptr, -1, "HW CFG address is not aligned"},
    };
    for (const Corruption &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so no damage carries over to the next one.
        mw::HalSpec hal = spec();
        if (c.edit_spec) c.edit_spec(hal);
        Model m(image(hal));
        if (c.patch) {
            c.patch(m);
            // The constructor built its buffer before the patch; loading again builds one from the
            // patched bytes and sets both section ranges to it.
            m.load();
        }
        kesu_hal_op_src_t src;
        std::string out;
        HAL_RESULT r = HAL_SUCCESS;
        if (c.at_locate) {
            const mw::HalOpPlace &p = m.img.hal_ops[c.op];
            // The expected text also selects which of the two offsets is broken; the other keeps
            // its written value, so the message can only be about the broken one.
            const bool meta = std::string(c.text).find("HAL_META") != std::string::npos;
            // The section's size used as an offset points just past its last byte, the smallest
            // offset that is outside.
            const uint32_t meta_off = meta ? (uint32_t)(m.hal_meta.end - m.hal_meta.begin) : p.meta_offset;
            // Starting 64 bytes before the end, the offset itself is inside the section and on a
            // 64-byte boundary, but only half of one 128-byte configuration fits.
            const uint32_t cfg_off = meta ? p.cfg_offset : (uint32_t)(m.hw_cfgs.end - m.hw_cfgs.begin) - 64;
            out = capture_stdout([&] {
                r = kesu_hal_op_src_locate(&m.hal_meta, meta_off, &m.hw_cfgs, cfg_off, p.num_hw_cfgs, &src);
            });
        } else {
            // Locating has to succeed here even though the metadata is damaged, which shows that
            // the refusal comes from kesu_hal_op_meta_check.
            ASSERT_EQ(m.locate(c.op, &src, c.num_hw_cfgs), HAL_SUCCESS);
            // Chosen by the case's name, so that name must keep the words "64-byte". The pointer
            // is moved by 16 bytes through a byte pointer, since adding to the typed pointer would
            // move it by whole configurations.
            if (std::string(c.name).find("64-byte") != std::string::npos)
                src.first_cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(reinterpret_cast<uint8_t *>(src.first_cfg) + 16);
            kesu_hal_op_meta_view_t view;
            out = capture_stdout([&] { r = kesu_hal_op_meta_check(&src, &view); });
        }
        EXPECT_EQ(r, HAL_FAIL);
        // Exactly one line: a refusal is reported where it is found and not again by the callers
        // above it.
        EXPECT_EQ(count_err_lines(out), 1) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

// Pre-init refuses a corrupted op the same way, and adds nothing for it.
TEST(MetadataChain, PreinitRefusesCorruptedOpAndAddsNothing) {
    Model m(image(spec()));
    // Each list count takes 2 bytes, so 0x7FFF lists would need 65,534 bytes, far more than
    // HAL_META holds.
    m.img.put_u16(m.meta_at(0, mw::hal_common_offset::kNumHwLists), 0x7FFF);
    m.load();
    hal_client_config cfg{};
    alignas(8) uint8_t mem[sizeof(hal_client_preinit_t)];
    hal_client_preinit_t *pre = nullptr;
    ASSERT_EQ(kesu_hal_preinit_init(&cfg, reinterpret_cast<kesu_ptr>(1), mem, &pre), HAL_SUCCESS);
    // Read after the initialisation and compared with itself later, so the test does not depend on
    // what the initialisation has already counted.
    const uint64_t before = pre->mem_per_section[HAL_MEM_SECTION_STATIC];
    kesu_hal_op_src_t src;
    ASSERT_EQ(m.locate(0, &src), HAL_SUCCESS);
    const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_preinit(pre, &src), HAL_FAIL); });
    EXPECT_EQ(count_err_lines(out), 1) << out;
    // The sections' sums later size the client's memory, so a refused op must leave no partial
    // amount behind.
    EXPECT_EQ(pre->mem_per_section[HAL_MEM_SECTION_STATIC], before);
}

}  // namespace
