// Writes .oru model files from a description, for tests and model fixtures.
//
// Every record is written at explicit little-endian byte offsets (independent
// of the runtime's record structs), so a model written here and parsed by the
// runtime checks both sides of the format. The written image records where
// each section, descriptor, layer record and LAYER_IO entry lies, and offers
// byte patches, so a test can corrupt any single field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"

namespace oru_model_writer {

// Section type codes of the file.
enum SectionType : uint32_t {
    kExecTable = 0,
    kTensorMeta = 1,
    kTensorData = 2,
    kString = 3,
    kGraph = 4,
    kLayerIo = 5,
    kRelocation = 6,
    kInit = 7,
    kReset = 8,
    kRuntimeInfo = 9,
    kIntegrity = 10,
    kHalMeta = 11,
    kHwCfgs = 12,
    kVotingCycles = 13,
    kPlatformInfo = 14,
    kDebug = 15,
};

// Byte offsets of the header fields.
namespace header_offset {
constexpr uint32_t kStartCode = 0;
constexpr uint32_t kFormatVersion = 4;
constexpr uint32_t kCompilerVersion = 8;
constexpr uint32_t kModelFlag = 12;
constexpr uint32_t kPlatformFlag = 14;
constexpr uint32_t kModelSize = 16;
constexpr uint32_t kScratchMemSize = 20;
constexpr uint32_t kPersistentMemSize = 24;
constexpr uint32_t kSectionNum = 28;
constexpr uint32_t kModelTarget = 32;
constexpr uint32_t kKesuVersion = 33;
constexpr uint32_t kOriginalModelType = 34;
constexpr uint32_t kModelNameStringId = 36;
}  // namespace header_offset

// Byte offsets inside one 80-byte tensor descriptor.
namespace tensor_offset {
constexpr uint32_t kFlags = 8;
constexpr uint32_t kDimInfo = 12;
constexpr uint32_t kStrideInfo = 16;
constexpr uint32_t kDimsForm = 20;
constexpr uint32_t kDims = 24;
constexpr uint32_t kMemOffset = 44;
constexpr uint32_t kData = 48;
constexpr uint32_t kSize = 56;
constexpr uint32_t kTypeInfo = 60;
constexpr uint32_t kStepInfo = 64;
constexpr uint32_t kStepSize = 68;
constexpr uint32_t kZero = 72;
constexpr uint32_t kMin = 74;
constexpr uint32_t kMax = 76;
constexpr uint32_t kIndex = 78;
}  // namespace tensor_offset

constexpr uint32_t kStartCodeValue = 0x3275726Fu;  // "oru2"
constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kSectionHeaderSize = 16;
constexpr uint32_t kTensorDescriptorSize = 80;
constexpr uint32_t kTensorMetaHeadSize = 32;
constexpr uint32_t kLayerHeadSize = 16;

enum class TensorKind : uint32_t { kConstant = 0, kScratch = 1, kPersistent = 2 };

// One tensor. Its number (the descriptor's `index`, which LAYER_IO entries and
// model I/O lists use) is its position in ModelDesc::tensors unless `index` is set.
struct TensorSpec {
    TensorKind kind = TensorKind::kScratch;
    uint32_t flags = 0x4;                 // activation
    std::vector<int32_t> dims;            // at most 5 are written; ndim = dims.size() unless ndim is set
    std::optional<uint32_t> ndim;
    uint32_t dims_form = 0x43210;
    uint32_t data_type = 3;               // s8
    uint32_t mem_offset = 0xFFFFFFFFu;
    uint32_t size = 0;
    uint32_t row_stride = 0;              // 8-byte units
    uint32_t slice_stride = 0;            // 8-byte units
    uint32_t front_skip_cnt = 0;
    uint32_t back_skip_cnt = 0;
    uint32_t elem_size = 0;
    uint32_t padding_size = 0;
    uint32_t step_size_q = 0;
    int32_t step_size = 1;
    int16_t zero = 0;
    int16_t min = -128;
    int16_t max = 127;
    std::optional<uint16_t> index;
};

// One layer record: the 16-byte head, then `body`. Its LAYER_IO entry lists
// `inputs` then `outputs` (tensor numbers, -1 for an absent tensor).
struct LayerSpec {
    uint32_t type = 20;                   // NO_OP
    uint32_t flags = 0;
    uint8_t version = 1;
    std::optional<int16_t> layer_index;   // default: the record's position
    std::vector<uint8_t> body;            // padded with zeros to a multiple of 4
    std::optional<int32_t> size;          // record size written in the head (default: the real size)
    std::vector<int16_t> inputs;
    std::vector<int16_t> outputs;
};

struct PlatformInfo {
    uint8_t model_target = 0;
    uint8_t kesu_version = 6;
    uint16_t mac_count = 0;
    uint16_t input_tcm_size = 0;
    uint16_t weight_tcm_size = 0;
    uint16_t output_tcm_size = 0;
    uint16_t ubuf_size = 0;
};

struct RelocationEntry {
    uint32_t loc_buf_id = 0;
    uint32_t loc_buf_offset = 0;
    uint32_t value_buf_id = 0;
    uint32_t value_buf_offset = 0;
};

// The buffer ids of the model ports: input i is input_id_offset + i, output
// i output_id_offset + i. By default the inputs follow the five fixed ids
// (from 5) and the outputs follow the inputs (from 5 + the input count, at
// least 6), so that no id names two buffers.
struct Relocation {
    std::optional<uint32_t> input_id_offset;
    std::optional<uint32_t> output_id_offset;
    std::vector<RelocationEntry> entries;
};

// The id offsets `r` is written with for a model of `inputs` input ports.
uint32_t relocation_input_id_offset(const Relocation &r);
uint32_t relocation_output_id_offset(const Relocation &r, size_t inputs);

// A section written as given (HAL_META, HW_CFGS, VOTING_CYCLES, unknown types ...).
struct RawSection {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t alignment = 0;               // 0: the model's section alignment
};


// ---- Accelerator sections (HAL_META, HW_CFGS, VOTING_CYCLES) -----------------
//
// A model compiled for the precompiled-configuration path carries, per
// accelerator op, a chain of metadata records in HAL_META and the op's node
// configurations in HW_CFGS. The writer lays each op's chain on an 8-byte
// boundary (common record, then the op-type record and any sub-operation
// records) and each op's configurations one after the other, 128 bytes apart, on
// 64-byte boundaries. Configurations are written through the node-record
// setters. Every derived count and offset can be overridden to corrupt it, and
// the image records where each record and configuration lies.

// Byte offsets inside the common record (HAL_META).
namespace hal_common_offset {
constexpr uint32_t kMetadataId = 0;
constexpr uint32_t kLayerType = 2;
constexpr uint32_t kLinkTypes = 3;
constexpr uint32_t kMetadataSize = 4;
constexpr uint32_t kOffsetTableSize = 8;
constexpr uint32_t kUbufBits = 12;
constexpr uint32_t kNumHwLists = 16;
constexpr uint32_t kNodesPerList = 24;
}  // namespace hal_common_offset

// Byte offsets inside the VOTING_CYCLES section.
namespace voting_offset {
constexpr uint32_t kMacCntNum = 0;
constexpr uint32_t kBuNum = 1;
constexpr uint32_t kCyclesNum = 2;
constexpr uint32_t kMacCntDataOffset = 4;
constexpr uint32_t kBuDataOffset = 8;
constexpr uint32_t kCyclesDataOffset = 12;
}  // namespace voting_offset

// One node configuration, written through the node-record setters.
struct HwCfgSpec {
    uint32_t op_type = 2;            // GEMM_V2_OP
    uint32_t n = 2, m = 2, k = 2;    // rows, weight rows, row length (non-convolution nodes)
    uint32_t in_bits = 8, out_bits = 8, wgt_bits = 8;
    bool in_signed = true, out_signed = true, wgt_signed = true;
    uint8_t repeat_cnt = 0;
    std::optional<uint32_t> node_id;  // default: the node's position in the op
    // Further fields, written after the above through the setters by the caller.
    std::function<void(Kesu_HW_Config_V6 *cfg, uint32_t index)> extra;
};

// The op-type records that follow the common record.
struct ElemwiseMeta {
    uint8_t flags0 = 0, flags1 = 0;
    uint32_t n = 1, k = 1, b = 1;
    uint16_t n_max = 1, k_max = 1, max_jobs_per_cfg = 1, positions = 0;
};
struct GemmMeta {
    uint16_t n_splits = 1;
    uint8_t flags = 0;  // split_type 0-1, gemm_out_trans 2
    uint32_t b = 1, n = 1, m = 1, k = 1, b_wgt = 1;
    uint16_t m_splits = 1, n_res = 0, m_res = 0, n_max = 1, m_max = 1;
    std::vector<uint32_t> tile_sizes;
    std::optional<uint16_t> num_wgt_tiles;  // default: tile_sizes.size()
};
struct LayerNormMeta {
    uint32_t n = 1, k = 1, flags = 0;
};
struct RecurrentMeta {          // LSTM (id 5) or GRU (id 6)
    uint16_t num_seq = 1, num_nodes = 1, num_input = 1, batch_word = 1;
    uint16_t core_op_metadata_size = 0, init_op_metadata_size = 0;
    uint8_t flags = 0;          // direction 0, is_stateful 1
    std::vector<uint8_t> num_cfg_init_ops, num_cfg_core_ops;
};
struct ConvMeta {
    uint8_t flags4 = 0, flags5 = 0, flags6 = 0, flags7 = 0;
    uint16_t align_info_offset = 0, incrml_info_offset = 0;
    std::vector<uint8_t> body;  // split information and blocks, as laid out
};

// One accelerator op.
struct HalOpSpec {
    uint8_t layer_type = 5;     // KESU_HAL_GEMM_SUPER
    uint8_t link_bits = 0;
    uint8_t ubuf_bits[4] = {0, 0, 0, 0};
    std::vector<uint16_t> nodes_per_list{1};
    std::vector<uint8_t> offset_table;
    std::optional<uint16_t> num_hw_lists;        // default: nodes_per_list.size()
    std::optional<uint32_t> offset_table_size;   // default: offset_table.size()
    // The records after the common record (encode_* below), in chain order.
    std::vector<std::vector<uint8_t>> records;
    std::vector<HwCfgSpec> cfgs;                 // default: one GEMM node per listed node
};

struct VotingCycles {
    std::vector<uint32_t> mac_counts;            // M columns
    std::vector<float> bus_util;                 // B steps
    std::vector<float> cycles;                   // B x M, row-major by step
    std::optional<uint8_t> mac_cnt_num, bu_num;
    std::optional<uint16_t> cycles_num;
    std::optional<uint32_t> mac_cnt_data_offset, bu_data_offset, cycles_data_offset;
};

struct HalSpec {
    std::vector<HalOpSpec> ops;
    std::optional<VotingCycles> voting;          // default: no VOTING_CYCLES section
    bool omit_hal_meta = false, omit_hw_cfgs = false;
};

std::vector<uint8_t> encode_elemwise_meta(const ElemwiseMeta &m);
std::vector<uint8_t> encode_gemm_meta(const GemmMeta &m);
std::vector<uint8_t> encode_softmax_meta();
std::vector<uint8_t> encode_layernorm_meta(const LayerNormMeta &m);
std::vector<uint8_t> encode_lstm_meta(const RecurrentMeta &m);
std::vector<uint8_t> encode_gru_meta(const RecurrentMeta &m);
std::vector<uint8_t> encode_conv_meta(const ConvMeta &m);

// Where an op's parts lie inside their sections (offsets from each section's start).
struct HalOpPlace {
    uint32_t meta_offset;        // common record in HAL_META
    uint32_t record_offset;      // first record after the common record
    uint32_t cfg_offset;         // first configuration in HW_CFGS
    uint32_t num_hw_cfgs;
};
std::vector<HalOpPlace> hal_layout(const HalSpec &spec);

// The HAL_META, HW_CFGS and VOTING_CYCLES section data.
std::vector<uint8_t> encode_hal_meta(const HalSpec &spec);
std::vector<uint8_t> encode_hw_cfgs(const HalSpec &spec);
std::vector<uint8_t> encode_voting_cycles(const VotingCycles &v);

// The body of the HW_JOB layer record (type 72) of op `op`. An op `spec`
// does not list (an empty body) or a link type above 7 (the record's 3-bit
// field) is an encoding error: write_model refuses the model with it.
std::vector<uint8_t> hw_job_layer_body(const HalSpec &spec, uint32_t op, uint32_t original_type,
                                       uint32_t hw_link_type = 0);

// What the encoders above could not write since the last call on this thread
// (a node id above the 10-bit field, a node field out of range, an op that
// does not exist, a value or count its field cannot hold), or "" when
// everything was written; clears it. write_model takes it at its end: an
// error recorded while a model's records were built, before write_model or
// during it, refuses that model.
std::string take_encode_error();
// True when `value` fits a field of `max` at most; otherwise records, as the
// encoding error, that `what` of `owner` does not fit (the first error kept).
bool field_fits(uint64_t value, uint64_t max, const std::string &owner, const char *what);

struct ModelDesc {
    // Set by a library that refused to describe the model (its reason; the
    // library printed the line): write_model writes nothing from it.
    std::string refused;

