/*
 * Checks the data channel that a loopback pair of peer connections opens on each side: its
 * settings, message delivery both ways, observer replacement, large batches behind the
 * buffered-amount gate, closing, and a channel that outlives its pair. Each fixture test builds a
 * fresh LoopbackPeerPair, whose channels the first test expects to be open at once.
 * ChannelEndpoint::attach makes itself each channel's observer and records states and buffers,
 * which the tests poll or wait on with deadlines. Because delivery is unordered, messages are
 * matched by their distinct sizes or by a 4-byte index at the start of each frame, never by
 * arrival order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/ChannelEndpoint.hpp"
#include "support/LoopbackPeerPair.hpp"
#include "support/Pattern.hpp"

namespace quorvane::rtc {
namespace {

using quorvane::testing::patternByte;
using quorvane::testing::patterned;
using quorvane::testing::ChannelEndpoint;
using quorvane::testing::LoopbackPeerPair;
using namespace std::chrono_literals;

constexpr std::size_t kFrameSize = 16 * 1024;
constexpr std::size_t kFrameHeader = 4;
// Each frame carries 16384 - 4 = 16380 payload bytes.
constexpr std::size_t kFramePayload = kFrameSize - kFrameHeader;

// Rounds up: 1 MiB = 1048576 bytes gives 64 full frames (1048320 bytes) plus one of 256, so 65; a
// size of 0 gives no frame.
std::size_t frameCount(std::uint64_t size) { return (size + kFramePayload - 1) / kFramePayload; }

/// Sends `size` patterned bytes as frames of a 4-byte index and up to kFramePayload bytes.
void sendBatch(ChannelEndpoint& endpoint, std::uint64_t size, std::uint8_t seed) {
    // One buffer is reused for every frame, and only the header plus this frame's length is handed
    // to send.
    std::vector<std::uint8_t> frame(kFrameSize);
    for (std::uint32_t index = 0; index < frameCount(size); ++index) {
        std::uint64_t begin = std::uint64_t{index} * kFramePayload;
        // Only the last frame is short: of a 64 MiB batch, frame 4097 begins at 67108860 and
        // carries 4 bytes.
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kFramePayload, size - begin));
        // The index goes in host byte order, and expectBatch reads it back the same way in the
        // same process.
        std::memcpy(frame.data(), &index, kFrameHeader);
        for (std::size_t i = 0; i < length; ++i) frame[kFrameHeader + i] = patternByte(begin + i, seed);
        // A failed ASSERT leaves only this helper, so the caller goes on and its waits then fail
        // on the missing frames.
        ASSERT_TRUE(endpoint.send({frame.data(), kFrameHeader + length})) << "frame " << index;
    }
}

/// Checks that every frame came, once (the channel is unordered), with the bytes sent at its index.
void expectBatch(std::vector<std::vector<std::uint8_t>> frames, std::uint64_t size, std::uint8_t seed) {
    // The count is checked first, so `seen` has one slot per expected index.
    ASSERT_EQ(frames.size(), frameCount(size));
    std::vector<bool> seen(frameCount(size));
    for (const auto& frame : frames) {
        ASSERT_GE(frame.size(), kFrameHeader);
        std::uint32_t index = 0;
        std::memcpy(&index, frame.data(), kFrameHeader);
        // An index past the batch would read outside `seen` and compute an offset past `size`.
        ASSERT_LT(index, seen.size());
        ASSERT_FALSE(seen[index]) << "frame " << index << " came twice";
        seen[index] = true;
        std::uint64_t begin = std::uint64_t{index} * kFramePayload;
        // The payload length must be the one sendBatch chose for that index, so a truncated or
        // padded frame fails here.
        ASSERT_EQ(frame.size() - kFrameHeader, std::min<std::uint64_t>(kFramePayload, size - begin));
        for (std::size_t i = kFrameHeader; i < frame.size(); ++i) {
            // Bytes are checked against their offset in the whole batch, so a frame carrying
            // another index's payload fails.
            ASSERT_EQ(frame[i], patternByte(begin + i - kFrameHeader, seed)) << "frame " << index;
        }
    }
}

class RtcDataChannelTest : public ::testing::Test {
protected:
    LoopbackPeerPair pair;
};

TEST_F(RtcDataChannelTest, OpensOnBothSidesUnorderedWithoutARetransmissionLimit) {
    // Both ends must report the same negotiated settings and an empty send buffer.
    for (const auto& channel : {pair.offerChannel(), pair.answerChannel()}) {
        EXPECT_EQ(channel->state(), DataChannelState::open);
        EXPECT_EQ(channel->label(), "quorvane");
        EXPECT_FALSE(channel->ordered());
        EXPECT_EQ(channel->maxRetransmits(), std::nullopt);
        EXPECT_EQ(channel->bufferedAmount(), 0u);
    }
    EXPECT_EQ(pair.offerConnection().signalingState(), SignalingState::stable);
    EXPECT_EQ(pair.answerConnection().signalingState(), SignalingState::stable);
}

TEST_F(RtcDataChannelTest, MessagesAroundTheChunkSizeCrossBothWaysIntact) {
    auto offer = ChannelEndpoint::attach(pair.offerChannel());
    auto answer = ChannelEndpoint::attach(pair.answerChannel());
    // The sizes differ from each other, which the sort below relies on, and include the empty
    // message.
    const std::vector<std::size_t> sizes = {0, 1, 15360, 15361};
    for (auto size : sizes) {
        auto data = patterned(size, 1);
        // Each side sends every size, so each side expects four buffers.
        ASSERT_TRUE(offer->send(data));
        ASSERT_TRUE(answer->send(data));
    }
    for (const auto& receiver : {offer, answer}) {
        ASSERT_TRUE(receiver->waitForMessages(sizes.size(), 20s));
        auto messages = receiver->takeMessages();
        // Unordered delivery: match by size, which differs for each message.
        std::sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
        ASSERT_EQ(messages.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(messages[i], patterned(sizes[i], 1));
    }
}

TEST_F(RtcDataChannelTest, MessagesSentBeforeTheObserverIsSetAreNotLostAndFollowTheOpening) {
    auto offer = ChannelEndpoint::attach(pair.offerChannel());
    // Both sends happen before the answer side has any observer, so the channel must hold them
    // until one is set.
    ASSERT_TRUE(offer->send(patterned(100, 7)));
    ASSERT_TRUE(offer->send(patterned(200, 7)));
    std::this_thread::sleep_for(200ms);  // let them arrive while the answer side has no observer

    auto answer = ChannelEndpoint::attach(pair.answerChannel());
    ASSERT_TRUE(answer->waitForMessages(2, 20s));
    EXPECT_EQ(answer->receivedBytes(), 300u);
    // statesBeforeFirstMessage is a copy of the states heard when the first buffer arrived, so
    // this proves the new observer heard open, and only open, before the held messages.
    EXPECT_EQ(answer->statesBeforeFirstMessage(), std::vector{DataChannelState::open});
}

TEST_F(RtcDataChannelTest, AnObserverOfAnOpenChannelHearsOpenOnce) {
    // Polls for the first state report, then waits a further 100 ms so that a duplicate report
    // would show up in the result.
    auto waitForStates = [](ChannelEndpoint& endpoint) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (endpoint.states().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);  // room for a second report, which must not come
        return endpoint.states();
    };
    auto first = ChannelEndpoint::attach(pair.answerChannel());
    EXPECT_EQ(waitForStates(*first), std::vector{DataChannelState::open});

    // A replacing observer learns it as well; the one it replaced hears nothing more.
    auto second = ChannelEndpoint::attach(pair.answerChannel());
    EXPECT_EQ(waitForStates(*second), std::vector{DataChannelState::open});
    // Attaching `second` replaced `first`, which must still hold just its one open report.
    EXPECT_EQ(first->states().size(), 1u);
}

TEST_F(RtcDataChannelTest, LargeBatchesCrossBothWaysIntactBehindTheBufferedAmountGate) {
    auto offer = ChannelEndpoint::attach(pair.offerChannel());
    auto answer = ChannelEndpoint::attach(pair.answerChannel());
    // 1 MiB takes 65 frames and 64 MiB takes 4098, enough to fill the channel past the gate's
    // 10485760-byte close point.
    for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{64} << 20}) {
        SCOPED_TRACE(size);
        // The counts only grow across iterations, while takeMessages empties the kept buffers, so
        // each wait targets the earlier count plus this batch.
        std::size_t offerBefore = offer->messageCount();
        std::size_t answerBefore = answer->messageCount();
        // Both directions send at once on separate threads, with different seeds (2 from answer, 3
        // from offer), so data that crossed sides would fail the pattern check.
        std::thread fromAnswer([&] { sendBatch(*answer, size, 2); });
        sendBatch(*offer, size, 3);
        fromAnswer.join();
        // The channel gives no frame up, however many it has to send again.
        EXPECT_TRUE(answer->waitForMessages(answerBefore + frameCount(size), 60s));
        EXPECT_TRUE(offer->waitForMessages(offerBefore + frameCount(size), 60s));
        // The answer side received the offer's batch, which used seed 3.
        expectBatch(answer->takeMessages(), size, 3);
        expectBatch(offer->takeMessages(), size, 2);
    }
}

TEST_F(RtcDataChannelTest, ClosingIsReportedOnBothSides) {
    auto offer = ChannelEndpoint::attach(pair.offerChannel());
    auto answer = ChannelEndpoint::attach(pair.answerChannel());
    // Only the offer side closes; the answer side must learn of it through the connection, so its
    // state is polled for up to 20 s.
    pair.offerChannel()->close();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pair.answerChannel()->state() != DataChannelState::closed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pair.offerChannel()->state(), DataChannelState::closed);
    EXPECT_EQ(pair.answerChannel()->state(), DataChannelState::closed);
    EXPECT_EQ(offer->states().back(), DataChannelState::closed);
    EXPECT_EQ(answer->states().back(), DataChannelState::closed);
    // A send on a closed channel is refused rather than queued.
    EXPECT_FALSE(pair.offerChannel()->send(patterned(10, 0), true));
}

TEST(RtcDataChannelLifecycle, PairsCanBeMadeAndTornDownRepeatedly) {
    // Five full build, exchange and destroy rounds show that a pair's teardown leaves nothing that
    // blocks the next pair.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        LoopbackPeerPair pair;
        auto offer = ChannelEndpoint::attach(pair.offerChannel());
        auto answer = ChannelEndpoint::attach(pair.answerChannel());
        ASSERT_TRUE(offer->send(patterned(1000, 5)));
        ASSERT_TRUE(answer->send(patterned(1000, 5)));
        ASSERT_TRUE(offer->waitForMessages(1, 20s));
        ASSERT_TRUE(answer->waitForMessages(1, 20s));
    }
}

TEST(RtcDataChannelLifecycle, AChannelOutlivingItsConnectionIsClosedAndHarmless) {
    std::shared_ptr<RtcDataChannel> channel;
    {
        LoopbackPeerPair pair;
        // The copied shared_ptr keeps the channel alive after the pair and its connection are
        // destroyed at the end of this block.
        channel = pair.offerChannel();
    }
    EXPECT_EQ(channel->state(), DataChannelState::closed);
    EXPECT_FALSE(channel->send(patterned(10, 0), true));
    // Closing an already closed channel must not fail or block.
    channel->close();
}

}  // namespace
}  // namespace quorvane::rtc
