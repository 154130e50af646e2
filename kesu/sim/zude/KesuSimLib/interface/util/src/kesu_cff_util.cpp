// Test-vector blocks, the options file and the text dumps of the writer.
#include "kesu_cff_util.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// A failed open is printed and flushed at once, then handed on as a null handle, which both open
// methods turn into -1.
FILE *open_or_report(const char *name, const char *mode)
{
    FILE *fp = std::fopen(name, mode);
    if (fp == nullptr) {
        std::printf("\n ERROR: Unable to open file %s \n", name);
        std::fflush(stdout);
    }
    return fp;
}

// Taking the handle by reference lets it be nulled after closing, so a second close returns 0
// without touching the stream, and the dump methods see null as "no file".
int close_and_forget(FILE *&fp)
{
    if (fp == nullptr) return 0;
    const int r = std::fclose(fp);
    fp = nullptr;
    return r;
}

// Writes an "@address" header, then 64-bit hex words with the first byte lowest. The last word is
// padded with zeros at the top: the ten bytes 01 to 0a become 0807060504030201 and
// 0000000000000a09.
void write_block(FILE *fp, const u8 *bytes, u64 n, u64 address)
{
    std::fprintf(fp, "@%08llx \n", static_cast<unsigned long long>(address));
    for (u64 at = 0; at < n; at += 8) {
        unsigned long long word = 0;
        const u64 take = n - at < 8 ? n - at : 8;
        for (u64 b = 0; b < take; b++) word |= static_cast<unsigned long long>(bytes[at + b]) << (8 * b);
        std::fprintf(fp, "%016llx\n", word);
    }
}

// Reverses the packing of write_block. Just the low-order count of bytes is written, so a partial
// last word leaves the memory behind it alone; the count must not exceed 8.
void store_word(u8 *dst, unsigned long long word, u64 bytes)
{
    for (u64 b = 0; b < bytes; b++) dst[b] = static_cast<u8>(word >> (8 * b));
}

// Reads the next whitespace-separated token; false at the end of the file.
bool next_token(FILE *fp, std::string &tok, long *before = nullptr)
{
    // Kept as int so that EOF stays distinct from the byte 0xFF.
    int c;
    do {
        c = std::fgetc(fp);
    } while (c != EOF && std::isspace(c));
    if (c == EOF) return false;
    // The token's first character has already been consumed, so its offset is one before the
    // current position. Seeking there makes the next call return the same token again.
    if (before != nullptr) *before = std::ftell(fp) - 1;
    tok.clear();
    while (c != EOF && !std::isspace(c)) {
        tok.push_back(static_cast<char>(c));
        c = std::fgetc(fp);
    }
    return true;
}

// Succeeds only if the entire token is hexadecimal. The output word is overwritten even when the
// result is false.
bool parse_word(const std::string &tok, unsigned long long &word)
{
    char *end = nullptr;
    word = std::strtoull(tok.c_str(), &end, 16);
    return end != nullptr && *end == '\0';
}

// Value i of a B-byte little-endian buffer, sign- or zero-extended.
long long value_at(const u8 *p, u64 i, u32 B, bool sign)
{
    unsigned long long v = 0;
    for (u32 b = 0; b < B; b++) v |= static_cast<unsigned long long>(p[i * B + b]) << (8 * b);
    // Eight-byte values need no extension, and shifting by 64 bits would be undefined. One signed
    // byte 0xFE has bit 7 set, gets all higher bits filled and becomes -2.
    if (sign && B < 8 && ((v >> (8 * B - 1)) & 1)) v |= ~0ull << (8 * B);
    return static_cast<long long>(v);
}

}  // namespace

CFF_UTIL *CFF_UTIL::getInstance()
{
    // Created once, even when both cores' threads ask together; never destroyed.
    static CFF_UTIL *const instance = new CFF_UTIL();
    return instance;
}

// Mode "w" creates or empties both files. The options are read only after both opens succeed, so a
// failed open leaves the two dump settings as they were.
int CFF_UTIL::open_cff_files(const char *CFFInFile, const char *CFFOutFile)
{
    if ((inputCFFFilePtr = open_or_report(CFFInFile, "w")) == nullptr) return -1;
    if ((outputCFFFilePtr = open_or_report(CFFOutFile, "w")) == nullptr) return -1;
    read_options(CFFInFile);
    return 0;
}

