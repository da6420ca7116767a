// Two WebRtcClients meet, carry messages, end the session and reconnect (fixture in
// WebRtcClientSessionFixture.hpp).

#include <gtest/gtest.h>

#include "integration/WebRtcClientSessionFixture.hpp"

namespace quorvane {
namespace {

using namespace testing;

// An empty subclass gives the TEST_F cases and the parameterized suite the same fixture under
// their own names.
class WebRtcClientSessionTest : public WebRtcClientSessionFixture {};

/// Parameter: whether the offer side connects first.
class WebRtcClientStartOrderTest : public WebRtcClientSessionTest, public ::testing::WithParamInterface<bool> {};

// A second exchange checks that the channel still carries messages after the first round.
TEST_P(WebRtcClientStartOrderTest, ConnectsAndCarriesMessagesBothWays) {
    connectBoth(GetParam());
    exchangeMessages("one");
    exchangeMessages("two");
}

// Bool() runs the test with true and with false, and the name generator turns these into
// OfferFirst and AnswerFirst.
INSTANTIATE_TEST_SUITE_P(WebRtcClientSession, WebRtcClientStartOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OfferFirst" : "AnswerFirst"; });

// resetState(true) on the offer side sends the disconnect signal; the answer side records it as
// "disconnect expected". Both sides then drop their peer connections, and the answer side's
// signalling ends too.
TEST_F(WebRtcClientSessionTest, DisconnectSignalEndsTheSessionOnBothSides) {
    connectBoth(true);
    EXPECT_FALSE(offerParts->allClosed());
    EXPECT_FALSE(answerParts->allClosed());
    offer->resetState(true).wait();
    ASSERT_TRUE(answerHears->waitFor("disconnect expected"));

    EXPECT_FALSE(offer->isConnected());
    EXPECT_FALSE(answer->isConnected());
    EXPECT_EQ(WebRtcClientTesting::peerConnection(*offer), nullptr);
    EXPECT_EQ(WebRtcClientTesting::peerConnection(*answer), nullptr);
    EXPECT_TRUE(eventually([&] { return !signalingConnected(*answer); }));
    // Nothing of either side runs OpenSSL any more, though both clients live on.
    EXPECT_TRUE(eventually([&] { return offerParts->allClosed() && answerParts->allClosed(); }));
    EXPECT_EQ(offerHears->count("disconnect expected") + offerHears->count("disconnect unexpected"), 0u)
        << "the host's own reset is not reported";
}

// Closing the offer side's peer connection directly sends no disconnect signal. Both sides then
// see the silence as a broken channel: each records "willReset" and reconnects, and the second
// "established" on each side shows the reconnect.
TEST_F(WebRtcClientSessionTest, SilentChannelResetsAndReconnectsBothSides) {
    connectBoth(true);
    // The offer side's connection stops without a word: no heartbeat reaches either side.
    WebRtcClientTesting::peerConnection(*offer)->close();

    ASSERT_TRUE(offerHears->waitFor("willReset"));
    ASSERT_TRUE(answerHears->waitFor("willReset"));
    ASSERT_TRUE(offerHears->waitFor("established", 2));
    ASSERT_TRUE(answerHears->waitFor("established", 2));
    exchangeMessages("after the reconnect");
    // A silent channel is handled by reset and reconnect, never reported as an unexpected
    // disconnect.
    EXPECT_EQ(offerHears->count("disconnect unexpected") + answerHears->count("disconnect unexpected"), 0u);
}

// The established WebRTC channel does not pass through the broker, so messages still flow while it
// is stopped.
TEST_F(WebRtcClientSessionTest, BrokerRestartDoesNotEndTheSession) {
    connectBoth(true);
    broker.stop();
    exchangeMessages("while the broker is down");
    broker.start();
    // Once the broker is back, both inner signalling clients must reconnect before the disconnect
    // signal can be carried again.
    ASSERT_TRUE(eventually([&] { return signalingConnected(*offer) && signalingConnected(*answer); }));
    exchangeMessages("after the broker is back");

    // Signaling is whole again: the disconnect signal still reaches the peer.
    offer->resetState(true).wait();
    EXPECT_TRUE(answerHears->waitFor("disconnect expected"));
    // The broker outage must not have caused either side to reset its session.
    EXPECT_EQ(offerHears->count("willReset") + answerHears->count("willReset"), 0u);
}

// With the broker stopped, the disconnect signal cannot be published, so the reset's promise
// fails. The offer side still tears down its connection, and the answer side never hears a
// disconnect.
TEST_F(WebRtcClientSessionTest, DisconnectWhileTheBrokerIsDownStillEndsTheLocalSide) {
    connectBoth(true);
    broker.stop();

    EXPECT_ANY_THROW(offer->resetState(true).wait()) << "the peer was not told";
    EXPECT_FALSE(offer->isConnected());
    EXPECT_EQ(WebRtcClientTesting::peerConnection(*offer), nullptr);
    EXPECT_EQ(answerHears->count("disconnect expected"), 0u);
}

}  // namespace
}  // namespace quorvane
