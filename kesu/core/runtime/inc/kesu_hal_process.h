// Running a committed op of the offline path: binding its buffers, running its
// job sets (through the client's asynchronous job queue when there is
// something to overlap), profiling with the coprocessor's completion packets
// (HAL event 4098 to the client's callback) and resetting stateful ops.
//
// Calling order: after kesu_hal_op_commit, any number of times:
// kesu_hal_op_set_io (before each kesu_hal_process when buffers move),
// kesu_hal_process, kesu_hal_op_reset. All of it runs on the caller's thread;
// the driver's completion thread only sets bits on the job queue's signal.
#pragma once

#include <cstdint>

#include "kesu_hal_op.h"

// One buffer passed to set-I/O (a host address below 4 GB).
typedef struct {
    void *mem_ptr;
    uint32_t mem_type;  // mem_type_t
} io_buff;

// Buffers of a super op, inputs in the order input, weight, bias,
// post-processing; output 0 is the output.
typedef struct {
    uint8_t num_buffs;
    io_buff *buffs;
} io_buffs;

// ---- Run -------------------------------------------------------------------------

// Binds the op's buffers (by layer type). A buffer the op's nodes need that was
// never bound (input, output; weight where the nodes read one; bias when enabled;
// post-processing parameters when set) is refused before anything moves.
// A committed op is re-translated so the driver's configurations carry the
// new addresses. 0, 1 on failure, 7 for unsupported types.
HAL_RESULT kesu_hal_op_set_io(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs);
// The output tensor an op is about to be bound to, as the check of what its
// nodes write sees it.
typedef struct {
    uint64_t size;       // bytes bound
    uint32_t elem_bits;  // element width (0: a type the check does not judge)
    uint8_t is_signed;   // 1 signed integers, 0 unsigned, 2 neither
    uint8_t in_memory;   // 1: `elems` holds its element bytes; 0: a layout the check cannot follow (refused
                         // where the output is stored to memory)
    uint8_t compressed;  // 1: the tensor may hold compressed streams (the tensor's compressed flag)
    uint8_t window;      // 1: the layer writes one window of it per execution (the rest carried, judged by the caller)
    kesu_hal_byte_grid elems;  // its element bytes (not row padding), from the buffer's start
} kesu_hal_out_tensor;

// Checks an op's nodes against the output tensor about to be bound: every
// node that stores into it writes elements of its width and signedness, and
// the bytes the nodes write cover every element byte. Recurrent ops are
// judged on Y (output 0): the width and signedness of the nodes that store
// into it, the bytes their steps store there, with the initialisation jobs'
// only where they run at every run (not a stateful op's, which run after a
// reset alone), bytes that cannot be placed refusing the op unless Y is
// flagged compressed; and a stateful op's first step may read no byte of Y's
// state slot but the h the host carries (kesu_hal_recurrent_check_carried_reads). An
// output the nodes keep in the unified buffer (kesu_hal_op_keeps_output_in_ubuf)
// is judged on the elements only. A tensor flagged compressed is judged like
// any other on what its nodes store: plain rows as plain elements, and a node
// that writes one compressed stream per row or channel slice on the plain
// bytes its streams encode, each stream at its row's or slice's place (a
// stream into a tensor not flagged compressed is refused). Not judged: an
// output handed to the next op inside the core, the rows of a circular buffer
// in an output the layer writes one window of per execution (`window`), and
// packed rows or packed streams in a tensor flagged compressed. Any other
// node whose stored bytes cannot be placed (a circular buffer's rows, packed
// rows, a grid of more pieces than a check walks) is refused: the bytes it
// leaves unwritten cannot be told. One "ERR " line naming the layer (and the
// first byte left unwritten) and HAL_UNSUPPORTED_PARAMETER otherwise.
HAL_RESULT kesu_hal_op_check_output(kesu_hal_client_op_list *op, const kesu_hal_out_tensor *out);
// Checks, when a job is committed, that every op of it whose last node loops
// its output back into the core without storing it hands that output to the
// next op of the job through a loopback link; an op run alone, or linked
// otherwise, would never store its output. One "ERR " line naming the layer
// and HAL_UNSUPPORTED_PARAMETER otherwise.
HAL_RESULT kesu_hal_op_check_output_kept(const kesu_hal_client_op_list *op);
// The loopback, output-write and arbiter-lock bits of the op's last node
// configuration as they were before the linking edited them (the other
// fields the linking writes, the next-configuration pointer and the
// last-node bits, every op's initialisation writes itself), and that node
// configuration. False when the linking edited nothing there.
bool kesu_hal_op_link_own_bits(const kesu_hal_client_op_list *op, uint8_t *bits, Kesu_HW_Config_V6 **edited);
// Writes bits given by kesu_hal_op_link_own_bits back into a configuration.
void kesu_hal_restore_link_bits(Kesu_HW_Config_V6 *cfg, uint8_t bits);
// Checks the sizes of the buffers about to be bound (bytes, in the order
// kesu_hal_op_set_io takes them; 0 for a size not known) against how far the
// op's nodes reach into each. Only ops whose extents the HAL knows (GEMM,
// element-wise, convolution-family, softmax and layer-norm ops) are checked. One "ERR " line and
// HAL_UNSUPPORTED_PARAMETER when a buffer is too small.
HAL_RESULT kesu_hal_op_check_buffer_sizes(const kesu_hal_client_op_list *op, const uint64_t *in_sizes, uint32_t n_in,
                                          const uint64_t *out_sizes, uint32_t n_out);
// Prints a line for each buffer in `missing` (KESU_HAL_OFF_ bits) that the op
// needs but never had bound; HAL_FAIL when there is one, else HAL_SUCCESS.
HAL_RESULT kesu_hal_report_never_bound(const kesu_hal_client_op_list *op, uint32_t missing);
// Runs the chain headed by `op` and waits for all of it. HAL_FAIL when any
// cache operation, submission or completed job failed; the job queue is empty
// on return either way.
HAL_RESULT kesu_hal_process(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile);
// Recurrent ops reload their initial state, incremental convolutions restart
// at their first frame; others nothing.
HAL_RESULT kesu_hal_op_reset(kesu_hal_client_op_list *op);

// ---- Steps of set-I/O and process ---------------------------------------------------

HAL_RESULT kesu_hal_super_op_set_io_buffers(kesu_hal_client_op_list *op, const io_buffs *inputs,
                                            const io_buffs *outputs);
// Moves every address of the first `num_nodes` nodes by (new - the first node's
// current address); 0 keeps an address.
HAL_RESULT kesu_hal_super_op_update_io_buffers(uint32_t num_nodes, uint64_t input, uint64_t weight, uint64_t bias,
                                               uint64_t pp, uint64_t output, kesu_hal_job_set_t *first);
HAL_RESULT prepare_conv_in_out_bufs(kesu_hal_client_op_list *op);
void kesu_hal_data_set_zero(void *buf, uint32_t count, int32_t zero_point, uint32_t hal_datatype);
