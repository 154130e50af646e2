/*
 * Writes models out, drives them through the runtime's init, apply, execute and deinit, and
 * gathers the output bytes so that a host run can be set beside an offload run. Both sides go
 * through the same run_model loop, and offload_form alone makes their models differ. Buffers must
 * be bound in order: scratch and persistent memory before oru_apply, ports after it, once tensor
 * information gives their sizes. The first failing step ends a run, and its name and code travel
 * back in Run. Console redirects file descriptor 1, so it captures whatever the process prints
 * there, not just this code's output.
 */
#include "legacy_diff.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "accmem.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_api.h"
#include "oru_property.h"

namespace legacy_diff {

namespace {

constexpr uint32_t kLayerTypeNoOp = 0;

// Bytes of the pattern that follows every port buffer.
constexpr size_t kCanaryBytes = 64;
// Differs from zero and from both output fills (0x5C, 0xE7), so a stray copy of those bytes beyond
// a port changes it.
constexpr uint8_t kCanary = 0xA5;

// Owns one zeroed block and frees it once, hence no copying. A request for 0 bytes takes 1.
struct LowMem {
    void *p;
    explicit LowMem(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) { std::memset(p, 0, n == 0 ? 1 : n); }
    ~LowMem() { accmem_free(p); }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
};

}  // namespace

mw::PlatformInfo simulated_platform()
{
    mw::PlatformInfo p;
    p.kesu_version = 6;
    p.mac_count = 256;
    // The getters' values are divided by 1024 to fit 16-bit fields: 262144 is stored as 256, and a
    // remainder below 1024 is dropped.
    p.input_tcm_size = static_cast<uint16_t>(get_tcm_input_size(KESU_CORE_SMALL) / 1024);
    p.weight_tcm_size = static_cast<uint16_t>(get_tcm_weight_size(KESU_CORE_SMALL) / 1024);
    p.output_tcm_size = static_cast<uint16_t>(get_tcm_output_size(KESU_CORE_SMALL) / 1024);
    return p;
}

// Works on its own copy of the description, so the caller's host model stays as it was and can
// still be written for the host run.
mw::ModelDesc offload_form(mw::ModelDesc d, const std::function<bool(const mw::LayerSpec &)> &pick)
{
    d.kesu_version = 6;
    d.platform_info = simulated_platform();
    d.hal.reset();
    // Node operands are read at 16-byte (bias: 32-byte) addresses: every
    // section, and so every constant, starts on a 64-byte boundary.
    d.section_alignment = 64;
    for (mw::LayerSpec &l : d.layers) {
        // An empty `pick` must be tested before the call, since calling an empty std::function
        // throws. NO_OP layers stay unflagged even if `pick` would accept them.
        if (l.type != kLayerTypeNoOp && (!pick || pick(l))) l.flags |= kLayerFlagOffload;
    }
    return d;
}

Run run_model(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs, int executions,
              uint32_t init_flags, int output_fill)
{
    RunHooks hooks;
    // -1 passes through unchanged; the execution loop fills only for values of 0 or more.
    hooks.output_fill = [output_fill](int) { return output_fill; };
    return run_model(model, inputs, executions, init_flags, hooks);
}

Run run_model(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs, int executions,
              uint32_t init_flags, const RunHooks &hooks)
{
    Run run;
    mw::ModelBuffer buffer(model, 0, 256);
    // Keeps every buffer until the function returns, after oru_deinit. Buffers replaced by a move
    // stay allocated too, so a new one cannot land at an old address.
    std::vector<std::unique_ptr<LowMem>> owned;
    oruh_t h = nullptr;
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    // Ends the run at its first failure. A live handle is released here, and that call's own
    // result is ignored so the original error survives.
    auto fail = [&](const char *call, int code) {
        run.failed_call = call;
        run.result = code;
        if (h != nullptr) oru_deinit(h);
        return run;
    };
    int r = oru_init(&h, &info, init_flags);
    if (r != ORU_SUCCESS) {
        // Keeps fail() from releasing a handle after a failed init.
        h = nullptr;
        return fail("oru_init", r);
    }
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if ((r = oru_get_property(h, id, &m)) != ORU_SUCCESS) return fail("oru_get_property", r);
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowMem>(m.memory_size));
        if (hooks.buffer_fill >= 0) std::memset(owned.back()->p, hooks.buffer_fill & 0xFF, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        if ((r = oru_set_property(h, id, &m)) != ORU_SUCCESS) return fail("oru_set_property", r);
    }
    if ((r = oru_apply(h)) != ORU_SUCCESS) return fail("oru_apply", r);
    // Every port gets a buffer of exactly the size the tensor information
    // asks for, followed by a canary that no write may reach.
    std::vector<oru_buffer_info_t> ports[2];
    // Holds tensor_size, the bytes collected as output; the port's buffer_size is aligned_size,
    // which can be larger.
    std::vector<uint32_t> sizes[2];
    for (uint32_t dir : {uint32_t(ORU_TENSOR_MODEL_INPUT), uint32_t(ORU_TENSOR_MODEL_OUTPUT)}) {
        // The port count is not asked for: the first index the query refuses ends the list.
        for (uint32_t i = 0;; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = dir;
            if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS) break;
            owned.push_back(std::make_unique<LowMem>(size_t{t.aligned_size} + kCanaryBytes));
            // With an aligned_size of 100 the block is 164 bytes and the canary fills bytes 100 to
            // 163.
            std::memset(static_cast<uint8_t *>(owned.back()->p) + t.aligned_size, kCanary, kCanaryBytes);
            ports[dir].push_back({i, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
            sizes[dir].push_back(t.tensor_size);
            if (dir == ORU_TENSOR_MODEL_OUTPUT) run.output_info_flags.push_back(t.flags);
        }
    }
    for (uint32_t i = 0;; ++i) {
        oru_tensor_info_t t{};
        t.index = i;
        t.input_or_output = ORU_TENSOR_ONLINE;
        if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS) break;
        run.tensor_info_flags.push_back(t.flags);
        oru_dump_tensor_info_t dump{};
        dump.index = i;
        // The tensor query has just accepted this index, so a refusal here is an error and not the
        // end of the list.
        if (oru_get_property(h, ORU_INT_PROP_DUMP_TENSOR_INFO, &dump) != ORU_SUCCESS) {
            return fail("oru_get_property", ORU_FAIL);
        }
        run.dump_compressed.push_back(dump.is_data_compressed);
    }
    // Fewer inputs than ports is allowed; the copy loop leaves the remaining ports untouched.
    if (inputs.size() > ports[0].size()) return fail("inputs", ORU_FAIL);
    if (hooks.port) {
        for (uint32_t dir = 0; dir < 2; ++dir)
            for (const oru_buffer_info_t &p : ports[dir]) hooks.port(dir == 0, p.index, p.addr, p.buffer_size);
    }
    oru_mla_offload_summary_t summary{};
    if (oru_get_property(h, ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY, &summary) == ORU_SUCCESS) {
        run.offloaded = summary.offload_cnt;
    }
    for (int e = 0; e < executions; ++e) {
        // Rebinds without another oru_apply. The persistent buffer stays in place, so its contents
        // carry over.
        if (hooks.move_buffers && hooks.move_buffers(e)) {
            oru_memory_info_t m{};
            if ((r = oru_get_property(h, ORU_PROP_SCRATCH_MEM, &m)) != ORU_SUCCESS) return fail("oru_get_property", r);
            if (m.memory_size != 0) {
                owned.push_back(std::make_unique<LowMem>(m.memory_size));
                if (hooks.buffer_fill >= 0) std::memset(owned.back()->p, hooks.buffer_fill & 0xFF, m.memory_size);
                m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
                if ((r = oru_set_property(h, ORU_PROP_SCRATCH_MEM, &m)) != ORU_SUCCESS) {
                    return fail("oru_set_property", r);
                }
            }
            for (uint32_t dir = 0; dir < 2; ++dir) {
                for (oru_buffer_info_t &p : ports[dir]) {
                    owned.push_back(std::make_unique<LowMem>(size_t{p.buffer_size} + kCanaryBytes));
                    std::memset(static_cast<uint8_t *>(owned.back()->p) + p.buffer_size, kCanary, kCanaryBytes);
                    // The new blocks start zeroed, so without a fill an output port loses the
                    // previous execution's bytes.
                    p.addr = owned.back()->p;
                }
            }
        }
        for (size_t p = 0; p < inputs.size(); ++p) {
            if (inputs[p].size() > ports[0][p].buffer_size) return fail("inputs", ORU_FAIL);
            // Clears the whole port first, so a 10-byte input in a 64-byte port is followed by 54
            // zeros and not by older data.
            std::memset(ports[0][p].addr, 0, ports[0][p].buffer_size);
            std::memcpy(ports[0][p].addr, inputs[p].data(), inputs[p].size());
        }
        const int output_fill = hooks.output_fill ? hooks.output_fill(e) : -1;
        if (output_fill >= 0) {
            for (const oru_buffer_info_t &o : ports[1]) std::memset(o.addr, output_fill & 0xFF, o.buffer_size);
        }
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        if (hooks.around) hooks.around(e, true);
        r = oru_execute(h, &batch, 1);
        if (hooks.around) hooks.around(e, false);
        // Checked before the result, so overruns of a failed execution count too. The canary is
        // not rewritten between executions: 3 bytes changed in the first of two count as 6 unless
        // the buffers move.
        for (uint32_t dir = 0; dir < 2; ++dir) {
            for (size_t p = 0; p < ports[dir].size(); ++p) {
                const uint8_t *c = static_cast<const uint8_t *>(ports[dir][p].addr) + ports[dir][p].buffer_size;
                for (size_t k = 0; k < kCanaryBytes; ++k) run.past_writes += c[k] != kCanary;
            }
        }
        if (r != ORU_SUCCESS) return fail("oru_execute", r);
        std::vector<uint8_t> out;
        for (size_t p = 0; p < ports[1].size(); ++p) {
            const uint8_t *b = static_cast<const uint8_t *>(ports[1][p].addr);
            // Leaves out alignment padding: a tensor_size of 60 in a 64-byte buffer gives 60
            // bytes.
            out.insert(out.end(), b, b + sizes[1][p]);
        }
        run.outputs.push_back(std::move(out));
    }
    r = oru_deinit(h);
    // Cleared before the check so that fail() cannot release the handle twice.
    h = nullptr;
    if (r != ORU_SUCCESS) return fail("oru_deinit", r);
    run.result = ORU_SUCCESS;
    return run;
}

