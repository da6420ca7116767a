/*
 * Tests the chunk adapter's wire protocol by driving the far end of an in-memory data channel by
 * hand and checking the frames that end receives. Each test calls start(), which builds an
 * adapter, a recording delegate and a channel pair, then attaches the raw peer to the remote end.
 * The tests feed frames through fromPeer() or remote->send() and move the test clock with
 * advance(). They then read what the peer recorded and what the delegate heard. The behaviours
 * covered are resend and retry limits, acknowledgement queuing at the send gate, reassembly
 * admission, id reuse and retirement, memory use for large messages, and the heartbeat timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "formats/MessageFrameWriter.hpp"
#include "quorvane/Errors.hpp"
#include "support/ResidentMemory.hpp"
#include "support/WebRtcFailure.hpp"
#include "transport/Chunker.hpp"
#include "transport/WebRtcChunkAdapterTesting.hpp"

using namespace quorvane;
using quorvane::testing::webRtcFailure;
using namespace quorvane::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

/// One adapter whose channel's far end is driven by hand.
class AdapterProtocolTest : public AdapterTest {
protected:
    // The order matters: the delegate has to exist before the channel is attached, and the peer
    // observer is set on the remote end before local->open(), so the peer records every frame from
    // the first one.
    void start(WebRtcChunkAdapter::Settings settings = {}) {
        adapter = makeAdapter(settings);
        hears = makeDelegate(adapter);
        std::tie(local, remote) = makePair();
        remote->setObserver(peer);
        adapter->set(local);
        local->open();
        settle();
    }

    // The frame is sent as binary and the send is required to succeed. settle() then lets the
    // adapter process it, so the caller can check the reaction right away.
    void fromPeer(const Bytes& frame) {
        ASSERT_TRUE(remote->send(frame, true));
        settle();
    }

    /// Frames of the adapter's messages that the peer received.
    std::size_t messageFrames() const {
        // Counts data frames of both kinds. Resends and chunked transfers therefore show up in a
        // single number, whatever the message size.
        return peer->frames(MessagePayload::SingleMessageData).size() +
               peer->frames(MessagePayload::ChunkedMessageData).size();
    }

    std::shared_ptr<WebRtcChunkAdapter> adapter;
    std::shared_ptr<RecordingAdapterDelegate> hears;
    InMemoryDataChannel::Pointer local, remote;
    // Created with the fixture, so start() can attach it. A test that calls start() more than once
    // must replace it first, or the frames of earlier rounds would still be counted.
    std::shared_ptr<RawPeer> peer = std::make_shared<RawPeer>();
};

/// Notes the size of each delivered message, without keeping it.
class SizeDelegate : public RecordingAdapterDelegate {
public:
    // Only the length is kept, so the delegate never holds a delivered 64 MiB message. The
    // resident-memory checks then measure the adapter alone. The field is atomic because the test
    // body reads it.
    void dataChannelDidReceive(std::vector<std::uint8_t> data, std::uint16_t) override { delivered = data.size(); }
    std::atomic<std::size_t> delivered{0};
};

}  // namespace

TEST_F(AdapterProtocolTest, EachSideHoldsALargeMessageOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory for a while";
#endif
    // 64 << 20 = 67,108,864 bytes, so size / 4 is a 16 MiB margin.
    constexpr std::size_t size = 64 << 20;
    start();
    auto sizes = std::make_shared<SizeDelegate>();
    adapter->setDelegate(sizes);

    // With the gate shut, nothing is written to the channel. The measurement after settle()
    // therefore covers the queued message and any frames built ahead of time.
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    auto message = pattern(size, 1);
    auto before = ResidentMemory::read();
    adapter->sendData(std::move(message), 1);
    settle();
    // If all frames were built up front, resident memory would grow by about the message size.
    // That is well past the 16 MiB margin.
    EXPECT_LT(ResidentMemory::read().now, before.now + size / 4) << "frames are made as they are written";

    // Builds the peer's frames for a second message of the same size, which the remote end then
    // sends to the adapter.
    const Chunker incoming(pattern(size, 2), 7, 1);
    // The peak is reset so that the later peak reading covers only the reassembly of the incoming
    // message.
    ResidentMemory::resetPeak();
    before = ResidentMemory::read();
    for (std::uint16_t position = 0; position < incoming.chunkCount(); ++position) {
        ASSERT_TRUE(remote->send(incoming.frame(position), true));
        // Settling every 64 frames lets the adapter consume frames as they arrive, instead of
        // having the whole transfer pile up in the channel first.
        if (position % 64 == 0) settle();
    }
    settle();
    ASSERT_EQ(sizes->delivered, size);
    // The bound allows one full copy of the message plus 16 MiB. A second copy, for example a
    // buffer per chunk and then a joined one, would exceed it.
    EXPECT_LT(ResidentMemory::read().peak, before.now + size + size / 4)
        << "each chunk is written once into the message handed over";
}

// Ids 0, 1 and 2 are sent, and only 1 and 2 are acknowledged. Id 0 is resent at 95 s, then after
// two more 35 s steps (130 s and 165 s), which makes three resends. The step to 200 s adds no
// frame and reports the failure once.
TEST_F(AdapterProtocolTest, UnacknowledgedShortMessageIsResentThreeTimesThenReportedOnce) {
    start();
    adapter->sendData(pattern(100, 1), 3);
    adapter->sendData(pattern(100, 2), 3);
    adapter->sendData(pattern(100, 3), 3);
    settle();
    const auto first = peer->frames(MessagePayload::SingleMessageData);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].id, 0);
    EXPECT_EQ(first[1].id, 1);
    EXPECT_EQ(first[2].id, 2);
    // These acknowledgements leave id 0 as the only message still waiting, so every later message
    // frame must be a resend of it.
    fromPeer(MessageFrameWriter::messageAck(1, 3));
    fromPeer(MessageFrameWriter::messageAck(2, 3));

    advance(89);
    EXPECT_EQ(messageFrames(), 3u) << "nothing is resent before 90 s";
    advance(6);
    EXPECT_EQ(messageFrames(), 4u);
    EXPECT_EQ(logged("Single chunk message with id 0 timed out. Resending message").size(), 1u);
    // The second and third resends: the count goes from 3 + 2 = 5 to 3 + 3 = 6.
    for (std::size_t resends = 2; resends <= 3; ++resends) {
        advance(35);
        EXPECT_EQ(messageFrames(), 3 + resends);
    }
    EXPECT_TRUE(hears->failedToSend.empty());
    advance(35);
    EXPECT_EQ(messageFrames(), 6u) << "sent four times in all";
    EXPECT_EQ(logged("Single chunk message with id 0 timed out. Resending message").size(), 3u);
    EXPECT_EQ(logged("Single chunk message with id 0 timed out. Hit max retry limit, message will be dropped").size(), 1u);
    ASSERT_EQ(hears->failedToSend.size(), 1u);
    EXPECT_EQ(hears->failedToSend[0].id, 0);
    EXPECT_TRUE(hears->failedToSend[0].data == pattern(100, 1));

    // The three original sends used ids 0 to 2. If resends took new ids, this message would get a
    // higher id than 3.
    auto next = adapter->sendData(pattern(5, 9), 3);
    settle();
    EXPECT_EQ(peer->frames(MessagePayload::SingleMessageData).back().id, 3) << "a resend does not advance the counter";
}

TEST_F(AdapterProtocolTest, AResentShortMessageGoesAheadOfTheFramesOfQueuedMessages) {
    start();
    adapter->sendData(pattern(100, 1), 3);
    settle();
    // The short message has already been written. The 76,800-byte message (five 15,360-byte
    // chunks) now waits behind the closed gate.
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    adapter->sendData(pattern(5 * 15360, 2), 3);
    advance(95);  // the short one times out while the transfer waits
    local->holdBufferedAmount(0);
    settle();
    const auto frames = peer->frames();
    // 1 original short frame + 5 chunks + 1 resend = 7 frames.
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[2].payload, MessagePayload::SingleMessageData) << "right behind the frame that was at the gate";
}

// Acknowledgements pile up behind a closed gate. Those for resendable single messages may be
// dropped oldest first, while acknowledgements of whole transfers and retry requests must survive.
// Duplicate copies of one id must collapse into one waiting acknowledgement.
TEST_F(AdapterProtocolTest, WaitingAcknowledgementsAreOnePerIdAndBoundedAndRetryRequestsAndTransfersAreKept) {
    start();
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);  // the peer does not read
    fromPeer(MessageFrameWriter::singleMessage(4000, 1, pattern(5, 1)));  // its acknowledgement waits at the gate
    // Both chunks of message 8 arrive, so it is complete and acknowledged. Message 9 gets only
    // chunk 0 of 2, which later produces the retry request.
    fromPeer(MessageFrameWriter::chunkedMessage(8, 4, 0, 2, Bytes(100, 5)));  // a whole transfer: the oldest
    fromPeer(MessageFrameWriter::chunkedMessage(8, 4, 1, 2, Bytes(100, 6)));  // acknowledgement waiting
    fromPeer(MessageFrameWriter::chunkedMessage(9, 4, 0, 2, Bytes(100, 7)));
    advance(20);  // a retry request waits behind it
    // 200 more distinct ids than the waiting-frame bound, so at least 200 acknowledgements must be
    // dropped.
    const std::uint16_t flood = SendQueue::maxWaitingControlFrames + 200;
    for (std::uint16_t id = 100; id < 100 + flood; ++id) {
        ASSERT_TRUE(remote->send(MessageFrameWriter::singleMessage(id, 1, pattern(5, 3)), true));
    }
    // 300 copies of id 5 with the same bytes. They must yield one delivery and one waiting
    // acknowledgement.
    for (int copy = 0; copy < 300; ++copy) {
        ASSERT_TRUE(remote->send(MessageFrameWriter::singleMessage(5, 1, pattern(5, 2)), true));
    }
    settle();
    local->holdBufferedAmount(0);
    settle();
    std::map<std::uint16_t, int> acks;
    for (const auto& frame : peer->frames(MessagePayload::MessageAck)) ++acks[frame.id];
    EXPECT_EQ(acks[5], 1);
    // The bound plus one leaves room for the retry request that also waits among the control
    // frames.
    EXPECT_LE(peer->frames(MessagePayload::MessageAck).size(), SendQueue::maxWaitingControlFrames + 1);
    EXPECT_EQ(acks.count(100), 0u) << "the oldest are dropped";
    EXPECT_EQ(acks.count(100 + flood - 1), 1u);
    EXPECT_EQ(acks.count(4000), 1u);
    EXPECT_EQ(acks.count(8), 1u) << "a transfer is never sent again, so its acknowledgement is never dropped";
    EXPECT_EQ(peer->frames(MessagePayload::ChunkedMessageRetry).size(), 1u);
    EXPECT_EQ(logged("control frames wait to be written: dropping the oldest acknowledgements").size(), 1u);
    // Deliveries are 4000, 8 and 5 (once despite its copies) plus every flooded id. Dropping an
    // acknowledgement never drops the delivery.
    EXPECT_EQ(hears->delivered.size(), 3u + flood);
}

TEST_F(AdapterProtocolTest, AnAcknowledgedResendIsNeitherSentAgainNorReported) {
    start();
    adapter->sendData(pattern(10, 1), 3);
    // At 95 s the message has been resent once, so two frames exist before the acknowledgement
    // arrives.
    advance(95);
    ASSERT_EQ(messageFrames(), 2u);
    fromPeer(MessageFrameWriter::messageAck(0, 3));
    // Far past every resend and the give-up point. Nothing more may happen once id 0 is
    // acknowledged.
    advance(200, 5);
    EXPECT_EQ(messageFrames(), 2u);
    EXPECT_TRUE(hears->failedToSend.empty());
}

TEST_F(AdapterProtocolTest, LargeMessageIsNeverResentAndReportedOnceWhenTimedOutOrGivenUpByThePeer) {
    start();
    // 40,000 bytes makes 3 chunks (15,360 + 15,360 + 9,280), so two messages give 6 frames.
    adapter->sendData(pattern(40000, 1), 3);  // the peer gives it up
    adapter->sendData(pattern(40000, 2), 3);  // the peer never answers
    settle();
    ASSERT_EQ(messageFrames(), 6u);

    advance(10);
    // The peer's failure report ends id 0 at once. The same log line as a time-out is used.
    fromPeer(MessageFrameWriter::messageFailed(0, 3));
    ASSERT_EQ(hears->failedToSend.size(), 1u) << "at once";
    EXPECT_EQ(hears->failedToSend[0].id, 0);
    EXPECT_TRUE(hears->failedToSend[0].data == pattern(40000, 1));
    EXPECT_EQ(logged("Failed to send large message with id 0, timed out").size(), 1u);

    // 10 + 79 = 89 s, still inside the window of id 1.
    advance(79);
    EXPECT_EQ(hears->failedToSend.size(), 1u);
    advance(6);  // its time-out and the sweep after it
    ASSERT_EQ(hears->failedToSend.size(), 2u);
    EXPECT_EQ(hears->failedToSend[1].id, 1);
    EXPECT_EQ(logged("Failed to send large message with id 1, timed out").size(), 1u);

    // Large messages are never resent on time-out, and each is reported only once.
    advance(300, 5);
    EXPECT_EQ(messageFrames(), 6u) << "no frame of either is sent again";
    EXPECT_EQ(hears->failedToSend.size(), 2u);
}

TEST_F(AdapterProtocolTest, TimeoutRunsFromTheMomentTheChannelPassedTheMessageOn) {
    start();
    // The message waits in the adapter's queue for the first 200 s, then in the channel's buffer
    // for another 200 s. Neither period may count toward the 90 s timeout.
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);  // the gate holds it back
    adapter->sendData(pattern(10, 1), 3);
    advance(200, 5);
    local->holdTransmission(true);  // then the slow link keeps it in the channel's buffer
    local->holdBufferedAmount(0);
    settle();
    advance(200, 5);
    EXPECT_EQ(messageFrames(), 0u);
    EXPECT_TRUE(logged("timed out").empty()) << "a message waiting in the queue or the channel does not time out";

    local->holdTransmission(false);
    settle();
    // Only 85 s have passed since the channel passed the frame on, so no timeout is logged yet.
    advance(85, 5);
    EXPECT_EQ(messageFrames(), 1u);
    EXPECT_TRUE(logged("timed out").empty());
    // 95 s after hand-off, past the limit, so the first resend is logged.
    advance(10);
    EXPECT_EQ(logged("Single chunk message with id 0 timed out. Resending message").size(), 1u);
}

TEST_F(AdapterProtocolTest, MissingChunkIsAskedForFourTimesThenTheMessageIsGivenUp) {
    start();
    const Bytes piece(100, 7);
    // Message 9 has three chunks. Positions 0 and 2 arrive and position 1 is lost.
    fromPeer(MessageFrameWriter::chunkedMessage(9, 4, 0, 3, piece));
    fromPeer(MessageFrameWriter::chunkedMessage(9, 4, 2, 3, piece));
    ASSERT_EQ(hears->progress.size(), 2u);
    EXPECT_EQ(hears->progress[1].received, 2);

    // No retry request at 14 s; by 20 s one asks for position 1 only.
    advance(14);
    EXPECT_TRUE(peer->frames(MessagePayload::ChunkedMessageRetry).empty());
    advance(6);
    auto retries = peer->frames(MessagePayload::ChunkedMessageRetry);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].id, 9);
    EXPECT_EQ(retries[0].positions, std::vector<std::uint16_t>{1});

    // By 120 s in total, four requests have been made with no answer. The receiver then sends
    // MessageFailed to the peer, reports id 9 to the delegate, and delivers nothing.
    advance(100);
    EXPECT_EQ(peer->frames(MessagePayload::ChunkedMessageRetry).size(), 4u);
    ASSERT_EQ(peer->frames(MessagePayload::MessageFailed).size(), 1u);
    EXPECT_EQ(peer->frames(MessagePayload::MessageFailed)[0].id, 9);
    EXPECT_EQ(hears->failedToReceive, std::vector<std::uint16_t>{9});
    EXPECT_TRUE(hears->delivered.empty());
}

TEST_F(AdapterProtocolTest, ChunkArrivingAfterARetryRequestCompletesTheMessage) {
    start();
    // 30,725 bytes: chunks 0 and 1 are full, and chunk 2 holds the last 5 bytes.
    const Bytes message = pattern(2 * 15360 + 5, 1);
    const std::span<const std::uint8_t> bytes(message);
    auto chunk = [&](std::uint16_t position) {
        return MessageFrameWriter::chunkedMessage(9, 4, position, 3,
                                                  bytes.subspan(position * 15360u, position < 2 ? 15360u : 5u));
    };
    fromPeer(chunk(2));
    fromPeer(chunk(0));
    advance(20);
    ASSERT_EQ(peer->frames(MessagePayload::ChunkedMessageRetry).size(), 1u);
    fromPeer(chunk(1));
    ASSERT_EQ(hears->delivered.size(), 1u);
    EXPECT_TRUE(hears->delivered[0].data == message);
    EXPECT_EQ(peer->frames(MessagePayload::MessageAck).size(), 1u);

    // A late copy of a frame (the answer to a crossed retry request) is dropped: no new
    // assembler, no acknowledgement.
    fromPeer(chunk(1));
    // 120 s is long enough for four retries and a give-up, as in the previous test. The checks
    // below would see either if the late copy had opened a new assembly.
    advance(120);
    EXPECT_TRUE(hears->failedToReceive.empty());
    EXPECT_EQ(hears->delivered.size(), 1u);
    EXPECT_EQ(peer->frames(MessagePayload::ChunkedMessageRetry).size(), 1u);
    EXPECT_EQ(peer->frames(MessagePayload::MessageAck).size(), 1u);
}

// Partial progress of message 9 must be reported before message 10 is delivered, so a delegate can
// hold answers for messages it knows are still arriving.
TEST_F(AdapterProtocolTest, AMessageMissingAFrameIsReportedOpenBeforeAnythingThatArrivesAfterItIsDelivered) {
    // The session client holds an answer back on the messages it has heard begin to arrive.
    struct Order : RecordingAdapterDelegate {
        void dataChannelDidReceive(std::vector<std::uint8_t>, std::uint16_t id) override {
            locked([&] { heard.push_back("delivered " + std::to_string(id)); });
        }
        void dataChannelWillReceiveMessage(std::uint16_t id, std::uint16_t, std::uint16_t received,
                                           std::uint16_t) override {
            locked([&] { heard.push_back(std::to_string(id) + " has " + std::to_string(received)); });
        }
        std::vector<std::string> heard;
    };
    start();
    auto order = std::make_shared<Order>();
    adapter->setDelegate(order);
    const Bytes piece(100, 7);
    // Frame 1 of message 9 is lost; message 10 has one frame, message 11 two.
    for (const auto& frame :
         {MessageFrameWriter::chunkedMessage(9, 4, 0, 3, piece), MessageFrameWriter::singleMessage(10, 4, piece),
          MessageFrameWriter::chunkedMessage(11, 4, 0, 2, piece), MessageFrameWriter::chunkedMessage(11, 4, 1, 2, piece)}) {
        ASSERT_TRUE(remote->send(frame, true));
    }
    settle();
    // Message 9 never completes, so it only reports "has 1". Message 11 reports each frame before
    // its delivery.
    const std::vector<std::string> heard{"9 has 1", "delivered 10", "11 has 1", "11 has 2", "delivered 11"};
    EXPECT_EQ(order->heard, heard);
}

TEST_F(AdapterProtocolTest, ANewMessageUnderAFinishedIdIsCollectedEvenWhenAFrameEqualsTheOldOne) {
    start();
    const Bytes old = pattern(3 * 15360, 1);
    Bytes next = old;
    // Flipping every bit of the last byte changes chunk 2 only. Chunks 0 and 1 stay identical to
    // the old message's.
    next.back() ^= 0xff;  // the new message differs in its last chunk only
    auto chunk = [](const Bytes& message, std::uint16_t position) {
        return MessageFrameWriter::chunkedMessage(9, 4, position, 3,
                                                  std::span<const std::uint8_t>(message).subspan(position * 15360u, 15360));
    };
    for (std::uint16_t position = 0; position < 3; ++position) fromPeer(chunk(old, position));
    ASSERT_EQ(hears->delivered.size(), 1u);

    // The bytes equal chunk 0 of the finished message 9, so the frame is dropped as a late copy
    // and no assembly starts.
    fromPeer(chunk(next, 0));  // equal to the old frame: taken for a late copy
    EXPECT_EQ(peer->frames(MessagePayload::MessageAck).size(), 1u) << "the new message is not acknowledged";
    // Chunk 2 differs from the old one, so it proves a new message and opens an assembly. The
    // retry then asks for position 0, the frame dropped earlier.
    fromPeer(chunk(next, 2));  // not a frame of the old message: a new one
    fromPeer(chunk(next, 1));
    advance(20);
    const auto retries = peer->frames(MessagePayload::ChunkedMessageRetry);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].positions, std::vector<std::uint16_t>{0});
    fromPeer(chunk(next, 0));
    ASSERT_EQ(hears->delivered.size(), 2u);
    EXPECT_TRUE(hears->delivered[1].data == next);
    EXPECT_EQ(peer->frames(MessagePayload::MessageAck).size(), 2u);
}

TEST_F(AdapterProtocolTest, AFrameOfAnotherMessageUnderAnOpenIdNeverJoinsIt) {
    // Cuts a message into 15,360-byte chunk frames under id 9 with the given chunk count.
    auto frames = [](const Bytes& message, std::uint16_t count) {
        std::vector<Bytes> cut;
        for (std::uint16_t position = 0; position < count; ++position) {
            cut.push_back(MessageFrameWriter::chunkedMessage(
                9, 4, position, count, std::span<const std::uint8_t>(message).subspan(position * 15360u, 15360)));
        }
        return cut;
    };
    const Bytes old = pattern(3 * 15360, 1);
    struct Case {
        const char* name;
        Bytes next;
        std::uint16_t count;
        bool oldGivenUp;
    };
    // A different chunk count or different bytes at an already received position means a new
    // message, and the open one is given up. The old message's own frames simply finish it.
    const Case cases[] = {
        {"another chunk count", pattern(4 * 15360, 2), 4, true},
        {"other bytes at a position received", pattern(3 * 15360, 3), 3, true},
        {"the old message's own frames", old, 3, false},
    };
    for (const auto& [name, next, count, oldGivenUp] : cases) {
        SCOPED_TRACE(name);
        // A fresh peer for each case, so frame counts do not carry over between rounds.
        peer = std::make_shared<RawPeer>();
        start();
        const auto oldFrames = frames(old, 3);
        fromPeer(oldFrames[0]);
        // Message 9 is left open with chunks 0 and 1 of 3.
        fromPeer(oldFrames[1]);  // the rest of it was cut off: its sender gave it up
        for (const auto& frame : frames(next, count)) fromPeer(frame);
        ASSERT_EQ(hears->delivered.size(), 1u);
        EXPECT_TRUE(hears->delivered[0].data == next) << "delivered whole and as sent";
        EXPECT_EQ(hears->failedToReceive, oldGivenUp ? std::vector<std::uint16_t>{9} : std::vector<std::uint16_t>{});
        EXPECT_EQ(peer->frames(MessagePayload::MessageAck).size(), 1u);
        // A MessageFailed for id 9 would reach the peer while the new message under the same id is
        // live.
        EXPECT_TRUE(peer->frames(MessagePayload::MessageFailed).empty()) << "it would fail the new message";
    }
}

TEST_F(AdapterProtocolTest, AGivenUpLargeMessagesIdComesRoundOnlyOnceThePeersRecordsOfItHaveExpired) {
    start();
    // Two full chunks make this a large message. The peer's failure report retires id 0 instead of
    // freeing it.
    adapter->sendData(pattern(2 * 15360, 1), 1);  // id 0
    settle();
    fromPeer(MessageFrameWriter::messageFailed(0, 1));
    ASSERT_EQ(hears->failedToSend.size(), 1u);

    // A closed channel stands the time still, and the next one starts it again whole.
    adapter->closeDataChannel();
    // The adapter has no channel, so this advance must not count toward the retirement of id 0.
    advance(1000, 10);
    std::tie(local, remote) = makePair();
    remote->setObserver(peer);
    adapter->set(local);
    local->open();
    settle();

    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);  // nothing is acknowledged
    // Ids 1 to 65,535 are taken by 65,535 unacknowledged messages. The byte value wraps and only
    // varies the content.
    for (int i = 1; i < 65536; ++i) adapter->sendData({static_cast<std::uint8_t>(i)}, 1);
    auto refused = adapter->sendData({1}, 1);
    settle();
    // Every one of the 65,536 ids is now taken or retired, so the send fails at once instead of
    // waiting.
    ASSERT_FALSE(refused.isPending()) << "id 0 is retired";
    EXPECT_EQ(webRtcFailure(refused), WebRTCError::Kind::failedToSendData);

    // Waiting the retirement plus one sweep interval on the new channel frees id 0.
    advance(RetiredMessageId::retirement + ChunkCache<RetiredMessageId>::sweepInterval, 10);
    adapter->sendData({42}, 1);
    local->holdBufferedAmount(0);
    // 65,535 queued messages + the one sent to id 0 = 65,536 single frames.
    settleUntil([&] { return peer->frames(MessagePayload::SingleMessageData).size() == 65536; });
    const auto last = peer->frames(MessagePayload::SingleMessageData).back();
    EXPECT_EQ(last.id, 0);
    EXPECT_EQ(last.data, Bytes{42});
}

TEST_F(AdapterProtocolTest, RepeatedSingleMessageIsAcknowledgedButDeliveredOnce) {
    start();
    const Bytes message = pattern(20, 1);
    fromPeer(MessageFrameWriter::singleMessage(5, 6, message));
    advance(10);
    fromPeer(MessageFrameWriter::singleMessage(5, 6, message));
    // The repeat arrives 160 s after the first copy and must still be recognised as the same
    // message.
    advance(150, 5);  // a resend late in the sender's window is still a repeat
    fromPeer(MessageFrameWriter::singleMessage(5, 6, message));
    EXPECT_EQ(hears->delivered.size(), 1u);
    auto acks = peer->frames(MessagePayload::MessageAck);
    // Every copy is acknowledged, so the sender stops resending even though the delivery is not
    // repeated.
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[1].id, 5);
    EXPECT_EQ(acks[1].category, 6);

    // Same id and category with different bytes counts as a new message.
    fromPeer(MessageFrameWriter::singleMessage(5, 6, pattern(20, 2)));
    EXPECT_EQ(hears->delivered.size(), 2u) << "a new message that reuses the id is delivered";
}

TEST_F(AdapterProtocolTest, MalformedAndControlFramesAreHandledQuietly) {
    start();
    // A three-byte frame and 64 bytes of 0xff cannot be parsed. Each is logged and dropped.
    fromPeer(Bytes{1, 2, 3});
    fromPeer(Bytes(64, 0xff));
    EXPECT_EQ(logged("not a well-formed frame").size(), 2u);
    fromPeer(MessageFrameWriter::heartbeat());
    // An acknowledgement for an id that was never sent is ignored silently. Neither it nor the
    // heartbeat produces a reply.
    fromPeer(MessageFrameWriter::messageAck(77, 1));
    EXPECT_TRUE(peer->frames().empty()) << "nothing is sent in reply";
    fromPeer(MessageFrameWriter::chunkedMessageRetry(77, 1, std::vector<std::uint16_t>{0}));
    EXPECT_EQ(logged("Received retry request for a message that doesn't exist").size(), 1u);
    fromPeer(MessageFrameWriter::messageFailed(77, 1));
    EXPECT_EQ(logged("Peer failed to receive message 77").size(), 1u);
    // An empty single message is still delivered, as zero bytes.
    fromPeer(MessageFrameWriter::singleMessage(3, 1, {}));
    ASSERT_EQ(hears->delivered.size(), 1u);
    EXPECT_TRUE(hears->delivered[0].data.empty());
    EXPECT_TRUE(hears->failedToSend.empty());
}

TEST_F(AdapterProtocolTest, AcknowledgementWithoutItsTableCompletesTheMessage) {
    start();
    adapter->sendData(pattern(10, 1), 3);
    settle();
    // The acknowledgement's kind without its (empty) table, as a peer may send it.
    flatbuffers::FlatBufferBuilder builder;
    const auto chunk = builder.StartTable();
    builder.AddElement<std::uint8_t>(MessageChunk::VT_PAYLOAD_TYPE, static_cast<std::uint8_t>(MessagePayload::MessageAck), 0);
    const flatbuffers::Offset<void> table(builder.EndTable(chunk));
    builder.Finish(CreateMessageFrame(builder, MessageTypes::MessageChunk, table));
    fromPeer(Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()));
    advance(200, 5);
    // The one frame is the original send, so the acknowledgement was matched to it.
    EXPECT_EQ(messageFrames(), 1u) << "acknowledged: never resent";
    EXPECT_TRUE(hears->failedToSend.empty());
}

TEST_F(AdapterProtocolTest, RepeatedRetryRequestsQueueEachAskedFrameOnce) {
    start();
    adapter->sendData(pattern(2 * 15360, 4), 2);
    settle();
    // With the gate closed, 500 identical retry requests can pile up before anything is written.
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    for (int copy = 0; copy < 500; ++copy) {
        ASSERT_TRUE(remote->send(MessageFrameWriter::chunkedMessageRetry(0, 2, std::vector<std::uint16_t>{0, 1}), true));
    }
    settle();
    local->holdBufferedAmount(0);
    settle();
    // 2 chunks of the message plus positions 0 and 1 queued once each = 4.
    EXPECT_EQ(peer->frames(MessagePayload::ChunkedMessageData).size(), 4u) << "the message, then each asked frame once";

    fromPeer(MessageFrameWriter::chunkedMessageRetry(0, 2, std::vector<std::uint16_t>{1}));
    // Once the earlier resends have been written, a new request for position 1 is served again.
    EXPECT_EQ(peer->frames(MessagePayload::ChunkedMessageData).size(), 5u) << "served again once written";
}

TEST_F(AdapterProtocolTest, RetryRequestIsServedWithTheAskedFrames) {
    start();
    const Bytes message = pattern(3 * 15360, 4);
    adapter->sendData(message, 2);
    settle();
    // The message has three chunks. Duplicate position 2 and out-of-range position 9 leave two
    // frames to send: positions 0 and 2, in either order.
    fromPeer(MessageFrameWriter::chunkedMessageRetry(0, 2, std::vector<std::uint16_t>{2, 0, 2, 9}));
    const auto chunks = peer->frames(MessagePayload::ChunkedMessageData);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[3].position + chunks[4].position, 2);
    EXPECT_EQ(logged("Sent chunks specified in retry request").size(), 1u);
    fromPeer(MessageFrameWriter::messageAck(0, 2));
    advance(200, 5);
    EXPECT_TRUE(hears->failedToSend.empty());
}

TEST_F(AdapterProtocolTest, ReassemblyLimitsAdmitOnlyMessagesThatCanFinish) {
    // Room for not quite three chunks: one two-chunk message at a time.
    start(WebRtcChunkAdapter::Settings{.maxReassemblingMessages = 2, .maxReassemblingBytes = 3 * 15360 - 1});
    const Bytes full(15360, 1);
    fromPeer(MessageFrameWriter::chunkedMessage(1, 0, 0, 2, full));
    // Message 2 is refused when its first frame arrives, because admitting it would leave neither
    // message room to finish.
    fromPeer(MessageFrameWriter::chunkedMessage(2, 0, 0, 2, full));  // both could not finish
    // A refused id stays refused: its later frame neither opens an assembly nor causes a second
    // report.
    fromPeer(MessageFrameWriter::chunkedMessage(2, 0, 1, 2, full));  // a late frame of the refused one
    EXPECT_EQ(hears->failedToReceive, std::vector<std::uint16_t>{2});
    ASSERT_EQ(peer->frames(MessagePayload::MessageFailed).size(), 1u);
    EXPECT_EQ(peer->frames(MessagePayload::MessageFailed)[0].id, 2);

    fromPeer(MessageFrameWriter::chunkedMessage(1, 0, 1, 2, full));
    ASSERT_EQ(hears->delivered.size(), 1u);
    EXPECT_EQ(hears->delivered[0].id, 1);

    // After message 1 is delivered its bytes are freed, so message 3 is admitted and completes.
    fromPeer(MessageFrameWriter::chunkedMessage(3, 0, 0, 2, full));  // the room is free again
    fromPeer(MessageFrameWriter::chunkedMessage(3, 0, 1, 2, full));
    EXPECT_EQ(hears->delivered.size(), 2u);
    EXPECT_EQ(hears->failedToReceive.size(), 1u);
}

TEST_F(AdapterProtocolTest, IdsSkipUnacknowledgedMessagesAndRunOut) {
    start();
    local->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);  // nothing is written or acknowledged
    std::vector<Promise<void>> sends;
    // 65,536 sends take every id from 0 to 65,535, and none can be acknowledged while the gate is
    // shut.
    for (int i = 0; i < 65536; ++i) sends.push_back(adapter->sendData({static_cast<std::uint8_t>(i)}, 1));
    auto refused = adapter->sendData({1}, 1);
    settle();
    EXPECT_EQ(webRtcFailure(refused), WebRTCError::Kind::failedToSendData);

    local->holdBufferedAmount(0);
    settle();
    settleUntil([&] { return peer->frames(MessagePayload::SingleMessageData).size() == 65536; });
    ASSERT_EQ(peer->frames(MessagePayload::SingleMessageData).size(), 65536u);
    // The loop acknowledges ids 1 to 65,535 and stops when the id wraps to 0, leaving id 0
    // unacknowledged.
    for (std::uint16_t id = 1; id != 0; ++id) remote->send(MessageFrameWriter::messageAck(id, 1), true);
    // Waits until all 65,535 acknowledgements have reached the adapter's end before sending.
    settleUntil([&] { return local->framesReceived() == 65535; });
    adapter->sendData({42}, 1);
    settle();
    const auto last = peer->frames(MessagePayload::SingleMessageData).back();
    EXPECT_EQ(last.id, 1) << "id 0 still waits for its acknowledgement";
    EXPECT_EQ(last.data, Bytes{42});
}

// Silence starts at start(). No timeout at 4 s, one by 6 s, and it is not reported again through
// 26 s.
TEST_F(AdapterProtocolTest, HeartbeatTimeoutIsReportedOnceAfterFiveSecondsOfSilence) {
    start();
    advance(4);
    EXPECT_EQ(hears->timeouts, 0);
    advance(2);
    EXPECT_EQ(hears->timeouts, 1);
    advance(20);
    EXPECT_EQ(hears->timeouts, 1);
}
