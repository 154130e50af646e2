// Width-named integer types of the accelerator simulator.
//
// The simulated core computes with the hardware's integer widths; kernel and
// primitive names are built from these type names (npu_s32_mac_s32_s16_s16_sat,
// npu_gemm_s32_s8_u16). The fixed-point primitives also use the longer names
// int8 ... uint64 and the 8-bit boolean.
#pragma once

#include <cstdint>

typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef uint8_t boolean;
