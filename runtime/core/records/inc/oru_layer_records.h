// The layer records that both the host operators and the offload adaptor's
// translation read: model file records, tensor order and the online objects
// the operators' loads build. They sit below both users, so the adaptor reads
// a layer without reaching into an operator's header.
#pragma once

#include "oru_records_conv.h"
#include "oru_records_elem.h"
#include "oru_records_gemm.h"
#include "oru_records_pool.h"
#include "oru_records_qmath.h"
#include "oru_records_recurrent.h"
#include "oru_records_superlayer.h"
