// Legacy layer translation of the row-wise layers (softmax, layer norm) and
// the recurrent layers (LSTM, GRU).
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_adaptor_translate_internal.h"
#include "oru_log.h"

namespace adaptor_tr {

namespace {

using hal_legacy::kesu_hal_gru;
using hal_legacy::kesu_hal_layernorm;
using hal_legacy::kesu_hal_lstm;
using hal_legacy::kesu_hal_softmax;

// The layer's GRAPH record of type T; false when missing or shorter than T.
template <typename T>
bool read_record(const oru_op_layer *layer, T *rec)
{
    const oru_op_layer_offline *head = layer->offline_layer_ptr;
    if (head == nullptr || head->size < 0 || static_cast<uint64_t>(head->size) < sizeof(T)) return false;
    std::memcpy(rec, head, sizeof(T));
    return true;
}

// Input, output and their 2-dim views {rows before axis, the rest} of a
// row-wise layer.
ORU_RESULT row_layer_tensors(adaptor_translate *tr, hal_base *base, uint32_t record_size, uint32_t axis)
{
    const oru_tensor *in = oru_op_layer_get_input(tr->oru_layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(tr->oru_layer, 0);
    hal_tensor *s = block_slots(tr, record_size);
    ORU_RESULT r = init_hal_core_tensor(&s[0], in, tr);
    if (r != ORU_SUCCESS) return r;
    r = init_hal_core_tensor(&s[1], out, tr);
    if (r != ORU_SUCCESS) return r;
    base->in_tensor = &s[0];
    base->out_tensor = &s[1];
    for (hal_tensor *t : {&s[0], &s[1]}) {
        uint64_t rows = 1, len = 1;
        for (uint32_t i = 0; i < t->ndim; ++i) (i < axis ? rows : len) *= t->dims[i];
        t->ndim = 2;
        t->dims[0] = static_cast<uint32_t>(rows), t->dims[1] = static_cast<uint32_t>(len);
        t->dims[2] = t->dims[3] = t->dims[4] = 0;
    }
    return ORU_SUCCESS;
}

uint32_t row_stride_bytes(const oru_tensor *t) { return oru_tensor_offline_get_row_stride(t->offline_tensor) * 8u; }

void *data_or_null(const oru_tensor *t) { return t == nullptr ? nullptr : t->data; }

// The step's two products take no row stride from a recurrent layer: the
// nodes read the rows of x, h(t-1), W and R as long as the product's K
// rounded up to the weights' K granularity (32 values for 4-bit weights, 16
// for 8-bit, 8 otherwise), in whole 16-byte units. An operand of several rows
// whose rows lie otherwise apart (stored back to back, as the host reads
// them, or with another row stride) would be misread, and read past its end;
// such a layer is refused. `rows` is the number of rows one product reads
// (the batch for x and h, every row for the weights).
ORU_RESULT check_product_rows(const oru_tensor *t, uint64_t rows, uint32_t weight_bits, const char *layer,
                              const char *name)
{
    if (t == nullptr || rows < 2) return ORU_SUCCESS;
    const oru_tensor_offline *d = t->offline_tensor;
    const uint32_t ndim = oru_tensor_offline_get_ndim(d);
    if (ndim == 0 || ndim > ORU_TENSOR_MAX_DIMS) return ORU_SUCCESS;
    const uint64_t bits = oru_tensor_offline_get_elem_size_in_bits(d);
    const uint64_t K = static_cast<uint32_t>(d->dims[ndim - 1]);
    const uint64_t kx = weight_bits == 4 ? 32 : weight_bits == 8 ? 16 : 8;
    const uint64_t row = (K * bits + 7) / 8;
    const uint64_t read = ((K + kx - 1) / kx * kx * bits + 7) / 8;
    const uint64_t read_stride = (read + 15) / 16 * 16;
    const uint64_t own = static_cast<uint64_t>(oru_tensor_offline_get_row_stride(d)) * 8u;
    const uint64_t stride = own != 0 ? own : row;
    ORU_ENSURE(stride == read_stride, ORU_FAIL,
               "%s %s rows of %llu bytes lie %llu bytes apart, the accelerator reads them %llu bytes apart\n", layer,
               name, static_cast<unsigned long long>(row), static_cast<unsigned long long>(stride),
               static_cast<unsigned long long>(read_stride));
    return ORU_SUCCESS;
}

// Rows of the weights: all but the last dim.
uint64_t weight_rows(const oru_tensor *w)
{
    const uint32_t ndim = oru_tensor_offline_get_ndim(w->offline_tensor);
    const int32_t last = ndim == 0 ? 1 : w->offline_tensor->dims[ndim - 1];
    return last > 0 ? oru_tensor_offline_get_elements(w->offline_tensor) / static_cast<uint64_t>(last) : 0;
}

ORU_RESULT check_recurrent_rows(const oru_op_layer *layer, int32_t w, int32_t r, const char *name)
{
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *y = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(recurrent_steps_agree(x, y), ORU_FAIL, "%s layer %u: Y holds %d steps, the input gives %d\n", name,
               static_cast<unsigned>(layer->layer_index), y->offline_tensor->dims[0], x->offline_tensor->dims[0]);
    const oru_tensor *tw = oru_op_layer_get_input(layer, w);
    const oru_tensor *tr = oru_op_layer_get_input(layer, r);
    const uint32_t w_bits = oru_tensor_offline_get_elem_size_in_bits(tw->offline_tensor);
    const uint32_t r_bits = oru_tensor_offline_get_elem_size_in_bits(tr->offline_tensor);
    const uint64_t batch =
        oru_tensor_offline_get_ndim(x->offline_tensor) >= 3 ? static_cast<uint32_t>(x->offline_tensor->dims[1]) : 1u;
    ORU_RESULT res = check_product_rows(x, batch, w_bits, name, "input");
    if (res == ORU_SUCCESS) res = check_product_rows(oru_op_layer_get_output(layer, 0), batch, r_bits, name, "output");
    if (res == ORU_SUCCESS) res = check_product_rows(tw, weight_rows(tw), w_bits, name, "input weight");
    if (res == ORU_SUCCESS) res = check_product_rows(tr, weight_rows(tr), r_bits, name, "recurrent weight");
    return res;
}

// The cores read every tensor of a recurrent layer by its dims alone, the
// last dim innermost; the host walks x, Y and the states by the memory order
// their dims form gives. A tensor stored out of its dims' order (dims of one
// element aside) would give the cores other elements than the host takes:
// the layer is refused, naming the tensor. The two gate product scratch
// tensors are exempt: both sides keep their rows end to end whatever their
// form (product_row_bytes), so their form changes nothing either reads.
ORU_RESULT check_recurrent_orders(const oru_op_layer *layer, int32_t inputs, int32_t outputs, int32_t product_w,
                                  int32_t product_r, const char *name)
{
    for (int32_t i = 0; i < inputs + outputs; ++i) {
        if (i == product_w || i == product_r) continue;
        const bool input = i < inputs;
        const oru_tensor *t = input ? oru_op_layer_get_input(layer, i) : oru_op_layer_get_output(layer, i - inputs);
        if (t == nullptr || t->offline_tensor == nullptr) continue;
        const oru_tensor_offline *d = t->offline_tensor;
        ORU_ENSURE(oru_tensor_offline_in_dims_order(d), ORU_FAIL,
                   "%s layer %u: its %s %d stores its elements out of its dims' order (dims form 0x%x); the "
                   "accelerator reads them in that order\n",
                   name, static_cast<unsigned>(layer->layer_index), input ? "input" : "output",
                   input ? i : i - inputs, static_cast<unsigned>(d->dims_form));
    }
    return ORU_SUCCESS;
}

// Translates input i into its slot and points `field` at it, when the input
// exists; the ORed result.
uint32_t optional_slot(adaptor_translate *tr, hal_tensor *slots, int32_t i, hal_tensor **field)
{
    const oru_tensor *t = oru_op_layer_get_input(tr->oru_layer, i);
    if (t == nullptr) return ORU_SUCCESS;
    *field = &slots[i];
    return init_hal_core_tensor(&slots[i], t, tr);
}

// Translates a recurrent layer's product scratch, input i, into its slot,
// when it exists. The layer computes its gate products as signed 32-bit
// integers whatever element type the descriptor gives their 4 bytes (the host
// operators write them as such): the product nodes write them so, and never
// saturate them at the bounds of another type. Elements of another width are
// refused, as the host refuses them.
uint32_t product_slot(adaptor_translate *tr, hal_tensor *slots, int32_t i, hal_tensor **field, const char *layer,
                    const char *name)
{
    const oru_tensor *t = oru_op_layer_get_input(tr->oru_layer, i);
    if (t == nullptr) return ORU_SUCCESS;
    const uint32_t bits = oru_tensor_offline_get_elem_size_in_bits(t->offline_tensor);
    ORU_ENSURE(bits == 32, ORU_FAIL, "%s layer %u: its %s (input %d) has %u-bit elements; it holds 32-bit values\n",
               layer, static_cast<unsigned>(tr->oru_layer->layer_index), name, i, bits);
    const uint32_t r = optional_slot(tr, slots, i, field);
    if (r == ORU_SUCCESS) slots[i].data_type = hal_legacy::NPU_HAL_DATATYPE_INT32;
    return r;
}

constexpr unsigned kSoftmaxExpInQMin = 13, kSoftmaxExpInQMax = 28, kSoftmaxExpOutQMax = 16;

}  // namespace

ORU_RESULT translate_softmax(adaptor_translate *tr, uint32_t record_size)
{
    ORU_ENSURE(oru_op_layer_get_input(tr->oru_layer, 0) != nullptr && oru_op_layer_get_output(tr->oru_layer, 0) != nullptr,
               ORU_FAIL, "Invalid input/output tensors\n");
    Softmax_Offline rec;
    ORU_ENSURE(read_record(tr->oru_layer, &rec), ORU_FAIL, "Layer %u has no softmax record\n",
               tr->oru_layer->layer_index);
    // The cores' exponent takes its input shift from a 4-bit field holding
    // exp_in_q + 3 and shifts by that field less 3 (-3 to 12) on the way to
    // its Q16 argument: only inputs in Q13 to Q28 arrive unchanged; any other
    // Q wraps into that window and every row comes out nearly flat.
    ORU_ENSURE(rec.exp_in_q >= kSoftmaxExpInQMin && rec.exp_in_q <= kSoftmaxExpInQMax, ORU_FAIL,
               "Softmax exp_in_q %u of layer %u is outside what the accelerator's exponent takes (%u to %u)\n",
               rec.exp_in_q, tr->oru_layer->layer_index, kSoftmaxExpInQMin, kSoftmaxExpInQMax);
    // The exponentials pass between the two jobs as unsigned 16-bit values:
    // above Q16 every value from 0.5 up would saturate.
    ORU_ENSURE(rec.exp_out_q <= kSoftmaxExpOutQMax, ORU_FAIL,
               "Softmax exp_out_q %u of layer %u is above %u, the most the accelerator's 16-bit exponentials hold\n",
               rec.exp_out_q, tr->oru_layer->layer_index, kSoftmaxExpOutQMax);
    // Both shifts fill 5-bit fields of the nodes; the host shifts by the
    // record's value, so one the field cannot hold is refused, not wrapped.
    ORU_ENSURE(rec.exp_in_requant_shift < 32 && rec.mul_out_requant_shift < 32, ORU_FAIL,
               "Softmax requant shifts of layer %u (exp_in %u, mul_out %u) do not fit the accelerator's 5 bits\n",
               tr->oru_layer->layer_index, static_cast<unsigned>(rec.exp_in_requant_shift),
               static_cast<unsigned>(rec.mul_out_requant_shift));
    auto *sm = reinterpret_cast<kesu_hal_softmax *>(tr->hal_layer);
    init_hal_basic_layer_props(&sm->layer, tr, 0);
    const ORU_RESULT r = row_layer_tensors(tr, &sm->layer, record_size, rec.axis);
    if (r != ORU_SUCCESS) return r;
    sm->inQ = rec.exp_in_q;
    sm->outQ = rec.exp_out_q;
    sm->in_shift = rec.exp_in_requant_shift;
    sm->out_shift = rec.mul_out_requant_shift;
    sm->in_scale = static_cast<int16_t>(rec.exp_in_requant_scale);
    sm->out_scale = static_cast<int16_t>(rec.mul_out_requant_scale);
    sm->out_offset = rec.mul_out_requant_offset;
    sm->is_matrix_mode = rec.axis == 0 ? 1 : 0;
    sm->input_row_stride = row_stride_bytes(oru_op_layer_get_input(tr->oru_layer, 0));
    sm->output_row_stride = row_stride_bytes(oru_op_layer_get_output(tr->oru_layer, 0));
    return ORU_SUCCESS;
}

ORU_RESULT translate_layernorm(adaptor_translate *tr, uint32_t record_size)
{
    const oru_tensor *in = oru_op_layer_get_input(tr->oru_layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(tr->oru_layer, 0);
    ORU_ENSURE(in != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output tensors\n");
    Layernorm_Offline rec;
    ORU_ENSURE(read_record(tr->oru_layer, &rec), ORU_FAIL, "layernorm offline_layer_ptr is null.\n");
    // A negative axis counts from the last dimension.
    const int32_t rank = static_cast<int32_t>(oru_tensor_offline_get_ndim(in->offline_tensor));
    ORU_ENSURE(rec.axis > -rank && rec.axis < rank, ORU_FAIL, "Layernorm axis %d is outside the input's %d dimensions\n",
               rec.axis, rank);
    const uint32_t axis = static_cast<uint32_t>(rec.axis < 0 ? rec.axis + rank : rec.axis);
    // The output takes the normalised input value for value, as on the host.
    const uint32_t in_elems = oru_tensor_offline_get_elements(in->offline_tensor);
    const uint32_t out_elems = oru_tensor_offline_get_elements(out->offline_tensor);
    ORU_ENSURE(in_elems == out_elems, ORU_FAIL, "Layernorm output holds %u elements, input %u\n", out_elems,
               in_elems);

    auto *ln = reinterpret_cast<kesu_hal_layernorm *>(tr->hal_layer);
    init_hal_basic_layer_props(&ln->layer, tr, 0);
    const ORU_RESULT r = row_layer_tensors(tr, &ln->layer, record_size, axis);
    if (r != ORU_SUCCESS) return r;
    ln->inv_m = rec.inv_m;
    ln->in_quant_shift = static_cast<uint8_t>(rec.shift_square);
    ln->in_quant_offset = 0;
    ln->in_quant_scale = 1;
    ln->requant_scale = rec.scale_requant;
    ln->requant_shift = static_cast<uint8_t>(rec.shift_requant);
    ln->requant_offset = 0;
    ln->shift_gamma = static_cast<uint8_t>(rec.shift_gamma) & 0x1Fu;
    ln->mode = rec.norm_flags & LAYERNORM_RMS_NORM_EN;
    ln->is_matrix_mode = axis == 0 ? 1 : 0;
    // The cores shift the mean and variance products by 18, or by 23 when
    // selected: any other shift would give other values than the layer's.
    ORU_ENSURE(rec.shift_m == 18 || rec.shift_m == 23, ORU_FAIL,
               "Layernorm shift_m %d of layer %u is not one the accelerator has (18 or 23)\n", rec.shift_m,
               tr->oru_layer->layer_index);
    ln->inv_m_shift = rec.shift_m != 18 ? 1 : 0;
    // The cores read 4 bytes per column of either vector: gamma as {mean,
    // scale} pairs of 16 bits, beta as 32-bit offsets. A shorter tensor would
    // be read past its end.
    const oru_tensor *gamma = oru_op_layer_get_input(tr->oru_layer, LAYERNORM_GAMMA);
    const oru_tensor *beta = oru_op_layer_get_input(tr->oru_layer, LAYERNORM_BETA);
    const uint64_t per_column = uint64_t{ln->layer.in_tensor->dims[1]} * 4u;
    for (const oru_tensor *t : {gamma, beta}) {
        if (t == nullptr || t->data == nullptr) continue;
        const uint64_t have = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        ORU_ENSURE(have >= per_column, ORU_FAIL,
                   "Layernorm %s of layer %u holds %llu bytes, the accelerator reads %llu (4 per column)\n",
                   t == gamma ? "gamma" : "beta", tr->oru_layer->layer_index, static_cast<unsigned long long>(have),
                   static_cast<unsigned long long>(per_column));
    }
    ln->gamma_scale_intv = static_cast<hal_legacy::gamma_scale_t *>(data_or_null(gamma));
    ln->beta_offset = static_cast<int32_t *>(data_or_null(beta));
    ln->input_row_stride = row_stride_bytes(in);
    ln->output_row_stride = row_stride_bytes(out);
    return ORU_SUCCESS;
}

ORU_RESULT translate_lstm(adaptor_translate *tr, uint32_t record_size)
{
    const oru_op_layer *layer = tr->oru_layer;
    for (int32_t i : {0, 1, 2, 8, 9, 10, 11}) {
        ORU_ENSURE(oru_op_layer_get_input(layer, i) != nullptr, ORU_FAIL, "Invalid lstm tensors\n");
    }
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(out != nullptr, ORU_FAIL, "Invalid lstm tensors\n");
    const Lstm *op = reinterpret_cast<const Lstm *>(layer);
    // Each shift fills a 5-bit field of the nodes.
    ORU_ENSURE(static_cast<uint8_t>(op->requant_shift) < 32 && static_cast<uint8_t>(op->requant_shift_w) < 32 &&
                   static_cast<uint8_t>(op->requant_shift_r) < 32,
               ORU_FAIL, "Invalid lstm requant shifts, which takes more than 5 bits\n");
    // The host runs both directions when the flags name both; the cores run one.
    const uint32_t dirs = static_cast<uint32_t>(op->flags) & (LSTM_DIR_FORWARD | LSTM_DIR_REVERSE);
    ORU_ENSURE(dirs == LSTM_DIR_FORWARD || dirs == LSTM_DIR_REVERSE, ORU_FAIL,
               "LSTM layer %u: direction flags 0x%x run both directions; the accelerator runs one\n",
               static_cast<unsigned>(layer->layer_index), dirs);
    const ORU_RESULT rows = check_recurrent_rows(layer, LSTM_VANILLA_W, LSTM_VANILLA_R, "LSTM");
    if (rows != ORU_SUCCESS) return rows;
    const ORU_RESULT orders = check_recurrent_orders(layer, LSTM_VANILLA_NUM_INPUTS, LSTM_OUTPUT_Y_C + 1,
                                                     LSTM_VANILLA_OUTPUT_W, LSTM_VANILLA_OUTPUT_R, "LSTM");
    if (orders != ORU_SUCCESS) return orders;

    auto *rec = reinterpret_cast<kesu_hal_lstm *>(tr->hal_layer);
    init_hal_basic_layer_props(&rec->layer, tr, 0);
    hal_tensor *s = block_slots(tr, record_size);
    uint32_t r = ORU_SUCCESS;
    r |= optional_slot(tr, s, LSTM_VANILLA_INPUT, &rec->layer.in_tensor);
    r |= optional_slot(tr, s, LSTM_VANILLA_W, &rec->layer.weight_tensor);
    r |= optional_slot(tr, s, LSTM_VANILLA_R, &rec->weight_R);
    r |= optional_slot(tr, s, LSTM_VANILLA_INITIAL_H, &rec->initial_h);
    r |= optional_slot(tr, s, LSTM_VANILLA_INITIAL_C, &rec->initial_c);
    r |= optional_slot(tr, s, LSTM_VANILLA_CELL, &rec->cell);
    r |= product_slot(tr, s, LSTM_VANILLA_OUTPUT_W, &rec->output_W, "LSTM", "input product");
    r |= product_slot(tr, s, LSTM_VANILLA_OUTPUT_R, &rec->output_R, "LSTM", "recurrent product");
    r |= optional_slot(tr, s, LSTM_VANILLA_OUTPUT32, &rec->output32);
    r |= init_hal_core_tensor(&s[13], out, tr);
    rec->layer.out_tensor = &s[13];
    rec->bias_W = static_cast<int32_t *>(data_or_null(oru_op_layer_get_input(layer, LSTM_VANILLA_BIAS_W)));
    rec->bias_R = static_cast<int32_t *>(data_or_null(oru_op_layer_get_input(layer, LSTM_VANILLA_BIAS_R)));
    rec->requant_scale = static_cast<uint16_t>(op->requant_scale);
    rec->requant_scale_w = static_cast<uint16_t>(op->requant_scale_w);
    rec->requant_scale_r = static_cast<uint16_t>(op->requant_scale_r);
    rec->requant_shift = static_cast<uint8_t>(op->requant_shift);
    rec->requant_shift_w = static_cast<uint8_t>(op->requant_shift_w);
    rec->requant_shift_r = static_cast<uint8_t>(op->requant_shift_r);
    rec->q_accurate = static_cast<uint8_t>(op->Q_accurate);
    rec->q_nonlinear = static_cast<uint8_t>(op->Q_nonlinear);
    rec->direction = (op->flags & LSTM_DIR_FORWARD) != 0 ? 0 : 1;
    rec->stateless = op->is_stateful ? 0 : 1;
    return static_cast<ORU_RESULT>(r);
}

ORU_RESULT translate_gru(adaptor_translate *tr, uint32_t record_size)
{
    const oru_op_layer *layer = tr->oru_layer;
    for (int32_t i : {0, 1, 3, 6, 7, 8}) {
        ORU_ENSURE(oru_op_layer_get_input(layer, i) != nullptr, ORU_FAIL, "Invalid gru tensors\n");
    }
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(out != nullptr, ORU_FAIL, "Invalid gru tensors\n");
    const Gru *op = reinterpret_cast<const Gru *>(layer);
    ORU_ENSURE(static_cast<uint8_t>(op->requant_shift) < 32 && static_cast<uint8_t>(op->requant_shift_w) < 32 &&
                   static_cast<uint8_t>(op->requant_shift_r) < 32 &&
                   static_cast<uint8_t>(op->requant_shift_init_h) < 32,
               ORU_FAIL, "Invalid gru requant shifts, which takes more than 5 bits\n");
    // The host runs both directions unless the flags name exactly one; the
    // cores run one.
    ORU_ENSURE(op->dir_flags == GRU_DIR_FORWARD || op->dir_flags == GRU_DIR_REVERSE, ORU_FAIL,
               "GRU layer %u: direction flags 0x%x run both directions; the accelerator runs one\n",
               static_cast<unsigned>(layer->layer_index), static_cast<unsigned>(static_cast<uint8_t>(op->dir_flags)));
    const ORU_RESULT rows = check_recurrent_rows(layer, GRU_INPUT_W, GRU_INPUT_R, "GRU");
    if (rows != ORU_SUCCESS) return rows;
    const ORU_RESULT orders = check_recurrent_orders(layer, GRU_INPUT_OUTPUT32 + 1, GRU_OUTPUT_Y_H + 1,
                                                     GRU_INPUT_G_X, GRU_INPUT_G_H, "GRU");
    if (orders != ORU_SUCCESS) return orders;

    auto *rec = reinterpret_cast<kesu_hal_gru *>(tr->hal_layer);
    init_hal_basic_layer_props(&rec->layer, tr, 0);
    hal_tensor *s = block_slots(tr, record_size);
    uint32_t r = ORU_SUCCESS;
    r |= optional_slot(tr, s, GRU_INPUT_X, &rec->layer.in_tensor);
    r |= optional_slot(tr, s, GRU_INPUT_W, &rec->layer.weight_tensor);
    r |= optional_slot(tr, s, GRU_INPUT_R, &rec->weight_R);
    r |= optional_slot(tr, s, GRU_INPUT_INITIAL_H, &rec->initial_h);
    r |= product_slot(tr, s, GRU_INPUT_G_X, &rec->g_x, "GRU", "input product");
    r |= product_slot(tr, s, GRU_INPUT_G_H, &rec->g_h, "GRU", "recurrent product");
    r |= optional_slot(tr, s, GRU_INPUT_OUTPUT32, &rec->Ht);
    r |= init_hal_core_tensor(&s[9], out, tr);
    rec->layer.out_tensor = &s[9];
    rec->bias_W = static_cast<int32_t *>(data_or_null(oru_op_layer_get_input(layer, GRU_INPUT_BIAS_W)));
    rec->bias_R = static_cast<int32_t *>(data_or_null(oru_op_layer_get_input(layer, GRU_INPUT_BIAS_R)));
    rec->requant_scale = static_cast<uint16_t>(op->requant_scale);
    rec->requant_scale_w = static_cast<uint16_t>(op->requant_scale_w);
    rec->requant_scale_r = static_cast<uint16_t>(op->requant_scale_r);
    rec->requant_scale_init_h = op->requant_scale_init_h;
    rec->requant_shift = static_cast<uint8_t>(op->requant_shift);
    rec->requant_shift_w = static_cast<uint8_t>(op->requant_shift_w);
    rec->requant_shift_r = static_cast<uint8_t>(op->requant_shift_r);
    rec->requant_shift_init_h = static_cast<uint8_t>(op->requant_shift_init_h);
    rec->q_accurate = static_cast<uint8_t>(op->Q_accurate);
    rec->q_nonlinear = static_cast<uint8_t>(op->Q_nonlinear);
    rec->direction = (op->dir_flags & GRU_DIR_FORWARD) != 0 ? 0 : 1;
    rec->stateless = op->is_stateful ? 0 : 1;
    return static_cast<ORU_RESULT>(r);
}

}  // namespace adaptor_tr
