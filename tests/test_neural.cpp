// The neural library: Dneuromodule driven through the host's demand unit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct NeuralTest : ::testing::Test {
    void SetUp() override { plugin("neural"); }
};

// The step the unit computes, in double, with the magnitude clamp.
double clamp(double sum) { return (std::fabs(sum) > 1e-15 && std::fabs(sum) < 1e15) ? sum : 0.0; }

// A demand unit pulling output 0 of `source` at every other sample (indices
// 1, 3, 5, 7 within each 8-sample block), or once per block at sample
// `offset` when `period` is 8. Each source input of a demand unit is one
// pull, so the outputs of a network are read from its own buffers.
struct Rig {
    explicit Rig(int period = 2, int offset = 0)
        : trig(e.add("impulse", Rate::Audio, {}, 1, {{"period", double(period)}, {"offset", double(offset)}})) {}
    host::Engine e{{.blockSize = 8}};
    int trig;
    int net = -1, demand = -1;

    void drive(int source, host::Input reset = 0.0f) {
        demand = e.add("demand", Rate::Audio, {from(trig), reset, from(source)});
    }
    // Values pulled during one block (every other sample).
    std::vector<float> block() {
        e.runBlock();
        std::vector<float> v;
        for (int i = 0; i < 8; i += 2) v.push_back(e.output(demand)[i]);
        return v;
    }
    // Runs a block with one pull and returns the network's n outputs.
    std::vector<float> step(int n) {
        e.runBlock();
        std::vector<float> v;
        for (int k = 0; k < n; ++k) v.push_back(e.output(net, k)[0]);
        return v;
    }
};

}  // namespace

TEST_F(NeuralTest, SingleNeuronIteratesTanh) {
    // N = 1, theta = 0, w = 1, x0 = 0.5: tanh(0.5), tanh(tanh(0.5)), ...
    Rig r;
    r.net = r.e.add("Dneuromodule", Rate::Demand, {1, 0, 0.5f, 1});
    r.drive(r.net);
    r.e.construct();
    EXPECT_EQ(r.e.output(r.net)[0], 0.5f);  // the constructor's reset shows x0
    double x = 0.5;
    for (int b = 0; b < 3; ++b)
        for (float got : r.block()) {
            x = clamp(std::tanh(x));
            EXPECT_EQ(bits(got), bits(static_cast<float>(x)));
        }
}

TEST_F(NeuralTest, TwoNeuronsUpdateSynchronouslyWithPulledParameters) {
    // Bias 1 comes from a demand-rate sequence, weight w01 from an audio-rate
    // sine read at sample index - 1 (one pull per block at sample 5, index 6);
    // every value is compared bit for bit.
    Rig r(8, 5);
    const std::vector<double> theta1{0.1, -0.3, 0.2, 0.45, -0.05};
    int seq = r.e.add("sequence", Rate::Demand, {}, 1, {{"values", theta1}, {"repeat", true}});
    int sine = r.e.add("sine", Rate::Audio, {}, 1, {{"freq", 1500.0}, {"amp", 2.0}});
    r.net = r.e.add("Dneuromodule", Rate::Demand,
                    {2, from(seq), -0.2f, 0.9f, -0.4f, 1.5f, from(sine), -2.0f, 0.7f}, 2);
    r.drive(r.net);
    r.e.construct();
    EXPECT_EQ(r.e.output(r.net, 0)[0], 0.9f);
    EXPECT_EQ(r.e.output(r.net, 1)[0], -0.4f);
    double x[2] = {0.9f, -0.4f};
    for (size_t step = 0; step < 8; ++step) {
        auto got = r.step(2);
        const double w[4] = {1.5, r.e.output(sine)[5], -2.0, 0.7f};  // inputs are floats
        const double bias[2] = {static_cast<float>(theta1[step % theta1.size()]), -0.2f};
        const double a[2] = {std::tanh(x[0]), std::tanh(x[1])};
        for (int n = 0; n < 2; ++n) {
            double sum = bias[n];
            for (int j = 0; j < 2; ++j) sum += w[n * 2 + j] * a[j];
            x[n] = clamp(sum);
            EXPECT_EQ(bits(got[n]), bits(static_cast<float>(x[n]))) << "step " << step << " neuron " << n;
        }
    }
}

