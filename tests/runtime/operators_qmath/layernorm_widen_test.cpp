// LAYERNORM_v5 from an s8 input into an s16 output: the centred values are
// kept in s8 and the result quantised over the wider range. Worked by hand;
// buffers are exactly the tensors' sizes.
#include <memory>

#include "qmath_test_util.h"

namespace {

using namespace qmath_test;
using opbench::OpBench;

struct WidenLayer {
    OpBench bench;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    oru_tensor *in = nullptr, *out = nullptr, *work = nullptr;

    WidenLayer(uint32_t in_type, uint32_t out_type)
    {
        auto rec = record<Layernorm_Offline>(ORU_LAYER_TYPE_LAYERNORM_v5);
        rec.axis = 1;
        rec.inv_m = 16384;  // 1/4 in Q16
        rec.shift_m = 16;
        rec.shift_square = 0;
        rec.scale_requant = 1;
        rec.shift_requant = 2;
        bench.set_record(rec);
        in = exact(desc(in_type, {2, 4}));
        out = exact(desc(out_type, {2, 4}, 0, 3));
        work = exact(desc(ORU_DATA_TYPE_S32, {4}));
        bench.set_io({in, nullptr, nullptr, work}, {out});
    }
    oru_tensor *exact(const opbench::TensorDesc &d)
    {
        oru_tensor *t = bench.add_tensor(d);
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        t->data = blocks.back().get();
        return t;
    }
};

TEST(LayernormWiden, S8InputIntoS16Output)
{
    WidenLayer l(ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16);
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    fill<int8_t>(l.in, {10, 20, 30, 40, -1, -1, -1, -1});
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    // Row 0: sum 100, mean (100 * 16384) >> 16 = 25, centred -15, -5, 5, 15;
    // squares sum 500, var (500 * 16384) >> 16 = 125, root 11,
    // k = min((2^30 / 11) >> 15, 0xFFFF) = 97612893 >> 15 = 2978;
    // d * k = -44670, -14890, 14890, 44670; rounded >> 2 plus zero point 3:
    // -11167 + 3, -3722 + 3, 3723 + 3, 11168 + 3 (beyond s8, inside s16).
    // Row 1 is constant: centred 0, so every value is the zero point.
    EXPECT_EQ(read<int16_t>(l.out, 8), (std::vector<int16_t>{-11164, -3719, 3726, 11171, 3, 3, 3, 3}));
}

TEST(LayernormWiden, S16InputIntoS8OutputStaysRefused)
{
    WidenLayer l(ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8);
    ASSERT_EQ(l.bench.load(), ORU_SUCCESS);
    ORU_RESULT r = ORU_SUCCESS;
    const std::string text = captured([&] { return l.bench.init(); }, &r);
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_NE(text.find("input type 5 and output type 3 differ"), std::string::npos) << text;
}

}  // namespace
