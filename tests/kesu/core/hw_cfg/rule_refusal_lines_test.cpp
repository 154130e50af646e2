// The node rules (encoders, geometry, loopback) refuse bad input with exactly
// one console line, byte for byte, and their refusal code.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace {

// One refused call with its expected result: `call` runs on a freshly initialised record, and both
// its return code and the whole text it prints must match.
struct RuleRefusal {
    const char *name;
    // Cases that test a plain helper ignore the record, so that they still fit this signature.
    std::function<int(hw_cfg_t)> call;
    int code;
    const char *output;
};

TEST(KesuCfgRules, RefusalsPrintTheirOneLine) {
    const RuleRefusal cases[] = {
        {"DequantWithoutRecord", [](hw_cfg_t c) { return kesu_hal_set_dequant_param(c, nullptr); }, HAL_FAIL,
         "ERR Invalid pointer error\n"},
        {"ActivationWithoutRecord", [](hw_cfg_t c) { return kesu_hal_set_activation_params(c, nullptr); }, HAL_FAIL,
         "ERR Invalid pointer error\n"},
        {"ConvParamsWithoutAnswer", [](hw_cfg_t c) { return kesu_hw_cfg_update_conv_params(c, nullptr); }, HAL_FAIL,
         "ERR Invalid pointer error\n"},
        {"LoopbackWithoutAnswer", [](hw_cfg_t c) { return hw_cfg_get_loopback_info(c, c, nullptr, 0); }, HAL_FAIL,
         "ERR Invalid pointer error\n"},
        // A fresh record's activation selector 0 is a linear one.
        {"QuantWithLinearActivation",
         [](hw_cfg_t c) {
             // The pointer is valid here, so this case gets past the null check and reaches the
             // activation rule.
             hal_quant_param q{};
             q.scale = 2;
             return kesu_hal_set_quant_params(c, &q);
         },
         HAL_FAIL, "ERR Quantization block cannot be enabled along with linear activation\n"},
        {"NamedSizeBeyond32Bits",
         [](hw_cfg_t) {
             uint32_t out = 7;
             return kesu_hal_size_to_u32(0x100000000ull, "input", &out);
         },
         HAL_FAIL, "ERR input size 4294967296 does not fit in 32 bits\n"},
        {"UnnamedSizeBeyond32Bits",
         [](hw_cfg_t) {
             // 2^33 - 1, whose low 32 bits are all ones: the message must show the full 64-bit
             // value, and a null name prints as "buffer".
             uint32_t out = 7;
             return kesu_hal_size_to_u32(0x1FFFFFFFFull, nullptr, &out);
         },
         HAL_FAIL, "ERR buffer size 8589934591 does not fit in 32 bits\n"},
    };
    for (const RuleRefusal &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new record for each case, so no case sees fields that an earlier one wrote.
        Kesu_HW_Config_V6 c;
        kesu_hw_cfg_init(&c, 1);
        // Capture starts after the initialisation and ends before the expectations, so `out` holds
        // only what the call printed.
        testing::internal::CaptureStdout();
        const int r = tc.call(&c);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, tc.code);
        EXPECT_EQ(out, tc.output);
    }
}

}  // namespace
