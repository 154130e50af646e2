/*
 * Turns the HAL jobs that a legacy offload run hands to the driver into a model that carries the
 * same node configurations precompiled. run() executes a model and arms the capture for its first
 * execution; the wrapped driver entry then copies the nodes of each job set it accepts, with the
 * operand bytes they read. replay() takes that capture and the port list, sorts each buffer into a
 * model port or a constant, derives the metadata record that fits the node layout, and swaps the
 * single offloaded layer for a HW_JOB layer. Nodes and ports are matched by raw process address,
 * so both must describe the same run. A layout that cannot be expressed is refused with a reason
 * in `why`.
 */
#include "replay.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "kesu_hal_jobs.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hal_metadata.h"
#include "kesu_hal_op.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_api.h"
#include "oru_property.h"

// The driver hand-over of both HAL paths, wrapped at link time
// (-Wl,--wrap): the capture sees each job set just before the driver does.
#define ORU_REPLAY_REAL __real__Z15offload_hw_jobsPvP18kesu_hal_job_set_tP21kesu_hal_profile_infoP17kesu_async_data_t
#define ORU_REPLAY_WRAP __wrap__Z15offload_hw_jobsPvP18kesu_hal_job_set_tP21kesu_hal_profile_infoP17kesu_async_data_t

extern "C" HAL_RESULT ORU_REPLAY_REAL(kesu_ptr driver, kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile,
                                      kesu_async_data_t *async_data);

namespace replay {
namespace {

// Guards g_capture and the Capture behind it, since run() switches the pointer while driver calls
// read it and append to its target.
std::mutex g_lock;
// Not owned. It is null outside the first execution of a run that was given a capture, and a null
// pointer makes capture_set() a no-op.
Capture *g_capture = nullptr;

// Copies one job set into the active capture as a vector of nodes, in list order. Sets with a
// nonzero job_list_type are skipped, because the walk below reads the set as a linked list of
// virt_addrs records.
void capture_set(const kesu_hal_job_set_t *set)
{
    // Held for the whole walk, so that run() cannot disarm the capture between the null check and
    // the push_back at the end.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_capture == nullptr || set == nullptr || set->job_list_type != 0) return;
    std::vector<Node> nodes;
    const kesu_config_virt_addr_info_t *rec = set->virt_addrs;
    // Bounded by both the job count and the end of the list, whichever comes first.
    for (uint32_t i = 0; i < set->num_jobs && rec != nullptr; ++i, rec = rec->next_virt_addr_info_ptr) {
        Node n;
        // A copy of the configuration, because replay() reads it after the run has finished.
        std::memcpy(&n.cfg, rec->config_ptr, sizeof(n.cfg));
        // Must stay in KESU_HAL_BUF_ order: the loop below uses the same index for the address and
        // for its span.
        const uint64_t at[KESU_HAL_NUM_BUFS] = {rec->inputAddr, rec->weightAddr, rec->outputAddr, rec->biasAddr,
                                                rec->batchNormParamAddr};
        kesu_hal_buf_span s{};
        // One node without known spans marks the whole capture, and replay() then refuses it
        // instead of working from partial reaches.
        if (kesu_hal_node_spans(&n.cfg, &s) != HAL_SUCCESS) g_capture->spans_known = false;
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; ++b) {
            // A buffer the node does not use keeps the Node's initial address and span; later code
            // takes a span of 0 as "not used".
            if (s.span[b] == 0 || at[b] == 0) continue;
            n.addr[b] = at[b];
            n.span[b] = s.span[b];
            // The output is what the node writes, so only its address and span are kept.
            if (b == KESU_HAL_BUF_OUT) continue;
            // What the node reads, while the memory is alive (addresses are
            // the low-memory pointers of this process). Read through the
            // kernel, so that a reach past mapped memory reads short instead
            // of faulting.
            n.bytes[b].resize(s.span[b]);
            iovec local{n.bytes[b].data(), n.bytes[b].size()};
            iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(at[b])), n.bytes[b].size()};
            const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            // A short or failed read leaves the bytes empty while the span stays nonzero. replay()
            // tells an unreadable operand by that pair, and refuses only if the operand would have
            // to become a constant.
            if (got != static_cast<ssize_t>(n.bytes[b].size())) n.bytes[b].clear();
        }
        nodes.push_back(std::move(n));
    }
    g_capture->sets.push_back(std::move(nodes));
}

}  // namespace
}  // namespace replay

