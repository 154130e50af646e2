// Stateless geometry and layout utilities of the simulated core.
//
// A simulated tensor has two layouts. External: in the accelerator's memory,
// samples at their coded width (3 to 32 bits), sub-byte widths packed into one
// little-endian bit stream, rows a row stride apart. Local: in the core's
// staging buffers, each sample at its width rounded up to 8, 16 or 32 bits.
// Kesu_Util holds the arithmetic of that geometry (width codes, skip counts,
// matrix and row sizes) and the conversions between the layouts.
//
// Every member is static, keeps no state and allocates nothing; the worker
// threads of both simulated cores may call them at the same time.
#pragma once

#include <vector>

#include "kesu_managed_buffer.h"
#include "kesu_sim_enums.h"
#include "kesu_sim_types.h"

// Size results that cannot be expressed (a skip larger than the row, a size that
// does not fit 32 bits, a front skip the channel-sliced layout cannot express).
constexpr u32 KESU_UTIL_BAD_SIZE = 0xFFFFFFFFu;

// The node configuration fields the geometry helpers read, as stored in the
// 128-byte node configuration (raw field values, nothing decoded).
struct Kesu_Util_Node_Fields {
    u8 operationType = 0;          // NNHW_Operation_Type
    u8 inputBitWidth = 0;          // Data_BitWidth code
    u8 outputBitWidth = 0;         // Data_BitWidth code
    u8 weightBitWidth = 0;         // Data_BitWidth code
    u16 in_channels = 0;           // 9-bit channel code (convolution view)
    u8 front_skip_cnt_in = 0;      // 4 bits
    u8 back_skip_cnt_in = 0;       // 4 bits (non-convolution view)
    u8 channel_first_out_en = 0;   // 1 bit
    u16 chan_slice_stride_in = 0;  // 13 bits, 8-byte units
    u16 chan_slice_stride_out = 0; // 13 bits, 8-byte units
    u8 co_m_padding = 0;           // 4 bits
    u16 curr_row_idx_out = 0;      // 9 bits
    u8 packed_row_wr = 0;          // 1 bit
    u8 out_circ_buf_rows_delta_bit0 = 0;     // 1 bit
    u8 out_circ_buf_rows_delta_bit1to8 = 0;  // 8 bits
};

struct Kesu_HW_Config_V6;
class Kesu_Operator;
class Kesu_GEMM_Op;
class Kesu_Conv_Op;
class Kesu_Deconv_Op;

// Bytes each operand of a node occupies in the accelerator's memory.
struct tensor_sizes_bytes_t {
    u32 inSize = 0;
    u32 outSize = 0;
    u32 wgtSize = 0;
    u32 biasSize = 0;
    u32 bnSize = 0;
};

// Reads the fields above from a node configuration through its field table.
Kesu_Util_Node_Fields kesu_util_node_fields(const Kesu_HW_Config_V6 &cfg);

// Bytes of a compressed output one stream wrote: its encoded bytes and the
// zeros that pad it to a 32-byte boundary of its accelerator address.
struct Kesu_Bfmc_Extent {
    u64 offset;
    u64 bytes;
};

class Kesu_Util {
public:
    Kesu_Util() {}

    // ---- bit widths and skip counts -------------------------------------

    // Width in bits of a Data_BitWidth code (0 for a code above 7).
    static u8 decode_hw_cfg_bit_width(u8 code);

    // Channel count of the 9-bit in_channels code: odd v gives 8 * (v / 2 + 1),
    // even v gives v / 2 + 1.
    static u32 decode_in_channels(u16 code);

    // Left shift (0 or 1) of the input skip counts: sub-byte data counts skipped
    // samples in pairs. Arguments are decoded widths in bits.
    static u8 get_in_skip_cnt_lshift(u8 in_bits, u8 wgt_bits, u8 out_bits, u8 op_type);
    // The same rule applied to 1 << code of the three codes of the 16-bit width
    // word (input code bits 0-2, output bits 3-5, weight bits 6-8).
    static u8 get_in_skip_cnt_lshift(u16 width_word, u8 op_type);
    // Left shift of the output skip counts: element-wise nodes with any operand
    // of exactly 4 bits.
    static u8 get_out_skip_cnt_lshift(u16 width_word, u8 op_type);

    // Bytes skipped at the start of every input row, or KESU_UTIL_BAD_SIZE when a
    // channel-sliced input asks for more than one 8-byte unit.
    static u32 get_front_skip_cnt_in(const Kesu_Util_Node_Fields &cfg);
    // Bytes skipped at the end of every input row (0 for the convolution family).
    static u32 get_back_skip_cnt_in(const Kesu_Util_Node_Fields &cfg);

