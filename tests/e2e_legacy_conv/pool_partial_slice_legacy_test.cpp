// Pooling of 12 channels of 16-bit input (three slices of 4) to an 8-bit
// output, whose slices hold 8 channels: 12 is not a whole number of output
// slices, which the cores refuse to write. The legacy path never hands them
// such a node: it refuses the layer (12 output channels) when the model is
// prepared, whatever the output's channel form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superpool.h"

namespace {

using namespace convmodels;

constexpr int32_t kC = 12, kH = 6, kW = 4;

std::vector<uint8_t> max_pool_body()
{
    SuperPool_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.props = quant_props(64, 6, 0);  // exact: scale 1
    rec.ndim = 2;
    rec.kernel[0] = 1, rec.kernel[1] = 2, rec.kernel[2] = 2;
    rec.stride[0] = 1, rec.stride[1] = 2, rec.stride[2] = 2;
    rec.dilation[0] = rec.dilation[1] = rec.dilation[2] = 1;
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
}

mw::ModelDesc pool_model(uint32_t in_form, uint32_t out_form)
{
    Builder b;
    const int16_t x = b.port_in({1, kC, kH, kW}, kS16, 0, in_form);
    const int16_t acc = b.scratch({1, kC, kH / 2, kW / 2}, kS32);
    const int16_t out = b.port_out({1, kC, kH / 2, kW / 2}, kS8, 0, out_form);
    return b.finish(82, max_pool_body(), {x, -1, -1, -1, -1, acc}, {out});
}

TEST(PoolPartialSliceLegacy, TwelveChannelPoolToEightBitsIsRefusedAtLoad)
{
    for (uint32_t out_form : {kFormSliced8, kFormNwhc}) {
        SCOPED_TRACE(out_form);
        std::mt19937 g(701);
        const std::vector<uint8_t> in =
            to_sliced(random_values(kC * kH * kW, kS16, -300, 300, g), kC, kH, kW, 2, 4);
        testing::internal::CaptureStdout();
        const legacy_diff::Run off = legacy_diff::run_model(
            mw::write_model(legacy_diff::offload_form(pool_model(kFormSliced4, out_form))).bytes, {in});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(off.result, 0) << out;
        EXPECT_EQ(off.failed_call, "oru_init") << out;  // memory requirements of the layers
        EXPECT_NE(out.find("Co 12, not supported"), std::string::npos) << out;
        EXPECT_TRUE(off.outputs.empty()) << out;
    }
}

}  // namespace
