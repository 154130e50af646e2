// Chains of precompiled ops joined into one model.
//
// One-op precompiled models (each one HW_JOB layer over a model input and a
// model output) are joined in order: each op's output tensor becomes the next
// op's input, a tensor of the joined model's scratch memory; the ops' other
// tensors keep their kinds (constants re-placed, scratch and persistent
// tensors moved past the ones before). The ops are linked by one link type
// and their scratch flags are set as a model may carry them. A joined chain
// is run in every form (link types 1 to 4, each scheme of scratch flags,
// linked, with linking off and with a host layer between its first two ops)
// against the bytes its host twin gives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oru_model_writer.h"

namespace chain {

namespace mw = oru_model_writer;

// One op: its one-op precompiled model and the layer type its op stands for.
struct Part {
    const mw::ModelDesc *desc;
    uint32_t original_type;
};

// The model of `parts` joined in order, op i linked to op i + 1 by `link`;
// with `host_between`, a host NO_OP copies the first op's output into a
// tensor of its own, which the second op reads.
mw::ModelDesc join(const std::vector<Part> &parts, uint8_t link, bool host_between);

// How the ops of a chain use the core's scratch buffer: per op, its input
// taken from there (input bit 0), its output kept there (output bit 0), its
// place in a session (1 start, 2 middle, 3 end).
enum class Scheme {
    kMemory,              // nothing on the core
    kSession,             // every intermediate kept on the core, one session
    kEverySessionStarts,  // the same flags, every op marked as a session start
    kReaderReadsMemory,   // kept on the core, the next op reads memory
    kReaderFindsNothing,  // the next op reads the core, nothing was kept there
    kLastKeeps,           // the session, and the last op keeps its output too
    kMiddleClears,        // the session, the middle op marked as session end (three ops)
};
const char *scheme_name(Scheme s);
void apply_scheme(mw::ModelDesc &d, Scheme s);

// The line op init prints for a session that ends on a repeated group of
// nodes using the scratch buffer.
constexpr char kRepeatedEndLine[] = "ends its unified-buffer session on a repeated node";

// What the session (every intermediate kept on the core, linked by type 1,
// no host layer in it) must do: run, be refused because the last op ends it
// on a repeated group of nodes (with its line), or what the outcome table
// names (ops whose scratch flags mean more than input bit 0 and output bit 0).
enum class SessionRule { kRuns, kRefusedRepeatedEnd, kRunsOrRefused };

// The outcome each form of each chain must have, one row per form: "runs"
// (with the host twin's bytes at both executions) or "refused at <call>:
// <the first ERR line>". Kept in a file beside the test; a form without a
// row fails. With ORU_RECORD_CHAIN_OUTCOMES set in the environment the
// outcomes seen are written to the file instead (for a change that means to
// change them; the difference is then reviewed line by line).
class Outcomes {
public:
    explicit Outcomes(std::string path);
    ~Outcomes();
    Outcomes(const Outcomes &) = delete;
    Outcomes &operator=(const Outcomes &) = delete;
    // The named outcome of `row` (empty when none), after noting `seen`.
    std::string expected(const std::string &row, const std::string &seen);
    bool recording() const { return recording_; }

private:
    std::string path_;
    bool recording_ = false;
    std::map<std::string, std::string> rows_;
};

// Runs the chain of `parts` in every form, two executions each into exact-size
// output buffers pre-filled with a pattern: each form has the outcome its row
// of `outcomes` names (rows named `row` and the form), refused at init or
// apply with that line or giving `want` at both executions. Besides, the
// chain that keeps nothing on the core, linked by type 1 or 4, runs; the
// session follows `session`. Counts the forms accepted and refused.
void check_every_form(const std::vector<Part> &parts, const std::vector<std::vector<uint8_t>> &inputs,
                      const std::vector<uint8_t> &want, SessionRule session, Outcomes &outcomes,
                      const std::string &row, int *accepted, int *refused);

}  // namespace chain
