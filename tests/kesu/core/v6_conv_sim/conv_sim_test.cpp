// Convolution layers configured by the online HAL, run on the simulated cores
// (driver and simulator in-process), compared with a plain convolution: whole
// layers, X splits of streamed inputs, Y splits, and output-channel splits
// whose repeated node walks the weights and the output slices.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hw_cfg_intf.h"
#include "sim_cores.h"

namespace hal_legacy {
namespace {

using on_sim::Low;

struct Shape {
    uint32_t Ci, Xi, Yi, Co, K, stride, pad;
    bool sliced_out;  // output in channel-slice form (allows output-channel splits)
    uint8_t want_split;
};

struct ConvRun {
    Shape s;
    uint32_t Xo = 0, Yo = 0, row = 0;  // row: kernel row bytes (16-byte padded)
    std::vector<int8_t> in, wgt;
    std::vector<int32_t> want;  // [y][x][k]

    explicit ConvRun(const Shape &sh, uint32_t seed) : s(sh) {
        std::mt19937 r(seed);
        Xo = (s.Xi + 2 * s.pad - s.K) / s.stride + 1;
        Yo = (s.Yi + 2 * s.pad - s.K) / s.stride + 1;
        row = (s.K * s.K * s.Ci + 15) / 16 * 16;
        in.resize((size_t)s.Xi * s.Yi * s.Ci);
        wgt.assign((size_t)s.Co * row, 0);
        for (auto &v : in) v = (int8_t)((int)(r() % 7) - 3);
        for (uint32_t k = 0; k < s.Co; k++)
            for (uint32_t i = 0; i < s.K * s.K * s.Ci; i++) wgt[(size_t)k * row + i] = (int8_t)((int)(r() % 3) - 1);
        want.assign((size_t)Xo * Yo * s.Co, 0);
        // Kernel rows in the order the core reads them: channel groups of 8,
        // each over the window, 8 channels per position.
        const uint32_t q = 8;
        for (uint32_t y = 0; y < Yo; y++)
            for (uint32_t x = 0; x < Xo; x++)
                for (uint32_t k = 0; k < s.Co; k++) {
                    int64_t acc = 0;
                    for (uint32_t ky = 0; ky < s.K; ky++)
                        for (uint32_t kx = 0; kx < s.K; kx++) {
                            const int64_t iy = (int64_t)y * s.stride + ky - s.pad, ix = (int64_t)x * s.stride + kx - s.pad;
                            if (iy < 0 || ix < 0 || iy >= s.Yi || ix >= s.Xi) continue;
                            for (uint32_t c = 0; c < s.Ci; c++) {
                                const size_t wi = (size_t)k * row + ((c / q) * s.K * s.K + ky * s.K + kx) * q + c % q;
                                acc += (int64_t)wgt[wi] * in[((size_t)iy * s.Xi + ix) * s.Ci + c];
                            }
                        }
                    want[((size_t)y * Xo + x) * s.Co + k] = (int32_t)std::clamp<int64_t>(acc, -128, 127);
                }
    }
    size_t out_at(uint32_t y, uint32_t x, uint32_t k) const {
        if (!s.sliced_out) return ((size_t)y * Xo + x) * s.Co + k;
        return (size_t)y * Xo * s.Co + (size_t)(k / 8) * Xo * 8 + (size_t)x * 8 + k % 8;
    }
};

class ConvOnSimCores : public on_sim::SimCoresTest {
protected:
    // One layer's buffers, description and op, configured and registered.
    struct Layer : on_sim::SimOp {
        ConvRun run;
        Low in_buf, wgt_buf, out_buf;
        kesu_hal_tensor_t in{}, wgt{}, out{};
        kesu_hal_super_op_conv layer{};
        Layer(const Shape &sh, uint32_t seed)
            : run(sh, seed), in_buf(run.in.size()), wgt_buf(run.wgt.size()), out_buf(run.want.size() + 256) {
            std::memcpy(in_buf.p, run.in.data(), run.in.size());
            std::memcpy(wgt_buf.p, run.wgt.data(), run.wgt.size());
            in.ndim = wgt.ndim = out.ndim = 4;
            in.data_type = wgt.data_type = out.data_type = NPU_HAL_DATATYPE_INT8;
            in.dims[0] = 1, in.dims[1] = sh.Ci, in.dims[2] = sh.Xi, in.dims[3] = sh.Yi;
            wgt.dims[0] = sh.Co, wgt.dims[1] = sh.Ci, wgt.dims[2] = sh.K, wgt.dims[3] = sh.K;
            wgt.flags.hw_reformat = 2;
            out.dims[0] = 1, out.dims[1] = sh.Co, out.dims[2] = run.Xo, out.dims[3] = run.Yo;
            out.flags.format = sh.sliced_out ? 1 : 0;
            in.data = in_buf.p, wgt.data = wgt_buf.p, out.data = out_buf.p;
            layer.super_op.layer.in_tensor = &in;
            layer.super_op.layer.weight_tensor = &wgt;
            layer.super_op.layer.out_tensor = &out;
            for (int i = 1; i < 3; i++) {
                layer.param.stride[i] = (int32_t)sh.stride;
                layer.param.dilation[i] = 1;
                layer.param.padding_start[i] = layer.param.padding_end[i] = (int32_t)sh.pad;
            }
        }
        void configure(kesu_ptr drv) {
            const KESU_HAL_LAYER_TYPE type = KESU_HAL_CONVOLUTION_SUPER;
            ASSERT_EQ(kesu_hal_get_req(&layer, type, &req, drv, nullptr), HAL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(init(&layer, type, drv));
            ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
        }
        // Runs the op once and compares the whole output.
        void run_and_compare() {
            std::memset(out_buf.p, 0x55, run.want.size());
            kesu_hal_op_debug_info prof{};
            ASSERT_EQ(kesu_hal_process_legacy(h, &prof), HAL_SUCCESS);
            const Shape &sh = run.s;
            for (uint32_t y = 0; y < run.Yo; y++)
                for (uint32_t x = 0; x < run.Xo; x++)
                    for (uint32_t k = 0; k < sh.Co; k++)
                        ASSERT_EQ((int8_t)out_buf.p[run.out_at(y, x, k)], run.want[((size_t)y * run.Xo + x) * sh.Co + k])
                            << "y " << y << " x " << x << " k " << k << " nodes " << h->op_list->num_jobs;
        }
    };

