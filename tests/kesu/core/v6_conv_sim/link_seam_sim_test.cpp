// Convolution-family ops linked through the online HAL's own calls (link,
// register, process, re-bind), run on the simulated cores: a linked pair or
// chain gives the bytes of the same ops run one by one, before and after its
// input and output buffers are re-bound, or the link is refused with a line
// and the ops still run right unlinked. Every process scratch has exactly the
// size the HAL asks for and ends at a page the process cannot touch, so a
// node reaching past it faults; outputs have exactly their size between guard
// bytes and are pre-filled twice with two patterns.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_conv.h"
#include "../../../support/vision_reference.h"
#include "core_space_top.h"
#include "guard_page.h"
#include "guarded_buffer.h"
#include "refused_rebind.h"
#include "sim_cores.h"

namespace hal_legacy {
namespace link_seam_on_sim {

// A process scratch of exactly `n` bytes (a multiple of 16) that ends where
// a page without access begins.
struct ExactScratch {
    uint8_t *base = nullptr, *p = nullptr;
    size_t page = 0, span = 0;
    explicit ExactScratch(size_t n) {
        page = (size_t)sysconf(_SC_PAGESIZE);
        span = (n + page - 1) / page * page;
        base = static_cast<uint8_t *>(accmem_alloc(span + page, page));
        std::memset(base, 0x6B, span + page);
        mprotect(base + span, page, PROT_NONE);
        p = base + span - n;
    }
    ~ExactScratch() {
        mprotect(base + span, page, PROT_READ | PROT_WRITE);
        accmem_free(base);
    }
    ExactScratch(const ExactScratch &) = delete;
    ExactScratch &operator=(const ExactScratch &) = delete;
};

// One convolution-family layer: a convolution of Co output channels with a
// K x K kernel (stride 1, no padding), a max pool of K x K, a flip or a
// rotation of `mode`. Samples are signed 8-bit, rows packed (C x W bytes).
struct Desc {
    KESU_HAL_LAYER_TYPE type;
    uint32_t C, W, H;
    uint32_t Co = 0, K = 1;
    uint8_t mode = 0;
    uint32_t in_stride = 0;  // the input's row stride in bytes; 0: computed
    bool depthwise = false;  // a convolution of one kernel per channel (Co = C)
    uint32_t out_stride = 0;  // the output's row stride in bytes; 0: computed (rows packed)
    uint32_t slice_in = 0;    // the input's channel-slice stride in bytes; 0: not sliced by the caller
    uint8_t front_in = 0;     // bytes in front of the input's first row
    bool quarter() const { return type == KESU_HAL_CV_ROTATE && mode != 2; }
    uint32_t Cout() const { return type == KESU_HAL_CONVOLUTION_SUPER ? Co : C; }
    uint32_t Wo() const { return quarter() ? H : W - K + 1; }
    uint32_t Ho() const { return quarter() ? W : H - K + 1; }
    size_t in_bytes() const { return (size_t)C * W * H; }
    size_t out_bytes() const { return (size_t)Cout() * Wo() * Ho(); }
    // The bytes of the output buffer: its rows at their stride, each a whole
    // stride (as a reader of fewer than 8 channels takes the last one).
    size_t out_room() const { return out_stride ? (size_t)Ho() * out_stride : out_bytes(); }
    // The bytes of the input buffer: its rows at their stride, each a whole stride.
    size_t in_room() const { return in_stride ? (size_t)H * in_stride : in_bytes(); }
    std::string name() const {
        const char *t = type == KESU_HAL_CONVOLUTION_SUPER      ? (depthwise ? "depthwise convolution" : "convolution")
                        : type == KESU_HAL_MAX_POOL_SUPER       ? "max pool"
                        : type == KESU_HAL_AVERAGE_POOL_SUPER   ? "average pool"
                        : type == KESU_HAL_GLOBAL_AVERAGE_POOL ? "global average pool"
                        : type == KESU_HAL_CV_FLIP            ? "flip"
                                                              : "rotation";
        return std::string(t) + " " + std::to_string(C) + "->" + std::to_string(Cout()) + " of " +
               std::to_string(W) + " x " + std::to_string(H) + " (K " + std::to_string(K) + ", mode " +
               std::to_string(mode) + ")";
    }
};

// Convolution weights of `d` from `seed`: per output channel a row of the
// window's taps (8-channel groups, each over the window) padded to 16 bytes.
std::vector<uint8_t> conv_weights(const Desc &d, uint32_t seed) {
    std::mt19937 r(seed);
    const uint32_t row = (d.K * d.K * d.C + 15) / 16 * 16;
    std::vector<uint8_t> w((size_t)d.Co * row, 0);
    for (uint32_t k = 0; k < d.Co; k++)
        for (uint32_t i = 0; i < d.K * d.K * d.C; i++) w[(size_t)k * row + i] = (uint8_t)((int)(r() % 3) - 1);
    return w;
}

// What the layer computes, written from its definition: samples [y][x][c].
std::vector<uint8_t> reference(const Desc &d, const std::vector<uint8_t> &in, uint32_t seed) {
    if (d.type == KESU_HAL_CV_FLIP || d.type == KESU_HAL_CV_ROTATE) {
        const vision_ref::Op op =
            d.type == KESU_HAL_CV_FLIP ? vision_ref::flip_layer(d.mode) : vision_ref::rotation_layer(d.mode);
        return vision_ref::apply_packed(op, 8, d.C, d.W, d.H, in);
    }
    const auto at = [&](uint32_t y, uint32_t x, uint32_t c) { return (int8_t)in[((size_t)y * d.W + x) * d.C + c]; };
    std::vector<uint8_t> out(d.out_bytes());
    const std::vector<uint8_t> w = d.type == KESU_HAL_CONVOLUTION_SUPER ? conv_weights(d, seed) : std::vector<uint8_t>{};
    const uint32_t row = (d.K * d.K * d.C + 15) / 16 * 16;
    for (uint32_t y = 0; y < d.Ho(); y++)
        for (uint32_t x = 0; x < d.Wo(); x++)
            for (uint32_t k = 0; k < d.Cout(); k++) {
                int64_t v = d.type == KESU_HAL_MAX_POOL_SUPER ? -128 : 0;
                for (uint32_t ky = 0; ky < d.K; ky++)
                    for (uint32_t kx = 0; kx < d.K; kx++) {
                        if (d.type == KESU_HAL_MAX_POOL_SUPER) {
                            v = std::max<int64_t>(v, at(y + ky, x + kx, k));
                            continue;
                        }
                        for (uint32_t c = 0; c < d.C; c++)
                            v += (int64_t)(int8_t)w[(size_t)k * row + ((c / 8) * d.K * d.K + ky * d.K + kx) * 8 + c % 8] *
                                 at(y + ky, x + kx, c);
                    }
                out[((size_t)y * d.Wo() + x) * d.Cout() + k] = (uint8_t)(int8_t)std::clamp<int64_t>(v, -128, 127);
            }
    return out;
}

struct Layer {
    Desc d;
    Guarded out_buf;
    std::vector<uint8_t> wgt_bytes;
    std::unique_ptr<on_sim::Low> wgt_buf, mem;
    std::unique_ptr<ExactScratch> scratch;
    kesu_hal_tensor_t in{}, wgt{}, out{};
    kesu_hal_super_op_cv layer{};
    kesu_hal_op_req req{};
    kesu_hal_t h = nullptr;

    Layer(const Desc &desc, void *input, uint32_t seed) : d(desc), out_buf(desc.out_room()) {
        const bool conv = d.type == KESU_HAL_CONVOLUTION_SUPER;
        wgt_bytes = conv ? conv_weights(d, seed) : std::vector<uint8_t>(64, 0);
        wgt_buf = std::make_unique<on_sim::Low>(wgt_bytes.size());
        std::memcpy(wgt_buf->p, wgt_bytes.data(), wgt_bytes.size());
        in.ndim = wgt.ndim = out.ndim = 4;
        in.data_type = wgt.data_type = out.data_type = NPU_HAL_DATATYPE_INT8;
        in.dims[0] = out.dims[0] = 1;
        in.dims[1] = d.C, in.dims[2] = d.W, in.dims[3] = d.H;
        out.dims[1] = d.Cout(), out.dims[2] = d.Wo(), out.dims[3] = d.Ho();
        in.data = input, out.data = out_buf.p();
        kesu_hal_super_op &so = layer.super_op;
        so.layer.in_tensor = &in;
        so.layer.out_tensor = &out;
        wgt.data = wgt_buf->p;
        if (conv) {
            wgt.dims[0] = d.Co, wgt.dims[1] = d.depthwise ? 1 : d.C, wgt.dims[2] = wgt.dims[3] = d.K;
            wgt.flags.hw_reformat = 2;
            so.layer.weight_tensor = &wgt;
            if (d.depthwise) layer.param.group = (int16_t)d.C;
        } else if (d.type == KESU_HAL_MAX_POOL_SUPER || d.type == KESU_HAL_AVERAGE_POOL_SUPER ||
                   d.type == KESU_HAL_GLOBAL_AVERAGE_POOL) {
            layer.param.kernel[0] = 1;
            layer.param.kernel[1] = layer.param.kernel[2] = (int32_t)d.K;
        } else {
            wgt.dims[0] = d.C, wgt.dims[1] = wgt.dims[2] = wgt.dims[3] = 1;
            so.layer.weight_tensor = &wgt;
            layer.param.kernel[0] = (int32_t)d.C;
            layer.param.kernel[1] = layer.param.kernel[2] = 1;
            if (d.type == KESU_HAL_CV_FLIP) layer.cv_param.flip_param.flip_mode = d.mode;
            else layer.cv_param.rotate_param.rotate_mode = d.mode;
        }
        for (int i = 1; i < 3; i++) layer.param.stride[i] = layer.param.dilation[i] = 1;
        layer.param.row_stride_in = d.in_stride;
        layer.param.row_stride_out = d.out_stride;
        if (d.slice_in) {
            in.flags.format = 1;
            layer.param.slice_stride_in = d.slice_in;
        }
        layer.param.front_skip_bytes_in = d.front_in;
        // Rows at a stride of the caller's: the tensors hold the buffers' bytes.
        if (d.in_stride) in.data_size = (uint32_t)d.in_room();
        if (d.out_stride) out.data_size = (uint32_t)d.out_room();
    }
    // Sizes and builds the op; its scratch has exactly the size asked for.
    void configure(kesu_ptr drv) {
        ASSERT_EQ(kesu_hal_get_req(&layer, d.type, &req, drv, nullptr), HAL_SUCCESS) << d.name();
        mem = std::make_unique<on_sim::Low>(req.static_mem_size);
        scratch = std::make_unique<ExactScratch>(req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, &layer, d.type, mem->p, &req, nullptr, drv), HAL_SUCCESS) << d.name();
        ASSERT_EQ(kesu_hal_op_init_complete(h, &layer, d.type, &req, scratch->p, 0), HAL_SUCCESS) << d.name();
    }
};

// Runs `head` twice over `out` pre-filled with two patterns; every byte must be `want`.
void run_and_compare(kesu_hal_t head, const Guarded &out, const std::vector<uint8_t> &want, const char *when) {
    for (uint8_t fill : {0xC3, 0x3C}) {
        std::memset(out.p(), fill, out.n);
        kesu_hal_op_debug_info prof{};
        ASSERT_EQ(kesu_hal_process_legacy(head, &prof), HAL_SUCCESS) << when;
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); i++) wrong += out.p()[i] != want[i];
        ASSERT_EQ(wrong, 0u) << when << ": wrong bytes of " << want.size();
        ASSERT_TRUE(out.guards_intact()) << when << ": bytes written outside the output";
    }
}

