// Convolution-family input reads.
#include "kesu_conv_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_circular_rows.h"
#include "kesu_deconv_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"

namespace {

struct Geometry {
    u64 X, Y, Ci, w, wl;
    u64 Re, Rl;   // external and local row bytes
    u64 Q;        // channels per slice of the input width
    u64 pix;      // local bytes of one pixel's channels
    u64 pad;      // local bytes of one pixel's force padding
    u64 padded_row;
};

Geometry geometry_of(const Kesu_Conv_Op &op)
{
    Geometry g{};
    // A transposed convolution reads its input at its own extent.
    const auto *deconv = dynamic_cast<const Kesu_Deconv_Op *>(&op);
    g.X = deconv ? deconv->m_im_x : op.Xi, g.Y = deconv ? deconv->m_im_y : op.Yi, g.Ci = op.Ci, g.w = op.actBitwidth, g.wl = op.actBitwidthLocal;
    g.Re = (g.X * g.Ci * g.w + 7) / 8;
    g.Rl = (g.X * g.Ci * g.wl + 7) / 8;
    g.Q = (g.w > 8 && g.w < 17) ? 4 : 8;
    g.pix = (g.Ci * g.wl + 7) / 8;
    g.pad = (u64(op.m_Ci_force_padding) * g.wl + 7) / 8;
    g.padded_row = op.m_Ci_force_padding ? ((g.Ci + op.m_Ci_force_padding) * g.X * g.wl + 7) / 8 : g.Rl;
    return g;
}

// The force padding of one pixel whose channels are at `pixel`, appended at `out`; returns its bytes.
u64 force_padding(const Kesu_Conv_Op &op, const Geometry &g, const u8 *pixel, u8 *out)
{
    const bool mid = g.w >= 9 && g.w <= 16;
    if (g.Ci == 4 && mid && op.m_Ci_force_padding == 4) {
        std::memcpy(out, pixel, g.pix);  // the pixel's four channels a second time
        return g.pix;
    }
    if (op.sub_slice_mode && mid) {
        const u64 Ps = (g.Q * g.wl + 7) / 8, Pz = g.Q > g.Ci ? ((g.Q - g.Ci) * g.wl + 7) / 8 : 0;
        std::memset(out, 0, Pz);
        std::memcpy(out + Pz, pixel, std::min(g.pix, Ps));
        if (Ps > g.pix) std::memset(out + Pz + g.pix, 0, Ps - g.pix);
        return Pz + Ps;
    }
    std::memset(out, 0, g.pad);
    return g.pad;
}

// Pixels of one local row (channel-interleaved) to `dst` with their padding; returns the bytes written.
u64 pad_row(const Kesu_Conv_Op &op, const Geometry &g, const u8 *row, u8 *dst)
{
    u64 at = 0;
    for (u64 x = 0; x < g.X; x++) {
        std::memcpy(dst + at, row + x * g.pix, g.pix);
        at += g.pix;
        at += force_padding(op, g, row + x * g.pix, dst + at);
    }
    return at;
}


// Reads `n` samples of w bits at src (skipping `skip` leading samples) into
// `out` at the local width.
void read_samples(Kesu_MemPort &port, const u8 *src, u64 skip, u64 n, const Geometry &g, bool is_signed, u8 *out)
{
    if (g.w % 8 == 0) {
        port.read(out, src + skip * g.w / 8, n * g.w / 8);
        return;
    }
    const u64 total = skip + n;
    std::vector<u8> packed((total * g.w + 7) / 8), wide(total * (g.wl / 8));
    port.read(packed.data(), src, packed.size());
    Kesu_Util::unpack_unaligned_data(static_cast<u8>(g.w), static_cast<u32>(total), packed.data(), wide.data(),
                                     is_signed);
    std::memcpy(out, wide.data() + skip * (g.wl / 8), n * (g.wl / 8));
}

}  // namespace

u32 kesu_conv_input_staging_size(const Kesu_Conv_Op &op)
{
    const Geometry g = geometry_of(op);
    const u64 rows = g.Y * std::max(g.padded_row, g.Rl);
    return static_cast<u32>(std::max<u64>(Kesu_Interface::getInputSize(&op), rows));
}