extern "C" HAL_RESULT ORU_REPLAY_WRAP(kesu_ptr driver, kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile,
                                      kesu_async_data_t *async_data)
{
    // Capture comes before the real call, while the job set is still as the HAL built it. The lock
    // is released again before the driver runs.
    replay::capture_set(job_set);
    return ORU_REPLAY_REAL(driver, job_set, profile, async_data);
}

namespace replay {
namespace {

constexpr uint32_t kLayerFlagOffload = 0x80, kLayerHwJob = 72;

// Where the nodes find one buffer: a model port, or bytes of their own.
struct Place {
    // kPort means that the reach lies within one model port; kConstant means memory outside the
    // ports, whose captured bytes go into the new model.
    enum Kind { kNone, kPort, kConstant } kind = kNone;
    const Port *port = nullptr;
    // Absolute addresses, end exclusive. For a port, base is the port's start; for a constant, the
    // two bound the reach of all nodes together.
    uint64_t base = 0, end = 0;
};

// Finds the port that contains the whole range. A range that runs past a port's end matches
// nothing, so the caller treats it as a constant.
const Port *port_holding(const std::vector<Port> &ports, bool input, uint64_t addr, uint64_t span)
{
    for (const Port &p : ports)
        if (p.input == input && addr >= p.addr && addr + span <= p.addr + p.size) return &p;
    return nullptr;
}

// Half-open ranges: [0, 64) and [64, 128) touch but do not overlap.
bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

uint32_t field(const Kesu_HW_Config_V6 &c, kesu_cfg_field f) { return kesu_cfg_field_get_bits(&c, f); }

// An element-wise record under which the precompiled walk places every node
// where the legacy plan did (`want`: each node's offsets, KESU_HAL_BUF_ order,
// and which of them count), searched over the record's section flags, block
// sizes, repeat count and extent; the walk is the HAL's own, run over copies
// of the nodes.
struct Placed {
    // Byte offsets from the start of each buffer's Place, not addresses.
    uint64_t off[KESU_HAL_NUM_BUFS];
    // False where the node has no span; the offset is then left out of the comparison.
    bool used[KESU_HAL_NUM_BUFS];
};
// Exhaustive search that returns the first record whose walk reproduces each used offset. `out` is
// written only on success.
bool find_elemwise_record(const std::vector<const Node *> &nodes, const std::vector<Placed> &want,
                          mw::ElemwiseMeta *out)
{
    const size_t n = nodes.size();
    // Copies, so that the HAL's walk gets configurations it may modify while the captured nodes
    // stay const.
    std::vector<Kesu_HW_Config_V6> cfgs(n);
    std::vector<kesu_config_virt_addr_info_t> recs(n);
    for (size_t i = 0; i < n; ++i) cfgs[i] = nodes[i]->cfg;
    kesu_hal_job_set_t set{};
    set.num_jobs = static_cast<uint16_t>(n);
    // The set points into recs, so recs must not be resized after this.
    set.virt_addrs = recs.data();
    // Candidate block sizes come from the nodes themselves. A repeat count of 1 is included even
    // if each node repeats.
    std::vector<uint32_t> n_sizes, k_sizes, p_sizes = {1};
    uint64_t n_once = 0, n_rep = 0, k_once = 0, k_rep = 0;
    for (size_t i = 0; i < n; ++i) {
        const Kesu_HW_Config_V6 &c = cfgs[i];
        n_sizes.push_back(hw_cfg_get_N(&c));
        k_sizes.push_back(hw_cfg_get_K(&c));
        // The field holds the extra repetitions: 0 means the block runs once, 3 means four times.
        p_sizes.push_back(hw_cfg_get_repeat_cnt(&c) + 1u);
        // The op's extent: the rows and columns the nodes reach, their
        // repetitions running down the rows or along them.
        const uint64_t s_in = hw_cfg_get_in_row_stride(&cfgs[0]), in_b = hw_cfg_get_in_bw(&cfgs[0]);
        // Splits the input offset into a row and a column. With a stride of 64 bytes and 16-bit
        // elements, offset 136 gives row 2 and, from the 8 bytes left over, column 4.
        const uint64_t r0 = s_in ? want[i].off[KESU_HAL_BUF_IN] / s_in : 0;
        const uint64_t c0 = s_in && in_b ? (want[i].off[KESU_HAL_BUF_IN] % s_in) * 8 / in_b : 0;
        const uint64_t times = hw_cfg_get_repeat_cnt(&c) + 1u;
        // Two guesses per axis, as a node does not say which way it repeats. A node at row 0 with
        // N = 16 and repeat count 3 gives 16 rows if it repeats along the columns and 64 if it
        // repeats down the rows.
        n_once = std::max(n_once, r0 + hw_cfg_get_N(&c)), n_rep = std::max(n_rep, r0 + hw_cfg_get_N(&c) * times);
        k_once = std::max(k_once, c0 + hw_cfg_get_K(&c)), k_rep = std::max(k_rep, c0 + hw_cfg_get_K(&c) * times);
    }
    auto uniq = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    n_sizes = uniq(n_sizes), k_sizes = uniq(k_sizes), p_sizes = uniq(p_sizes);
    for (uint32_t n_max : n_sizes)
        for (uint32_t k_max : k_sizes)
            for (uint32_t p : p_sizes)
                for (uint64_t rows : {n_once, n_rep})
                    for (uint64_t cols : {k_once, k_rep}) {
                        // Tries each value of the flag byte; combinations the HAL rejects are
                        // skipped below.
                        for (uint32_t flags1 = 0; flags1 < 256; ++flags1) {
                            kesu_hal_elemwise_op_metadata m{};
                            m.metadata_id = ELEMWISE_METADATA_V0;
                            m.flags0 = 1u << 1;
                            m.flags1 = static_cast<uint8_t>(flags1);
                            m.N = static_cast<uint32_t>(rows), m.K = static_cast<uint32_t>(cols), m.B = 1;
                            m.N_max = static_cast<uint16_t>(n_max), m.K_max = static_cast<uint16_t>(k_max);
                            m.max_jobs_per_cfg = static_cast<uint16_t>(p);
                            // The walk writes its addresses into these records, so they are
                            // cleared and relinked for each attempt; otherwise results of an
                            // earlier attempt could pass as this one's.
                            for (size_t i = 0; i < n; ++i) {
                                recs[i] = kesu_config_virt_addr_info_t{};
                                recs[i].config_ptr = &cfgs[i];
                                recs[i].next_virt_addr_info_ptr = i + 1 < n ? &recs[i + 1] : nullptr;
                            }
                            if (kesu_hal_elemwise_subop_init(&set, &m, static_cast<uint32_t>(n)) != HAL_SUCCESS) continue;
                            bool same = true;
                            for (size_t i = 0; i < n && same; ++i) {
                                // The records started with zero addresses, so what the walk wrote
                                // compares directly with the wanted offsets.
                                const uint64_t got[KESU_HAL_NUM_BUFS] = {recs[i].inputAddr, recs[i].weightAddr,
                                                                         recs[i].outputAddr, recs[i].biasAddr,
                                                                         recs[i].batchNormParamAddr};
                                for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS && same; ++b)
                                    same = !want[i].used[b] || got[b] == want[i].off[b];
                            }
                            if (!same) continue;
                            out->flags0 = m.flags0, out->flags1 = m.flags1;
                            out->n = m.N, out->k = m.K, out->b = 1;
                            out->n_max = m.N_max, out->k_max = m.K_max, out->max_jobs_per_cfg = m.max_jobs_per_cfg;
                            return true;
                        }
                    }
    return false;
}

}  // namespace