class LinkSeamOnSimCores : public on_sim::SimCoresTest {
protected:
    // The chain's final output when its layers run one by one, unlinked.
    std::vector<uint8_t> unlinked(const std::vector<Desc> &chain, const std::vector<uint8_t> &input) {
        Guarded in(input.size());
        std::memcpy(in.p(), input.data(), input.size());
        std::vector<std::unique_ptr<Layer>> ls;
        void *data = in.p();
        for (size_t i = 0; i < chain.size(); i++) {
            ls.push_back(std::make_unique<Layer>(chain[i], data, 300 + (uint32_t)i));
            data = ls.back()->out_buf.p();
        }
        for (auto &l : ls) {
            l->configure(drv_);
            if (HasFatalFailure()) return {};
            EXPECT_EQ(kesu_hal_op_register(l->h), HAL_SUCCESS);
            kesu_hal_op_debug_info prof{};
            EXPECT_EQ(kesu_hal_process_legacy(l->h, &prof), HAL_SUCCESS);
        }
        const Guarded &last = ls.back()->out_buf;
        return std::vector<uint8_t>(last.p(), last.p() + last.n);
    }

    // Links the chain's layers one after the other. A refused link must say
    // why; the chain then runs as it stands and the rest run unlinked after it.
    // Either way the final bytes are those of the layers run one by one, before
    // and after the first op's input and the last op's output are re-bound.
    void run_chain(const std::vector<Desc> &chain, uint32_t seed, int *refused_seams) {
        std::mt19937 r(seed);
        std::vector<uint8_t> input(chain[0].in_bytes());
        for (auto &b : input) b = (uint8_t)((int)(r() % 9) - 4);
        const std::vector<uint8_t> want = unlinked(chain, input);
        ASSERT_FALSE(want.empty());
        // The ops run one by one give the bytes of the layers' definitions
        // (an average's rounding is the cores' own: such a chain is held to
        // its ops run one by one).
        const bool averages = std::any_of(chain.begin(), chain.end(),
                                          [](const Desc &d) { return d.type == KESU_HAL_GLOBAL_AVERAGE_POOL; });
        std::vector<uint8_t> host = input;
        for (size_t i = 0; i < chain.size() && !averages; i++) host = reference(chain[i], host, 300 + (uint32_t)i);
        if (!averages) {
            ASSERT_EQ(host, want) << "the ops run one by one differ from the reference";
        }

        Guarded in(input.size());
        std::memcpy(in.p(), input.data(), input.size());
        std::vector<std::unique_ptr<Layer>> ls;
        void *data = in.p();
        for (size_t i = 0; i < chain.size(); i++) {
            ls.push_back(std::make_unique<Layer>(chain[i], data, 300 + (uint32_t)i));
            data = ls.back()->out_buf.p();
        }
        for (auto &l : ls) ASSERT_NO_FATAL_FAILURE(l->configure(drv_));
        std::vector<kesu_hal_t> heads{ls[0]->h};
        for (size_t i = 1; i < ls.size(); i++) {
            kesu_hal_link_info info{};
            testing::internal::CaptureStdout();
            const HAL_RESULT lr = kesu_hal_link_legacy(heads.back(), ls[i]->h, kesu_hal_link_flags{}, &info);
            const std::string line = testing::internal::GetCapturedStdout();
            if (lr == HAL_SUCCESS) continue;
            ++*refused_seams;
            ASSERT_EQ(lr, HAL_LINKING_ERROR) << chain[i].name();
            EXPECT_NE(line.find("not linked"), std::string::npos) << "refused without a line: " << line;
            heads.push_back(ls[i]->h);
        }
        for (kesu_hal_t h : heads) ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);
        const auto run_all = [&](const Guarded &out, const char *when) {
            for (uint8_t fill : {0xC3, 0x3C}) {
                std::memset(out.p(), fill, out.n);
                for (kesu_hal_t h : heads) {
                    kesu_hal_op_debug_info prof{};
                    ASSERT_EQ(kesu_hal_process_legacy(h, &prof), HAL_SUCCESS) << when;
                }
                size_t wrong = 0;
                for (size_t i = 0; i < want.size(); i++) wrong += out.p()[i] != want[i];
                ASSERT_EQ(wrong, 0u) << when << ": wrong bytes of " << want.size();
                ASSERT_TRUE(out.guards_intact()) << when << ": bytes written outside the output";
            }
        };
        ASSERT_NO_FATAL_FAILURE(run_all(ls.back()->out_buf, "as linked"));

        // New input (same bytes) for the first op and a new output for the last.
        Guarded in2(input.size()), out2(want.size());
        std::memcpy(in2.p(), input.data(), input.size());
        void *ins[1] = {in2.p()}, *outs[1] = {out2.p()};
        // A global average pool cannot have its buffers re-bound: the update
        // is refused with a line and the chain runs on the buffers it had.
        const bool gap_first = chain.front().type == KESU_HAL_GLOBAL_AVERAGE_POOL;
        const bool gap_last = chain.back().type == KESU_HAL_GLOBAL_AVERAGE_POOL;
        kesu_hal_update_in_out_buffers io{};
        io.op_idx = 0, io.num_in_bufs = 1, io.in_tensor_data_buf = ins;
        testing::internal::CaptureStdout();
        const HAL_RESULT in_r = kesu_hal_op_reinit(heads.front(), NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &io);
        std::string line = testing::internal::GetCapturedStdout();
        ASSERT_EQ(in_r == HAL_SUCCESS, !gap_first) << line;
        if (in_r == HAL_SUCCESS) std::memset(in.p(), 0x77, input.size());
        kesu_hal_update_in_out_buffers io_out{};
        io_out.op_idx = (uint16_t)(heads.back()->num_layers - 1), io_out.num_out_bufs = 1,
        io_out.out_tensor_data_buf = outs;
        testing::internal::CaptureStdout();
        const HAL_RESULT out_r = kesu_hal_op_reinit(heads.back(), NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &io_out);
        line += testing::internal::GetCapturedStdout();
        ASSERT_EQ(out_r == HAL_SUCCESS, !gap_last) << line;
        if (gap_first || gap_last) {
            EXPECT_NE(line.find("ERR"), std::string::npos) << "refused without a line";
        }
        ASSERT_NO_FATAL_FAILURE(run_all(out_r == HAL_SUCCESS ? out2 : ls.back()->out_buf,
                                        "after the input and output were re-bound or refused"));
    }
};

// One layer whose input rows lie a caller's stride apart (a gap of other
// bytes between them, the buffer holding exactly the rows at that stride):
// the nodes read each row at the stride, never the gap, and the output is
// that of the rows packed.
TEST_F(LinkSeamOnSimCores, InputRowsAtTheCallersStrideAreReadThere) {
    using D = Desc;
    const KESU_HAL_LAYER_TYPE conv = KESU_HAL_CONVOLUTION_SUPER, pool = KESU_HAL_MAX_POOL_SUPER;
    const Desc cases[] = {
        D{pool, 8, 2, 2, 0, 1, 0, 32},         // max pool K 1: rows of 16 bytes 32 apart
        D{conv, 8, 2, 2, 8, 1, 0, 32},         // 1 x 1 convolution likewise
        D{pool, 8, 5, 3, 0, 2, 0, 48},         // rows of 40 bytes 48 apart, a 2 x 2 window
        D{conv, 8, 3, 4, 16, 1, 0, 64},        // rows of 24 bytes 64 apart
    };
    uint32_t seed = 900;
    for (const Desc &d : cases) {
        SCOPED_TRACE(d.name() + " rows " + std::to_string(d.in_stride) + " apart");
        std::mt19937 r(seed);
        std::vector<uint8_t> packed(d.in_bytes());
        for (auto &b : packed) b = (uint8_t)((int)(r() % 9) - 4);
        const size_t row = (size_t)d.C * d.W;
        Guarded in(d.in_room());
        std::memset(in.p(), 0x6B, in.n);
        for (uint32_t y = 0; y < d.H; y++) std::memcpy(in.p() + (size_t)y * d.in_stride, &packed[y * row], row);
        Layer l(d, in.p(), seed);
        ASSERT_NO_FATAL_FAILURE(l.configure(drv_));
        ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(run_and_compare(l.h, l.out_buf, reference(d, packed, seed), "strided input"));
        seed++;
    }
}