Kesu_RESULT kesu_conv_read_input(Kesu_Conv_Op &op, u8 *dst, const u8 *src, u32 src_stride, const u8 *loopback,
                                 Kesu_MemPort &port)
{
    const Geometry g = geometry_of(op);
    const u64 expected = Kesu_Interface::getInputSize(&op);
    if (expected < g.Y * g.Re) {
        std::printf("ZUDE: ERROR: %s:%d Packed size %u > input size %u \n", "Conv_read_input", __LINE__,
                    static_cast<u32>(g.Y * g.Re), static_cast<u32>(expected));
        std::fflush(stdout);
    }
    std::vector<u8> row(g.Rl + g.pix + 64);

    if (loopback != nullptr) {
        if (op.m_Ci_force_padding == 0) {
            std::memcpy(dst, loopback, g.Y * g.Rl);
            return KESU_SUCCESS;
        }
        u64 at = 0;
        for (u64 y = 0; y < g.Y; y++) at += pad_row(op, g, loopback + y * g.Rl, dst + at);
        op.apply_Cin_force_slice_padding();
        return KESU_SUCCESS;
    }

    // A row stride of 0 means rows back to back.
    const u64 S = src_stride != 0 ? src_stride : g.Re, F = op.m_front_skip_in_slice_mode_bytes;
    const u64 buf_rows = g.Y + op.circ_buf_rows_delta_in;
    // A grouped convolution computes group by group on channel slices: an
    // interleaved input is gathered and cut into slices.
    const bool group_slices = op.is_group_conv && !op.in_chan_slice_first && !op.sub_slice_mode;
    std::vector<u8> gathered(group_slices ? g.Y * g.Rl : 0);
    u8 *out = group_slices ? gathered.data() : dst;
    for (u64 i = 0; i < g.Y; i++) {
        const u8 *mem = src + kesu_circular_row(op.row_start_idx_in, op.row_reverse_rd != 0, i, buf_rows, g.Y) * S;
        if (!op.in_chan_slice_first || op.sub_slice_mode) {
            // Channel-interleaved: after the front skip (bytes, or samples in sub-slice mode).
            const u64 f = op.sub_slice_mode ? op.m_front_skip_in_subslice_mode_samples : 0;
            const u8 *at = op.sub_slice_mode ? mem : mem + F;
            if (op.sub_slice_mode && g.w % 8 == 0) at += f * g.w / 8;
            read_samples(port, at, g.w % 8 == 0 ? 0 : f, g.X * g.Ci, g, op.inputType, row.data());
            if (op.m_Ci_force_padding) out += pad_row(op, g, row.data(), out);
            else std::memcpy(out, row.data(), g.Rl), out += g.Rl;
            continue;
        }
        // Channel-sliced: slices m_slice_stride_in apart, back to back locally.
        const u64 P = op.num_in_chans_per_slice, slices = g.Ci / P;
        const u64 slice_local = (g.wl * g.X * P + 7) / 8;
        for (u64 s = 0; s < slices; s++)
            read_samples(port, mem + F + s * op.m_slice_stride_in, 0, g.X * P, g, op.inputType, out + s * slice_local);
        out += g.Rl;
    }
    if (op.operationType == CV_SCALING_OP && op.in_chan_slice_first && !op.sub_slice_mode) {
        // The scaling kernel reads channel-interleaved rows.
        const std::vector<u8> sliced(dst, dst + g.Y * g.Rl);
        const u32 slice = static_cast<u32>((g.wl * g.X * op.num_in_chans_per_slice + 7) / 8);
        Kesu_Conv_Op::conv_actv_channel_deslice(dst, sliced.data(), static_cast<u16>(g.Ci), static_cast<u16>(g.X),
                                                static_cast<u16>(g.Y), static_cast<u8>(g.wl), static_cast<u32>(g.Rl),
                                                slice, static_cast<u32>(g.Rl));
    }
    if (group_slices) {
        const u32 slice = static_cast<u32>((g.wl * g.X * op.num_in_chans_per_slice + 7) / 8);
        Kesu_Conv_Op::conv_actv_channel_slice(dst, gathered.data(), static_cast<u16>(g.Ci), static_cast<u16>(g.X),
                                              static_cast<u16>(g.Y), static_cast<u8>(g.wl), static_cast<u32>(g.Rl),
                                              slice, static_cast<u32>(g.Rl));
        op.in_chan_slice_first = 1;
    }
    op.apply_Cin_force_slice_padding();
    return KESU_SUCCESS;
}