    uint32_t format_version = 1;
    uint8_t builder_major = 5;
    uint8_t builder_minor = 7;
    uint16_t model_flag = 0;
    uint16_t platform_flag = 0;
    uint32_t scratch_mem_size = 0;
    uint32_t persistent_mem_size = 0;
    uint8_t model_target = 0;
    uint8_t kesu_version = 0;
    uint8_t original_model_type = 0;

    // STRING section: the model name is string 0, `strings` follow. Without a
    // name and strings no STRING section is written.
    std::string model_name = "model";
    std::vector<std::string> strings;
    std::optional<uint32_t> model_name_string_id;  // default 0

    std::vector<TensorSpec> tensors;
    std::vector<uint8_t> tensor_data;
    std::vector<LayerSpec> layers;
    std::vector<int16_t> model_inputs;    // LAYER_IO entry 0
    std::vector<int16_t> model_outputs;
    std::optional<std::vector<int16_t>> exec_order;  // default: layer indices in record order

    uint32_t runtime_info_size = 4096;
    std::optional<PlatformInfo> platform_info;
    std::optional<Relocation> relocation;
    std::vector<RawSection> extra_sections;
    // Accelerator sections: HAL_META and HW_CFGS (64-byte aligned), and
    // VOTING_CYCLES when `voting` is set.
    std::optional<HalSpec> hal;