// Runs the model through legacy_diff with hooks that list the ports and arm the capture. `capture`
// and `ports` may each be null, which switches that part off.
Run run(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs, int executions,
        Capture *capture, std::vector<Port> *ports, uint32_t init_flags)
{
    // The job sets of the first execution are captured; every execution
    // first fills the outputs with a pattern of its own.
    legacy_diff::RunHooks hooks;
    // The two patterns are bitwise complements and alternate, so an output byte that is not
    // written differs between consecutive executions.
    hooks.output_fill = [](int e) { return e % 2 == 0 ? 0xC3 : 0x3C; };
    bool listed = false;
    if (ports != nullptr)
        hooks.port = [ports, &listed](bool input, uint32_t index, void *addr, uint32_t size) {
            // Old entries are dropped at the first port reported, and later reports append.
            if (!listed) ports->clear();
            listed = true;
            ports->push_back({input, index, reinterpret_cast<uintptr_t>(addr), size});
        };
    hooks.around = [capture](int e, bool before) {
        std::lock_guard<std::mutex> hold(g_lock);
        // Armed only before execution 0. Each other call of the hook, including the one after
        // execution 0, sets the pointer back to null.
        g_capture = before && capture != nullptr && e == 0 ? capture : nullptr;
    };
    legacy_diff::Console console;
    Run r;
    // Fills only the base part of the result; the console text is added once the run is over.
    static_cast<legacy_diff::Run &>(r) = legacy_diff::run_model(model, inputs, executions, init_flags, hooks);
    r.console = console.finish();
    return r;
}

