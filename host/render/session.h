// A patch turned into a running engine, stepped one block at a time. The
// command-line renderer drives it to the end of the run; anything that needs
// the blocks as they come (a real-time callback, a scripting binding) uses the
// same calls.
#pragma once

#include <memory>
#include <vector>

#include "host/host.h"
#include "host/render/patch.h"

namespace render {

// The one place a Patch becomes an engine: world buffers, local buffers, then
// the units, in patch order. A refused entry throws PatchError naming its
// place ("units[2].inputs[0]: ..."); a graph too large for memory throws
// PatchError("patch: too large for memory"). Nothing is constructed yet.
std::unique_ptr<host::Engine> buildEngine(const Patch& patch);

class Session {
public:
    // Builds the engine and constructs it (throws PatchError like buildEngine,
    // or when a constructor refuses the graph or a command names no handler).
    // The patch must outlive the session.
    explicit Session(const Patch& patch);
    // Constructs an engine built from `patch` by buildEngine; lets a caller
    // speak between building and constructing (the renderer's warnings).
    Session(const Patch& patch, std::unique_ptr<host::Engine> built);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    long long blocks() const { return patch_.blocks; }
    long long blocksDone() const { return blocksDone_; }
    int blockSize() const { return patch_.options.blockSize; }
    size_t recordCount() const { return outputs_.size(); }

    // The first sample of each recorded output as the constructors left it,
    // into out[0 .. recordCount()).
    void initialValues(float* out) const;
    // Delivers the commands due at this block, runs one block and copies each
    // recorded output's block into out[r] (blockSize floats each; a control or
    // scalar value held over the block). `out` may be null. Beyond the last
    // block it does nothing. Allocates nothing of its own.
    void runBlock(float* const* out);
    // Delivers the commands due at or after the block count (a "closefile" at
    // the end of the run), then runs the destructors. Idempotent.
    void finish();

    host::Engine& engine() { return *engine_; }
    const Patch& patch() const { return patch_; }

private:
    void checkCommands() const;
    void findOutputs();
    void deliverDue(long long block);

    const Patch& patch_;
    std::unique_ptr<host::Engine> engine_;
    std::vector<const float*> outputs_;  // per record: the producer's output
    std::vector<bool> audio_;            // per record: filled per sample
    size_t nextCommand_ = 0;
    long long blocksDone_ = 0;
    bool finished_ = false;
};

// Planar channels (planar[c][i]) into one interleaved block (out[i * channels + c]).
void interleave(const float* const* planar, size_t channels, int frames, float* out);

}  // namespace render
