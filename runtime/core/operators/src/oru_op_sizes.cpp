// Online object sizes per layer type, read from the registration rows.
#include "oru_op_sizes.h"

#include "oru_op_common.h"
#include "oru_op_recurrent_util.h"
#include "oru_records_recurrent.h"

// Works out what a layer needs at run time from its offline record: the bytes of its online
// object, the bytes of recurrent state and the input index that holds kept state. Object sizes
// come from the online_size callback in the registry row of the record's type, and 0 means that no
// size could be found. The state queries ask record_carries_state first.
uint32_t oru_op_online_size_header_only(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(oru_op_layer);
}

uint32_t oru_op_layer_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    if (record == nullptr) {
        return 0;
    }
    const oru_op_row *row = oru_op_registry_row(record->type);
    if (row == nullptr || row->online_size == nullptr) {
        return 0;
    }
    return row->online_size(record, input_count);
}

uint32_t oru_op_layer_state_size(const oru_op_layer_offline *record, const oru_model_header *header,
                                 const oru_tensor_offline *y)
{
    if (!oru_recurrent::record_carries_state(record, header)) {
        return 0;
    }
    return oru_recurrent::state_area_size(y);
}

int32_t oru_op_layer_kept_state_input(const oru_op_layer_offline *record, const oru_model_header *header)
{
    // A record without state yields -1 here and size 0 above.
    if (!oru_recurrent::record_carries_state(record, header)) {
        return -1;
    }
    return record->type == ORU_LAYER_TYPE_LSTM ? static_cast<int32_t>(LSTM_VANILLA_CELL)
                                               : static_cast<int32_t>(GRU_INPUT_OUTPUT32);
}

void oru_op_layer_bind_state(oru_op_layer *layer, uint8_t *area, uint32_t bytes)
{
    oru_recurrent::bind_state(layer, area, bytes);
}
