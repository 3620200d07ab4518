// ugen-render's live mode: the patch runs in a JACK client's process
// callback, with output ports for the recorded outputs and input ports for
// the `input` units; and the plain player behind --play.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/render/outputs.h"
#include "host/render/patch.h"

namespace live {

// Exit status beyond the renderer's own: JACK could not be reached, refused
// the client, or went away during the run.
constexpr int kExitJack = 4;

struct Options {
    std::string clientName = "ugen-render";
    std::string server;                 // empty: the default server
    bool connect = true;                // to the system's ports
    std::optional<double> duration;     // seconds
    bool lengthGiven = false;           // the patch or --blocks set `blocks`
    std::vector<std::string> outputs;   // -o files
    std::string plot;                   // --plot file
    render::PlotOptions plotOptions;    // title, --plot-style
    bool perBlock = false, withInitial = false;
    int threads = 1;                    // for the graphs of a step (--threads)
};

// Runs a parsed patch live until its length, a signal or JACK ends it.
// Returns the exit status (0, 1, 2, 4, 130 or 143) after saying why.
int runLive(render::Patch& patch, const Options& options);

// Plays interleaved frames (one channel per label) through JACK once.
// Returns 0, 4 (JACK) or 130/143 (interrupted).
int play(const std::vector<float>& frames, const std::vector<std::string>& labels, double sampleRate,
         int blockSize, const Options& options);

}  // namespace live