    // Configures, runs and compares one layer and checks the plan's split type.
    void run_case(const Shape &sh, uint32_t seed) {
        Layer l(sh, seed);
        ASSERT_NO_FATAL_FAILURE(l.configure(drv_));
        const auto *ci = static_cast<const Conv_info_t *>(l.h->op_list->op_info);
        const uint8_t split = (ci->flags & CONV_INFO_SPLIT_INFO_PRESENT)
                                  ? reinterpret_cast<const Conv_split_info_legacy *>(ci + 1)->conv_split_type
                                  : (uint8_t)ACTV_NO_SPLIT;
        EXPECT_EQ(split, sh.want_split) << "nodes " << l.h->op_list->num_jobs;
        l.run_and_compare();
    }
};

TEST_F(ConvOnSimCores, WholeLayerInOneNode) { run_case({16, 12, 9, 16, 3, 1, 1, false, ACTV_NO_SPLIT}, 1); }

TEST_F(ConvOnSimCores, StreamedInputSplitAlongX) {
    run_case({16, 1000, 4, 8, 3, 1, 0, false, ACTV_SPLIT_ON_H_X}, 2);
    run_case({16, 1200, 5, 8, 3, 2, 1, false, ACTV_SPLIT_ON_H_X}, 3);
}

TEST_F(ConvOnSimCores, LargeWeightsSplitAlongY) { run_case({64, 32, 32, 256, 3, 1, 0, false, ACTV_SPLIT_ON_W_Y}, 4); }

TEST_F(ConvOnSimCores, LargeWeightsSplitOverOutputChannels) {
    run_case({64, 32, 32, 256, 3, 1, 0, true, ACTV_SPLIT_ON_C_O}, 5);
}

// Input rows of 72 bytes are copied into the process scratch at an 80-byte
// stride before each run and the nodes read them there. A scratch move alone
// takes effect on the next run: the nodes read the new scratch, the old one
// (poisoned) is left alone. A move the cores cannot address is refused and
// the op keeps the scratch it had.
TEST_F(ConvOnSimCores, ScratchMoveTakesEffectOnTheNextRun) {
    Layer l({24, 3, 6, 16, 3, 1, 1, false, ACTV_NO_SPLIT}, 6);
    ASSERT_NO_FATAL_FAILURE(l.configure(drv_));
    ASSERT_TRUE(kesu_hal_conv_in_buf_need_align(l.h->op_list));
    const uint32_t size = l.h->process_scratch_mem_size;
    ASSERT_GT(size, 0u);
    ASSERT_NO_FATAL_FAILURE(l.run_and_compare());

    const auto untouched = [](const Low &b, uint32_t n, uint8_t v) {
        for (uint32_t i = 0; i < n; i++)
            if (b.p[i] != v) return false;
        return true;
    };
    Low moved(size);
    kesu_hal_update_scratch u{moved.p, size};
    ASSERT_EQ(kesu_hal_op_reinit(l.h, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &u), HAL_SUCCESS);
    ASSERT_EQ(l.h->process_scratch_mem, moved.p);
    std::memset(l.scratch->p, 0x5a, size);
    ASSERT_NO_FATAL_FAILURE(l.run_and_compare());
    EXPECT_TRUE(untouched(*l.scratch, size, 0x5a));

    // A mapping the kernel places freely lies above 4 GB on this host: no core reaches it.
    const size_t high_size = (size + 4095) / 4096 * 4096;
    void *high = mmap(nullptr, high_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    if (reinterpret_cast<uintptr_t>(high) >> 32 == 0) {
        munmap(high, high_size);
        GTEST_SKIP() << "mapping below 4 GB";
    }
    kesu_hal_update_scratch far{high, size};
    EXPECT_NE(kesu_hal_reinit_scratch_mem(l.h, &far, l.h->op_list), HAL_SUCCESS);
    munmap(high, high_size);
    EXPECT_EQ(l.h->process_scratch_mem, moved.p);
    std::memset(l.scratch->p, 0x5a, size);
    ASSERT_NO_FATAL_FAILURE(l.run_and_compare());
    EXPECT_TRUE(untouched(*l.scratch, size, 0x5a));
}

}  // namespace
}  // namespace hal_legacy
