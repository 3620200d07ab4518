// The recording side of a live run: a thread that takes the played blocks
// from the callback's ring and writes them into the -o files, the summary
// figures and the picture's envelope. The files are written under temporary
// names and appear only when finish() succeeds, as offline.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/live/ring.h"
#include "host/render/outputs.h"
#include "host/render/soundfile.h"

namespace live {

struct RecorderSetup {
    std::vector<std::string> labels;
    std::vector<std::string> outputs;  // -o files (.csv or .wav)
    std::string plot;                  // .png or .svg, or empty
    render::PlotOptions plotOptions;   // title, style, the outputs' units (svg set from the name)
    int blockSize = 64;
    double sampleRate = 48000;
    long long blocks = 0;              // expected; kMaxBlocks when open-ended
    bool perBlock = false, withInitial = false;
};

class Recorder {
public:
    // Checks the file names (extension, record count); the message of a
    // std::invalid_argument names the option.
    static void check(const RecorderSetup& setup);
    // Creates the temporary files; throws std::runtime_error naming the file.
    explicit Recorder(const RecorderSetup& setup);
    ~Recorder();

    // The ring the callback fills: room for about two seconds.
    Ring<float>& ring() { return ring_; }
    void initialValues(const float* values);  // --with-initial row
    void start();
    // Takes everything still queued, then ends the thread.
    void stop();
    // Closes and renames the files; false with the reason otherwise.
    bool finish(std::string& error);
    const std::vector<render::Stats>& stats() const { return stats_; }
    long long samples() const { return samples_; }

private:
    void run();
    bool take();
    void add(const float* frames);
    void addEnvelope(const float* frames);
    bool drawPicture(std::string& error);

    RecorderSetup setup_;
    size_t channels_;
    Ring<float> ring_;
    std::vector<float> block_;
    std::vector<std::unique_ptr<render::TempFile>> temps_;
    std::vector<std::unique_ptr<render::CsvWriter>> csvs_;
    std::vector<std::unique_ptr<render::SoundWriter>> wavs_;
    std::vector<render::Stats> stats_;
    // The picture: sample by sample when the length is known; otherwise one
    // min and max per block, drawn at the end.
    std::vector<render::Envelope> envelopes_;
    std::vector<std::vector<float>> blockMin_, blockMax_;
    std::vector<long long> nan_, inf_;
    long long samples_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace live
