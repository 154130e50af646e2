/*
 * Builds one layer of the convolution family twice from a single set of random values, runs both
 * forms and sorts the result into one of five outcomes. The extents that the record implies size
 * the accumulator and output unless the layer sets its own, which is how a record and its tensors
 * come to disagree. Input, weights and bias are drawn before either form is built, so a differing
 * byte cannot come from different data. A refusal by the offload run is classified before the
 * host's result is looked at; only when the offload run succeeds are the outputs compared byte by
 * byte.
 */
#include "family_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superpool.h"

namespace convmodels {

namespace family_detail {

constexpr uint32_t kScatterWeightForm = 0x21430;  // the host scatter form's weights: H, W, N, C in memory

template <typename R>
std::vector<uint8_t> record_body(const R &rec)
{
    // The 16-byte head is dropped because Builder::finish is given the layer type and the body
    // apart.
    return bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
}

// Sums of `taps` products of values up to 100 and 16, brought into s8.
int8_t shift_for(double taps) { return static_cast<int8_t>(std::lround(std::log2(1000.0 * std::sqrt(taps)))); }

}  // namespace family_detail

using namespace family_detail;

// Prints the layer as requested, not as resolved: an extent left to the record shows as 0 and an
// automatic shift as -1000.
std::string FamilyLayer::describe() const
{
    std::ostringstream s;
    s << "type " << type << " batch " << batch << " " << cin << "->" << cout << " in " << h << "x" << w << " k " << kh
      << "x" << kw << " s " << sh << "," << sw << " d " << dh << "," << dw << " p " << ph0 << "/" << ph1 << ","
      << pw0 << "/" << pw1 << " acc " << acc_h << "x" << acc_w << " out " << out_h << "x" << out_w << " pool "
      << pool_mode << " bias " << bias_len << " shift " << quant_shift;
    if (mutate_word >= 0) s << " word " << mutate_word << " = " << static_cast<int32_t>(word_value);
    return s.str();
}

// Worked in 64 bits so that large strides or paddings cannot overflow. Convolution, in 78, k 5, s
// 2, d 1, padding 1 and 1: span 75, extent 75 / 2 + 1 = 38. Transposed, in 127, k 5, s 4, d 1,
// padding 2 and 2: 504 + 4 + 1 - 4 = 505.
int64_t record_extent(const FamilyLayer &l, int axis)
{
    const int64_t in = axis == 0 ? l.h : l.w, k = axis == 0 ? l.kh : l.kw, s = axis == 0 ? l.sh : l.sw;
    const int64_t d = axis == 0 ? l.dh : l.dw, p0 = axis == 0 ? l.ph0 : l.pw0, p1 = axis == 0 ? l.ph1 : l.pw1;
    if (in < 1 || k < 1 || s < 1 || d < 1) return 0;
    int64_t v;
    if (l.type == 80) {
        v = (in - 1) * s + d * (k - 1) + 1 - p0 - p1;
    } else {
        const int64_t span = in + p0 + p1 - d * (k - 1) - 1;
        // Division truncates toward zero, so without the test a span of -1 at stride 2 would give
        // 1 output for a window that does not fit.
        v = span < 0 ? 0 : span / s + 1;
    }
    return v >= 1 && v <= 4096 ? v : 0;
}

// The same layer and seed give the same models, so a caller may build them here for a reference
// and run them through run_family separately.
FamilyModels family_models(const FamilyLayer &l, uint32_t seed)
{
    std::mt19937 g(seed);
    const bool pool = l.type == 81 || l.type == 82;
    const int32_t cout = pool ? l.cin : l.cout;
    int32_t fh = 1, fw = 1;
    // Modes 1 and 2 halve H, 3 and 4 halve W, 5 and 6 halve both.
    if (l.pool_mode == 1 || l.pool_mode == 2 || l.pool_mode == 5 || l.pool_mode == 6) fh = 2;
    if (l.pool_mode >= 3 && l.pool_mode <= 6) fw = 2;
    // A record that makes no extent gives 0; the tensor then still gets one row, so the model can
    // be written and the runtime gets to judge the record.
    const int32_t acc_h = l.acc_h > 0 ? l.acc_h : std::max<int32_t>(1, static_cast<int32_t>(record_extent(l, 0)));
    const int32_t acc_w = l.acc_w > 0 ? l.acc_w : std::max<int32_t>(1, static_cast<int32_t>(record_extent(l, 1)));
    // Rounds down: 5 accumulator rows pooled by 2 leave 2 output rows.
    const int32_t out_h = l.out_h > 0 ? l.out_h : std::max(1, acc_h / fh);
    const int32_t out_w = l.out_w > 0 ? l.out_w : std::max(1, acc_w / fw);

    FamilyModels m;
    const std::vector<uint8_t> x = random_values(static_cast<uint32_t>(l.batch * l.cin * l.h * l.w), kS8, -100, 100, g);
    m.host_input = x;
    m.offload_input = pool && l.batch == 1 ? to_sliced(x, l.cin, l.h, l.w, 1, 8) : x;
    const std::vector<int32_t> wdims = {cout, l.cin, l.kh, l.kw};
    const std::vector<uint8_t> w = pool ? std::vector<uint8_t>() : random_values(count(wdims), kS8, -16, 15, g);
    std::vector<int32_t> bias(static_cast<size_t>(l.bias_len > 0 ? l.bias_len : cout));
    for (auto &b : bias) b = static_cast<int32_t>(g() % 2001) - 1000;
    auto shift_or = [&](int32_t auto_shift) {
        return static_cast<int8_t>(l.quant_shift == FamilyLayer::kAutoShift ? auto_shift : l.quant_shift);
    };

    // Nothing in this loop draws from the generator; a draw here would give the two forms
    // different values.
    for (bool hw : {false, true}) {
        Builder b;
        const int16_t xin = b.port_in({l.batch, l.cin, l.h, l.w}, kS8, 0, pool && hw ? kFormSliced8 : kFormNwhc);
        std::vector<int16_t> ins;
        std::vector<uint8_t> body;
        if (pool) {
            SuperPool_Offline rec;
            // The body is copied out as raw bytes, so fields not set below must be zero rather
            // than leftover stack contents.
            std::memset(&rec, 0, sizeof(rec));
            // The scale is 64 / 2^shift. Max pooling takes 6, a scale of 1; a 3x3 average takes 6
            // + 3 = 9, which divides the sum of nine by 8, so 900 becomes about 112 and stays in
            // s8.
            rec.props = quant_props(64, shift_or(l.type == 82 ? 6 : static_cast<int32_t>(6 + std::lround(std::log2(l.kh * l.kw)))), 0);
            rec.ndim = 2;
            // This record holds its window in bytes: a value above 255 wraps, 256 becoming 0.
            rec.kernel[0] = 1, rec.kernel[1] = static_cast<uint8_t>(l.kh), rec.kernel[2] = static_cast<uint8_t>(l.kw);
            rec.stride[0] = 1, rec.stride[1] = static_cast<uint8_t>(l.sh), rec.stride[2] = static_cast<uint8_t>(l.sw);
            rec.dilation[0] = 1, rec.dilation[1] = static_cast<uint8_t>(l.dh), rec.dilation[2] = static_cast<uint8_t>(l.dw);
            rec.padding_start[1] = static_cast<uint8_t>(l.ph0), rec.padding_end[1] = static_cast<uint8_t>(l.ph1);
            rec.padding_start[2] = static_cast<uint8_t>(l.pw0), rec.padding_end[2] = static_cast<uint8_t>(l.pw1);
            rec.padded_value = -128;
            // Replaces only bits 7 to 9, keeping the other mode bits from quant_props; mode 5 sets
            // 0x280.
            rec.props.mode_bits = static_cast<uint16_t>((rec.props.mode_bits & ~0x380u) | ((l.pool_mode & 7u) << 7));
            body = record_body(rec);
            const int16_t acc = b.scratch({l.batch, cout, acc_h, acc_w}, kS32);
            const int16_t bs = l.bias_len > 0 ? b.constant({l.bias_len}, kS32, s32_bytes(bias)) : int16_t{-1};
            // Pools have no weight input, so the accumulator sits at position 5 here and at 6 for
            // the convolutions.
            ins = {xin, bs, -1, -1, -1, acc};
        } else {
            int16_t wt;
            if (hw) {
                const HwWeights t = l.type == 80 ? hw_deconv_weights(w, cout, l.cin, l.kh, l.kw)
                                                 : hw_conv_weights(w, cout, l.cin, l.kh, l.kw);
                wt = b.constant(wdims, kS8, t.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
            } else if (l.type == 80) {
                // [co][kw][kh][c] to [kh][kw][co][c].
                std::vector<uint8_t> t(w.size());
                // Here y walks the kernel's columns and xx its rows. With cout 2, cin 8 and a 2x2
                // kernel, co 1 at y 0, xx 0 moves from byte 32 to byte 8.
                for (int32_t co = 0; co < cout; ++co)
                    for (int32_t y = 0; y < l.kw; ++y)
                        for (int32_t xx = 0; xx < l.kh; ++xx)
                            for (int32_t ch = 0; ch < l.cin; ++ch)
                                t[((static_cast<size_t>(xx) * l.kw + y) * cout + co) * l.cin + ch] =
                                    w[((static_cast<size_t>(co) * l.kw + y) * l.kh + xx) * l.cin + ch];
                wt = b.constant(wdims, kS8, t, kScatterWeightForm);
            } else {
                wt = b.constant(wdims, kS8, w, kFormNwhc);
            }
            const int16_t bs = b.constant({static_cast<int32_t>(bias.size())}, kS32, s32_bytes(bias));
            const int16_t acc = b.scratch({l.batch, cout, acc_h, acc_w}, kS32);
            // Tests read the weights and bias back from positions 1 and 2, and replace the
            // accumulator at 6.
            ins = {xin, wt, bs, -1, -1, -1, acc};
            if (l.type == 80 && !hw) ins.push_back(b.scratch({l.batch, cout}, kS32));  // one scattered product
            PoolingParam p{};
            p.ndim = 2, p.group = 1, p.kernel[0] = l.cin, p.kernel[1] = l.kh, p.kernel[2] = l.kw;
            p.stride[1] = l.sh, p.stride[2] = l.sw, p.dilation[1] = l.dh, p.dilation[2] = l.dw;
            p.padding_start[1] = l.ph0, p.padding_end[1] = l.ph1, p.padding_start[2] = l.pw0, p.padding_end[2] = l.pw1;
            // An output of a transposed convolution is reached by about k / s kernel taps per
            // axis, at least one. A 2x2 kernel at stride 2 over 8 channels counts 8 taps, a plain
            // 3x3 one 72, for which shift_for gives 13.
            const double taps = l.type == 80 ? std::max(1.0, double(l.kh) / std::max(1, l.sh)) *
                                                   std::max(1.0, double(l.kw) / std::max(1, l.sw)) * l.cin
                                             : double(l.kh) * l.kw * l.cin;
            SuperLayerProps props = quant_props(64, shift_or(shift_for(taps)), 3);
            props.mode_bits = superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_DISABLED, l.pool_mode);
            if (l.type == 80) {
                SuperDeConv_Offline rec;
                std::memset(&rec, 0, sizeof(rec));
                // Copied as bytes, so the start of this record's param must match PoolingParam's
                // layout.
                std::memcpy(&rec.param, &p, sizeof(p));
                rec.props = props;
                body = record_body(rec);
            } else {
                SuperConv_Offline rec;
                std::memset(&rec, 0, sizeof(rec));
                rec.param = p;
                rec.props = props;
                body = record_body(rec);
            }
        }
        // Applied after the tensors were sized from the unchanged layer, so only the record
        // changes. A word index past the end of the body is ignored.
        if (l.mutate_word >= 0 && (static_cast<size_t>(l.mutate_word) + 1) * 4 <= body.size())
            std::memcpy(body.data() + 4 * static_cast<size_t>(l.mutate_word), &l.word_value, 4);
        const int16_t out = b.port_out({l.batch, cout, out_h, out_w}, kS8);
        (hw ? m.offload : m.host) = b.finish(l.type, body, ins, {out});
    }
    return m;
}

FamilyOutcome run_family(const FamilyLayer &l, uint32_t seed)
{
    return run_family_models(family_models(l, seed));
}

// Writes past the caller's buffers do not affect the kind; callers check past_writes themselves.
FamilyOutcome run_family_models(const FamilyModels &m)
{
    FamilyOutcome o;
    // Each side's output starts as its own byte: one left unwritten differs.
    o.host = legacy_diff::run_model(mw::write_model(m.host).bytes, {m.host_input}, 1, 0, legacy_diff::kHostOutputFill);
    o.offload = legacy_diff::run_offload(m.offload, {m.offload_input}, &o.log, legacy_diff::kOffloadOutputFill);
    if (o.offload.result != 0) {
        o.kind = o.offload.failed_call == "oru_init"    ? FamilyOutcome::kRefusedAtInit
                 : o.offload.failed_call == "oru_apply" ? FamilyOutcome::kRefusedAtApply
                                                        : FamilyOutcome::kRefusedLater;
        return o;
    }
    // The offload form ran: the host must have run too, to the same bytes.
    if (o.host.result != 0 || o.host.outputs.size() != 1 || o.offload.outputs.size() != 1) {
        o.kind = FamilyOutcome::kDiffering;
        // Marks a missing or failed host run, for which there is no byte count.
        o.differing = SIZE_MAX;
        return o;
    }
    const auto &h = o.host.outputs[0], &f = o.offload.outputs[0];
    // Bytes beyond the shorter output count as differing: sizes 96 and 100 with equal beginnings
    // give 4.
    for (size_t i = 0; i < std::max(h.size(), f.size()); ++i)
        o.differing += i >= h.size() || i >= f.size() || h[i] != f[i];
    o.kind = o.differing == 0 ? FamilyOutcome::kIdentical : FamilyOutcome::kDiffering;
    return o;
}

// Each outcome raises run and one other count, so the five kinds add up to run.
void FamilyTally::add(const FamilyOutcome &o)
{
    ++run;
    switch (o.kind) {
    case FamilyOutcome::kIdentical: ++identical; break;
    case FamilyOutcome::kRefusedAtInit: ++refused_init; break;
    case FamilyOutcome::kRefusedAtApply: ++refused_apply; break;
    case FamilyOutcome::kRefusedLater: ++refused_later; break;
    case FamilyOutcome::kDiffering: ++differing; break;
    }
}

std::string FamilyTally::line(const char *family) const
{
    std::ostringstream s;
    s << "family " << family << ": " << run << " run, " << identical << " identical, " << refused_init
      << " refused at init, " << refused_apply << " refused at apply, " << refused_later << " refused later, " << differing << " differing";
    return s.str();
}

}  // namespace convmodels
