// Every fused host layer type ends in the post-processing chain, which walks
// the accumulator and the output by the packed strides of their dims forms.
// An output whose rows lie further apart (a row stride) or whose channels are
// sliced was written back to back by the chain while every other reader took
// the tensor's own layout: each type's init now refuses it, and names why.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host_layer_cases.h"

namespace chain_layout {

using host_cases::Case;
using host_cases::Rig;
using opbench::OpBench;
using opbench::TensorDesc;

enum class Change { kAsGiven, kRowsSpread, kChannelSliced };

// The first line the layer printed when it was refused; "ran" when it was
// prepared.
std::string outcome(const Case &k, Change change)
{
    Rig rig;
    OpBench local(8192);
    OpBench *bench = host_cases::build_case(k, rig, local);
    TensorDesc g = host_cases::desc_of(rig.outputs[0]->offline_tensor);
    if (change == Change::kChannelSliced) {
        g.dims_form = ORU_DIMS_FORM_CSF8;  // channels sliced in groups of 8
    }
    rig.outputs[0] = bench->add_tensor(g);
    if (change == Change::kRowsSpread) {
        oru_tensor_offline_set_row_stride(rig.outputs[0]->offline_tensor, 64);  // rows 512 bytes apart
    }
    bench->set_io(rig.inputs, rig.outputs);
    host_cases::fill_inputs(rig);
    testing::internal::CaptureStdout();
    const ORU_RESULT r = bench->prepare();
    const std::string printed = testing::internal::GetCapturedStdout();
    return r == ORU_SUCCESS ? "ran" : printed.substr(0, printed.find('\n'));
}

// Each fused case of the host table: its outcome as given, with output 0's
// rows 512 bytes apart, and with output 0 channel-sliced. Refusals name the
// first line printed (some types refuse a sliced output by their own layout
// checks before the chain's).
TEST(ChainLayout, EveryFusedTypeRefusesAnOutputWithSpreadRowsOrSlicedChannels)
{
    const std::string chain =
        "The accumulator or the output has a row stride or channel slices the post-processing chain does not follow";
    const std::string vector_layout = "Sorry, currently we only supports NDC/NWHC/NHWC formats";
    const std::string conv_layout = "Dims form is not supported for s/w.Invalid layout.";
    const std::string deconv_layout = "Dims form is not supported for deconv s/w using gemm impl.";
    const std::map<std::string, std::string> sliced = {
        {"directpp", vector_layout},       {"supergemm", vector_layout},
        {"superconv", conv_layout},        {"superconv incremental", conv_layout},
        {"superadd", chain},               {"supersub", chain},
        {"supermul", chain},               {"supermin", chain},
        {"supermax", chain},               {"superavgpool", chain},
        {"supermaxpool", chain},           {"superscale", "Invalid layout."},
        {"superdeconv scatter", deconv_layout}, {"superdeconv scatter to s8", deconv_layout},
    };
    const std::set<uint32_t> fused = {ORU_LAYER_TYPE_DIRECTPP,       ORU_LAYER_TYPE_SUPERCONV_v5,
                                      ORU_LAYER_TYPE_SUPERGEMM_v5,   ORU_LAYER_TYPE_SUPERADD_v5,
                                      ORU_LAYER_TYPE_SUPERSUB_v5,    ORU_LAYER_TYPE_SUPERMUL_v5,
                                      ORU_LAYER_TYPE_SUPERDECONV_v5, ORU_LAYER_TYPE_SUPERAVGPOOL_v5,
                                      ORU_LAYER_TYPE_SUPERMAXPOOL_v5, ORU_LAYER_TYPE_SUPERSCALE,
                                      ORU_LAYER_TYPE_SUPERMIN,       ORU_LAYER_TYPE_SUPERMAX};
    std::set<uint32_t> seen;
    std::set<std::string> named;
    for (const Case &k : host_cases::cases()) {
        if (fused.count(k.type) == 0) {
            continue;
        }
        SCOPED_TRACE(k.name);
        seen.insert(k.type);
        named.insert(k.name);
        ASSERT_EQ(sliced.count(k.name), 1u);
        EXPECT_EQ(outcome(k, Change::kAsGiven), "ran");
        EXPECT_EQ(outcome(k, Change::kRowsSpread), chain);
        EXPECT_EQ(outcome(k, Change::kChannelSliced), sliced.at(k.name));
    }
    EXPECT_EQ(seen, fused);  // every fused type has a case
    EXPECT_EQ(named.size(), sliced.size());
}

}  // namespace chain_layout
