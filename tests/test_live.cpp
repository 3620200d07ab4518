// Live playback: the callback's block scheduling and FIFO latency without a
// server, the print ring, and ugen-render --live / --play against private
// JACK servers on the dummy backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/live/print_ring.h"
#include "host/live/processor.h"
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

class SessionStepper : public live::BlockStepper {
public:
    explicit SessionStepper(render::Session& s) : s_(s) {}
    bool more() const override { return s_.blocksDone() < s_.blocks(); }
    void step(float* const* out) override { s_.runBlock(out); }

private:
    render::Session& s_;
};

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
    Background(const fs::path& dir, const std::vector<std::string>& args) : dir_(dir) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!std::freopen(".stdout", "w", stdout) || !std::freopen(".stderr", "w", stderr)) _exit(126);
        std::vector<char*> argv{const_cast<char*>(render_support::kRenderer.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(render_support::kRenderer.c_str(), argv.data());
        _exit(127);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    render_support::Result wait(double seconds = 30) {
        render_support::Result r;
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                r.err = "(killed: did not end in time)\n";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir_ / ".stdout");
        r.err += slurp(dir_ / ".stderr");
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

}  // namespace
