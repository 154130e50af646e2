// Flip and rotation layers configured by the online HAL and run on the
// simulated cores (driver and simulator in-process), against a reference of
// the operations as the layer description defines them: a flip mirrors the
// columns (mode 1), the rows (mode 2), both (mode 3) or copies (mode 0); a
// rotation transposes the image (mode 0), turns it a quarter clockwise (mode
// 1: the transpose of the image read bottom-up), half a turn (mode 2: both
// mirrors) or a quarter counter-clockwise (mode 3: the transpose written
// bottom-up). Every output buffer has exactly the image's size between guard
// bytes and is pre-filled before each of two runs, so a byte written past it
// or never written shows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hw_cfg_intf.h"
#include "../../../support/vision_reference.h"
#include "guarded_buffer.h"
#include "sim_cores.h"

namespace hal_legacy {
namespace vision_on_sim {

using on_sim::Low;

struct Vision {
    KESU_HAL_LAYER_TYPE type;  // KESU_HAL_CV_FLIP or KESU_HAL_CV_ROTATE
    uint8_t mode;
    uint32_t C, W, H;
    uint32_t data_type = NPU_HAL_DATATYPE_INT8;
    uint8_t pool_type = 0;
    uint32_t bits() const {
        return data_type == NPU_HAL_DATATYPE_INT4 ? 4 : data_type == NPU_HAL_DATATYPE_INT16 ? 16 : 8;
    }
    std::string name() const {
        return std::string(type == KESU_HAL_CV_FLIP ? "flip" : "rotation") + " mode " + std::to_string(mode) + ", " +
               std::to_string(C) + " channels of " + std::to_string(bits()) + " bits, " + std::to_string(W) + " x " +
               std::to_string(H);
    }
};

// The output extent of the layer: a quarter turn exchanges width and height.
bool quarter_turn(const Vision &v) { return v.type == KESU_HAL_CV_ROTATE && v.mode != 2; }

// The reference of the layer's operation.
std::vector<uint8_t> reference(const Vision &v, const std::vector<uint8_t> &in) {
    const vision_ref::Op op =
        v.type == KESU_HAL_CV_FLIP ? vision_ref::flip_layer(v.mode) : vision_ref::rotation_layer(v.mode);
    return vision_ref::apply_packed(op, v.bits(), v.C, v.W, v.H, in);
}

// Bytes of an image of `w` x `h` pixels: rows of packed samples.
size_t image_bytes(const Vision &v, uint32_t w, uint32_t h) { return ((size_t)w * v.C * v.bits() + 7) / 8 * h; }

class VisionOnSimCores : public on_sim::SimCoresTest {
protected:
    // One layer's buffers and description.
    struct Layer : on_sim::SimOp {
        Vision v;
        std::vector<uint8_t> input;
        Guarded in_buf, out_buf;
        Low wgt_buf;
        kesu_hal_tensor_t in{}, wgt{}, out{};
        kesu_hal_super_op_cv layer{};
        Layer(const Vision &vis, uint32_t seed)
            : v(vis), in_buf(image_bytes(vis, vis.W, vis.H)),
              out_buf(quarter_turn(vis) ? image_bytes(vis, vis.H, vis.W) : image_bytes(vis, vis.W, vis.H)),
              wgt_buf(64) {
            std::mt19937 r(seed);
            input.resize(in_buf.n);
            for (auto &b : input) b = (uint8_t)r();
            // Packed rows keep their spare high bits 0.
            if (v.bits() < 8) input = vision_ref::pack_rows(vision_ref::unpack_rows(input, v.bits(), v.W * v.C, v.H),
                                                            v.bits(), v.W * v.C, v.H);
            std::memcpy(in_buf.p(), input.data(), input.size());
            in.ndim = wgt.ndim = out.ndim = 4;
            in.data_type = out.data_type = v.data_type;
            wgt.data_type = NPU_HAL_DATATYPE_INT8;
            in.dims[0] = out.dims[0] = 1;
            in.dims[1] = out.dims[1] = (int32_t)v.C;
            in.dims[2] = (int32_t)v.W, in.dims[3] = (int32_t)v.H;
            out.dims[2] = (int32_t)(quarter_turn(v) ? v.H : v.W);
            out.dims[3] = (int32_t)(quarter_turn(v) ? v.W : v.H);
            wgt.dims[0] = (int32_t)v.C, wgt.dims[1] = wgt.dims[2] = wgt.dims[3] = 1;
            in.data = in_buf.p(), wgt.data = wgt_buf.p, out.data = out_buf.p();
            kesu_hal_super_op &so = layer.super_op;
            so.layer.in_tensor = &in;
            so.layer.weight_tensor = &wgt;
            so.layer.out_tensor = &out;
            so.pp_flags.pool_type = v.pool_type;
            layer.param.kernel[0] = (int32_t)v.C;
            layer.param.kernel[1] = layer.param.kernel[2] = 1;
            for (int i = 1; i < 3; i++) layer.param.stride[i] = layer.param.dilation[i] = 1;
            if (v.type == KESU_HAL_CV_FLIP) layer.cv_param.flip_param.flip_mode = v.mode;
            else layer.cv_param.rotate_param.rotate_mode = v.mode;
        }
        HAL_RESULT get_req(kesu_ptr drv) { return kesu_hal_get_req(&layer, v.type, &req, drv, nullptr); }
        void configure(kesu_ptr drv) {
            ASSERT_EQ(get_req(drv), HAL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(init(&layer, v.type, drv));
        }
        // Two runs over outputs pre-filled with two patterns.
        void run_and_compare(kesu_hal_t head) {
            const std::vector<uint8_t> want = reference(v, input);
            for (uint8_t fill : {0xC3, 0x3C}) {
                std::memset(out_buf.p(), fill, out_buf.n);
                kesu_hal_op_debug_info prof{};
                ASSERT_EQ(kesu_hal_process_legacy(head, &prof), HAL_SUCCESS);
                size_t first = 0;
                while (first < want.size() && out_buf.p()[first] == want[first]) first++;
                EXPECT_EQ(first, want.size()) << "first differing byte " << first << " of " << want.size() << ", "
                                              << h->op_list->num_jobs << " nodes";
                EXPECT_TRUE(out_buf.guards_intact()) << "bytes written outside the output";
                if (HasFailure()) return;
            }
        }
    };

