// Element types of the simulator's typed kernels.
//
// Every kernel family is one template expanded for a list of element types;
// the lists name the types by their width-named spelling (s8 ... u32). The
// dispatch tables of the families are indexed by kesu_elem_type, so that an
// operator chooses its kernel once per node from the node's widths and
// signedness and then calls it directly.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kesu_sim_types.h"

enum kesu_elem_type : u8 {
    KESU_ELEM_S8 = 0,
    KESU_ELEM_S16 = 1,
    KESU_ELEM_S32 = 2,
    KESU_ELEM_S64 = 3,
    KESU_ELEM_U8 = 4,
    KESU_ELEM_U16 = 5,
    KESU_ELEM_U32 = 6,
    KESU_ELEM_TYPE_COUNT = 7,
};

// The element type of a local width (8, 16, 32 or 64 bits) and signedness;
// KESU_ELEM_TYPE_COUNT for any other width (and for unsigned 64 bits).
constexpr kesu_elem_type kesu_elem_type_of(unsigned bits, bool is_signed)
{
    switch (bits) {
    case 8: return is_signed ? KESU_ELEM_S8 : KESU_ELEM_U8;
    case 16: return is_signed ? KESU_ELEM_S16 : KESU_ELEM_U16;
    case 32: return is_signed ? KESU_ELEM_S32 : KESU_ELEM_U32;
    case 64: return is_signed ? KESU_ELEM_S64 : KESU_ELEM_TYPE_COUNT;
    default: return KESU_ELEM_TYPE_COUNT;
    }
}

// The kesu_elem_type of a width-named C++ type.
template <typename T>
constexpr kesu_elem_type kesu_elem_type_v =
    std::is_same_v<T, s8>    ? KESU_ELEM_S8
    : std::is_same_v<T, s16> ? KESU_ELEM_S16
    : std::is_same_v<T, s32> ? KESU_ELEM_S32
    : std::is_same_v<T, s64> ? KESU_ELEM_S64
    : std::is_same_v<T, u8>  ? KESU_ELEM_U8
    : std::is_same_v<T, u16> ? KESU_ELEM_U16
    : std::is_same_v<T, u32> ? KESU_ELEM_U32
                             : KESU_ELEM_TYPE_COUNT;

// Index of a type triple in a three-dimensional dispatch table.
constexpr unsigned kesu_elem_triple_index(kesu_elem_type a, kesu_elem_type b, kesu_elem_type c)
{
    return (static_cast<unsigned>(a) * KESU_ELEM_TYPE_COUNT + static_cast<unsigned>(b)) * KESU_ELEM_TYPE_COUNT +
           static_cast<unsigned>(c);
}

constexpr unsigned KESU_ELEM_TRIPLE_COUNT = KESU_ELEM_TYPE_COUNT * KESU_ELEM_TYPE_COUNT * KESU_ELEM_TYPE_COUNT;
