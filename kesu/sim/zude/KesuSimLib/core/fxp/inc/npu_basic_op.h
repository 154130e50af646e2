// Fixed-point primitives of the simulated accelerator.
//
// Every place of the simulated core that narrows, accumulates or shifts a value
// of the hardware's widths goes through these functions, so that all operators
// round and saturate the same way. They are small inline functions: the matrix
// and element-wise kernels call them once per element.
//
// Name pattern: npu_, the result type, the operation, the operand types in
// argument order, then optional _sat (saturate to the result type), _rnd (round)
// and _shift (a signed 16-bit shift count follows as the last argument). A type
// is s or u followed by its bit count; _h and _l name the upper or lower half,
// lp a product without its low partial product, s1 a shift by one.
//
// Conventions: saturation clamps to the target range; rounding adds half of the
// lowest kept unit before dropping bits (halves round towards plus infinity);
// plain right shifts are arithmetic (towards minus infinity). Shift counts:
// positive shifts left, negative shifts right.
//
// Flags: npu_saturate_flag is set by every saturation that clips ("S"),
// npu_giOverflow by the 16/32-bit overflow cases ("O"). They are thread-local:
// each simulated core runs on its own worker thread and keeps its own flags, so
// the hot path never contends on them.
#pragma once

#include <bit>
#include <cstdint>

#include "kesu_sim_types.h"

constexpr int32 MAX_32 = 2147483647;
constexpr int32 MIN_32 = -2147483647 - 1;
constexpr uint32 UMAX_32 = 4294967295u;
constexpr int16 MAX_16 = 32767;
constexpr int16 MIN_16 = -32768;
constexpr uint16 UMAX_16 = 65535;
constexpr int32 LONGWORD_HALF = 0x40000000;
constexpr int32 SHORTWORD_HALF = 0x4000;

// Set to 1 by the overflow cases marked "O".
inline thread_local int npu_giOverflow = 0;
// Value npu_giOverflow had before the last npu_setOverflow / npu_clearOverflow.
inline thread_local int npu_giOldOverflow = 0;
// Set to 1 by every saturation that clips; never cleared.
inline thread_local boolean npu_saturate_flag = 0;