TEST_F(NeuralTest, NanParameterGivesNanOnEveryOutputAndKeepsState) {
    // A NaN in a bias (input 1) or in a weight (input 7, w10): that demand
    // outputs NaN on both neurons, the next one continues from the state
    // before it.
    for (int nanInput : {1, 7}) {
        SCOPED_TRACE(nanInput);
        Rig r(8);
        int seq = r.e.add("sequence", Rate::Demand, {}, 1,
                          {{"values", std::vector<double>{0.5, NAN, 0.5, 0.5}}});
        std::vector<host::Input> ins{2, 0.0f, 0.0f, 0.3f, -0.6f, 1.0f, 0.5f, 0.25f, 1.0f};
        ins[nanInput] = from(seq);
        r.net = r.e.add("Dneuromodule", Rate::Demand, ins, 2);
        r.drive(r.net);
        double x0 = 0.3f, x1 = -0.6f;
        auto advance = [&]() {
            const double ta = std::tanh(x0), tb = std::tanh(x1);
            const double bias0 = nanInput == 1 ? 0.5 : 0.0;
            const double w10 = nanInput == 7 ? 0.5 : 0.25;
            x0 = clamp(bias0 + 1.0 * ta + 0.5 * tb);
            x1 = clamp(0.0 + w10 * ta + 1.0 * tb);
            return std::vector<float>{static_cast<float>(x0), static_cast<float>(x1)};
        };
        EXPECT_EQ(r.step(2), advance());
        auto nan = r.step(2);
        EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
        EXPECT_EQ(r.step(2), advance());
    }
}

TEST_F(NeuralTest, SumsOutsideTheMagnitudeWindowBecomeZero) {
    struct Case {
        float theta, weight, x0, want;
    } cases[] = {
        {0.0f, 1.0f, 0.0f, 0.0f},      // exactly 0
        {1e-20f, 0.0f, 0.0f, 0.0f},    // tiny
        {-1e-16f, 0.0f, 0.0f, 0.0f},   // tiny negative
        {2e15f, 0.0f, 0.0f, 0.0f},     // huge: 0, not 2e15
        {-2e15f, 0.0f, 0.0f, 0.0f},    // huge negative
        {kInf, 0.0f, 0.0f, 0.0f},      // infinite bias
        {0.0f, kInf, 0.0f, 0.0f},      // inf x tanh(0) is NaN: 0, not a NaN output
        {5e14f, 0.0f, 0.0f, 5e14f},    // inside the window: kept
        {-1e-10f, 0.0f, 0.0f, -1e-10f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theta);
        SCOPED_TRACE(c.weight);
        Rig r;
        r.net = r.e.add("Dneuromodule", Rate::Demand, {1, c.theta, c.x0, c.weight});
        r.drive(r.net);
        auto got = r.block();
        EXPECT_EQ(bits(got[0]), bits(c.want));
        EXPECT_EQ(bits(got[1]), bits(c.want));
    }
}

