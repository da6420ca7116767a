/*
 * Measures the baseline throughput of a bare loopback data channel: one message is cut into chunk
 * frames with MessageFrameWriter and sent one way through ChannelEndpoint's buffered-amount gate.
 * Construction sends about warmUpBytes of frames unmeasured, then transfer times each full send.
 * Received frames are counted, not kept. udpReceiveBufferErrors reads the kernel's machine-wide
 * UDP drop counter.
 */
#include "support/BareChannel.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "formats/MessageFrameWriter.hpp"
#include "transport/ChunkHelper.hpp"

namespace quorvane::testing {

using namespace std::chrono_literals;

std::vector<std::vector<std::uint8_t>> framesOf(std::size_t size) {
    const std::vector<std::uint8_t> piece(maxChunkBytes, 0x5a);
    // Rounds up, so a message one byte over a chunk needs two frames; the count is narrowed to 16
    // bits for the frame header.
    const auto count = static_cast<std::uint16_t>((size + maxChunkBytes - 1) / maxChunkBytes);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint16_t position = 0; position < count; ++position) {
        // Every frame is a full chunk except the last, which holds what remains.
        const std::size_t length = std::min(maxChunkBytes, size - std::size_t{position} * maxChunkBytes);
        frames.push_back(MessageFrameWriter::chunkedMessage(0, 1, position, count, {piece.data(), length}));
    }
    return frames;
}

BareChannel::BareChannel(std::size_t messageBytes)
    : messageBytes_(messageBytes),
      frames_(framesOf(messageBytes)),
      sender_(ChannelEndpoint::attach(pair_.offerChannel(), false, {10485760, 16384})),
      receiver_(ChannelEndpoint::attach(pair_.answerChannel(), false)) {
    // Warm-up sends warmUpBytes / maxChunkBytes frames, cycling through the message's frames when
    // it has fewer.
    for (std::size_t sent = 0; sent < warmUpBytes / maxChunkBytes; ++sent) sender_->send(frames_[sent % frames_.size()]);
    // Frames may be lost, so the wait also ends after 2 s without an arrival, and its result is
    // ignored.
    receiver_->waitForMessagesOrQuiet(warmUpBytes / maxChunkBytes, 2s);
}

std::pair<double, std::uint64_t> BareChannel::transfer() {
    const auto before = receiver_->messageCount();
    const auto start = std::chrono::steady_clock::now();
    // Time starts before the first write, and lost frames are tolerated by the quiet-based wait
    // below.
    for (const auto& frame : frames_) sender_->send(frame);
    receiver_->waitForMessagesOrQuiet(before + frames_.size(), 2s);
    const auto arrived = receiver_->messageCount() - before;
    // Every frame but the last carries a full chunk.
    return {std::chrono::duration<double>(receiver_->lastArrival() - start).count(),
            std::min<std::uint64_t>(arrived * maxChunkBytes, messageBytes_)};
}

std::uint64_t udpReceiveBufferErrors() {
    // /proc/net/snmp holds two "Udp:" lines, field names first and values second, matched here by
    // position.
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = values;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "RcvbufErrors") return std::stoull(values[i]);
        }
    }
    // Reached when the file cannot be read or has no RcvbufErrors field.
    return 0;
}

}  // namespace quorvane::testing
