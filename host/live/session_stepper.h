// A patch's session as the live callback steps it.
#pragma once

#include "host/live/processor.h"
#include "host/render/session.h"

namespace live {

class SessionStepper : public BlockStepper {
public:
    explicit SessionStepper(render::Session& s) : session_(s) {}
    bool more() const override { return session_.blocksDone() < session_.blocks(); }
    void step(float* const* out) override { session_.runBlock(out); }

private:
    render::Session& session_;
};

}  // namespace live