namespace npu_detail {

inline void set_sat() { npu_saturate_flag = 1; }
inline void set_ovf() { npu_giOverflow = 1; }

// Clamp a signed 64-bit value to [LO, HI]; clipping sets S (and O when asked).
template <typename R, int64 LO, int64 HI, bool OVF = false>
inline R sat_s(int64 x)
{
    if (x > HI) {
        set_sat();
        if (OVF) set_ovf();
        return static_cast<R>(HI);
    }
    if (x < LO) {
        set_sat();
        if (OVF) set_ovf();
        return static_cast<R>(LO);
    }
    return static_cast<R>(x);
}

// Clamp an unsigned 64-bit value to [0, HI].
template <typename R, uint64 HI>
inline R sat_u(uint64 x)
{
    if (x > HI) {
        set_sat();
        return static_cast<R>(HI);
    }
    return static_cast<R>(x);
}

constexpr int64 smin(int n) { return -(int64(1) << (n - 1)); }
constexpr int64 smax(int n) { return (int64(1) << (n - 1)) - 1; }
constexpr int64 umax(int n) { return (int64(1) << n) - 1; }

// 64-bit shift by any count: left for s > 0, arithmetic right by -s otherwise.
// Counts beyond the width give 0 (left) or the sign (right).
inline int64 shl64(int64 x, int s)
{
    if (s > 0) {
        if (s >= 64) return 0;
        return static_cast<int64>(static_cast<uint64>(x) << s);
    }
    const int n = -s;
    if (n >= 64) return x < 0 ? -1 : 0;
    return x >> n;
}

inline int64 wrap_add64(int64 a, int64 b)
{
    return static_cast<int64>(static_cast<uint64>(a) + static_cast<uint64>(b));
}

inline int64 wrap_sub64(int64 a, int64 b)
{
    return static_cast<int64>(static_cast<uint64>(a) - static_cast<uint64>(b));
}

// Plain 16/32-bit shifts with non-negative counts.
inline int16 shl16(int16 a, int n)
{
    if (n >= 16) return 0;
    return static_cast<int16>(static_cast<uint16>(static_cast<uint32>(static_cast<uint16>(a)) << n));
}
inline int16 shr16(int16 a, int n)
{
    if (n >= 15) return a < 0 ? -1 : 0;
    return static_cast<int16>(a >> n);
}
inline int32 shl32(int32 a, int n)
{
    if (n >= 32) return 0;
    return static_cast<int32>(static_cast<uint32>(a) << n);
}
inline int32 shr32(int32 a, int n)
{
    if (n >= 31) return a < 0 ? -1 : 0;
    return a >> n;
}

// Saturating 32-bit shifts (any count).
inline int32 ovf32(int32 a)
{
    set_sat();
    set_ovf();
    return a > 0 ? MAX_32 : MIN_32;
}
inline int32 shr32_sat(int32 a, int s);
inline int32 shl32_sat(int32 a, int s)
{
    if (s == 0 || a == 0) return a;
    if (s > 0) {
        if (s > 30) return ovf32(a);
        const int64 r = static_cast<int64>(a) * (int64(1) << s);
        if (r > MAX_32 || r < MIN_32) return ovf32(a);
        return static_cast<int32>(r);
    }
    if (s >= -30) return shr32_sat(a, -s);
    set_sat();
    return a < 0 ? -1 : 0;
}
inline int32 shr32_sat(int32 a, int s)
{
    if (s == 0 || a == 0) return a;
    if (s > 0) {
        if (s > 30) return a < 0 ? -1 : 0;
        return a >> s;
    }
    if (s >= -30) return shl32_sat(a, -s);
    return ovf32(a);
}

// Saturating 16-bit shifts (any count); they set only O.
inline int16 ovf16(int16 a)
{
    set_ovf();
    return a > 0 ? MAX_16 : MIN_16;
}
inline int16 shr16_sat(int16 a, int s);
inline int16 shl16_sat(int16 a, int s)
{
    if (s == 0 || a == 0) return a;
    if (s > 0) {
        if (s > 14) return ovf16(a);
        const int32 r = static_cast<int32>(a) * (int32(1) << s);
        if (r > MAX_16 || r < MIN_16) return ovf16(a);
        return static_cast<int16>(r);
    }
    if (s >= -14) return shr16_sat(a, -s);
    return a < 0 ? -1 : 0;
}
inline int16 shr16_sat(int16 a, int s)
{
    if (s == 0 || a == 0) return a;
    if (s > 0) {
        if (s > 14) return a < 0 ? -1 : 0;
        return static_cast<int16>(a >> s);
    }
    if (s >= -14) return shl16_sat(a, -s);
    return ovf16(a);
}

// Sign-extend the low n bits of x.
inline int64 sext(int64 x, int n)
{
    return static_cast<int64>(static_cast<uint64>(x) << (64 - n)) >> (64 - n);
}

}  // namespace npu_detail

