#include "client/ClosingSessions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "async/ExitingThread.hpp"
#include "util/OpenSsl.hpp"

namespace quorvane {

namespace {

class Sessions {
public:
    void add(std::shared_ptr<ClosingSessions::Session> session) {
        std::lock_guard lock(mutex_);
        dropDone();
        sessions_.push_back(std::move(session));
    }

    /// Those of the clients made in this process.
    std::vector<std::shared_ptr<ClosingSessions::Session>> all() {
        std::lock_guard lock(mutex_);
        dropDone();
        return sessions_;
    }

    /// Whether every session of this process is done.
    bool noneLeft() {
        std::lock_guard lock(mutex_);
        dropDone();
        return sessions_.empty();
    }

private:
    /// Drops the sessions that are done, and in a forked child its parent's: they are not its own.
    void dropDone() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(sessions_, [now](const auto& session) {
            return !session->ofThisProcess() || session->done(now);
        });
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<ClosingSessions::Session>> sessions_;
};

/// Never destroyed: it is read by the exit handler.
Sessions& sessions() {
    static auto* sessions = new Sessions;
    return *sessions;
}

}  // namespace

ClosingSessions::Session::Session(std::shared_ptr<const OpenParts> parts, std::function<void()> close)
    : parts_(std::move(parts)), process_(getpid()), close_(std::move(close)) {}

std::chrono::steady_clock::time_point ClosingSessions::Session::close(std::chrono::steady_clock::time_point latest) {
    std::function<void()> closing;
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard lock(mutex_);
        if (!deadline_) {
            deadline_ = std::min(std::chrono::steady_clock::now() + closingTime, latest);
            closing = std::exchange(close_, nullptr);
        }
        deadline = *deadline_;
    }
    if (closing) closing();
    return deadline;
}

bool ClosingSessions::Session::done(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return deadline_ && (parts_->allClosed() || now >= *deadline_);
}

bool ClosingSessions::Session::ofThisProcess() const { return process_ == getpid(); }

std::shared_ptr<ClosingSessions::Session> ClosingSessions::add(std::shared_ptr<const OpenParts> parts,
                                                               std::function<void()> close) {
    // Registered once OpenSSL is initialised, after its own exit handler if it has one: so it runs
    // before that one.
    static const bool registered = (initializeOpenSsl(), std::atexit(closeAtExit) == 0);
    (void)registered;
    auto session = std::make_shared<Session>(std::move(parts), std::move(close));
    sessions().add(session);
    return session;
}

void ClosingSessions::closeAtExit() {
    // The work of the library's queues that the exit was called from never returns: their work
    // that closes the sessions must not wait for it.
    leaveQueuesOfExitingThread();
    const auto deadline = std::chrono::steady_clock::now() + closingTime;
    // Closes on every turn: a client that another thread makes meanwhile is closed too, by the
    // same deadline.
    for (;;) {
        for (const auto& session : sessions().all()) session->close(deadline);
        if (sessions().noneLeft()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quorvane
