// The offline metadata chain: record sizes, the bounded chain walk and the
// checks of one op's metadata against its sections.
#include "kesu_hal_metadata.h"

#include <cinttypes>
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent_internal.h"

namespace {

// Measures metadata records and checks that they, and the node configurations they count, lie
// inside their sections. The centre is kesu_hal_get_meta_size, which reads a record in stages,
// each bounded before its bytes are used; stepping to the next record and checking an op both go
// through it. An op is first located from two offsets, then checked, which yields a view pointing
// into the same memory. The two queries on recurrent ops run that check themselves before they
// read a flag. No state is kept between calls.
constexpr uint64_t kCfgSize = sizeof(Kesu_HW_Config_V6);

// Adding 3 and clearing the two low bits rounds up to a multiple of 4: 13 becomes 16, while 12
// stays 12.
uint64_t round4(uint64_t v) { return (v + 3u) & ~(uint64_t)3u; }

bool inside(const kesu_hal_section_t *s, const void *p, uint64_t bytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t b = reinterpret_cast<uintptr_t>(s->begin);
    const uintptr_t e = reinterpret_cast<uintptr_t>(s->end);
    // The order matters: a <= e is settled before e - a is taken, so the subtraction cannot wrap.
    // Comparing the room left with bytes, instead of adding bytes to a, keeps a huge size from
    // overflowing. In a 100-byte section, 4 bytes at offset 96 fit and 5 do not. The end address
    // itself passes only with bytes 0.
    return s->begin != nullptr && b <= e && a >= b && a <= e && bytes <= (uint64_t)(e - a);
}

uint64_t conv_size(uint32_t num_hw_jobs, uint32_t split_type, uint64_t num_splits, bool split_info, bool incremental,
                   bool in_align, bool out_align, bool compressed) {
    uint64_t size = sizeof(kesu_hal_conv_op_metadata);
    // Either condition brings in the split block. A caller that only knows the job count relies on
    // the first, one that reads an existing record on the second, passing 0 jobs.
    if (num_hw_jobs > 1 || split_info) {
        size = sizeof(kesu_hal_conv_op_metadata) + sizeof(Conv_split_info);
        if (split_type == ACTV_SPLIT_ON_X_Y) size += sizeof(Conv_XY_split_Xsplit_info);
        // One 4-byte entry per split, and only inside the split block. num_splits is already the
        // stored count plus one, so a stored count of 3 adds 16 bytes.
        if (compressed) size += 4 * num_splits;
    }
    // Incremental takes precedence: its layout already contains the row alignment block, so the
    // align flags add nothing on top of it.
    if (incremental)
        size += sizeof(Conv_row_align_info) + sizeof(Conv_incremental_info);
    else if (in_align || out_align)
        size += 32;  // the alignment block with its reserve, as the builder lays it out
    return round4(size);
}

// Bytes of a record that must be readable before its counts can be read.
uint64_t fixed_part(uint16_t id, const uint8_t *rec) {
    switch (id) {
    case COMMON_METADATA_V0: return sizeof(kesu_hal_common_metadata);
    case ELEMWISE_METADATA_V0: return sizeof(kesu_hal_elemwise_op_metadata);
    case GEMM_METADATA_V0: return sizeof(kesu_hal_gemm_op_metadata);
    case SOFTMAX_METADATA_V0: return sizeof(kesu_hal_softmax_op_metadata);
    case LAYERNORM_METADATA_V0: return sizeof(kesu_hal_layernorm_op_metadata);
    case LSTM_METADATA_V0: return sizeof(kesu_hal_lstm_op_metadata);
    case GRU_METADATA_V0: return sizeof(kesu_hal_gru_op_metadata);
    case CONV_METADATA_V0: {
        (void)rec;
        // The split block is left out because the flag that announces it sits in this fixed part.
        // size_of bounds that block separately once the flag can be read.
        return sizeof(kesu_hal_conv_op_metadata);
    }
    default: return 0;
    }
}

// Size from the record's own fields, the query's counts replacing them.
uint64_t size_of(uint16_t id, const uint8_t *rec, const uint8_t *query, const kesu_hal_section_t *sec,
                 bool *fits) {
    *fits = true;
    // A query wins over the record wherever a size depends on counts, so the result can describe
    // counts other than those the record holds. Types of fixed size ignore both.
    switch (id) {
    case COMMON_METADATA_V0: {
        uint64_t lists = 0, table = 0;
        if (query) {
            common_meta_v0_size_query q;
            std::memcpy(&q, query, sizeof(q));
            lists = q.num_hw_lists;
            table = q.offset_table_size;
        } else {
            const auto *m = reinterpret_cast<const kesu_hal_common_metadata *>(rec);
            lists = m->num_hw_lists;
            table = m->offset_table_size;
        }
        // Each list costs a 2-byte node count and the table size is already in bytes. Three lists
        // and a table of 5 bytes add 6 + 5 = 11 bytes to the fixed part before rounding.
        return round4(sizeof(kesu_hal_common_metadata) + 2 * lists + table);
    }
    case ELEMWISE_METADATA_V0: return sizeof(kesu_hal_elemwise_op_metadata);
    case GEMM_METADATA_V0: {
        uint64_t tiles = 0;
        if (query) {
            gemm_meta_v0_size_query q;
            std::memcpy(&q, query, sizeof(q));
            tiles = q.num_tiles;
        } else {
            tiles = reinterpret_cast<const kesu_hal_gemm_op_metadata *>(rec)->num_wgt_tiles;
        }
        // There is no rounding here: the 4-byte tile entries keep whatever alignment the struct
        // size has, and kesu_hal_get_meta_size tests the result.
        return sizeof(kesu_hal_gemm_op_metadata) + 4 * tiles;
    }
    case SOFTMAX_METADATA_V0: return sizeof(kesu_hal_softmax_op_metadata);
    case LAYERNORM_METADATA_V0: return sizeof(kesu_hal_layernorm_op_metadata);
    case LSTM_METADATA_V0: return sizeof(kesu_hal_lstm_op_metadata);
    case GRU_METADATA_V0: return sizeof(kesu_hal_gru_op_metadata);
    case CONV_METADATA_V0: {
        if (query) {
            conv_meta_v0_size_query q;
            std::memcpy(&q, query, sizeof(q));
            // Flag bits from 0 up: split info, incremental, input alignment, output alignment,
            // weight compression. Flags of 0x11 therefore mean a split block with compressed
            // weights. The 64-bit cast comes before the + 1, so the largest stored count does not
            // wrap to 0.
            return conv_size(q.num_HW_jobs, q.split_type, (uint64_t)q.num_out_chan_splits + 1, q.flags & 1u,
                             (q.flags >> 1) & 1u, (q.flags >> 2) & 1u, (q.flags >> 3) & 1u, (q.flags >> 4) & 1u);
        }
        const auto *m = reinterpret_cast<const kesu_hal_conv_op_metadata *>(rec);
        uint32_t split_type = 0;
        uint64_t splits = 1;
        if (conv_meta_split_info_present(m)) {
            const uint8_t *split = rec + sizeof(kesu_hal_conv_op_metadata);
            // The caller has only shown that the fixed part is readable, so the split block needs
            // its own bound before its type and count are copied out. The 0 returned here is no
            // size; fits tells the caller to refuse the record.
            if (sec && !inside(sec, split, sizeof(Conv_split_info))) {
                *fits = false;
                return 0;
            }
            Conv_split_info si;
            std::memcpy(&si, split, sizeof(si));
            split_type = si.conv_split_type;
            splits = (uint64_t)si.num_out_chan_splits + 1;
        }
        // A job count of 0 leaves the decision about the split block to the record's own flag.
        return conv_size(0, split_type, splits, conv_meta_split_info_present(m), conv_meta_is_incremental(m),
                         conv_meta_in_buf_need_align(m), conv_meta_out_buf_need_align(m),
                         conv_meta_wgt_compression_on(m));
    }
    default: return 0;
    }
}

}  // namespace

