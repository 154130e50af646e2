// The translation table: for every runtime layer type the HAL type, the size
// of the block, the slot each runtime tensor lands in, the record's pointers
// into the block and the slots left empty.
#include <cstring>

#include "translate_layers.h"

namespace adaptor_translate_test {
namespace {

// Compares raw bytes, so padding counts too and one stray byte anywhere in a slot fails the check.
// With n of 0 it returns true.
bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

// The HAL pointers of a record that name the slot holding input `idx`.
TEST(TranslationTable, EveryRowBuildsItsBlock) {
    for (const Row &row : table_rows()) {
        SCOPED_TRACE(row.name);
        Model m;
        oru_op_layer *layer = row.make(m);
        Translation t(layer);
        std::string text;
        ORU_RESULT r;
        text = out_of([&] { r = t.run(); });
        ASSERT_EQ(r, ORU_SUCCESS) << text;
        EXPECT_EQ(t.tr.type, row.hal_type);
        // The block is the record followed at once by its slots, empty ones included: the softmax
        // row expects its record plus 2 tensors, the lstm row its record plus 14.
        EXPECT_EQ(t.tr.size, row.record_size + row.slots * sizeof(kesu_hal_tensor_t));
        auto *base = reinterpret_cast<uint8_t *>(t.tr.hal_layer);
        auto *slots = reinterpret_cast<kesu_hal_tensor_t *>(base + row.record_size);
        std::vector<bool> named(row.slots, false);
        // Each entry pairs a slot with an input index, and -1 stands for output 0. For lstm, {8,
        // 8} compares slot 8 with input 8 and {13, -1} compares slot 13 with the output.
        for (auto [slot, idx] : row.named) {
            named[slot] = true;
            const oru_tensor *rt = idx < 0 ? oru_op_layer_get_output(layer, 0) : oru_op_layer_get_input(layer, idx);
            const kesu_hal_tensor_t &h = slots[slot];
            EXPECT_EQ(h.num_elems, oru_tensor_offline_get_elements(rt->offline_tensor)) << "slot " << slot;
            // Metadata of convolution weights lies before their data.
            const uint8_t *want = rt->data + (h.meta_info != nullptr ? 12 : 0);
            // conv_weight moves a weight's data pointer 12 bytes back onto its metadata, so a slot
            // with meta_info set must point 12 bytes past the runtime pointer. A slot without it
            // must hold the runtime pointer itself.
            EXPECT_EQ(h.data, want) << "slot " << slot;
        }
        // Slots the row does not name must stay zero. superconv has 10 slots and names 0, 1 and 9,
        // so 2 to 8 are checked here, although its layer has a bias as input 2.
        for (uint32_t s = 0; s < row.slots; s++) {
            if (named[s]) continue;
            EXPECT_TRUE(all_zero(&slots[s], sizeof(kesu_hal_tensor_t))) << "slot " << s << " not empty";
        }
        // The record's own pointers lead into the block.
        const auto *head = t.tr.hal_layer;
        // Relies on the order inside the row: the first named entry is the main input, the last
        // one the output.
        EXPECT_EQ(head->in_tensor, &slots[row.named.front().first]);
        EXPECT_EQ(head->out_tensor, &slots[row.named.back().first]);
        // A weight is expected only when the row names more than two slots and its second entry
        // holds input 1. For the elementwise rows that is the second operand. layernorm names two
        // slots, so its weight_tensor must be null even though the layer has four inputs.
        const bool has_weight = row.named.size() > 2 && row.named[1].second == 1;
        EXPECT_EQ(head->weight_tensor, has_weight ? &slots[1] : nullptr);
        EXPECT_EQ(head->layer_index, 5u);
    }
}

// Covers record fields the table does not describe: the extra slot pointers, the biases, the
// requant values and the direction.
TEST(TranslationTable, RecurrentRecordsPointAtTheirSlots) {
    using namespace hal_legacy;
    {
        Model m;
        Translation t(make_lstm(m));
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        auto *l = t.rec<kesu_hal_lstm>();
        EXPECT_EQ(l->weight_R, t.slot<kesu_hal_lstm>(2));
        EXPECT_EQ(l->cell, t.slot<kesu_hal_lstm>(8));
        EXPECT_EQ(l->output_W, t.slot<kesu_hal_lstm>(9));
        EXPECT_EQ(l->output_R, t.slot<kesu_hal_lstm>(10));
        EXPECT_EQ(l->output32, t.slot<kesu_hal_lstm>(11));
        // make_lstm gives no initial states, and the record must then hold null, not the address
        // of an empty slot.
        EXPECT_EQ(l->initial_h, nullptr);
        EXPECT_EQ(l->initial_c, nullptr);
        // Biases bypass the slots: the record holds the runtime data pointers of inputs 3 and 4
        // directly, and the lstm row expects slots 3 and 4 to be empty.
        EXPECT_EQ(l->bias_W, reinterpret_cast<int32_t *>(oru_op_layer_get_input(t.tr.oru_layer, 3)->data));
        EXPECT_EQ(l->bias_R, reinterpret_cast<int32_t *>(oru_op_layer_get_input(t.tr.oru_layer, 4)->data));
        EXPECT_EQ(l->requant_scale_w, 4);
        EXPECT_EQ(l->requant_shift, 8);
        EXPECT_EQ(l->requant_shift_w, 3);
        EXPECT_EQ(l->requant_shift_r, 2);
        EXPECT_EQ(l->q_accurate, 16);
        EXPECT_EQ(l->q_nonlinear, 15);
        EXPECT_EQ(l->direction, 0u);  // forward bit set
    }
    {
        Model m;
        oru_op_layer *layer = make_lstm(m);
        // The assignment replaces the forward bit set by make_lstm. The cast back to Lstm relies
        // on the layer head lying at the start of the object.
        reinterpret_cast<Lstm *>(layer)->flags = LSTM_DIR_REVERSE;
        // The initial states land in slots 5 and 6 when given.
        layer->input_tensors[LSTM_VANILLA_INITIAL_H] = m.tensor({1, kH});
        layer->input_tensors[LSTM_VANILLA_INITIAL_C] = m.tensor({1, kH}, ORU_DATA_TYPE_S32);
        Translation t(layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        auto *l = t.rec<kesu_hal_lstm>();
        EXPECT_EQ(l->direction, 1u);
        EXPECT_EQ(l->initial_h, t.slot<kesu_hal_lstm>(5));
        EXPECT_EQ(l->initial_c, t.slot<kesu_hal_lstm>(6));
        EXPECT_EQ(l->initial_c->data_type, NPU_HAL_DATATYPE_INT32);
    }
    {
        Model m;
        oru_op_layer *layer = make_gru(m);
        Translation t(layer);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        auto *g = t.rec<kesu_hal_gru>();
        EXPECT_EQ(g->weight_R, t.slot<kesu_hal_gru>(3));
        EXPECT_EQ(g->g_x, t.slot<kesu_hal_gru>(6));
        EXPECT_EQ(g->g_h, t.slot<kesu_hal_gru>(7));
        EXPECT_EQ(g->Ht, t.slot<kesu_hal_gru>(8));
        EXPECT_EQ(g->initial_h, nullptr);
        EXPECT_EQ(g->bias_W, reinterpret_cast<int32_t *>(oru_op_layer_get_input(layer, 2)->data));
        EXPECT_EQ(g->bias_R, reinterpret_cast<int32_t *>(oru_op_layer_get_input(layer, 4)->data));
        EXPECT_EQ(g->requant_scale_init_h, 1);
        EXPECT_EQ(g->requant_shift_init_h, 1);
        EXPECT_EQ(g->direction, 0u);
        // The same translation record runs twice: the direction changes in the layer, the first
        // block is released and a new one is built. g still points at the first block, so the
        // record has to be fetched again through t.rec.
        reinterpret_cast<Gru *>(layer)->dir_flags = GRU_DIR_REVERSE;
        adaptor_translate_deinit(&t.tr);
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        EXPECT_EQ(t.rec<kesu_hal_gru>()->direction, 1u);
    }
}

TEST(TranslationTable, RefusesOtherTypesAndMissingRecords) {
    Model m;
    oru_op_layer *conv1d = m.layer<oru_op_layer>(ORU_LAYER_TYPE_CONV1D, {m.tensor({1, 4, 8})}, {m.tensor({1, 4, 8})});
    Translation t(conv1d);
    ORU_RESULT r;
    std::string text = out_of([&] { r = t.run(); });
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_EQ(text, "kesu v6 - unsupported op type 35 for offloading\n");
    // A refusal must leave no block behind. The destructor of t still calls
    // adaptor_translate_deinit on this record.
    EXPECT_EQ(t.tr.hal_layer, nullptr);

    text = out_of([&] { r = adaptor_translate_layer(nullptr); });
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_EQ(text, "Invalid translation\n");
    adaptor_translate_deinit(nullptr);  // nothing to release

    // A record whose layer is missing is no translation either.
    Translation empty(nullptr);
    text = out_of([&] { r = empty.run(); });
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_EQ(text, "Invalid translation\n");
}

// Every translator names its missing tensors.
TEST(TranslationTable, MissingTensorsAreRefused) {
    struct Case {
        const char *row;
        int32_t drop;  // input index, -1 output 0
        const char *text;
    };
    const Case cases[] = {
        {"lstm", 9, "Invalid lstm tensors\n"},
        {"lstm", -1, "Invalid lstm tensors\n"},
        {"gru", 7, "Invalid gru tensors\n"},
        {"softmax", 0, "Invalid input/output tensors\n"},
        {"layernorm", -1, "Invalid input/output tensors\n"},
        {"global_avgpool", 0, "Invalid input/output tensors\n"},
        {"superconv", 1, "Invalid input/output/weight tensors\n"},
        {"superdeconv", -1, "Invalid input/output/weight tensors\n"},
        {"supermaxpool", 0, "Invalid input/output tensors\n"},
        {"directpp", -1, "Invalid input/output tensors\n"},
        {"superscale", 1, "Invalid input/output/weight tensors\n"},
        {"superadd", 1, "Invalid input/output/weight tensors\n"},
        {"matmul", -1, "Invalid matmul tensors\n"},
    };
    const std::vector<Row> rows = table_rows();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row) + " without " + std::to_string(c.drop));
        const Row *row = nullptr;
        // Rows are found by name, so renaming one in table_rows without changing the cases leaves
        // row null and stops the test at the assertion below.
        for (const Row &r : rows)
            if (std::string(r.name) == c.row) row = &r;
        ASSERT_NE(row, nullptr);
        Model m;
        oru_op_layer *layer = row->make(m);
        (c.drop < 0 ? layer->output_tensors[0] : layer->input_tensors[c.drop]) = nullptr;
        Translation t(layer);
        ORU_RESULT r;
        const std::string text = out_of([&] { r = t.run(); });
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_EQ(text, c.text);
    }
    // The fused GEMM names the three tensors it looked at.
    Model m;
    oru_op_layer *gemm = make_supergemm(m);
    gemm->input_tensors[1] = nullptr;
    Translation t(gemm);
    ORU_RESULT r;
    const std::string text = out_of([&] { r = t.run(); });
    EXPECT_EQ(r, ORU_FAIL);
    // In1's address varies between runs, so only the text up to its 0x is compared; rfind with
    // position 0 can match only at the start. The cleared input is looked for separately as (nil),
    // which is how glibc prints a null pointer.
    EXPECT_EQ(text.rfind("bad layer input/output tensor In1 0x", 0), 0u) << text;
    EXPECT_NE(text.find("In2 (nil)"), std::string::npos) << text;
}

