// Locating the model in the caller's buffer, header checks and the section index.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_model_parser.h"
#include "oru_log.h"

namespace {

// The header is copied out with memcpy because the model may start at an address that does not
// suit the struct: validate_oru_model reads the header before it checks the alignment.
oru_model_header read_header(const uint8_t *model)
{
    oru_model_header h;
    memcpy(&h, model, sizeof(h));
    return h;
}

// Nothing here bounds i. The callers first check that a table of section_num entries fits the
// buffer, then keep i below section_num. The index is widened so that the offset is computed in 64
// bits.
oru_section_header read_section_header(const uint8_t *model, uint32_t i)
{
    oru_section_header s;
    memcpy(&s, model + ORU_MODEL_HEADER_SIZE + static_cast<uint64_t>(i) * sizeof(oru_section_header), sizeof(s));
    return s;
}

// One section's bytes, [start, end) from the model start, and its position
// in the section table.
struct section_span {
    uint64_t start;
    uint64_t end;
    // Sorting loses the table order, so each span carries its own index for the overlap message.
    uint32_t position;
};

int compare_span_start(const void *a, const void *b)
{
    const uint64_t x = static_cast<const section_span *>(a)->start;
    const uint64_t y = static_cast<const section_span *>(b)->start;
    // The starts are compared rather than subtracted: a 64-bit difference would not fit the int
    // that qsort expects.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Each section's bytes belong to it alone: none may lie over the header or
// the section table (whose words would then be read as section data, and the
// runtime block written over them), and no two may share a byte (one section
// read as another's records, or written through another's). Empty sections
// hold no bytes. The sections lie inside the model (checked before).
ORU_RESULT check_sections_apart(const uint8_t *model, uint32_t section_num)
{
    const uint64_t table_end = ORU_MODEL_HEADER_SIZE + static_cast<uint64_t>(section_num) * sizeof(oru_section_header);
    // At least one element is requested, since calloc of zero elements may return null, which
    // would look like a failed allocation.
    auto *spans = static_cast<section_span *>(calloc(section_num == 0 ? 1 : section_num, sizeof(section_span)));
    ORU_ENSURE(spans != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate section overlap check\n");
    uint32_t count = 0;
    ORU_RESULT ret = ORU_SUCCESS;
    for (uint32_t i = 0; i < section_num; ++i) {
        const oru_section_header s = read_section_header(model, i);
        // An empty section must stay out of the list: at offset 150, after a section [100, 200),
        // it would be reported as an overlap although it holds no byte.
        if (s.data_size == 0) {
            continue;
        }
        if (s.data_offset < table_end) {
            printf("Model section %u (type %u, offset %u, size %u) lies over the model header and section table "
                   "of %llu bytes\n",
                   i, s.type, s.data_offset, s.data_size, static_cast<unsigned long long>(table_end));
            ret = ORU_INVALID_MODEL;
            break;
        }
        spans[count++] = {s.data_offset, static_cast<uint64_t>(s.data_offset) + s.data_size, i};
    }
    if (ret == ORU_SUCCESS && count > 1) {
        qsort(spans, count, sizeof(section_span), compare_span_start);
        // After sorting by start, comparing neighbours is enough: if any two spans share a byte,
        // some neighbouring pair does too.
        for (uint32_t k = 1; k < count; ++k) {
            // The end is exclusive, so sections may touch. [100, 200) followed by [200, 260)
            // passes, while [100, 200) followed by [199, 260) is refused.
            if (spans[k].start < spans[k - 1].end) {
                // The pair is named in table order, which may differ from the order of the starts.
                const section_span &a = spans[k - 1].position < spans[k].position ? spans[k - 1] : spans[k];
                const section_span &b = spans[k - 1].position < spans[k].position ? spans[k] : spans[k - 1];
                printf("Model sections %u (type %u, offset %llu, size %llu) and %u (type %u, offset %llu, size %llu) "
                       "overlap\n",
                       a.position, read_section_header(model, a.position).type,
                       static_cast<unsigned long long>(a.start), static_cast<unsigned long long>(a.end - a.start),
                       b.position, read_section_header(model, b.position).type,
                       static_cast<unsigned long long>(b.start), static_cast<unsigned long long>(b.end - b.start));
                ret = ORU_INVALID_MODEL;
                break;
            }
        }
    }
    // Failures inside the loops only set ret and break, so this one free serves every path after
    // the allocation.
    free(spans);
    return ret;
}

}  // namespace

// Searches for the start code in steps of 4 bytes from the buffer's start, so a model at any other
// offset is not found. On success *size becomes the byte count from the model to the buffer's end:
// a 100-byte buffer with the code at offset 8 gives 92. On failure *size keeps its value.
uint8_t *extract_oru_model_from_buffer(uint8_t *buffer, uint32_t *size)
{
    ORU_ENSURE(buffer != nullptr && size != nullptr, nullptr, "Buffer is null or invalid buffer size\n");
    uint32_t remaining = *size;
    uint8_t *p = buffer;
    while (remaining >= 4) {
        uint32_t word;
        memcpy(&word, p, sizeof(word));
        if (word == ORU_MODEL_START_CODE) {
            *size = remaining;
            return p;
        }
        p += 4;
        remaining -= 4;
    }
    // What is printed is the tail left after the search, 0 to 3 bytes, not the caller's size: a
    // 10-byte buffer without the code prints 2.
    printf("Invalid data size %u\n", remaining);
    return nullptr;
}

// The order of the checks matters: the size is tested before the header is read, the table's
// extent before its entries are read, and each section's range before check_sections_apart, which
// relies on it.
ORU_RESULT validate_oru_model(const uint8_t *model, uint32_t size)
{
    ORU_ENSURE(model != nullptr && size >= ORU_MODEL_HEADER_SIZE, ORU_FAIL, "Invalid oru_graph.\n");
    const oru_model_header h = read_header(model);
    // The buffer may be longer than the model, so bytes after model_size are accepted.
    ORU_ENSURE(h.start_code == ORU_MODEL_START_CODE && size >= h.model_size, ORU_FAIL,
               "Invalid start code %u or model buffer size %u.\n", h.start_code, size);
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(&h, &major, &minor);
    // The major version must match exactly, and the minor may be at most the runtime's. A runtime
    // at 5.4 would take a 5.3 model and refuse 5.5 and 4.9.
    ORU_ENSURE(major == ORU_RUNTIME_VERSION_MAJOR && minor <= ORU_RUNTIME_VERSION_MINOR, ORU_INVALID_MODEL_VERSION,
               "Model with oru_builder version %d.%d is not supported on runtime %d.%d.%d\n", static_cast<int>(major),
               static_cast<int>(minor), ORU_RUNTIME_VERSION_MAJOR, ORU_RUNTIME_VERSION_MINOR,
               ORU_RUNTIME_VERSION_PATCH);
    uint32_t alignment = 0;
    if (h.kesu_version == 0) {
        alignment = 8;
    } else if (h.kesu_version == ORU_RUNTIME_KESU_VERSION) {
        alignment = 256;
    } else {
        printf("Unsupported model kesu version %d, runtime kesu version %d\n", h.kesu_version,
               ORU_RUNTIME_KESU_VERSION);
        return ORU_INVALID_MODEL_VERSION;
    }
    // The mask works because both alignments are powers of two. Address 0x1040 passes for 8 (low
    // bits 0) but fails for 256 (low bits 0x40). The model's own address is tested, not the
    // buffer's.
    ORU_ENSURE((reinterpret_cast<uintptr_t>(model) & (alignment - 1)) == 0, ORU_INVALID_ALIGNMENT,
               "Model buffer %p is not %u aligned\n", static_cast<const void *>(model), alignment);
    // The section table must fit before its entries are read.
    uint64_t total = ORU_MODEL_HEADER_SIZE + static_cast<uint64_t>(h.section_num) * sizeof(oru_section_header);
    ORU_ENSURE(total <= size, ORU_FAIL, "Model buffer size too small.\n");
    for (uint32_t i = 0; i < h.section_num; ++i) {
        total += read_section_header(model, i).data_size;
    }
    ORU_ENSURE(total <= size, ORU_FAIL, "Model buffer size too small.\n");
    // Every section must lie inside the model, so that no section access leaves
    // the caller's buffer.
    for (uint32_t i = 0; i < h.section_num; ++i) {
        const oru_section_header s = read_section_header(model, i);
        // The sum is widened first: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to
        // 0x10 and pass.
        ORU_ENSURE(static_cast<uint64_t>(s.data_offset) + s.data_size <= h.model_size, ORU_INVALID_MODEL,
                   "Model section %u (type %u, offset %u, size %u) lies outside the model of %u bytes\n", i, s.type,
                   s.data_offset, s.data_size, h.model_size);
    }
    return check_sections_apart(model, h.section_num);
}

// Works on a copy of size and writes *model_out only on success. The result points into the
// caller's buffer, past its start when the model is preceded by other bytes.
ORU_RESULT validate_model(uint8_t *buffer, uint32_t size, oru_model_header **model_out)
{
    ORU_ENSURE(buffer != nullptr && model_out != nullptr, ORU_FAIL, "validate_model - NULL passed\n");
    uint32_t remaining = size;
    uint8_t *model = extract_oru_model_from_buffer(buffer, &remaining);
    ORU_ENSURE(model != nullptr, ORU_FAIL, "fail to find oru model in the buffer\n");
    const ORU_RESULT ret = validate_oru_model(model, remaining);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to validate oru model\n");
    *model_out = reinterpret_cast<oru_model_header *>(model);
    return ORU_SUCCESS;
}

oru_parser_instance_t *oru_model_parser_create(uint8_t *buffer, uint32_t size)
{
    uint32_t remaining = size;
    uint8_t *model = extract_oru_model_from_buffer(buffer, &remaining);
    ORU_ENSURE(model != nullptr, nullptr, "fail to find oru model in the buffer\n");
    const oru_model_header h = read_header(model);
    // Only the table's extent is tested again here. The sections' offsets and sizes are used as
    // they stand, so validate_model must have accepted the same buffer first, as oru_init_internal
    // ensures.
    if (remaining < ORU_MODEL_HEADER_SIZE ||
        ORU_MODEL_HEADER_SIZE + static_cast<uint64_t>(h.section_num) * sizeof(oru_section_header) > remaining) {
        printf("Model buffer size too small.\n");
        return nullptr;
    }
    // Zeroed memory leaves a null address and size 0 for each section type the table does not
    // list.
    auto *parser = static_cast<oru_parser_instance_t *>(calloc(1, sizeof(oru_parser_instance_t)));
    ORU_ENSURE(parser != nullptr, nullptr, "fail to allocate oru model parser\n");
    // The parser keeps pointers into the caller's buffer, here and in section_addr, so that buffer
    // must outlive it.
    parser->oru_header = reinterpret_cast<oru_model_header *>(model);
    for (uint32_t i = 0; i < h.section_num; ++i) {
        const oru_section_header s = read_section_header(model, i);
        // The type indexes section_addr and section_size below, so it has to be bounded before
        // use.
        if (s.type >= ORU_SECTION_TYPE_NUM) {
            printf("Unrecognized model section: %u\n", s.type);
            oru_model_parser_free(parser);
            return nullptr;
        }
        // A type listed twice: the later header wins.
        parser->section_addr[s.type] = model + s.data_offset;
        parser->section_size[s.type] = s.data_size;
    }
    return parser;
}
