// Live playback: the callback's block scheduling and FIFO latency without a
// server, the print ring, and ugen-render --live / --play against private
// JACK servers on the dummy backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "host/live/print_ring.h"
#include "host/live/processor.h"
#include "host/live/session_stepper.h"
#include "host/render/session.h"
#include "tests/jack_support.h"
#include "tests/render_support.h"

namespace fs = std::filesystem;
using render_support::renderIn;
using render_support::slurp;

namespace {

// ---- the callback's work, without a server ---------------------------------

render::Patch inputPatch(int blockSize, long long blocks) {
    nlohmann::json doc = {
        {"blockSize", blockSize},
        {"blocks", blocks},
        {"units", {{{"name", "in"}, {"type", "input"}}, {{"name", "tone"}, {"type", "sine"}, {"params", {{"freq", 1000}}}}}},
        {"record", {"in", "tone"}}};
    return render::parsePatch(doc, ".", {});
}

using live::SessionStepper;

// The offline render of record `r`: what the recording must hold.
std::vector<float> offline(const render::Patch& patch, size_t r) {
    render::Session s(patch);
    std::vector<float> a(static_cast<size_t>(patch.options.blockSize)), b(a.size()), all;
    float* out[] = {a.data(), b.data()};
    while (s.blocksDone() < s.blocks()) {
        s.runBlock(out);
        all.insert(all.end(), out[r], out[r] + a.size());
    }
    return all;
}

TEST(LiveProcessor, BlocksInPlaceOrThroughTheFifoWithOneBlockOfLatency) {
    struct Case {
        int block, period, latency;
    } cases[] = {{64, 256, 0}, {64, 64, 0}, {48, 256, 48}, {64, 100, 64}, {64, 32, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " period " + std::to_string(c.period));
        const long long blocks = 20;
        const render::Patch patch = inputPatch(c.block, blocks);
        render::Session session(patch);
        SessionStepper stepper(session);
        live::Ring<float> ring(4096 * 8);
        live::Processor p(stepper, {c.block, c.period, 2, 1}, &ring);
        EXPECT_EQ(p.latency(), c.latency);
        // Input port 1 carries 1, 2, 3, ...; output 0 plays it back.
        std::vector<float> in(static_cast<size_t>(c.period)), played, o0(in.size()), o1(in.size());
        float counter = 0;
        const float* ins[] = {in.data()};
        float* outs[] = {o0.data(), o1.data()};
        int callbacks = 0;
        while (!p.done() && callbacks++ < 1000) {
            for (float& v : in) v = ++counter;
            p.process(c.period, ins, outs);
            played.insert(played.end(), o0.begin(), o0.end());
        }
        ASSERT_TRUE(p.done());
        const size_t total = static_cast<size_t>(blocks * c.block);
        ASSERT_GE(played.size(), total + static_cast<size_t>(c.latency));
        for (size_t t = 0; t < total + static_cast<size_t>(c.latency); ++t) {
            const float want = t < static_cast<size_t>(c.latency) ? 0.0f : static_cast<float>(t - c.latency + 1);
            ASSERT_EQ(played[t], want) << "at sample " << t;
        }
        for (size_t t = total + static_cast<size_t>(c.latency); t < played.size(); ++t) ASSERT_EQ(played[t], 0.0f);
        // The recording holds the blocks as computed: the input unshifted and
        // the sine bit for bit as offline.
        std::vector<float> rec(ring.readable());
        ring.read(rec.data(), rec.size());
        ASSERT_EQ(rec.size(), total * 2);
        const std::vector<float> tone = offline(patch, 1);
        for (size_t t = 0; t < total; ++t) {
            ASSERT_EQ(rec[2 * t], static_cast<float>(t + 1));
            ASSERT_EQ(std::memcmp(&rec[2 * t + 1], &tone[t], sizeof(float)), 0) << "at sample " << t;
        }
    }
}

TEST(LiveProcessor, RecordingThatFallsBehindIsCounted) {
    const render::Patch patch = inputPatch(64, 8);
    render::Session session(patch);
    SessionStepper stepper(session);
    live::Ring<float> ring(64 * 2 * 4);  // four blocks of two outputs
    live::Processor p(stepper, {64, 64, 2, 0}, &ring);
    std::vector<float> a(64), b(64);
    float* outs[] = {a.data(), b.data()};
    while (!p.done()) p.process(64, nullptr, outs);
    EXPECT_EQ(p.recordOverflows(), 4);
}

int pushf(live::PrintRing& r, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = r.push(format, ap);
    va_end(ap);
    return n;
}

TEST(LivePrintRing, KeepsOrderAndCountsWhatDoesNotFit) {
    const fs::path path = fs::temp_directory_path() / ("print-ring-" + std::to_string(getpid()));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    {
        live::PrintRing ring(256);
        // Each message takes its length (4 bytes) and its text: 17 fit.
        for (int i = 0; i < 20; ++i) pushf(ring, "message %d\n", i);
        EXPECT_EQ(ring.dropped(), 3);
        ring.start(f);
        ring.stop();
        pushf(ring, "%s\n", std::string(5000, 'x').c_str());
        EXPECT_EQ(ring.truncated(), 1);
        EXPECT_EQ(ring.dropped(), 4);  // cut to the longest message, still too long for this ring
    }
    std::fclose(f);
    std::string want;
    for (int i = 0; i < 17; ++i) want += "message " + std::to_string(i) + "\n";
    EXPECT_EQ(slurp(path), want);
    fs::remove(path);
}

// ---- ugen-render --live against a private server ----------------------------

// A renderer running in the background: started, signalled, awaited (killed
// after `seconds` if it does not end by itself).
class Background {
public:
    Background(const fs::path& dir, const std::vector<std::string>& args)
        : dir_(dir), pid_(render_support::startIn(dir, args)) {}
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    render_support::Result wait(double seconds = 30) {
        int status = 0;
        bool killed = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        render_support::Result r = render_support::collect(dir_, status);
        if (killed) r.err = "(killed: did not end in time)\n" + r.err;
        return r;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

class LiveRender : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ugen-live-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A server on the dummy backend; the test fails (never skips) without one.
    std::unique_ptr<jack_support::Server> server(int period) {
        auto s = std::make_unique<jack_support::Server>(period);
        EXPECT_TRUE(s->ready()) << "jackd did not start:\n" << s->log();
        return s;
    }
    fs::path write(const std::string& name, const nlohmann::json& doc) {
        std::ofstream(dir_ / name) << doc.dump(1);
        return dir_ / name;
    }
    fs::path dir_;
};

// The demo chain metered by a TextVU that prints every 10 blocks.
nlohmann::json demoWithMeter() {
    nlohmann::json doc = nlohmann::json::parse(slurp(UGEN_SOURCE_DIR "/examples/demo.json"));
    doc["blocks"] = 60;
    doc["units"].push_back({{"name", "tick"}, {"type", "impulse"}, {"rate", "control"}, {"params", {{"period", 10}}}});
    doc["units"].push_back({{"name", "vu"}, {"type", "TextVU"}, {"rate", "control"},
                            {"inputs", {"tick", "meter", 30, 0, 4, 116, 111, 110, 101}}});
    doc["record"] = {"saw", "band", "meter"};
    return doc;
}

TEST_F(LiveRender, RecordsWhatOfflineRendersBitForBit) {
    const fs::path patch = write("demo.json", demoWithMeter());
    struct Case {
        int period, block;
        bool fifo;
    } cases[] = {{64, 64, false}, {256, 64, false}, {256, 48, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.period) + " block " + std::to_string(c.block));
        auto jack = server(c.period);
        ASSERT_TRUE(jack->ready());
        const std::string bs = std::to_string(c.block);
        const auto off = renderIn(dir_, {patch.string(), "--block-size", bs, "-o", "off.csv"});
        ASSERT_EQ(off.code, 0) << off.err;
        const auto live = renderIn(dir_, {patch.string(), "--block-size", bs, "-o", "live.csv", "--live",
                                          "--jack-server", jack->name(), "--no-connect"});
        ASSERT_EQ(live.code, 0) << live.err;
        EXPECT_EQ(slurp(dir_ / "live.csv"), slurp(dir_ / "off.csv"));
        EXPECT_EQ(live.out, off.out);
        EXPECT_NE(live.out.find("tone: "), std::string::npos);
        // The live figures are reported (their values depend on the machine).
        EXPECT_NE(live.err.find(" xruns, DSP load mean "), std::string::npos) << live.err;
        EXPECT_NE(live.err.find("worst callback "), std::string::npos);
        EXPECT_EQ(live.err.find("FIFO adds " + bs + " samples of latency") != std::string::npos, c.fifo) << live.err;
    }
}

// Several graphs in the callback: the steps run on worker threads there, and
// what is played and printed equals the offline render of one thread.
TEST_F(LiveRender, GraphsRunOnWorkerThreadsInTheCallback) {
    nlohmann::json doc = nlohmann::json::parse(slurp(UGEN_SOURCE_DIR "/examples/parallel.json"));
    doc["blocks"] = 60;
    for (const char* g : {"v2", "v4"})  // two graphs of the parallel step print
        for (auto& graph : doc["graphs"])
            if (graph["name"] == g) {
                graph["units"].push_back({{"name", "tick"}, {"type", "impulse"}, {"rate", "control"}, {"params", {{"period", 7}}}});
                graph["units"].push_back({{"name", "vu"}, {"type", "TextVU"}, {"rate", "control"},
                                          {"inputs", {"tick", "band", 20, 0, 2, 118, g[1]}}});
            }
    const fs::path patch = write("parallel.json", doc);
    auto jack = server(256);
    ASSERT_TRUE(jack->ready());
    const auto off = renderIn(dir_, {patch.string(), "--threads", "1", "-o", "off.csv"});
    ASSERT_EQ(off.code, 0) << off.err;
    const auto live = renderIn(dir_, {patch.string(), "--threads", "2", "-o", "live.csv", "--live", "--jack-server",
                                      jack->name(), "--no-connect"});
    ASSERT_EQ(live.code, 0) << live.err;
    EXPECT_EQ(slurp(dir_ / "live.csv"), slurp(dir_ / "off.csv"));
    EXPECT_EQ(live.out, off.out);
    EXPECT_NE(live.out.find("v2: "), std::string::npos) << live.out;
    EXPECT_NE(live.err.find("the graphs of each step ran on 2 threads"), std::string::npos) << live.err;
}

// A JACK client that sends 1, 2, 3, ... (one step per sample) and measures,
// for each nonzero sample it gets back, how many samples ago it was sent.
class EchoProbe {
public:
    explicit EchoProbe(const std::string& server) : lags_(48000 * 10) {
        jack_set_error_function([](const char*) {});
        jack_status_t status{};
        client_ = jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
        if (!client_) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, process, this);
        jack_activate(client_);
    }
    ~EchoProbe() {
        if (client_) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    // Connects both ways to a client's port pair once that client is active.
    bool connectTo(const std::string& to, const std::string& from) {
        for (int i = 0; i < 500; ++i) {
            if (jack_connect(client_, "probe:out", to.c_str()) == 0)
                return jack_connect(client_, from.c_str(), "probe:in") == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The lags seen, once the client has stopped.
    std::vector<long> lags() {
        jack_deactivate(client_);
        return std::vector<long>(lags_.begin(), lags_.begin() + static_cast<long>(std::min(seen_.load(), lags_.size())));
    }

private:
    static int process(jack_nframes_t n, void* arg) {
        auto& p = *static_cast<EchoProbe*>(arg);
        auto* o = static_cast<float*>(jack_port_get_buffer(p.out_, n));
        auto* x = static_cast<const float*>(jack_port_get_buffer(p.in_, n));
        for (jack_nframes_t i = 0; i < n; ++i) {
            o[i] = static_cast<float>(++p.sent_);
            if (x[i] == 0.0f) continue;
            const size_t k = p.seen_.fetch_add(1);
            if (k < p.lags_.size()) p.lags_[k] = p.sent_ - static_cast<long>(x[i]);
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t *out_ = nullptr, *in_ = nullptr;
    long sent_ = 0;
    std::vector<long> lags_;
    std::atomic<size_t> seen_{0};
};

TEST_F(LiveRender, InputPortCarriesAnotherClientsSound) {
    // Played back, the input lags by JACK's own cycle plus our FIFO's block
    // when the period is not a multiple of the block size.
    auto jack = server(256);
    ASSERT_TRUE(jack->ready());
    long lagInPlace = 0;
    for (int block : {64, 48}) {
        SCOPED_TRACE("block " + std::to_string(block));
        const fs::path patch = write("in.json", {{"blockSize", block},
                                                 {"units", {{{"name", "in"}, {"type", "input"}, {"params", {{"port", 1}}}}}},
                                                 {"record", {"in"}}});
        EchoProbe probe(jack->name());
        ASSERT_TRUE(probe.ok());
        const std::string name = "live" + std::to_string(block);
        Background run(dir_, {patch.string(), "--live", "--jack-server", jack->name(), "--jack-name", name,
                              "--no-connect", "--duration", "1", "-o", "in.csv"});
        ASSERT_TRUE(probe.connectTo(name + ":in_1", name + ":in"));
        const auto r = run.wait();
        ASSERT_EQ(r.code, 0) << r.err;
        // On a loaded machine the server may skip a cycle now and then; the
        // lag that nearly every sample shows is the one that counts.
        const std::vector<long> lags = probe.lags();
        ASSERT_GT(lags.size(), 4800u);
        std::map<long, size_t> counts;
        for (long l : lags) ++counts[l];
        const auto mode = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_GT(mode->second, lags.size() * 9 / 10);
        if (block == 64) {
            lagInPlace = mode->first;
            EXPECT_EQ(lagInPlace % 256, 0) << "JACK's own delay is whole periods";
        } else {
            EXPECT_EQ(mode->first - lagInPlace, 48);
        }
        // The recording holds the signal as it came in: after the silence
        // before the connection, one step per sample.
        std::istringstream csv(slurp(dir_ / "in.csv"));
        std::string line;
        std::getline(csv, line);
        std::vector<double> v;
        while (std::getline(csv, line)) v.push_back(std::stod(line));
        ASSERT_EQ(v.size(), static_cast<size_t>((48000 + block - 1) / block * block));
        size_t first = 0;
        while (first < v.size() && v[first] == 0) ++first;
        ASSERT_LT(first + 4800, v.size());
        // One step per sample; a skipped server cycle shows as a jump of
        // whole periods, never as a repeat, a reversal or a stray value.
        // How often the server skips depends on the machine's load, so the
        // count is not checked.
        for (size_t i = first + 1; i < v.size(); ++i) {
            const double step = v[i] - v[i - 1];
            if (step == 1) continue;
            ASSERT_EQ(std::fmod(step - 1, 256), 0) << "at sample " << i;
            ASSERT_GT(step, 1) << "at sample " << i;
        }
    }
}

int32_t int32At(const std::string& bytes, size_t at) {
    int32_t v = 0;
    if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// CSV data lines (after the header).
size_t dataLines(const std::string& csv) {
    const size_t lines = static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n'));
    return lines > 0 ? lines - 1 : 0;
}

// A FeatureSave patch that would run for an hour, its file closed only by a
// command after the end.
nlohmann::json longFeatureLog() {
    nlohmann::json doc = nlohmann::json::parse(slurp(UGEN_SOURCE_DIR "/examples/featurelog.json"));
    doc["blocks"] = 48000 * 3600 / 64;
    doc["commands"][1]["block"] = 48000 * 3600 / 64;
    return doc;
}

TEST_F(LiveRender, InterruptOrServerStopFinishesTheFiles) {
    // SIGINT and SIGTERM end the run: the late "closefile" and the
    // destructors run, the files are complete. A server that goes away ends
    // it with exit 4 and a message, files complete too.
    const fs::path patch = write("log.json", longFeatureLog());
    struct Case {
        const char* what;
        int signal, code;
    } cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"server stops", 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto jack = server(256);
        ASSERT_TRUE(jack->ready());
        fs::remove(dir_ / "featurelog-example.bin");
        Background run(dir_, {patch.string(), "--live", "--jack-server", jack->name(), "-o", "meter.csv"});
        for (int i = 0; i < 500 && !fs::exists(dir_ / "featurelog-example.bin"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.signal)
            run.signal(c.signal);
        else
            jack->stop();
        const auto r = run.wait();
        ASSERT_EQ(r.code, c.code) << r.err;
        if (!c.signal) {
            EXPECT_NE(r.err.find("JACK stopped the client"), std::string::npos) << r.err;
        }
        // The header (frames, then features per frame) matches the frames.
        const std::string features = slurp(dir_ / "featurelog-example.bin");
        const int32_t frames = int32At(features, 0);
        EXPECT_GT(frames, 0);
        EXPECT_EQ(int32At(features, 4), 2);
        EXPECT_EQ(features.size(), 8u + 8u * static_cast<size_t>(frames));
        const size_t rows = dataLines(slurp(dir_ / "meter.csv"));
        EXPECT_GT(rows, 0u);
        EXPECT_EQ(rows % 64, 0u);
        EXPECT_NE(r.err.find("played "), std::string::npos);
    }
}

TEST_F(LiveRender, RefusalsAndThePlayer) {
    const fs::path in = write("in.json", {{"units", {{{"name", "mic"}, {"type", "input"}}}}});
    auto r = renderIn(dir_, {in.string(), "-o", "x.csv"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("units[0].type: \"mic\" is an input unit, which is live only"), std::string::npos) << r.err;
    const fs::path bad = write("bad.json", {{"units", {{{"type", "input"}, {"params", {{"port", 0}}}}}}});
    r = renderIn(dir_, {bad.string(), "--live", "--jack-server", "no-such-server"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("units[0].params.port: must be from 1 to 256"), std::string::npos) << r.err;
    r = renderIn(dir_, {in.string(), "--live", "--jack-server", "no-such-server-" + std::to_string(getpid())});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("no JACK server is running"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.csv"));

    // --play: the render is written, then played (its length in the summary).
    auto jack = server(128);
    ASSERT_TRUE(jack->ready());
    const std::string demo = UGEN_SOURCE_DIR "/examples/demo.json";
    r = renderIn(dir_, {demo, "--blocks", "100", "-o", "demo.wav", "--play", "--jack-server", jack->name()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "demo.wav"));
    EXPECT_NE(r.err.find("played 0.133333 s"), std::string::npos) << r.err;
    r = renderIn(dir_, {demo, "--blocks", "1", "--play", "--jack-server", "no-such-server"});
    EXPECT_EQ(r.code, 4);
}

}  // namespace
