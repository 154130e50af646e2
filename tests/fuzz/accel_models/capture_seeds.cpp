// capture_seeds DIR [--short] [gtest flags]: writes the seeds of the
// accelerator fuzz target into DIR; --short (for runs of a minute or so, where
// running the seeds takes much of the time) keeps one offload model per test
// suite and layer types, and the one-node 8-bit precompiled models.
//
// Legacy models: the program is linked with the host-versus-accelerator test
// files of the legacy offload path (tests/e2e_legacy*) and with oru_init
// wrapped (-Wl,--wrap=oru_init): it runs those tests, and every model they
// hand to oru_init (the host form and the offload form of every layer type the
// adaptor translates, over the tests' tables of shapes, types and refusals) is
// written once (at most a few per test), named after the test that built it.
//
// Precompiled models: one HW_JOB layer per op form of the offline HAL. GEMM,
// element-wise, pooling, post-processing, flip and rotation forms are written
// by the model writer over the precompiled GEMM test model's tensors, with
// HAL_META records of the op's type and node configurations of its node
// operation, in a few widths and node counts; LSTM and GRU ops as the HAL's
// recurrent tests build them; softmax, layer norm, the convolutions and
// scaling as the precompiled form of a legacy plan (replayed, as the
// precompiled-ops tests do). Each is run before it is written: only a model
// that returns 0 and writes every output byte is a seed, and with --short
// the capture fails when one does not run. The global average pool, which
// does not run on the accelerator, is written in its host form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "conv_models.h"
#include "family_models.h"
#include "gemm_model.h"
#include "recurrent_fixture.h"
#include "kesu_hal_metadata.h"
#include "legacy_diff.h"
#include "oru_api.h"
#include "oru_layer.h"
#include "oru_model_writer.h"
#include "oru_records_conv.h"
#include "oru_records_elem.h"
#include "oru_records_qmath.h"
#include "replay.h"
#include "row_model.h"

namespace mw = oru_model_writer;

namespace {

std::string g_dir;
std::mutex g_lock;
std::set<uint64_t> g_written;
std::map<std::string, unsigned> g_per_name;
unsigned g_count = 0;
// Models kept per test: the sweeps build many models of one form.
constexpr unsigned kPerTest = 6;
bool g_short = false;
std::set<std::string> g_suites;  // suites and layer types a seed was kept for (--short)

uint64_t fnv1a(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Writes one seed unless the same bytes were written before.
void write_seed(const std::string &name, const uint8_t *p, size_t n)
{
    if (n == 0 || n > (1u << 20)) return;
    const uint64_t h = fnv1a(p, n);
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_per_name[name] >= kPerTest || !g_written.insert(h).second) return;
    ++g_per_name[name];
    std::string file = name;
    for (char &c : file)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    if (file.size() > 80) file.resize(80);
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx.oru", static_cast<unsigned long long>(h));
    const std::string path = g_dir + "/" + file + tail;
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        const bool ok = std::fwrite(p, 1, n, f) == n;
        if (std::fclose(f) == 0 && ok) ++g_count;
    }
}

// The layer types of a model's GRAPH records in record order ("76,20"), or "".
std::string layer_types(const uint8_t *p, size_t n)
{
    auto u32 = [&](size_t at) -> uint64_t {
        return at + 4 <= n ? uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 |
                                 uint64_t(p[at + 3]) << 24
                           : 0;
    };
    std::string out;
    const uint64_t sections = u32(28);
    for (uint64_t s = 0; s < sections && s < 64; ++s) {
        const size_t at = 40 + 16 * s;
        if (u32(at) != mw::kGraph) continue;
        const uint64_t begin = u32(at + 8), end = std::min<uint64_t>(begin + u32(at + 4), n);
        uint64_t rec = begin + 8;
        for (uint64_t l = 0; l < u32(begin) && l < 64 && rec + 16 <= end; ++l) {
            out += (out.empty() ? "" : ",") + std::to_string(u32(rec));
            const uint64_t size = u32(rec + 4);
            if (size < 16) break;
            rec += size;
        }
    }
    return out;
}

// ---- Precompiled single-op models --------------------------------------------

