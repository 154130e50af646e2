// Softmax requantisation shifts end to end: shifts the nodes' 5-bit fields
// hold give the host's bytes on the legacy offload path; larger ones (and a
// negative one stored as its byte) are refused at oru_init, not wrapped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy_diff.h"
#include "row_model.h"

namespace softmax_shift {

using namespace smln;

TEST(SoftmaxShifts, FieldShiftsMatchHostOthersAreRefusedAtInit)
{
    // The input's dequantisation shift is also bound to the multiples of 4
    // from 0 to 20 the nodes encode; others are refused at oru_init too.
    constexpr const char *kField = "do not fit the accelerator's 5 bits";
    constexpr const char *kDequant = "invalid BN/dequant shift shift = [";
    struct Case {
        uint8_t in_shift;
        uint16_t in_scale;
        uint32_t out_type;
        uint8_t out_shift;
        const char *refusal;  // null: runs and gives the host's bytes
    };
    const Case cases[] = {
        {0, 512, kS16, 15, nullptr},     {16, 0x7FFF, kS16, 15, nullptr}, {20, 0x7FFF, kU8, 23, nullptr},
        {0, 512, kU8, 23, nullptr},      {0, 512, kS16, 0, nullptr},      {0, 512, kS16, 31, nullptr},
        {0, 512, kU8, 12, nullptr},      {9, 0x7FFF, kS16, 15, kDequant}, {31, 0x7FFF, kS16, 15, kDequant},
        {0, 512, kS16, 32, kField},      {0, 512, kU8, 40, kField},       {0, 512, kS16, 0xFB, kField},
        {0, 512, kS16, 0xFF, kField},    {32, 512, kS16, 15, kField},     {40, 512, kS16, 15, kField},
        {0xFB, 512, kS16, 15, kField},   {0xFF, 512, kS16, 15, kField},
    };
    std::mt19937_64 g(77);
    std::vector<uint8_t> in(48 * 64);
    for (uint8_t &b : in) b = static_cast<uint8_t>(static_cast<int>(g() % 201) - 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "exp_in_requant_shift " << int(c.in_shift) << ", mul_out_requant_shift "
                                        << int(c.out_shift));
        Softmax_Offline r{};
        r.exp_in_requant_scale = c.in_scale;
        r.exp_in_requant_shift = c.in_shift;
        r.exp_in_q = 13;
        r.exp_out_q = 15;
        r.mul_out_requant_scale = 1;
        r.mul_out_requant_shift = c.out_shift;
        r.axis = 1;
        RowModel m;
        m.dims = {48, 64};
        m.in_type = kS8;
        m.out_type = c.out_type;
        m.record.resize(sizeof(r));
        std::memcpy(m.record.data(), &r, sizeof(r));
        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(row_model_desc(m)).bytes, {in});
        ASSERT_EQ(host.result, 0) << host.failed_call;
        std::string log;
        const legacy_diff::Run off = legacy_diff::run_offload(row_model_desc(m), {in}, &log);
        if (c.refusal != nullptr) {
            EXPECT_NE(off.result, 0);
            EXPECT_EQ(off.failed_call, "oru_init");
            const std::string line = c.refusal == kField ? "(exp_in " + std::to_string(c.in_shift) + ", mul_out " +
                                                               std::to_string(c.out_shift) + ") " + kField
                                                         : kDequant + std::to_string(c.in_shift) + "]";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(off.result, 0) << off.failed_call << "\n" << log;
        EXPECT_EQ(off.offloaded, 1u);
        ASSERT_EQ(off.outputs.size(), 1u);
        ASSERT_EQ(host.outputs[0].size(), off.outputs[0].size());
        size_t differing = 0;
        for (size_t i = 0; i < host.outputs[0].size(); ++i) differing += host.outputs[0][i] != off.outputs[0][i];
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace softmax_shift
