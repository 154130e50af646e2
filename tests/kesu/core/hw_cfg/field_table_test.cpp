// The node configuration field table: every field stores and returns its extreme
// values without disturbing any other bit, at the position a plain bit-by-bit
// reference computes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "DazevADOd_V6_config.h"

namespace {

// Reference: one bit at a time, straight from the bit numbering rule.
bool ref_bit(const Kesu_HW_Config_V6 &c, uint32_t n) { return (c.bytes[n / 8] >> (n % 8)) & 1u; }

Kesu_HW_Config_V6 filled(uint8_t v) {
    Kesu_HW_Config_V6 c;
    std::memset(c.bytes, v, sizeof(c.bytes));
    return c;
}

Kesu_HW_Config_V6 random_record(uint32_t seed) {
    std::mt19937 rng(seed);
    Kesu_HW_Config_V6 c;
    for (auto &b : c.bytes) b = (uint8_t)rng();
    return c;
}

}  // namespace

TEST(KesuCfgFieldTable, NamesAreUniqueAndFoundByName) {
    std::set<std::string> names;
    for (uint32_t f = 0; f < KESU_CFG_FIELD_COUNT; f++) {
        EXPECT_TRUE(names.insert(kesu_cfg_field_name(f)).second) << kesu_cfg_field_name(f);
        EXPECT_EQ(kesu_cfg_field_find(kesu_cfg_field_name(f)), (int)f);
    }
    EXPECT_EQ(kesu_cfg_field_find("noSuchField"), -1);
    EXPECT_EQ(kesu_cfg_field_find(nullptr), -1);
    EXPECT_STREQ(kesu_cfg_field_name(KESU_CFG_FIELD_COUNT), "");
}

TEST(KesuCfgFieldTable, LayoutChecksHoldAtRunTime) {
    EXPECT_TRUE(kesu_cfg_check::fields_well_formed());
    EXPECT_TRUE(kesu_cfg_check::views_tile_groups());
    EXPECT_TRUE(kesu_cfg_check::record_fully_covered());
}

// For every field, on three backgrounds, the extreme values (and a few others)
// read back exactly, the field's bits match the reference encoding, and every
// bit outside the field keeps its value.
TEST(KesuCfgFieldTable, EveryFieldRoundTripsExtremesWithoutTouchingOtherBits) {
    const Kesu_HW_Config_V6 backgrounds[] = {filled(0x00), filled(0xFF), random_record(7)};
    for (uint32_t fi = 0; fi < KESU_CFG_FIELD_COUNT; fi++) {
        const auto f = (kesu_cfg_field)fi;
        const kesu_cfg_field_desc &d = kesu_cfg_field_info(f);
        const int64_t lo = kesu_cfg_field_min(f), hi = kesu_cfg_field_max(f);
        const int64_t values[] = {lo, hi, 0, d.is_signed ? -1 : 1, hi / 3, lo / 2};
        for (const auto &bg : backgrounds) {
            for (int64_t v : values) {
                Kesu_HW_Config_V6 c = bg;
                kesu_cfg_field_set(&c, f, v);
                ASSERT_EQ(kesu_cfg_field_get(&c, f), v) << d.name << " value " << v;
                const uint32_t pattern = (uint32_t)(uint64_t)v;
                ASSERT_EQ(kesu_cfg_field_get_bits(&c, f), d.width == 32 ? pattern : (pattern & ((1u << d.width) - 1u)))
                    << d.name;
                for (uint32_t n = 0; n < KESU_HW_CFG_BITS; n++) {
                    if (n >= d.bit && n < d.bit + d.width)
                        ASSERT_EQ(ref_bit(c, n), ((pattern >> (n - d.bit)) & 1u) != 0) << d.name << " bit " << n;
                    else
                        ASSERT_EQ(ref_bit(c, n), ref_bit(bg, n)) << d.name << " disturbed record bit " << n;
                }
            }
        }
    }
}