// Wraps a captured configuration as a spec whose `extra` hook writes it out again without the
// addresses of the captured run.
mw::HwCfgSpec compiled(const Kesu_HW_Config_V6 &cfg, bool clear_scale_offset)
{
    mw::HwCfgSpec c;
    c.op_type = hw_cfg_get_op_type(&cfg);
    // cfg is captured by value, so the hook stays valid after the Capture is gone. The full copy
    // has to come first, because it overwrites the node id and the cleared fields.
    c.extra = [cfg, clear_scale_offset](Kesu_HW_Config_V6 *to, uint32_t index) {
        *to = cfg;
        (void)hw_cfg_set_node_id(to, index);
        for (kesu_cfg_field f : {KESU_CFG_inputAddr, KESU_CFG_in_csid, KESU_CFG_act_csid_upper, KESU_CFG_outputAddr,
                                 KESU_CFG_out_csid, KESU_CFG_out_csid_upper, KESU_CFG_biasAddr, KESU_CFG_bias_csid,
                                 KESU_CFG_bias_csid_upper})
            kesu_cfg_field_set(to, f, 0);
        // With the element-wise constant enabled, the weight fields keep their captured values
        // instead of being cleared.
        if (!hw_cfg_is_elem_const_enabled(to))
            for (kesu_cfg_field f : {KESU_CFG_weightAddr, KESU_CFG_wgt_csid, KESU_CFG_wgt_csid_upper})
                kesu_cfg_field_set(to, f, 0);
        if (clear_scale_offset && hw_cfg_is_pp_buf_set(to)) kesu_cfg_field_set(to, KESU_CFG_scaleBufOffset, 0);
    };
    return c;
}

// A fixed table with one entry per list; nothing in it is derived from the captured nodes.
mw::VotingCycles voting_cycles()
{
    mw::VotingCycles v;
    v.mac_counts = {256};
    v.bus_util = {0.5f};
    v.cycles = {1e5f};
    return v;
}

// Softmax and layer norm share one HAL family, so the layer type itself tells them apart. A family
// not listed here is handled as convolution.
Family family_of(uint8_t t)
{
    switch (kesu_hal_layer_family_of(t)) {
    case KESU_HAL_FAMILY_GEMM: return Family::kGemm;
    case KESU_HAL_FAMILY_ELEMWISE: return Family::kElemwise;
    case KESU_HAL_FAMILY_SM_LN: return t == KESU_HAL_SOFTMAX ? Family::kSoftmax : Family::kLayerNorm;
    default: return Family::kConv;
    }
}