Run run_offload(const mw::ModelDesc &d, const std::vector<std::vector<uint8_t>> &inputs, std::string *console,
                int output_fill)
{
    const std::vector<uint8_t> model = mw::write_model(offload_form(d)).bytes;
    // The console goes to a scratch file for the run's length and is read back.
    Console capture;
    Run run = run_model(model, inputs, 1, 0, output_fill);
    *console = capture.finish();
    return run;
}

Console::Console()
{
    // Text already buffered must reach the terminal before descriptor 1 changes.
    std::fflush(stdout);
    sink_ = std::tmpfile();
    saved_ = sink_ != nullptr ? dup(1) : -1;
    if (saved_ >= 0) dup2(fileno(sink_), 1);
}

std::string Console::finish()
{
    std::string text;
    if (saved_ < 0) return text;
    // Pushes buffered text into the scratch file while descriptor 1 still points there.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // Marks the capture as ended: a second call, such as the destructor's, returns empty text.
    saved_ = -1;
    // The duplicated descriptor shares its file offset with sink_, so reading would otherwise
    // begin at the end of what was printed.
    std::rewind(sink_);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink_)) > 0;) text.append(chunk, n);
    return text;
}

Console::~Console()
{
    finish();
    if (sink_ != nullptr) std::fclose(sink_);
}

Pair run_both(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &inputs, int executions,
              const std::function<bool(const mw::LayerSpec &)> &pick, bool prefill)
{
    Pair p;
    // A host failure does not stop the offload run; callers must look at both results.
    p.host = run_model(mw::write_model(host).bytes, inputs, executions, 0, prefill ? kHostOutputFill : -1);
    p.offload = run_model(mw::write_model(offload_form(host, pick)).bytes, inputs, executions, 0,
                          prefill ? kOffloadOutputFill : -1);
    return p;
}

}  // namespace legacy_diff
