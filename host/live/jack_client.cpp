// The JACK client wrapper: opening with a readable reason, ports, callbacks,
// activation and connections.
#include "host/live/jack_client.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace live {
namespace {

// Guards lastError, which keepError, resetError and firstJackError share.
std::mutex messageMutex;
std::string lastError;

// The first message after a reset names the cause; later ones are fallout.
void keepError(const char* message) {
    // Keeps only the first message since the last resetError; null messages are ignored.
    std::lock_guard<std::mutex> lock(messageMutex);
    if (lastError.empty() && message) lastError = message;
}

// Called at the start of each operation, so the kept message belongs to that operation.
void resetError() {
    std::lock_guard<std::mutex> lock(messageMutex);
    lastError.clear();
}
// Informational messages are discarded.
void dropInfo(const char*) {}

// The status bits JACK returns from a failed open, in words.
std::string statusReason(jack_status_t s) {
    // Joins the text for each set bit with "; ". JackServerFailed plus JackServerError gives both
    // sentences in that order; a status with none of the listed bits falls back to its number.
    std::string why;
    auto add = [&](jack_status_t bit, const char* text) {
        if (!(s & bit)) return;
        if (!why.empty()) why += "; ";
        why += text;
    };
    add(JackServerFailed, "no JACK server is running or it cannot be reached");
    add(JackServerError, "the server reported an error");
    add(JackNameNotUnique, "the client name is taken");
    add(JackInitFailure, "the client could not be initialised");
    add(JackShmFailure, "shared memory could not be accessed");
    add(JackVersionError, "the server speaks another protocol version");
    add(JackInvalidOption, "invalid option");
    add(JackNoSuchClient, "no such client");
    add(JackLoadFailure, "the client could not be loaded");
    if (why.empty()) why = "failure (status 0x" + std::to_string(static_cast<int>(s)) + ")";
    return why;
}

}  // namespace

// Installs the handlers for the whole process; the constructor calls it before every open.
void captureJackMessages() {
    jack_set_error_function(keepError);
    jack_set_info_function(dropInfo);
}

std::string firstJackError() {
    std::lock_guard<std::mutex> lock(messageMutex);
    return lastError;
}

// For example, "osc:left" becomes "osc.left".
std::string portNameFor(const std::string& label) {
    std::string name = label;
    for (char& c : name)
        if (c == ':') c = '.';
    return name;
}

JackClient::JackClient(const std::string& name, const std::string& server) {
    captureJackMessages();
    resetError();
    jack_status_t status{};
    // JackNoStartServer makes the open fail rather than launch a server. JackServerName is added
    // only for a named server, and the name is then passed as the extra argument.
    int options = JackNoStartServer;
    if (!server.empty()) options |= JackServerName;
    client_ = server.empty() ? jack_client_open(name.c_str(), static_cast<jack_options_t>(options), &status)
                             : jack_client_open(name.c_str(), static_cast<jack_options_t>(options), &status,
                                                server.c_str());
    // The thrown reason combines the decoded status bits with the first libjack message from this
    // open, if there is one.
    if (!client_) {
        const std::string where = server.empty() ? "the default JACK server" : "JACK server \"" + server + "\"";
        std::string why = statusReason(status);
        const std::string detail = firstJackError();
        if (!detail.empty()) why += " (" + detail + ")";
        throw JackError("cannot open client \"" + name + "\" on " + where + ": " + why);
    }
}

JackClient::~JackClient() {
    // A client that failed to open has no handle. Otherwise the callback is stopped before the
    // handle is closed.
    if (!client_) return;
    deactivate();
    jack_client_close(client_);
}

std::string JackClient::name() const { return jack_get_client_name(client_); }
double JackClient::sampleRate() const { return static_cast<double>(jack_get_sample_rate(client_)); }
int JackClient::period() const { return static_cast<int>(jack_get_buffer_size(client_)); }

jack_port_t* JackClient::addPort(const std::string& shortName, bool input) {
    // Registers an audio port. On failure the error names the port and gives libjack's message.
    resetError();
    jack_port_t* p = jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!p) {
        const std::string detail = firstJackError();
        throw JackError("cannot register port \"" + shortName + "\"" + (detail.empty() ? "" : ": " + detail));
    }
    return p;
}

void JackClient::setCallbacks(const JackCallbacks& c) {
    if (c.threadInit) jack_set_thread_init_callback(client_, c.threadInit, c.arg);
    // Only a failure to set the process callback throws; the other callbacks are set without a
    // check.
    if (c.process && jack_set_process_callback(client_, c.process, c.arg) != 0)
        throw JackError("cannot set the process callback");
    if (c.xrun) jack_set_xrun_callback(client_, c.xrun, c.arg);
    if (c.shutdown) jack_on_info_shutdown(client_, c.shutdown, c.arg);
}

void JackClient::activate() {
    resetError();
    // active_ is set only after a successful activation, so otherwise deactivate has nothing to
    // stop.
    if (jack_activate(client_) != 0) {
        const std::string detail = firstJackError();
        throw JackError("cannot activate the client" + (detail.empty() ? std::string() : ": " + detail));
    }
    active_ = true;
}

void JackClient::deactivate() {
    // Clearing the flag first turns a second call, such as the destructor's, into a no-op.
    if (!active_) return;
    active_ = false;
    jack_deactivate(client_);
}

std::vector<std::string> JackClient::physicalPorts(bool playback) const {
    // Playback ports take our output: they are inputs from JACK's view.
    const unsigned long flags = JackPortIsPhysical | (playback ? JackPortIsInput : JackPortIsOutput);
    std::vector<std::string> names;
    // jack_get_ports returns a null-terminated array, or null when no port matches, and the array
    // is freed with jack_free.
    if (const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags)) {
        for (const char** p = ports; *p; ++p) names.emplace_back(*p);
        jack_free(ports);
    }
    return names;
}

bool JackClient::connect(const std::string& from, const std::string& to, std::string& why) {
    resetError();
    const int r = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means the ports are already connected, which counts as success.
    if (r == 0 || r == EEXIST) return true;
    why = firstJackError();
    // Without a libjack message, the numeric result is reported.
    if (why.empty()) why = "error " + std::to_string(r);
    return false;
}

std::string JackClient::fullName(const jack_port_t* port) { return jack_port_name(port); }

}  // namespace live
