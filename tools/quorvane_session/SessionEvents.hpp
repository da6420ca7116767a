#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::session {

/// What has happened in the session so far, as the host saw it; the scripts wait on it. It keeps
/// counts and a few texts of bounded length, never more the more the peer sends.
class SessionEvents {
public:
    struct State {
        int connects = 0;
        int resets = 0;
        int disconnects = 0;
        std::optional<bool> disconnectExpected;  ///< set by the (last) disconnect report
        int chats = 0;                           ///< chat lines received
        std::string firstChat;                   ///< the first of them, shortened()
        int filesIntact = 0;
        int filesDamaged = 0;
        bool screenStarted = false;
        std::optional<std::string> screenFailure;
        int remoteTracks = 0;          ///< video tracks the peer added
        std::string trackCodecs;       ///< the last one's codec list, shortened()
        int responsesNotSent = 0;      ///< answers to the peer's queries the library could not send
        std::string responseFailure;   ///< why the last of them was not sent, shortened()
    };

    /// Applies `change` and wakes every waiter.
    void update(const std::function<void(State&)>& change);
    /// Waits until `condition` holds, at most `seconds`; returns whether it holds.
    bool waitFor(const std::function<bool(const State&)>& condition, double seconds) const;
    State snapshot() const;
    /// What `read` takes from the state, under the lock, without a copy of the rest.
    template <class Read>
    auto read(Read read) const {
        std::lock_guard lock(mutex_);
        return read(state_);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;
};

}  // namespace quorvane::session