// Pairs and chains whose seam rows lie off the 16-byte grid (op 1's output
// rows padded in the process scratch), next to ones whose rows lie on it.
TEST_F(LinkSeamOnSimCores, LinkedPairsAndChainsGiveTheUnlinkedBytes) {
    using D = Desc;
    const KESU_HAL_LAYER_TYPE conv = KESU_HAL_CONVOLUTION_SUPER, flip = KESU_HAL_CV_FLIP, rot = KESU_HAL_CV_ROTATE,
                              pool = KESU_HAL_MAX_POOL_SUPER, gap = KESU_HAL_GLOBAL_AVERAGE_POOL;
    struct Chain {
        std::vector<Desc> ops;
        int refusals;  // seams refused at link
    };
    const std::vector<Chain> chains = {
        // A copy-flip of 4 channels x 35 into a 1x1 convolution of 8 channels.
        {{D{flip, 4, 35, 12, 0, 1, 0}, D{conv, 4, 35, 12, 8, 1}}, 0},
        {{D{flip, 4, 35, 12, 0, 1, 1}, D{conv, 4, 35, 12, 8, 1}}, 0},
        {{D{rot, 4, 35, 12, 0, 1, 2}, D{conv, 4, 35, 12, 8, 1}}, 0},
        // Convolutions of 1 to 4 output channels into another.
        {{D{conv, 8, 34, 5, 1, 1}, D{conv, 1, 34, 5, 8, 1}}, 0},
        {{D{conv, 8, 34, 5, 2, 1}, D{conv, 2, 34, 5, 8, 1}}, 0},
        {{D{conv, 8, 34, 5, 3, 1}, D{conv, 3, 34, 5, 8, 1}}, 0},
        {{D{conv, 8, 34, 5, 4, 1}, D{conv, 4, 34, 5, 8, 1}}, 0},
        // 8 -> 4 -> 8 channels of 35 x 5.
        {{D{conv, 8, 35, 5, 4, 1}, D{conv, 4, 35, 5, 8, 1}}, 0},
        // Rotations of 1, 2 and 4 channels into a rotation, and a chain of three.
        {{D{rot, 1, 24, 5, 0, 1, 2}, D{rot, 1, 24, 5, 0, 1, 2}}, 0},
        {{D{rot, 2, 24, 5, 0, 1, 2}, D{rot, 2, 24, 5, 0, 1, 2}}, 0},
        {{D{rot, 4, 24, 5, 0, 1, 2}, D{rot, 4, 24, 5, 0, 1, 2}}, 0},
        {{D{rot, 2, 35, 6, 0, 1, 2}, D{rot, 2, 35, 6, 0, 1, 2}, D{rot, 2, 35, 6, 0, 1, 2}}, 0},
        {{D{rot, 1, 24, 5, 0, 1, 0}, D{rot, 1, 5, 24, 0, 1, 0}}, 0},
        {{D{rot, 2, 24, 5, 0, 1, 1}, D{rot, 2, 5, 24, 0, 1, 3}}, 0},
        {{D{rot, 4, 24, 5, 0, 1, 3}, D{rot, 4, 5, 24, 0, 1, 1}}, 0},
        {{D{rot, 2, 35, 6, 0, 1, 1}, D{rot, 2, 6, 35, 0, 1, 1}, D{rot, 2, 35, 6, 0, 1, 2}}, 0},
        // A convolution of 1 or 2 channels (width 34) into a max pool of 3.
        {{D{conv, 8, 34, 6, 1, 1}, D{pool, 1, 34, 6, 0, 3}}, 0},
        {{D{conv, 8, 34, 6, 2, 1}, D{pool, 2, 34, 6, 0, 3}}, 0},
        // Rows on the grid.
        {{D{flip, 4, 36, 6, 0, 1, 0}, D{conv, 4, 36, 6, 8, 1}}, 0},
        {{D{conv, 16, 16, 6, 16, 3}, D{conv, 16, 14, 4, 8, 1}}, 0},
        // Op 2 reads its rows at a stride of its own, where op 1 writes them:
        // 160 bytes apart (the nodes' rows of 140 bytes would lie 144 apart),
        // 144 (rows of 136, otherwise packed). The seam's rows then agree.
        {{D{conv, 8, 35, 5, 4, 1, 0, 0, false, 160}, D{conv, 4, 35, 5, 8, 1, 0, 160}}, 0},
        {{D{conv, 8, 34, 5, 4, 1, 0, 0, false, 144}, D{conv, 4, 34, 5, 8, 1, 0, 144}}, 0},
        // A point-wise convolution behind a global average pool (the window
        // the whole input); a pool behind a convolution, whose nodes cannot
        // move to the convolution's larger scratch, is refused with a line.
        {{D{gap, 8, 6, 6, 0, 6}, D{conv, 8, 1, 1, 16, 1}}, 0},
        {{D{gap, 8, 4, 4, 0, 4}, D{conv, 8, 1, 1, 8, 1}}, 0},
        {{D{gap, 8, 5, 5, 0, 5}, D{conv, 8, 1, 1, 8, 1}, D{conv, 8, 1, 1, 16, 1}}, 0},
        {{D{conv, 8, 6, 6, 8, 1}, D{gap, 8, 6, 6, 0, 6}}, 1},
        {{D{conv, 8, 5, 5, 8, 1}, D{gap, 8, 5, 5, 0, 5}}, 1},
        // A chain of three whose third op's output area does not fit past the
        // first seam in the common scratch: the third link is refused.
        {{D{conv, 3, 34, 5, 2, 1}, D{conv, 2, 34, 5, 1, 1}, D{conv, 1, 34, 5, 3, 1}}, 1},
    };
    uint32_t seed = 1;
    for (const Chain &c : chains) {
        std::string name;
        for (const Desc &d : c.ops) name += (name.empty() ? "" : " -> ") + d.name();
        SCOPED_TRACE(name);
        int refused = 0;
        ASSERT_NO_FATAL_FAILURE(run_chain(c.ops, seed++, &refused));
        EXPECT_EQ(refused, c.refusals);
    }
}

// Seeded flips and rotations (every mode; 1, 2, 3, 4 or 8 channels; widths
// on and off the 16-byte grid) into a point-wise convolution, and quarter
// turns chained three deep.
TEST_F(LinkSeamOnSimCores, SeededVisionSeamsGiveTheUnlinkedBytes) {
    std::mt19937 g(4096);
    auto pick = [&](std::vector<uint32_t> v) { return v[g() % v.size()]; };
    int refused = 0;
    for (int i = 0; i < 24; i++) {
        const KESU_HAL_LAYER_TYPE t = i % 2 ? KESU_HAL_CV_FLIP : KESU_HAL_CV_ROTATE;
        Desc v{t, pick({1, 2, 3, 4, 8}), 5 + (uint32_t)(g() % 36), 2 + (uint32_t)(g() % 7), 0, 1, (uint8_t)(g() % 4)};
        const Desc c{KESU_HAL_CONVOLUTION_SUPER, v.C, v.Wo(), v.Ho(), pick({8, 16}), 1};
        SCOPED_TRACE(v.name() + " -> " + c.name());
        ASSERT_NO_FATAL_FAILURE(run_chain({v, c}, 700 + (uint32_t)i, &refused));
    }
    for (int i = 0; i < 8; i++) {
        const uint32_t C = pick({1, 2, 4}), W = 5 + (uint32_t)(g() % 36), H = 2 + (uint32_t)(g() % 7);
        const uint8_t m1 = (uint8_t)(g() % 2 ? 1 : 3), m2 = (uint8_t)(g() % 4);
        const Desc r1{KESU_HAL_CV_ROTATE, C, W, H, 0, 1, m1}, r2{KESU_HAL_CV_ROTATE, C, H, W, 0, 1, 0},
            r3{KESU_HAL_CV_ROTATE, C, W, H, 0, 1, m2};
        SCOPED_TRACE(r1.name() + " -> " + r2.name() + " -> " + r3.name());
        ASSERT_NO_FATAL_FAILURE(run_chain({r1, r2, r3}, 800 + (uint32_t)i, &refused));
    }
    EXPECT_EQ(refused, 0);
}

