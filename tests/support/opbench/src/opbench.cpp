// The operator test bench and the recording fake of the offload adaptor calls
// made by operators (kept in this file so that linking the bench always
// brings the fake along).
#include "opbench.h"

#include "oru_op_sizes.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "oru_adaptor_offload_manager.h"

namespace opbench {

namespace {

// One object for the whole process: the adaptor functions at the end of the file record into it,
// and tests reach it through fake_adaptor(). Calls and scripted results carry over from one test
// to the next until fake_adaptor_reset().
FakeOffloadAdaptor g_fake;

}  // namespace

// Fields without a parameter stay zero. The head belongs at the very start of the bytes given to
// set_record_bytes, since load_once reads type, flags and layer index from there.
oru_op_layer_offline make_head(uint32_t type, uint32_t record_size, uint8_t version, uint32_t flags,
                               int16_t layer_index)
{
    oru_op_layer_offline head{};
    head.type = type;
    head.size = static_cast<int32_t>(record_size);
    head.flags = flags;
    head.layer_index = layer_index;
    head.version = version;
    return head;
}

// The capacity is rounded up to a multiple of 8 because the object is allocated in 8-byte words:
// 100 becomes 107 & ~7 = 104, or 13 words.
OpBench::OpBench(uint32_t object_capacity)
    : capacity_((object_capacity + 7u) & ~7u),
      object_(new uint64_t[capacity_ / 8]()),
      ctx_(new brell_ctx_t())
{
    ctx_->cur_layer_index = -1;
}

OpBench::~OpBench() = default;

// The returned tensor and its descriptor live in the bench's own containers, so they are valid
// only as long as the bench. The order of the assignments matters, as both size helpers read the
// half-built descriptor.
oru_tensor *OpBench::add_tensor(const TensorDesc &desc, bool with_data)
{
    oru_tensor_offline d{};
    d.flags = desc.flags;
    const uint32_t n = static_cast<uint32_t>(desc.dims.size());
    d.dim_info = n & 0xFu;
    d.dims_form = desc.dims_form;
    for (uint32_t i = 0; i < n && i < ORU_TENSOR_MAX_DIMS; ++i) {
        d.dims[i] = desc.dims[i];
    }
    // The data type sits above the low four bits, which hold the element size in bytes. The type
    // has to go in first because the size is then asked of the descriptor itself. A 16-bit element
    // gives 2; one narrower than a byte gives 0.
    d.type_info = (desc.data_type & 0xFFu) << 4;
    d.type_info |= (oru_tensor_offline_get_elem_size_in_bits(&d) / 8u) & 0xFu;
    d.step_info = desc.step_size_q & 0xFFu;
    d.step_size = desc.step_size;
    d.zero = desc.zero;
    d.min = desc.min;
    d.max = desc.max;
    d.mem_offset = 0;
    d.index = static_cast<uint16_t>(descriptors_.size());
    // Computed only once dimensions and type are in place, because the size follows from them.
    const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(&d);
    d.size = static_cast<uint32_t>(bytes);
    descriptors_.push_back(d);
    oru_tensor t{};
    t.offline_tensor = &descriptors_.back();
    // Without data the pointer stays null, and input_bytes then leaves the tensor out of its
    // checks.
    if (with_data) {
        // Whole 64-byte blocks, so the data is 64-byte aligned and never empty.
        const size_t words = static_cast<size_t>((bytes + 63u) / 64u * 8u + 8u);
        data_.emplace_back(new uint64_t[words]());
        // This is the allocated length, not the tensor's: 100 bytes take two blocks plus a spare
        // one, so 192 is stored. readable_bytes limits its reads by it.
        data_bytes_.push_back(words * 8u);
        t.data = reinterpret_cast<uint8_t *>(data_.back().get());
    }
    tensors_.push_back(t);
    return &tensors_.back();
}

// The bytes are copied, so the caller's record may go away afterwards. A loaded layer keeps a
// pointer into this copy, so a new record needs a new load().
void OpBench::set_record_bytes(const void *record, size_t bytes)
{
    record_.assign(static_cast<const uint8_t *>(record), static_cast<const uint8_t *>(record) + bytes);
}

// Only the pointers are copied. Their order gives the positions that a registry row's list of
// written inputs refers to, and load_once hands these arrays to the layer, so call this before
// load().
void OpBench::set_io(const std::vector<oru_tensor *> &inputs, const std::vector<oru_tensor *> &outputs)
{
    inputs_ = inputs;
    outputs_ = outputs;
}

// Tells how much of a range may be read without leaving the bench's own block. With 28 bytes left
// in the block, a size of 64 gives 28; a pointer outside every block gives 0, which keeps
// input_bytes from copying it.
size_t OpBench::readable_bytes(const uint8_t *data, uint64_t size) const
{
    for (size_t i = 0; i < data_.size(); ++i) {
        const auto *begin = reinterpret_cast<const uint8_t *>(data_[i].get());
        const uint8_t *end = begin + data_bytes_[i];
        if (data >= begin && data < end) {
            return static_cast<size_t>(std::min<uint64_t>(size, static_cast<uint64_t>(end - data)));
        }
    }
    return 0;
}

// Takes the snapshot that check_input_bytes later compares with. Inputs the row lists as written
// are kept even when they share memory; an unlisted input is kept only if it overlaps no output
// and no listed input, since a change there could be a permitted write.
std::vector<OpBench::InputBytes> OpBench::input_bytes(uint32_t type) const
{
    const oru_op_row *row = oru_op_registry_row(type);
    const uint32_t *positions = row != nullptr ? row->writes.positions : nullptr;
    const uint32_t count = row != nullptr ? row->writes.count : 0;
    // Without a row this searches an empty range, so every position counts as unlisted.
    auto listed = [&](uint32_t position) {
        return std::find(positions, positions + count, position) != positions + count;
    };
    // The byte range a tensor covers, by its descriptor (empty without data).
    auto range = [](const oru_tensor *t) {
        if (t == nullptr || t->data == nullptr || t->offline_tensor == nullptr) {
            return std::pair<const uint8_t *, const uint8_t *>(nullptr, nullptr);
        }
        const uint8_t *begin = t->data;
        return std::make_pair(begin, begin + oru_tensor_offline_get_size_in_bytes(t->offline_tensor));
    };
    // Ranges are half-open, so neighbours do not overlap: [0, 64) and [64, 128) fail the second
    // comparison, as 64 < 64 is false.
    auto overlaps = [](std::pair<const uint8_t *, const uint8_t *> a, std::pair<const uint8_t *, const uint8_t *> b) {
        return a.first != nullptr && b.first != nullptr && a.first < b.second && b.first < a.second;
    };
    std::vector<InputBytes> kept;
    for (uint32_t i = 0; i < inputs_.size(); ++i) {
        const auto mine = range(inputs_[i]);
        if (mine.first == nullptr || mine.first == mine.second) {
            continue;
        }
        // Bytes shared with a tensor the layer may write are that tensor's.
        bool shared = false;
        for (const oru_tensor *out : outputs_) {
            shared = shared || overlaps(mine, range(out));
        }
        for (uint32_t k = 0; !listed(i) && k < inputs_.size(); ++k) {
            shared = shared || (k != i && listed(k) && overlaps(mine, range(inputs_[k])));
        }
        const size_t n = readable_bytes(mine.first, static_cast<uint64_t>(mine.second - mine.first));
        if ((shared && !listed(i)) || n == 0) {
            continue;
        }
        kept.push_back(InputBytes{i, mine.first, std::vector<uint8_t>(mine.first, mine.first + n), listed(i)});
    }
    return kept;
}

// A listed input that changed is noted in written_seen_, which shows that the row's claim was
// exercised; an unchanged one is no error. Unlisted inputs must be identical. Only values are
// compared, so writing the same bytes again goes unnoticed.
void OpBench::check_input_bytes(uint32_t type, const char *entry, const std::vector<InputBytes> &before)
{
    for (const InputBytes &b : before) {
        const bool same = memcmp(b.data, b.bytes.data(), b.bytes.size()) == 0;
        if (b.listed) {
            if (!same) {
                written_seen_.insert(b.position);
            }
            continue;
        }
        kept_checked_.insert(b.position);
        if (!same) {
            size_t at = 0;
            while (at < b.bytes.size() && b.data[at] == b.bytes[at]) {
                ++at;
            }
            // A non-fatal failure, so the remaining inputs are still compared and the entry's own
            // result still reaches the caller.
            ADD_FAILURE() << "layer type " << type << ": " << entry << " wrote input " << b.position
                          << " (first changed byte " << at << " of " << b.bytes.size()
                          << "), which the type's row does not list among the inputs it writes";
        }
    }
}

// Wraps one operator entry in a snapshot and a comparison. The check rests on the registry row, so
// a function that is not the row's own, such as one installed by ScopedRows, runs unchecked and is
// not counted.
template <typename Fn>
ORU_RESULT OpBench::guarded(uint32_t type, bool registered, const char *entry, Fn run)
{
    if (!registered) {
        return run();
    }
    const std::vector<InputBytes> before = input_bytes(type);
    const ORU_RESULT ret = run();
    ++checked_entries_;
    check_input_bytes(type, entry, before);
    return ret;
}

ORU_RESULT OpBench::load_once(uint64_t *object)
{
    // Clearing the object first gives both runs in load() the same starting point, so nothing left
    // by an earlier load can hide a field that the operator forgets to set.
    memset(object, 0, capacity_);
    auto *layer = reinterpret_cast<oru_op_layer *>(object);
    const oru_op_layer_offline *record =
        record_.size() >= sizeof(oru_op_layer_offline) ? reinterpret_cast<const oru_op_layer_offline *>(record_.data())
                                                       : nullptr;
    if (record != nullptr) {
        layer->type = record->type;
        layer->flags = record->flags;
        // The signed index is stored as unsigned, so -1 becomes 65535.
        layer->layer_index = static_cast<uint16_t>(record->layer_index);
    }
    layer->input_count = static_cast<int16_t>(inputs_.size());
    layer->output_count = static_cast<int16_t>(outputs_.size());
    layer->input_tensors = inputs_.empty() ? nullptr : inputs_.data();
    layer->output_tensors = outputs_.empty() ? nullptr : outputs_.data();
    layer->oru_context = ctx_.get();
    layer->offline_layer_ptr = record;
    const uint32_t type = layer->type;
    // The range test comes first because the type indexes the table.
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_init_fptr_table[type].load == nullptr) {
        printf("load function is missing for layer index %d type %d\n", layer->layer_index, static_cast<int>(type));
        return ORU_FAIL;
    }
    return oru_op_init_fptr_table[type].load(layer);
}

