// A JACK client as the live host uses it: opened on a named server (never
// starting one), ports registered and connected by name, callbacks set, and
// closed on destruction. Failures carry JACK's own reason.
#pragma once

#include <jack/jack.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace live {

// JACK could not be reached, or refused the client or a port.
struct JackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct JackCallbacks {
    JackProcessCallback process = nullptr;
    JackXRunCallback xrun = nullptr;
    JackInfoShutdownCallback shutdown = nullptr;
    JackThreadInitCallback threadInit = nullptr;
    void* arg = nullptr;
};

class JackClient {
public:
    // Opens a client named `name` on `server` (the default server when
    // empty). Throws JackError naming the server and JACK's reason.
    JackClient(const std::string& name, const std::string& server);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    jack_client_t* raw() const { return client_; }
    std::string name() const;  // as JACK made it
    double sampleRate() const;
    int period() const;  // frames per process callback

    jack_port_t* addPort(const std::string& shortName, bool input);
    void setCallbacks(const JackCallbacks& callbacks);
    void activate();
    // Stops the process callback; returns once it can no longer run.
    void deactivate();

    // The hardware ports of the server: capture (sources) or playback.
    std::vector<std::string> physicalPorts(bool playback) const;
    // Connects two ports by full name; false with JACK's reason otherwise.
    bool connect(const std::string& from, const std::string& to, std::string& why);
    static std::string fullName(const jack_port_t* port);

private:
    jack_client_t* client_ = nullptr;
    bool active_ = false;
};

// Routes libjack's own messages away from the terminal; the first error of
// the latest operation is kept for the message that reports its failure.
void captureJackMessages();
std::string firstJackError();

// A port name made from a record label (a JACK port name cannot hold ':').
std::string portNameFor(const std::string& label);

}  // namespace live