extern "C" {

// ---------------------------------------------------------------------------
// Saturating conversions
// ---------------------------------------------------------------------------

inline int8 npu_s3_saturate_s64(int64 a) { return npu_detail::sat_s<int8, -4, 3>(a); }
inline int8 npu_s4_saturate_s64(int64 a) { return npu_detail::sat_s<int8, -8, 7>(a); }
inline int8 npu_s6_saturate_s64(int64 a) { return npu_detail::sat_s<int8, -32, 31>(a); }
inline int8 npu_s8_saturate_s64(int64 a) { return npu_detail::sat_s<int8, -128, 127>(a); }
inline int16 npu_s10_saturate_s64(int64 a) { return npu_detail::sat_s<int16, -512, 511>(a); }
inline int16 npu_s12_saturate_s64(int64 a) { return npu_detail::sat_s<int16, -2048, 2047>(a); }
inline int16 npu_s16_saturate_s64(int64 a) { return npu_detail::sat_s<int16, MIN_16, MAX_16>(a); }
inline int32 npu_s32_saturate_s64(int64 a) { return npu_detail::sat_s<int32, MIN_32, MAX_32, true>(a); }
inline int16 npu_s16_saturate_s32(int32 a) { return npu_detail::sat_s<int16, MIN_16, MAX_16, true>(a); }

inline uint8 npu_u3_saturate_s64(int64 a) { return npu_detail::sat_s<uint8, 0, 7>(a); }
inline uint8 npu_u4_saturate_s64(int64 a) { return npu_detail::sat_s<uint8, 0, 15>(a); }
inline uint8 npu_u6_saturate_s64(int64 a) { return npu_detail::sat_s<uint8, 0, 63>(a); }
inline uint8 npu_u8_saturate_s64(int64 a) { return npu_detail::sat_s<uint8, 0, 255>(a); }
inline uint16 npu_u10_saturate_s64(int64 a) { return npu_detail::sat_s<uint16, 0, 1023>(a); }
inline uint16 npu_u12_saturate_s64(int64 a) { return npu_detail::sat_s<uint16, 0, 4095>(a); }
inline uint16 npu_u16_saturate_s64(int64 a) { return npu_detail::sat_s<uint16, 0, 65535>(a); }
inline uint32 npu_u31_saturate_s64(int64 a) { return npu_detail::sat_s<uint32, 0, 0x7FFFFFFF>(a); }
inline uint32 npu_u32_saturate_s64(int64 a) { return npu_detail::sat_s<uint32, 0, 0xFFFFFFFF>(a); }

inline uint8 npu_u3_saturate_u64(uint64 a) { return npu_detail::sat_u<uint8, 7>(a); }
inline uint8 npu_u4_saturate_u64(uint64 a) { return npu_detail::sat_u<uint8, 15>(a); }
inline uint8 npu_u6_saturate_u64(uint64 a) { return npu_detail::sat_u<uint8, 63>(a); }
inline uint8 npu_u8_saturate_u64(uint64 a) { return npu_detail::sat_u<uint8, 255>(a); }
inline uint16 npu_u10_saturate_u64(uint64 a) { return npu_detail::sat_u<uint16, 1023>(a); }
inline uint16 npu_u12_saturate_u64(uint64 a) { return npu_detail::sat_u<uint16, 4095>(a); }
inline uint16 npu_u16_saturate_u64(uint64 a) { return npu_detail::sat_u<uint16, 65535>(a); }

// Older names: S only, never O.
inline int32 npu_l_saturate(int64 a) { return npu_detail::sat_s<int32, MIN_32, MAX_32>(a); }
inline int16 npu_saturate(int64 a) { return npu_detail::sat_s<int16, MIN_16, MAX_16>(a); }
inline uint32 npu_l_unsigned_saturate(int64 a) { return npu_detail::sat_s<uint32, 0, 0xFFFFFFFF>(a); }
inline uint16 npu_unsigned_saturate(int64 a) { return npu_detail::sat_s<uint16, 0, 65535>(a); }

// ---------------------------------------------------------------------------
// Additions and subtractions (exact in 64 bits before saturating)
// ---------------------------------------------------------------------------

inline int8 npu_s3_add_s32_s32_sat(int32 a, int32 b) { return npu_s3_saturate_s64(int64(a) + b); }
inline int8 npu_s4_add_s32_s32_sat(int32 a, int32 b) { return npu_s4_saturate_s64(int64(a) + b); }
inline int8 npu_s6_add_s32_s32_sat(int32 a, int32 b) { return npu_s6_saturate_s64(int64(a) + b); }
inline int8 npu_s8_add_s32_s32_sat(int32 a, int32 b) { return npu_s8_saturate_s64(int64(a) + b); }
inline int16 npu_s10_add_s32_s32_sat(int32 a, int32 b) { return npu_s10_saturate_s64(int64(a) + b); }
inline int16 npu_s12_add_s32_s32_sat(int32 a, int32 b) { return npu_s12_saturate_s64(int64(a) + b); }
inline int16 npu_s16_add_s32_s32_sat(int32 a, int32 b) { return npu_s16_saturate_s64(int64(a) + b); }
inline uint8 npu_u3_add_s32_s32_sat(int32 a, int32 b) { return npu_u3_saturate_s64(int64(a) + b); }
inline uint8 npu_u4_add_s32_s32_sat(int32 a, int32 b) { return npu_u4_saturate_s64(int64(a) + b); }
inline uint8 npu_u6_add_s32_s32_sat(int32 a, int32 b) { return npu_u6_saturate_s64(int64(a) + b); }
inline uint8 npu_u8_add_s32_s32_sat(int32 a, int32 b) { return npu_u8_saturate_s64(int64(a) + b); }
inline uint16 npu_u10_add_s32_s32_sat(int32 a, int32 b) { return npu_u10_saturate_s64(int64(a) + b); }
inline uint16 npu_u12_add_s32_s32_sat(int32 a, int32 b) { return npu_u12_saturate_s64(int64(a) + b); }
inline uint16 npu_u16_add_s32_s32_sat(int32 a, int32 b) { return npu_u16_saturate_s64(int64(a) + b); }
inline uint32 npu_u32_add_s32_s32_sat(int32 a, int32 b) { return npu_u32_saturate_s64(int64(a) + b); }

inline int8 npu_s8_sub_s32_s32_sat(int32 a, int32 b) { return npu_s8_saturate_s64(int64(a) - b); }
inline int16 npu_s16_sub_s32_s32_sat(int32 a, int32 b) { return npu_s16_saturate_s64(int64(a) - b); }

inline int32 npu_s32_add_s32_s32_sat(int32 a, int32 b) { return npu_s32_saturate_s64(int64(a) + b); }
inline int32 npu_s32_sub_s32_s32_sat(int32 a, int32 b) { return npu_s32_saturate_s64(int64(a) - b); }

inline int8 npu_s4_add_s4_s4_sat(int8 a, int8 b) { return npu_s4_saturate_s64(int64(a) + b); }
inline int8 npu_s4_sub_s4_s4_sat(int8 a, int8 b) { return npu_s4_saturate_s64(int64(a) - b); }
inline int8 npu_s8_add_s8_s8_sat(int8 a, int8 b) { return npu_s8_saturate_s64(int64(a) + b); }
inline int8 npu_s8_sub_s8_s8_sat(int8 a, int8 b) { return npu_s8_saturate_s64(int64(a) - b); }

inline uint8 npu_u4_add_u4_u4_sat(uint8 a, uint8 b) { return npu_u4_saturate_s64(int64(a) + b); }
inline uint8 npu_u4_sub_u4_u4_sat(uint8 a, uint8 b) { return npu_u4_saturate_s64(int64(a) - b); }
inline uint8 npu_u8_add_u8_u8_sat(uint8 a, uint8 b) { return npu_u8_saturate_s64(int64(a) + b); }
inline uint8 npu_u8_sub_u8_u8_sat(uint8 a, uint8 b) { return npu_u8_saturate_s64(int64(a) - b); }
inline uint16 npu_u16_add_u16_u16_sat(uint16 a, uint16 b) { return npu_u16_saturate_s64(int64(a) + b); }
inline uint16 npu_u16_sub_u16_u16_sat(uint16 a, uint16 b) { return npu_u16_saturate_s64(int64(a) - b); }
inline uint32 npu_u32_add_u32_u32_sat(uint32 a, uint32 b) { return npu_u32_saturate_s64(int64(a) + b); }
inline uint32 npu_u32_sub_u32_u32_sat(uint32 a, uint32 b) { return npu_u32_saturate_s64(int64(a) - b); }

inline int16 npu_s16_add_s16_s16_sat(int16 a, int16 b) { return npu_s16_saturate_s32(int32(a) + b); }
inline int16 npu_s16_sub_s16_s16_sat(int16 a, int16 b) { return npu_s16_saturate_s32(int32(a) - b); }

// The int32 + int16 sum wraps at 32 bits before it is saturated to 16 bits.
inline int16 npu_s16_add_s32_s16_sat(int32 a, int16 b)
{
    return npu_s16_saturate_s32(static_cast<int32>(static_cast<uint32>(a) + static_cast<uint32>(int32(b))));
}

// Wrapping at the result width.
inline int16 npu_s16_add_s16_s16(int16 a, int16 b) { return static_cast<int16>(static_cast<uint16>(a + b)); }
inline int16 npu_s16_sub_s16_s16(int16 a, int16 b) { return static_cast<int16>(static_cast<uint16>(a - b)); }
inline int32 npu_s32_add_s32_s32(int32 a, int32 b)
{
    return static_cast<int32>(static_cast<uint32>(a) + static_cast<uint32>(b));
}
inline int32 npu_s32_sub_s32_s32(int32 a, int32 b)
{
    return static_cast<int32>(static_cast<uint32>(a) - static_cast<uint32>(b));
}

// Exact (sign- or zero-extended operands, 64-bit wrap).
inline int64 npu_s64_add_s32_s32(int32 a, int32 b) { return int64(a) + b; }
inline int64 npu_s64_add_s32_u32(int32 a, uint32 b) { return int64(a) + b; }
inline int64 npu_s64_add_s64_s32(int64 a, int32 b) { return npu_detail::wrap_add64(a, b); }
inline int64 npu_s64_add_s64_s64(int64 a, int64 b) { return npu_detail::wrap_add64(a, b); }
inline uint64 u64_add_u64_u64(uint64 a, uint64 b) { return a + b; }
inline int64 npu_s64_sub_s64_s64(int64 a, int64 b) { return npu_detail::wrap_sub64(a, b); }
inline int64 npu_s64_sub_u32_u32(uint32 a, uint32 b) { return int64(a) - int64(b); }

// ---------------------------------------------------------------------------
// Logic, absolute value, negation, minimum and maximum
// ---------------------------------------------------------------------------

inline int16 npu_s16_and_s16_s16(int16 a, int16 b) { return static_cast<int16>(a & b); }
inline int32 npu_s32_and_s32_s32(int32 a, int32 b) { return a & b; }
inline int16 npu_s16_complement_s16(int16 a) { return static_cast<int16>(~a); }

inline uint16 npu_u16_abs_s16_sat(int16 a)
{
    if (a == MIN_16) {
        npu_detail::set_ovf();
        return MAX_16;
    }
    return static_cast<uint16>(a < 0 ? -a : a);
}

inline uint32 npu_u32_abs_s32_sat(int32 a)
{
    if (a == MIN_32) {
        npu_detail::set_sat();
        npu_detail::set_ovf();
        return MAX_32;
    }
    return static_cast<uint32>(a < 0 ? -a : a);
}

inline int16 npu_s16_neg_s16_sat(int16 a)
{
    if (a == MIN_16) {
        npu_detail::set_ovf();
        return MAX_16;
    }
    return static_cast<int16>(-a);
}

inline int32 npu_s32_neg_s32_sat(int32 a)
{
    if (a == MIN_32) {
        npu_detail::set_ovf();
        return MAX_32;
    }
    return -a;
}

inline int16 npu_s16_min_s16_s16(int16 a, int16 b) { return a < b ? a : b; }
inline int32 npu_s32_min_s32_s32(int32 a, int32 b) { return a < b ? a : b; }
inline int16 npu_s16_max_s16_s16(int16 a, int16 b) { return a > b ? a : b; }
inline int32 npu_s32_max_s32_s32(int32 a, int32 b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// Halves
// ---------------------------------------------------------------------------

inline int16 npu_s16_extract_s32_h(int32 a) { return static_cast<int16>(static_cast<uint32>(a) >> 16); }
inline int16 npu_s16_extract_s32_l(int32 a) { return static_cast<int16>(static_cast<uint32>(a)); }
inline uint16 npu_u16_extract_s32_l(int32 a) { return static_cast<uint16>(static_cast<uint32>(a)); }
inline int32 npu_s32_extract_s64_l(int64 a) { return static_cast<int32>(static_cast<uint64>(a)); }
inline uint32 npu_u32_extract_s64_l(int64 a) { return static_cast<uint32>(static_cast<uint64>(a)); }
inline int16 npu_s16_extract_s64_l(int64 a) { return static_cast<int16>(static_cast<uint64>(a)); }
inline int16 npu_s16_extract_s64_h(int64 a) { return static_cast<int16>(static_cast<uint64>(a) >> 16); }

// The rounding addition wraps at 32 bits: 2^31 - 2^15 gives -32768.
inline int16 npu_s16_extract_s64_h_rnd(int64 a)
{
    const uint32 low = static_cast<uint32>(static_cast<uint64>(a)) + 0x8000u;
    return static_cast<int16>(low >> 16);
}

inline int16 npu_s16_extract_s64_h_sat(int64 a)
{
    return npu_s16_extract_s32_h(npu_s32_saturate_s64(a));
}

// The rounding addition saturates: 2^31 - 2^15 gives 32767.
inline int16 npu_s16_round_s32_sat(int32 a)
{
    return npu_s16_extract_s32_h(npu_s32_add_s32_s32_sat(a, 0x8000));
}

inline int32 npu_s32_deposit_s16_l(int16 a) { return a; }
inline int32 npu_s32_deposit_s16_h(int16 a) { return static_cast<int32>(static_cast<uint32>(static_cast<uint16>(a)) << 16); }

// ---------------------------------------------------------------------------
// Shifts
// ---------------------------------------------------------------------------

inline int64 npu_s64_shl_s64(int64 a, int16 shift) { return npu_detail::shl64(a, shift); }
// The accelerator's 64-bit shifter: the count is taken modulo 64 in both
// directions (left for a count above 0, arithmetic right by -count
// otherwise), so a count of 64 shifts by 0 and 65 by 1.
inline int64 npu_l64_shift(int64 a, int16 shift)
{
    if (shift > 0) return static_cast<int64>(static_cast<uint64>(a) << (shift % 64));
    return a >> ((-int(shift)) % 64);
}

// (x + 2^(rShift - 1)) >> rShift, formed without overflowing: floor(x / 2^r)
// plus the last bit shifted out.
inline int64 npu_l64_round_rshift(int64 x, uint8 rShift)
{
    if (rShift == 0) return x;
    if (rShift >= 64) return 0;
    return (x >> rShift) + ((x >> (rShift - 1)) & 1);
}

inline int16 npu_s16_shr_s16(int16 a, int16 shift);
inline int16 npu_s16_shl_s16(int16 a, int16 shift)
{
    if (shift == 0 || a == 0) return a;
    if (shift < 0) return npu_detail::shr16(a, -int(shift));
    return npu_detail::shl16(a, shift);
}
inline int16 npu_s16_shr_s16(int16 a, int16 shift)
{
    if (shift == 0 || a == 0) return a;
    if (shift < 0) return npu_detail::shl16(a, -int(shift));
    return npu_detail::shr16(a, shift);
}
inline int32 npu_s32_shl_s32(int32 a, int16 shift)
{
    if (shift == 0 || a == 0) return a;
    if (shift < 0) return npu_detail::shr32(a, -int(shift));
    return npu_detail::shl32(a, shift);
}
inline int32 npu_s32_shr_s32(int32 a, int16 shift)
{
    if (shift == 0 || a == 0) return a;
    if (shift < 0) return npu_detail::shl32(a, -int(shift));
    return npu_detail::shr32(a, shift);
}

inline int16 npu_s16_shl_s16_sat(int16 a, int16 shift) { return npu_detail::shl16_sat(a, shift); }
inline int16 npu_s16_shr_s16_sat(int16 a, int16 shift) { return npu_detail::shr16_sat(a, shift); }
inline int32 npu_s32_shl_s32_sat(int32 a, int16 shift) { return npu_detail::shl32_sat(a, shift); }
inline int32 npu_s32_shr_s32_sat(int32 a, int16 shift) { return npu_detail::shr32_sat(a, shift); }

// Left shifts saturate; a right shift rounds with the last bit shifted out.
inline int32 npu_s32_shl_s32_rnd_sat(int32 a, int16 shift)
{
    if (shift < -31) return 0;
    if (shift >= 0) return npu_detail::shl32_sat(a, shift);
    return npu_s32_add_s32_s32_sat(npu_detail::shl32_sat(a, shift), npu_detail::shl32_sat(a, shift + 1) & 1);
}

inline int16 npu_s16_shl_s16_sat_rnd(int16 a, int16 shift)
{
    if (shift < -15) return 0;
    if (shift >= 0) return npu_detail::shl16_sat(a, shift);
    return npu_s16_add_s16_s16_sat(npu_detail::shl16_sat(a, shift),
                                   static_cast<int16>(npu_detail::shl16_sat(a, shift + 1) & 1));
}

// ---------------------------------------------------------------------------
// Multiplications (exact products before any shift or saturation)
// ---------------------------------------------------------------------------

inline int32 npu_s32_mult_s16_s16(int16 a, int16 b) { return int32(a) * int32(b); }
inline int32 npu_s32_mult_s16_u16(int16 a, uint16 b) { return int32(a) * int32(b); }
inline uint32 npu_u32_mult_u16_u16(uint16 a, uint16 b) { return uint32(a) * uint32(b); }

// 2·a·b; -32768 · -32768 saturates.
inline int32 npu_s32_mult_s16_s16_shift_sat(int16 a, int16 b)
{
    const int32 p = int32(a) * int32(b);
    if (p == LONGWORD_HALF) {
        npu_detail::set_sat();
        npu_detail::set_ovf();
        return MAX_32;
    }
    return p * 2;
}

inline int16 npu_s16_mult_s16_s16_shift_sat(int16 a, int16 b)
{
    return npu_s16_extract_s32_h(npu_s32_mult_s16_s16_shift_sat(a, b));
}

inline int64 npu_s64_mult_s32_s32(int32 a, int32 b) { return int64(a) * int64(b); }
inline int64 npu_s64_mult_s32_u32(int32 a, uint32 b) { return int64(a) * int64(b); }
inline int64 npu_s64_mult_s32_s16(int32 a, int16 b) { return int64(a) * int64(b); }
inline int64 npu_s64_mult_u32_s16(uint32 a, int16 b) { return int64(a) * int64(b); }
inline int64 npu_s64_mult_s32_u16(int32 a, uint16 b) { return int64(a) * int64(b); }

inline int64 npu_s64_mult_s16_s16_shift(int16 a, int16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, shift);
}
inline int64 npu_s64_mult_s16_u16_shift(int16 a, uint16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, shift);
}
inline int64 npu_s64_mult_u16_u16_shift(uint16 a, uint16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, shift);
}

