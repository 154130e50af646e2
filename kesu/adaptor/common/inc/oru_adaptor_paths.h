// Helpers the two adaptor paths share: the profiling event of a run, the
// checks and forwarding of HAL events, linked-group information, the hard
// affinity core and the unit conversions of the clock and bandwidth votes.
// Only the paths include this header; the runtime uses oru_adaptor.h.
#pragma once

#include <cstdint>

#include "kesu_hal_process.h"
#include "oru_adaptor_ctx.h"
#include "oru_layer.h"
#include "oru_property.h"
#include "oru_result.h"

// True when the instance enabled the OFFLOAD_PROFILING event.
bool oru_adaptor_profiling_enabled(const adaptor_ctx_t *handle);
// Delivers event 6 for a layer that has just run, from the HAL's profile record.
void oru_adaptor_deliver_profiling(const adaptor_ctx_t *handle, const oru_op_layer *layer,
                                   const kesu_hal_profile_info *profile);

// The HAL event callback of either path (user pointer: the adaptor handle).
// 4098 reaches the client as event 8 when it enabled it; 4096 and 4097 (the
// online estimator's node and clock reports) are accepted and dropped when
// `accept_estimator_events`, refused otherwise; any other id is refused.
int32_t oru_adaptor_hal_event_forward(uint32_t event_id, void *event_data, void *user_ptr,
                                      bool accept_estimator_events);

// Marks `info` linked (with the group, and the head bit for a group's head)
// when the layer belongs to a linked group.
void oru_adaptor_fill_group_info(const oru_op_layer *layer, uint32_t merged_group, oru_mla_offload_info_t *info);

// The core a hard affinity names (0 or 1), -1 with soft affinity. Hard
// affinity to both cores is refused with its line and 1.
ORU_RESULT oru_adaptor_hard_affinity_core(const adaptor_ctx_t *handle, int *hard_core);

struct offline_vote_data_t;
// Sends the vote data to the driver and frees it (allocated with calloc).
ORU_RESULT oru_adaptor_send_vote_data(const adaptor_ctx_t *handle, struct offline_vote_data_t *vote);

// Vote units. Each refuses (false, with a line) what does not fit its field.
// Percent from a fraction, rounded half up.
bool oru_adaptor_fraction_to_percent(float fraction, uint8_t *percent);
// Thousands from a per-second count: truncated to an integer, rounded up.
bool oru_adaptor_count_to_kilo(float count, uint32_t *kilo);
// kbps from a byte total that passes through a 32-bit float first.
bool oru_adaptor_bytes_to_kbps(uint64_t bytes, uint32_t *kbps);

// ---- Offload manager helpers shared by the paths ------------------------------------

struct kesu_client_info_set_t;
// 1 when step `step` of the vote data has a bus utilisation of 1 to 100 percent
// and a non-zero bandwidth; otherwise prints the diagnostic lines and gives 0.
int check_vote_data_is_valid(const struct offline_vote_data_t *vote_data, int step, int hard_affinity_core_idx);
// The driver's client information from the handle's settings and affinity.
void copy_client_info(const adaptor_ctx_t *handle, struct kesu_client_info_set_t *info);

// Whether anything but the first input of `cur` reads the output of `prev`
// from memory: a model output port, another layer, another input of `cur`.
// A skippable layer does not run: its outputs stand for its input, so their
// readers count. Linking may then not leave the output unstored (loopback
// without its write, an output kept on the core).
bool oru_adaptor_output_read_elsewhere(const oru_op_layer *prev, const oru_op_layer *cur);
