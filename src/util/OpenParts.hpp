#pragma once

#include <atomic>
#include <memory>

namespace quorvane {

/// The parts of a client's sessions that run OpenSSL in the background until they are closed: its
/// peer connections and MQTT connections. Each holds a token from here while it is open; nothing
/// else does, so that what merely holds the client (a report under way) is not counted.
class OpenParts : public std::enable_shared_from_this<OpenParts> {
public:
    /// A token that a part holds until it has closed.
    std::shared_ptr<const void> open();
    /// Whether every token handed out is gone.
    bool allClosed() const { return open_ == 0; }

private:
    struct Token;

    std::atomic<int> open_{0};
};

}  // namespace quorvane
