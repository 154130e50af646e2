// Plain references of the LSTM and GRU cells, written from the cell
// equations with 64-bit arithmetic: products summed in full, rounding half up
// on every right shift, 32-bit saturation after each addition and product,
// the activations evaluated from the piecewise-cubic rule in spline_ref.h one
// value at a time. Used for bit-exact comparisons with the operators.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "spline_ref.h"

namespace recref {

inline int32_t sat32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

inline int16_t sat16(int32_t v)
{
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

inline int64_t round_shift(int64_t p, int32_t q)
{
    return q > 0 ? (p + (int64_t{1} << (q - 1))) >> q : p * (int64_t{1} << -q);
}

inline int32_t sigmoid(int32_t x, int32_t qin, int32_t qout)
{
    return splineref::sigmoid(x, qin, qout);
}

inline int32_t tanh_q(int32_t x, int32_t q)
{
    return splineref::tanh(x, q, q);
}

// Quantised layer parameters shared by both cells.
struct Params {
    int32_t seq = 1;
    int32_t batch = 1;
    int32_t hidden = 1;
    int32_t in = 1;
    bool forward = true;
    bool reverse = false;
    int32_t q_accurate = 12;
    int32_t q_nonlinear = 15;
    int32_t scale = 3, shift = 7;      // int32 state to Y
    int32_t scale_w = 37, shift_w = 2; // input product
    int32_t scale_r = 29, shift_r = 2; // recurrent product
    int32_t scale_init_h = 128, shift_init_h = 0;  // GRU: initial_h to the int32 state
    int32_t y_zero = 0;
    int32_t y_min = -128, y_max = 127;
    int32_t dirs() const { return forward && reverse ? 2 : 1; }
};

// The weights of one layer, laid out as the operators read them:
// W [dirs, G*hidden, in], R [dirs, G*hidden, hidden], biases [dirs, G*hidden].
struct Weights {
    std::vector<int8_t> w, r;
    std::vector<int32_t> bias_w, bias_r;
};

// The state carried between calls: the quantised hidden state per direction
// and batch row (what the next recurrent product reads) and the int32 state
// (LSTM cell, GRU hidden state). [dirs, batch, hidden] each.
struct State {
    std::vector<int32_t> h_q;
    std::vector<int32_t> s32;
};

inline int32_t quantize(const Params &p, int32_t v)
{
    const int64_t q = round_shift(static_cast<int64_t>(v) * static_cast<int16_t>(p.scale), p.shift) + p.y_zero;
    return static_cast<int32_t>(std::clamp<int64_t>(q, p.y_min, p.y_max));
}

// One product row: scale(sat(sum a.w + bias)).
inline int32_t product(const int8_t *a, const int32_t *a32, const int8_t *w, int32_t k, int32_t bias, int32_t scale,
                       int32_t shift)
{
    int64_t acc = 0;
    for (int32_t i = 0; i < k; ++i) {
        acc += static_cast<int64_t>(a != nullptr ? a[i] : a32[i]) * w[i];
    }
    const int32_t biased = sat32(static_cast<int64_t>(sat32(acc)) + bias);
    return sat32(round_shift(static_cast<int64_t>(biased) * scale, shift));
}

// Values of the int32 state per row: the LSTM keeps cell and h32, the GRU h32.
template <int G>
constexpr int32_t state_width(int32_t hidden)
{
    return G == 4 ? 2 * hidden : hidden;
}

// Runs one call; x is [seq, batch, in]; returns Y [seq, dirs, batch, hidden].
template <int G, typename Cell>
std::vector<int32_t> run(const Params &p, const Weights &wt, const std::vector<int8_t> &x, State &st, Cell cell)
{
    const int32_t h = p.hidden;
    const int32_t dirs = p.dirs();
    const size_t stride = static_cast<size_t>(state_width<G>(h));
    std::vector<int32_t> y(static_cast<size_t>(p.seq) * dirs * p.batch * h, 0);
    std::vector<int32_t> gx(G * h), gh(G * h);
    for (int32_t pass = 0; pass < 2; ++pass) {
        const bool rev = pass == 1;
        if ((!rev && !p.forward) || (rev && !p.reverse)) {
            continue;
        }
        const int32_t part = rev && dirs == 2 ? 1 : 0;
        for (int32_t step = 0; step < p.seq; ++step) {
            const int32_t t = rev ? p.seq - 1 - step : step;
            for (int32_t b = 0; b < p.batch; ++b) {
                int32_t *hq = &st.h_q[(static_cast<size_t>(part) * p.batch + b) * h];
                int32_t *s32 = &st.s32[(static_cast<size_t>(part) * p.batch + b) * stride];
                const int8_t *xr = &x[(static_cast<size_t>(t) * p.batch + b) * p.in];
                for (int32_t g = 0; g < G * h; ++g) {
                    const size_t row = static_cast<size_t>(part) * G * h + g;
                    gx[g] = product(xr, nullptr, &wt.w[row * p.in], p.in,
                                    wt.bias_w.empty() ? 0 : wt.bias_w[row], p.scale_w, p.shift_w);
                    gh[g] = product(nullptr, hq, &wt.r[row * h], h, wt.bias_r.empty() ? 0 : wt.bias_r[row], p.scale_r,
                                    p.shift_r);
                }
                cell(p, gx.data(), gh.data(), s32);  // updates the int32 state
                for (int32_t k = 0; k < h; ++k) {
                    hq[k] = quantize(p, s32[G == 4 ? h + k : k]);
                    y[((static_cast<size_t>(t) * dirs + part) * p.batch + b) * h + k] = hq[k];
                }
            }
        }
    }
    return y;
}

// LSTM: s32 holds [cell (hidden), h32 (hidden)] per row so the hidden state
// can be read back; gates i, o, f, g.
struct LstmCell {
    void operator()(const Params &p, const int32_t *gx, const int32_t *gh, int32_t *s) const
    {
        const int32_t h = p.hidden;
        const int32_t qa = p.q_accurate;
        const int32_t qn = p.q_nonlinear;
        for (int32_t k = 0; k < h; ++k) {
            auto gate = [&](int32_t block) { return sat32(static_cast<int64_t>(gx[block * h + k]) + gh[block * h + k]); };
            const int16_t i = sat16(sigmoid(gate(0), qa, qn));
            const int16_t o = sat16(sigmoid(gate(1), qa, qn));
            const int16_t f = sat16(sigmoid(gate(2), qa, qn));
            const int32_t g = tanh_q(gate(3), qa);
            int32_t c = sat32(round_shift(static_cast<int64_t>(s[k]) * f, qn));
            c = sat32(static_cast<int64_t>(c) + sat32(round_shift(static_cast<int64_t>(g) * i, qn)));
            s[k] = c;
            s[h + k] = sat32(round_shift(static_cast<int64_t>(tanh_q(c, qa)) * o, qn));
        }
    }
};

// GRU (linear before reset): gates z, r, n; s holds h32.
struct GruCell {
    void operator()(const Params &p, const int32_t *gx, const int32_t *gh, int32_t *s) const
    {
        const int32_t h = p.hidden;
        const int32_t qa = p.q_accurate;
        const int32_t qn = p.q_nonlinear;
        for (int32_t k = 0; k < h; ++k) {
            const int16_t z = sat16(sigmoid(sat32(static_cast<int64_t>(gx[k]) + gh[k]), qa, qn));
            const int16_t r = sat16(sigmoid(sat32(static_cast<int64_t>(gx[h + k]) + gh[h + k]), qa, qn));
            const int32_t nh = sat32(round_shift(static_cast<int64_t>(gh[2 * h + k]) * r, qn));
            const int32_t n = tanh_q(sat32(static_cast<int64_t>(gx[2 * h + k]) + nh), qa);
            int32_t h32 = sat32(round_shift(static_cast<int64_t>(s[k]) * z, qn));
            h32 = sat32(static_cast<int64_t>(h32) + n);
            s[k] = sat32(static_cast<int64_t>(h32) - sat32(round_shift(static_cast<int64_t>(n) * z, qn)));
        }
    }
};

}  // namespace recref