    // Bytes of a matrix of `rows` rows of `cols` samples of `bits` bits whose
    // rows lie `stride` bytes apart, minus `skip` bytes per row; the last row is
    // counted at its real size. KESU_UTIL_BAD_SIZE when the skip exceeds the row
    // or the size does not fit 32 bits.
    static u32 get_matrix_size(u32 rows, u32 cols, u16 bits, u32 stride, u8 skip);

    // Input channel-slice stride in bytes (the two counts are not used).
    static u32 get_conv_slice_stride_in(const Kesu_Util_Node_Fields &cfg, u16 unused0, u16 unused1);

    // Output circular-buffer row delta to add to the output row count.
    static u16 get_conv_out_circ_buf_row_delta(const Kesu_Util_Node_Fields &cfg, u16 Yo);

    // ---- per-node memory footprints ----------------------------------

    // Largest size a BFMC v3 stream of s bytes can take, rounded up to 16
    // bytes, and its unrounded form.
    static u64 bfmc_compressed_bound(u64 s);
    static u64 bfmc_compressed_bound_unrounded(u64 s);

    // Fills the five footprints of the node at pCfg. A previous node that loops
    // its output back leaves nothing to read (inSize 0). Result 0, or 1 (with a
    // message) when a footprint cannot be formed; such sizes read
    // KESU_UTIL_BAD_SIZE, or 0 for a family whose geometry is not available.
    static int opMemSizes(const void *pCfg, tensor_sizes_bytes_t *sizes, const void *pPrevCfg);

    // The bytes [*first, *end) of a node's output footprint (`outSize` bytes,
    // from opMemSizes) that the node may store into, which is all a node
    // walker moves between memory and its staged copy of the output. An
    // element-wise node writing plain rows stores only the kept samples of
    // each row: the bytes before the first row's kept samples and after the
    // last row's lie outside it (none at all when the skips take the whole
    // row, which the node refuses). Every other node: the whole footprint.
    static void opOutWindow(const void *pCfg, u32 outSize, u32 *first, u32 *end);

    // Bytes of one GEMM input row of `bits`-bit samples as the operator sees it:
    // floor(bits * K / 8), doubled when a 16-bit half of each activation is dropped.
    static u32 get_GEMM_in_row_size(const Kesu_GEMM_Op *op, u8 bits);

    // ---- convolution geometry (operators built from configurations) -------

    // Output channels, width and height of a convolution-family node; other
    // types leave `out` unchanged.
    static void getOutDim(u16 out[3], const void *pCfg);
    // Bytes of a convolution-family input in memory (external) or in the core's
    // buffer (local), from an operator, or from a configuration when
    // `is_cfg` is set (a temporary operator is built from it).
    static u32 get_conv_input_size(const void *op_or_cfg, u8 type, bool external, bool is_cfg);
    // Bytes of a convolution-family output of `ch` channels, Xo by Yo, in memory.
    static u32 get_conv_output_size(const void *pCfg, u16 ch, u16 Xo, u16 Yo);
    // Bytes of one input row of a convolution operator (external or local layout).
    static u32 get_conv_in_row_size(const Kesu_Conv_Op *op, bool external);
    // The same for a transposed convolution, at the width of its own input.
    static u32 get_deconv_in_row_size(const Kesu_Deconv_Op *op, bool external);
    // Bytes of a convolution node's output in the core's buffer: one 32-bit
    // accumulator per output sample.
    static u32 get_conv_local_output_size(const Kesu_Conv_Op *op);

    // ---- sub-byte packing and layout utilities --------------------------

    // Expands n samples of w bits (1..16) from the packed bit stream into one
    // byte (w <= 8) or one little-endian 16-bit word (w 9..16) each, sign-extended
    // when is_signed. Reads only the ceil(n * w / 8) bytes the samples occupy.
    static void unpack_unaligned_data(u8 w, u32 n, const void *in, void *out, bool is_signed);

    // Reduces n expanded samples in place to the external width: bytes for
    // external widths below 8, 16-bit words for 9 to 15; other widths are left
    // unchanged. Signed samples are sign-extended from the external width.
    static void truncate_to_final_bitwidth(void *buf, u8 local_bits, u8 ext_bits, u8 is_signed, u32 n);

    // Interleaved weight groups (read `group_stride` bytes apart) to packed
    // row-major rows. 0, or 1 (with a message) when the row count is not a
    // multiple of the group size or the width is not a weight width.
    static int weights_deinterleave(const void *in, void *out, u32 rows, u32 columns, u16 w, u32 group_stride);
    // Packed row-major rows to interleaved groups written back to back.
    static int weights_interleave(const void *in, void *out, u32 rows, u32 columns, u16 w);

