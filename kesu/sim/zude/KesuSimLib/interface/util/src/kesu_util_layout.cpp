// Sub-byte packing and layout conversions between the external layout in the
// accelerator's memory and the local layout of the core's staging buffers.
//
// Buffers are untyped byte images; multi-byte samples are read and written
// little-endian with memcpy, so no buffer needs any alignment.
#include <cstring>

#include "kesu_interface.h"
#include "kesu_util.h"
#include "kesu_util_log.h"

namespace {

u16 load_u16(const u8 *p)
{
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

void store_u16(u8 *p, u16 v) { std::memcpy(p, &v, 2); }

// Sign-extends the low `w` bits of v into a 32-bit value.
u32 extend(u32 v, u32 w, bool is_signed)
{
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const u32 mask = (w >= 32) ? 0xFFFFFFFFu : ((1u << w) - 1);
    v &= mask;
    // A signed 4-bit 0xD has bit 3 set and becomes 0xFFFFFFFD, or -3; callers then cut the result
    // down to their own storage size.
    if (is_signed && w > 0 && w < 32 && ((v >> (w - 1)) & 1)) v |= ~mask;
    return v;
}

bool is_weight_width(u32 w)
{
    switch (w) {
    case 3: case 4: case 6: case 8: case 10: case 12: case 16: case 32: return true;
    default: return false;
    }
}

// Geometry of interleaved weights: G rows per group, chunks of c bytes, rows of
// R packed bytes, R / c rounds per group.
struct InterleaveGeometry {
    u32 G;
    u64 c, R, rounds;
};

InterleaveGeometry interleave_geometry(u32 columns, u32 w)
{
    InterleaveGeometry g;
    g.G = w <= 4 ? 16 : 8;
    // A chunk holds 8 samples up to 8 bits and 4 samples above: 4-bit weights use 4 bytes, 12-bit
    // weights 6.
    g.c = w <= 8 ? w : w * 4 / 8;
    g.R = u64(columns) * w / 8;
    // The geometry is computed before the width is checked, so a width of 0 must not divide by
    // zero here.
    g.rounds = g.c ? g.R / g.c : 0;
    return g;
}

// Both interleaving functions call this before touching any buffer and return 1 when it fails. The
// row count must fill whole groups, as the copy loops work on complete groups only.
bool check_interleave(const char *func, int line, u32 rows, u32 w, const InterleaveGeometry &g)
{
    KESU_UTIL_ENSURE(is_weight_width(w), false, func, __LINE__, "unsupported weight bit width %u\n", w);
    KESU_UTIL_ENSURE(rows % g.G == 0, false, func, line,
                     "ROWS or Number of kernels needs to be a multiple of %u, for %u bit weights interleaving\n", g.G,
                     w);
    return true;
}

// Selects the low half for 0 and the high half otherwise. For a signed 0xF3 that gives 3 and 0xFF.
u8 nibble(u8 byte, u32 which, bool is_signed)
{
    const u8 v = which ? static_cast<u8>(byte >> 4) : static_cast<u8>(byte & 0xF);
    return static_cast<u8>(extend(v, 4, is_signed));
}

template <typename T>
T load(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void row_max(const u8 *in, u8 *out, u32 nrows, u32 ncols)
{
    for (u32 r = 0; r < nrows; ++r) {
        const u8 *row = in + u64(r) * ncols * sizeof(T);
        // The search starts from the row's own first element, so negative rows work; it needs at
        // least one column, which inline_max_row checks.
        T m = load<T>(row);
        for (u32 c = 1; c < ncols; ++c) {
            const T v = load<T>(row + u64(c) * sizeof(T));
            if (v > m) m = v;
        }
        std::memcpy(out + u64(r) * sizeof(T), &m, sizeof(T));
    }
}

}  // namespace

void Kesu_Interface::pack_unaligned_data(u8 w, u32 n, const void *in, void *out)
{
    // Widths 8, 16 and above do nothing and leave the output untouched.
    if (!((w >= 1 && w < 8) || (w >= 9 && w <= 15))) return;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    const u32 mask = (1u << w) - 1;
    u64 acc = 0;
    u32 nbits = 0;
    u64 o = 0;
    for (u32 i = 0; i < n; ++i) {
        // Unpacked samples take one byte below 8 bits and two bytes above.
        const u32 v = w < 8 ? src[i] : load_u16(src + 2 * u64(i));
        // New samples enter above the bits still waiting. The 3-bit samples 1, 2 and 3 add up to
        // 0xD1, which is written once 9 bits are present; the ninth bit stays for the next byte.
        acc |= u64(v & mask) << nbits;
        nbits += w;
        while (nbits >= 8) {
            dst[o++] = static_cast<u8>(acc);
            acc >>= 8;
            nbits -= 8;
        }
    }
    // The last partial byte has zeros in its unused upper bits.
    if (nbits > 0) dst[o] = static_cast<u8>(acc);
}

// Reverses pack_unaligned_data and also accepts widths 8 and 16. Each sample takes one output byte
// up to 8 bits and two above that.
void Kesu_Util::unpack_unaligned_data(u8 w, u32 n, const void *in, void *out, bool is_signed)
{
    if (w == 0 || w > 16) return;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    // Bytes are fetched only when the next sample needs them, so the reader
    // never goes past the ceil(n * w / 8) bytes of the stream.
    u64 acc = 0;
    u32 nbits = 0;
    u64 pos = 0;
    for (u32 i = 0; i < n; ++i) {
        while (nbits < w) {
            acc |= u64(src[pos++]) << nbits;
            nbits += 8;
        }
        // The accumulator may already hold bits of the next sample; extend masks them off before
        // they are shifted down.
        const u32 v = extend(static_cast<u32>(acc), w, is_signed);
        acc >>= w;
        nbits -= w;
        if (w <= 8) dst[i] = static_cast<u8>(v);
        else store_u16(dst + 2 * u64(i), static_cast<u16>(v));
    }
}

void Kesu_Util::truncate_to_final_bitwidth(void *buf, u8 local_bits, u8 ext_bits, u8 is_signed, u32 n)
{
    // Samples are stored at their local width; sign extension from the external
    // width within that storage gives the value a read from memory would give.
    (void)local_bits;
    u8 *p = static_cast<u8 *>(buf);
    // Works in place on unpacked samples. With 4 external bits a signed 0x1D becomes 0xFD; widths
    // 8 and 16 already fill their storage and stay unchanged.
    if (ext_bits >= 1 && ext_bits < 8) {
        for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(extend(p[i], ext_bits, is_signed != 0));
    } else if (ext_bits >= 9 && ext_bits <= 15) {
        for (u32 i = 0; i < n; ++i) {
            u8 *q = p + 2 * u64(i);
            store_u16(q, static_cast<u16>(extend(load_u16(q), ext_bits, is_signed != 0)));
        }
    }
}

// Restores plain rows from groups in which the rows take turns, chunk by chunk. Input and output
// must not overlap.
int Kesu_Util::weights_deinterleave(const void *in, void *out, u32 rows, u32 columns, u16 w, u32 group_stride)
{
    const InterleaveGeometry g = interleave_geometry(columns, w);
    if (!check_interleave("weights_deinterleave", 65, rows, w, g)) return 1;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    for (u64 grp = 0; grp < rows / g.G; ++grp) {
        // Each group is located by group_stride, so the input may have padding between groups.
        const u8 *s = src + grp * group_stride;
        for (u64 k = 0; k < g.rounds; ++k) {
            for (u64 j = 0; j < g.G; ++j) {
                // Chunk k of row j returns to byte k * c of that row. With 8-bit weights and 16
                // columns, stream chunk 9 is round 1 of row 1 and lands at byte 16 + 8 = 24.
                std::memcpy(dst + (grp * g.G + j) * g.R + k * g.c, s, g.c);
                s += g.c;
            }
        }
    }
    return 0;
}

// Writes the groups back to back. When rows consist of whole chunks, weights_deinterleave undoes
// this with a group_stride of G * R, which is 8 * 16 = 128 bytes for 8-bit weights and 16 columns.
int Kesu_Util::weights_interleave(const void *in, void *out, u32 rows, u32 columns, u16 w)
{
    const InterleaveGeometry g = interleave_geometry(columns, w);
    if (!check_interleave("weights_interleave", 138, rows, w, g)) return 1;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *d = static_cast<u8 *>(out);
    for (u64 grp = 0; grp < rows / g.G; ++grp) {
        for (u64 k = 0; k < g.rounds; ++k) {
            for (u64 j = 0; j < g.G; ++j) {
                std::memcpy(d, src + (grp * g.G + j) * g.R + k * g.c, g.c);
                d += g.c;
            }
        }
    }
    return 0;
}

// Each byte becomes two, low nibble first, so the output needs twice the input size. It must be a
// separate buffer, as the first step would already overwrite the second input byte.
void Kesu_Util::remap_4bit_acts(u8 *out, const u8 *in, u32 bytes, bool is_signed)
{
    for (u64 i = 0; i < bytes; ++i) {
        const u8 b = in[i];
        out[2 * i] = nibble(b, 0, is_signed);
        out[2 * i + 1] = nibble(b, 1, is_signed);
    }
}

void Kesu_Util::remap_4bit_acts_roi(u8 *out, const u8 *in, u32 rows, u32 columns, bool is_signed, u32 row_stride)
{
    // Two samples share a byte, so columns is expected to be even. Input rows start row_stride
    // bytes apart, while output rows follow each other without gaps.
    const u32 row_bytes = columns / 2;
    for (u64 r = 0; r < rows; ++r) {
        remap_4bit_acts(out + r * row_bytes * 2, in + r * row_stride, row_bytes, is_signed);
    }
}

void Kesu_Util::remap_4bit_wgts(s8 *out, const s8 *in, u32 bytes, u8 width_code, bool is_signed)
{
    // For other width codes the output stays untouched, so the caller cannot rely on a plain copy.
    if (width_code != FOUR_BITS) return;
    for (u64 i = 0; i < bytes; ++i) {
        const u8 b = static_cast<u8>(in[i]);
        out[2 * i] = static_cast<s8>(nibble(b, 0, is_signed));
        out[2 * i + 1] = static_cast<s8>(nibble(b, 1, is_signed));
    }
}

void Kesu_Util::remap_8bit_to_4bit(u8 *out, const u8 *in, u32 samples)
{
    // The index points to the second sample of a pair, which becomes the high nibble: 0x3 and 0xF
    // give 0xF3. The write position never passes the samples being read, so packing in place
    // works.
    for (u64 i = 1; i < samples; i += 2) {
        out[i / 2] = static_cast<u8>((in[i - 1] & 0xF) | (in[i] << 4));
    }
}

// The count is in samples, not bytes. A byte width other than 1 or 2 writes nothing.
void Kesu_Util::bufset_var_bw(u8 *buf, u16 value, u32 count, u8 byte_width)
{
    if (byte_width == 1) {
        std::memset(buf, value & 0xFF, count);
    } else if (byte_width == 2) {
        for (u64 i = 0; i < count; ++i) store_u16(buf + 2 * i, value);
    }
}

void Kesu_Interface::copy_matrix(u8 *dst, const u8 *src, s32 rows, u32 row_bytes, u32 dst_step, u32 src_step,
                                 u32 extra_src_step, u32 extra_dst_step)
{
    // Steps run from row start to row start and are added in 64 bits, so the sum cannot wrap. A
    // row count of zero or less copies nothing.
    const u64 src_advance = u64(src_step) + extra_src_step;
    const u64 dst_advance = u64(dst_step) + extra_dst_step;
    for (s64 r = 0; r < rows; ++r) {
        std::memcpy(dst + u64(r) * dst_advance, src + u64(r) * src_advance, row_bytes);
    }
}

void Kesu_Util::circBuffArrange(void *out, const void *in, u16 first_row, u32 rows, u32 columns, u8 bits)
{
    // Zero rows must leave here, since the row count is the divisor below.
    if (rows == 0) return;
    const u64 row_size = u64(columns) * bits / 8;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    for (u64 i = 0; i < rows; ++i) {
        // Input row 0 goes to first_row and later rows wrap to the top: with 4 rows and first_row
        // 3, rows 0, 1, 2 and 3 land in 3, 0, 1 and 2.
        std::memcpy(dst + ((first_row + i) % rows) * row_size, src + i * row_size, row_size);
    }
}

// For 4-bit data columns is the input row length in bytes, two samples each; for other widths it
// counts samples, each stored in whole bytes.
void Kesu_Util::matTranspose(const void *in, void *out, u32 rows, u32 columns, u8 bits)
{
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    if (bits != 4) {
        const u64 e = (u64(bits) + 7) / 8;
        for (u64 c = 0; c < columns; ++c) {
            for (u64 r = 0; r < rows; ++r) {
                std::memcpy(dst + (c * rows + r) * e, src + (r * columns + c) * e, e);
            }
        }
        return;
    }
    // Output sample k is nibble (k / rows) % 2 of input byte (k % rows, k / (2 * rows)).
    const u64 total = 2 * u64(rows) * columns;
    // Two one-byte rows 0x21 and 0x43 yield the samples 1, 3, 2, 4, which pack to 0x31 and 0x42.
    const auto sample = [&](u64 k) -> u8 {
        const u64 j = k / (2 * u64(rows)), h = (k / rows) % 2, r = k % rows;
        return nibble(src[r * columns + j], static_cast<u32>(h), false);
    };
    // The total is even, so each output byte has both of its samples.
    for (u64 k = 0; k < total; k += 2) {
        dst[k / 2] = static_cast<u8>(sample(k) | (sample(k + 1) << 4));
    }
}

int Kesu_Util::inline_max_row(const void *in, void *out, bool row_based, u8 bits, u16 rows, u16 columns,
                              bool is_signed)
{
    if (row_based && rows == 0) return 0;
    const u32 nrows = row_based ? rows : 1;
    // Without row_based the whole matrix is searched as one long row, giving a single maximum; the
    // product of two 16-bit values fits 32 bits.
    const u32 ncols = row_based ? columns : u32(rows) * columns;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    if (bits == 8) {
        // An empty row has no maximum, so the call succeeds without writing any output.
        if (ncols == 0) return 0;
        if (is_signed) row_max<s8>(src, dst, nrows, ncols);
        else row_max<u8>(src, dst, nrows, ncols);
        return 0;
    }
    if (bits == 16) {
        if (ncols == 0) return 0;
        if (is_signed) row_max<s16>(src, dst, nrows, ncols);
        else row_max<u16>(src, dst, nrows, ncols);
        return 0;
    }
    // Other widths produce no maximum, only the error report inside this row loop and the result
    // 1.
    for (u32 r = 0; r < nrows; ++r) {
        if (bits == 32) {
            KESU_UTIL_ERROR("inline_max_row", is_signed ? 1475 : 1509, "Inline max 32 bitwidth not supported \n");
        } else if (is_signed) {
            KESU_UTIL_ERROR("inline_max_row", 1479, "Inline max %u bitwidth not supported \n", unsigned(bits));
        } else {
            KESU_UTIL_ERROR("inline_max_row", 1513, "Inline max %u bitwidth not supported\n", unsigned(bits));
        }
    }
    return 1;
}

void Kesu_Interface::remove_k_skip(u8 *rows, u16 front, u16 back, u8 bits, u16 num_rows, u16 kept)
{
    const u64 row = (u64(front) + kept + back) * bits / 8;
    const u64 keep = u64(kept) * bits / 8, skip = u64(front) * bits / 8;
    // Without skipped bytes the rows are already contiguous.
    if (keep == row) return;
    // Compacts the rows in place, in rising order, so each destination lies at or before its
    // source and no unread row is overwritten; memmove is needed because the two can overlap. With
    // 8-bit samples, front 1, kept 6 and back 1, row 1 moves from byte 9 to byte 6.
    for (u64 r = 0; r < num_rows; r++) std::memmove(rows + r * keep, rows + r * row + skip, keep);
}