inline int64 npu_s64_mult_s32_s16_shift(int32 a, int16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, int(shift) - 16);
}
inline int64 npu_s64_mult_s32_u16_shift(int32 a, uint16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, int(shift) - 16);
}
inline int64 npu_s64_mult_u32_s16_shift(uint32 a, int16 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, int(shift) - 16);
}

inline int64 npu_s64_mult_s32_s32_shift(int32 a, int32 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * b, int(shift) - 32);
}
inline int64 npu_s64_mult_s32_u32_shift(int32 a, uint32 b, int16 shift)
{
    return npu_detail::shl64(int64(a) * int64(b), int(shift) - 32);
}

// Product without the low x low partial product; the middle terms are
// truncated after their shift.
inline int64 npu_s64_mult_lp_s32_s32_shift(int32 a, int32 b, int16 shift)
{
    const int64 ah = a >> 16, al = a & 0xFFFF;
    const int64 bh = b >> 16, bl = b & 0xFFFF;
    const int64 mid = npu_detail::shl64(npu_detail::shl64(ah * bl + al * bh, shift), -16);
    return npu_detail::wrap_add64(mid, npu_detail::shl64(ah * bh, shift));
}
inline int64 npu_s64_mult_lp_s32_u32_shift(int32 a, uint32 b, int16 shift)
{
    const int64 ah = a >> 16, al = a & 0xFFFF;
    const int64 bh = b >> 16, bl = b & 0xFFFF;
    const int64 mid = npu_detail::shl64(npu_detail::shl64(ah * bl + al * bh, shift), -16);
    return npu_detail::wrap_add64(mid, npu_detail::shl64(ah * bh, shift));
}

