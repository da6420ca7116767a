/*
 * Exercises two WebRtcChunkAdapter instances joined by an in-memory data channel pair, checking
 * that messages of every size arrive intact and at most once, and that each one is either
 * delivered or reported failed. The fixture builds both adapters and their recording delegates,
 * and connect() attaches and opens a fresh channel pair, optionally with loss, duplication and
 * reordering. Tests drive simulated time with settle() and advance(), hold a channel's buffered
 * amount at the gate to queue frames, and close, hand over or replace channels to cover resets,
 * restarted peers, id wrap-around, heartbeats and the session's end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/MessageFrameWriter.hpp"
#include "support/TimeScale.hpp"
#include "support/WebRtcFailure.hpp"
#include "transport/WebRtcChunkAdapterTesting.hpp"
#include "util/ErrorDescription.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sizes chosen around the 15360-byte chunk payload the frames below carry: empty, one byte, one
// byte short of a frame, exactly one frame, one byte into a second frame, then 1 MiB and 16 MiB
// transfers of many frames.
const std::vector<std::size_t> messageSizes{0, 1, 15359, 15360, 15361, 1 << 20, 16 << 20};

/// "pending", "fulfilled" or "rejected: " and the error's text.
std::string outcome(const Promise<void>& send) {
    if (send.isPending()) return "pending";
    // Returning a string lets tests compare outcomes with EXPECT_EQ, so a failure prints the
    // actual state and error text rather than a bare boolean.
    return send.isFulfilled() ? "fulfilled" : "rejected: " + errorDescription(send.error());
}

class AdapterPairTest : public AdapterTest {
protected:
    // Each side gets its own recording delegate so the checks can tell what the left adapter heard
    // from what the right adapter heard; tests that replace an adapter rebuild its delegate the
    // same way.
    AdapterPairTest() {
        left = makeAdapter();
        right = makeAdapter();
        leftHears = makeDelegate(left);
        rightHears = makeDelegate(right);
    }

    /// Attaches a fresh channel pair to the two adapters and opens it.
    std::pair<InMemoryDataChannel::Pointer, InMemoryDataChannel::Pointer> connect(LinkFaults faults = {},
                                                                                  std::uint32_t seed = 1) {
        // The seed picks the pair's random fault pattern, so a lossy run repeats the same way each
        // time it is run.
        auto [leftEnd, rightEnd] = makePair(seed);
        // Faults are set on both ends before the channel opens, so no frame, not even the first
        // one after opening, escapes them.
        leftEnd->setFaults(faults);
        rightEnd->setFaults(faults);
        left->set(leftEnd);
        right->set(rightEnd);
        leftEnd->open();
        // Settling here lets the open events reach both adapters before the test sends anything.
        settle();
        return {leftEnd, rightEnd};
    }

    /// Every message sent from one side is delivered at most once and intact, and accounted for:
    /// delivered, or (with failures allowed) reported failed by its sender; both when its
    /// acknowledgement was lost.
    static void expectEachOnceOrFailed(const std::vector<Bytes>& sent, const RecordingAdapterDelegate& receiver,
                                       const RecordingAdapterDelegate& sender, bool allowFailures) {
        // The index into sent is taken as the message id, which relies on each sender numbering
        // its messages from 0 in the order it sends them, one id per sendData call.
        for (std::uint16_t id = 0; id < sent.size(); ++id) {
            SCOPED_TRACE("message " + std::to_string(id) + " of " + std::to_string(sent[id].size()) + " bytes");
            int deliveries = 0;
            for (const auto& delivery : receiver.delivered) {
                if (delivery.id != id) continue;
                ++deliveries;
                // Only the matching deliveries are compared byte for byte; a duplicate with the
                // same id is counted here and caught by the at-most-once check below.
                EXPECT_TRUE(delivery.data == sent[id]) << "delivered bytes differ";
            }
            int failures = 0;
            for (const auto& failure : sender.failedToSend) failures += failure.id == id ? 1 : 0;
            EXPECT_LE(deliveries, 1);
            EXPECT_LE(failures, 1);
            // Without faults, each message must arrive exactly once and never be reported failed.
            // With faults, a message may be both delivered and reported failed when its
            // acknowledgement was lost, but it may never vanish without either.
            if (!allowFailures) {
                EXPECT_EQ(deliveries, 1);
                EXPECT_EQ(failures, 0);
            } else {
                EXPECT_GE(deliveries + failures, 1) << "neither delivered nor reported failed";
            }
        }
    }

    // Replaced in some tests to model a restarted peer or to release an adapter; the delegates
    // below must be rebuilt alongside.
    std::shared_ptr<WebRtcChunkAdapter> left, right;
    std::shared_ptr<RecordingAdapterDelegate> leftHears, rightHears;
};

}  // namespace

// Both sides send all seven sizes at once on a clean link, so the frames of the large transfers
// from each direction interleave on the same channel.
TEST_F(AdapterPairTest, MessagesOfEverySizeArriveIntactOnceBothWays) {
    connect();
    std::vector<Bytes> fromLeft, fromRight;
    std::vector<Promise<void>> writes;
    for (std::size_t i = 0; i < messageSizes.size(); ++i) {
        // Different fill seeds for the two directions, 0..6 and 100..106, so bytes that ended up
        // on the wrong side or under the wrong id would not compare equal.
        fromLeft.push_back(pattern(messageSizes[i], static_cast<std::uint8_t>(i)));
        fromRight.push_back(pattern(messageSizes[i], static_cast<std::uint8_t>(100 + i)));
        writes.push_back(left->sendData(fromLeft.back(), 7));
        writes.push_back(right->sendData(fromRight.back(), 8));
    }
    advance(3);
    for (const auto& write : writes) EXPECT_TRUE(write.isFulfilled());
    expectEachOnceOrFailed(fromLeft, *rightHears, *leftHears, false);
    expectEachOnceOrFailed(fromRight, *leftHears, *rightHears, false);

    // The long wait, well past any resend or time-out, shows that acknowledged messages cause no
    // late failure reports or duplicate deliveries.
    advance(300, 5);  // acknowledged: nothing is resent or reported later
    expectEachOnceOrFailed(fromLeft, *rightHears, *leftHears, false);
    expectEachOnceOrFailed(fromRight, *leftHears, *rightHears, false);
    EXPECT_TRUE(leftHears->failedToReceive.empty());
    EXPECT_TRUE(rightHears->failedToReceive.empty());
}

TEST_F(AdapterPairTest, LossDuplicationAndReorderingNeverDeliverTwiceOrLoseAMessageSilently) {
    // Ten percent loss, duplication and reordering on both ends, with fixed seed 7 so the run is
    // repeatable.
    connect(LinkFaults{.loss = 0.1, .duplication = 0.1, .reordering = 0.1}, 7);
    std::vector<Bytes> fromLeft, fromRight;
    for (std::size_t i = 0; i < messageSizes.size(); ++i) {
        fromLeft.push_back(pattern(messageSizes[i], static_cast<std::uint8_t>(i)));
        fromRight.push_back(pattern(messageSizes[i], static_cast<std::uint8_t>(100 + i)));
        left->sendData(fromLeft.back(), 1);
        right->sendData(fromRight.back(), 2);
    }
    advance(400, 0.5);
    expectEachOnceOrFailed(fromLeft, *rightHears, *leftHears, true);
    expectEachOnceOrFailed(fromRight, *leftHears, *rightHears, true);
    // With seven sizes per side this asks for at least 12 of the 14 messages delivered, allowing
    // at most two to end only as reported failures.
    EXPECT_GE(rightHears->delivered.size() + leftHears->delivered.size(), 2 * messageSizes.size() - 2)
        << "a retry request or resend mends nearly every loss";
}

TEST_F(AdapterPairTest, ALargeMessageWhoseAcknowledgementIsLostIsDeliveredOnceAndReportedOnce) {
    auto [leftEnd, rightEnd] = connect();
    const Bytes big = pattern(3 * 15360, 6);
    // While the right end refuses writes, the receiver gets the whole message but cannot answer,
    // so the sender has no proof it arrived.
    rightEnd->refuseWrites(true);  // the acknowledgement is lost on its way back
    left->sendData(big, 2);
    settle();
    ASSERT_EQ(rightHears->delivered.size(), 1u);
    rightEnd->refuseWrites(false);
    advance(400, 5);
    // The sender reports the failure exactly once after its wait runs out, while the receiver must
    // not deliver the resent frames a second time.
    EXPECT_EQ(leftHears->failedToSend.size(), 1u) << "the sender cannot tell it arrived";
    EXPECT_EQ(rightHears->delivered.size(), 1u) << "never delivered twice";
    EXPECT_TRUE(rightHears->failedToReceive.empty());
}

TEST_F(AdapterPairTest, AResendAfterALostAcknowledgementOvertakesATransferOnASlowLinkAndIsDeliveredOnce) {
    auto [leftEnd, rightEnd] = connect();
    // Both ends limited to 50e3 per second so that a large transfer takes longer than the resend
    // delay of the short message.
    leftEnd->setRate(50e3);
    rightEnd->setRate(50e3);
    rightEnd->setFaults(LinkFaults{.loss = 1});  // the acknowledgement is lost
    left->sendData(pattern(200, 1), 1);
    settle();
    // The short message arrives but its acknowledgement is dropped by the right end's total loss,
    // leaving it waiting for a resend.
    advance(1);
    ASSERT_EQ(rightHears->delivered.size(), 1u);
    rightEnd->setFaults({});
    // 6 << 20 is 6291456 bytes, about 126 s at 50e3 per second, so the short message's resend
    // falls in the middle of this transfer and must pass it without being delivered twice.
    const Bytes transfer = pattern(6 << 20, 2);  // two minutes of the link: the resend comes after 90 s
    left->sendData(transfer, 1);
    advance(200, 0.5);  // steps shorter than the half second the channel's gate lets it buffer
    ASSERT_EQ(rightHears->delivered.size(), 2u) << "the short message once, then the transfer";
    EXPECT_TRUE(rightHears->delivered[1].data == transfer);
    EXPECT_TRUE(leftHears->failedToSend.empty());
    EXPECT_TRUE(rightHears->failedToReceive.empty());
}

TEST_F(AdapterPairTest, ABurstPastTheMessageIdsIsRefusedAtOnceBeyondThemAndArrivesOnceWithinThemOnALiveChannel) {
    auto [leftEnd, rightEnd] = connect();
    // 65536 is every value a 16-bit id can take; the extra 1000 sends find no id free.
    constexpr std::uint32_t ids = 65536, beyond = 1000;
    // Each message carries its own index in three little-endian bytes, so its arrival can be
    // matched to its send without relying on the adapter's ids.
    auto message = [](std::uint32_t i) {
        return Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16)};
    };
    // Holding the buffered amount at the close threshold keeps the gate shut, so all 65536
    // messages take an id before any is written or acknowledged.
    leftEnd->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);  // every id is taken before any goes out
    std::vector<Promise<void>> sends;
    for (std::uint32_t i = 0; i < ids; ++i) sends.push_back(left->sendData(message(i), 1));
    settle();
    const auto refusing = std::chrono::steady_clock::now();
    for (std::uint32_t i = ids; i < ids + beyond; ++i) sends.push_back(left->sendData(message(i), 1));
    settleUntil([&] { return !sends.back().isPending(); });
    // The time bound is scaled by timeScale() so a slowed run does not fail on it.
    EXPECT_LT(std::chrono::steady_clock::now() - refusing, std::chrono::seconds(5 * timeScale()))
        << "each refused at once, not after a look at every id, holding up all else on the queue";
    // Reopening the gate lets the queued messages go out and be acknowledged, freeing their ids.
    leftEnd->holdBufferedAmount(0);
    advance(10, 0.25);

    for (std::uint32_t i = 0; i < ids + beyond; ++i) {
        // Flags any send still pending, any of the first 65536 that did not succeed, and any of
        // the extra 1000 that did.
        if (sends[i].isPending() || (i < ids) != sends[i].isFulfilled()) ADD_FAILURE() << "send " << i << ": " << outcome(sends[i]);
    }
    EXPECT_EQ(webRtcFailure(sends.back()), WebRTCError::Kind::failedToSendData);
    std::vector<int> arrivals(ids + beyond);
    for (const auto& delivery : rightHears->delivered) {
        // Decodes the three index bytes, for example bytes {1, 0, 1} give 1 | 0 << 8 | 1 << 16 =
        // 65537; at() throws on an index past the counters.
        ++arrivals.at(delivery.data.at(0) | delivery.data.at(1) << 8 | delivery.data.at(2) << 16);
    }
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.begin() + ids, 1), ids) << "each accepted message arrives once";
    EXPECT_EQ(std::count(arrivals.begin() + ids, arrivals.end(), 0), beyond);
    EXPECT_EQ(leftHears->timeouts + rightHears->timeouts, 0);

    advance(120, 5);  // a resend, if an acknowledgement was dropped past its bound, is not delivered again
    EXPECT_TRUE(leftHears->failedToSend.empty());
    // Exactly 65536 deliveries after two more minutes: no late resend was delivered twice.
    EXPECT_EQ(rightHears->delivered.size(), ids);
    // A send after the burst takes a freed id and succeeds, showing that the ids came back.
    auto next = left->sendData(message(0), 1);
    settle();
    EXPECT_EQ(outcome(next), "fulfilled");
}

TEST_F(AdapterPairTest, ProgressIsReportedPerFrameBeforeTheDelivery) {
    connect();
    // Three full frames under category 4, so each progress report must carry both the frame count
    // and the category.
    left->sendData(pattern(3 * 15360, 1), 4);
    settle();
    ASSERT_EQ(rightHears->progress.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
        // Progress counts from 1, so the third and last report reads 3 of 3.
        EXPECT_EQ(rightHears->progress[i].received, i + 1);
        EXPECT_EQ(rightHears->progress[i].total, 3);
        EXPECT_EQ(rightHears->progress[i].category, 4);
    }
    EXPECT_EQ(rightHears->delivered.size(), 1u);
}

TEST_F(AdapterPairTest, AResetFailsTheTransfersOnTheLostChannelAtOnceAndWritesShortMessagesAgainOnTheNextOne) {
    auto [leftEnd, rightEnd] = connect();
    // With total loss on the left end nothing the left side writes arrives, so no acknowledgement
    // returns and every send stays unanswered.
    leftEnd->setFaults(LinkFaults{.loss = 1});  // the peer no longer reads
    const std::vector<Bytes> sent{pattern(100, 1), pattern(3 * 15360, 2), pattern(100, 3), pattern(3 * 15360, 4)};
    std::vector<Promise<void>> sends;
    sends.push_back(left->sendData(sent[0], 1));  // in the lost channel
    settle();
    leftEnd->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    sends.push_back(left->sendData(sent[1], 1));  // its first frame at the lost channel's gate, the others queued
    sends.push_back(left->sendData(sent[2], 1));  // queued
    sends.push_back(left->sendData(sent[3], 1));
    settle();
    // Closing both sides' channels is the reset under test; the large transfer whose frames were
    // cut must fail at this point rather than after a time-out.
    left->closeDataChannel();
    right->closeDataChannel();
    settle();
    ASSERT_EQ(leftHears->failedToSend.size(), 1u) << "at once";
    EXPECT_EQ(leftHears->failedToSend[0].id, 1);
    // The log is checked to tell a give-up at the reset apart from one after a time-out.
    EXPECT_EQ(logged("Failed to send large message with id 1, given up at the connection reset").size(), 1u);
    EXPECT_EQ(logged("Failed to send large message with id 1, timed out").size(), 0u);
    EXPECT_EQ(outcome(sends[1]), "rejected: Resetting connection") << "as it was reported";

    // The next channel is lost too, before it carries anything, so a second reset passes while the
    // short messages wait to be written again.
    advance(30);  // a reset every 30 s, each channel lost before it carried anything
    connect().first->setFaults(LinkFaults{.loss = 1});
    advance(30);
    left->closeDataChannel();
    right->closeDataChannel();
    connect();
    advance(1);
    ASSERT_EQ(rightHears->delivered.size(), 3u) << "no time-out waited for";
    // The first short message and the second one may arrive in either order, but the last large
    // transfer comes after both.
    EXPECT_TRUE(rightHears->delivered[0].data == sent[0] || rightHears->delivered[0].data == sent[2]);
    EXPECT_TRUE(rightHears->delivered[2].data == sent[3]) << "the resent ones go ahead";
    advance(300, 5);
    EXPECT_EQ(rightHears->delivered.size(), 3u);
    EXPECT_EQ(leftHears->failedToSend.size(), 1u);
    // The failed transfer's queued frames must not follow on the new channel, or the receiver
    // would see a partial message and report it failed.
    EXPECT_TRUE(rightHears->failedToReceive.empty()) << "no frame of the failed transfer follows on the new channel";
    const std::vector<std::string> outcomes{outcome(sends[0]), outcome(sends[1]), outcome(sends[2]), outcome(sends[3])};
    EXPECT_EQ(outcomes, (std::vector<std::string>{"fulfilled", "rejected: Resetting connection", "fulfilled",
                                                  "fulfilled"}))
        << "the given-up transfer's frames left behind never make it sent";
}

TEST_F(AdapterPairTest, AnAcknowledgementIsPromisedOnlyOnceThePeerTookTheMessageIn) {
    auto [leftEnd, rightEnd] = connect();
    // deliver returns two promises: written settles once the frames are out, acknowledged only
    // once the peer confirmed it took the message in.
    const auto taken = left->deliver(pattern(3 * 15360, 1), 1);
    settle();
    EXPECT_EQ(outcome(taken.acknowledged), "fulfilled");

    // Written whole, never acknowledged: a reset gives it up, the session's end closes it.
    leftEnd->setFaults(LinkFaults{.loss = 1});
    // With total loss after this point, the frames are written but the peer never acknowledges
    // them.
    const auto cut = left->deliver(pattern(3 * 15360, 2), 1);
    settle();
    EXPECT_EQ(outcome(cut.written), "fulfilled");
    EXPECT_EQ(outcome(cut.acknowledged), "pending");
    left->closeDataChannel();
    right->closeDataChannel();
    settle();
    EXPECT_EQ(outcome(cut.acknowledged), "rejected: Resetting connection");
    auto [nextEnd, peersNextEnd] = connect();
    nextEnd->setFaults(LinkFaults{.loss = 1});
    // A short message on the next channel, also unanswered; shutting down rather than resetting
    // rejects its acknowledgement with the closed-channel error.
    const auto unanswered = left->deliver(pattern(100, 3), 1);
    settle();
    left->shutDown();
    settle();
    EXPECT_EQ(outcome(unanswered.written), "fulfilled");
    EXPECT_EQ(outcome(unanswered.acknowledged), "rejected: The data channel is closed");
    // After shutdown a new delivery's acknowledgement fails straight away with the same error.
    EXPECT_EQ(outcome(left->deliver(pattern(100, 4), 1).acknowledged), "rejected: The data channel is closed");
}

TEST_F(AdapterPairTest, ATransferCutByAResetNeverJoinsTheMessageThatComesUnderItsIdAfterTheCounterWrapped) {
    auto [leftEnd, rightEnd] = connect();
    leftEnd->setRate(16e3);  // a frame a second
    left->sendData(pattern(3 * 15360, 1), 1);
    // At one frame a second, 2.5 s lets exactly two of the three frames through before the reset.
    advance(2.5, 0.5);
    ASSERT_EQ(rightHears->progress.size(), 2u) << "two of its three frames arrived";
    left->closeDataChannel();
    right->closeDataChannel();
    settle();
    ASSERT_EQ(leftHears->failedToSend.size(), 1u);

    connect();
    // The cut transfer took id 0, so these 65535 one-byte messages use ids 1 to 65535 and the next
    // send wraps back to id 0.
    for (int i = 1; i < 65536; ++i) left->sendData({static_cast<std::uint8_t>(i)}, 1);
    settleUntil([&] { return rightHears->delivered.size() == 65535; });
    ASSERT_EQ(rightHears->delivered.size(), 65535u);
    // Four frames rather than three, under the same id as the cut transfer whose two frames the
    // receiver still holds.
    const Bytes next = pattern(4 * 15360, 2);
    left->sendData(next, 1);
    settle();
    ASSERT_EQ(rightHears->delivered.size(), 65536u);
    EXPECT_TRUE(rightHears->delivered.back().data == next) << "delivered whole and as sent";
    advance(30);
    // Still only the cut transfer has failed, so the wrapped message's acknowledgement reached the
    // sender.
    EXPECT_EQ(leftHears->failedToSend.size(), 1u) << "acknowledged";
}

TEST_F(AdapterPairTest, ARestartedPeersFrameNeverJoinsTheMessageItsPredecessorWasCutOffIn) {
    connect().first->setRate(16e3);  // a frame a second
    left->sendData(pattern(3 * 15360, 1), 1);
    advance(2.5, 0.5);
    ASSERT_EQ(rightHears->progress.size(), 2u) << "two of its three frames arrived";

    // Its process ends; the next one's ids start again, and the first two frames of its own
    // message take the long way round.
    left = makeAdapter();
    leftHears = makeDelegate(left);
    const auto newLeft = connect().first;
    newLeft->setRate(16e3);
    // Full reordering with a delay of 3 holds back the first two frames of the new message so its
    // last frame reaches the receiver first.
    newLeft->setFaults(LinkFaults{.reordering = 1, .reorderDelay = 3});
    const Bytes next = pattern(3 * 15360, 2);
    auto sent = left->sendData(next, 1);
    advance(2.5, 0.5);
    newLeft->setFaults({});
    advance(1);
    ASSERT_EQ(rightHears->progress.size(), 3u) << "its last frame arrived first";
    advance(30);
    ASSERT_EQ(rightHears->delivered.size(), 1u);
    EXPECT_TRUE(rightHears->delivered[0].data == next) << "delivered whole and as sent";
    // The receiver reports the cut-off message under id 0 as failed and delivers the new one under
    // the same id separately.
    EXPECT_EQ(rightHears->failedToReceive, std::vector<std::uint16_t>{0}) << "the one cut off";
    EXPECT_EQ(outcome(sent), "fulfilled");
    EXPECT_TRUE(leftHears->failedToSend.empty()) << "acknowledged";
}

TEST_F(AdapterPairTest, NothingLeftOfAMessageOfAnEarlierChannelSettlesOrSwallowsARestartedPeersMessageUnderItsId) {
    struct Case {
        const char* name;
        WebRtcChunkAdapter::Settings settings;
        // The frames are written raw on the old channel, bypassing the left adapter, so the right
        // side's record of them is set up exactly.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> frames;  // id and position of each that arrives
        double wait;                                                  // for what this side writes back
    };
    const Case cases[] = {
        {"its acknowledgement, and the record of it delivered", {}, {{0, 0}, {0, 1}, {0, 2}}, 1},
        {"its retry requests and failure frame, and the record of it given up", {}, {{0, 0}}, 120},
        {"its failure frame, and the record of it refused", {.maxReassemblingMessages = 1}, {{1, 0}, {0, 0}}, 1},
    };
    for (const auto& [name, settings, frames, wait] : cases) {
        SCOPED_TRACE(name);
        left = makeAdapter();
        leftHears = makeDelegate(left);
        right = makeAdapter(settings);
        rightHears = makeDelegate(right);
        auto [oldLeft, oldRight] = connect();
        // The right side cannot write: what it has to say about the peer's message waits in its
        // queue, behind short messages of its own (one at the gate; each report of a channel that
        // is going or not yet open fails the one waiting for the connection).
        oldRight->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
        // Six short messages queue behind the closed gate, so the right side's acknowledgement,
        // retry requests or failure frame for the old message wait behind them.
        for (std::uint8_t seed = 0; seed < 6; ++seed) right->sendData(pattern(10, seed), 1);
        settle();
        const Bytes old = pattern(3 * 15360, 1);
        for (const auto& [id, position] : frames) {
            ASSERT_TRUE(oldLeft->send(MessageFrameWriter::chunkedMessage(
                                          id, 1, position, 3, std::span<const std::uint8_t>(old).subspan(position * 15360u, 15360)),
                                      true));
        }
        advance(wait, 5);
        // Exactly one outcome per case: the old message was either delivered or reported failed by
        // the receiver.
        ASSERT_EQ(rightHears->delivered.size() + rightHears->failedToReceive.size(), 1u);

        // The peer's process ends; the next one's ids start again, and its message under id 0
        // waits at its gate until this side's queue has had its say on the new channel.
        left = makeAdapter();
        leftHears = makeDelegate(left);
        auto [newLeft, newRight] = makePair(2);
        // The new peer's message waits at its own gate, so the right side's queued replies about
        // the old id 0 go out on the new channel first.
        newLeft->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
        left->set(newLeft);
        right->set(newRight);
        // Of the same chunk count: a record that keeps no bytes of the old message cannot tell.
        const Bytes next = pattern(3 * 15360, 2);
        auto sent = left->sendData(next, 1);
        newLeft->open();
        settle();
        newLeft->holdBufferedAmount(0);
        advance(150, 5);
        // Counting by content rather than by id, because the old message may also have been
        // delivered in the first case.
        const auto arrivals = std::count_if(rightHears->delivered.begin(), rightHears->delivered.end(),
                                            [&](const auto& delivery) { return delivery.data == next; });
        EXPECT_EQ(arrivals, 1) << "delivered whole";
        EXPECT_TRUE(leftHears->failedToSend.empty());
        EXPECT_EQ(outcome(sent), "fulfilled");
    }
}

TEST_F(AdapterPairTest, AShortMessageWhoseWriteFailsAtAResetWaitsForItsNextWriteOrTheSessionsEnd) {
    connect();
    left->closeDataChannel();
    // Sent while no channel is attached, so its frame waits for the connection.
    auto delivered = left->sendData(pattern(100, 1), 1);
    settle();
    left->closeDataChannel();  // another reset: the frame waiting for the connection fails
    settle();
    // A failed write during a reset does not reject a short message; it stays pending until a
    // channel accepts it.
    EXPECT_EQ(outcome(delivered), "pending") << "it will be written again";
    connect();
    EXPECT_EQ(outcome(delivered), "fulfilled");
    EXPECT_EQ(rightHears->delivered.size(), 1u);

    left->closeDataChannel();
    auto ended = left->sendData(pattern(100, 2), 1);
    settle();
    left->closeDataChannel();
    settle();
    // With no channel ever attached again, shutdown is what rejects the waiting short message.
    left->shutDown();
    settle();
    EXPECT_EQ(outcome(ended), "rejected: The data channel is closed");
}

TEST_F(AdapterPairTest, AtTheSessionsEndOnlyWhatWasNotWrittenWholeFailsAndShutDownAndReleaseAgree) {
    // Dropping the last pointer and calling shutDown must settle the same promises the same way.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "shut down");
        left = makeAdapter();
        leftHears = makeDelegate(left);
        auto [leftEnd, rightEnd] = connect();
        // Total loss on the right end means the left side never hears an acknowledgement, so the
        // first transfer counts only as written.
        rightEnd->setFaults(LinkFaults{.loss = 1});  // no acknowledgement comes back
        auto written = left->sendData(pattern(3 * 15360, 1), 1);
        settle();
        ASSERT_EQ(outcome(written), "fulfilled");
        // The closed gate keeps the second transfer from being written whole before the session
        // ends.
        leftEnd->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
        auto cut = left->sendData(pattern(3 * 15360, 2), 1);
        settle();
        if (release) {
            left.reset();
        } else {
            left->shutDown();
        }
        settle();
        EXPECT_EQ(outcome(written), "fulfilled");
        EXPECT_EQ(outcome(cut), "rejected: The data channel is closed");
        // The transfer written whole is neither reported nor logged as failed at the session's
        // end; only its own time-out could do that.
        EXPECT_TRUE(leftHears->failedToSend.empty()) << "the transfer written whole waits for its answer's time-out";
        EXPECT_TRUE(logged("Failed to send large message").empty());
    }
}

TEST_F(AdapterPairTest, ReleasingAnAdapterRejectsEverySendStillWaiting) {
    auto [leftEnd, rightEnd] = connect();
    leftEnd->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    std::vector<Promise<void>> sends;
    // A short message, a three-frame transfer and another short message, all stuck behind the
    // closed gate when the adapter is released.
    for (std::size_t size : {std::size_t{100}, std::size_t{3 * 15360}, std::size_t{100}}) {
        sends.push_back(left->sendData(pattern(size, 1), 1));
    }
    settle();
    left.reset();
    settle();
    for (const auto& send : sends) {
        // Each send must end rejected; only the last one's error text is checked below.
        EXPECT_NE(outcome(send), "pending");
        EXPECT_NE(outcome(send), "fulfilled");
    }
    EXPECT_EQ(outcome(sends.back()), "rejected: The data channel is closed");
}

TEST_F(AdapterPairTest, HandingOverAChannelReleasesTheOldGateAndWaitsForTheNewChannelToOpen) {
    auto [oldLeft, oldRight] = connect();
    oldLeft->holdBufferedAmount(DataChannelWrapper::gateCloseAmount);
    // Only the first frame reaches the gate; the rest of the transfer and the short message behind
    // it wait in the adapter's queue.
    auto transfer = left->sendData(pattern(3 * 15360, 3), 1);  // its first frame waits at the old channel's gate
    left->sendData(pattern(10, 1), 1);
    settle();

    auto [newLeft, newRight] = makePair(2);
    left->set(newLeft);
    right->set(newRight);
    // Sent before the new channel opens, so it must wait for that open rather than be refused or
    // held behind the old gate.
    left->sendData(pattern(10, 2), 1);  // the new channel is still connecting
    settle();
    newLeft->open();
    settle();
    // The released frame went to the old channel, where the peer may no longer listen.
    const auto& delivered = rightHears->delivered;
    EXPECT_TRUE(std::any_of(delivered.begin(), delivered.end(), [](const auto& delivery) {
        return delivery.data == pattern(10, 2);
    })) << "neither stuck behind the old gate nor refused by the new channel";
    // Only the transfer cut by the handover is reported; the short messages still go through.
    ASSERT_EQ(leftHears->failedToSend.size(), 1u);
    EXPECT_EQ(outcome(transfer), "rejected: Resetting connection")
        << "given up with the old channel: its frames left behind never make it sent";
}

TEST_F(AdapterPairTest, OnlyTheCurrentChannelIsHeard) {
    auto [oldLeft, oldRight] = connect();
    // Keeping the old channel's observer alive models its reports still arriving after the new
    // channel is attached.
    const auto oldWrapper = oldLeft->observer();  // alive, as when its report is under way
    const auto newLeft = connect().first;
    // Recording what the left adapter writes on the new channel lets the test look for
    // acknowledgements of frames it should have ignored.
    newLeft->recordSentFrames();
    // Frames of the old channel that arrive after the attach: a short message and a whole large one.
    const Bytes large = pattern(2 * 15360, 3);
    ASSERT_TRUE(oldRight->send(MessageFrameWriter::singleMessage(0, 1, pattern(10, 2)), true));
    for (std::uint16_t position = 0; position < 2; ++position) {
        ASSERT_TRUE(oldRight->send(MessageFrameWriter::chunkedMessage(
                                       1, 1, position, 2, std::span<const std::uint8_t>(large).subspan(position * 15360u, 15360)),
                                   true));
    }
    settle();
    EXPECT_TRUE(leftHears->delivered.empty());
    EXPECT_TRUE(leftHears->progress.empty());
    oldLeft->close();  // the old channel's late reports must not reset the send queue
    advance(10);       // nor its silence report a time-out
    left->sendData(pattern(10, 1), 1);
    settle();
    EXPECT_EQ(rightHears->delivered.size(), 1u);
    EXPECT_EQ(leftHears->timeouts, 0);
    const auto written = newLeft->sentFrames();
    // Parses each written frame and counts those whose chunk payload is an acknowledgement; there
    // must be none.
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [](const Bytes& bytes) {
                                const auto frame = parseMessageFrame(std::span<const std::uint8_t>(bytes));
                                const auto chunk = frame ? frame->messageChunk() : std::nullopt;
                                return chunk && chunk->payloadType() == MessagePayload::MessageAck;
                            }),
              0)
        << "the old channel's frames are not acknowledged on the new one";

    left->closeDataChannel();  // a deliberate close reports no heartbeat time-out
    advance(20);
    EXPECT_EQ(leftHears->timeouts, 0);
    // Only the right adapter still has the old channel, and once the left side stops writing on
    // it, its silence is reported as a time-out.
    EXPECT_GE(rightHears->timeouts, 1) << "the peer that lost its channel hears the silence";
}

TEST_F(AdapterPairTest, HeartbeatsKeepAnIdleChannelAlive) {
    connect();
    // Thirty idle seconds with neither side sending, so only heartbeats keep the channel from
    // timing out.
    advance(30);
    EXPECT_EQ(leftHears->timeouts, 0);
    EXPECT_EQ(rightHears->timeouts, 0);
    EXPECT_TRUE(leftHears->delivered.empty()) << "heartbeats are not messages";
}
