/*
 * Builds one-layer convolution models and checks that a host run and an offload run of them give
 * the same output bytes. Builder collects tensors and constants into a ModelDesc, and finish
 * places the scratch area and adds the layer, so it comes after every tensor has been added. The
 * weight and layout helpers turn host NWHC bytes into the sliced forms used on the offload side.
 * The run_pair overloads serialise and run both descriptions, and the expect functions turn the
 * results into test failures.
 */
#include "conv_models.h"

#include "oru_op_superconv.h"

#include <cmath>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace convmodels {

namespace {

constexpr uint32_t kFlagConstant = 0x1;
constexpr uint32_t kFlagActivation = 0x4;
constexpr uint32_t kFlagModelInput = 0x40000000;
constexpr uint32_t kFlagModelOutput = 0x80000000;

// Rounds up by integer division, so a need not be a power of two but must not be zero:
// align_up(36, 16) = 51 / 16 * 16 = 48.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Any type not listed, kS32 included, counts as four bytes.
uint32_t elem_bytes(uint32_t type)
{
    switch (type) {
    case kU8: case kS8: return 1;
    case 4: case kS16: return 2;
    default: return 4;
    }
}

// Empty dims give 1, the empty product, so a tensor without dims still has the size of one
// element.
uint32_t count(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

mw::TensorSpec Builder::make(std::vector<int32_t> dims, uint32_t type, uint32_t form, uint32_t flags, int16_t zero)
{
    mw::TensorSpec t;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    t.dims_form = form;
    t.zero = zero;
    switch (type) {
    case kS8: t.min = -128, t.max = 127; break;
    case kU8: t.min = 0, t.max = 255; break;
    // kS32 also lands here, so 32-bit tensors carry the 16-bit range.
    default: t.min = -32768, t.max = 32767; break;
    }
    // Reads t.dims because the dims parameter has already been moved from.
    t.size = count(t.dims) * elem_bytes(type);
    return t;
}

// The returned position is how layers and port lists refer to the tensor, so entries of
// desc.tensors must not be reordered or removed afterwards. It has to fit in int16_t.
int16_t Builder::add(mw::TensorSpec t)
{
    desc.tensors.push_back(std::move(t));
    return static_cast<int16_t>(desc.tensors.size() - 1);
}

int16_t Builder::port(std::vector<int32_t> dims, uint32_t type, int16_t zero, uint32_t form, bool input)
{
    mw::TensorSpec t = make(std::move(dims), type, form, kFlagActivation | (input ? kFlagModelInput : kFlagModelOutput),
                            zero);
    t.padding_size = 64;
    const int16_t i = add(std::move(t));
    (input ? desc.model_inputs : desc.model_outputs).push_back(i);
    // Ports join the same placement list as scratch tensors, so the order of the port and scratch
    // calls is the order handed to lay_out_scratch.
    scratch_order_.push_back(i);
    return i;
}

int16_t Builder::port_in(std::vector<int32_t> dims, uint32_t type, int16_t zero, uint32_t form)
{
    return port(std::move(dims), type, zero, form, true);
}

int16_t Builder::port_out(std::vector<int32_t> dims, uint32_t type, int16_t zero, uint32_t form)
{
    return port(std::move(dims), type, zero, form, false);
}

int16_t Builder::scratch(std::vector<int32_t> dims, uint32_t type, uint32_t form)
{
    const int16_t i = add(make(std::move(dims), type, form, kFlagActivation, 0));
    scratch_order_.push_back(i);
    return i;
}

int16_t Builder::constant(std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes, uint32_t form,
                          uint32_t extra_flags, uint32_t skew)
{
    mw::TensorSpec t = make(std::move(dims), type, form, kFlagConstant | extra_flags, 0);
    t.kind = mw::TensorKind::kConstant;
    // Replaces the size make derived from dims, since the bytes may also hold a metadata header
    // and row padding that the shape does not count.
    t.size = static_cast<uint32_t>(bytes.size());
    uint32_t at = align_up(static_cast<uint32_t>(desc.tensor_data.size()), 64) + skew;
    // Steps back one 64-byte block when the skewed start still clears the existing data. With 100
    // bytes present and skew 52, 128 + 52 = 180 becomes 116, and a 12-byte header there ends at
    // 128. With 120 bytes present, 116 would overlap, so 180 stays.
    if (skew != 0 && at >= 64 && at - 64 >= desc.tensor_data.size()) at -= 64;
    desc.tensor_data.resize(at, 0);
    desc.tensor_data.insert(desc.tensor_data.end(), bytes.begin(), bytes.end());
    t.mem_offset = at;
    return add(std::move(t));
}

// Returns a copy of desc and leaves the builder filled, so a second call would append a second
// layer to the same description.
mw::ModelDesc Builder::finish(uint32_t type, std::vector<uint8_t> body, std::vector<int16_t> inputs,
                              std::vector<int16_t> outputs)
{
    mw::lay_out_scratch(desc, scratch_order_, 64);
    mw::LayerSpec l;
    l.type = type;
    l.body = std::move(body);
    l.inputs = std::move(inputs);
    l.outputs = std::move(outputs);
    desc.layers.push_back(std::move(l));
    desc.model_name = "conv";
    return desc;
}

std::vector<uint8_t> random_values(uint32_t n, uint32_t type, int32_t lo, int32_t hi, std::mt19937 &g)
{
    const uint32_t es = elem_bytes(type);
    std::vector<uint8_t> b(static_cast<size_t>(n) * es);
    std::uniform_int_distribution<int32_t> d(lo, hi);
    for (uint32_t i = 0; i < n; ++i) {
        // The unsigned cast keeps the two's complement bits, and the loop below stores the low es
        // bytes, lowest first: -2 as kS16 becomes FE FF. Values outside the type's range are cut,
        // not clamped.
        const uint32_t v = static_cast<uint32_t>(d(g));
        for (uint32_t k = 0; k < es; ++k) b[static_cast<size_t>(i) * es + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
}

std::vector<uint8_t> s32_bytes(const std::vector<int32_t> &v)
{
    return bytes_of(v.data(), v.size() * 4);
}

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> pointwise_conv_body(int32_t cg, int32_t taps)
{
    SuperConv_Offline rec;
    // Zeroes the whole record first, so fields not set below and any struct padding have fixed
    // bytes when it is copied out raw.
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = 1;
    rec.param.kernel[0] = cg;
    rec.param.kernel[1] = rec.param.kernel[2] = 1;
    rec.param.stride[1] = rec.param.stride[2] = 1;
    rec.param.dilation[1] = rec.param.dilation[2] = 1;
    // The + 6 cancels the scale of 64 = 2^6, leaving a division by about 16 * sqrt(taps). For 16
    // taps, log2(64) = 6 gives shift 12, and 64 / 2^12 = 1 / 64. taps must be positive for the
    // logarithm to be finite.
    const auto shift = static_cast<int8_t>(std::lround(std::log2(16.0 * std::sqrt(double(taps)))) + 6);
    rec.props = quant_props(64, shift, 3);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
}

SuperLayerProps quant_props(int16_t scale, int8_t shift, int16_t offset, uint32_t activation)
{
    SuperLayerProps p;
    std::memset(&p, 0, sizeof(p));
    p.quant_scale = scale;
    p.quant_shift = shift;
    p.quant_offset = offset;
    p.mode_bits = superlayer_props_make_mode_bits(0, 1, activation, 0);
    return p;
}

HwWeights hw_conv_weights(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cg, int32_t kh, int32_t kw)
{
    HwWeights w;
    // Below 8 channels the slice shrinks to cg, giving one slice without filler channels. For cg =
    // 4 and a 3 x 3 window, a row has 36 elements, is padded to 48 bytes, and pad is 12.
    const int32_t q = cg < 8 ? cg : 8;
    const int32_t slices = (cg + q - 1) / q;
    const uint32_t elems = static_cast<uint32_t>(kh * kw * cg);
    w.row_bytes = align_up(elems, 16);
    w.pad = w.row_bytes - elems;
    // The zero fill also supplies the row padding, because the loops below write only the window's
    // elements.
    w.bytes.assign(12 + static_cast<size_t>(cout) * w.row_bytes, 0);
    w.bytes[4] = static_cast<uint8_t>(w.pad);
    w.bytes[5] = static_cast<uint8_t>(w.pad >> 8);
    w.bytes[6] = cg >= 8 ? 1 : 0;  // channel-slice format
    for (int32_t co = 0; co < cout; ++co) {
        uint8_t *row = w.bytes.data() + 12 + static_cast<size_t>(co) * w.row_bytes;
        size_t o = 0;
        for (int32_t s = 0; s < slices; ++s)
            for (int32_t y = 0; y < kw; ++y)
                for (int32_t x = 0; x < kh; ++x)
                    for (int32_t j = 0; j < q; ++j) {
                        const int32_t c = s * q + j;
                        // Host NWHC: W outermost, then H, channels innermost.
                        row[o++] = nwhc[((static_cast<size_t>(co) * kw + y) * kh + x) * cg + c];
                    }
    }
    return w;
}

// Mirrors both window axes but keeps channel order, so applying it twice restores the input. With
// kh = 3 and kw = 2, the tap at x = 0, y = 0 moves to x = 2, y = 1.
std::vector<uint8_t> turned_window(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cin, int32_t kh, int32_t kw)
{
    std::vector<uint8_t> turned(nwhc.size());
    for (int32_t co = 0; co < cout; ++co)
        for (int32_t y = 0; y < kw; ++y)
            for (int32_t x = 0; x < kh; ++x)
                for (int32_t c = 0; c < cin; ++c)
                    turned[((static_cast<size_t>(co) * kw + (kw - 1 - y)) * kh + (kh - 1 - x)) * cin + c] =
                        nwhc[((static_cast<size_t>(co) * kw + y) * kh + x) * cin + c];
    return turned;
}

HwWeights hw_deconv_weights(const std::vector<uint8_t> &nwhc, int32_t cout, int32_t cin, int32_t kh, int32_t kw)
{
    const std::vector<uint8_t> turned = turned_window(nwhc, cout, cin, kh, kw);
    if (cin >= 8) return hw_conv_weights(turned, cout, cin, kh, kw);
    // Fewer channels than a slice: every pixel is stored as a whole slice of
    // 8, the channels past the input zero.
    std::vector<uint8_t> full(static_cast<size_t>(cout) * kw * kh * 8, 0);
    // Widens each pixel from cin to 8 bytes. Passing 8 channels on then makes hw_conv_weights set
    // the channel-slice byte, which it would leave at 0 for the real cin.
    for (size_t px = 0; px < static_cast<size_t>(cout) * kw * kh; ++px)
        std::memcpy(&full[px * 8], &turned[px * static_cast<size_t>(cin)], static_cast<size_t>(cin));
    return hw_conv_weights(full, cout, 8, kh, kw);
}

std::vector<uint8_t> to_sliced(const std::vector<uint8_t> &nwhc, int32_t c, int32_t h, int32_t w, uint32_t es,
                               int32_t q)
{
    const int32_t slices = (c + q - 1) / q;
    std::vector<uint8_t> out(static_cast<size_t>(w) * slices * h * q * es, 0);
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t ch = 0; ch < c; ++ch) {
                const size_t from = ((static_cast<size_t>(x) * h + y) * c + ch) * es;
                // With c = 6 and q = 4 there are two slices; channel 5 goes to slice 1, position
                // 1, and positions 2 and 3 of that slice keep their zeros.
                const size_t to = (((static_cast<size_t>(x) * slices + ch / q) * h + y) * q + ch % q) * es;
                std::memcpy(&out[to], &nwhc[from], es);
            }
    return out;
}

void expect_bytes(const std::string &name, const std::vector<uint8_t> &h, const std::vector<uint8_t> &o)
{
    // Stops this function on a size mismatch, since the loop indexes both vectors by h's length.
    ASSERT_EQ(h.size(), o.size()) << name;
    size_t first = h.size();
    for (size_t i = 0; i < h.size(); ++i)
        if (h[i] != o[i]) {
            first = i;
            break;
        }
    if (first != h.size()) {
        ADD_FAILURE() << name << ": first difference at byte " << first << " of " << h.size() << ": host "
                      << int(h[first]) << " offload " << int(o[first]);
    }
    // Equal but nearly constant outputs, such as fully saturated ones, would prove little. At
    // least nine distinct values are needed, so an output shorter than nine bytes fails too.
    EXPECT_GT(std::set<uint8_t>(h.begin(), h.end()).size(), 8u) << name << ": outputs too uniform to compare";
}

legacy_diff::Pair run_pair(const mw::ModelDesc &host, const mw::ModelDesc &offload,
                           const std::vector<std::vector<uint8_t>> &inputs, int executions)
{
    return run_pair(host, inputs, offload, inputs, executions);
}

legacy_diff::Pair run_pair(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &host_inputs,
                           const mw::ModelDesc &offload, const std::vector<std::vector<uint8_t>> &offload_inputs,
                           int executions)
{
    legacy_diff::Pair p;
    p.host = legacy_diff::run_model(mw::write_model(host).bytes, host_inputs, executions);
    // Only the offload description passes through offload_form; the host model is written as
    // given.
    p.offload =
        legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(offload)).bytes, offload_inputs, executions);
    return p;
}

void expect_offload_refused(const std::string &name, const mw::ModelDesc &offload,
                            const std::vector<uint8_t> &input, const std::string &line)
{
    std::string out;
    const legacy_diff::Run run = legacy_diff::run_offload(offload, {input}, &out);
    // Both checks are non-fatal, so a run that fails for another reason still prints its whole
    // output through the second one.
    EXPECT_NE(run.result, 0) << name;
    EXPECT_NE(out.find(line), std::string::npos) << name << ":\n" << out;
}

void expect_same_output(const std::string &name, const legacy_diff::Pair &p)
{
    ASSERT_EQ(p.host.result, 0) << name << " host " << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << name << " offload " << p.offload.failed_call;
    // Without this, a layer that was not offloaded could match the host and pass unnoticed.
    EXPECT_EQ(p.offload.offloaded, 1u) << name;
    // The two size checks are fatal because outputs[0] is read next; more than one output on
    // either side also fails here.
    ASSERT_EQ(p.host.outputs.size(), 1u) << name;
    ASSERT_EQ(p.offload.outputs.size(), 1u) << name;
    expect_bytes(name, p.host.outputs[0], p.offload.outputs[0]);
}

}  // namespace convmodels
