// The simulator's process-wide writer of test vectors and debug dumps.
//
// Test-vector ("CFF") files record, for every node, the configuration,
// operands and parameters it reads and the output it writes, as blocks of
// hexadecimal 64-bit words under address lines:
//   @<address, 8 hex digits> \n
//   <16 hex digits: 8 bytes of the block as a little-endian word>\n ...
// a last partial word holding the remaining bytes in its low-order bytes.
// Text dumps are titled decimal listings of the tensors that the operators
// and the post-processing see. Every write goes only to a file opened through
// `open_cff_files` or `open_txt_files`; callers test that their files are open
// first, so nothing is written while no file is open.
//
// Both simulated cores share the one instance. Dumps take no lock: each line
// is one formatted write, so lines of two cores may interleave in a file.
// The two node test-vector writers need the convolution-family operators and
// are defined with the tensor interface (kesu_cff_node_vectors.cpp).
#pragma once

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <vector>

#include "kesu_sim_types.h"

struct Kesu_HW_Config_V6;

typedef enum {
    INPUT_DUMP = 0,
    OUTPUT_DUMP = 1,
    WEIGHT_DUMP = 2,
    PP_DUMP = 3,
    SAT_DUMP = 4,
} Kesu6_debug_dump_mode_t;

// Saturation flags of a node; accepted by the output writer and not used.
typedef u32 SatFlagsType;

// The node operands a test-vector block holds.
typedef enum {
    CFF_OPERAND_INPUT = 0,
    CFF_OPERAND_WEIGHT = 1,
    CFF_OPERAND_BIAS = 2,
    CFF_OPERAND_BN = 3,
    CFF_OPERAND_OUTPUT = 4,
} Kesu_CffOperand;

// How the node test-vector writers read a node's operands: `size` bytes of
// operand `which` at accelerator address `addr` into `*bytes` (resized to
// `size`), through the checks and the scratch-buffer window the node's own
// transfers go through. False when the read is refused; its block is then not
// written. The configuration's addresses come from a model file: the writers
// never take them for host pointers.
typedef std::function<bool(Kesu_CffOperand which, u64 addr, u64 size, std::vector<u8> *bytes)> Kesu_CffOperandReader;

class CFF_UTIL {
public:
    // The process-wide instance, created by the first call (also when both
    // cores call at once) and never destroyed.
    static CFF_UTIL *getInstance();

    CFF_UTIL(const CFF_UTIL &) = delete;
    CFF_UTIL &operator=(const CFF_UTIL &) = delete;

    // Opens both test-vector files for writing, then reads the options file
    // beside the input file: 0, or -1 when a file cannot be opened.
    int open_cff_files(const char *CFFInFile, const char *CFFOutFile);
    // Opens every named text file (null names are skipped) with
    // `inFileOpenMode` (null: "w"): 0, or -1 at the first failure.
    int open_txt_files(const char *InFile, const char *OutFile, const char *WgtFile, const char *PPFile,
                       const char *SatFile, const char *inFileOpenMode);
    int close_cff_files();
    int close_txt_files();

    // One block of Nsamp x sampWidthBytes bytes; nothing for Nsamp <= 0.
    void cff_file_write(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBytes);
    void cff_file_write_buf_addr(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBytes, u64 dump_buf_addr);
    // The next block into buf, at most Nsamp x sampWidthBytes bytes: bytes
    // stored, 0 at the end of the file, -1 when nothing could be read.
    int cff_file_read(FILE *fpRead, void *buf, int Nsamp, u8 sampWidthBytes);
    // Data lines without an address line: bytes stored.
    int cff_file_read_no_hdr(FILE *fpRead, void *buf, int Nsamp, u8 sampWidthBytes);

    // Input test vectors of one node execution, its operands read through `read`.
    void file_write_test_inputs_CFF_fmt(const Kesu_HW_Config_V6 *pHWCfg, const s16 *prog_lut,
                                        const Kesu_HW_Config_V6 *prev_hw_cfg, bool super_node_first_iter,
                                        u64 pHWCfgOrig, u16 rpt_instance, const Kesu_CffOperandReader &read);
    // Output test vectors of one node execution, its output read through `read`.
    void file_write_test_outputs_CFF_fmt(const Kesu_HW_Config_V6 *pHWCfg, SatFlagsType satFlags, bool firstNode,
                                         const u32 *per_job_saved_params, u16 rpt_instance,
                                         const Kesu_CffOperandReader &read);

    // A titled dump into the file of `dump_mode`; nothing when it is not open.
    // A count below 1 is a count of 0 at every width.
    void file_write_test_txt_fmt(const void *buf, int Nsamp, u8 sampWidthBits, bool sign, const char *title,
                                 Kesu6_debug_dump_mode_t dump_mode);
    void text_file_write_debug_dump(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBits, bool sign,
                                    const char *title);
    // Formatted text to each open input, output, weight and post-processing text file.
    void file_write_txt_fmt(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void file_write_txt_fmt(const char *format, va_list args);

    // True when both test-vector files, or both input and output text files, are open.
    bool cff_files_open() const { return inputCFFFilePtr != nullptr && outputCFFFilePtr != nullptr; }
    bool txt_files_open() const { return inputtxtFilePtr != nullptr && outputtxtFilePtr != nullptr; }

    // Values per line of text dumps; the cores' operators set it before a dump.
    std::atomic<u16> num_values_per_line{32};
    FILE *inputCFFFilePtr = nullptr;
    FILE *outputCFFFilePtr = nullptr;
    FILE *inputtxtFilePtr = nullptr;
    FILE *outputtxtFilePtr = nullptr;
    FILE *weighttxtFilePtr = nullptr;
    FILE *pptxtFilePtr = nullptr;
    FILE *satCFFFilePtr = nullptr;
    // Highest repetition of a node whose test vectors are written (compared
    // unsigned: -1 lets every repetition through).
    s32 rpt_count_limit = -1;
    s32 nodes_per_cff = -1;

private:
    CFF_UTIL() = default;
    void read_options(const char *CFFInFile);
};

// Values of 3, 6, 10 or 12 bits packed as one bit stream, least significant bit first.
void text_file_write_nonByteAlignedBitWidth_debug_dump(FILE *fpWrite, const void *buf, int Nsamp, u8 sampWidthBits,
                                                       bool sign, u16 num_values_per_line);

// True while the operators' text dumps are written: both the input and the
// output text files are open.
inline bool kesu_txt_dumps_open() { return CFF_UTIL::getInstance()->txt_files_open(); }

// One titled text dump of an operator or post-processing tensor, written only
// while kesu_txt_dumps_open(): with the files closed a dump costs that one
// test. `values_per_line` other than 0 first becomes the writer's line length
// (the writer keeps it for later dumps). Counts beyond the writer's int range
// are capped there.
inline void kesu_op_txt_dump(const void *buf, u64 Nsamp, u8 sampWidthBits, bool sign, const char *title,
                             Kesu6_debug_dump_mode_t dump_mode, u16 values_per_line = 0)
{
    CFF_UTIL *dump = CFF_UTIL::getInstance();
    if (!dump->txt_files_open()) return;
    if (values_per_line != 0) dump->num_values_per_line = values_per_line;
    dump->file_write_test_txt_fmt(buf, Nsamp > u64(INT_MAX) ? INT_MAX : static_cast<int>(Nsamp), sampWidthBits, sign,
                                  title, dump_mode);
}