    // Each input byte to two 4-bit samples, low nibble first.
    static void remap_4bit_acts(u8 *out, const u8 *in, u32 bytes, bool is_signed);
    // The same over `rows` rows of columns / 2 bytes read row_stride bytes apart.
    static void remap_4bit_acts_roi(u8 *out, const u8 *in, u32 rows, u32 columns, bool is_signed, u32 row_stride);
    // Splits 4-bit weights (width code 2 only; other codes write nothing).
    static void remap_4bit_wgts(s8 *out, const s8 *in, u32 bytes, u8 width_code, bool is_signed);
    // Packs pairs of bytes into nibbles; an odd last sample is dropped. May run in place.
    static void remap_8bit_to_4bit(u8 *out, const u8 *in, u32 samples);

    // Fills `count` elements of 1 or 2 bytes with `value`; other widths do nothing.
    static void bufset_var_bw(u8 *buf, u16 value, u32 count, u8 byte_width);

    // Copies input row i to output row (first_row + i) mod rows.
    static void circBuffArrange(void *out, const void *in, u16 first_row, u32 rows, u32 columns, u8 bits);

    // Transposes a row-major matrix. For 4-bit data `columns` counts bytes of two
    // samples each (low nibble first) and the output is packed the same way.
    static void matTranspose(const void *in, void *out, u32 rows, u32 columns, u8 bits);

    // Row maxima (row_based) or the maximum of the whole buffer, of signed or
    // unsigned 8- or 16-bit samples, stored at the same width. Other widths store
    // nothing, print one line per row and give 1.
    static int inline_max_row(const void *in, void *out, bool row_based, u8 bits, u16 rows, u16 columns,
                              bool is_signed);

    // ---- compressed tensor transfer (library kesu_sim_io) ----------------
    //
    // Every routine works on host copies: the operand transfers stage the
    // compressed bytes of an operand's footprint and hand them over with their
    // size, and never read or write past a copy.

    // Decodes the DBNC stream of `compr_size_bytes` bytes at dec_in into a
    // zero-filled buffer from `allocator`: its uncompressed size, or only the
    // first usable_bytes of it when it claims more (the bytes the caller can
    // use). Returns the bytes decoded, or 0xFFFFFFFF (with a message,
    // dec_out_buf untouched) for a stream that is refused: one whose claimed
    // size is more than its blocks can hold is refused before anything is
    // allocated.
    static u32 decompress_weights(const u8 *dec_in, u32 compr_size_bytes, u8 **dec_out_buf,
                                  ManagedBufferAllocator &allocator, u64 usable_bytes = 0xFFFFFFFFu);

    // Decodes the BFMC v3 stream of `compr_size_bytes` bytes into a zero-filled
    // buffer of (12 + 1) * ceil(size / 12) * 64 bytes; the plain bytes the
    // stream produced (whole super-frames, whole 64-byte groups when
    // transposed) are stored in *dec_out_size when given. 0, or -1 when the
    // decoder refused the stream.
    static int bfmc_weights_decompression(const u8 *dec_in, u8 **dec_out_buf, u8 bitwidth, u32 compr_size_bytes,
                                          ManagedBufferAllocator &allocator, u8 BMFC_transpose_en, bool outputType,
                                          u8 non_zero_compress_value, u32 *dec_out_size = nullptr);

    // Bytes of the buffer the two activation decoders below decode into for
    // uncompr_size_bytes of plain input: that size and 512 bytes of slack.
    static u64 bfmc_activation_decoded_capacity(u32 uncompr_size_bytes);

    // Decodes compressed input rows (one stream for the whole tensor when
    // packed, else one per row at row * in_row_stride) from the `dec_in_size`
    // bytes at dec_in into a zero-filled buffer of uncompr_size_bytes + 512
    // bytes. A stream is fed no further than the end of the data (a row's
    // stream no further than the next row); a row's decoded bytes past its
    // size are dropped. 0 when every stream gave its plain bytes whole; -1,
    // after one line, when a stream ends before them.
    static int bfmc_activation_decompression(const u8 *dec_in, u32 dec_in_size, u8 **dec_out_buf, u8 bitwidth,
                                             u32 uncompr_size_bytes, u32 num_rows_slices, u32 in_row_stride,
                                             u32 row_slice_size, u8 packed_rd_mode, u32 front_skip_bytes,
                                             ManagedBufferAllocator &allocator, u8 BMFC_transpose_en,
                                             bool outputType, u8 non_zero_compress_value, u8 sub_slice_mode);