// Upper word of the 64-bit product, rounded.
inline int32 npu_s32_mult_s32_s32_rnd_sat(int32 a, int32 b)
{
    return npu_s32_saturate_s64((int64(a) * b + (int64(1) << 31)) >> 32);
}

// a·b / 2^15 rounded, built from the halves of a; every step saturates.
inline int32 npu_s32_mult_s32_s16_rnd_sat(int32 a, int16 b)
{
    const int16 ah = static_cast<int16>(a >> 16);
    const int32 al = a & 0xFFFF;
    const int32 low = npu_s32_add_s32_s32_sat(int32(b) * al, 0x4000) >> 15;
    return npu_s32_add_s32_s32_sat(low, npu_s32_mult_s16_s16_shift_sat(b, ah));
}

// ---------------------------------------------------------------------------
// Multiply-accumulate
// ---------------------------------------------------------------------------

// The product is not doubled.
inline int32 npu_s32_mac_s32_s16_s16_sat(int32 acc, int16 a, int16 b)
{
    return npu_s32_add_s32_s32_sat(acc, int32(a) * int32(b));
}

// acc - 2·a·b, formed exactly (2·a·b reaches 2^31 for a = b = -32768).
inline int32 npu_s32_msu_s32_s16_s16_sat(int32 acc, int16 a, int16 b)
{
    return npu_s32_saturate_s64(int64(acc) - 2 * int64(a) * int64(b));
}