void CFF_UTIL::read_options(const char *CFFInFile)
{
    // The options lie beside the input file, whose own name is ten characters long.
    const size_t len = std::strlen(CFFInFile);
    // Cutting ten characters leaves the directory with its separator: a 15-character path starting
    // with "dump/" keeps 5 and yields "dump/cff_dump_options.txt". A path of ten characters or
    // fewer gives a name relative to the working directory.
    size_t keep = len > 10 ? len - 10 : 0;
    if (keep > 256) keep = 256;
    const std::string name = std::string(CFFInFile, keep) + "cff_dump_options.txt";
    FILE *fp = std::fopen(name.c_str(), "r");
    // The options file is optional; without it the current settings stay.
    if (fp == nullptr) return;
    // A line without a number keeps the number parsed last (0 at first); a
    // missing second line repeats the first.
    char line[2049] = {};
    unsigned short value = 0;
    if (std::fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
    std::sscanf(line, "%hu", &value);
    // A value out of range is ignored, not clamped. A file with the single line "40" sets both
    // options to 40, while a single "300" is refused here and still accepted as nodes_per_cff
    // below.
    if (value < 256) rpt_count_limit = value;
    (void)std::fgets(line, sizeof line, fp);
    std::sscanf(line, "%hu", &value);
    if (value < 1024) nodes_per_cff = value;
    std::fclose(fp);
}

int CFF_UTIL::open_txt_files(const char *InFile, const char *OutFile, const char *WgtFile, const char *PPFile,
                             const char *SatFile, const char *inFileOpenMode)
{
    const char *mode = inFileOpenMode != nullptr ? inFileOpenMode : "w";
    FILE **handles[] = {&inputtxtFilePtr, &outputtxtFilePtr, &weighttxtFilePtr, &pptxtFilePtr, &satCFFFilePtr};
    const char *names[] = {InFile, OutFile, WgtFile, PPFile, SatFile};
    // All five handles are cleared first, so a file whose name is null ends up as a null handle
    // and its dumps are skipped. Handles still open must be closed with close_txt_files before
    // this call, because they are forgotten here.
    for (FILE **h : handles) *h = nullptr;
    for (int i = 0; i < 5; i++) {
        if (names[i] == nullptr) continue;
        // The first failure ends the loop. Files opened before it keep their handles, and
        // close_txt_files releases them.
        if ((*handles[i] = open_or_report(names[i], mode)) == nullptr) return -1;
    }
    return 0;
}

// The result is that of closing the output file alone, or 0 if it was not open.
int CFF_UTIL::close_cff_files()
{
    close_and_forget(inputCFFFilePtr);
    return close_and_forget(outputCFFFilePtr);
}

int CFF_UTIL::close_txt_files()
{
    close_and_forget(inputtxtFilePtr);
    close_and_forget(outputtxtFilePtr);
    close_and_forget(weighttxtFilePtr);
    close_and_forget(pptxtFilePtr);
    return close_and_forget(satCFFFilePtr);
}

// The block header carries the address of the caller's buffer in the simulator process; use
// cff_file_write_buf_addr to record a different one.
void CFF_UTIL::cff_file_write(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBytes)
{
    cff_file_write_buf_addr(fpWrite, buf, Nsamp, sampWidthBytes, reinterpret_cast<uintptr_t>(buf));
}

void CFF_UTIL::cff_file_write_buf_addr(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBytes,
                                       u64 dump_buf_addr)
{
    // With no file or no samples not even the header is written.
    if (fpWrite == nullptr || Nsamp <= 0) return;
    write_block(fpWrite, static_cast<const u8 *>(buf), u64(Nsamp) * sampWidthBytes, dump_buf_addr);
}

// Returns the number of bytes stored, not samples. The result is -1 if no token is left in the
// file, and 0 if tokens remain but no header follows or nothing was requested.
int CFF_UTIL::cff_file_read(FILE *fpRead, void *buf, int Nsamp, u8 sampWidthBytes)
{
    std::string tok;
    if (!next_token(fpRead, tok)) {
        std::printf("ERROR: cff_file_read() ");
        std::fflush(stdout);
        return -1;
    }
    // Skips data words left over from an earlier, shorter read until the next block header is
    // found.
    while (tok.empty() || tok[0] != '@')
        if (!next_token(fpRead, tok)) return 0;
    if (Nsamp <= 0 || sampWidthBytes == 0) return 0;

    // Exactly the block's Nsamp x sampWidthBytes bytes: its whole words, then
    // the low-order bytes of the last partial word (the form cff_file_write
    // writes). A width that does not divide 8 must not round the last word's
    // samples up past the caller's buffer.
    auto *dst = static_cast<u8 *>(buf);
    const u64 bytes = u64(Nsamp) * sampWidthBytes;
    u64 stored = 0;
    for (u64 words = bytes / 8; words > 0; words--) {
        long before = 0;
        // At the end of the file the loop stops with at least 8 bytes still wanted, so the tail
        // branch below is passed over and the count reached so far is returned.
        if (!next_token(fpRead, tok, &before)) break;
        unsigned long long word = 0;
        if (tok[0] == '@' || tok.size() != 16 || !parse_word(tok, word)) {
            // The block ended early: leave the token for the next read.
            std::fseek(fpRead, before, SEEK_SET);
            return static_cast<int>(stored);
        }
        store_word(dst + stored, word, 8);
        stored += 8;
    }
    const u64 tail = bytes - stored;
    if (tail >= 1 && tail <= 7) {
        long before = 0;
        if (!next_token(fpRead, tok, &before)) {
            std::printf("ERROR: cff_file_read() ");
            std::fflush(stdout);
        } else if (tok[0] == '@') {
            // Rounded up to whole samples for the message: 4 missing bytes at a width of 3 are
            // reported as 2 samples.
            const u64 samples = (tail + sampWidthBytes - 1) / sampWidthBytes;
            std::printf(" ERROR: cff_file_read(): Not enough samples in file; samp2Read %d", static_cast<int>(samples));
            std::fflush(stdout);
            std::fseek(fpRead, before, SEEK_SET);
        } else {
            unsigned long long word = 0;
            parse_word(tok, word);
            // Takes the low bytes only. For a 10-byte request the second word 0000000000000a09
            // supplies 09 and then 0a.
            store_word(dst + stored, word, tail);
            stored += tail;
        }
    }
    return static_cast<int>(stored);
}

// Reads whole words only and starts wherever the file stands: a request for 20 bytes reads two
// words and returns 16.
int CFF_UTIL::cff_file_read_no_hdr(FILE *fpRead, void *buf, int Nsamp, u8 sampWidthBytes)
{
    const u64 bytes = Nsamp > 0 ? u64(Nsamp) * sampWidthBytes : 0;
    if (bytes < 8) return 0;
    auto *dst = static_cast<u8 *>(buf);
    u64 stored = 0;
    unsigned long long word = 0;
    // The space check comes before the scan, so no word is consumed that could not be stored. The
    // scan also stops at a '@', which is not a hex digit.
    while (stored + 8 <= bytes && std::fscanf(fpRead, "%016llx", &word) == 1) {
        store_word(dst + stored, word, 8);
        stored += 8;
    }
    return static_cast<int>(stored);
}

void CFF_UTIL::file_write_test_txt_fmt(const void *buf, int Nsamp, u8 sampWidthBits, bool sign, const char *title,
                                       Kesu6_debug_dump_mode_t dump_mode)
{
    FILE *fp = nullptr;
    switch (dump_mode) {
    case INPUT_DUMP: fp = inputtxtFilePtr; break;
    case OUTPUT_DUMP: fp = outputtxtFilePtr; break;
    case WEIGHT_DUMP: fp = weighttxtFilePtr; break;
    case PP_DUMP: fp = pptxtFilePtr; break;
    case SAT_DUMP: fp = satCFFFilePtr; break;
    default: return;
    }
    // A mode whose file was not opened has a null handle, and its dump is dropped.
    if (fp != nullptr) text_file_write_debug_dump(fp, buf, Nsamp, sampWidthBits, sign, title);
}

namespace {

void append(std::string &out, const char *fmt, long long v)
{
    // Must hold the longest formatted text, because snprintf returns the length it needed: 20
    // characters for the lowest 64-bit value plus the spaces and newlines of the formats used
    // here.
    char b[32];
    const int n = std::snprintf(b, sizeof b, fmt, v);
    out.append(b, static_cast<size_t>(n));
}

// The values of a packed dump; no newline after the last.
void packed_values(std::string &out, const u8 *p, int Nsamp, u32 w, bool sign, u16 per_line)
{
    const u64 count = Nsamp > 0 ? u64(Nsamp) : 0;
    for (u64 k = 0; k < count; k++) {
        // The break goes before a value, never after the last one; a per_line of 0 puts everything
        // on one line.
        if (k > 0 && per_line != 0 && k % per_line == 0) out.push_back('\n');
        u64 v = 0;
        for (u32 b = 0; b < w; b++) {
            // Samples lie back to back, lowest bit first, and may cross bytes. With 3-bit samples
            // the byte 0xD1 starts with 1 and 2, and the third sample takes its top bit from the
            // next byte.
            const u64 bit = k * w + b;
            v |= u64((p[bit / 8] >> (bit % 8)) & 1) << b;
        }
        // Needs a width of at least 1, which both callers ensure. A negative value is found by
        // subtracting 2^w: a signed 3-bit 6 prints as -2.
        const bool neg = sign && ((v >> (w - 1)) & 1);
        append(out, sign ? "%lld " : "%llu ", neg ? static_cast<long long>(v) - (1ll << w) : static_cast<long long>(v));
    }
}

// One write per dump: the dumps of two cores never split each other's lines.
void write_all(FILE *fp, const std::string &text) { std::fwrite(text.data(), 1, text.size(), fp); }

}  // namespace

void CFF_UTIL::text_file_write_debug_dump(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBits, bool sign,
                                          const char *title)
{
    if (fpWrite == nullptr) return;
    std::string out = "\n ******************** ";
    out += std::string(title ? title : "").substr(0, 1951);
    out += " ******************** \n \n";
    // Loaded once, so that a change of the setting during the dump cannot alter the line length
    // halfway.
    const u16 per_line = num_values_per_line.load();
    const u32 w = sampWidthBits;
    const auto *p = static_cast<const u8 *>(buf);
    if (w == 3 || w == 6 || w == 10 || w == 12) {
        packed_values(out, p, Nsamp, w, sign, per_line);
        write_all(fpWrite, out);
        return;
    }
    long long n = Nsamp > 0 ? Nsamp : 0;
    u32 B = (w + 7) / 8;
    // The remaining widths below 8 are printed as the whole bytes they fill, not as samples: ten
    // 4-bit samples give five values.
    if (w <= 7) n = n * w / 8, B = 1;
    // Width 0 and widths that need three bytes or more than four leave just the title in the file.
    if (w == 0 || (B != 1 && B != 2 && B != 4)) {
        write_all(fpWrite, out);
        return;
    }
    // A lone value has its own line endings. The count is taken after the conversion above, so two
    // 4-bit samples, being one byte, end here too.
    if (n == 1) {
        const long long v = value_at(p, 0, B, sign);
        if (sign) append(out, B == 4 ? "%lld \n\n" : "%lld \n", v);
        else append(out, B == 4 ? "%llu\n" : "%llu ", v);
        write_all(fpWrite, out);
        return;
    }
    for (long long i = 0; i < n; i++) {
        if (i > 0 && per_line != 0 && i % per_line == 0) out.push_back('\n');
        append(out, sign ? "%lld " : "%llu ", value_at(p, u64(i), B, sign));
    }
    // Only signed lists end with a newline; the next title brings its own leading one.
    if (sign) out.push_back('\n');
    write_all(fpWrite, out);
}

void text_file_write_nonByteAlignedBitWidth_debug_dump(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBits,
                                                       bool sign, u16 num_values_per_line)
{
    // The width limits protect the shifts in packed_values. Unlike the member dump this writes no
    // title and takes the line length from its argument.
    if (fpWrite == nullptr || Nsamp <= 0 || sampWidthBits == 0 || sampWidthBits > 32) return;
    std::string out;
    packed_values(out, static_cast<const u8 *>(buf), Nsamp, sampWidthBits, sign, num_values_per_line);
    write_all(fpWrite, out);
}

void CFF_UTIL::file_write_txt_fmt(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    file_write_txt_fmt(format, args);
    va_end(args);
}

void CFF_UTIL::file_write_txt_fmt(const char *format, va_list args)
{
    // The text goes to these four files; the SAT file is left out.
    for (FILE *fp : {inputtxtFilePtr, outputtxtFilePtr, weighttxtFilePtr, pptxtFilePtr}) {
        if (fp == nullptr) continue;
        va_list copy;
        // vfprintf uses up the argument list, so each file needs a fresh copy.
        va_copy(copy, args);
        std::vfprintf(fp, format, copy);
        va_end(copy);
    }
}