// An op that was never registered has no translated nodes: process refuses
// it with a line. Linking the same pair twice would close the chain on
// itself: the second link is refused with a line and the chain runs as linked.
TEST_F(LinkSeamOnSimCores, CallsOutOfOrderAreRefusedWithALine) {
    const Desc d1{KESU_HAL_CV_FLIP, 8, 16, 4, 0, 1, 1}, d2{KESU_HAL_CV_FLIP, 8, 16, 4, 0, 1, 0};
    std::vector<uint8_t> input(d1.in_bytes());
    for (size_t i = 0; i < input.size(); i++) input[i] = (uint8_t)(i * 7);
    const std::vector<uint8_t> want = unlinked({d1, d2}, input);
    Guarded in(input.size());
    std::memcpy(in.p(), input.data(), input.size());
    Layer l1(d1, in.p(), 300), l2(d2, l1.out_buf.p(), 301);
    ASSERT_NO_FATAL_FAILURE(l1.configure(drv_));
    ASSERT_NO_FATAL_FAILURE(l2.configure(drv_));

    testing::internal::CaptureStdout();
    EXPECT_EQ(kesu_hal_process_legacy(l1.h, nullptr), HAL_FAIL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not registered"), std::string::npos) << out;

    kesu_hal_link_info info{};
    ASSERT_EQ(kesu_hal_link_legacy(l1.h, l2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kesu_hal_link_legacy(l1.h, l2.h, kesu_hal_link_flags{}, &info), HAL_LINKING_ERROR);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("already linked"), std::string::npos) << out;
    EXPECT_EQ(l1.h->num_layers, 2u);
    EXPECT_EQ(l1.h->op_list->next, l2.h->op_list);
    EXPECT_EQ(l2.h->op_list->next, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(kesu_hal_process_legacy(l1.h, nullptr), HAL_FAIL);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not registered"), std::string::npos) << out;

    ASSERT_EQ(kesu_hal_op_register(l1.h), HAL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(run_and_compare(l1.h, l2.out_buf, want, "registered"));
}

// ---- Refused re-bindings ------------------------------------------------------------------------

using refused_rebind::At;
using refused_rebind::Entry;

// An element-wise ADD of the op before it and a second operand of the same
// shape, to follow a convolution in a chain.
struct AddLayer {
    Guarded out_buf;
    std::unique_ptr<on_sim::Low> second, mem;
    std::unique_ptr<ExactScratch> scratch;
    kesu_hal_tensor_t in{}, wgt{}, out{};
    kesu_hal_super_op layer{};
    kesu_hal_op_req req{};
    kesu_hal_t h = nullptr;
    AddLayer(const Desc &before, void *input) : out_buf(before.out_bytes()) {
        second = std::make_unique<on_sim::Low>(before.out_bytes());
        for (size_t i = 0; i < before.out_bytes(); i++) second->p[i] = (uint8_t)((int)(i * 37 % 11) - 5);
        for (kesu_hal_tensor_t *t : {&in, &wgt, &out}) {
            t->ndim = 4;
            t->data_type = NPU_HAL_DATATYPE_INT8;
            t->dims[0] = 1, t->dims[1] = before.Cout(), t->dims[2] = before.Wo(), t->dims[3] = before.Ho();
            t->num_elems = (uint32_t)before.out_bytes();
            t->data_size = (uint32_t)before.out_bytes();
        }
        in.data = input, wgt.data = second->p, out.data = out_buf.p();
        layer.layer.in_tensor = &in, layer.layer.weight_tensor = &wgt, layer.layer.out_tensor = &out;
    }
    void configure(kesu_ptr drv) {
        ASSERT_EQ(kesu_hal_get_req(&layer, KESU_HAL_ADD_SUPER, &req, drv, nullptr), HAL_SUCCESS);
        mem = std::make_unique<on_sim::Low>(req.static_mem_size);
        scratch = std::make_unique<ExactScratch>(req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, &layer, KESU_HAL_ADD_SUPER, mem->p, &req, nullptr, drv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, &layer, KESU_HAL_ADD_SUPER, &req, scratch->p, 0), HAL_SUCCESS);
    }
};

struct RefusalForm {
    const char *name;
    std::vector<Desc> ops;
    bool add_after;  // an ADD follows the last op
};

const KESU_HAL_LAYER_TYPE kConv = KESU_HAL_CONVOLUTION_SUPER, kMax = KESU_HAL_MAX_POOL_SUPER,
                          kAvg = KESU_HAL_AVERAGE_POOL_SUPER;
const RefusalForm kForms[] = {
    {"conv1x1", {Desc{kConv, 16, 20, 6, 16, 1}}, false},
    {"conv3x3", {Desc{kConv, 16, 20, 8, 16, 3}}, false},
    {"depthwise3x3", {Desc{kConv, 16, 20, 8, 16, 3, 0, 0, true}}, false},
    {"maxpool3x3", {Desc{kMax, 8, 20, 8, 0, 3}}, false},
    {"avgpool2x2", {Desc{kAvg, 8, 20, 8, 0, 2}}, false},
    {"conv_add", {Desc{kConv, 16, 20, 6, 16, 1}}, true},
    {"conv_maxpool", {Desc{kConv, 16, 20, 8, 8, 1}, Desc{kMax, 8, 20, 8, 0, 3}}, false},
    {"two_convs", {Desc{kConv, 16, 16, 6, 16, 3}, Desc{kConv, 16, 14, 4, 8, 1}}, false},
};

// A convolution-family op or chain, registered and run once; then a
// re-binding of its last op's output is refused (an output ending past 4 GB
// or starting 16 bytes below it, or the update made to refuse after its real
// work; a single op gets a new input too). The next run on the old buffers
// gives the bytes of the first.
class ConvRefusedRebindSim : public on_sim::SimCoresTest,
                             public testing::WithParamInterface<std::tuple<RefusalForm, At, Entry>> {
protected:
    void TearDown() override {
        kesu_hal_legacy_set_dispatch(nullptr);
        on_sim::SimCoresTest::TearDown();
    }
};

// One form built, linked on its first op's handle and registered: its input,
// ops and final output.
struct FormChain {
    std::unique_ptr<Guarded> in;
    std::vector<std::unique_ptr<Layer>> ls;
    std::unique_ptr<AddLayer> add;
    kesu_hal_t head = nullptr;
    const Guarded &out() const { return add ? add->out_buf : ls.back()->out_buf; }
    KESU_HAL_LAYER_TYPE last_type(const RefusalForm &f) const { return add ? KESU_HAL_ADD_SUPER : f.ops.back().type; }

    void build(const RefusalForm &f, kesu_ptr drv, uint32_t seed) {
        std::mt19937 r(seed);
        in = std::make_unique<Guarded>(f.ops[0].in_bytes());
        for (size_t i = 0; i < in->n; i++) in->p()[i] = (uint8_t)((int)(r() % 9) - 4);
        void *data = in->p();
        for (size_t i = 0; i < f.ops.size(); i++) {
            ls.push_back(std::make_unique<Layer>(f.ops[i], data, 300 + (uint32_t)i));
            data = ls.back()->out_buf.p();
        }
        if (f.add_after) add = std::make_unique<AddLayer>(f.ops.back(), data);
        for (auto &l : ls) ASSERT_NO_FATAL_FAILURE(l->configure(drv));
        if (add) {
            ASSERT_NO_FATAL_FAILURE(add->configure(drv));
        }
        head = ls[0]->h;
        std::vector<kesu_hal_t> members;
        for (size_t i = 1; i < ls.size(); i++) members.push_back(ls[i]->h);
        if (add) members.push_back(add->h);
        for (kesu_hal_t m : members) {
            kesu_hal_link_info info{};
            ASSERT_EQ(kesu_hal_link_legacy(head, m, kesu_hal_link_flags{}, &info), HAL_SUCCESS) << f.name;
        }
        ASSERT_EQ(kesu_hal_op_register(head), HAL_SUCCESS);
    }
    // Runs the chain over `dst` (its current output) pre-filled with `fill`;
    // the bytes it leaves there.
    std::vector<uint8_t> run(const Guarded &dst, uint8_t fill) {
        std::memset(dst.p(), fill, dst.n);
        EXPECT_EQ(kesu_hal_process_legacy(head, nullptr), HAL_SUCCESS);
        EXPECT_TRUE(dst.guards_intact()) << "bytes written outside the output";
        return std::vector<uint8_t>(dst.p(), dst.p() + dst.n);
    }
};

TEST_P(ConvRefusedRebindSim, NextRunOnTheOldBuffersGivesTheSameBytes) {
    const auto [f, at, entry] = GetParam();
    FormChain c;
    ASSERT_NO_FATAL_FAILURE(c.build(f, drv_, 77));
    const Guarded &out = c.out();
    const std::vector<uint8_t> first = c.run(out, 0xC3);

    Guarded moved_in(c.in->n), moved_out(out.n);
    std::memcpy(moved_in.p(), c.in->p(), c.in->n);
    const uint16_t last = (uint16_t)(c.head->num_layers - 1);
    refused_rebind::Call call{c.head, last, c.last_type(f), last == 0 ? moved_in.p() : nullptr, moved_out.p()};
    ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(call, at, entry, out.n));

    std::memset(moved_in.p(), 0x11, moved_in.n);
    std::memset(moved_out.p(), 0xEE, out.n);
    const std::vector<uint8_t> again = c.run(out, 0x3C);
    size_t wrong = 0;
    for (size_t i = 0; i < out.n; i++) wrong += again[i] != first[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the run on the old buffers that differ from the first run";
}

// Random call sequences over every form: the chain's input moved to a copy
// of its bytes, its output moved, re-bindings of its output refused near
// 4 GB (through either entry) or after the nodes moved, through a member's
// handle, past the chain's end or to no buffer, links onto the registered
// chain, registrations again, runs through the head and through members.
// A run that returns 0 gives the bytes of the ops run one at a time (the
// chain's first run, checked against the ops run unlinked where the form's
// ops are the layer definitions); a refused call says why and changes
// nothing a later call sees.
TEST_F(LinkSeamOnSimCores, RandomCallSequencesOverMixedChains) {
    std::mt19937 g(0x110u);
    for (const RefusalForm &f : kForms) {
        SCOPED_TRACE(f.name);
        for (int round = 0; round < 3; round++) {
            FormChain c;
            ASSERT_NO_FATAL_FAILURE(c.build(f, drv_, 500 + (uint32_t)round));
            std::vector<uint8_t> input(c.in->p(), c.in->p() + c.in->n);
            const std::vector<uint8_t> want = c.run(c.out(), 0xC3);
            if (!f.add_after) {
                ASSERT_EQ(want, unlinked(f.ops, input)) << "the chain differs from its ops run one at a time";
            }
            std::vector<std::unique_ptr<Guarded>> bufs;  // buffers once bound stay alive
            const Guarded *in = c.in.get(), *out = &c.out();
            Desc late_d{KESU_HAL_CV_FLIP, 8, 16, 4, 0, 1, 1};
            Guarded late_in(late_d.in_bytes());
            Layer late(late_d, late_in.p(), 900);
            ASSERT_NO_FATAL_FAILURE(late.configure(drv_));
            const uint16_t n = (uint16_t)c.head->num_layers;
            for (int call = 0; call < 16; call++) {
                const uint32_t what = g() % 8;
                const std::string when = "call " + std::to_string(call) + " (" + std::to_string(what) + ")";
                if (what == 0) {
                    // The input moved to a copy of its bytes.
                    auto fresh = std::make_unique<Guarded>(in->n);
                    std::memcpy(fresh->p(), in->p(), in->n);
                    void *ins[1] = {fresh->p()};
                    kesu_hal_update_in_out_buffers u{};
                    u.op_idx = 0, u.num_in_bufs = 1, u.in_tensor_data_buf = ins;
                    ASSERT_EQ(kesu_hal_op_update_io_bufs(c.head, &u), HAL_SUCCESS) << when;
                    in = fresh.get();
                    bufs.push_back(std::move(fresh));
                } else if (what == 1) {
                    auto fresh = std::make_unique<Guarded>(out->n);
                    void *outs[1] = {fresh->p()};
                    kesu_hal_update_in_out_buffers u{};
                    u.op_idx = (uint16_t)(n - 1), u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
                    ASSERT_EQ(kesu_hal_op_reinit(c.head, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u), HAL_SUCCESS) << when;
                    out = fresh.get();
                    bufs.push_back(std::move(fresh));
                } else if (what == 2) {
                    // A refused re-binding of the chain's output: near 4 GB,
                    // or after the last op's nodes moved.
                    const At at = (At)(g() % 3);
                    const Entry entry = (Entry)(g() % 2);
                    Guarded moved(out->n);
                    refused_rebind::Call call_{c.head, (uint16_t)(n - 1), c.last_type(f), nullptr, moved.p()};
                    ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(call_, at, entry, out->n)) << when;
                } else if (what == 3) {
                    // Through a member's handle, past the chain's end, or to no buffer.
                    Guarded moved(out->n);
                    void *outs[1] = {g() % 2 ? moved.p() : nullptr};
                    kesu_hal_update_in_out_buffers u{};
                    u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
                    u.op_idx = outs[0] == nullptr ? (uint16_t)(n - 1) : n;
                    kesu_hal_t h = c.head;
                    if (n > 1 && g() % 2) h = c.add ? c.add->h : c.ls.back()->h, u.op_idx = 0;
                    testing::internal::CaptureStdout();
                    const HAL_RESULT r = kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
                    const std::string line = testing::internal::GetCapturedStdout();
                    EXPECT_NE(r, HAL_SUCCESS) << when;
                    EXPECT_NE(line.find("ERR"), std::string::npos) << when << ": " << line;
                } else if (what == 4) {
                    kesu_hal_link_info info{};
                    testing::internal::CaptureStdout();
                    const HAL_RESULT r = kesu_hal_link_legacy(c.head, late.h, kesu_hal_link_flags{}, &info);
                    const std::string line = testing::internal::GetCapturedStdout();
                    EXPECT_NE(r, HAL_SUCCESS) << when << ": a link onto a registered chain was taken";
                    EXPECT_NE(line.find("not linked"), std::string::npos) << when << ": " << line;
                } else if (what == 5) {
                    ASSERT_EQ(kesu_hal_op_register(c.head), HAL_SUCCESS) << when;
                } else if (what == 6 && n > 1) {
                    testing::internal::CaptureStdout();
                    const HAL_RESULT r = kesu_hal_process_legacy(c.ls.size() > 1 ? c.ls[1]->h : c.add->h, nullptr);
                    const std::string line = testing::internal::GetCapturedStdout();
                    EXPECT_NE(r, HAL_SUCCESS) << when << ": a member's handle ran";
                    EXPECT_NE(line.find("ERR"), std::string::npos) << when << ": " << line;
                } else {
                    ASSERT_EQ(c.run(*out, (uint8_t)g()), want) << when;
                }
            }
            ASSERT_EQ(c.run(*out, 0x3C), want) << "at the end";
        }
    }
}

std::string form_name(const testing::TestParamInfo<std::tuple<RefusalForm, At, Entry>> &i) {
    return std::string(std::get<0>(i.param).name) + "_" + refused_rebind::name_of(std::get<1>(i.param)) + "_" +
           refused_rebind::name_of(std::get<2>(i.param));
}

INSTANTIATE_TEST_SUITE_P(ConvFamily, ConvRefusedRebindSim,
                         testing::Combine(testing::ValuesIn(kForms),
                                          testing::Values(At::NearTop, At::StartsJustBelowTop,
                                                          At::AfterTheNodesMoved),
                                          testing::Values(Entry::UpdateIoBufs, Entry::Reinit)),
                         form_name);

// ---- Buffers at the top of the 4 GB the cores address ---------------------------------------

using v6_sim::Buf;
struct TopForm {
    const char *name;
    Desc d;
    Buf role;
    bool rebinds;  // the type's buffers can be re-bound
};
void PrintTo(const TopForm &f, std::ostream *os) { *os << f.name; }

// A convolution-family op on low buffers, registered and run once: its
// input's bytes, the layer and the output bytes of that run.
struct RunOnce {
    std::vector<uint8_t> input;
    Guarded in;
    Layer l;
    std::vector<uint8_t> want;
    RunOnce(const Desc &d, uint32_t seed) : input(d.in_bytes()), in(input.size()), l(d, in.p(), seed) {
        std::mt19937 g(seed * 5 + 1);
        for (uint8_t &b : input) b = (uint8_t)((int)(g() % 7) - 3);
        std::memcpy(in.p(), input.data(), input.size());
    }
    void run(kesu_ptr drv) {
        ASSERT_NO_FATAL_FAILURE(l.configure(drv));
        ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
        std::memset(l.out_buf.p(), 0xC3, l.d.out_bytes());
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        want.assign(l.out_buf.p(), l.out_buf.p() + l.d.out_bytes());
    }
};

class ConvFamilyAtTopSim : public on_sim::SimCoresTest, public testing::WithParamInterface<TopForm> {};

// The input, the weights or the output of a convolution-family op with its
// last byte at 0xFFFFFFFF gives the bytes of the op on low buffers, bound at
// init and by both re-binding entries; at the first 16-byte aligned place
// past the top (these buffers are whole 16-byte units) it is refused at each
// of them with a line, and the op runs on the buffers it had.
TEST_P(ConvFamilyAtTopSim, ExactlyAtTheTopRunsAndPastIsRefused) {
    const TopForm f = GetParam();
    const Desc &d = f.d;
    RunOnce once(d, 7);
    ASSERT_NO_FATAL_FAILURE(once.run(drv_));
    Layer &l = once.l;
    const std::vector<uint8_t> &input = once.input, &want = once.want;
    Guarded &in = once.in;
    const size_t out_n = d.out_bytes();

    uint8_t *own = f.role == Buf::In ? in.p() : f.role == Buf::Wgt ? l.wgt_buf->p : l.out_buf.p();
    const size_t n = f.role == Buf::In ? input.size() : f.role == Buf::Wgt ? l.wgt_bytes.size() : out_n;
    ASSERT_EQ(n % 16, 0u);
    v6_sim::CoreSpaceTop top(n + 64);
    if (!top.mapped()) GTEST_SKIP() << "the pages below 4 GB cannot be mapped on this host";
    auto *at_top = static_cast<uint8_t *>(top.ending(n)), *past = static_cast<uint8_t *>(top.ending(n, 16));
    auto stage = [&] {
        top.fill(0x5A);
        if (f.role != Buf::Out) std::memcpy(at_top, own, n);
    };
    const auto out_of = [&](const uint8_t *p) { return std::vector<uint8_t>(p, p + out_n); };

    std::string line;
    for (const bool through_reinit : {false, true}) {
        if (!f.rebinds) break;
        EXPECT_NE(v6_sim::rebind_one(l.h, f.role, past, through_reinit, &line), HAL_SUCCESS) << "past the top";
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        std::memset(l.out_buf.p(), 0xC3, out_n);
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        EXPECT_EQ(out_of(l.out_buf.p()), want) << "on the old buffers, reinit " << through_reinit;
        stage();
        ASSERT_EQ(v6_sim::rebind_one(l.h, f.role, at_top, through_reinit, &line), HAL_SUCCESS) << line;
        std::memset(l.out_buf.p(), 0xC3, out_n);
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        EXPECT_EQ(out_of(f.role == Buf::Out ? at_top : l.out_buf.p()), want)
            << "re-bound to the top, reinit " << through_reinit;
        ASSERT_EQ(v6_sim::rebind_one(l.h, f.role, own, through_reinit, &line), HAL_SUCCESS) << line;
        EXPECT_TRUE(l.out_buf.guards_intact());
    }

    // Fresh ops bound at init.
    for (uint8_t *place : {at_top, past}) {
        stage();
        Layer fl(d, f.role == Buf::In ? place : in.p(), 7);
        if (f.role == Buf::Wgt) fl.wgt.data = place;
        if (f.role == Buf::Out) fl.out.data = place;
        ASSERT_EQ(kesu_hal_get_req(&fl.layer, d.type, &fl.req, drv_, nullptr), HAL_SUCCESS);
        fl.mem = std::make_unique<on_sim::Low>(fl.req.static_mem_size);
        fl.scratch = std::make_unique<ExactScratch>(fl.req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&fl.h, &fl.layer, d.type, fl.mem->p, &fl.req, nullptr, drv_), HAL_SUCCESS);
        testing::internal::CaptureStdout();
        const HAL_RESULT r = kesu_hal_op_init_complete(fl.h, &fl.layer, d.type, &fl.req, fl.scratch->p, 0);
        line = testing::internal::GetCapturedStdout();
        if (place == past) {
            EXPECT_NE(r, HAL_SUCCESS) << "bound past the top at init";
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(r, HAL_SUCCESS) << line;
        ASSERT_EQ(kesu_hal_op_register(fl.h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(fl.h, nullptr), HAL_SUCCESS);
        EXPECT_EQ(out_of(f.role == Buf::Out ? at_top : fl.out_buf.p()), want) << "bound at init at the top";
    }
}

const KESU_HAL_LAYER_TYPE kGap = KESU_HAL_GLOBAL_AVERAGE_POOL, kFlip = KESU_HAL_CV_FLIP, kRot = KESU_HAL_CV_ROTATE;
// Shapes whose buffer at the top is whole 16-byte units.
const TopForm kTopForms[] = {
    {"convolution_in", Desc{kConv, 16, 12, 9, 16, 3}, Buf::In, true},
    {"convolution_wgt", Desc{kConv, 16, 12, 9, 16, 3}, Buf::Wgt, true},
    {"convolution_out", Desc{kConv, 16, 12, 9, 16, 3}, Buf::Out, true},
    {"max_pool_in", Desc{kMax, 8, 8, 8, 0, 2}, Buf::In, true},
    {"max_pool_out", Desc{kMax, 8, 9, 9, 0, 2}, Buf::Out, true},
    {"average_pool_in", Desc{kAvg, 8, 8, 8, 0, 2}, Buf::In, true},
    {"average_pool_out", Desc{kAvg, 8, 9, 9, 0, 2}, Buf::Out, true},
    {"global_average_pool_in", Desc{kGap, 8, 8, 8, 0, 8}, Buf::In, false},
    {"flip_in", Desc{kFlip, 8, 8, 8, 0, 1, 1}, Buf::In, true},
    {"flip_out", Desc{kFlip, 8, 8, 8, 0, 1, 1}, Buf::Out, true},
    {"rotation_out", Desc{kRot, 8, 8, 8, 0, 1, 2}, Buf::Out, true},
};
std::string top_form_name(const testing::TestParamInfo<TopForm> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(ConvFamily, ConvFamilyAtTopSim, testing::ValuesIn(kTopForms), top_form_name);

// ---- Buffers off the 16-byte grid ----------------------------------------------------------

struct OffGridForm {
    const char *name;
    Desc d;
    bool input;         // the input moves (else the output)
    bool via_scratch;   // the nodes reach the buffer through the process scratch: any start will do
};
void PrintTo(const OffGridForm &f, std::ostream *os) { *os << f.name; }

class ConvFamilyOffGridRebindSim : public on_sim::SimCoresTest, public testing::WithParamInterface<OffGridForm> {};

// A re-binding of a convolution-family op's input or output to a start 8
// bytes off the 16-byte grid, which the cores cannot address, is refused
// through both entries with a line that names the reason, and the op runs on
// the buffers it had; where the host copies the rows through the process
// scratch, the start does not matter and the op runs right from there.
TEST_P(ConvFamilyOffGridRebindSim, RefusedWithTheReasonOrRunsThroughTheScratch) {
    const OffGridForm f = GetParam();
    const Desc &d = f.d;
    RunOnce once(d, 9);
    ASSERT_NO_FATAL_FAILURE(once.run(drv_));
    Layer &l = once.l;
    const std::vector<uint8_t> &input = once.input, &want = once.want;
    Guarded &in = once.in;
    const size_t out_n = d.out_bytes();

    const size_t n = f.input ? input.size() : out_n;
    Guarded moved(n + 8);
    uint8_t *off = moved.p() + 8;
    if (f.input) std::memcpy(off, input.data(), n);
    for (const bool through_reinit : {false, true}) {
        std::string line;
        const HAL_RESULT r =
            v6_sim::rebind_one(l.h, f.input ? Buf::In : Buf::Out, off, through_reinit, &line);
        uint8_t *out = l.out_buf.p();
        if (f.via_scratch) {
            ASSERT_EQ(r, HAL_SUCCESS) << line;
            if (!f.input) out = off;
        } else {
            EXPECT_NE(r, HAL_SUCCESS) << "re-bound off the grid, reinit " << through_reinit;
            EXPECT_NE(line.find("ERR conv setio"), std::string::npos) << line;
            EXPECT_NE(line.find("not 16-byte aligned"), std::string::npos) << line;
        }
        std::memset(out, 0xC3, out_n);
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(out, out + out_n), want) << "reinit " << through_reinit;
        if (f.via_scratch) {
            ASSERT_EQ(v6_sim::rebind_one(l.h, f.input ? Buf::In : Buf::Out,
                                                 f.input ? in.p() : l.out_buf.p(), through_reinit, &line),
                      HAL_SUCCESS)
                << line;
        }
    }
    EXPECT_TRUE(moved.guards_intact());
    EXPECT_TRUE(l.out_buf.guards_intact());
}

const OffGridForm kOffGrid[] = {
    {"average_pool_in", Desc{kAvg, 8, 8, 8, 0, 2}, true, false},
    {"average_pool_out", Desc{kAvg, 8, 9, 9, 0, 2}, false, false},
    {"max_pool_out", Desc{kMax, 8, 9, 9, 0, 2}, false, false},
    {"convolution_in", Desc{kConv, 16, 12, 9, 16, 3}, true, false},
    {"convolution_out", Desc{kConv, 16, 12, 9, 16, 3}, false, false},
    // Output rows of 4 x 19 bytes: staged in the scratch, copied out by the host.
    {"average_pool_out_rows_via_scratch", Desc{kAvg, 4, 20, 8, 0, 2}, false, true},
};
std::string off_grid_name(const testing::TestParamInfo<OffGridForm> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(ConvFamily, ConvFamilyOffGridRebindSim, testing::ValuesIn(kOffGrid), off_grid_name);

// Sizes and initialises `l` on its own scratch; the result and what was printed.
HAL_RESULT init_layer(Layer &l, kesu_ptr drv, std::string *printed) {
    testing::internal::CaptureStdout();
    HAL_RESULT res = kesu_hal_get_req(&l.layer, l.d.type, &l.req, drv, nullptr);
    if (res == HAL_SUCCESS) {
        l.mem = std::make_unique<on_sim::Low>(l.req.static_mem_size);
        l.scratch = std::make_unique<ExactScratch>(l.req.process_scratch_size);
        res = kesu_hal_op_init_legacy(&l.h, &l.layer, l.d.type, l.mem->p, &l.req, nullptr, drv);
    }
    if (res == HAL_SUCCESS) res = kesu_hal_op_init_complete(l.h, &l.layer, l.d.type, &l.req, l.scratch->p, 0);
    *printed = testing::internal::GetCapturedStdout();
    return res;
}

// A layer's tensors that record no size (data_size 0) are judged by their
// dims' bytes, as tensors that record exactly those: the input ends on the
// 16-byte unit the cores fetch whole, the output holds exactly its dims'
// bytes (a no-access page at most 15 bytes behind it, the bytes between
// poisoned for the address sanitizer), and each row gives the reference's
// bytes under both sizes, or is refused at init with its line under both.
TEST_F(LinkSeamOnSimCores, TensorsOfSizeZeroAreJudgedByTheirDims) {
    struct Case {
        Desc d;
        const char *refused;  // nullptr: the reference's bytes
    } cases[] = {
        {{KESU_HAL_MAX_POOL_SUPER, 8, 4, 3}, nullptr},
        {{KESU_HAL_MAX_POOL_SUPER, 8, 5, 4, 0, 2}, nullptr},
        {{KESU_HAL_CONVOLUTION_SUPER, 16, 4, 3, 16, 1}, nullptr},
        {{KESU_HAL_CONVOLUTION_SUPER, 8, 3, 1, 24, 1}, nullptr},
        {{KESU_HAL_CV_FLIP, 1, 20, 5, 0, 1, 1}, nullptr},
        {{KESU_HAL_CV_FLIP, 3, 7, 4, 0, 1, 3}, nullptr},
        // 16 channels of packed rows, which a pool cannot read: refused at
        // init under either size.
        {{KESU_HAL_MAX_POOL_SUPER, 16, 4, 3}, "Pooling inputs must be in channel slice first form"},
    };
    for (const Case &c : cases)
        for (const bool zero : {false, true}) {
            const Desc &d = c.d;
            SCOPED_TRACE(d.name() + (zero ? ", data_size 0" : ", data_size of its dims"));
            std::mt19937 r(d.C * 131 + d.W * 7 + d.H);
            std::vector<uint8_t> input(d.in_bytes());
            for (auto &b : input) b = (uint8_t)((int)(r() % 9) - 4);
            v6_sim::Guarded in((input.size() + 15) / 16 * 16, 0), out(d.out_bytes(), 0x5A);
            const auto tail_holds = [&] { return out.tail_holds(0x5A); };
            std::memcpy(in.data(), input.data(), input.size());
            Layer l(d, in.data(), 300);
            l.out.data = out.data();
            l.in.data_size = zero ? 0 : (uint32_t)d.in_bytes();
            l.out.data_size = zero ? 0 : (uint32_t)d.out_bytes();
            l.wgt.data_size = zero ? 0 : (uint32_t)l.wgt_bytes.size();
            std::string printed;
            const HAL_RESULT res = init_layer(l, drv_, &printed);
            if (c.refused != nullptr) {
                EXPECT_NE(res, HAL_SUCCESS);
                EXPECT_NE(printed.find(c.refused), std::string::npos) << printed;
                EXPECT_TRUE(tail_holds());
                continue;
            }
            ASSERT_EQ(res, HAL_SUCCESS) << printed;
            ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
            const std::vector<uint8_t> want = reference(d, input, 300);
            EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + want.size()), want);
            EXPECT_TRUE(tail_holds()) << "bytes written past the output";
        }
}


// A layer given its input's or its output's rows at a stride through the
// online HAL is held to the bytes its tensor holds (data_size, or its dims'
// bytes when that is 0): the rows at that stride must end inside them. Each
// row of the table runs to the reference's bytes (at the stride, the gaps
// and the buffer's tail keeping their fill) or is refused at init with the
// line naming the tensor, its bytes and the reach. Every buffer holds
// exactly the tensor's bytes, ended on the 16-byte unit the cores move
// whole, before a no-access page.
TEST_F(LinkSeamOnSimCores, RowStridesAreHeldToTheTensorsBytes) {
    enum Size { kZero, kDims, kStrideRows };
    const char *const size_name[] = {"data_size 0", "data_size of its dims", "data_size stride x rows"};
    struct Case {
        Desc d;           // no strides: the table sets them
        bool output;      // the output's rows at the stride (else the input's)
        uint32_t gap;     // the stride's bytes past a row
        bool runs[3];     // by Size: runs to the reference (else refused with the reach)
    };
    const KESU_HAL_LAYER_TYPE conv = KESU_HAL_CONVOLUTION_SUPER, maxp = KESU_HAL_MAX_POOL_SUPER,
                              avgp = KESU_HAL_AVERAGE_POOL_SUPER, flip = KESU_HAL_CV_FLIP, rot = KESU_HAL_CV_ROTATE;
    Desc dw{conv, 16, 4, 5, 16, 3};
    dw.depthwise = true;
    const Desc types[] = {
        Desc{maxp, 8, 4, 3},           // the max pool: rows of 32 bytes
        Desc{maxp, 8, 6, 5, 0, 2},     // rows of 48 in, 40 out
        Desc{avgp, 8, 6, 5, 0, 2},
        Desc{conv, 16, 4, 3, 16, 1},   // 1 x 1 convolution, rows of 64
        Desc{conv, 16, 4, 5, 16, 3},   // 3 x 3, rows of 64 in and 32 out
        dw,
        Desc{flip, 8, 4, 3, 0, 1, 1},
        Desc{rot, 8, 4, 3, 0, 1, 2},
        // One channel, narrower than a byte slice: the nodes read the input
        // a whole stride a row, the last row's included.
        Desc{flip, 1, 16, 3, 0, 1, 1},
        Desc{rot, 1, 16, 3, 0, 1, 2},
    };
    std::vector<Case> cases;
    for (const Desc &d : types)
        for (const bool output : {false, true}) {
            cases.push_back(Case{d, output, 0, {true, true, true}});
            cases.push_back(Case{d, output, 16, {false, false, true}});
        }
    uint32_t seed = 40;
    for (const Case &c : cases)
        for (const Size size : {kZero, kDims, kStrideRows}) {
            Desc d = c.d;
            const size_t in_row = (size_t)d.C * d.W, out_row = (size_t)d.Cout() * d.Wo();
            const size_t row = c.output ? out_row : in_row, rows = c.output ? d.Ho() : d.H;
            const uint32_t stride = (uint32_t)(row + c.gap);
            (c.output ? d.out_stride : d.in_stride) = stride;
            const bool sub_slice = !c.output && d.C < 8;
            const size_t reach = sub_slice ? rows * stride : (rows - 1) * stride + row;
            const size_t dims = c.output ? d.out_bytes() : d.in_bytes();
            const size_t bytes = size == kStrideRows ? rows * stride : dims;
            SCOPED_TRACE(d.name() + (c.output ? ", output" : ", input") + " rows " + std::to_string(stride) +
                         " apart, " + size_name[size]);
            std::mt19937 r(seed++);
            std::vector<uint8_t> packed(d.in_bytes());
            for (auto &b : packed) b = (uint8_t)((int)(r() % 9) - 4);
            const size_t in_n = c.output ? d.in_bytes() : bytes, out_n = c.output ? bytes : d.out_bytes();
            const size_t out_unit = (out_n + 15) / 16 * 16;
            v6_sim::Guarded in((in_n + 15) / 16 * 16, 0x6B), out(out_unit, 0x5A);
            if (c.output) {
                std::memcpy(in.data(), packed.data(), packed.size());
            } else {
                // Rows that do not fit the buffer are not placed: refused ones never run.
                for (uint32_t y = 0; y < d.H && (size_t)y * stride + in_row <= in_n; y++)
                    std::memcpy(in.data() + (size_t)y * stride, &packed[y * in_row], in_row);
            }
            Layer l(d, in.data(), seed);
            l.out.data = out.data();
            l.in.data_size = size == kZero ? 0 : (uint32_t)in_n;
            l.out.data_size = size == kZero ? 0 : (uint32_t)out_n;
            std::string printed;
            const HAL_RESULT res = init_layer(l, drv_, &printed);
            const auto out_holds = [&](const std::vector<uint8_t> &want) {
                size_t wrong = 0;
                for (size_t i = 0; i < out_unit; i++) {
                    const size_t y = c.output ? i / stride : i / out_row, x = c.output ? i % stride : i % out_row;
                    const bool sample = x < out_row && y < d.Ho();
                    wrong += out.data()[i] != (sample && !want.empty() ? want[y * out_row + x] : 0x5A);
                }
                return wrong;
            };
            if (!c.runs[size]) {
                EXPECT_NE(res, HAL_SUCCESS) << "accepted at init";
                const std::string line = std::string(c.output ? "output" : "input") + " of " +
                                         std::to_string(bytes) + " bytes, which its rows reach to byte " +
                                         std::to_string(reach);
                EXPECT_NE(printed.find(line), std::string::npos) << "want \"" << line << "\" in: " << printed;
                EXPECT_EQ(out_holds({}), 0u);
                continue;
            }
            ASSERT_EQ(res, HAL_SUCCESS) << printed;
            ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
            // An average's rounding and a depthwise convolution's weights are
            // the cores' own: those rows are held to the layer run on packed
            // rows, the others to the reference.
            std::vector<uint8_t> want;
            if (d.type == avgp || d.depthwise) {
                Desc packed_d = c.d;
                Guarded pin(packed.size());
                std::memcpy(pin.p(), packed.data(), packed.size());
                Layer twin(packed_d, pin.p(), seed);
                ASSERT_NO_FATAL_FAILURE(twin.configure(drv_));
                ASSERT_EQ(kesu_hal_op_register(twin.h), HAL_SUCCESS);
                ASSERT_EQ(kesu_hal_process_legacy(twin.h, nullptr), HAL_SUCCESS);
                want.assign(twin.out_buf.p(), twin.out_buf.p() + d.out_bytes());
            } else {
                want = reference(d, packed, seed);
            }
            EXPECT_EQ(out_holds(want), 0u) << "bytes other than the reference's or the fill";
        }

    // Inputs of 24 channels in slices of 8 at a slice stride of the caller's:
    // a node fetches a one-row input a whole slice stride a slice, and rows
    // whose slices lie further apart than the rows are fetched only to their
    // whole strides, short of their last slices. Each row runs to the
    // reference's bytes (the slices placed at their stride) or is refused at
    // init with its line.
    struct Sliced {
        Desc d;
        uint32_t bytes;       // the input's data_size and buffer
        const char *refused;  // nullptr: the reference's bytes
    };
    const auto sliced = [](KESU_HAL_LAYER_TYPE t, uint32_t W, uint32_t H, uint32_t stride, uint32_t slice,
                           uint8_t front) {
        Desc d{t, 24, W, H, t == KESU_HAL_CONVOLUTION_SUPER ? 8u : 0u, 1};
        d.in_stride = stride, d.slice_in = slice, d.front_in = front;
        return d;
    };
    const Sliced sliced_cases[] = {
        // One row of three slices 40 apart: fetched to byte 3 x 40.
        {sliced(conv, 1, 1, 24, 40, 0), 92, "input of 92 bytes, which a node fetches to byte 120"},
        {sliced(maxp, 1, 1, 24, 40, 0), 92, "input of 92 bytes, which a node fetches to byte 120"},
        {sliced(conv, 1, 1, 24, 40, 0), 120, nullptr},
        {sliced(maxp, 1, 1, 24, 40, 0), 120, nullptr},
        // Sixteen rows 24 apart whose slices lie 384 apart: fetched to the
        // rows' 384 bytes, read to the last row's last slice.
        {sliced(conv, 1, 16, 24, 384, 8), 1144, "input rows reach to byte 1144, past the 384 bytes a node fetches"},
        {sliced(conv, 1, 16, 24, 384, 0), 1136, "input rows reach to byte 1136, past the 384 bytes a node fetches"},
        {sliced(maxp, 1, 16, 24, 384, 0), 1136, "input rows reach to byte 1136, past the 384 bytes a node fetches"},
        // Slices back to back inside rows of a stride, with and without a front skip.
        {sliced(conv, 2, 3, 64, 16, 0), 176, nullptr},
        {sliced(conv, 2, 3, 64, 16, 8), 184, nullptr},
        {sliced(maxp, 2, 3, 64, 16, 8), 184, nullptr},
    };
    for (const Sliced &c : sliced_cases) {
        const Desc &d = c.d;
        SCOPED_TRACE(d.name() + " rows " + std::to_string(d.in_stride) + " slices " + std::to_string(d.slice_in) +
                     " front " + std::to_string(d.front_in) + " in " + std::to_string(c.bytes) + " bytes");
        std::mt19937 r(seed++);
        std::vector<uint8_t> packed(d.in_bytes());
        for (auto &b : packed) b = (uint8_t)((int)(r() % 9) - 4);
        v6_sim::Guarded in(c.bytes, 0x6B), out(d.out_bytes(), 0x5A);
        for (uint32_t y = 0; y < d.H; y++)
            for (uint32_t x = 0; x < d.W; x++)
                for (uint32_t ch = 0; ch < d.C; ch++) {
                    const size_t at = d.front_in + (size_t)y * d.in_stride + (ch / 8) * d.slice_in + x * 8 + ch % 8;
                    if (at < c.bytes) in.data()[at] = packed[((size_t)y * d.W + x) * d.C + ch];
                }
        Layer l(d, in.data(), seed);
        l.out.data = out.data();
        l.in.data_size = c.bytes;
        l.out.data_size = (uint32_t)d.out_bytes();
        std::string printed;
        const HAL_RESULT res = init_layer(l, drv_, &printed);
        if (c.refused != nullptr) {
            EXPECT_NE(res, HAL_SUCCESS) << "accepted at init";
            EXPECT_NE(printed.find(c.refused), std::string::npos) << "want \"" << c.refused << "\" in: " << printed;
            EXPECT_TRUE(out.tail_holds(0x5A));
            EXPECT_EQ(std::count(out.data(), out.data() + d.out_bytes(), 0x5A), (long)d.out_bytes());
            continue;
        }
        ASSERT_EQ(res, HAL_SUCCESS) << printed;
        ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_process_legacy(l.h, nullptr), HAL_SUCCESS);
        const std::vector<uint8_t> want = reference(d, packed, seed);
        EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + want.size()), want);
        EXPECT_TRUE(out.tail_holds(0x5A)) << "bytes written past the output";
    }
}