// Precompiled seeds that do not run: each is named with the call that failed,
// or with the output bytes it never wrote. A seed is useful only where it runs:
// the fuzzer's mutations start from a model that reaches the cores.
std::vector<std::string> g_not_running;
bool g_checking = false;  // a seed is being run: oru_init keeps no seed of it

// How a precompiled model ran: twice over zero inputs, the output ports
// filled with a different byte before each run. `written` marks the output
// bytes (all ports in order) that do not hold the fill in both runs.
struct SeedRun {
    legacy_diff::Run run;
    std::string why;             // the runtime's first error line when a call failed
    std::vector<bool> written;
};

SeedRun run_seed(const std::vector<uint8_t> &bytes)
{
    legacy_diff::RunHooks hooks;
    hooks.output_fill = [](int execution) { return execution == 0 ? 0x5A : 0xA5; };
    SeedRun s;
    std::string said;
    {
        legacy_diff::Console quiet;  // the runtime's lines go to a scratch file
        g_checking = true;
        s.run = legacy_diff::run_model(bytes, {}, 2, 0, hooks);
        g_checking = false;
        said = quiet.finish();
    }
    if (s.run.result != 0) {
        size_t at = said.find("ERR");
        at = at == std::string::npos ? 0 : said.rfind('\n', at) + 1;
        s.why = said.substr(at, said.find('\n', at) - at);
        return s;
    }
    const std::vector<uint8_t> &a = s.run.outputs[0], &b = s.run.outputs[1];
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) s.written.push_back(!(a[k] == 0x5A && b[k] == 0xA5));
    return s;
}

// Writes a precompiled seed that runs: it returns 0 and writes every byte of
// its one output port, with nothing written past the ports. The single-op
// models lay out their tensors for every form alike; where a form's nodes
// write only the start of the output tensor, the tensor is cut to what they
// write (`output`: the model output's tensor; its element bytes from
// `element_bytes`), since an output a run leaves partly unwritten is refused
// or reported, never a sound seed. A model that does not run is not written:
// its name and why go to the capture's report.
// Sets tensor `t` to `n` bytes of one row.
void fit_tensor(mw::TensorSpec &t, uint64_t n, uint32_t element_bytes)
{
    t.dims = {1, static_cast<int32_t>(n / element_bytes)};
    t.size = static_cast<uint32_t>(n);
}

