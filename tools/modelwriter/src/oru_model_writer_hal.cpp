// The accelerator sections of a model: HAL_META, HW_CFGS and VOTING_CYCLES.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kesu_hw_cfg_intf.h"
#include "oru_model_writer.h"

namespace oru_model_writer {

namespace {

// Turns the description of accelerator operations into little-endian bytes. encode_hal_meta and
// encode_hw_cfgs write two sections operation by operation, while hal_layout works out the same
// offsets without encoding anything, and hw_job_layer_body puts those offsets into a layer. Any
// change to sizes or padding must therefore be made in common_record, chain_size and hal_layout
// together. A value that does not fit is noted in a thread-local string while bytes are still
// produced, so output counts as valid only once take_encode_error has returned an empty string.
constexpr uint32_t kCommonSize = 24;
// Both the bytes copied per node in encode_hw_cfgs and the offset step in hal_layout, which have
// to agree.
constexpr uint32_t kCfgSize = 128;

struct Out {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) {
        u8((uint8_t)v);
        u8((uint8_t)(v >> 8));
    }
    void u32(uint32_t v) {
        u16((uint16_t)v);
        u16((uint16_t)(v >> 16));
    }
    // Copies the bit pattern, so the float goes through the same low-byte-first path as integers.
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
    void raw(const std::vector<uint8_t> &v) { b.insert(b.end(), v.begin(), v.end()); }
    // Alignment counts from the start of this buffer, so a nested record is aligned in the section
    // only if it is appended at an aligned place.
    void pad_to(size_t a) {
        while (b.size() % a) u8(0);
    }
};

// The first field the encoders could not write since the last
// take_encode_error() on this thread: a failure is reported to the caller,
// never by ending the caller's process.
thread_local std::string t_encode_error;

// Hands the condition back so that a caller can stop; most callers ignore it and go on encoding.
bool check(bool ok, const char *what) {
    if (!ok && t_encode_error.empty()) t_encode_error = what;
    return ok;
}

// A count the encoders write into a field of `max` at most.
bool count_fits(size_t count, uint64_t max, const char *what) {
    return field_fits(count, max, "accelerator op", what);
}

uint32_t op_node_count(const HalOpSpec &op) {
    uint32_t n = 0;
    for (uint16_t c : op.nodes_per_list) n += c;
    return n;
}

// Configurations given explicitly are used as they stand; otherwise each node gets a default one,
// so lists of 3 and 2 nodes yield five.
std::vector<HwCfgSpec> cfgs_of(const HalOpSpec &op) {
    if (!op.cfgs.empty()) return op.cfgs;
    return std::vector<HwCfgSpec>(op_node_count(op));
}

std::vector<uint8_t> common_record(const HalOpSpec &op, uint32_t metadata_size) {
    Out o;
    o.u16(0);
    o.u8(op.layer_type);
    o.u8(op.link_bits);
    o.u32(metadata_size);
    o.u32(op.offset_table_size ? *op.offset_table_size : (uint32_t)op.offset_table.size());
    for (uint8_t v : op.ubuf_bits) o.u8(v);
    // Has to look at the full size before the cast below, which would turn 65536 lists into 0. An
    // explicit override is written as given and skips the check.
    if (!op.num_hw_lists) count_fits(op.nodes_per_list.size(), 0xFFFF, "node list count");
    o.u16(op.num_hw_lists ? *op.num_hw_lists : (uint16_t)op.nodes_per_list.size());
    for (int i = 0; i < 6; i++) o.u8(0);
    for (uint16_t n : op.nodes_per_list) o.u16(n);
    o.raw(op.offset_table);
    o.pad_to(4);
    return o.b;
}

// Must equal what common_record and the appended records really occupy. Three lists and a 5-byte
// table give 24 + 6 + 5 = 35, rounded up to 36, and the records then follow without padding
// between them.
uint32_t chain_size(const HalOpSpec &op) {
    uint32_t size = kCommonSize + 2 * (uint32_t)op.nodes_per_list.size() + (uint32_t)op.offset_table.size();
    size = (size + 3) & ~3u;
    for (const auto &r : op.records) size += (uint32_t)r.size();
    return size;
}

void write_cfg(const HwCfgSpec &c, uint32_t index, Kesu_HW_Config_V6 *cfg) {
    kesu_hw_cfg_init(cfg, 1);
    // The type is set first because the convolution test below reads it back from the
    // configuration.
    check(hw_cfg_set_op_type(cfg, c.op_type) == HAL_SUCCESS, "node op type");
    if (!hw_cfg_is_conv_op_type(cfg)) {
        check(hw_cfg_set_N(cfg, c.n) == HAL_SUCCESS, "node N");
        check(hw_cfg_set_M(cfg, c.m) == HAL_SUCCESS, "node M");
        check(hw_cfg_set_K(cfg, c.k) == HAL_SUCCESS, "node K");
    }
    check(hw_cfg_set_in_bw(cfg, c.in_bits, c.in_signed) == HAL_SUCCESS, "node input width");
    check(hw_cfg_set_out_bw(cfg, c.out_bits, c.out_signed) == HAL_SUCCESS, "node output width");
    check(hw_cfg_set_wgt_bw(cfg, c.wgt_bits, c.wgt_signed) == HAL_SUCCESS, "node weight width");
    check(hw_cfg_set_repeat_cnt(cfg, &c.repeat_cnt) == HAL_SUCCESS, "node repeat count");
    // The default id is the node's index within its own operation, so it starts again at 0 for the
    // next one.
    check(hw_cfg_set_node_id(cfg, c.node_id ? *c.node_id : index) == HAL_SUCCESS, "node id");
    // Runs last, so the hook can overwrite any field set above.
    if (c.extra) c.extra(cfg, index);
}

}  // namespace