uint32_t kesu_hal_get_common_meta_size(uint32_t num_hw_lists, uint32_t offset_table_size) {
    // The 2ull makes the sum 64 bits wide, so a total past 32 bits is seen and reported as 0
    // instead of wrapping to a small, plausible size.
    const uint64_t s = round4(sizeof(kesu_hal_common_metadata) + 2ull * num_hw_lists + offset_table_size);
    return s > UINT32_MAX ? 0 : (uint32_t)s;
}
uint32_t kesu_hal_get_elemwise_meta_size(void) { return sizeof(kesu_hal_elemwise_op_metadata); }
uint32_t kesu_hal_get_gemm_meta_size(uint32_t num_tiles) {
    // With 0x40000000 tiles the entries alone take 2^32 bytes; in 32 bits that product would be 0,
    // while here it exceeds the limit and the function returns 0.
    const uint64_t s = sizeof(kesu_hal_gemm_op_metadata) + 4ull * num_tiles;
    return s > UINT32_MAX ? 0 : (uint32_t)s;
}
uint32_t kesu_hal_get_softmax_meta_size(void) { return sizeof(kesu_hal_softmax_op_metadata); }
uint32_t kesu_hal_get_layernorm_meta_size(void) { return sizeof(kesu_hal_layernorm_op_metadata); }
uint32_t kesu_hal_get_lstm_base_meta_size(void) { return sizeof(kesu_hal_lstm_op_metadata); }
uint32_t kesu_hal_get_gru_base_meta_size(void) { return sizeof(kesu_hal_gru_op_metadata); }
uint32_t kesu_hal_get_conv_meta_size(uint32_t num_hw_jobs, uint32_t split_type, uint32_t num_out_chan_splits,
                                     uint8_t split_info_present, uint8_t is_incremental, uint8_t in_buf_need_align,
                                     uint8_t out_buf_need_align, uint8_t wgt_compression_on) {
    // num_out_chan_splits is passed as a record stores it, one less than the number of splits; the
    // one is added here. As in the other size functions with counts, 0 means the size does not fit
    // in 32 bits.
    const uint64_t s = conv_size(num_hw_jobs, split_type, (uint64_t)num_out_chan_splits + 1, split_info_present,
                                 is_incremental, in_buf_need_align, out_buf_need_align, wgt_compression_on);
    return s > UINT32_MAX ? 0 : (uint32_t)s;
}

