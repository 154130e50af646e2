// Softmax requantisation shifts on the legacy translation: each fills a 5-bit
// field of the nodes while the host shifts by the record's whole byte, so a
// shift of 32 or more (a negative one stored as its byte included) is refused
// with one line instead of being written modulo 32.
#include <gtest/gtest.h>

#include <string>

#include "oru_adaptor_translate_internal.h"
#include "translate_layers.h"

namespace adaptor_translate_test {
namespace {

using namespace hal_legacy;

TEST(SoftmaxShifts, ShiftsOutsideTheFieldAreRefusedOthersKept)
{
    struct Case {
        int value;  // as written by a model tool: -5 is the byte 251
        bool ok;
    };
    const Case cases[] = {{0, true}, {17, true}, {31, true}, {-5, false}, {-1, false}, {32, false}, {40, false}};
    for (const bool exp_in : {true, false})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (exp_in ? "exp_in_requant_shift " : "mul_out_requant_shift ")
                                            << c.value);
            Model m;
            oru_op_layer *l = make_softmax(m);
            // make_softmax's record: in shift 4, out shift 17.
            auto *r = reinterpret_cast<Softmax_Offline *>(const_cast<oru_op_layer_offline *>(l->offline_layer_ptr));
            const uint8_t byte = static_cast<uint8_t>(c.value);
            (exp_in ? r->exp_in_requant_shift : r->mul_out_requant_shift) = byte;
            Translation t(l);
            ORU_RESULT res = ORU_SUCCESS;
            const std::string log = out_of([&] { res = t.run(); });
            if (c.ok) {
                ASSERT_EQ(res, ORU_SUCCESS) << log;
                const kesu_hal_softmax *sm = t.rec<kesu_hal_softmax>();
                EXPECT_EQ(sm->in_shift, exp_in ? byte : 4u);
                EXPECT_EQ(sm->out_shift, exp_in ? 17u : byte);
                EXPECT_TRUE(log.empty()) << log;
            } else {
                EXPECT_NE(res, ORU_SUCCESS);
                const std::string line = std::string("Softmax requant shifts of layer ") +
                                         std::to_string(l->layer_index) + " (exp_in " +
                                         std::to_string(exp_in ? byte : 4u) + ", mul_out " +
                                         std::to_string(exp_in ? 17u : byte) +
                                         ") do not fit the accelerator's 5 bits\n";
                EXPECT_EQ(log, line);
            }
        }
}

}  // namespace
}  // namespace adaptor_translate_test