// The limit is inclusive. Only the first failure is kept, for example "voting cycles: MAC count
// columns 300 does not fit its field (at most 255)"; the caller's write still goes ahead with a
// truncated value.
bool field_fits(uint64_t value, uint64_t max, const std::string &owner, const char *what) {
    if (value <= max) return true;
    if (t_encode_error.empty()) {
        t_encode_error = owner + ": " + what + " " + std::to_string(value) + " does not fit its field (at most " +
                         std::to_string(max) + ")";
    }
    return false;
}

// The swap leaves the thread's string empty. Without this call an old error would stay and hide
// the next one.
std::string take_encode_error() {
    std::string e;
    e.swap(t_encode_error);
    return e;
}

std::vector<uint8_t> encode_elemwise_meta(const ElemwiseMeta &m) {
    Out o;
    o.u16(1);
    o.u8(m.flags0);
    o.u8(m.flags1);
    o.u32(m.n);
    o.u32(m.k);
    o.u32(m.b);
    o.u16(m.n_max);
    o.u16(m.k_max);
    o.u16(m.max_jobs_per_cfg);
    o.u16(m.positions);
    o.u32(0);
    return o.b;
}

// The fixed part is 40 bytes: 8 of head, 20 of 32-bit sizes, 10 of 16-bit ones and the 2-byte tile
// count. The tile sizes after it therefore start on a multiple of 4.
std::vector<uint8_t> encode_gemm_meta(const GemmMeta &m) {
    Out o;
    o.u16(2);
    o.u16(m.n_splits);
    o.u8(m.flags);
    o.u8(0);
    o.u8(0);
    o.u8(0);
    for (uint32_t v : {m.b, m.n, m.m, m.k, m.b_wgt}) o.u32(v);
    for (uint16_t v : {m.m_splits, m.n_res, m.m_res, m.n_max, m.m_max}) o.u16(v);
    if (!m.num_wgt_tiles) count_fits(m.tile_sizes.size(), 0xFFFF, "weight tile count");
    o.u16(m.num_wgt_tiles ? *m.num_wgt_tiles : (uint16_t)m.tile_sizes.size());
    for (uint32_t t : m.tile_sizes) o.u32(t);
    return o.b;
}

std::vector<uint8_t> encode_softmax_meta() {
    Out o;
    o.u16(3);
    for (int i = 0; i < 14; i++) o.u8(0);
    return o.b;
}

std::vector<uint8_t> encode_layernorm_meta(const LayerNormMeta &m) {
    Out o;
    o.u16(4);
    o.u16(0);
    o.u32(m.n);
    o.u32(m.k);
    o.u32(m.flags);
    return o.b;
}

// These 14 bytes are shared by LSTM and GRU. Both records end up 28 bytes long, but the LSTM flags
// come after the counts and the GRU flags before them.
static std::vector<uint8_t> recurrent_head(uint16_t id, const RecurrentMeta &m) {
    Out o;
    o.u16(id);
    for (uint16_t v : {m.num_seq, m.num_nodes, m.num_input, m.batch_word, m.core_op_metadata_size,
                       m.init_op_metadata_size})
        o.u16(v);
    return o.b;
}

// `n` per-operation configuration counts, zeros after the given ones; more
// than `n` have no place.
static void counts(Out &o, const std::vector<uint8_t> &v, size_t n) {
    // Surplus counts are reported and then dropped, which keeps the record's length fixed.
    count_fits(v.size(), n, "recurrent operation counts");
    for (size_t i = 0; i < n; i++) o.u8(i < v.size() ? v[i] : 0);
}

std::vector<uint8_t> encode_lstm_meta(const RecurrentMeta &m) {
    Out o;
    o.b = recurrent_head(5, m);
    counts(o, m.num_cfg_init_ops, 2);
    counts(o, m.num_cfg_core_ops, 9);
    o.u8(m.flags);
    o.u16(0);
    return o.b;
}

std::vector<uint8_t> encode_gru_meta(const RecurrentMeta &m) {
    Out o;
    o.b = recurrent_head(6, m);
    o.u8(m.flags);
    counts(o, m.num_cfg_init_ops, 2);
    counts(o, m.num_cfg_core_ops, 10);
    o.u8(0);
    return o.b;
}