    // Standard sections to leave out (EXEC_TABLE, TENSOR_META, TENSOR_DATA,
    // GRAPH, LAYER_IO, RUNTIME_INFO).
    std::vector<uint32_t> omit_sections;
    uint32_t section_alignment = 16;      // alignment of each section's data
};

struct SectionPlace {
    uint32_t type;
    uint32_t header_offset;               // offset of its 16-byte header
    uint32_t data_offset;
    uint32_t data_size;
};

// A written model and where its parts lie (all offsets from the model start).
struct ModelImage {
    std::vector<uint8_t> bytes;           // empty when the model could not be written (`error` says why)
    std::string error;
    std::vector<SectionPlace> sections;   // in header order
    std::vector<uint32_t> descriptor_offsets;   // by position in TENSOR_META
    std::vector<uint32_t> descriptor_of_tensor; // by position in ModelDesc::tensors
    std::vector<uint32_t> layer_record_offsets; // by record position in GRAPH
    std::vector<uint32_t> layer_io_entry_offsets; // by entry (0 = model I/O)
    std::vector<HalOpPlace> hal_ops;      // offsets inside HAL_META and HW_CFGS, by op

    // The first section of `type`, or nullptr.
    const SectionPlace *find(uint32_t type) const;
    // Data offset of the first section of `type` (aborts the test program when absent).
    uint32_t section_offset(uint32_t type) const;

