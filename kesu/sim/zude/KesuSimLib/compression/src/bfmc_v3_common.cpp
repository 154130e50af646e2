// Bit-plane transposition of 64-byte groups.
#include "bfmc_v3_common.h"

#include <cstring>

namespace {

// Inverts the low seven bits of a byte whose top bit is set (its own inverse).
inline u8 sign_fold(u8 b) { return (b & 0x80) ? static_cast<u8>(b ^ 0x7F) : b; }

}  // namespace

int traspose_bit_plane(u8 *trasnposed_buf, const u8 *inBuf, int sign, u8 mode)
{
    u8 out[BFMC_V3_TRANSPOSED_GROUP_BYTES] = {};
    if (mode == 0) {
        for (int j = 0; j < 8; j++)
            for (int t = 0; t < 8; t++) {
                const u8 d = sign ? sign_fold(inBuf[8 * j + t]) : inBuf[8 * j + t];
                for (int b = 0; b < 8; b++) out[8 * b + j] |= static_cast<u8>(((d >> b) & 1) << t);
            }
    } else if (mode == 1) {
        for (int b = 0; b < 8; b++)
            for (int j = 0; j < 8; j++)
                for (int t = 0; t < 8; t++) out[8 * j + t] |= static_cast<u8>(((inBuf[8 * b + j] >> t) & 1) << b);
        if (sign)
            for (u8 &d : out) d = sign_fold(d);
    } else {
        return 0;
    }
    std::memcpy(trasnposed_buf, out, sizeof out);
    return 0;
}