TEST(KesuCfgFieldTable, SetKeepsOnlyTheLowBitsOfAnOversizedValue) {
    Kesu_HW_Config_V6 c = filled(0);
    kesu_cfg_field_set(&c, KESU_CFG_N, 0x7FF);  // 11 bits into a 10-bit field
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_N), 0x3FF);
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_M), 0);
    EXPECT_FALSE(kesu_cfg_field_fits(KESU_CFG_N, 1024));
    EXPECT_TRUE(kesu_cfg_field_fits(KESU_CFG_N, 1023));
    EXPECT_TRUE(kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, -8388608));
    EXPECT_FALSE(kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, -8388609));
    EXPECT_FALSE(kesu_cfg_field_fits(KESU_CFG_N, -1));
}

// Worked by hand: inputAddr is 28 bits from byte 43 bit 2; 0xABCDEF1 << 2 =
// 0x2AF37BC4, so bytes 43..46 hold C4 7B F3 2A, with the out_csid bits (43.0-1)
// and in_csid bits (46.6-7) untouched.
TEST(KesuCfgFieldTable, FieldCrossingBytesKeepsLowBitsInTheEarlierByte) {
    Kesu_HW_Config_V6 c = filled(0);
    kesu_cfg_field_set(&c, KESU_CFG_out_csid, 3);
    kesu_cfg_field_set(&c, KESU_CFG_in_csid, 2);
    kesu_cfg_field_set(&c, KESU_CFG_inputAddr, 0xABCDEF1);
    EXPECT_EQ(c.bytes[43], 0xC4 | 0x03);
    EXPECT_EQ(c.bytes[44], 0x7B);
    EXPECT_EQ(c.bytes[45], 0xF3);
    EXPECT_EQ(c.bytes[46], 0x2A | 0x80);
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_inputAddr), 0xABCDEF1);
}

TEST(KesuCfgFieldTable, SignedFieldsSignExtend) {
    Kesu_HW_Config_V6 c = filled(0);
    c.bytes[27] = 0x0F;  // BN_shift_r = 0xF
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_BN_shift_r), -1);
    EXPECT_EQ(kesu_cfg_field_get_bits(&c, KESU_CFG_BN_shift_r), 0xFu);
    c.bytes[24] = 0x00;
    c.bytes[25] = 0x00;
    c.bytes[26] = 0x80;  // scaleBufOffset = -2^23
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_scaleBufOffset), -8388608);
    EXPECT_EQ(kesu_cfg_field_get(&c, KESU_CFG_dequant_scale), 0);  // the other view of the same bytes
}

TEST(KesuCfgFieldTable, WidthWordMatchesTheWidthFields) {
    Kesu_HW_Config_V6 c = random_record(11);
    const Data_BitWidth_Type t = Data_BitWidth_Type_from_word(kesu_cfg_get_bw_word(&c));
    EXPECT_EQ(t.inputBitWidth, kesu_cfg_field_get(&c, KESU_CFG_inputBitWidth));
    EXPECT_EQ(t.outputBitWidth, kesu_cfg_field_get(&c, KESU_CFG_outputBitWidth));
    EXPECT_EQ(t.weightBitWidth, kesu_cfg_field_get(&c, KESU_CFG_weightBitWidth));
    EXPECT_EQ(t.inputType, kesu_cfg_field_get(&c, KESU_CFG_inputType));
    EXPECT_EQ(t.outputType, kesu_cfg_field_get(&c, KESU_CFG_outputType));
    EXPECT_EQ(t.weightType, kesu_cfg_field_get(&c, KESU_CFG_weightType));
    EXPECT_EQ(t.gemm_out_r_shift_on, kesu_cfg_field_get(&c, KESU_CFG_MAC_out_R_shift_On));
    const Data_BitWidth_Type u{7, 2, 5, 1, 0, 1, 1};
    EXPECT_EQ(Data_BitWidth_Type_to_word(u), (uint16_t)(7 | 2 << 3 | 5 << 6 | 1 << 9 | 1 << 11 | 1 << 15));
    const Data_BitWidth_Type back = Data_BitWidth_Type_from_word(Data_BitWidth_Type_to_word(u));
    EXPECT_EQ(std::memcmp(&back, &u, sizeof(u)), 0);
}