// A front skip moves a tensor's first row that many bytes past its address.
// The nodes skip 0 or 8 bytes in front of a tensor; 8 is refused on rows
// the HAL copies through the process scratch and on an input of channels
// narrower than a byte slice, which the nodes read a whole stride a row
// from the address (at a given stride or laid out by the HAL). Each row of the table runs to the reference's bytes, at
// the skip and the stride with the skipped front, the gaps and the tail
// keeping their fill, or is refused at init with the line naming the layer,
// the tensor and the skip. Every buffer holds exactly the tensor's bytes
// before a no-access page.
TEST_F(LinkSeamOnSimCores, FrontSkipsAreCarriedOrRefusedAtInit) {
    const KESU_HAL_LAYER_TYPE conv = KESU_HAL_CONVOLUTION_SUPER, maxp = KESU_HAL_MAX_POOL_SUPER,
                              flip = KESU_HAL_CV_FLIP, rot = KESU_HAL_CV_ROTATE;
    const Desc types[] = {
        Desc{maxp, 8, 4, 3},          // rows of 32 bytes
        Desc{maxp, 8, 6, 5, 0, 2},    // rows of 48 in, 40 out
        Desc{conv, 16, 4, 3, 16, 1},  // 1 x 1 convolution, rows of 64
        Desc{conv, 16, 4, 5, 16, 3},  // 3 x 3, rows of 64 in and 32 out
        Desc{flip, 8, 4, 3, 0, 1, 1},
        Desc{rot, 8, 4, 3, 0, 1, 2},
        // Rows of 24 bytes: laid out by the HAL, they are copied through the
        // process scratch.
        Desc{maxp, 8, 3, 4},
        Desc{conv, 8, 3, 4, 8, 1},
        // Output rows of 4 x 19 bytes: laid out by the HAL, they are staged
        // in the process scratch and copied out.
        Desc{maxp, 4, 20, 8, 0, 2},
        // One channel, narrower than a byte slice: the nodes read the input
        // a whole stride a row from the tensor's address.
        Desc{flip, 1, 16, 3, 0, 1, 1},
        Desc{rot, 1, 16, 3, 0, 1, 2},
    };
    uint32_t seed = 70;
    for (const Desc &base : types)
        for (const bool output : {false, true})
            for (const uint32_t front : {0u, 8u, 16u, 24u, 40u})
                for (const bool given : {false, true}) {
                    Desc d = base;
                    const size_t in_row = (size_t)d.C * d.W, out_row = (size_t)d.Cout() * d.Wo();
                    const size_t row = output ? out_row : in_row, rows = output ? d.Ho() : d.H;
                    const uint32_t stride = (uint32_t)(given ? (row + 7) / 8 * 8 + 16 : row);  // given ones on 8 bytes
                    if (given) (output ? d.out_stride : d.in_stride) = stride;
                    const bool via_scratch = output && !given && out_row % 8 != 0 && d.Ho() > 1;
                    const bool runs = front == 0 || (front == 8 && (output ? !via_scratch : d.C >= 8));
                    SCOPED_TRACE(d.name() + (output ? ", output" : ", input") + " front skip " +
                                 std::to_string(front) + ", rows " + (given ? "at a given stride" : "laid out"));
                    std::mt19937 r(seed++);
                    std::vector<uint8_t> packed(d.in_bytes());
                    for (auto &b : packed) b = (uint8_t)((int)(r() % 9) - 4);
                    const size_t bytes = front + rows * stride;
                    const size_t in_n = output ? d.in_bytes() : bytes, out_n = output ? bytes : d.out_bytes();
                    const size_t out_unit = (out_n + 15) / 16 * 16;
                    v6_sim::Guarded in((in_n + 15) / 16 * 16, 0x6B), out(out_unit, 0x5A);
                    const size_t in_at = output ? 0 : front, in_stride = output ? in_row : stride;
                    for (uint32_t y = 0; y < d.H; y++)
                        std::memcpy(in.data() + in_at + (size_t)y * in_stride, &packed[y * in_row], in_row);
                    Layer l(d, in.data(), seed);
                    l.out.data = out.data();
                    l.in.data_size = (uint32_t)in_n;
                    l.out.data_size = (uint32_t)out_n;
                    (output ? l.layer.param.front_skip_bytes_out : l.layer.param.front_skip_bytes_in) = (uint8_t)front;
                    std::string printed;
                    const HAL_RESULT res = init_layer(l, drv_, &printed);
                    const size_t out_at = output ? front : 0, out_stride = output ? stride : out_row;
                    const auto out_wrong = [&](const std::vector<uint8_t> &want) {
                        size_t wrong = 0;
                        for (size_t i = 0; i < out_unit; i++) {
                            const size_t k = i - out_at, y = k / out_stride, x = k % out_stride;
                            const bool sample = i >= out_at && x < out_row && y < d.Ho();
                            wrong += out.data()[i] != (sample && !want.empty() ? want[y * out_row + x] : 0x5A);
                        }
                        return wrong;
                    };
                    if (!runs) {
                        EXPECT_NE(res, HAL_SUCCESS) << "accepted at init";
                        const std::string line = "layer 0: its " + std::string(output ? "output" : "input") +
                                                 "'s front skip of " + std::to_string(front) + " bytes";
                        EXPECT_NE(printed.find(line), std::string::npos) << "want \"" << line << "\" in: " << printed;
                        EXPECT_EQ(out_wrong({}), 0u);
                        continue;
                    }
                    EXPECT_EQ(res, HAL_SUCCESS) << printed;
                    if (res != HAL_SUCCESS) continue;
                    ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
                    testing::internal::CaptureStdout();
                    const HAL_RESULT ran = kesu_hal_process_legacy(l.h, nullptr);
                    printed = testing::internal::GetCapturedStdout();
                    EXPECT_EQ(ran, HAL_SUCCESS) << printed;
                    if (ran != HAL_SUCCESS) continue;
                    EXPECT_EQ(out_wrong(reference(d, packed, seed)), 0u) << "bytes other than the reference's or the fill";
                }
}

