#pragma once

#include <chrono>
#include <memory>

#include "util/OpenParts.hpp"

namespace quorvane {

/// The sessions of released clients still closing in the background. OpenSSL cleans its state up
/// as the process exits unless the library was the first to initialise it (a host's own HTTPS
/// library may have been), and a peer connection or an MQTT connection that is still closing then
/// reads certificates from what was freed. So the process's exit waits until the open parts of
/// the clients noted here have closed, each client's until its deadline at most. What merely holds
/// a client, a report under way in the host's code for one, is not waited for.
class ClosingSessions {
public:
    /// How long a released client's session is given from its release: the release's wait for the
    /// log uploads under way and the exit's wait for the open parts end by then. A client is
    /// noted no later than the exit begins, so the exit too waits no longer than this.
    static constexpr std::chrono::seconds closingTime{5};

    /// Notes a released client's `parts`, waited for at the process's exit until `deadline`. The
    /// first call makes the process's exit wait.
    static void add(std::shared_ptr<const OpenParts> parts, std::chrono::steady_clock::time_point deadline);

private:
    static void waitAtExit();
};

}  // namespace quorvane