    // Decodes a channel-sliced compressed input: with packed_rd_mode one
    // stream per row (at r * in_row_stride) of num_slices * slice_stride
    // bytes rounded up to 32, else one stream per slice (at r * in_row_stride
    // + s * slice_stride) of slice_size bytes rounded up to 32, into a
    // zero-filled buffer of uncompr_size_bytes + 512 bytes. Streams start
    // front_skip_bytes in; a slice's stream ends where the next slice (or
    // the next row) begins. 0 when every stream gave its plain bytes whole;
    // -1, after one line, when a stream ends before them or, with a stream
    // per slice, when the slices do not fit in a row (bfmc_chan_slices_fit),
    // before anything is read.
    static int bfmc_activation_chan_slic_decompression(const u8 *dec_in, u32 dec_in_size, u8 **dec_out_buf,
                                                       u8 bitwidth, u32 uncompr_size_bytes, u32 num_slices,
                                                       u32 out_y, u32 in_row_stride, u32 slice_size,
                                                       u32 slice_stride, u8 packed_rd_mode, u32 front_skip_bytes,
                                                       ManagedBufferAllocator &allocator, u8 BMFC_transpose_en,
                                                       bool outputType, u8 non_zero_compress_value);

    // Whether num_slices compressed channel slices slice_stride bytes apart
    // fit in an input row of in_row_stride bytes: a single slice always does;
    // several need a non-zero slice stride and num_slices * slice_stride at
    // most the row stride, so that each slice's stream starts inside its row.
    static bool bfmc_chan_slices_fit(u32 num_slices, u32 slice_stride, u32 in_row_stride);

    // Bytes to reserve for an operator's compressed output.
    static u32 get_bfmc_output_compressed_size(const Kesu_Operator *Op, u32 outMatrixSize, u32 skip_cnt, u16 Co,
                                               u16 Yo);

    // Compresses output rows (row form): the whole tensor of row_size * out_y
    // bytes as one stream when packed, else row r (row_size bytes at
    // r * row_stride) to encBuf + r * row_stride. Each stream encodes its data
    // zero-padded to whole 32-byte blocks and is padded with zeros to the next
    // 32-byte boundary of its accelerator address (enc_addr + its offset),
    // never past its worst case nor past enc_capacity. A stream may not run
    // into the place where the next stream begins: when its encoded data does
    // not fit there (or a row starts past enc_capacity) the operation prints
    // one line and returns 1, since part of the output would be lost. The
    // bytes each stream wrote are appended to `written` when given. 0 when
    // every stream was encoded whole.
    static int bfmc_output_compression_nonconv(const u8 *inBuf, u8 bitwidth, u8 *encBuf, u32 enc_capacity,
                                               u64 enc_addr, u32 row_size, u32 row_stride, u32 out_y,
                                               u8 packed_wr_mode, u8 BMFC_transpose_en, bool outputType,
                                               u8 non_zero_compress_value,
                                               std::vector<Kesu_Bfmc_Extent> *written = nullptr);

    // The same for channel-sliced outputs: packed with one slice, the span of
    // row_stride * out_y bytes; packed with several, per row the span of
    // num_out_chan_slices * slice_stride bytes; else per row and slice the
    // slice_size bytes at r * row_stride + s * slice_stride. Spans are
    // zero-padded to whole blocks like the row form. 0, or 1 (after one
    // line) when a stream does not fit before the next one or the end of the
    // output, as in the row form.
    static int bfmc_output_compression(const u8 *inBuf, u16 num_out_chan_slices, u8 bitwidth, u8 *encBuf,
                                       u32 enc_capacity, u64 enc_addr, u32 slice_size, u32 slice_stride,
                                       u32 row_stride, u32 out_y, u8 packed_wr_mode, u8 BMFC_transpose_en,
                                       bool outputType, u8 non_zero_compress_value,
                                       std::vector<Kesu_Bfmc_Extent> *written = nullptr);

    // Zeros that pad a stream of total_encoded_bytes_row bytes, begun at
    // alignment initial_align_wr_size within 32 bytes, to the next 32-byte
    // boundary, never past worst_case_compr_size; a stream on a boundary keeps
    // the incoming zero_size (bounded the same way).
    static void set_bfmc_residual_row_with_zeros(u8 initial_align_wr_size, u32 total_encoded_bytes_row,
                                                 u32 worst_case_compr_size, u32 &zero_size);
};

// Bytes of the last output row of a convolution-family tensor of X pixels and
// ch channels (channel-first or channel-sliced), or KESU_UTIL_BAD_SIZE when it
// does not fit 32 bits.
u32 get_conv_last_out_row_size(const Kesu_Util_Node_Fields &cfg, u32 X, u32 ch);
// Bytes of the last input row of X pixels of a convolution operator: all
// channel slices but the last at the slice stride, the last packed.
u32 get_conv_last_in_row_size(const Kesu_Conv_Op *op, u16 X, bool external);