    void put_u8(uint32_t offset, uint8_t value);
    void put_u16(uint32_t offset, uint16_t value);
    void put_u32(uint32_t offset, uint32_t value);
    uint8_t get_u8(uint32_t offset) const;
    uint16_t get_u16(uint32_t offset) const;
    uint32_t get_u32(uint32_t offset) const;
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// Encodes one descriptor (tensor number `number` unless spec.index is set). A
// value a field cannot hold in its width is an encoding error
// (take_encode_error), never written cut.
std::array<uint8_t, kTensorDescriptorSize> encode_tensor(const TensorSpec &spec, uint16_t number);

// Writes the model. A value a field cannot hold in its width and units (a
// row stride of more than 65535 8-byte units, a count past its field, ...),
// an encoding error recorded while its records were built (a layer body of
// hw_job_layer_body, a record of the encode_* functions) or a refused
// description: no model, and the reason in ModelImage::error (on stderr as
// one line, unless the describing library printed it).
ModelImage write_model(const ModelDesc &desc);

// Lays the tensors of `order` out in the scratch memory one after another,
// each at the next multiple of `align` bytes, and sizes the scratch memory to
// hold them (rounded up to `align`).
void lay_out_scratch(ModelDesc &desc, const std::vector<int16_t> &order, uint32_t align);

// Appends the `n` bytes at `bytes` to the model's constant data at the next
// multiple of `align` (zeros before them) and points `t` at them.
void place_constant(ModelDesc &desc, TensorSpec &t, const void *bytes, size_t n, uint32_t align);
inline void place_constant(ModelDesc &desc, TensorSpec &t, const std::vector<uint8_t> &bytes, uint32_t align)
{
    place_constant(desc, t, bytes.data(), bytes.size(), align);
}

// A copy of a model image in low memory at a chosen alignment, optionally
// preceded by `prefix` bytes of filler (so the start code is found after them).
class ModelBuffer {
public:
    ModelBuffer(const std::vector<uint8_t> &bytes, uint32_t prefix = 0, uint32_t alignment = 256,
                uint32_t extra_tail = 0);
    ~ModelBuffer();
    ModelBuffer(const ModelBuffer &) = delete;
    ModelBuffer &operator=(const ModelBuffer &) = delete;

    uint8_t *data() { return base_; }          // start of the whole buffer
    uint32_t size() const { return size_; }    // whole buffer
    uint8_t *model() { return base_ + prefix_; }

private:
    uint8_t *block_ = nullptr;
    uint8_t *base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t prefix_ = 0;
};

}  // namespace oru_model_writer