    // Configures and registers the layer of `v` (input from `seed`), then
    // runs and compares it.
    void run_layer(const Vision &v, uint32_t seed) {
        Layer l(v, seed);
        ASSERT_NO_FATAL_FAILURE(l.configure(drv_));
        ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
        l.run_and_compare(l.h);
    }
};

// Every mode of both layers over 1, 2, 3, 4 and 8 channels, widths 1, 5, 16,
// 17, 20 and 300, heights 1 to 12.
TEST_F(VisionOnSimCores, FlipsAndRotationsGiveTheReferenceBytes) {
    const uint32_t chans[] = {1, 2, 3, 4, 8}, widths[] = {1, 5, 16, 17, 20, 300};
    int ran = 0;
    for (KESU_HAL_LAYER_TYPE type : {KESU_HAL_CV_FLIP, KESU_HAL_CV_ROTATE})
        for (uint8_t mode = 0; mode < 4; mode++)
            for (uint32_t C : chans)
                for (uint32_t W : widths) {
                    for (uint32_t H = 1; H <= 12; H++) {
                        const Vision v{type, mode, C, W, H};
                        SCOPED_TRACE(v.name());
                        run_layer(v, 100 + ran);
                        if (HasFailure()) return;
                        ran++;
                    }
                }
    EXPECT_EQ(ran, 2 * 4 * 5 * 6 * 12);
}

// Layers of 4-bit samples (1 to 4 channels: an output of 8 is not a
// multiple of 16 channels), every mode, rows of packed samples ending on a
// byte (the tensor packs its rows without gaps).
TEST_F(VisionOnSimCores, FourBitFlipsAndRotationsGiveTheReferenceBytes) {
    int ran = 0;
    uint32_t H = 0;
    for (KESU_HAL_LAYER_TYPE type : {KESU_HAL_CV_FLIP, KESU_HAL_CV_ROTATE})
        for (uint8_t mode = 0; mode < 4; mode++)
            for (uint32_t C : {1u, 2u, 3u, 4u})
                for (uint32_t W : {1u, 5u, 16u, 17u, 20u}) {
                    if (W * C % 2 != 0) continue;
                    H = H % 12 + 1;
                    Vision v{type, mode, C, W, H};
                    if (quarter_turn(v) && H * C % 2 != 0) v.H = H = H + 1;  // the output's rows are H pixels
                    v.data_type = NPU_HAL_DATATYPE_INT4;
                    SCOPED_TRACE(v.name());
                    run_layer(v, 5000 + ran);
                    if (HasFailure()) return;
                    ran++;
                }
    EXPECT_EQ(ran, 2 * 4 * (5 + 2 + 5 + 2));
}

// One-channel flips that mirror their rows, at the sizes where the core's
// own output skip is largest or moves whole rows: every byte lands in the
// output.
TEST_F(VisionOnSimCores, OneChannelMirrorsLandOnTheirOutput) {
    const Vision cases[] = {
        {KESU_HAL_CV_FLIP, 1, 1, 1, 1},   {KESU_HAL_CV_FLIP, 1, 1, 5, 1},   {KESU_HAL_CV_FLIP, 3, 1, 20, 1},
        {KESU_HAL_CV_FLIP, 1, 1, 20, 3},  {KESU_HAL_CV_FLIP, 3, 1, 24, 6},  {KESU_HAL_CV_FLIP, 1, 1, 8, 3},
        {KESU_HAL_CV_FLIP, 1, 1, 16, 12}, {KESU_HAL_CV_ROTATE, 2, 1, 3, 5}, {KESU_HAL_CV_ROTATE, 2, 1, 300, 2},
    };
    uint32_t seed = 1;
    for (const Vision &v : cases) {
        SCOPED_TRACE(v.name());
        ASSERT_NO_FATAL_FAILURE(run_layer(v, seed++));
    }
}

// What the core refuses of a flip or rotation (input channels other than 1,
// 2, 3, 4 or 8, samples wider than 8 bits, a quarter turn of more than 384
// columns) and inline pooling, which these layers do not do, are refused
// when the layer's requirements are asked, with a line naming the layer.
TEST_F(VisionOnSimCores, LayersTheCoreRefusesAreRefusedAtInit) {
    struct Case {
        Vision v;
        const char *line;  // nullptr: accepted
    };
    Vision pooled{KESU_HAL_CV_FLIP, 1, 8, 6, 4};
    pooled.pool_type = 5;
    Vision wide{KESU_HAL_CV_ROTATE, 0, 8, 6, 4};
    wide.data_type = NPU_HAL_DATATYPE_INT16;
    const Case cases[] = {
        {{KESU_HAL_CV_FLIP, 1, 16, 6, 4}, "layer 0 has 16 input channels; flips and rotations take 1, 2, 3, 4 or 8"},
        {{KESU_HAL_CV_ROTATE, 0, 24, 6, 4}, "layer 0 has 24 input channels"},
        {wide, "layer 0 has 16-bit samples; flips and rotations take 8 bits or fewer"},
        {{KESU_HAL_CV_ROTATE, 1, 1, 385, 2}, "layer 0 rotates 385 columns; a rotation takes at most 384"},
        {{KESU_HAL_CV_ROTATE, 3, 2, 600, 1}, "layer 0 rotates 600 columns"},
        {{KESU_HAL_CV_ROTATE, 2, 1, 600, 1}, nullptr},  // a half turn is a flip
        {{KESU_HAL_CV_ROTATE, 0, 1, 384, 2}, nullptr},
        {pooled, "PP not supported for CV layer 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v.name());
        Layer l(c.v, 7);
        testing::internal::CaptureStdout();
        const HAL_RESULT r = l.get_req(drv_);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.line == nullptr) {
            EXPECT_EQ(r, HAL_SUCCESS) << out;
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

// A top-bottom flip linked to a copy that reads its output: the rows are
// reversed only in the flip's write to memory, so its output is not looped
// back into the copy, which reads the flipped image from memory.
TEST_F(VisionOnSimCores, ReversedRowsAreNotLoopedBack) {
    for (uint8_t first_mode : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "first flip mode " << (int)first_mode);
        const Vision v1{KESU_HAL_CV_FLIP, first_mode, 8, 6, 5}, v2{KESU_HAL_CV_FLIP, 0, 8, 6, 5};
        Layer l1(v1, 11), l2(v2, 12);
        // The copy reads the flip's output.
        l2.in.data = l1.out.data;
        ASSERT_NO_FATAL_FAILURE(l1.configure(drv_));
        ASSERT_NO_FATAL_FAILURE(l2.configure(drv_));
        kesu_hal_link_info info{};
        ASSERT_EQ(kesu_hal_link_legacy(l1.h, l2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
        EXPECT_EQ(info.out_loopback_on, 0u);
        ASSERT_EQ(kesu_hal_op_register(l1.h), HAL_SUCCESS);
        const std::vector<uint8_t> want = reference(v1, l1.input);
        std::memset(l2.out_buf.p(), 0xC3, l2.out_buf.n);
        kesu_hal_op_debug_info prof{};
        ASSERT_EQ(kesu_hal_process_legacy(l1.h, &prof), HAL_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(l2.out_buf.p(), l2.out_buf.p() + l2.out_buf.n), want);
        EXPECT_TRUE(l2.out_buf.guards_intact());
    }
}

}  // namespace vision_on_sim
}  // namespace hal_legacy