// A convolution writing its output in channel slices of 8 at a slice
// stride of the caller's, after a front skip: each slice lies at front + y x
// row stride + (c / 8) x slice stride + x x 8 + c % 8. Single rows whose
// slices reach past the row stride once lost their last slice (the cores'
// write-back put back the bytes 8 short of it, the call returning success).
// Each row of the table runs to the reference's bytes in an output of
// exactly the bytes its slices reach (the gaps keeping their fill), or is
// refused at init with its line.
TEST_F(LinkSeamOnSimCores, SlicedOutputsAfterAFrontSkipAreWrittenWhole) {
    const KESU_HAL_LAYER_TYPE conv = KESU_HAL_CONVOLUTION_SUPER;
    Desc pool32{KESU_HAL_MAX_POOL_SUPER, 32, 1, 1, 0, 1};
    pool32.slice_in = 8;
    struct Case {
        Desc d;
        uint32_t row, slice, front;  // the output's row and slice strides in bytes (row 0: the HAL's)
        const char *refused;         // the line of a refusal; nullptr: runs
    };
    const Case cases[] = {
        // One pixel of 32 channels, slices 32 apart in a row of 112.
        {Desc{conv, 32, 1, 1, 32, 1}, 112, 32, 8, nullptr},
        {Desc{conv, 32, 1, 1, 32, 1}, 112, 32, 0, nullptr},
        {Desc{conv, 32, 1, 1, 32, 1}, 0, 32, 8, nullptr},
        {Desc{conv, 32, 1, 1, 32, 1}, 112, 32, 16, "layer 0: its output's front skip of 16 bytes"},
        // Slices back to back, no row stride.
        {Desc{conv, 32, 1, 1, 32, 1}, 0, 8, 8, nullptr},
        // 24 channels over two pixels, slices 48 apart.
        {Desc{conv, 8, 2, 1, 24, 1}, 64, 48, 8, nullptr},
        // Two rows: the second row's slices reach past both strides.
        {Desc{conv, 16, 2, 2, 16, 1}, 48, 40, 8, nullptr},
        {Desc{conv, 16, 2, 2, 32, 1}, 64, 40, 8, nullptr},
        // A max pool of one pixel of 32 channels (its input in slices, back
        // to back), the same output.
        {pool32, 112, 32, 8, nullptr},
        {pool32, 0, 32, 8, nullptr},
    };
    uint32_t seed = 140;
    for (const Case &c : cases) {
        Desc d = c.d;
        SCOPED_TRACE(d.name() + ", output rows " + std::to_string(c.row) + " slices " + std::to_string(c.slice) +
                     " front " + std::to_string(c.front));
        std::mt19937 r(seed++);
        std::vector<uint8_t> packed(d.in_bytes());
        for (auto &b : packed) b = (uint8_t)((int)(r() % 9) - 4);
        const uint32_t Co = d.Cout(), slices = Co / 8;
        const auto at = [&](uint32_t y, uint32_t x, uint32_t k) {
            return c.front + (size_t)y * c.row + (size_t)(k / 8) * c.slice + x * 8 + k % 8;
        };
        const size_t bytes = at(d.Ho() - 1, d.Wo() - 1, Co - 1) + 1;
        ASSERT_EQ(bytes, c.front + (size_t)(d.Ho() - 1) * c.row + (size_t)(slices - 1) * c.slice + 8 * d.Wo());
        v6_sim::Guarded in(d.in_bytes(), 0x6B), out(bytes, 0x5A);
        std::memcpy(in.data(), packed.data(), packed.size());
        Layer l(d, in.data(), seed);
        l.out.data = out.data();
        l.out.flags.format = 1;
        l.out.data_size = (uint32_t)bytes;
        l.layer.param.row_stride_out = c.row;
        l.layer.param.slice_stride_out = c.slice;
        l.layer.param.front_skip_bytes_out = (uint8_t)c.front;
        std::string printed;
        const HAL_RESULT res = init_layer(l, drv_, &printed);
        if (c.refused != nullptr) {
            EXPECT_NE(res, HAL_SUCCESS) << "accepted at init";
            EXPECT_NE(printed.find(c.refused), std::string::npos) << "want \"" << c.refused << "\" in: " << printed;
            continue;
        }
        ASSERT_EQ(res, HAL_SUCCESS) << printed;
        ASSERT_EQ(kesu_hal_op_register(l.h), HAL_SUCCESS);
        testing::internal::CaptureStdout();
        const HAL_RESULT ran = kesu_hal_process_legacy(l.h, nullptr);
        printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ran, HAL_SUCCESS) << printed;
        const std::vector<uint8_t> want = reference(d, packed, seed);
        std::vector<uint8_t> expect(bytes, 0x5A);
        for (uint32_t y = 0; y < d.Ho(); y++)
            for (uint32_t x = 0; x < d.Wo(); x++)
                for (uint32_t k = 0; k < Co; k++) expect[at(y, x, k)] = want[((size_t)y * d.Wo() + x) * Co + k];
        EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + bytes), expect);
        EXPECT_TRUE(out.tail_holds(0x5A)) << "bytes written past the output";
    }
}