ORU_RESULT OpBench::load()
{
    // First run on a scratch object (the memory plan's trial), then the real one.
    std::unique_ptr<uint64_t[]> trial(new uint64_t[capacity_ / 8]());
    // A record too short to hold a head gets the out-of-range type, so the load is treated as
    // unregistered and runs unchecked.
    const uint32_t type = record_.size() >= sizeof(oru_op_layer_offline)
                              ? reinterpret_cast<const oru_op_layer_offline *>(record_.data())->type
                              : static_cast<uint32_t>(ORU_LAYER_TYPE_NUM_LAYERS);
    const oru_op_row *row = oru_op_registry_row(type);
    const bool registered =
        type < ORU_LAYER_TYPE_NUM_LAYERS && row != nullptr && oru_op_init_fptr_table[type].load == row->load;
    ORU_RESULT first = ORU_FAIL;
    ORU_RESULT second = ORU_FAIL;
    int16_t first_size = 0;
    // Both runs share one guard: the snapshot predates the first, a write by either is caught, and
    // the pair counts as one checked entry.
    guarded(type, registered, "load", [&] {
        first = load_once(trial.get());
        first_size = reinterpret_cast<oru_op_layer *>(trial.get())->size;
        second = load_once(object_.get());
        return second;
    });
    // Sizes are compared only after success. Two loads that fail alike pass this test, and the
    // operator's own error is returned below.
    if (first != second || (second == ORU_SUCCESS && first_size != layer()->size)) {
        printf("opbench: the two loads disagree (results %d and %d, sizes %d and %d)\n", first, second, first_size,
               layer()->size);
        return ORU_FAIL;
    }
    if (second != ORU_SUCCESS) {
        return second;
    }
    const int16_t size = layer()->size;
    // The lower bound also rejects negative sizes, so the cast in the capacity comparison cannot
    // turn one into a huge number.
    if (size < static_cast<int16_t>(sizeof(oru_op_layer)) || size % 8 != 0 ||
        static_cast<uint32_t>(size) > capacity_) {
        printf("opbench: load wrote object size %d (capacity %u)\n", size, capacity_);
        return ORU_FAIL;
    }
    // The memory plan sizes the layer area with the type's size row; a load
    // that writes more than the plan gave would overrun the next layer.
    const oru_op_layer_offline *record = layer()->offline_layer_ptr;
    const uint32_t planned = oru_op_layer_online_size(record, static_cast<uint32_t>(inputs_.size()));
    if (record != nullptr && planned != static_cast<uint32_t>(size)) {
        printf("opbench: load wrote object size %d, the memory plan reserves %u\n", size, planned);
        return ORU_FAIL;
    }
    // As the loader does: a stateful recurrent layer gets its state area.
    const oru_tensor *y = outputs_.empty() ? nullptr : outputs_[0];
    const uint32_t state = oru_op_layer_state_size(record, ctx_->oru_model.oru_header,
                                                   y != nullptr ? y->offline_tensor : nullptr);
    // The state is zeroed and held in 8-byte words, rounded up: 10 bytes take 2 words. Each
    // successful load() replaces it, and a size of 0 binds a null pointer.
    state_.assign((state + 7u) / 8u, 0);
    oru_op_layer_bind_state(layer(), state == 0 ? nullptr : reinterpret_cast<uint8_t *>(state_.data()), state);
    return ORU_SUCCESS;
}

