// Section index accessors and LAYER_IO accessors.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_model_info.h"
#include "oru_log.h"

#include <cstdio>
#include <cstdlib>

// Looks up sections of a parsed model by type and reads the tensor ids of its layers. The layer
// queries go through model_layer_io, which finds a layer's record by its offset in the layer
// section, and then index into that record. Missing data is reported as null or -1, or as 0 for a
// section size, so callers need to test results before using them as ids or counts.
uint8_t *oru_model_parser_get_section_addr(const oru_parser_instance_t *parser, uint32_t type)
{
    if (parser == nullptr || type >= ORU_SECTION_TYPE_NUM) {
        return nullptr;
    }
    return parser->section_addr[type];
}

uint32_t oru_model_parser_get_section_size(const oru_parser_instance_t *parser, uint32_t type)
{
    if (parser == nullptr || type >= ORU_SECTION_TYPE_NUM) {
        return 0;
    }
    return parser->section_size[type];
}

uint8_t *oru_model_parser_get_model_ctx(const oru_parser_instance_t *parser)
{
    ORU_ENSURE(parser != nullptr, nullptr, "Parser is null\n");
    return parser->section_addr[ORU_SECTION_TYPE_RUNTIME_INFO];
}

// Releases the parser and the tensor_streams array it owns; the section addresses are left alone.
// Both blocks must come from the malloc family, and a null parser is accepted.
void oru_model_parser_free(oru_parser_instance_t *parser)
{
    if (parser != nullptr) {
        free(parser->tensor_streams);
    }
    free(parser);
}

// True only when all three sections are present; a single missing one gives false.
bool oru_model_parser_is_new_path(const oru_parser_instance_t *parser)
{
    return oru_model_parser_get_section_addr(parser, ORU_SECTION_TYPE_HAL_META) != nullptr &&
           oru_model_parser_get_section_addr(parser, ORU_SECTION_TYPE_HW_CFGS) != nullptr &&
           oru_model_parser_get_section_addr(parser, ORU_SECTION_TYPE_VOTING_CYCLES) != nullptr;
}

oru_op_layer_io *get_layer_io(const oru_section_layer_io *layer_io, int32_t layer_index)
{
    if (layer_io == nullptr || layer_index < -1) {
        return nullptr;
    }
    // Entries are shifted by one, so layer index -1 is valid and selects entry 0. With an
    // entry_count of 4 the accepted indexes are -1 to 2.
    const uint32_t entry = static_cast<uint32_t>(layer_index + 1);
    if (entry >= layer_io->entry_count) {
        return nullptr;
    }
    const uint8_t *base = reinterpret_cast<const uint8_t *>(layer_io);
    // Offsets count bytes from the start of the layer section itself, not from the end of the
    // offset array.
    return reinterpret_cast<oru_op_layer_io *>(const_cast<uint8_t *>(base + layer_io->offsets[entry]));
}

static const oru_op_layer_io *model_layer_io(const oru_model_info *model, int32_t layer_index)
{
    // A model without tensors_meta is treated as having no layer records, so the counts and ids
    // below come out as -1.
    if (model == nullptr || model->oru_layer_io == nullptr || model->tensors_meta == nullptr) {
        return nullptr;
    }
    return get_layer_io(model->oru_layer_io, layer_index);
}

int32_t get_layer_input_tensor_count(const oru_model_info *model, int32_t layer_index)
{
    const oru_op_layer_io *io = model_layer_io(model, layer_index);
    return io == nullptr ? -1 : io->input_count;
}

int32_t get_layer_output_tensor_count(const oru_model_info *model, int32_t layer_index)
{
    const oru_op_layer_io *io = model_layer_io(model, layer_index);
    return io == nullptr ? -1 : io->output_count;
}

int32_t get_layer_nth_input_tensor_id(const oru_model_info *model, int32_t layer_index, int32_t n)
{
    const oru_op_layer_io *io = model_layer_io(model, layer_index);
    if (io == nullptr || n < 0 || n >= io->input_count) {
        return -1;
    }
    return io->index[n];
}

int32_t get_layer_nth_output_tensor_id(const oru_model_info *model, int32_t layer_index, int32_t n)
{
    const oru_op_layer_io *io = model_layer_io(model, layer_index);
    if (io == nullptr || n < 0 || n >= io->output_count) {
        return -1;
    }
    // One array holds the input ids followed by the output ids: for a layer with 2 inputs, output
    // 1 is index[3].
    return io->index[io->input_count + n];
}

// Either output pointer may be null when that part is not wanted. With a null header nothing is
// written, so callers should set their variables beforehand.
void get_compiler_version(const oru_model_header *header, uint32_t *major, uint32_t *minor)
{
    if (header == nullptr) {
        return;
    }
    // Major sits in bits 16 to 23 and minor in bits 0 to 7; the other bits are dropped. 0x00030112
    // gives major 3 and minor 18.
    const uint32_t v = header->compiler_version;
    if (major != nullptr) {
        *major = (v >> 16) & 0xFFu;
    }
    if (minor != nullptr) {
        *minor = v & 0xFFu;
    }
}

oru_version_t get_runtime_version(void)
{
    return oru_version_t{ORU_RUNTIME_VERSION_MAJOR, ORU_RUNTIME_VERSION_MINOR, ORU_RUNTIME_VERSION_PATCH};
}
