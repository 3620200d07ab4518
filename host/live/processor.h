// What the live host does in each audio callback, apart from JACK itself:
// hands the input ports' samples to the `input` units, runs the patch's
// blocks and copies their outputs to the output ports, and queues every
// block for the recording thread. Nothing here allocates, locks or waits.
//
// When the period is a multiple of the block size, each callback runs
// period / blockSize blocks in place. Otherwise a one-block FIFO decouples
// the two: input is gathered until a block is full, the block runs, and its
// output is played during the next blockSize samples, so what is played lags
// the input by one block.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "host/live/ring.h"

namespace live {

// The patch as the callback steps it: one block at a time, each recorded
// output's block copied into out[r]. A render::Session is one; a parallel
// graph engine would be another.
class BlockStepper {
public:
    virtual ~BlockStepper() = default;
    virtual bool more() const = 0;
    virtual void step(float* const* out) = 0;
};

struct Layout {
    int blockSize = 64;
    int period = 256;      // frames per callback at the start
    size_t records = 0;    // output ports, one per recorded output
    int inputPorts = 0;    // highest port number an `input` unit names
};

class Processor {
public:
    // `recording` (may be null) receives each block's recorded outputs,
    // interleaved, in the order they were computed.
    Processor(BlockStepper& stepper, const Layout& layout, Ring<float>* recording);

    // One callback of `frames` samples: in[k] holds input port k + 1 (null
    // for a port no unit reads), out[r] receives recorded output r.
    void process(int frames, const float* const* in, float* const* out);

    // Every block has run and its output has been played.
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Samples between a block's input and the playing of its output.
    int latency() const { return fifo_ ? layout_.blockSize : 0; }
    bool usesFifo() const { return fifo_; }
    long recordOverflows() const { return overflows_.load(std::memory_order_relaxed); }
    long blocksRun() const { return blocks_; }

private:
    void processInPlace(int frames, const float* const* in, float* const* out);
    void processFifo(int frames, const float* const* in, float* const* out);
    void runBlock(float* const* out);
    void record(const float* const* out);
    static void silence(float* const* out, size_t count, int from, int frames);

    BlockStepper& stepper_;
    Layout layout_;
    Ring<float>* recording_;
    bool fifo_;
    std::vector<const float*> inputs_;   // per port: the current block's samples
    std::vector<float*> outputs_;        // per record: where the block goes
    std::vector<float> inFifo_, outFifo_;  // FIFO mode: one block per port / record
    std::vector<float> interleaved_;     // one block, for the recording ring
    int fill_ = 0;                       // FIFO mode: samples gathered so far
    long blocks_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<long> overflows_{0};
};

}  // namespace live