// The number after `key` in `line`, or 0.
uint64_t number_after(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// Where the HAL refuses to bind a tensor of more bytes than the op's nodes
// write (or its recurrent record uses), the refusal names that count: the
// tensor is fitted to it (the output at `output`, a recurrent op's x at 0
// and Y at `output`) and the model run again.
SeedRun run_fitted_seed(mw::ModelDesc &d, int output, uint32_t element_bytes)
{
    SeedRun s = run_seed(mw::write_model(d).bytes);
    for (int tries = 0; tries < 3 && s.run.result != 0 && output >= 0; ++tries) {
        const uint64_t unwritten = number_after(s.why, "its nodes leave byte ");
        const uint64_t x = number_after(s.why, "input size take ");
        const uint64_t y = number_after(s.why, "hidden size give ");
        if (unwritten != 0 && unwritten % element_bytes == 0)
            fit_tensor(d.tensors[static_cast<size_t>(output)], unwritten, element_bytes);
        else if (x != 0)
            fit_tensor(d.tensors[0], x, 1);
        else if (y != 0)
            fit_tensor(d.tensors[static_cast<size_t>(output)], y, 1);
        else
            break;
        s = run_seed(mw::write_model(d).bytes);
    }
    return s;
}

void write_precompiled_seed(const std::string &name, mw::ModelDesc d, int output = -1, uint32_t element_bytes = 1)
{
    SeedRun s = run_fitted_seed(d, output, element_bytes);
    if (s.run.result == 0 && output >= 0 && !s.written.empty() &&
        std::find(s.written.begin(), s.written.end(), false) != s.written.end()) {
        const size_t n = std::find(s.written.begin(), s.written.end(), false) - s.written.begin();
        mw::TensorSpec &t = d.tensors[static_cast<size_t>(output)];
        if (n != 0 && n % element_bytes == 0 && std::find(s.written.begin() + n, s.written.end(), true) == s.written.end()) {
            fit_tensor(t, n, element_bytes);
            s = run_seed(mw::write_model(d).bytes);
        }
    }
    std::string fault;
    if (s.run.result != 0) {
        fault = s.run.failed_call + " returned " + std::to_string(s.run.result) + (s.why.empty() ? "" : " (" + s.why + ")");
    } else {
        const size_t unwritten = std::count(s.written.begin(), s.written.end(), false);
        if (unwritten != 0 || s.run.past_writes != 0)
            fault = std::to_string(unwritten) + " of " + std::to_string(s.written.size()) +
                    " output bytes never written, " + std::to_string(s.run.past_writes) + " written past the ports";
    }
    if (!fault.empty()) {
        g_not_running.push_back(name + ": " + fault);
        return;
    }
    const mw::ModelImage img = mw::write_model(d);
    write_seed(name, img.bytes.data(), img.bytes.size());
}

constexpr uint32_t kN = 4, kM = 16, kK = 16, kElemRows = 2;

// Weight rows of each of `nodes` weight splits of a GEMM op.
uint32_t gemm_split_rows(uint32_t nodes) { return kM / nodes; }

struct OpForm {
    const char *name;
    uint8_t hal_type;   // KESU_HAL_LAYER_TYPE
    uint32_t node_op;   // NNHW_Operation_Type of its nodes
    uint32_t original;  // the layer type it stands for
};

const OpForm kForms[] = {
    {"gemm", KESU_HAL_GEMM_SUPER, GEMM_V2_OP, ORU_LAYER_TYPE_SUPERGEMM_v5},
    {"gemv", KESU_HAL_GEMM_SUPER, GEMV_V2_OP, ORU_LAYER_TYPE_MATMUL},
    {"diag_gemm", KESU_HAL_DIAG_GEMM, GEMM_DIAG_WGT_OP, ORU_LAYER_TYPE_SUPERMUL_v5},
    {"add", KESU_HAL_ADD_SUPER, ELEMENTWISE_ADD, ORU_LAYER_TYPE_SUPERADD_v5},
    {"sub", KESU_HAL_SUB_SUPER, ELEMENTWISE_SUB, ORU_LAYER_TYPE_SUPERSUB_v5},
    {"mul", KESU_HAL_MUL_SUPER, ELEMENTWISE_MUL, ORU_LAYER_TYPE_SUPERMUL_v5},
    {"min", KESU_HAL_MIN_SUPER, ELEMENTWISE_MIN, ORU_LAYER_TYPE_SUPERMIN},
    {"max", KESU_HAL_MAX_SUPER, ELEMENTWISE_MAX, ORU_LAYER_TYPE_SUPERMAX},
    {"maxpool", KESU_HAL_MAX_POOL_SUPER, MAXPOOL_OP, ORU_LAYER_TYPE_SUPERMAXPOOL_v5},
    {"avgpool", KESU_HAL_AVERAGE_POOL_SUPER, AVGPOOL_OP, ORU_LAYER_TYPE_SUPERAVGPOOL_v5},
    {"directpp", KESU_HAL_PER_CHAN_POST_PROC_SUPER, DIRECT_POST_PROC_OP, ORU_LAYER_TYPE_DIRECTPP},
    {"cv_flip", KESU_HAL_CV_FLIP, CV_FLIP_OP, ORU_LAYER_TYPE_SUPERSCALE},
    {"cv_rotate", KESU_HAL_CV_ROTATE, CV_ROTATION_OP, ORU_LAYER_TYPE_SUPERSCALE},
};

bool conv_family(uint32_t op)
{
    return op == CONV_OP || op == CONV_DEPTHWISE_OP || op == TRANS_CONV_OP || op == MAXPOOL_OP || op == AVGPOOL_OP ||
           op == DIRECT_POST_PROC_OP || op == CV_FLIP_OP || op == CV_SCALING_OP || op == CV_ROTATION_OP;
}

// The op-type records of a form (after the common record).
std::vector<std::vector<uint8_t>> op_records(const OpForm &f, uint32_t nodes)
{
    switch (f.hal_type) {
    case KESU_HAL_GEMM_SUPER: {
        // One node per weight split, each running down the one batch.
        mw::GemmMeta g;
        g.flags = 2;
        g.n = kN;
        g.m = gemm_split_rows(nodes) * nodes;
        g.k = kK;
        g.m_splits = static_cast<uint16_t>(nodes);
        g.n_max = kN;
        g.m_max = static_cast<uint16_t>(gemm_split_rows(nodes));
        return {mw::encode_gemm_meta(g)};
    }
    case KESU_HAL_ADD_SUPER:
    case KESU_HAL_SUB_SUPER:
    case KESU_HAL_MUL_SUPER:
    case KESU_HAL_MIN_SUPER:
    case KESU_HAL_MAX_SUPER:
    case KESU_HAL_DIAG_GEMM: {
        // Full blocks of kElemRows rows down the one column block, a node each.
        mw::ElemwiseMeta e;
        e.flags1 = 0x02;  // M1 a-section, y direction
        e.n = kElemRows * nodes;
        e.k = kK;
        e.n_max = kElemRows;
        e.k_max = kK;
        e.max_jobs_per_cfg = 1;
        return {mw::encode_elemwise_meta(e)};
    }
    case KESU_HAL_SOFTMAX: return {mw::encode_softmax_meta()};
    case KESU_HAL_LAYERNORM: {
        mw::LayerNormMeta l;
        l.n = kN;
        l.k = kK;
        l.flags = 1u << 1;  // one k job
        return {mw::encode_layernorm_meta(l)};
    }
    default: {  // the convolution family
        mw::ConvMeta c;
        return {mw::encode_conv_meta(c)};
    }
    }
}

mw::HalSpec precompiled_spec(const OpForm &f, uint32_t nodes, uint32_t bits)
{
    mw::HalSpec hal = gemm_model::hal_spec();
    mw::HalOpSpec &op = hal.ops[0];
    op.layer_type = f.hal_type;
    op.nodes_per_list = {static_cast<uint16_t>(nodes)};
    op.records = op_records(f, nodes);
    op.cfgs.clear();
    const uint32_t es = bits / 8;
    for (uint32_t i = 0; i < nodes; ++i) {
        mw::HwCfgSpec c;
        c.op_type = f.node_op;
        const bool elementwise = op_records(f, nodes)[0].size() == kesu_hal_get_elemwise_meta_size();
        c.n = elementwise ? kElemRows : kN;
        c.m = f.hal_type == KESU_HAL_GEMM_SUPER ? gemm_split_rows(nodes) : kM;
        c.k = kK;
        c.in_bits = c.out_bits = bits;
        if (elementwise) c.wgt_bits = bits;
        c.extra = [f, es](Kesu_HW_Config_V6 *cfg, uint32_t) {
            if (conv_family(f.node_op)) {
                // A 4 x 4 image of 8 channels, 1 x 1 window, stride 1, 8
                // kernels (extents and counts are stored less one; channel
                // code 1 is 8 channels), full-depth kernels where the node
                // has weights.
                kesu_cfg_field_set(cfg, KESU_CFG_in_channels, 1);
                kesu_cfg_field_set(cfg, KESU_CFG_num_kernels, 0);
                kesu_cfg_field_set(cfg, KESU_CFG_in_x, 3);
                kesu_cfg_field_set(cfg, KESU_CFG_in_y, 3);
                kesu_cfg_field_set(cfg, KESU_CFG_kernel_x, 0);
                kesu_cfg_field_set(cfg, KESU_CFG_kernel_y, 0);
                kesu_cfg_field_set(cfg, KESU_CFG_stride_x, 0);
                kesu_cfg_field_set(cfg, KESU_CFG_stride_y, 0);
                if (f.node_op == CONV_OP || f.node_op == TRANS_CONV_OP) kesu_cfg_field_set(cfg, KESU_CFG_wgt_channels, 3);
                // Row strides of one 4-pixel row of 8 channels, in 8-byte units.
                kesu_cfg_field_set(cfg, KESU_CFG_row_stride_in, 4 * es);
                kesu_cfg_field_set(cfg, KESU_CFG_row_stride_out, 4 * es);
                // 16-bit samples come in slices of 4 channels: the two slices
                // of a row lie one slice (4 pixels of 4 channels) apart.
                if (es == 2) {
                    kesu_cfg_field_set(cfg, KESU_CFG_chan_slice_stride_in, 4);
                    kesu_cfg_field_set(cfg, KESU_CFG_chan_slice_stride_out, 4);
                }
                return;
            }
            const uint32_t in_stride = kK * es, wgt_stride = kK * es, out_stride = kM * es;
            hw_cfg_set_in_row_stride(cfg, &in_stride);
            hw_cfg_set_wgt_row_stride(cfg, &wgt_stride);
            hw_cfg_set_out_row_stride(cfg, &out_stride);
        };
        op.cfgs.push_back(c);
    }
    return hal;
}

// The precompiled GEMM test model's tensors (input, constant weights, output)
// with room for every form's operands, and one HW_JOB layer of `hal`'s op.
mw::ModelDesc precompiled_model(const mw::HalSpec &hal, uint32_t original_type, uint32_t bits)
{
    mw::ModelDesc d = gemm_model::model(hal);
    d.model_name = "precompiled_op";
    d.scratch_mem_size = 1024;
    // Input and output of the nodes' element width.
    const uint32_t type = bits == 16 ? 5 : 3;  // s16, s8
    d.tensors[0].dims = {1, static_cast<int32_t>(256 * 8 / bits)};
    d.tensors[0].size = 256;
    d.tensors[0].data_type = type;
    d.tensors[2].dims = {1, static_cast<int32_t>(256 * 8 / bits)};
    d.tensors[2].size = 256;
    d.tensors[2].data_type = type;
    d.tensors[2].mem_offset = 512;
    d.layers[0].body = mw::hw_job_layer_body(hal, 0, original_type);
    return d;
}

// A one-layer model of a recurrent op: `ins` inputs and `outs` outputs of
// 1 KiB each in scratch (the first of each a model port).
// A one-layer recurrent model: input 0 and every other input but those the
// op's own nodes write before reading them (`self_written`, bit i: input i)
// and the one it keeps as state (`kept`: an LSTM's cell, which its steps
// write back; -1 for none) are model inputs. The self-written inputs and the
// outputs after the first (working memory the nodes write) lie in scratch,
// the kept state in the persistent buffer.
mw::ModelDesc recurrent_model(const mw::HalSpec &hal, uint32_t original_type, uint32_t ins, uint32_t outs,
                              uint32_t self_written, int kept)
{
    mw::ModelDesc d = gemm_model::model(hal);
    d.model_name = "precompiled_recurrent";
    d.tensors.clear();
    d.layers[0].inputs.clear();
    d.layers[0].outputs.clear();
    for (uint32_t i = 0; i < ins + outs; ++i) {
        const bool in = i < ins;
        const bool state = static_cast<int>(i) == kept;
        const bool port = i == 0 || (in && !state && ((self_written >> i) & 1u) == 0);
        uint32_t flags = 0x4;
        if (port) flags |= 0x40000000;
        if (i == ins) flags |= 0x80000000;
        if (state) {
            d.tensors.push_back(gemm_model::tensor(mw::TensorKind::kPersistent, 0x80, {1, 1024}, 0, 1024));
        } else {
            d.tensors.push_back(gemm_model::tensor(mw::TensorKind::kScratch, flags, {1, 1024}, 1024 * i, 1024));
        }
        (in ? d.layers[0].inputs : d.layers[0].outputs).push_back(static_cast<int16_t>(i));
    }
    d.tensor_data.clear();
    d.scratch_mem_size = 1024 * (ins + outs);
    d.persistent_mem_size = kept >= 0 ? 1024 : 0;
    d.model_inputs.clear();
    for (uint32_t i = 0; i < ins; ++i) {
        if ((d.tensors[i].flags & 0x40000000) != 0) d.model_inputs.push_back(static_cast<int16_t>(i));
    }
    d.model_outputs = {static_cast<int16_t>(ins)};
    d.layers[0].body = mw::hw_job_layer_body(hal, 0, original_type);
    return d;
}

// The precompiled form of a one-layer legacy offload model: the nodes the
// legacy path plans for it, captured as the cores receive them and written
// back as one HW_JOB layer (tests/e2e_precompiled_ops/replay.h). Softmax,
// layer norm and the convolutions need nodes of several kinds, whose fields
// and HAL records only a plan gives right.
void write_replayed_seed(const std::string &name, const mw::ModelDesc &layer,
                         const std::vector<std::vector<uint8_t>> &inputs, uint8_t hal_type)
{
    const mw::ModelDesc off = legacy_diff::offload_form(layer);
    replay::Capture cap;
    std::vector<replay::Port> ports;
    g_checking = true;
    const replay::Run r = replay::run(mw::write_model(off).bytes, inputs, 1, &cap, &ports);
    g_checking = false;
    if (r.result != 0 || r.offloaded != 1 || cap.sets.empty() || cap.sets[0].empty()) {
        g_not_running.push_back(name + ": the legacy plan to replay did not run (" + r.failed_call + ")");
        return;
    }
    const replay::Replayed rep = replay::replay(off, cap, ports, hal_type);
    if (!rep.ok) {
        g_not_running.push_back(name + ": the legacy plan is not replayable (" + rep.why + ")");
        return;
    }
    write_precompiled_seed(name, rep.desc);
}

void write_replayed_seeds()
{
    // Softmax of 4 rows of 32 s8 values to u8.
    {
        write_replayed_seed("precompiled_softmax", smln::row_model_desc(smln::softmax_rows(4, 32)), {},
                            KESU_HAL_SOFTMAX);
    }
    // Layer norm of 4 rows of 32 s8 values, with a beta per column.
    {
        Layernorm_Offline r{};
        r.axis = 1;
        r.shift_m = 18;
        r.inv_m = static_cast<uint16_t>((1u << 18) / 32u);
        r.scale_requant = 1;
        r.shift_requant = 10;
        smln::RowModel rm;
        rm.layer_type = smln::kLayerLayernorm;
        rm.dims = {4, 32};
        rm.in_type = rm.out_type = smln::kS8;
        rm.record = smln::record_bytes(r);
        for (int32_t k = 0; k < 32; ++k) rm.beta.push_back((k % 4 - 2) * 64);
        write_replayed_seed("precompiled_layernorm", smln::row_model_desc(rm), {}, KESU_HAL_LAYERNORM);
    }
    // A 3 x 3 convolution and a transposed convolution, 8 channels over 6 x 6.
    for (uint32_t type : {75u, 80u}) {
        convmodels::FamilyLayer l;
        l.type = type;
        const convmodels::FamilyModels f = convmodels::family_models(l, 7000 + type);
        write_replayed_seed(type == 75 ? "precompiled_conv" : "precompiled_deconv", f.offload, {f.offload_input},
                            type == 75 ? KESU_HAL_CONVOLUTION_SUPER : KESU_HAL_CONVTRANSPOSE_SUPER);
    }
    // A depth-wise 3 x 3 convolution of 8 channels over 6 x 5 (a group per
    // channel), its weights in the accelerator's layout.
    {
        using namespace convmodels;
        constexpr int32_t c = 8, h = 6, w = 5, k = 3, ho = h - k + 1, wo = w - k + 1;
        std::mt19937 g(7100);
        const std::vector<uint8_t> wt = random_values(c * k * k, kS8, -16, 15, g);
        std::vector<int32_t> bias(c);
        for (auto &b : bias) b = static_cast<int32_t>(g() % 4001) - 2000;
        SuperConv_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.param.ndim = 2;
        rec.param.group = c;
        rec.param.kernel[0] = 1;
        rec.param.kernel[1] = rec.param.kernel[2] = k;
        rec.param.stride[1] = rec.param.stride[2] = 1;
        rec.param.dilation[1] = rec.param.dilation[2] = 1;
        rec.props = quant_props(64, 13, 3);
        Builder b;
        const int16_t x = b.port_in({1, c, h, w}, kS8);
        const int16_t wi = b.constant({c, 1, k, k}, kS8, hw_conv_weights(wt, c, 1, k, k).bytes, kFormNwhc,
                                      kFlagWeightMeta, 64 - 12);
        const int16_t bs = b.constant({c}, kS32, s32_bytes(bias));
        const int16_t acc = b.scratch({1, c, ho, wo}, kS32);
        const int16_t y = b.port_out({1, c, ho, wo}, kS8);
        const mw::ModelDesc d = b.finish(75, bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16),
                                         {x, wi, bs, -1, -1, -1, acc}, {y});
        write_replayed_seed("precompiled_conv_depthwise", d, {random_values(c * h * w, kS8, -128, 127, g)},
                            KESU_HAL_CONVOLUTION_SUPER);
    }
    // Image scaling of the H axis of 8 channels over 6 x 3 to 9 rows, by a
    // 16-phase 3-tap filter bank.
    {
        using namespace convmodels;
        constexpr int32_t c = 8, h = 6, w = 3, ho = 9;
        std::mt19937 g(7200);
        SuperScale_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.props = quant_props(64, 12, 0);
        rec.scale_ratio = static_cast<uint32_t>((int64_t(h - 1) * 65536) / (ho - 1));
        rec.accumulator_init_value = 0x8000;
        rec.scaling_mode = SUPERSCALE_HORIZONTAL;
        Builder b;
        const int16_t x = b.port_in({1, c, h, w}, kS8);
        const int16_t bank = b.constant({16, 1, 4, 1}, kS8, random_values(64, kS8, -40, 100, g), kFormNwhc);
        const int16_t acc = b.scratch({1, c, ho, w}, kS32);
        const int16_t y = b.port_out({1, c, ho, w}, kS8);
        const mw::ModelDesc d = b.finish(84, bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16),
                                         {x, bank, -1, -1, -1, -1, acc}, {y});
        write_replayed_seed("precompiled_cv_scaling", d, {random_values(c * h * w, kS8, -128, 127, g)},
                            KESU_HAL_CV_SCALING);
    }
}