HAL_RESULT kesu_hal_get_meta_size(const kesu_hal_section_t *section, const void *record, const void *query,
                                  uint32_t *size) {
    // Three uses are possible: a record alone, a query alone, or a record with a query that
    // replaces its counts. The section is needed only when there is a record. On failure size is
    // left unwritten.
    KESU_HAL_ENSURE((record != nullptr || query != nullptr) && size != nullptr, HAL_FAIL, "Null pointer is passed");
    const uint8_t *rec = static_cast<const uint8_t *>(record);
    const uint8_t *q = static_cast<const uint8_t *>(query);
    uint16_t id = 0;
    if (rec != nullptr) {
        // Must come before the id is read: until the header is known to be inside the section,
        // even rec[0] may be out of bounds.
        KESU_HAL_ENSURE(section != nullptr && inside(section, rec, sizeof(metadata_header)), HAL_FAIL,
                        "metadata %p lies outside its section", record);
        KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(rec) % 4 == 0, HAL_FAIL, "metadata %p is not aligned \n", record);
        // The id is put together low byte first, so bytes 0x02 0x01 give 0x0102 whatever the
        // host's byte order.
        id = (uint16_t)(rec[0] | (rec[1] << 8));
        KESU_HAL_ENSURE(q == nullptr || (uint16_t)(q[0] | (q[1] << 8)) == id, HAL_FAIL, "Invalide meta id %u\n",
                        (unsigned)(q[0] | (q[1] << 8)));
    } else {
        id = (uint16_t)(q[0] | (q[1] << 8));
    }
    KESU_HAL_ENSURE(id < MAX_METADATA_ID_0xFFFF, HAL_FAIL, "Invalide meta id %u\n", (unsigned)id);
    // Second stage: the id now tells how long the fixed part is, and size_of reads counts and
    // flags from it without further bounds.
    KESU_HAL_ENSURE(rec == nullptr || inside(section, rec, fixed_part(id, rec)), HAL_FAIL,
                    "metadata record %u at %p reaches past its section", (unsigned)id, record);
    bool fits = true;
    const uint64_t s = size_of(id, rec, q, rec ? section : nullptr, &fits);
    // Last stage: the full size, variable tail included, must fit. It is compared in 64 bits,
    // before the narrowing below.
    KESU_HAL_ENSURE(fits && (rec == nullptr || inside(section, rec, s)), HAL_FAIL,
                    "metadata record %u at %p reaches past its section", (unsigned)id, record);
    // A query on its own has no section to bound it, so an oversized result is caught here.
    KESU_HAL_ENSURE(s <= UINT32_MAX, HAL_FAIL, "Meta size %" PRIu64 " is too large for meta id %u", s, (unsigned)id);
    KESU_HAL_ENSURE(s % 4 == 0, HAL_FAIL, "Meta size %u is not aligned for meta id %u\n", (unsigned)s, (unsigned)id);
    *size = (uint32_t)s;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_get_next_metadata(const kesu_hal_section_t *section, const void *record, const void **next) {
    KESU_HAL_ENSURE(record != nullptr && next != nullptr, HAL_FAIL, "Null pointer is passed");
    uint32_t size = 0;
    // Success means the whole record lies in the section, so the address computed from it is at
    // most the section's end. After the last record next equals that end; passing it back in fails
    // the header check, so a walk should compare with the end first.
    const HAL_RESULT r = kesu_hal_get_meta_size(section, record, nullptr, &size);
    if (r != HAL_SUCCESS) return r;
    *next = static_cast<const uint8_t *>(record) + size;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_src_locate(const kesu_hal_section_t *hal_meta, uint32_t offset_to_hal_op_meta,
                                  const kesu_hal_section_t *hw_cfgs, uint32_t offset_to_hw_cfgs,
                                  uint32_t num_hw_cfgs, kesu_hal_op_src_t *op) {
    KESU_HAL_ENSURE(hal_meta != nullptr && hw_cfgs != nullptr && op != nullptr && hal_meta->begin != nullptr &&
                        hw_cfgs->begin != nullptr,
                    HAL_FAIL, "Invalid pointer error");
    KESU_HAL_ENSURE(inside(hal_meta, hal_meta->begin + offset_to_hal_op_meta, 1) &&
                        hal_meta->begin + offset_to_hal_op_meta != hal_meta->end,
                    HAL_FAIL, "op metadata offset %u lies outside HAL_META", offset_to_hal_op_meta);
    // Only the first configuration is bounded here. num_hw_cfgs is stored as given, and
    // kesu_hal_op_meta_check later compares it with the node lists and bounds the whole array.
    KESU_HAL_ENSURE(inside(hw_cfgs, hw_cfgs->begin + offset_to_hw_cfgs, kCfgSize), HAL_FAIL,
                    "node configuration offset %u lies outside HW_CFGS", offset_to_hw_cfgs);
    // The section descriptors are copied, but their pointers still refer to the caller's memory,
    // which must outlive op.
    op->hal_meta = *hal_meta;
    op->hw_cfgs = *hw_cfgs;
    op->op_meta = reinterpret_cast<const kesu_hal_common_metadata *>(hal_meta->begin + offset_to_hal_op_meta);
    op->first_cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(const_cast<uint8_t *>(hw_cfgs->begin) + offset_to_hw_cfgs);
    op->num_hw_cfgs = num_hw_cfgs;
    op->input_compressed = 0;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_meta_check(const kesu_hal_op_src_t *op, kesu_hal_op_meta_view_t *view) {
    KESU_HAL_ENSURE(op != nullptr && op->op_meta != nullptr && op->first_cfg != nullptr && view != nullptr, HAL_FAIL,
                    "Invalid address passed");
    uint32_t common_size = 0;
    // Comes before any field is used: it shows that the common record, with all its node counts,
    // is readable, which the loop over the lists depends on.
    if (kesu_hal_get_meta_size(&op->hal_meta, op->op_meta, nullptr, &common_size) != HAL_SUCCESS) return HAL_FAIL;
    const kesu_hal_common_metadata *m = op->op_meta;
    KESU_HAL_ENSURE(m->metadata_id == COMMON_METADATA_V0, HAL_FAIL,
                    "op metadata begins with record %u, not a common record", (unsigned)m->metadata_id);
    KESU_HAL_ENSURE(m->layer_type < KESU_HAL_TYPE_MAX, HAL_FAIL, "Invalid layer type %u in op metadata",
                    (unsigned)m->layer_type);
    KESU_HAL_ENSURE(m->num_hw_lists != 0, HAL_FAIL, "op metadata has no hardware node lists");
    uint64_t nodes = 0;
    for (uint32_t i = 0; i < m->num_hw_lists; i++) {
        const uint16_t n = meta_num_hw_nodes(m, i);
        // An empty list is refused even when the total would still match the op's count.
        KESU_HAL_ENSURE(n != 0, HAL_FAIL, "hardware node list %u of the op is empty", i);
        nodes += n;
    }
    // Lists of 3 and 5 nodes require exactly 8 configurations. Equality with the op's own count
    // also means the later narrowing of nodes to 32 bits loses nothing.
    KESU_HAL_ENSURE(nodes == op->num_hw_cfgs, HAL_FAIL, "node lists hold %" PRIu64 " configurations, the op has %u",
                    nodes, op->num_hw_cfgs);
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(op->first_cfg) % KESU_HW_CFG_ALIGN == 0, HAL_FAIL,
                    "HW CFG address is not aligned");
    KESU_HAL_ENSURE(inside(&op->hw_cfgs, op->first_cfg, nodes * kCfgSize), HAL_FAIL,
                    "%" PRIu64 " node configurations at %p reach past HW_CFGS", nodes, (void *)op->first_cfg);
    // The op record follows directly. common_size is a multiple of 4, so the record keeps the
    // alignment that the next size call demands.
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(m) + common_size;
    uint32_t rec_size = 0;
    if (kesu_hal_get_meta_size(&op->hal_meta, rec, nullptr, &rec_size) != HAL_SUCCESS) return HAL_FAIL;
    const uint16_t rec_id = (uint16_t)(rec[0] | (rec[1] << 8));
    KESU_HAL_ENSURE(rec_id != COMMON_METADATA_V0, HAL_FAIL, "op metadata has no op record after its common record");
    // Tests one direction only: an LSTM or GRU layer must have its own record. Functions that read
    // recurrent fields later therefore test both the layer type and the record id.
    KESU_HAL_ENSURE((m->layer_type != KESU_HAL_LSTM || rec_id == LSTM_METADATA_V0) &&
                        (m->layer_type != KESU_HAL_GRU || rec_id == GRU_METADATA_V0),
                    HAL_FAIL, "recurrent op of layer type %u is followed by record %u", (unsigned)m->layer_type,
                    (unsigned)rec_id);
    if (rec_id == LSTM_METADATA_V0 || rec_id == GRU_METADATA_V0) {
        // The sub-operation records follow: core, then (stateful) initialisation.
        uint64_t sub = 0;
        if (rec_id == LSTM_METADATA_V0) {
            kesu_hal_lstm_op_metadata l;
            std::memcpy(&l, rec, sizeof(l));
            // With a core size of 200 and an initialisation size of 80, a stateful LSTM needs 280
            // bytes after its record and a stateless one 200; a GRU with those sizes needs 280
            // either way.
            sub = (uint64_t)l.core_op_metadata_size + (lstm_meta_is_stateful(&l) ? l.init_op_metadata_size : 0u);
        } else {
            kesu_hal_gru_op_metadata g;
            std::memcpy(&g, rec, sizeof(g));
            // A GRU keeps its initialisation jobs whether stateful or not.
            sub = (uint64_t)g.core_op_metadata_size + g.init_op_metadata_size;
        }
        KESU_HAL_ENSURE(inside(&op->hal_meta, rec + rec_size, sub), HAL_FAIL,
                        "sub-operation records of %" PRIu64 " bytes reach past HAL_META", sub);
    }
    if (rec_id == CONV_METADATA_V0) {
        kesu_hal_conv_op_metadata c;
        std::memcpy(&c, rec, sizeof(c));
        // Cannot go below zero, since a convolution record's size starts from this struct. The
        // offsets tested next count from the end of the struct, not from the start of the record.
        const uint64_t body = rec_size - sizeof(kesu_hal_conv_op_metadata);
        KESU_HAL_ENSURE(
            !conv_meta_align_info_present(&c) || (uint64_t)c.align_info_offset + sizeof(Conv_row_align_info) <= body,
            HAL_FAIL, "alignment block at %u lies outside the convolution record's body of %u bytes",
            (unsigned)c.align_info_offset, (unsigned)body);
        KESU_HAL_ENSURE(
            !conv_meta_is_incremental(&c) || (uint64_t)c.incrml_info_offset + sizeof(Conv_incremental_info) <= body,
            HAL_FAIL, "incremental block at %u lies outside the convolution record's body of %u bytes",
            (unsigned)c.incrml_info_offset, (unsigned)body);
    }
    // Written only once every check has passed. The pointers lead into the op's metadata and are
    // not copies, so the view is valid only as long as that memory.
    view->common = m;
    view->op_record = rec;
    view->op_record_id = rec_id;
    view->num_hw_lists = m->num_hw_lists;
    view->num_nodes = (uint32_t)nodes;
    return HAL_SUCCESS;
}

int32_t kesu_hal_op_kept_state(const kesu_hal_op_src_t *src, uint8_t *is_output) {
    using namespace kesu_hal_rec;
    kesu_hal_op_meta_view_t view;
    // The answer -1 covers null arguments, refused metadata, other layer types and stateless ops
    // alike. is_output is not written then, so callers must test the result first.
    if (src == nullptr || is_output == nullptr || kesu_hal_op_meta_check(src, &view) != HAL_SUCCESS) return -1;
    if (view.common->layer_type == KESU_HAL_LSTM && view.op_record_id == LSTM_METADATA_V0) {
        kesu_hal_lstm_op_metadata m;
        std::memcpy(&m, view.op_record, sizeof(m));
        if (!lstm_meta_is_stateful(&m)) return -1;
        *is_output = 0;
        // The two ops name their state from different sides: an LSTM by an input index, a GRU by
        // an output index. The number means nothing without is_output.
        return kLstmInitCellIn;
    }
    if (view.common->layer_type == KESU_HAL_GRU && view.op_record_id == GRU_METADATA_V0) {
        kesu_hal_gru_op_metadata m;
        std::memcpy(&m, view.op_record, sizeof(m));
        if (!gru_meta_is_stateful(&m)) return -1;
        *is_output = 1;
        return kGruStateOut;
    }
    return -1;
}

uint32_t kesu_hal_op_self_written_inputs(const kesu_hal_op_src_t *src) {
    using namespace kesu_hal_rec;
    kesu_hal_op_meta_view_t view;
    // Refused metadata gives 0, the same answer as an op that writes none of its inputs.
    if (src == nullptr || kesu_hal_op_meta_check(src, &view) != HAL_SUCCESS) return 0;
    // As the recurrent op's working memory walk (check_working_memory) takes
    // them: an LSTM's initialisation jobs (stateful) write its cell state, and
    // in the repeat-list layout with the multi-sequence option (two or more
    // steps) the lead nodes write the scratch input before any step reads it.
    bool lstm = false, stateful = false, lead = false;
    if (view.common->layer_type == KESU_HAL_LSTM && view.op_record_id == LSTM_METADATA_V0) {
        kesu_hal_lstm_op_metadata m;
        std::memcpy(&m, view.op_record, sizeof(m));
        lstm = true;
        stateful = lstm_meta_is_stateful(&m);
        // All three conditions are needed: with num_seq 1 the bit stays clear even when both
        // options are on.
        lead = lstm_meta_is_using_rpt_ll(&m) && lstm_meta_is_multi_seq_gemm_opt(&m) && m.num_seq >= 2;
    } else if (view.common->layer_type == KESU_HAL_GRU && view.op_record_id == GRU_METADATA_V0) {
        kesu_hal_gru_op_metadata m;
        std::memcpy(&m, view.op_record, sizeof(m));
        // A GRU's stateful flag is not read, since its kept state is reported as an output and has
        // no input bit here.
        lead = gru_meta_is_using_rpt_ll(&m) && gru_meta_is_multi_seq_gemm_opt(&m) && m.num_seq >= 2;
    } else {
        return 0;
    }
    uint32_t mask = 0;
    if (lstm && stateful) mask |= 1u << kLstmInitCellIn;
    // Bit i stands for input i, so a scratch input at index 5 would set 32. The index comes from
    // the table of the op's own kind.
    if (lead) mask |= 1u << (lstm ? kLstm.scratch_in : kGru.scratch_in);
    return mask;
}