std::vector<uint8_t> encode_conv_meta(const ConvMeta &m) {
    Out o;
    o.u16(7);
    o.u16(0);
    o.u8(m.flags4);
    o.u8(m.flags5);
    o.u8(m.flags6);
    o.u8(m.flags7);
    o.u16(m.align_info_offset);
    o.u16(m.incrml_info_offset);
    o.raw(m.body);
    // The body may have any length, and chain_size adds records up unrounded, so the padding has
    // to be part of the record.
    o.pad_to(4);
    return o.b;
}

std::vector<HalOpPlace> hal_layout(const HalSpec &spec) {
    std::vector<HalOpPlace> places;
    uint32_t meta = 0, cfg = 0;
    for (const HalOpSpec &op : spec.ops) {
        // Mirrors pad_to(8) in encode_hal_meta: after a 76-byte chain at offset 0, the next
        // operation starts at 80.
        meta = (meta + 7) & ~7u;
        const uint32_t common = (kCommonSize + 2 * (uint32_t)op.nodes_per_list.size() +
                                 (uint32_t)op.offset_table.size() + 3) & ~3u;
        const uint32_t n = (uint32_t)cfgs_of(op).size();
        // The reported count comes from the node lists, while the configuration offset advances by
        // the configurations actually written; the two match when the defaults are used.
        places.push_back(HalOpPlace{meta, meta + common, cfg, op_node_count(op)});
        meta += chain_size(op);
        cfg += n * kCfgSize;
    }
    return places;
}

std::vector<uint8_t> encode_hal_meta(const HalSpec &spec) {
    Out o;
    for (const HalOpSpec &op : spec.ops) {
        o.pad_to(8);
        // The size in the header covers the records appended next, but not the padding before the
        // following operation.
        o.raw(common_record(op, chain_size(op)));
        for (const auto &r : op.records) o.raw(r);
    }
    o.pad_to(8);
    return o.b;
}

std::vector<uint8_t> encode_hw_cfgs(const HalSpec &spec) {
    std::vector<uint8_t> out;
    for (const HalOpSpec &op : spec.ops) {
        const std::vector<HwCfgSpec> cfgs = cfgs_of(op);
        // Operations follow each other without gaps, in the order hal_layout assumes: three nodes
        // move the next operation's offset by 384 bytes.
        for (uint32_t i = 0; i < cfgs.size(); i++) {
            Kesu_HW_Config_V6 cfg;
            write_cfg(cfgs[i], i, &cfg);
            out.insert(out.end(), cfg.bytes, cfg.bytes + kCfgSize);
        }
    }
    return out;
}

std::vector<uint8_t> encode_voting_cycles(const VotingCycles &v) {
    Out o;
    const uint32_t m = (uint32_t)v.mac_counts.size();
    const uint32_t b = (uint32_t)v.bus_util.size();
    // The header takes 1 + 1 + 2 + 3 x 4 = 16 bytes. With 2 MAC columns and 4 bus steps, the bus
    // table starts at 24 and the cycles at 40.
    const uint32_t mac_at = 16, bu_at = mac_at + 4 * m, cyc_at = bu_at + 4 * b;
    if (!v.mac_cnt_num) field_fits(m, 0xFF, "voting cycles", "MAC count columns");
    if (!v.bu_num) field_fits(b, 0xFF, "voting cycles", "bus utilisation steps");
    // Multiplied in 64 bits so that a large product cannot wrap round and pass the check. The
    // count is columns times steps, not the length of the cycles vector, so the caller must supply
    // that many entries.
    if (!v.cycles_num) field_fits(uint64_t(m) * b, 0xFFFF, "voting cycles", "cycle entries");
    o.u8(v.mac_cnt_num ? *v.mac_cnt_num : (uint8_t)m);
    o.u8(v.bu_num ? *v.bu_num : (uint8_t)b);
    o.u16(v.cycles_num ? *v.cycles_num : (uint16_t)(m * b));
    o.u32(v.mac_cnt_data_offset ? *v.mac_cnt_data_offset : mac_at);
    o.u32(v.bu_data_offset ? *v.bu_data_offset : bu_at);
    o.u32(v.cycles_data_offset ? *v.cycles_data_offset : cyc_at);
    for (uint32_t c : v.mac_counts) o.u32(c);
    for (float f : v.bus_util) o.f32(f);
    for (float f : v.cycles) o.f32(f);
    return o.b;
}

std::vector<uint8_t> hw_job_layer_body(const HalSpec &spec, uint32_t op, uint32_t original_type,
                                       uint32_t hw_link_type) {
    const std::vector<HalOpPlace> places = hal_layout(spec);
    // Guards the indexing below; an unknown operation gives an empty body and a recorded error.
    if (!check(op < places.size(), "no such accelerator op")) return {};
    Out o;
    o.u32(original_type);
    o.u32(places[op].num_hw_cfgs);
    o.u32(places[op].meta_offset);
    field_fits(hw_link_type, 7, "HW_JOB layer", "link type");
    // The mask keeps three bits, so a link type of 9 is recorded as an error and written as 1.
    o.u32(hw_link_type & 7u);
    o.u32(places[op].cfg_offset);
    return o.b;
}

}  // namespace oru_model_writer
