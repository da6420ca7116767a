#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/OpenParts.hpp"

namespace quorvane {

/// The sessions of the process's clients, as its exit sees them. OpenSSL cleans its state up as
/// the process exits unless the library was the first to initialise it (a host's own HTTPS
/// library may have been), and a peer connection or an MQTT connection that is still open or
/// closing then reads certificates from what was freed. So the process's exit closes the session
/// of every client it has not closed yet (one the host still holds, in a global say, and one that
/// another thread makes while the exit waits), as a release does, and then waits until the open
/// parts of every client noted here have closed, each client's until closingTime after its closing
/// began at most, and all of them until closingTime after the exit began at most. What merely
/// holds a client, a report under way in the host's code for one, is not waited for.
///
/// The exit may be called from inside work of the library's queues (a host's logger or delegate
/// that exits): that work never returns, and the queues go on without it, so that the closing
/// that runs there too is not held up by it.
///
/// A process forked from the one that made the clients has copies of their sessions but none of
/// the threads that run them, and shares their connections with its parent: its exit neither
/// closes nor waits for them, and its parent's sessions go on.
class ClosingSessions {
public:
    /// How long a client's session is given from its closing (its release, or the exit when the
    /// host still holds it): the release's wait for the log uploads under way and the exit's wait
    /// for the open parts end by then. The exit closes every client not closed yet at once, and
    /// one made while it waits by the same deadline, so the exit too waits no longer than this.
    static constexpr std::chrono::seconds closingTime{5};

    /// One client's session, noted as the client is made.
    class Session {
    public:
        Session(std::shared_ptr<const OpenParts> parts, std::function<void()> close);

        /// Begins the closing unless it has begun: the first call runs `close`. Returns the
        /// closing's deadline, closingTime after the first call or `latest` if that comes first.
        std::chrono::steady_clock::time_point close(
            std::chrono::steady_clock::time_point latest = std::chrono::steady_clock::time_point::max());
        /// Whether the closing has begun and every open part has closed or the deadline passed.
        bool done(std::chrono::steady_clock::time_point now) const;
        /// Whether the client was made in this process, not in one it was forked from.
        bool ofThisProcess() const;

    private:
        const std::shared_ptr<const OpenParts> parts_;
        const pid_t process_;
        mutable std::mutex mutex_;
        std::function<void()> close_;
        std::optional<std::chrono::steady_clock::time_point> deadline_;
    };

    /// Notes a client's open `parts`; `close` closes its session (it must not wait for the main
    /// queue, where the exit may be called). The first call makes the process's exit wait.
    static std::shared_ptr<Session> add(std::shared_ptr<const OpenParts> parts, std::function<void()> close);

private:
    static void closeAtExit();
};

}  // namespace quorvane