// Needs the layer header that load() wrote. Layers flagged for offload are skipped, except the
// no-op type, whose init still runs. A type with no init function counts as success.
ORU_RESULT OpBench::init()
{
    oru_op_layer *l = layer();
    if ((l->flags & ORU_LAYER_FLAG_OFFLOAD) != 0 && l->type != ORU_LAYER_TYPE_NO_OP) {
        return ORU_SUCCESS;
    }
    if (l->type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_init_fptr_table[l->type].init == nullptr) {
        return ORU_SUCCESS;
    }
    const oru_op_layer_fn fn = oru_op_init_fptr_table[l->type].init;
    const oru_op_row *row = oru_op_registry_row(l->type);
    return guarded(l->type, row != nullptr && fn == row->init, "init", [&] { return fn(l); });
}

// Unlike init(), this makes no exception for the no-op type: any layer with the offload flag is
// skipped.
ORU_RESULT OpBench::load2()
{
    oru_op_layer *l = layer();
    if ((l->flags & ORU_LAYER_FLAG_OFFLOAD) != 0 || l->type >= ORU_LAYER_TYPE_NUM_LAYERS ||
        oru_op_exec_fptr_table[l->type].load2 == nullptr) {
        return ORU_SUCCESS;
    }
    const oru_op_layer_fn fn = oru_op_exec_fptr_table[l->type].load2;
    const oru_op_row *row = oru_op_registry_row(l->type);
    return guarded(l->type, row != nullptr && fn == row->load2, "load2", [&] { return fn(l); });
}

