// The block-stepping session: what each block hands out, when commands
// arrive, and what finishing does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/render/session.h"

namespace {

const std::string kProbeDir = UGEN_BINARY_DIR "/test-plugins";

render::Patch parse(const char* text) {
    host::loadPlugin("probe", kProbeDir);
    return render::parsePatch(nlohmann::json::parse(text), ".", {});
}

// A control-rate Probe (its value held over each block, changed by "show")
// beside an audio-rate signal; one command due in block 1 and one after the
// last block.
const char* kPatch = R"({
  "blockSize": 4, "blocks": 3,
  "units": [
    {"name": "k", "type": "Probe", "rate": "control", "inputs": [0.25]},
    {"name": "sig", "type": "signal", "params": {"data": [1,2,3,4,5,6,7,8,9,10,11,12]}}],
  "commands": [{"block": 1, "unit": "k", "name": "show", "args": [2.5]},
               {"block": 9, "unit": "k", "name": "show", "args": [7.5]}],
  "record": ["k", "sig"]})";

TEST(Session, StepsBlocksHoldingControlValuesAndDeliveringCommands) {
    const render::Patch patch = parse(kPatch);
    render::Session s(patch);
    ASSERT_EQ(s.recordCount(), 2u);
    float initial[2];
    s.initialValues(initial);
    EXPECT_EQ(initial[0], 0.25f);

    std::vector<float> k(4), sig(4);
    float* out[] = {k.data(), sig.data()};
    const std::vector<std::vector<float>> wantK = {{0.25f, 0.25f, 0.25f, 0.25f}, {2.5f, 2.5f, 2.5f, 2.5f},
                                                   {2.5f, 2.5f, 2.5f, 2.5f}};
    for (int b = 0; b < 3; ++b) {
        s.runBlock(out);
        EXPECT_EQ(k, wantK[b]) << "block " << b;
        EXPECT_EQ(sig, (std::vector<float>{4.0f * b + 1, 4.0f * b + 2, 4.0f * b + 3, 4.0f * b + 4})) << "block " << b;
    }
    EXPECT_EQ(s.blocksDone(), 3);
    // Past the end nothing runs and nothing is written.
    k.assign(4, -1.0f);
    s.runBlock(out);
    EXPECT_EQ(s.blocksDone(), 3);
    EXPECT_EQ(k, std::vector<float>(4, -1.0f));

    testing::internal::CaptureStdout();
    s.finish();
    s.finish();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "probe show f:7.5 end:1\n");
    EXPECT_EQ(s.engine().pool().liveBlocks(), 0u);
}

TEST(Session, RefusesACommandNoHandlerAnswers) {
    const render::Patch patch = parse(R"({
      "units": [{"name": "k", "type": "Probe", "rate": "control"}],
      "commands": [{"block": 0, "unit": "k", "name": "nosuch"}]})");
    try {
        render::Session s(patch);
        FAIL() << "constructed";
    } catch (const render::PatchError& e) {
        EXPECT_EQ(std::string(e.what()), "commands[0].name: unit \"k\" (Probe) has no command \"nosuch\"");
    }
}

}  // namespace
