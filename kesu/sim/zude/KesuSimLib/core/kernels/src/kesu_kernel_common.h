// Helpers shared by the simulator's typed kernels: accumulator wrap-arounds,
// element widening, unaligned reads at byte offsets and the circular row walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kesu_kernel_types.h"
#include "kesu_sim_types.h"
#include "npu_basic_op.h"

namespace kesu_kernels {

// Keeps the low `bits` bits of v and sign-extends from the top one of them.
template <int bits>
inline int64 wrap_to(uint64 v)
{
    static_assert(bits > 0 && bits < 64);
    return static_cast<int64>(v << (64 - bits)) >> (64 - bits);
}

inline int64 wrap_to_bits(uint64 v, bool narrow) { return narrow ? wrap_to<32>(v) : wrap_to<40>(v); }

// Additions whose operands may lie anywhere in the 64-bit range (a rounding
// constant of 2^63, a long run of large products) wrap modulo 2^64 instead of
// overflowing.
inline uint64 add_mod64(uint64 a, int64 b) { return a + static_cast<uint64>(b); }

// Widening to 64 bits follows the element type: sign extension for signed
// types, zero extension for unsigned ones.
template <typename T>
constexpr int64 widen(T v)
{
    return static_cast<int64>(v);
}

// An address `offset` bytes from `base`. The offset is added as an unsigned
// 64-bit quantity, so negative strides and offsets that are formed from large
// products never overflow signed arithmetic; the caller keeps the address
// inside its buffer.
template <typename P>
inline P *byte_offset(P *base, int64 offset)
{
    return reinterpret_cast<P *>(reinterpret_cast<uintptr_t>(base) + static_cast<uint64>(offset));
}

// Reads one element of type T at a byte address without alignment assumptions.
template <typename T>
inline T load_unaligned(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Shift counts handed to npu_l64_shift: it takes a 16-bit count modulo 64,
// so a wider count is reduced the same way (keeping its direction) first.
inline int16 shift_count16(int64 count)
{
    if (count > 0) return static_cast<int16>(count % 64);
    return static_cast<int16>(-((-count) % 64));
}

// The rounding constant 2^(shift - 1) of a rounding right shift by `shift`.
inline int64 rounding_constant(int64 shift) { return npu_l64_shift(1, shift_count16(shift - 1)); }

// Arithmetic right shift by `shift` through the 64-bit shift helper.
inline int64 shift_right(int64 v, int64 shift) { return npu_l64_shift(v, shift_count16(-shift)); }

// The 16-bit half of an activation that enters the product: the element is
// taken as a 32-bit integer (sign- or zero-extended by its type), then its
// upper half (arithmetic or logical shift by 16, by the type's signedness) or
// its lower half (zero-extended).
template <typename I>
inline int64 activation_upper_half(I v)
{
    if constexpr (std::is_signed_v<I>) return static_cast<int64>(static_cast<int32>(v) >> 16);
    else return static_cast<int64>(static_cast<uint32>(v) >> 16);
}

template <typename I>
inline int64 activation_lower_half(I v)
{
    return static_cast<int64>(static_cast<uint32>(static_cast<int32>(v)) & 0xFFFFu);
}

// True when the three element types name entries of the kernel tables (the
// lookups index a table of KESU_ELEM_TYPE_COUNT^3 slots with them).
inline bool valid_triple(kesu_elem_type a, kesu_elem_type b, kesu_elem_type c)
{
    return a < KESU_ELEM_TYPE_COUNT && b < KESU_ELEM_TYPE_COUNT && c < KESU_ELEM_TYPE_COUNT;
}

}  // namespace kesu_kernels