// Here a missing function is a failure, not a skip, and the offload flag is not consulted.
ORU_RESULT OpBench::forward()
{
    oru_op_layer *l = layer();
    if (l->type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_exec_fptr_table[l->type].forward == nullptr) {
        printf("layer index: %u, type %u not implemented\n", l->layer_index, l->type);
        return ORU_FAIL;
    }
    const oru_op_layer_fn fn = oru_op_exec_fptr_table[l->type].forward;
    const oru_op_row *row = oru_op_registry_row(l->type);
    return guarded(l->type, row != nullptr && fn == row->forward, "forward", [&] { return fn(l); });
}

// Like forward(), a type without this function fails, but no message is printed.
ORU_RESULT OpBench::reset()
{
    oru_op_layer *l = layer();
    if (l->type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_exec_fptr_table[l->type].reset == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_fn fn = oru_op_exec_fptr_table[l->type].reset;
    const oru_op_row *row = oru_op_registry_row(l->type);
    return guarded(l->type, row != nullptr && fn == row->reset, "reset", [&] { return fn(l); });
}

// Runs the steps in the order they depend on each other and stops at the first failure, returning
// its result. Records, inputs, outputs and context sections must be set beforehand.
ORU_RESULT OpBench::prepare()
{
    ORU_RESULT ret = load();
    if (ret == ORU_SUCCESS) {
        ret = init();
    }
    if (ret == ORU_SUCCESS) {
        ret = load2();
    }
    return ret;
}

// The context points into the bench's copy of the list, while the buffers themselves stay the
// caller's. The section size is in bytes, not entries: three 8-byte pointers give 24.
void OpBench::set_relocation_buffers(const std::vector<uint8_t *> &buffers)
{
    relocation_ = buffers;
    ctx_->relocation_buffer_array = relocation_.empty() ? nullptr : relocation_.data();
    ctx_->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY] =
        static_cast<uint32_t>(relocation_.size() * sizeof(uint8_t *));
}