void write_precompiled_seeds()
{
    write_replayed_seeds();
    for (const OpForm &f : kForms) {
        for (uint32_t nodes : {1u, 2u, 4u}) {
            for (uint32_t bits : {8u, 16u}) {
                if (g_short && (nodes != 1 || bits != 8)) continue;
                // The cores flip and rotate samples of 8 bits or fewer.
                if (bits == 16 && (f.node_op == CV_FLIP_OP || f.node_op == CV_ROTATION_OP)) continue;
                const mw::HalSpec hal = precompiled_spec(f, nodes, bits);
                write_precompiled_seed(std::string("precompiled_") + f.name + "_n" + std::to_string(nodes) + "_b" +
                                           std::to_string(bits),
                                       precompiled_model(hal, f.original, bits), 2, bits / 8);
            }
        }
    }
    // LSTM and GRU ops as the HAL's recurrent tests lay them out (plain,
    // repeat-list and multi-node sub-operations), their buffers
    // bound by index: every input and output a tensor of its own.
    for (bool gru : {false, true}) {
        for (int variant = 0; variant < 4; ++variant) {
            recurrent_fixture::RecSpec r;
            r.gru = gru;
            // x and Y are fitted to the record: the products read 2 rows.
            r.gemm_products = true;
            // Variant 1 was the stateful layout: its first step's products
            // read two rows of h from Y's state slot, where a stateful op
            // carries one from run to run, and apply refuses it ("its first
            // step reads byte 16 of Y's state slot, past the 16 bytes of h
            // carried"). A seed must run, so it is left out.
            if (variant == 1) continue;
            if (variant == 2) {
                r.rpt_ll = true;
                r.sets = 1;
                r.group_repeat = {1};
            }
            if (variant == 3) {
                r.core = std::vector<uint8_t>(recurrent_fixture::core_count(r), 1);
                r.core[2] = 2;
                r.direction = true;
            }
            mw::HalSpec hal = gemm_model::hal_spec();
            hal.ops = {recurrent_fixture::recurrent_op(r)};
            if (r.rpt_ll) {
                // The repeat list's repeated node opens and closes its list
                // (the driver refuses a list without those bits).
                for (mw::HwCfgSpec &c : hal.ops[0].cfgs) {
                    if (c.repeat_cnt == 0) continue;
                    auto before = c.extra;
                    c.extra = [before](Kesu_HW_Config_V6 *cfg, uint32_t i) {
                        if (before) before(cfg, i);
                        kesu_cfg_field_set(cfg, KESU_CFG_rpt_list_start, 1);
                        kesu_cfg_field_set(cfg, KESU_CFG_rpt_list_end, 1);
                    };
                }
            }
            const uint32_t ins = gru ? 7 : 9, outs = gru ? 4 : 3;
            // The multi-sequence option's lead nodes fill the scratch input
            // (LSTM 8, GRU 6); an LSTM's steps write back its cell (input 5),
            // kept in the persistent buffer as the legacy layers keep it.
            const uint32_t self_written = r.rpt_ll && r.opt && r.num_seq >= 2 ? 1u << (gru ? 6 : 8) : 0u;
            write_precompiled_seed(std::string("precompiled_") + (gru ? "gru" : "lstm") + "_v" + std::to_string(variant),
                                   recurrent_model(hal, gru ? ORU_LAYER_TYPE_GRU : ORU_LAYER_TYPE_LSTM, ins, outs,
                                                   self_written, gru ? -1 : 5),
                                   static_cast<int>(ins));
        }
    }
    // A global average pool does not run on the accelerator (its buffers
    // cannot be re-bound): its seed is the host form, an 8-channel 4 x 5
    // image to one value per channel.
    {
        convmodels::Builder b;
        const int16_t x = b.port_in({1, 8, 4, 5}, convmodels::kS8);
        const int16_t y = b.port_out({1, 8, 1, 1}, convmodels::kS8);
        write_precompiled_seed("host_global_avgpool", b.finish(ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, {}, {x}, {y}));
    }
    // The precompiled GEMM test model itself, linked both ways. (The HAL
    // tests' three-op model is a fixture of records, not a model that runs:
    // its GEMM nodes reach past its weights, its convolution asks for
    // sub-slice input without forced slicing, its LSTM has a sub-operation
    // without nodes. The seeds above cover those op types.)
    for (uint32_t link : {0u, 3u}) {
        write_precompiled_seed("precompiled_gemm_test_model_link" + std::to_string(link),
                               gemm_model::model(gemm_model::hal_spec(link)));
    }
}

}  // namespace