TEST_F(NeuralTest, ResetRereadsInitialValuesAndRestartsProducers) {
    // x0 comes from a control-rate input (0.5 in block 0, -0.25 in block 1);
    // the bias sequence restarts at the reset at sample 9.
    Rig r;
    const std::vector<double> theta{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    int seq = r.e.add("sequence", Rate::Demand, {}, 1, {{"values", theta}});
    int init = r.e.add("signal", Rate::Control, {}, 1, signalData({0.5, -0.25}));
    std::vector<double> resetData(16, 0.0);
    resetData[9] = 1.0;
    int reset = r.e.add("signal", Rate::Audio, {}, 1, signalData(resetData));
    r.net = r.e.add("Dneuromodule", Rate::Demand, {1, from(seq), from(init), 0.5f});
    r.drive(r.net, from(reset));
    r.e.construct();
    EXPECT_EQ(r.e.output(r.net)[0], 0.5f);
    double x = 0.5;
    auto first = r.block();
    for (int k = 0; k < 4; ++k) {
        x = clamp(static_cast<float>(theta[k]) + 0.5 * std::tanh(x));
        EXPECT_EQ(bits(first[k]), bits(static_cast<float>(x)));
    }
    auto second = r.block();  // pull at 8, reset at 9, pulls at 10, 12, 14
    x = clamp(static_cast<float>(theta[4]) + 0.5 * std::tanh(x));
    EXPECT_EQ(bits(second[0]), bits(static_cast<float>(x)));
    x = -0.25;
    for (int k = 1; k < 4; ++k) {
        x = clamp(static_cast<float>(theta[k - 1]) + 0.5 * std::tanh(x));
        EXPECT_EQ(bits(second[k]), bits(static_cast<float>(x))) << k;
    }
}

TEST_F(NeuralTest, DemandRateInitialValueIsResetButNotPulled) {
    // The sequence would give 0.7 if asked; its untouched output (0) is used.
    Rig r;
    int seq = r.e.add("sequence", Rate::Demand, {}, 1, {{"values", std::vector<double>{0.7}}});
    r.net = r.e.add("Dneuromodule", Rate::Demand, {1, 0.25f, from(seq), 1.0f});
    r.drive(r.net);
    r.e.construct();
    EXPECT_EQ(r.e.output(r.net)[0], 0.0f);
    EXPECT_EQ(r.block()[0], 0.25f);  // 0.25 + tanh(0)
}

TEST_F(NeuralTest, NanInitialValueWritesNanAndKeepsEarlierNeurons) {
    Rig r;
    r.net = r.e.add("Dneuromodule", Rate::Demand, {2, 0.0f, 0.0f, 0.4f, kNaN, 1, 0, 0, 1}, 2);
    r.drive(r.net);
    r.e.construct();
    EXPECT_TRUE(std::isnan(r.e.output(r.net, 0)[0]));
    EXPECT_TRUE(std::isnan(r.e.output(r.net, 1)[0]));
    // Neuron 0 took 0.4 before the NaN; neuron 1 kept its cleared 0.
    EXPECT_EQ(r.block()[0], static_cast<float>(std::tanh(0.4)));
}

TEST_F(NeuralTest, UnusableNeuronCountsRunSilentWithoutLeaks) {
    // Counts whose inputs are not all wired (or that could never be), and
    // N <= 0, which is a network without neurons.
    struct Case {
        float count;
        int inputs;
    } cases[] = {{3, 4}, {1e9f, 4}, {kInf, 4}, {kNaN, 1}, {-5, 1}, {0, 1}, {70000, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Rig r;
        std::vector<host::Input> ins{c.count};
        for (int k = 1; k < c.inputs; ++k) ins.push_back(0.5f);
        r.net = r.e.add("Dneuromodule", Rate::Demand, ins);
        r.drive(r.net);
        for (float v : r.block()) EXPECT_EQ(v, 0.0f);
        r.e.destroy();
        EXPECT_EQ(r.e.pool().liveBlocks(), 0u);
    }
}

TEST_F(NeuralTest, FailedAllocationRunsSilentAndReleasesTheRest) {
    for (int fail = 0; fail < 4; ++fail) {
        SCOPED_TRACE(fail);
        Rig r;
        r.net = r.e.add("Dneuromodule", Rate::Demand, {2, 0.1f, 0.2f, 0.3f, 0.4f, 1, 1, 1, 1}, 2);
        r.drive(r.net);
        r.e.pool().failCall(fail);  // the network's arrays are the first four calls
        for (float v : r.block()) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(r.e.output(r.net, 1)[0], 0.0f);
        r.e.destroy();
        EXPECT_EQ(r.e.pool().liveBlocks(), 0u);
    }
}

TEST_F(NeuralTest, ThreeNeuronNetworkMatchesModel) {
    // Every bias and weight of a 3-neuron network is pulled from its own
    // demand-rate sequence (one weight from an audio-rate sine, read at
    // index - 1); the activities are compared bit for bit over many steps.
    const int N = 3;
    Rig r(8, 3);  // one pull per block, at sample 3 (index 4)
    std::vector<std::vector<double>> values(N + N * N);
    for (size_t k = 0; k < values.size(); ++k)
        for (int t = 0; t < 7 + int(k); ++t) values[k].push_back(std::sin(k * 1.7 + t * 0.9) * (k < N ? 0.6 : 1.8));
    std::vector<host::Input> ins{float(N)};
    std::vector<int> seq;
    for (size_t k = 0; k < values.size(); ++k)
        seq.push_back(r.e.add("sequence", Rate::Demand, {}, 1, {{"values", values[k]}, {"repeat", true}}));
    int sine = r.e.add("sine", Rate::Audio, {}, 1, {{"freq", 700.0}, {"amp", 1.5}});
    for (int i = 0; i < N; ++i) ins.push_back(from(seq[i]));
    const float init[N] = {0.3f, -0.8f, 0.05f};
    for (float v : init) ins.push_back(v);
    for (int e = 0; e < N * N; ++e) ins.push_back(e == 5 ? from(sine) : from(seq[N + e]));  // w12 from the sine
    r.net = r.e.add("Dneuromodule", Rate::Demand, ins, N);
    r.drive(r.net);
    r.e.construct();
    double x[N] = {init[0], init[1], init[2]};
    for (int step = 0; step < 24; ++step) {
        auto got = r.step(N);
        double theta[N], w[N * N], a[N];
        for (int i = 0; i < N; ++i) theta[i] = static_cast<float>(values[i][step % values[i].size()]);
        for (int e = 0; e < N * N; ++e)
            w[e] = e == 5 ? double(r.e.output(sine)[3])
                          : double(static_cast<float>(values[N + e][step % values[N + e].size()]));
        for (int j = 0; j < N; ++j) a[j] = std::tanh(x[j]);
        for (int i = 0; i < N; ++i) {
            double sum = theta[i];
            for (int j = 0; j < N; ++j) sum += w[i * N + j] * a[j];
            x[i] = clamp(sum);
            ASSERT_EQ(bits(got[i]), bits(static_cast<float>(x[i]))) << "step " << step << " neuron " << i;
        }
    }
}