// A layer reading its input compressed, one stream per row (or channel
// slice) at a row stride, written by a max pool of K 1 storing the same rows
// compressed at that stride into a buffer of `rows x stride` bytes. The
// nodes fetch each row a whole stride, the last row's included (where its
// streams may lie): an input tensor holding less is refused at init with
// its line; the others give the bytes of the same pair on plain rows (and
// the reference's), on data that compresses and data that does not.
TEST_F(LinkSeamOnSimCores, CompressedInputRowsAtAStrideAreFetchedWhole) {
    const KESU_HAL_LAYER_TYPE maxp = KESU_HAL_MAX_POOL_SUPER, conv = KESU_HAL_CONVOLUTION_SUPER;
    struct Case {
        Desc d;
        uint32_t stride;       // the rows' stride, written and read
        uint32_t read_bytes;   // the reader's input data_size (0: its dims' bytes)
        const char *refused;   // nullptr: the reference's bytes
        uint32_t slice = 32;   // the channel slices' stride
    } cases[] = {
        // 8 channels of 4 x 3: rows of 32 bytes, streams of up to 33, each
        // row fetched a whole stride.
        {Desc{maxp, 8, 4, 3}, 48, 144, nullptr},
        {Desc{maxp, 8, 4, 3}, 64, 192, nullptr},
        {Desc{maxp, 8, 4, 3}, 48, 129, "input of 129 bytes, which its rows reach to byte 144"},
        {Desc{maxp, 8, 4, 3}, 48, 0, "input of 96 bytes, which its rows reach to byte 144"},
        {Desc{conv, 8, 4, 3, 8, 1}, 48, 144, nullptr},
        {Desc{conv, 8, 4, 3, 16, 1}, 48, 144, nullptr},
        // 16 channels in two slices of 32 bytes, 48 apart, in rows of 96.
        {Desc{maxp, 16, 4, 3}, 96, 288, nullptr, 48},
        {Desc{maxp, 16, 4, 3}, 96, 240, "input of 240 bytes, which its rows reach to byte 288", 48},
    };
    for (const Case &c : cases)
        for (const bool random : {false, true}) {
            const Desc &d = c.d;
            SCOPED_TRACE(d.name() + ", rows " + std::to_string(c.stride) + " apart, input of " +
                         std::to_string(c.read_bytes) + (random ? " bytes, data that does not compress"
                                                                : " bytes, data that compresses"));
            const bool sliced = d.C > 8;
            std::mt19937 r(5);
            std::vector<uint8_t> packed(d.in_bytes());
            for (auto &b : packed) b = random ? (uint8_t)r() : (uint8_t)(r() % 2);
            std::string printed;
            // The reader, judged at init before anything is written.
            const size_t room = (size_t)d.H * c.stride;
            v6_sim::Guarded mid(std::max<size_t>(room, c.read_bytes), 0x33);
            Desc rd = d;
            rd.in_stride = c.stride;
            Layer rl(rd, mid.data(), 1);
            rl.in.data_size = c.read_bytes;
            rl.in.flags.compression_en = 1;
            rl.in.flags.format = sliced ? 1 : 0;
            rl.layer.param.slice_stride_in = c.slice;
            const HAL_RESULT rr = init_layer(rl, drv_, &printed);
            if (c.refused != nullptr) {
                EXPECT_NE(rr, HAL_SUCCESS) << "accepted at init";
                EXPECT_NE(printed.find(c.refused), std::string::npos) << printed;
                continue;
            }
            ASSERT_EQ(rr, HAL_SUCCESS) << printed;
            // The writer (a copy of the rows, stored at the stride, compressed
            // or plain) and the reader run; the reader's output bytes.
            const auto run_pair = [&](Layer &reader, uint8_t *buf, bool compressed, std::vector<uint8_t> *got) {
                Guarded in(packed.size());
                std::memcpy(in.p(), packed.data(), packed.size());
                Desc wd{maxp, d.C, d.W, d.H};
                wd.out_stride = c.stride;
                Layer w(wd, in.p(), 1);
                w.in.flags.format = w.out.flags.format = sliced ? 1 : 0;
                w.out.data = buf;
                w.out.data_size = (uint32_t)room;
                w.out.flags.compression_en = compressed;
                w.layer.param.slice_stride_out = c.slice;
                ASSERT_EQ(init_layer(w, drv_, &printed), HAL_SUCCESS) << printed;
                ASSERT_EQ(kesu_hal_op_register(w.h), HAL_SUCCESS);
                ASSERT_EQ(kesu_hal_process_legacy(w.h, nullptr), HAL_SUCCESS);
                ASSERT_EQ(kesu_hal_op_register(reader.h), HAL_SUCCESS);
                testing::internal::CaptureStdout();
                const HAL_RESULT run = kesu_hal_process_legacy(reader.h, nullptr);
                printed = testing::internal::GetCapturedStdout();
                ASSERT_EQ(run, HAL_SUCCESS) << printed;
                got->assign(reader.out_buf.p(), reader.out_buf.p() + d.out_bytes());
                EXPECT_TRUE(reader.out_buf.guards_intact());
            };
            std::vector<uint8_t> got, twin;
            ASSERT_NO_FATAL_FAILURE(run_pair(rl, mid.data(), true, &got));
            // The twin: the same pair on plain rows (channel slices are not
            // the reference's interleaved channels).
            v6_sim::Guarded plain_mid(room, 0x33);
            Layer plain(rd, plain_mid.data(), 1);
            plain.in.data_size = (uint32_t)room;
            plain.in.flags.format = sliced ? 1 : 0;
            plain.layer.param.slice_stride_in = c.slice;
            ASSERT_EQ(init_layer(plain, drv_, &printed), HAL_SUCCESS) << printed;
            ASSERT_NO_FATAL_FAILURE(run_pair(plain, plain_mid.data(), false, &twin));
            EXPECT_EQ(got, twin) << "the compressed input differs from its twin on plain rows";
            if (!sliced) {
                EXPECT_EQ(got, reference(d, packed, 1));
            }
        }
}

}  // namespace link_seam_on_sim
}  // namespace hal_legacy
