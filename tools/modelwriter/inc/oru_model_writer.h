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
#include <optional>
#include <string>
#include <vector>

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

struct Relocation {
    uint32_t input_id_offset = 5;
    uint32_t output_id_offset = 6;
    std::vector<RelocationEntry> entries;
};

// A section written as given (HAL_META, HW_CFGS, VOTING_CYCLES, unknown types ...).
struct RawSection {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t alignment = 0;               // 0: the model's section alignment
};

struct ModelDesc {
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
    std::vector<uint8_t> bytes;
    std::vector<SectionPlace> sections;   // in header order
    std::vector<uint32_t> descriptor_offsets;   // by position in TENSOR_META
    std::vector<uint32_t> descriptor_of_tensor; // by position in ModelDesc::tensors
    std::vector<uint32_t> layer_record_offsets; // by record position in GRAPH
    std::vector<uint32_t> layer_io_entry_offsets; // by entry (0 = model I/O)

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

// Encodes one descriptor (tensor number `number` unless spec.index is set).
std::array<uint8_t, kTensorDescriptorSize> encode_tensor(const TensorSpec &spec, uint16_t number);

// Writes the model.
ModelImage write_model(const ModelDesc &desc);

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