// Builds the precompiled model from `offload`, which is left unchanged. `ok` is set only at the
// very end, so each early return carries just the reason.
Replayed replay(const mw::ModelDesc &offload, const Capture &cap, const std::vector<Port> &ports, uint8_t hal_type)
{
    Replayed out;
    auto refuse = [&](const std::string &why) {
        out.why = why;
        return out;
    };
    if (!cap.spans_known) return refuse("a node whose reach is not known");
    // Pointers into `cap`, flattened over all sets in driver order; the split into sets is kept
    // separately in nodes_per_list.
    std::vector<const Node *> nodes;
    for (const auto &s : cap.sets)
        for (const Node &n : s) nodes.push_back(&n);
    if (nodes.empty()) return refuse("no node reached the driver");
    // Exactly one layer may carry the offload flag, since the captured nodes do not say which
    // layer they came from.
    int layer = -1;
    for (size_t i = 0; i < offload.layers.size(); ++i) {
        if ((offload.layers[i].flags & kLayerFlagOffload) == 0) continue;
        if (layer >= 0) return refuse("more than one offloaded layer");
        layer = static_cast<int>(i);
    }
    if (layer < 0) return refuse("no offloaded layer");
    const Family fam = family_of(hal_type);
    const bool smln = fam == Family::kSoftmax || fam == Family::kLayerNorm;

    // Row nodes of softmax and layer norm read the input port; their column
    // nodes work in place on the output port.
    std::vector<bool> column(nodes.size(), false);
    if (smln)
        for (size_t i = 0; i < nodes.size(); ++i)
            column[i] = nodes[i]->span[KESU_HAL_BUF_OUT] != 0 &&
                        nodes[i]->addr[KESU_HAL_BUF_IN] == nodes[i]->addr[KESU_HAL_BUF_OUT];

    Place place[KESU_HAL_NUM_BUFS];
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; ++b) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Node &n = *nodes[i];
            if (n.span[b] == 0) continue;
            // A column node's input lies in the output port; counted here, it would make the input
            // look spread over two places.
            if (b == KESU_HAL_BUF_IN && column[i]) continue;
            const Port *p = port_holding(ports, b != KESU_HAL_BUF_OUT, n.addr[b], n.span[b]);
            const Place::Kind kind = p != nullptr ? Place::kPort : Place::kConstant;
            Place &pl = place[b];
            if (pl.kind == Place::kNone) {
                pl.kind = kind, pl.port = p;
                pl.base = p != nullptr ? p->addr : n.addr[b];
                pl.end = n.addr[b] + n.span[b];
            } else if (pl.kind != kind || pl.port != p) {
                return refuse("a buffer spread over several places");
            }
            if (kind == Place::kConstant) {
                // Widens to the union of the reaches: 64 bytes at 0x1000 and 64 at 0x1080 give
                // [0x1000, 0x10C0), with a gap that is zero-filled later.
                pl.base = std::min(pl.base, n.addr[b]);
                pl.end = std::max(pl.end, n.addr[b] + n.span[b]);
            }
        }
    }
    if (place[KESU_HAL_BUF_IN].kind != Place::kPort) return refuse("an input outside the model's input ports");
    if (place[KESU_HAL_BUF_OUT].kind != Place::kPort) return refuse("an output outside the model's output ports");
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; ++b) {
        // Ports need neither check, as their contents are supplied when the model runs.
        if (place[b].kind != Place::kConstant) continue;
        for (const Node *n : nodes)
            if (n->span[b] != 0 && n->bytes[b].empty()) return refuse("an operand reaching past mapped memory");
        // A constant is frozen at its value before the job, which would be wrong for memory that
        // some node writes as output.
        for (const Node *n : nodes)
            if (n->span[KESU_HAL_BUF_OUT] != 0 &&
                overlaps(place[b].base, place[b].end, n->addr[KESU_HAL_BUF_OUT],
                         n->addr[KESU_HAL_BUF_OUT] + n->span[KESU_HAL_BUF_OUT]))
                return refuse("an operand the op writes itself");
    }
    // Yields 0 for an unused buffer, so the layout checks below pass it wherever they expect
    // offset 0.
    auto rel = [&](const Node &n, uint32_t b) -> uint64_t { return n.span[b] != 0 ? n.addr[b] - place[b].base : 0; };
    // In-place input of a column node, measured from the output port because that is where it
    // lies.
    auto col_rel = [&](const Node &n) -> uint64_t { return n.addr[KESU_HAL_BUF_IN] - place[KESU_HAL_BUF_OUT].base; };

    // The records, and a check that the precompiled walk places every node
    // where the legacy plan did.
    mw::HalOpSpec op;
    op.layer_type = hal_type;
    op.nodes_per_list.clear();
    // One entry per captured set, so the new op keeps the same cut into job lists.
    for (const auto &s : cap.sets) op.nodes_per_list.push_back(static_cast<uint16_t>(s.size()));
    const Kesu_HW_Config_V6 &first = nodes[0]->cfg;
    if (fam == Family::kConv) {
        for (const Node *n : nodes)
            for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; ++b)
                if (rel(*n, b) != 0) return refuse("convolution nodes off their buffers' starts");
        op.records.push_back(mw::encode_conv_meta(mw::ConvMeta{}));
    } else if (fam == Family::kGemm || fam == Family::kElemwise) {
        // A column of nodes down the rows: each starts where the previous
        // one's rows end.
        const uint32_t n_l = hw_cfg_get_N(&first), k = hw_cfg_get_K(&first);
        // Rows covered by the nodes so far. With N = 16 and an input stride of 64, the nodes must
        // start at input offsets 0, 1024, 2048.
        uint64_t rows = 0;
        std::string misfit;
        for (size_t i = 0; i < nodes.size() && misfit.empty(); ++i) {
            const Kesu_HW_Config_V6 &c = nodes[i]->cfg;
            if (hw_cfg_get_K(&c) != k || hw_cfg_get_M(&c) != hw_cfg_get_M(&first))
                misfit = "nodes of different row lengths";
            // Only the last node may differ in height, as it holds the remaining rows.
            if (hw_cfg_get_N(&c) != n_l && i + 1 != nodes.size()) misfit = "row blocks of different heights";
            // Repetition is accepted only for a lone node, where the repeats themselves form the
            // column.
            if (nodes.size() > 1 && hw_cfg_get_repeat_cnt(&c) != 0) misfit = "repeated nodes in a column";
            if (fam == Family::kGemm && field(c, KESU_CFG_gemm_out_tran)) misfit = "a transposed output";
            // Expected weight offset. It stays 0 for GEMM, for an element-wise constant and for a
            // row broadcast; a column broadcast advances by one element per row, and a full
            // operand by its row stride.
            uint64_t wgt = 0;
            if (fam == Family::kElemwise && !hw_cfg_is_elem_const_enabled(&c)) {
                if (hw_cfg_is_elem_row_bcast_enable(&c)) wgt = 0;
                else if (hw_cfg_is_elem_col_bcast_enable(&c)) wgt = rows * hw_cfg_get_wgt_bw(&first) / 8;
                else wgt = rows * hw_cfg_get_wgt_row_stride(&first);
            }
            if (misfit.empty() && (rel(*nodes[i], KESU_HAL_BUF_IN) != rows * hw_cfg_get_in_row_stride(&first) ||
                                   rel(*nodes[i], KESU_HAL_BUF_OUT) != rows * hw_cfg_get_out_row_stride(&first) ||
                                   rel(*nodes[i], KESU_HAL_BUF_WGT) != wgt || rel(*nodes[i], KESU_HAL_BUF_BIAS) != 0 ||
                                   rel(*nodes[i], KESU_HAL_BUF_PP) != 0))
                misfit = "nodes off the column of row blocks";
            // Repeats count as rows too. After a misfit the sum is incomplete, but then it is not
            // used: GEMM refuses and element-wise searches for a record.
            rows += uint64_t(hw_cfg_get_N(&c)) * (hw_cfg_get_repeat_cnt(&c) + 1u);
        }
        if (!misfit.empty() && fam == Family::kGemm) return refuse(misfit);
        if (!misfit.empty()) {
            // Another cut of the rows and columns: a record the walk follows.
            std::vector<Placed> want(nodes.size());
            for (size_t i = 0; i < nodes.size(); ++i)
                for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; ++b) {
                    want[i].used[b] = nodes[i]->span[b] != 0;
                    want[i].off[b] = rel(*nodes[i], b);
                }
            mw::ElemwiseMeta e;
            if (!find_elemwise_record(nodes, want, &e)) return refuse(misfit + ", off every element-wise walk");
            op.records.push_back(mw::encode_elemwise_meta(e));
        } else if (fam == Family::kGemm) {
            mw::GemmMeta g;
            g.flags = 2;  // split type 2: repeats within a batch, a column of nodes per weight split
            g.b = 1, g.b_wgt = 1;
            g.n = static_cast<uint32_t>(rows);
            const uint32_t m = hw_cfg_get_M(&first), pad = field(first, KESU_CFG_co_m_padding);
            // Takes the padding off M: M = 64 with padding 3 gives 61. M is kept when the padding
            // is not smaller than it.
            g.m = m > pad ? m - pad : m;
            g.k = k;
            g.m_splits = 1, g.n_splits = 1;
            g.n_max = static_cast<uint16_t>(n_l), g.m_max = static_cast<uint16_t>(g.m);
            op.records.push_back(mw::encode_gemm_meta(g));
        } else {
            mw::ElemwiseMeta e;
            e.flags0 = 1u << 1;  // is_wgt_scalar: the operands in their own order
            // 40 rows in blocks of 16 give full = 2 and residual = 8, so flags1 is 0x22; with 32
            // rows it would be 0x02.
            const uint64_t full = rows / n_l, residual = rows % n_l;
            e.flags1 = 1u << 1 | (residual != 0 ? 1u << 5 : 0u);  // M1 a-section down the rows, M2 residual rows
            e.n = static_cast<uint32_t>(rows), e.k = k, e.b = 1;
            e.n_max = static_cast<uint16_t>(n_l), e.k_max = static_cast<uint16_t>(k);
            // A lone node carries all blocks as repeats, so N = 16 with repeat count 3 gives 4.
            // Several nodes carry one block each.
            e.max_jobs_per_cfg = static_cast<uint16_t>(nodes.size() == 1 ? full : 1);
            op.records.push_back(mw::encode_elemwise_meta(e));
        }
    } else {
        // Groups of one row node and its column nodes, as binding lays them out.
        uint32_t k_jobs = 0;
        // Counts the column nodes after the first row node; each later group must have the same
        // number.
        for (size_t i = 1; i < nodes.size() && column[i]; ++i) k_jobs++;
        // Running byte offsets of the next group in the input and output ports.
        uint64_t in = 0, o = 0;
        for (size_t i = 0; i < nodes.size();) {
            const Kesu_HW_Config_V6 &row = nodes[i]->cfg;
            // A column node here means that the previous group had more column nodes than the
            // first. A row node without an output span is accepted.
            if (column[i] || rel(*nodes[i], KESU_HAL_BUF_IN) != in ||
                (nodes[i]->span[KESU_HAL_BUF_OUT] != 0 && rel(*nodes[i], KESU_HAL_BUF_OUT) != o))
                return refuse("a row node off the walk");
            const uint64_t times = hw_cfg_get_repeat_cnt(&row) + 1u;
            uint64_t col = o, param = 0, s_out = hw_cfg_get_out_row_stride(&row);
            ++i;
            for (uint32_t j = 0; j < k_jobs; ++j, ++i) {
                if (i >= nodes.size() || !column[i]) return refuse("groups of different column counts");
                const Node &c = *nodes[i];
                if (col_rel(c) != col || rel(c, KESU_HAL_BUF_OUT) != col ||
                    (c.span[KESU_HAL_BUF_BIAS] && rel(c, KESU_HAL_BUF_BIAS) != param) ||
                    (c.span[KESU_HAL_BUF_PP] && rel(c, KESU_HAL_BUF_PP) != param))
                    return refuse("a column node off the walk");
                // Each column node starts where the previous one's columns end, with four
                // parameter bytes per column: K = 16 at 16 bits moves col by 32 and param by 64.
                col += uint64_t(hw_cfg_get_K(&c.cfg)) * hw_cfg_get_in_bw(&c.cfg) / 8;
                param += uint64_t(hw_cfg_get_K(&c.cfg)) * 4;
                // The column nodes' output stride replaces the row node's, so the next group's
                // start follows from the last column node.
                s_out = hw_cfg_get_out_row_stride(&c.cfg);
            }
            in += uint64_t(hw_cfg_get_N(&row)) * hw_cfg_get_in_row_stride(&row) * times;
            o += uint64_t(hw_cfg_get_N(&row)) * times * s_out;
        }
        if (fam == Family::kSoftmax) {
            if (k_jobs != 1) return refuse("a softmax group of other than one column node");
            op.records.push_back(mw::encode_softmax_meta());
        } else {
            mw::LayerNormMeta l;
            // Turns the input bytes walked back into rows; the max avoids a division by zero when
            // the stride is 0.
            l.n = static_cast<uint32_t>(in / std::max<uint32_t>(1, hw_cfg_get_in_row_stride(&first)));
            l.k = hw_cfg_get_K(&first);
            l.flags = k_jobs << 1;
            op.records.push_back(mw::encode_layernorm_meta(l));
        }
    }
    for (size_t i = 0; i < nodes.size(); ++i) op.cfgs.push_back(compiled(nodes[i]->cfg, true));

    // The model: the same tensors, the captured operands as constants, the
    // layer as one HW_JOB layer.
    mw::ModelDesc d = offload;
    // Gives the tensor index for one buffer, or -1 if no node uses it. For a constant, each call
    // appends a new tensor to d, so it should be called once per buffer.
    auto tensor_of = [&](uint32_t b) -> int16_t {
        const Place &pl = place[b];
        if (pl.kind == Place::kNone) return -1;
        if (pl.kind == Place::kPort)
            return pl.port->input ? d.model_inputs.at(pl.port->index) : d.model_outputs.at(pl.port->index);
        // Merges what the nodes read into one block at their original distances; bytes that no
        // node read stay zero.
        std::vector<uint8_t> bytes(pl.end - pl.base, 0);
        for (const Node *n : nodes)
            if (n->span[b] != 0 && !n->bytes[b].empty())
                std::memcpy(bytes.data() + (n->addr[b] - pl.base), n->bytes[b].data(), n->bytes[b].size());
        mw::TensorSpec t;
        t.kind = mw::TensorKind::kConstant;
        t.flags = 0x1;
        t.dims = {static_cast<int32_t>(bytes.size())};
        t.data_type = 3;
        t.size = static_cast<uint32_t>(bytes.size());
        mw::place_constant(d, t, bytes, 64);
        d.tensors.push_back(t);
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    std::vector<int16_t> inputs;
    // The operand order depends on the family: softmax and layer norm take PP before bias, the
    // others take weights, bias, then PP.
    if (smln) inputs = {tensor_of(KESU_HAL_BUF_IN), tensor_of(KESU_HAL_BUF_PP), tensor_of(KESU_HAL_BUF_BIAS)};
    else inputs = {tensor_of(KESU_HAL_BUF_IN), tensor_of(KESU_HAL_BUF_WGT), tensor_of(KESU_HAL_BUF_BIAS),
                   tensor_of(KESU_HAL_BUF_PP)};
    while (inputs.size() > 1 && inputs.back() < 0) inputs.pop_back();

    mw::HalSpec hal;
    hal.ops.push_back(op);
    hal.voting = voting_cycles();
    mw::LayerSpec l;
    l.type = kLayerHwJob;
    l.flags = kLayerFlagOffload;
    // The original layer type is read from `offload` and passed on in the body, since the layer's
    // own type is now HW_JOB.
    l.body = mw::hw_job_layer_body(hal, 0, offload.layers[static_cast<size_t>(layer)].type);
    l.inputs = inputs;
    l.outputs = {tensor_of(KESU_HAL_BUF_OUT)};
    // Replaced at the same index, so the other layers keep their positions.
    d.layers[static_cast<size_t>(layer)] = l;
    d.hal = hal;
    out.desc = std::move(d);
    out.nodes = static_cast<uint32_t>(nodes.size());
    out.node_type = hw_cfg_get_op_type(&first);
    out.ok = true;
    return out;
}

}  // namespace replay
