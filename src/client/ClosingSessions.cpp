#include "client/ClosingSessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/OpenSsl.hpp"

namespace quorvane {

namespace {

struct Closing {
    std::shared_ptr<const OpenParts> parts;
    std::chrono::steady_clock::time_point deadline;
};

class Sessions {
public:
    void add(Closing session) {
        std::lock_guard lock(mutex_);
        dropDone();
        closing_.push_back(std::move(session));
    }

    /// Whether every session noted has closed or is past its deadline.
    bool noneLeft() {
        std::lock_guard lock(mutex_);
        dropDone();
        return closing_.empty();
    }

private:
    void dropDone() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(closing_, [now](const Closing& session) {
            return session.parts->allClosed() || now >= session.deadline;
        });
    }

    std::mutex mutex_;
    std::vector<Closing> closing_;
};

/// Never destroyed: it is read by the exit handler.
Sessions& sessions() {
    static auto* sessions = new Sessions;
    return *sessions;
}

}  // namespace

void ClosingSessions::add(std::shared_ptr<const OpenParts> parts, std::chrono::steady_clock::time_point deadline) {
    // Registered once OpenSSL is initialised, after its own exit handler if it has one: so it runs
    // before that one.
    static const bool registered = (initializeOpenSsl(), std::atexit(waitAtExit) == 0);
    (void)registered;
    sessions().add({std::move(parts), deadline});
}

void ClosingSessions::waitAtExit() {
    while (!sessions().noneLeft()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace quorvane