inline int16 npu_s16_mac_s32_s16_s16_sat_rnd(int32 acc, int16 a, int16 b)
{
    return npu_s16_round_s32_sat(npu_s32_mac_s32_s16_s16_sat(acc, a, b));
}
inline int16 npu_s16_msu_s32_s16_s16_sat_rnd(int32 acc, int16 a, int16 b)
{
    return npu_s16_round_s32_sat(npu_s32_msu_s32_s16_s16_sat(acc, a, b));
}

inline int64 npu_s64_mac_s64_s16_s16_shift(int64 acc, int16 a, int16 b, int16 shift)
{
    return npu_detail::wrap_add64(acc, npu_detail::shl64(int64(a) * b, shift));
}
inline int64 npu_s64_mac_s64_s16_s16_s1(int64 acc, int16 a, int16 b)
{
    return npu_s64_mac_s64_s16_s16_shift(acc, a, b, 1);
}
inline int64 npu_s64_mac_s64_s16_s16_shift_sat(int64 acc, int16 a, int16 b, int16 shift)
{
    return npu_s32_saturate_s64(npu_s64_mac_s64_s16_s16_shift(acc, a, b, shift));
}

// Lv · v / 2^15 from the halves of Lv.
inline int32 npu_s32_mls_s32_s16_sat(int32 Lv, int16 v)
{
    const int32 low = npu_s32_shr_s32_sat(int32(v) * (Lv & 0xFFFF), 15);
    return npu_s32_mac_s32_s16_s16_sat(low, v, npu_s16_extract_s32_h(Lv));
}

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

