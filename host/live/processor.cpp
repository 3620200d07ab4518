// The live callback's work: blocks in place or through the one-block FIFO.
#include "host/live/processor.h"

#include <algorithm>
#include <cstring>

#include "host/host.h"
#include "host/render/session.h"

namespace live {

// The FIFO starts on when the starting period is not a whole number of blocks. Period 256 with
// block 64 runs four blocks in place; period 100 with block 64 uses the FIFO.
Processor::Processor(BlockStepper& stepper, const Layout& layout, Ring<float>* recording)
    : stepper_(stepper), layout_(layout), recording_(recording), fifo_(layout.period % layout.blockSize != 0) {
    const size_t block = static_cast<size_t>(layout_.blockSize);
    inputs_.assign(static_cast<size_t>(layout_.inputPorts), nullptr);
    outputs_.assign(layout_.records, nullptr);
    // Each FIFO holds one block per port or record, stored one after another, so port k's block
    // starts at k * blockSize.
    inFifo_.assign(block * static_cast<size_t>(layout_.inputPorts), 0.0f);
    outFifo_.assign(block * layout_.records, 0.0f);
    interleaved_.assign(block * layout_.records, 0.0f);
}

void Processor::process(int frames, const float* const* in, float* const* out) {
    if (frames <= 0) return;
    // Once done, every later callback only writes silence.
    if (done()) {
        silence(out, layout_.records, 0, frames);
        return;
    }
    // A period that stops being a multiple of the block (the server changed
    // it) moves the run to the FIFO for good.
    if (!fifo_ && frames % layout_.blockSize != 0) {
        fifo_ = true;
        fill_ = 0;
        // Clearing the output FIFO makes the first block played after the switch silent, because
        // no block has been computed into it yet.
        std::fill(outFifo_.begin(), outFifo_.end(), 0.0f);
    }
    if (fifo_)
        processFifo(frames, in, out);
    else
        processInPlace(frames, in, out);
}

void Processor::processInPlace(int frames, const float* const* in, float* const* out) {
    const int block = layout_.blockSize;
    for (int at = 0; at < frames; at += block) {
        if (!stepper_.more()) {
            silence(out, layout_.records, at, frames);
            done_.store(true, std::memory_order_release);
            return;
        }
        // A null port stays null. Every other port points at this block's slice of the period.
        for (size_t k = 0; k < inputs_.size(); ++k) inputs_[k] = in[k] ? in[k] + at : nullptr;
        for (size_t r = 0; r < outputs_.size(); ++r) outputs_[r] = out[r] + at;
        runBlock(outputs_.data());
    }
    // Checked again after the loop, so done() becomes true in the callback that ran the last
    // block, not one callback later.
    if (!stepper_.more()) done_.store(true, std::memory_order_release);
}

void Processor::processFifo(int frames, const float* const* in, float* const* out) {
    const size_t block = static_cast<size_t>(layout_.blockSize);
    int pos = 0;
    while (pos < frames) {
        // Takes whichever is fewer: the samples this callback still has, or the samples the block
        // still lacks. With block 64, fill_ 40 and 100 frames left, n is 24.
        const int n = std::min(frames - pos, layout_.blockSize - fill_);
        const size_t bytes = sizeof(float) * static_cast<size_t>(n);
        for (size_t k = 0; k < inputs_.size(); ++k) {
            float* gathered = inFifo_.data() + k * block + fill_;
            if (in[k])
                std::memcpy(gathered, in[k] + pos, bytes);
            else
                std::memset(gathered, 0, bytes);
        }
        // Plays the previous block from the same positions that are now being filled with input;
        // this gives the one-block lag.
        for (size_t r = 0; r < layout_.records; ++r) std::memcpy(out[r] + pos, outFifo_.data() + r * block + fill_, bytes);
        fill_ += n;
        pos += n;
        if (fill_ < layout_.blockSize) continue;
        fill_ = 0;
        // Asked only once a full block has been played out of outFifo_, so the last computed block
        // is heard before done is set.
        if (!stepper_.more()) {
            // The last block's output has now been played.
            silence(out, layout_.records, pos, frames);
            done_.store(true, std::memory_order_release);
            return;
        }
        for (size_t k = 0; k < inputs_.size(); ++k) inputs_[k] = inFifo_.data() + k * block;
        for (size_t r = 0; r < outputs_.size(); ++r) outputs_[r] = outFifo_.data() + r * block;
        runBlock(outputs_.data());
    }
}

void Processor::runBlock(float* const* out) {
    // Points the input units at this block's samples before the step reads them.
    host::setLiveInput(inputs_.data(), static_cast<int>(inputs_.size()));
    stepper_.step(out);
    ++blocks_;
    record(out);
}

void Processor::record(const float* const* out) {
    if (!recording_ || layout_.records == 0) return;
    render::interleave(out, layout_.records, layout_.blockSize, interleaved_.data());
    // When the recording ring is full, the whole block is dropped and counted; the audio thread
    // never waits.
    if (!recording_->write(interleaved_.data(), interleaved_.size())) overflows_.fetch_add(1, std::memory_order_relaxed);
}

void Processor::silence(float* const* out, size_t count, int from, int frames) {
    if (from >= frames) return;
    for (size_t r = 0; r < count; ++r) std::memset(out[r] + from, 0, sizeof(float) * static_cast<size_t>(frames - from));
}

}  // namespace live
