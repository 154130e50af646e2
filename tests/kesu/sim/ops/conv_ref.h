// Plain references of the convolution family, written from the operator's
// description in natural indices: padded images, windows, kernels per output
// channel, the accumulator of the matrix product. Shared by the operator
// tests and the core-model tests.
#pragma once

#include <algorithm>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "ops_test_util.h"

namespace convref {

// One convolution-family node, as the tests build it.
struct Geo {
    u32 type = CONV_OP;
    u32 in_bits = 8;
    bool in_signed = true;
    u32 wgt_bits = 8;
    bool wgt_signed = true;
    u32 Ci = 8, Co = 8, Xi = 5, Yi = 4;   // Xi, Yi: the input's own extent (also for type 12)
    u32 Kx = 3, Ky = 3, sx = 1, sy = 1, dx = 1, dy = 1;
    u32 pl = 0, pr = 0, pt = 0, pb = 0;
    u16 pad_value = 0;
    bool rpt = false;
    bool sliced = false;                  // channel-sliced input layout
    bool dw = false;                      // depth-wise (wgt_channels 0)
    u32 grp_in = 0, grp_k = 0;            // grouped convolution: channels and kernels per group
    bool mac_shift = false;
    bool acc64 = false;                   // asymmetric weights with a zero point: 64-bit results
    bool global = false;                  // global pooling
    u32 inline_mode = 0, inline_type = 0;
};

inline u32 ci_code(u32 Ci) { return Ci % 8 == 0 ? Ci / 4 - 1 : 2 * (Ci - 1); }

// The node record of a geometry.
inline opt::Node node(const Geo &g)
{
    opt::Node n(g.type, g.in_bits, g.in_signed, g.wgt_bits, g.wgt_signed, 32, true);
    n.set(KESU_CFG_in_x, g.Xi - 1).set(KESU_CFG_in_y, g.Yi - 1).set(KESU_CFG_in_channels, ci_code(g.Ci));
    n.set(KESU_CFG_num_kernels, g.Co / 8 - 1).set(KESU_CFG_kernel_x, g.Kx - 1).set(KESU_CFG_kernel_y, g.Ky - 1);
    n.set(KESU_CFG_stride_x, g.sx - 1).set(KESU_CFG_stride_y, g.sy - 1);
    n.set(KESU_CFG_dilation_x, g.dx - 1).set(KESU_CFG_dilation_y, g.dy - 1);
    n.set(KESU_CFG_conv_padding_l_val, g.pl).set(KESU_CFG_conv_padding_r_val, g.pr);
    n.set(KESU_CFG_conv_padding_t_val, g.pt).set(KESU_CFG_conv_padding_b_val, g.pb);
    n.set(KESU_CFG_conv_Padding_zero, g.pad_value).set(KESU_CFG_rpt_padding, g.rpt ? 1 : 0);
    n.set(KESU_CFG_no_channel_slicing_in, g.sliced ? 0 : 1);
    n.set(KESU_CFG_wgt_channels, g.dw ? 0 : (g.grp_in ? 1 : 3));
    if (g.grp_in) n.set(KESU_CFG_num_in_chans_grp, g.grp_in / 8 - 1).set(KESU_CFG_num_kernels_grp, g.grp_k / 8 - 1);
    n.set(KESU_CFG_MAC_out_R_shift_On, g.mac_shift ? 1 : 0);
    if (g.acc64) n.set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_weight_zero_point, 3);
    if (g.global) n.set(KESU_CFG_global_pooling_mode, 1);
    n.set(KESU_CFG_inline_pooling_mode, g.inline_mode).set(KESU_CFG_inline_pooling_type, g.inline_type);
    return n;
}