// Every translator reads dims by the tensors' ndim, whose 4-bit field can
// claim more than the five dims a descriptor holds: a layer with such a tensor
// (an input weight, the first input, the output) is refused before any of them.
TEST(TranslationTable, TensorsOfMoreThanFiveDimsAreRefused) {
    size_t checked = 0;
    const std::vector<Row> rows = table_rows();
    for (const Row &row : rows) {
        for (const int32_t which : {0, 1, -1}) {
            // 6 is the first count past the limit, 15 the largest a 4-bit field can hold.
            for (const uint32_t ndim : {6u, 15u}) {
                SCOPED_TRACE(std::string(row.name) + " tensor " + std::to_string(which) + " ndim " +
                             std::to_string(ndim));
                Model m;
                oru_op_layer *layer = row.make(m);
                // Single-input layers such as softmax have no index 1. The output's -1 never meets
                // this condition.
                if (which >= layer->input_count) continue;
                oru_tensor *t = which < 0 ? layer->output_tensors[0] : layer->input_tensors[which];
                if (t == nullptr || t->offline_tensor == nullptr) continue;
                // The count is changed in copies of the descriptor and the online record, and the
                // layer is then pointed at the copies. Both are declared before tr and so outlive
                // it.
                oru_tensor_offline d = *t->offline_tensor;
                oru_tensor_offline_set_ndim(&d, ndim);
                oru_tensor held = *t;
                held.offline_tensor = &d;
                (which < 0 ? layer->output_tensors[0] : layer->input_tensors[which]) = &held;
                Translation tr(layer);
                ORU_RESULT r;
                const std::string text = out_of([&] { r = tr.run(); });
                EXPECT_EQ(r, ORU_FAIL);
                EXPECT_EQ(text, "Layer 5 has a tensor of more than 5 dimensions\n");
                ++checked;
            }
        }
    }
    // Fails if the skips above left too little tested: 18 rows times two tensors times two counts
    // is 72, and rows with a second input add to that.
    EXPECT_GE(checked, rows.size() * 2 * 2);  // the first input and the output of every row at least
}

}  // namespace
}  // namespace adaptor_translate_test