// Left shifts that bring a non-zero value to 0x40000000..0x7FFFFFFF (positive)
// or -2^31..-2^30-1 (negative); 0 for 0, 31 for -1.
inline int16 npu_s16_norm_s32(int32 a)
{
    if (a == 0) return 0;
    if (a == -1) return 31;
    const uint32 m = static_cast<uint32>(a < 0 ? ~a : a);
    return static_cast<int16>(std::countl_zero(m) - 1);
}

inline int16 npu_s16_norm_s16(int16 a) { return npu_s16_norm_s32(npu_s32_deposit_s16_h(a)); }

// Shift count (negative for right shifts) that brings a 64-bit value into
// -2^31..2^31-1 with as many left shifts as keep it there.
inline int16 npu_s16_norm_s64(int64 a)
{
    if (a == 0) return 0;
    const uint64 m = static_cast<uint64>(a < 0 ? ~a : a);
    return static_cast<int16>(std::countl_zero(m) - 33);
}

inline int32 npu_s32_cl1_s32(int32 a) { return std::countl_one(static_cast<uint32>(a)); }

// ---------------------------------------------------------------------------
// Overflow flags and two comparisons
// ---------------------------------------------------------------------------

inline int npu_isOverflow(void) { return npu_giOverflow; }
inline int npu_setOverflow(void)
{
    npu_giOldOverflow = npu_giOverflow;
    npu_giOverflow = 1;
    return npu_giOldOverflow;
}
inline int npu_clearOverflow(void)
{
    npu_giOldOverflow = npu_giOverflow;
    npu_giOverflow = 0;
    return npu_giOldOverflow;
}
inline int npu_popOverflow(void)
{
    const int cur = npu_giOverflow;
    npu_giOverflow = npu_giOldOverflow;
    return cur;
}
inline boolean npu_changed(int value1, int value2) { return value1 != value2 ? 1 : 0; }
inline int npu_change_if_valid(int originalValue, int newValue) { return newValue == -1 ? originalValue : newValue; }

