// DBNC weight streams: block-normalised, offset-based compression of 8- or
// 16-bit weights.
//
// A stream is a 9-byte header (uncompressed size, width code, block-header
// size, sign flag, two 16-bit offsets) followed by blocks: a 1- or 2-byte block
// header (offset index, block norm, length code) and a payload of fields of
// W - norm bits packed least significant bit first. A block of norm W - 1 has
// no payload: every sample equals its offset.
//
// The three routines keep no state and allocate nothing. The stream walk with
// its bounds (compressed size, output size, offset index, norm) is
// Kesu_Util::decompress_weights.
#pragma once

#include <cstdint>

#include "kesu_sim_types.h"

constexpr u32 DBNC_STREAM_HEADER_BYTES = 9;
// Largest block: 256 samples.
constexpr u32 DBNC_MAX_BLOCK_SAMPLES = 256;
// Most plain bytes one stream byte after the header can stand for: a constant
// block of 256 one-byte samples behind a 1-byte header, or of 512 bytes
// behind a 2-byte header.
constexpr u32 DBNC_MAX_BYTES_PER_STREAM_BYTE = 256;

// Reads the 9-byte stream header. The byte width is set to 1 (code 3) or 2
// (code 4) and left unchanged for any other code. Always 0.
int32_t DBNC_decode_header(const u8 *pBufIn, u16 *uncmprBytewidth, u16 *headerSize, s16 *offset_buf,
                           u16 *compr_data_sign, u32 *uncompressedSize);

// Decodes one block header of `header_size_bits` (8 or 16) bits for samples of
// `bitwidth` (8 or 16) bits. Returns the payload size in bytes (0 for a
// constant block), or -1 (with a message, block length 0) for another header size.
int32_t DBNC_decode_block_header(const u8 *pBufIn, u16 bitwidth, u16 header_size_bits, u16 *blockNorm,
                                 u16 *block_len, u16 *offset_idx);

// Writes `block_len` samples of bitwidth / 8 bytes decoded from the payload at
// pBufIn plus `offset_val`; returns the samples written, or -1 (with a message)
// for a block length of 0. Reads exactly the payload's bytes. The block norm
// must be below `bitwidth`.
int32_t DBNC_decompress_payload(const u8 *pBufIn, u8 *pBufOut, u16 bitwidth, s16 offset_val, u16 compr_data_sign,
                                u16 header_size_bits, u16 blockNorm, u16 block_len);

// Walks the blocks of a whole stream of `compr_size` bytes (header included)
// into `out`, which holds `out_size` bytes: the uncompressed size of the
// stream's header, as DBNC_stream_info reported it. Never reads past the
// stream nor writes past `out`: the samples of a last block beyond the output
// are dropped. Returns 0, or -1 (with a message) for a stream that ends inside
// a block, an offset index other than 0 and 1, or a block norm of W or more.
int32_t DBNC_decompress_stream(const u8 *pBufIn, u32 compr_size, u8 *out, u32 out_size);
