// The live recording thread and the files it writes.
#include "host/live/recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "host/render/patch.h"

namespace live {
namespace {

std::string extensionOf(const std::string& path) {
    std::string e = std::filesystem::path(path).extension().string();
    // Lowercased, so FILE.WAV and file.wav are treated alike.
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

constexpr int kPlotColumns = 2400;

}  // namespace

// Checks every -o name, then the plot name, before any file is created.
void Recorder::check(const RecorderSetup& s) {
    const size_t n = s.labels.size();
    for (const auto& out : s.outputs) {
        const std::string ext = extensionOf(out);
        if (ext != ".csv" && ext != ".wav")
            throw std::invalid_argument("-o " + out + ": unknown format (the file name must end in .csv or .wav)");
        // A WAV file gets one channel per label.
        if (ext == ".wav" && (n == 0 || n > 1024))
            throw std::invalid_argument("record: a WAV file needs 1 to 1024 recorded outputs, the patch records " +
                                        std::to_string(n));
    }
    if (s.plot.empty()) return;
    if (extensionOf(s.plot) != ".png" && extensionOf(s.plot) != ".svg")
        throw std::invalid_argument("--plot " + s.plot + ": the picture is a PNG or SVG file (name it FILE.png or FILE.svg)");
    if (n == 0) throw std::invalid_argument("record: nothing is recorded, so there is nothing to draw");
}

// The ring holds the larger of two seconds of samples and sixteen blocks, times the channel count.
// At 48000 Hz, block 64 and 2 channels that is max(96000, 1024) * 2 = 192000 items, which the ring
// rounds up to 262144.
Recorder::Recorder(const RecorderSetup& setup)
    : setup_(setup), channels_(setup.labels.size()),
      ring_(std::max<size_t>(static_cast<size_t>(setup.sampleRate * 2), static_cast<size_t>(setup.blockSize) * 16) *
            std::max<size_t>(channels_, 1)),
      block_(static_cast<size_t>(setup.blockSize) * channels_), stats_(channels_), nan_(channels_), inf_(channels_) {
    // The WAV rate is the sample rate rounded to an integer, at least 1.
    const int rate = static_cast<int>(std::lround(std::max(1.0, setup_.sampleRate)));
    for (const auto& out : setup_.outputs) {
        // temps_ follows the -o order, and the plot's temporary file, when there is one, is
        // appended last; drawPicture() relies on that.
        temps_.push_back(std::make_unique<render::TempFile>(out));
        try {
            if (extensionOf(out) == ".csv")
                csvs_.push_back(std::make_unique<render::CsvWriter>(temps_.back()->path(), setup_.labels));
            else
                wavs_.push_back(std::make_unique<render::SoundWriter>(
                    temps_.back()->path(),
                    render::SoundFormat{".wav", "float", false, static_cast<int>(channels_), rate,
                                        setup_.blocks * setup_.blockSize},
                    setup_.labels));
        } catch (const std::exception& e) {
            throw std::runtime_error("-o " + out + ": cannot create: " + e.what());
        }
    }
    if (setup_.plot.empty()) return;
    temps_.push_back(std::make_unique<render::TempFile>(setup_.plot));
    // With a known length, each channel's envelope is sized for blocks * blockSize samples. An
    // open-ended run, whose blocks equal kMaxBlocks, keeps per-block extremes instead, because its
    // sample count is not known ahead.
    if (setup_.blocks < render::kMaxBlocks)
        for (size_t r = 0; r < channels_; ++r) envelopes_.emplace_back(setup_.blocks * setup_.blockSize, kPlotColumns);
    else {
        blockMin_.resize(channels_);
        blockMax_.resize(channels_);
    }
}

// Joins the thread and drains the ring. Closing and committing happen only in finish().
Recorder::~Recorder() { stop(); }

void Recorder::initialValues(const float* values) {
    // The initial row goes only to CSV files.
    for (auto& c : csvs_) c->row(values, channels_);
}

void Recorder::start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Recorder::stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    // After the join, drains whatever the callback queued before the thread stopped.
    while (take()) {
    }
}

void Recorder::run() {
    while (running_.load(std::memory_order_acquire))
        if (!take()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Takes one queued block, if there is one (the callback writes whole blocks).
bool Recorder::take() {
    // A partial block is left in the ring until the rest of it arrives.
    if (channels_ == 0 || ring_.readable() < block_.size()) return false;
    ring_.read(block_.data(), block_.size());
    add(block_.data());
    return true;
}

void Recorder::add(const float* frames) {
    const size_t n = channels_, count = block_.size();
    const int block = setup_.blockSize;
    // Frames are interleaved, so item i belongs to channel i % n. With 3 channels, item 7 belongs
    // to channel 1.
    for (size_t i = 0; i < count; ++i) stats_[i % n].add(frames[i]);
    addEnvelope(frames);
    for (auto& w : wavs_) w->write(frames, block);
    for (auto& c : csvs_) {
        // Per block, only the block's first frame becomes a row; otherwise every frame gets a row.
        if (setup_.perBlock)
            c->row(frames, n);
        else
            for (int i = 0; i < block; ++i) c->row(frames + static_cast<size_t>(i) * n, n);
    }
    samples_ += block;
}

void Recorder::addEnvelope(const float* frames) {
    const size_t n = channels_, count = block_.size();
    if (!envelopes_.empty())
        for (size_t i = 0; i < count; ++i) envelopes_[i % n].add(frames[i]);
    if (blockMin_.empty()) return;
    for (size_t r = 0; r < n; ++r) {
        // NAN means that no finite value has been seen yet. A block that is entirely NaN or
        // infinite keeps NAN as both extremes, and those samples are counted in nan_ and inf_.
        float lo = NAN, hi = NAN;
        for (size_t i = r; i < count; i += n) {
            const float v = frames[i];
            if (std::isnan(v)) ++nan_[r];
            else if (std::isinf(v)) ++inf_[r];
            else {
                lo = std::isnan(lo) ? v : std::min(lo, v);
                hi = std::isnan(hi) ? v : std::max(hi, v);
            }
        }
        blockMin_[r].push_back(lo);
        blockMax_[r].push_back(hi);
    }
}

// An open-ended run is drawn from its per-block extremes: two points per
// block, on a time axis of two points per block duration.
bool Recorder::drawPicture(std::string& error) {
    // The plot's temporary file is the last in temps_.
    const std::string& path = temps_.back()->path();
    render::PlotOptions plot = setup_.plotOptions;
    plot.svg = extensionOf(setup_.plot) == ".svg";
    if (!envelopes_.empty()) return render::drawPlot(path, setup_.labels, envelopes_, setup_.sampleRate, plot, error);
    std::vector<render::Envelope> pairs;
    for (size_t r = 0; r < channels_; ++r) {
        render::Envelope e(static_cast<long long>(blockMin_[r].size()) * 2, kPlotColumns);
        for (size_t b = 0; b < blockMin_[r].size(); ++b) {
            e.add(blockMin_[r][b]);
            e.add(blockMax_[r][b]);
        }
        e.nan = nan_[r];
        e.inf = inf_[r];
        pairs.push_back(std::move(e));
    }
    // There are two points per block, so the time axis rate is 2 * sampleRate / blockSize. At
    // 48000 Hz with block 64, that is 1500 points per second.
    return render::drawPlot(path, setup_.labels, pairs, 2.0 * setup_.sampleRate / setup_.blockSize, plot, error);
}

bool Recorder::finish(std::string& error) {
    stop();
    bool ok = true;
    size_t csv = 0, wav = 0;
    // Writers are matched to names by counting csv and wav files in -o order, the order in which
    // they were created. The first failure ends the loop, with the file name prefixed to the
    // error.
    for (size_t i = 0; i < setup_.outputs.size() && ok; ++i) {
        ok = extensionOf(setup_.outputs[i]) == ".csv" ? csvs_[csv++]->close(error) : wavs_[wav++]->close(error);
        if (!ok) error = setup_.outputs[i] + ": " + error;
    }
    if (ok && !setup_.plot.empty()) {
        ok = drawPicture(error);
        if (!ok) error = setup_.plot + ": " + error;
    }
    // Committing stops at the first failure. On any failure, discard() is then called for every
    // temporary file.
    for (auto& t : temps_)
        if (ok) ok = t->commit(error);
    if (!ok)
        for (auto& t : temps_) t->discard();
    return ok;
}

}  // namespace live