// Every model a test initialises is kept as a seed, then initialised as asked.
// oru_init has C++ linkage: the linker wraps its mangled name
// (-Wl,--wrap=<mangled oru_init>), so the wrapper and the real function are
// named by that name too.
#define ORU_INIT_SYMBOL "_Z8oru_initPP11oruh_slot_tP17oru_memory_info_tj"
ORU_RESULT real_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags) __asm__("__real_" ORU_INIT_SYMBOL);
ORU_RESULT wrap_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags) __asm__("__wrap_" ORU_INIT_SYMBOL);
ORU_RESULT wrap_oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags)
{
    if (model != nullptr && model->addr != nullptr && !g_checking) {
        const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "model";
        const auto *bytes = static_cast<const uint8_t *>(model->addr);
        // The offload form names the accelerator version in its header; the
        // host form names none.
        const bool offload = model->memory_size > 33 && bytes[33] != 0;
        if (!g_short) {
            write_seed(name, bytes, model->memory_size);
        } else if (offload) {
            const std::string key = (t != nullptr ? std::string(t->test_suite_name()) : "") + "/" +
                                    layer_types(bytes, model->memory_size);
            std::unique_lock<std::mutex> hold(g_lock);
            const bool first = g_suites.insert(key).second;
            hold.unlock();
            if (first) write_seed(name, bytes, model->memory_size);
        }
    }
    return real_oru_init(handle, model, init_flags);
}

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s DIR [--short] [gtest flags]\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    std::vector<char *> args{argv[0]};
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) g_short = true;
        else args.push_back(argv[i]);
    }
    write_precompiled_seeds();
    const unsigned precompiled = g_count;
    for (const std::string &line : g_not_running) std::fprintf(stderr, "precompiled seed does not run: %s\n", line.c_str());
    int gargc = static_cast<int>(args.size());
    args.push_back(nullptr);  // argv[argc], as gtest's flag parsing expects
    testing::InitGoogleTest(&gargc, args.data());
    // Without a filter of the caller's, the long-running tests (long
    // sequences, lifecycle loops, the widest sweep) are left out: their
    // models are of forms the other tests build too.
    if (testing::GTEST_FLAG(filter) == "*")
        testing::GTEST_FLAG(filter) = "-LegacyLstmLong.*:LegacyLifecycle.*:SuperGemmExact.SeededSweep*";
    // The tests' verdicts do not matter here, only the models they build.
    (void)RUN_ALL_TESTS();
    std::printf("%u seeds in %s (%u precompiled, %u captured from the legacy tests); %zu precompiled models left "
                "out: they do not run\n",
                g_count, g_dir.c_str(), precompiled, g_count - precompiled, g_not_running.size());
    // Every model of the short set (the one CI fuzzes from) must run; the
    // long set's wider GEMM splits are listed above when they do not.
    return g_short && !g_not_running.empty() ? 1 : 0;
}