// ---------------------------------------------------------------------------
// Accumulator wrap-arounds
// ---------------------------------------------------------------------------

// Bits 0..27, sign-extended from bit 27 when `sign` is set, else zero-extended.
inline int64 npu_handle_28bit_acc_overflow(int64 accu, bool sign)
{
    if (sign) return npu_detail::sext(accu, 28);
    return static_cast<int64>(static_cast<uint64>(accu) & 0xFFFFFFFull);
}
inline int64 npu_handle_33bit_acc_overflow(int64 accu) { return npu_detail::sext(accu, 33); }
inline int64 npu_handle_38bit_acc_overflow(int64 accu) { return npu_detail::sext(accu, 38); }
inline int64 npu_handle_41bit_acc_overflow(int64 accu) { return npu_detail::sext(accu, 41); }

// A 48-bit accumulator narrowed to 40 bits; bit 47 is the sign. For a
// sign-extended value within ±2^47 this saturates to the signed 40-bit range.
inline int64 npu_handle_48bit_signed_acc_overflow(int64 accu)
{
    constexpr int64 max40 = (int64(1) << 39) - 1;
    constexpr int64 min40 = -(int64(1) << 39);
    constexpr uint64 low40 = (uint64(1) << 40) - 1;
    if (((static_cast<uint64>(accu) >> 47) & 1) == 0) {
        if (accu >= max40) return max40;
        return static_cast<int64>(static_cast<uint64>(accu) & low40);
    }
    if (accu < min40) return min40;
    return static_cast<int64>(static_cast<uint64>(accu) | ~low40);
}

}  // extern "C"

// Per-row mean: for each of `rows` 64-bit row sums, (sum · mean_scale) shifted
// arithmetically right by `shift`, saturated to the element type given by
// `bitWidth` (8, 16 or 32) and `outputType` (1 signed, 0 unsigned) and stored
// at the next element of outputPtr. Other widths store nothing.
void per_row_mean(const int64 *inputPtr, void *outputPtr, uint8 bitWidth, bool outputType, uint8 shift,
                  uint16 mean_scale, uint32 rows);
