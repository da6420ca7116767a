#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "support/ChannelEndpoint.hpp"
#include "support/LoopbackPeerPair.hpp"

namespace quorvane::testing {

/// A fresh association loses a few frames in its first bulk transfer and needs time to reach its
/// full rate: every throughput benchmark moves this much first, unmeasured.
inline constexpr std::size_t warmUpBytes = 8 << 20;

/// The frames the chunk adapter cuts a message of `size` bytes into (size above one frame).
std::vector<std::vector<std::uint8_t>> framesOf(std::size_t size);

/// The bare channel of a loopback pair carrying the frames of one message one way, written behind
/// the gate (closes at >= 10485760 bytes buffered, opens again at <= 16384): the baseline of the
/// message layer's throughput. Warmed up on construction.
class BareChannel {
public:
    explicit BareChannel(std::size_t messageBytes);

    /// Sends the frames once; the seconds from the first write to the last arrival, and the
    /// message bytes carried (frames the channel gave up are not).
    std::pair<double, std::uint64_t> transfer();

private:
    const std::size_t messageBytes_;
    const std::vector<std::vector<std::uint8_t>> frames_;
    LoopbackPeerPair pair_;
    std::shared_ptr<ChannelEndpoint> sender_;
    std::shared_ptr<ChannelEndpoint> receiver_;
};

/// The kernel's count of UDP datagrams dropped for a full receive buffer, machine-wide.
std::uint64_t udpReceiveBufferErrors();

}  // namespace quorvane::testing
