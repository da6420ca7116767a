#pragma once

#include <chrono>
#include <memory>

namespace quorvane {

/// The sessions of released clients still closing in the background (a peer connection, an MQTT
/// client). OpenSSL cleans its state up as the process exits unless the library was the first to
/// initialise it (a host's own HTTPS library may have been), and a peer connection that is still
/// closing then reads certificates from what was freed. So the process's exit waits until the
/// sessions noted here have closed, for at most `exitWait`.
class ClosingSessions {
public:
    static constexpr std::chrono::seconds exitWait{5};

    /// Notes a released client's sessions, closed once `owner`, which every part of them holds
    /// until it is done, is gone. The first call makes the process's exit wait for them.
    static void add(std::weak_ptr<const void> owner);

private:
    static void waitAtExit();
};

}  // namespace quorvane
