// A private JACK server for a test: `jackd --no-realtime` on the dummy
// backend under a name no other test uses, started in the constructor, ready
// once a client can open on it, and stopped by its process id in the
// destructor (also when the test fails). The server dies with the test
// process if that is killed.
#pragma once

#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace jack_support {

class Server {
public:
    explicit Server(int period, int rate = 48000) {
        static int serial = 0;
        name_ = "ugen-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        log_ = "/tmp/" + name_ + ".log";
        start(period, rate);
        ready_ = waitUntilAnswering();
    }
    ~Server() {
        stop();
        std::remove(log_.c_str());
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False when jackd did not start or never answered; `log()` says why.
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::string text;
        if (FILE* f = std::fopen(log_.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }

    // Ends the server now (SIGTERM, then SIGKILL after two seconds).
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void start(int period, int rate) {
        const std::string p = std::to_string(period), r = std::to_string(rate);
        std::vector<std::string> args{"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", r, "-p", p};
        std::fflush(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (!std::freopen(log_.c_str(), "w", stdout) || !std::freopen(log_.c_str(), "a", stderr)) _exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("jackd", argv.data());
        _exit(127);
    }

    bool waitUntilAnswering() {
        if (pid_ <= 0) return false;
        jack_set_error_function([](const char*) {});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            jack_status_t status{};
            const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
            if (jack_client_t* c = jack_client_open("ugen-test-probe", options, &status, name_.c_str())) {
                jack_client_close(c);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string name_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace jack_support
