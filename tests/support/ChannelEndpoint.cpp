/*
 * Implements the test observer: attach builds an endpoint and makes it the channel's observer, the
 * channel's callbacks record arrivals and states under one mutex, and send throttles writes behind
 * the buffered-amount gate. One condition variable serves every waiter: arrivals and state changes
 * wake the message waits, and drain reports wake a sender held by the gate. The gate has
 * hysteresis: it closes when the buffered amount reaches closeAt after a send and stays closed
 * until it drops to openAt or below.
 */
#include "support/ChannelEndpoint.hpp"

namespace quorvane::testing {

std::shared_ptr<ChannelEndpoint> ChannelEndpoint::attach(std::shared_ptr<DataChannel> channel, bool keepMessages,
                                                         Gate gate) {
    // The constructor is private, so make_shared cannot be used; the observer is set only after
    // the endpoint is fully built.
    std::shared_ptr<ChannelEndpoint> endpoint(new ChannelEndpoint(channel, keepMessages, gate));
    channel->setObserver(endpoint);
    return endpoint;
}

ChannelEndpoint::ChannelEndpoint(std::shared_ptr<DataChannel> channel, bool keepMessages, Gate gate)
    : channel_(std::move(channel)), keepMessages_(keepMessages), gate_(gate) {}

bool ChannelEndpoint::send(std::span<const std::uint8_t> data) {
    // While the gate is open, sends go straight through; only a send after a closing one waits.
    if (gateClosed_) {
        // Woken by each drain report; the short time-out covers a drain reported between our
        // reading of the amount and our waiting.
        while (channel_->bufferedAmount() > gate_.openAt) {
            std::unique_lock lock(mutex_);
            // Waiting at most 10 ms also re-reads the amount when a drain report arrives before
            // the wait begins.
            changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return drained_; });
            // The flag is cleared so the next wait depends on a fresh drain report.
            drained_ = false;
        }
        gateClosed_ = false;
    }
    bool sent = channel_->send(data, true);
    // With the default gate, a send that leaves 10485760 bytes or more buffered makes the next
    // send wait until 16384 or less remain.
    if (channel_->bufferedAmount() >= gate_.closeAt) gateClosed_ = true;
    return sent;
}

bool ChannelEndpoint::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The total counts every buffer since attach, including ones already taken.
    return changed_.wait_for(lock, timeout, [&] { return messageCount_ >= count; });
}

bool ChannelEndpoint::waitForMessagesOrQuiet(std::size_t count, std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    // Each arrival restarts the quiet period, so a slow but steady stream never times out.
    while (messageCount_ < count) {
        auto seen = messageCount_;
        if (!changed_.wait_for(lock, quiet, [&] { return messageCount_ != seen; })) return false;
    }
    return true;
}

std::size_t ChannelEndpoint::messageCount() {
    std::lock_guard lock(mutex_);
    return messageCount_;
}

std::uint64_t ChannelEndpoint::receivedBytes() {
    std::lock_guard lock(mutex_);
    return receivedBytes_;
}

std::chrono::steady_clock::time_point ChannelEndpoint::lastArrival() {
    std::lock_guard lock(mutex_);
    return lastArrival_;
}

std::vector<std::vector<std::uint8_t>> ChannelEndpoint::takeMessages() {
    std::lock_guard lock(mutex_);
    return std::move(messages_);
}

std::vector<DataChannelState> ChannelEndpoint::states() {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<DataChannelState> ChannelEndpoint::statesBeforeFirstMessage() {
    std::lock_guard lock(mutex_);
    return statesBeforeFirstMessage_;
}

void ChannelEndpoint::dataChannelDidChangeState(DataChannelState state) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
}

void ChannelEndpoint::dataChannelDidReceive(std::vector<std::uint8_t> data, bool) {
    std::lock_guard lock(mutex_);
    // Only the first arrival takes the snapshot, so later state changes do not alter it.
    if (messageCount_ == 0) statesBeforeFirstMessage_ = states_;
    ++messageCount_;
    receivedBytes_ += data.size();
    lastArrival_ = std::chrono::steady_clock::now();
    if (keepMessages_) messages_.push_back(std::move(data));
    changed_.notify_all();
}

void ChannelEndpoint::dataChannelDidChangeBufferedAmount(std::uint64_t) {
    // The amount is read before the lock is taken, and an amount above openAt clears drained_
    // again.
    bool drained = channel_->bufferedAmount() <= gate_.openAt;
    std::lock_guard lock(mutex_);
    drained_ = drained;
    if (drained) changed_.notify_all();
}

}  // namespace quorvane::testing
