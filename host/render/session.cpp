// Building an engine from a patch and stepping it block by block.
#include "host/render/session.h"

#include <new>
#include <string>

namespace render {
namespace {

// Adds one patch entry; a refusal is reported at "<list>[i].".
template <class Add>
void addEntry(const char* list, size_t i, Add add) {
    try {
        add();
    } catch (const host::GraphError& e) {
        // The graph error's text follows the prefix, so "units" at index 2 with "inputs[0]: ..."
        // reads "units[2].inputs[0]: ...".
        throw PatchError(std::string(list) + "[" + std::to_string(i) + "]." + e.what());
    }
}

// Graph 0 is the engine's own (its state is the patch's); the others follow
// in patch order, each with its local buffers.
void addGraphs(host::Engine& engine, const Patch& patch) {
    for (size_t g = 0; g < patch.graphs.size(); ++g) {
        const GraphDef& def = patch.graphs[g];
        // Graph 0 is not added again. Each later graph takes the index addGraph returns, and its
        // local buffers are attached to that index.
        const int index = g == 0 ? 0 : engine.addGraph(def.randomState);
        // Error prefixes for a later graph read like "graphs[1].localBuffers[0].".
        const std::string list = "graphs[" + std::to_string(g) + "].localBuffers";
        for (size_t i = 0; i < def.localBuffers.size(); ++i)
            addEntry(list.c_str(), i, [&] { engine.addLocalBuffer(def.localBuffers[i], index); });
    }
}

}  // namespace

std::unique_ptr<host::Engine> buildEngine(const Patch& patch) {
    try {
        auto engine = std::make_unique<host::Engine>(patch.options);
        for (size_t i = 0; i < patch.buffers.size(); ++i)
            addEntry("buffers", i, [&] { engine->addBuffer(patch.buffers[i]); });
        for (size_t i = 0; i < patch.localBuffers.size(); ++i)
            addEntry("localBuffers", i, [&] { engine->addLocalBuffer(patch.localBuffers[i]); });
        addGraphs(*engine, patch);
        for (size_t i = 0; i < patch.units.size(); ++i) {
            const UnitDef& u = patch.units[i];
            addEntry("units", i, [&] { engine->add(u.type, u.rate, u.inputs, u.outputs, u.params, u.name, u.graph); });
        }
        if (!patch.steps.empty()) engine->setSteps(patch.steps);
        return engine;
    } catch (const std::bad_alloc&) {
        throw PatchError("patch: too large for memory");
    }
}

Session::Session(const Patch& patch) : Session(patch, buildEngine(patch)) {}

Session::Session(const Patch& patch, std::unique_ptr<host::Engine> built) : patch_(patch), engine_(std::move(built)) {
    try {
        // A refusal from the unit constructors is reported with the "patch: " prefix.
        engine_->construct();
    } catch (const host::GraphError& e) {
        throw PatchError(std::string("patch: ") + e.what());
    }
    checkCommands();
    findOutputs();
}

Session::~Session() = default;

// Commands exist once constructors ran (a constructor may register one).
void Session::checkCommands() const {
    for (const auto& c : patch_.commands) {
        // c.unit is used directly as an index into the patch's units.
        const UnitDef& u = patch_.units[static_cast<size_t>(c.unit)];
        const host::UnitTypeInfo* t = host::Registry::instance().find(u.type);
        if (!t || !t->commands.count(c.name))
            throw PatchError(c.where + ".name: unit " + "\"" + u.name + "\" (" + u.type + ") has no command \"" +
                             c.name + "\"");
    }
}

void Session::findOutputs() {
    for (const auto& r : patch_.records) {
        // These pointers are kept for the session's life and read after every block.
        outputs_.push_back(engine_->output(r.unit, r.output));
        audio_.push_back(engine_->unitRate(r.unit) == host::Rate::Audio);
    }
}

void Session::initialValues(float* out) const {
    // Reads element 0 whatever the unit's rate.
    for (size_t r = 0; r < outputs_.size(); ++r) out[r] = outputs_[r][0];
}

// Commands are sorted by block; those due before this block were delivered
// in their own block.
void Session::deliverDue(long long block) {
    // Commands whose block is before this one are consumed without being sent; only exact matches
    // reach the engine. With commands at blocks 0, 0 and 3, the block-3 call sends only the third.
    while (nextCommand_ < patch_.commands.size() && patch_.commands[nextCommand_].block <= block) {
        const CommandDef& c = patch_.commands[nextCommand_++];
        if (c.block == block) engine_->command(c.unit, c.name, c.args);
    }
}

void Session::runBlock(float* const* out) {
    // Once finished, or past the last block, blocksDone_ stays unchanged.
    if (finished_ || blocksDone_ >= patch_.blocks) return;
    // Commands go in before the block runs, so they affect this block.
    deliverDue(blocksDone_);
    engine_->runBlock();
    ++blocksDone_;
    if (!out) return;
    const int block = patch_.options.blockSize;
    for (size_t r = 0; r < outputs_.size(); ++r) {
        const float* o = outputs_[r];
        // With a block size of 64, a control output's o[0] is written 64 times.
        for (int i = 0; i < block; ++i) out[r][i] = audio_[r] ? o[i] : o[0];
    }
}

void Session::finish() {
    if (finished_) return;
    finished_ = true;
    // Every remaining command is sent whatever its block, including those due after the last
    // block.
    while (nextCommand_ < patch_.commands.size()) {
        const CommandDef& c = patch_.commands[nextCommand_++];
        engine_->command(c.unit, c.name, c.args);
    }
    engine_->destroy();
}

void interleave(const float* const* planar, size_t channels, int frames, float* out) {
    for (size_t c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) out[static_cast<size_t>(i) * channels + c] = planar[c][i];
}

}  // namespace render