// The sections are not copied, so the caller must keep them alive while the layer uses them. The
// owner flag is set here and stays set for the life of the bench.
void OpBench::set_hw_sections(uint8_t *hw_cfgs, uint32_t hw_cfgs_size, uint8_t *hal_meta, uint32_t hal_meta_size)
{
    ctx_->flags |= BRELL_FLAG_MODEL_OWNER;
    ctx_->oru_model.oru_hw_cfgs_section = hw_cfgs;
    ctx_->oru_model.oru_hw_cfgs_size = hw_cfgs_size;
    ctx_->oru_model.oru_hal_meta_section = hal_meta;
    ctx_->oru_model.hal_meta_size = hal_meta_size;
}

// Swaps in both table rows of a type and keeps the previous ones for the destructor.
ScopedRows::ScopedRows(uint32_t type, const oru_op_init_fptr_t &init_row, const oru_op_exec_fptr_t &exec_row)
    : type_(type)
{
    oru_op_tables_install_row(type, &init_row, &exec_row, &saved_init_, &saved_exec_);
}

ScopedRows::~ScopedRows()
{
    // Puts back what was there at construction, so nested scopes for one type must end in reverse
    // order, or an outer row would be overwritten.
    oru_op_tables_install_row(type_, &saved_init_, &saved_exec_, nullptr, nullptr);
}

FakeOffloadAdaptor &fake_adaptor()
{
    return g_fake;
}

void fake_adaptor_reset()
{
    // Assigns in place, so references obtained from fake_adaptor() stay valid and see the cleared
    // state.
    g_fake = FakeOffloadAdaptor{};
}

}  // namespace opbench

ORU_RESULT oru_adaptor_offload_manager_cache_op(void *address, uint32_t size, bool flush, bool invalidate,
                                                bool validate)
{
    opbench::FakeOffloadAdaptor &f = opbench::g_fake;
    // The call number is taken before recording, so it indexes the scripted results from 0. With a
    // single scripted ORU_FAIL, the first call fails and the second, past the end of the list,
    // succeeds.
    const size_t call = f.cache_ops.size();
    f.cache_ops.push_back(opbench::CacheOpCall{address, size, flush, invalidate, validate});
    return call < f.cache_op_results.size() ? f.cache_op_results[call] : ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_reset_new(oru_op_layer *layer)
{
    opbench::g_fake.resets.push_back(layer);
    return opbench::g_fake.reset_result;
}

// Recorded in a list of its own so a test can tell which reset was used, though both return the
// same reset_result.
ORU_RESULT oru_adaptor_reset_legacy(oru_op_layer *layer)
{
    opbench::g_fake.legacy_resets.push_back(layer);
    return opbench::g_fake.reset_result;
}
