// One-layer models of the convolution family for host-versus-offload runs:
// the layer's tensors (input port, constants, scratch accumulator, output
// port), its record, and the weights in the two layouts the two sides read
// (the host kernels' NWHC rows; the accelerator's reformatted rows behind a
// weight-metadata header).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "legacy_diff.h"
#include "oru_model_writer.h"
#include "oru_op_superlayer.h"

namespace convmodels {

namespace mw = oru_model_writer;

enum : uint32_t { kS8 = 3, kS16 = 5, kS32 = 6, kU8 = 2 };
constexpr uint32_t kFormNwhc = 0x23410;
constexpr uint32_t kFormSliced8 = 0x823410;
constexpr uint32_t kFormSliced4 = 0x423410;

uint32_t elem_bytes(uint32_t type);

// Builds the tensors of one model: scratch tensors one after the other on
// 64-byte boundaries, constants in TENSOR_DATA.
class Builder {
public:
    mw::ModelDesc desc;

    // Dims are [N, C, H, W] (or any shape for flat tensors); bytes as laid out.
    int16_t port_in(std::vector<int32_t> dims, uint32_t type, int16_t zero = 0, uint32_t form = kFormNwhc);
    int16_t port_out(std::vector<int32_t> dims, uint32_t type, int16_t zero = 0, uint32_t form = kFormNwhc);
    int16_t scratch(std::vector<int32_t> dims, uint32_t type, uint32_t form = kFormNwhc);
    // A constant whose bytes start `skew` bytes past a 64-byte boundary.
    int16_t constant(std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes,
                     uint32_t form = 0x43210, uint32_t extra_flags = 0, uint32_t skew = 0);
    // The one layer: record body (after the 16-byte head), inputs, outputs.
    mw::ModelDesc finish(uint32_t type, std::vector<uint8_t> body, std::vector<int16_t> inputs,
                         std::vector<int16_t> outputs);

private:
    int16_t port(std::vector<int32_t> dims, uint32_t type, int16_t zero, uint32_t form, bool input);
    mw::TensorSpec make(std::vector<int32_t> dims, uint32_t type, uint32_t form, uint32_t flags, int16_t zero);
    int16_t add(mw::TensorSpec t);
    std::vector<int16_t> scratch_order_;
};

// Element count of [N, C, H, W]-style dims.
uint32_t count(const std::vector<int32_t> &dims);

// Random element bytes of `n` values of `type` in [lo, hi].
std::vector<uint8_t> random_values(uint32_t n, uint32_t type, int32_t lo, int32_t hi, std::mt19937 &g);
std::vector<uint8_t> s32_bytes(const std::vector<int32_t> &v);

// Props: bias compensation (mode 0), the given activation, quantisation by
// scale / 2^shift plus offset.
SuperLayerProps quant_props(int16_t scale, int8_t shift, int16_t offset = 0,
                            uint32_t activation = ORU_FUSED_ACTIVATION_DISABLED);

// The record body (past its 16-byte head) of a point-wise (1 x 1, stride 1)
// convolution over `cg` input channels, requantised for about `taps` products
// per output.
std::vector<uint8_t> pointwise_conv_body(int32_t cg, int32_t taps);
std::vector<uint8_t> bytes_of(const void *p, size_t n);

// The accelerator's form of [Cout, Cg, kH, kW] NWHC weights (s8): per output
// channel, for each slice of 8 channels (or the Cg channels when Cg < 8), the
// window with kH (X) fastest then kW (Y), rows padded to 16 bytes; preceded
// by the 12-byte weight metadata (row padding, channel-slice format). The
// model tensor carries the metadata flag; the data starts 12 bytes before a
// 64-byte boundary so the weights themselves are aligned.
struct HwWeights {
    std::vector<uint8_t> bytes;  // metadata + rows
    uint32_t row_bytes = 0, pad = 0;
};
HwWeights hw_conv_weights(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cg, int32_t kh, int32_t kw);

// The accelerator's form of transposed-convolution weights given as
// [Cout, Cin, kH, kW] NWHC (s8). The cores run a transposed convolution as a
// stride-1 convolution over the zero-inserted, padded input, so each output
// channel's window is stored turned by 180 degrees (tap (kh, kw) at
// (kH - 1 - kh, kW - 1 - kw)); rows, slices and metadata as for a convolution,
// except that an input of fewer than 8 channels (which the cores read in
// forced slice mode) has each pixel stored as a whole slice of 8 channels.
std::vector<uint8_t> turned_window(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cin, int32_t kh, int32_t kw);
HwWeights hw_deconv_weights(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cin, int32_t kh, int32_t kw);

// NWHC [1, C, H, W] bytes rearranged channel-sliced (slices of `q`
// channels: W outermost, then slice, then H, then the slice's channels;
// channels past C are zero).
std::vector<uint8_t> to_sliced(const std::vector<uint8_t> &nwhc, int32_t c, int32_t h, int32_t w, uint32_t es,
                               int32_t q);

// Expects identical bytes; names the first difference.
void expect_bytes(const std::string &name, const std::vector<uint8_t> &host, const std::vector<uint8_t> &offload);

// The tensor flag that marks a constant with a weight-metadata header.
constexpr uint32_t kFlagWeightMeta = 0x10000000;

// Host and offload runs of two descriptions (the offload one is flagged by
// legacy_diff::offload_form).
legacy_diff::Pair run_pair(const mw::ModelDesc &host, const mw::ModelDesc &offload,
                           const std::vector<std::vector<uint8_t>> &inputs, int executions = 1);
// The same with inputs of their own per side (layouts that differ).
legacy_diff::Pair run_pair(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &host_inputs,
                           const mw::ModelDesc &offload, const std::vector<std::vector<uint8_t>> &offload_inputs,
                           int executions = 1);

// The offload model is refused (a failed run) and its output names `line`.
void expect_offload_refused(const std::string &name, const mw::ModelDesc &offload,
                            const std::vector<uint8_t> &input, const std::string &line);

// Both runs succeeded, the one layer was offloaded, and the one execution's
// output bytes are identical.
void expect_same_output(const std::string &name, const legacy_diff::Pair &p);

}  // namespace convmodels
