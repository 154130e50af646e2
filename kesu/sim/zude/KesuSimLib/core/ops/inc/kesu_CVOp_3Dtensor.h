// A dense image of rows x columns x channels on which the vision kernels work.
//
// Element (y, x, c) lies at (y * X + x) * C + c: rows one after another,
// pixels within a row, channels innermost, as the core's image rows. Views
// address a whole row, a whole column, or one channel of a row or column; a
// view can also read the array column-major, element (x, y, c) at
// (x * Y + y) * C + c, which is how the transpose writes its result.
//
// Arithmetic on elements wraps modulo 2^32 for both element types: it is done
// in unsigned 32-bit arithmetic, so a signed overflow is defined.
//
// An index outside the tensor raises std::runtime_error ("Invalid index!" for
// a view, "Matrix subscript out of bounds" for an element) and leaves the
// tensor unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kesu_sim_types.h"

// Wrapping product and sum of two 32-bit elements.
template <typename T>
inline T kesu_cv_wrap_mul(T a, T b)
{
    static_assert(sizeof(T) == 4, "vision elements are 32 bits wide");
    return static_cast<T>(static_cast<u32>(a) * static_cast<u32>(b));
}
template <typename T>
inline T kesu_cv_wrap_add(T a, T b)
{
    static_assert(sizeof(T) == 4, "vision elements are 32 bits wide");
    return static_cast<T>(static_cast<u32>(a) + static_cast<u32>(b));
}

// The indices start + i0 * stride[0] + i1 * stride[1], 0 <= ik < len[k],
// enumerated with i1 varying fastest. A one-dimensional view has len[1] = 1.
struct kesu_cv_gslice {
    size_t start = 0;
    size_t len[2] = {0, 1};
    size_t stride[2] = {0, 0};

    size_t size() const { return len[0] * len[1]; }
    template <typename F>
    void for_each(F &&f) const
    {
        size_t k = 0;
        for (size_t i0 = 0; i0 < len[0]; i0++)
            for (size_t i1 = 0, at = start + i0 * stride[0]; i1 < len[1]; i1++, at += stride[1]) f(k++, at);
    }
};

template <typename T>
class three_d_tensor {
    static_assert(std::is_same_v<T, s32> || std::is_same_v<T, u32>, "vision tensors hold s32 or u32");

public:
    three_d_tensor(u32 rows, u32 cols, u32 chans)
        : m_data(size_t(rows) * cols * chans, T(0)), m_Y(rows), m_X(cols), m_C(chans)
    {
    }

    u32 rows() const { return m_Y; }
    u32 cols() const { return m_X; }
    u32 chans() const { return m_C; }
    const std::vector<T> &data() const { return m_data; }

    T &operator()(u32 y, u32 x, u32 c) { return m_data[index(y, x, c)]; }
    const T &operator()(u32 y, u32 x, u32 c) const { return m_data[index(y, x, c)]; }

    // Row r: its pixels in order, channels innermost. Transposed: row r of
    // the column-major reading.
    kesu_cv_gslice get_row_gslice(u32 row_idx, bool transposed) const
    {
        const u32 rows = transposed ? m_X : m_Y, cols = transposed ? m_Y : m_X;
        check(row_idx < rows);
        return view(size_t(row_idx) * cols * m_C, size_t(cols) * m_C, 1, 1, 0);
    }
    // Column x: rows in order, channels innermost.
    kesu_cv_gslice get_col_gslice(u32 col_idx, bool transposed) const
    {
        const u32 rows = transposed ? m_X : m_Y, cols = transposed ? m_Y : m_X;
        check(col_idx < cols);
        return view(size_t(col_idx) * m_C, rows, size_t(cols) * m_C, m_C, 1);
    }
    // Channel c of row r, columns in order.
    kesu_cv_gslice get_row_chan_gslice(u32 chan_idx, u32 row_idx, bool transposed) const
    {
        const u32 rows = transposed ? m_X : m_Y, cols = transposed ? m_Y : m_X;
        check(chan_idx < m_C && row_idx < rows);
        return view(chan_idx + size_t(row_idx) * cols * m_C, cols, m_C, 1, 0);
    }
    // Channel c of column x, rows in order.
    kesu_cv_gslice get_col_chan_gslice(u32 chan_idx, u32 col_idx, bool transposed) const
    {
        const u32 rows = transposed ? m_X : m_Y, cols = transposed ? m_Y : m_X;
        check(chan_idx < m_C && col_idx < cols);
        return view(chan_idx + size_t(col_idx) * m_C, rows, size_t(cols) * m_C, 1, 0);
    }

    std::vector<T> gather(const kesu_cv_gslice &s) const
    {
        std::vector<T> out(s.size());
        s.for_each([&](size_t k, size_t at) { out[k] = m_data[at]; });
        return out;
    }
    void scatter(const kesu_cv_gslice &s, const std::vector<T> &v)
    {
        s.for_each([&](size_t k, size_t at) { m_data[at] = v[k]; });
    }

    // Row r (m_X x m_C elements) or column x (m_Y x m_C elements), each
    // element times `multiplier`.
    std::vector<T> get_row_copy(u32 row_idx, T multiplier) const
    {
        return scaled(get_row_gslice(row_idx, false), multiplier);
    }
    std::vector<T> get_col_copy(u32 col_idx, T multiplier) const
    {
        return scaled(get_col_gslice(col_idx, false), multiplier);
    }

    // Element (y, x, c) takes the old (y, X - 1 - x, c).
    three_d_tensor &flip_lr()
    {
        for (u32 c = 0; c < m_C; c++)
            for (u32 y = 0; y < m_Y; y++) reverse(get_row_chan_gslice(c, y, false));
        return *this;
    }
    // Element (y, x, c) takes the old (Y - 1 - y, x, c).
    three_d_tensor &flip_tb()
    {
        for (u32 c = 0; c < m_C; c++)
            for (u32 x = 0; x < m_X; x++) reverse(get_col_chan_gslice(c, x, false));
        return *this;
    }
    // X rows of Y columns: the new (x, y, c) is the old (y, x, c).
    three_d_tensor &transpose()
    {
        const three_d_tensor old = *this;
        for (u32 i = 0; i < m_Y; i++) scatter(get_col_gslice(i, true), old.gather(old.get_row_gslice(i, false)));
        std::swap(m_Y, m_X);
        return *this;
    }

private:
    size_t index(u32 y, u32 x, u32 c) const
    {
        if (y >= m_Y || x >= m_X || c >= m_C) throw std::runtime_error("Matrix subscript out of bounds");
        return (size_t(y) * m_X + x) * m_C + c;
    }
    static void check(bool ok)
    {
        if (!ok) throw std::runtime_error("Invalid index!");
    }
    static kesu_cv_gslice view(size_t start, size_t len0, size_t stride0, size_t len1, size_t stride1)
    {
        kesu_cv_gslice s;
        s.start = start, s.len[0] = len0, s.stride[0] = stride0, s.len[1] = len1, s.stride[1] = stride1;
        return s;
    }
    std::vector<T> scaled(const kesu_cv_gslice &s, T multiplier) const
    {
        std::vector<T> out(s.size());
        s.for_each([&](size_t k, size_t at) { out[k] = kesu_cv_wrap_mul(m_data[at], multiplier); });
        return out;
    }
    void reverse(const kesu_cv_gslice &s)
    {
        std::vector<T> v = gather(s);
        std::reverse(v.begin(), v.end());
        scatter(s, v);
    }

    std::vector<T> m_data;
    u32 m_Y, m_X, m_C;
};