inline u32 local_bytes(u32 bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

// A natural tensor [y][x][c] of local samples.
struct Tensor {
    u32 Y = 0, X = 0, C = 0;
    std::vector<int64_t> v;
    int64_t at(u32 y, u32 x, u32 c) const { return v[(size_t(y) * X + x) * C + c]; }
};

inline Tensor random_tensor(opt::rng &r, u32 Y, u32 X, u32 C, u32 bits, bool is_signed)
{
    Tensor t{Y, X, C, std::vector<int64_t>(size_t(Y) * X * C)};
    for (auto &e : t.v) {
        const int64_t raw = static_cast<int64_t>(r() % (uint64_t(1) << bits));
        e = is_signed ? opt::wrap_signed(raw, bits) : raw;
    }
    return t;
}

// The staged (local) input of a tensor: channel-interleaved rows, or channel
// slices of 8 (4 for 16-bit samples) one after another in each row.
inline std::vector<u8> stage(const Tensor &t, u32 bits, bool sliced)
{
    const u32 B = local_bytes(bits), S = B == 2 ? 4 : 8;
    std::vector<u8> buf(size_t(t.Y) * t.X * t.C * B + 64, 0);
    const bool cut = sliced && t.C >= S;
    for (u32 y = 0; y < t.Y; y++)
        for (u32 x = 0; x < t.X; x++)
            for (u32 c = 0; c < t.C; c++) {
                const size_t at =
                    (size_t(y) * t.X * t.C + (cut ? (c / S) * size_t(t.X) * S + x * S + c % S : x * t.C + c)) * B;
                const uint64_t v = static_cast<uint64_t>(t.at(y, x, c));
                for (u32 b = 0; b < B; b++) buf[at + b] = static_cast<u8>(v >> (8 * b));
            }
    return buf;
}

// The pad value as a sample of the local width.
inline int64_t pad_sample(const Geo &g)
{
    const u32 bits = 8 * local_bytes(g.in_bits);
    const int64_t raw = g.pad_value & ((1u << bits) - 1);
    return g.in_signed ? opt::wrap_signed(raw, bits) : raw;
}

// The padded image: H' x W' pixels. Transposed convolutions first insert
// stride - 1 filler pixels and rows, and their repeat padding replicates the
// edges only on the stride grid.
inline Tensor padded(const Geo &g, const Tensor &in)
{
    const bool tc = g.type == TRANS_CONV_OP;
    const u32 sx = tc ? g.sx : 1, sy = tc ? g.sy : 1;
    const u32 EX = (in.X - 1) * sx + 1, EY = (in.Y - 1) * sy + 1;
    const int64_t fill = pad_sample(g);
    Tensor e{EY, EX, in.C, std::vector<int64_t>(size_t(EY) * EX * in.C, fill)};
    for (u32 y = 0; y < in.Y; y++)
        for (u32 x = 0; x < in.X; x++)
            for (u32 c = 0; c < in.C; c++) e.v[(size_t(y * sy) * EX + x * sx) * in.C + c] = in.at(y, x, c);
    const u32 H = EY + g.pt + g.pb, W = EX + g.pl + g.pr;
    Tensor p{H, W, in.C, std::vector<int64_t>(size_t(H) * W * in.C, fill)};
    for (u32 y = 0; y < H; y++) {
        int64_t sy_row;  // source row of e, or -1 for a filler row
        if (y < g.pt) sy_row = g.rpt && (g.pt - y) % sy == 0 ? 0 : -1;
        else if (y >= g.pt + EY) sy_row = g.rpt && (y - (g.pt + EY - 1)) % sy == 0 ? int64_t(EY) - 1 : -1;
        else sy_row = y - g.pt;
        if (sy_row < 0) continue;
        for (u32 x = 0; x < W; x++) {
            int64_t sx_col;
            if (x < g.pl) sx_col = g.rpt && (g.pl - x) % sx == 0 ? 0 : -1;
            else if (x >= g.pl + EX) sx_col = g.rpt && (x - (g.pl + EX - 1)) % sx == 0 ? int64_t(EX) - 1 : -1;
            else sx_col = x - g.pl;
            if (sx_col < 0) continue;
            for (u32 c = 0; c < in.C; c++) p.v[(size_t(y) * W + x) * in.C + c] = e.at(u32(sy_row), u32(sx_col), c);
        }
    }
    return p;
}

// Output extent of one axis.
inline u32 out_size(u32 padded_extent, u32 k, u32 s, u32 d) { return (padded_extent - d * (k - 1) - 1) / s + 1; }

// Samples per kernel row of the weights as the operator reads them
// (kernel padding to the 128-bit granule included), and the channels per
// window slice of the im2col order.
inline u32 kernel_row(const Geo &g)
{
    const u32 Kc = g.dw ? 1 : (g.grp_in ? g.grp_in : g.Ci);
    const u32 ks = g.Kx * g.Ky * Kc, fac = g.wgt_bits < 5 ? 32 : 128 / (8 * local_bytes(g.wgt_bits));
    return (ks + fac - 1) / fac * fac;
}
inline u32 window_slice(u32 chans, u32 B) { return chans * B > 8 ? 8 / B : chans; }

// Raw output of a convolution or transposed convolution: Yo x Xo pixels of Co
// accumulators (32-bit saturated, or 64-bit unshifted with acc64).
inline std::vector<int64_t> conv(const Geo &g, const Tensor &in, const std::vector<int64_t> &w, u32 &Xo, u32 &Yo)
{
    const Tensor p = padded(g, in);
    const bool tc = g.type == TRANS_CONV_OP;
    const u32 sx = tc ? 1 : g.sx, sy = tc ? 1 : g.sy;
    Xo = out_size(p.X, g.Kx, sx, g.dx);
    Yo = out_size(p.Y, g.Ky, sy, g.dy);
    const u32 B = local_bytes(g.in_bits), row = kernel_row(g);
    const int rshift = g.mac_shift ? (g.wgt_bits < 5 ? 0 : 8) : 0;
    std::vector<int64_t> out(size_t(Xo) * Yo * g.Co);
    for (u32 i = 0; i < Yo; i++)
        for (u32 j = 0; j < Xo; j++)
            for (u32 k = 0; k < g.Co; k++) {
                int64_t acc = rshift ? int64_t(1) << (rshift - 1) : 0;
                u32 c0 = 0, cn = in.C;
                if (g.grp_in) c0 = (k / g.grp_k) * g.grp_in, cn = g.grp_in;
                if (g.dw) c0 = k, cn = 1;
                const u32 q = window_slice(g.grp_in ? g.grp_in : in.C, B);
                for (u32 ky = 0; ky < g.Ky; ky++)
                    for (u32 kx = 0; kx < g.Kx; kx++)
                        for (u32 wc = 0; wc < cn; wc++) {
                            const int64_t x = p.at(i * sy + ky * g.dy, j * sx + kx * g.dx, c0 + wc);
                            const size_t idx = g.dw ? size_t(k) * row + ky * g.Kx + kx
                                                    : size_t(k) * row + ((wc / q) * g.Kx * g.Ky + ky * g.Kx + kx) * q +
                                                          wc % q;
                            acc = opt::wrap_signed(acc + w[idx] * x, 40);
                        }
                if (!g.acc64) acc = opt::clamp64(acc >> rshift, INT32_MIN, INT32_MAX);
                out[(size_t(i) * Xo + j) * g.Co + k] = acc;
            }
    return out;
}

// Raw output of a pooling node: one 32-bit value per pixel and channel
// (window maximum, or window sum for average pooling).
inline std::vector<int64_t> pool(const Geo &g, const Tensor &in, u32 &Xo, u32 &Yo)
{
    const Tensor p = padded(g, in);
    u32 Kx = g.Kx, Ky = g.Ky, dx = g.dx, dy = g.dy, tx = g.Kx, ty = g.Ky;
    if (g.global) {
        Kx = in.X, Ky = in.Y;
        tx = (Kx + dx - 1) / dx, ty = (Ky + dy - 1) / dy;
        Xo = out_size(p.X, Kx, g.sx, 1);
        Yo = out_size(p.Y, Ky, g.sy, 1);
    } else {
        Xo = out_size(p.X, Kx, g.sx, dx);
        Yo = out_size(p.Y, Ky, g.sy, dy);
    }
    std::vector<int64_t> out(size_t(Xo) * Yo * in.C);
    for (u32 i = 0; i < Yo; i++)
        for (u32 j = 0; j < Xo; j++)
            for (u32 c = 0; c < in.C; c++) {
                int64_t best = g.in_signed ? INT32_MIN : 0, sum = 0;
                for (u32 ky = 0; ky < ty; ky++)
                    for (u32 kx = 0; kx < tx; kx++) {
                        const int64_t v = p.at((i * g.sy + ky * dy) % p.Y, j * g.sx + kx * dx, c);
                        best = std::max(best, v);
                        sum += v;
                    }
                const int64_t r = g.type == AVGPOOL_OP ? sum : best;
                out[(size_t(i) * Xo + j) * in.C + c] = static_cast<int32_t>(static_cast<uint32_t>(r));
            }
    return out;
}

}  // namespace convref
