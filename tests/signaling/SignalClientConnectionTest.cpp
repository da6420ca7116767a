/*
 * Exercises SignalClient's MQTT connection handling through SignalClientFixture, which supplies a
 * scripted fake transport, a fake reachability source, a controllable clock and a log. The
 * fixture's settle() runs queued work, and outcome() reduces a promise to "pending", "fulfilled"
 * or the message of its error. Tests script the transport's answers first, then call the client
 * and check the transport's recorded calls and published texts, the promise outcomes and the log.
 * Covered are: connecting only once the network is reachable, failures at each connect step, sends
 * during connect and while disconnected, reset, tearDown and release, reconnect pauses, and how
 * the broker port is chosen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "model/PlatformError.hpp"
#include "signaling/SignalClientFixture.hpp"

namespace quorvane {

/// Reaches the client's own publish step.
struct SignalClientTesting {
    // Runs the client's mqttSend on the client's own dispatch queue, where its other work runs,
    // and passes the result on through a new pending promise.
    static Promise<void> mqttSend(const std::shared_ptr<SignalClient>& client, std::string topic,
                                  std::vector<std::uint8_t> payload, std::optional<std::string> text) {
        auto result = Promise<void>::pending();
        // The lambda holds copies of the client pointer and the arguments, so both stay alive
        // until the queued task runs.
        client->dispatchQueue_->async([client, topic, payload, text, r = result.resolver] {
            client->mqttSend(topic, payload, text).pipeTo(r);
        });
        return result.promise;
    }
};

}  // namespace quorvane

using namespace quorvane;
using quorvane::testing::FakeReachabilitySource;
using quorvane::testing::outcome;
using quorvane::testing::resetting;
using PublishStatus = MqttTransport::PublishResult::Status;

namespace {

class SignalClientConnection : public quorvane::testing::SignalClientFixture {
public:
    // Counts entries of the transport's call log that equal `call` exactly, such as "connect".
    std::size_t count(const std::string& call) const {
        const auto calls = mqtt->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

std::exception_ptr socketError() {
    // Stands in for a transport error of domain "mosquitto"; the failure table expects its message
    // to reach connect's rejection unchanged.
    return std::make_exception_ptr(PlatformError("mosquitto", 7, "The connection was lost."));
}

}  // namespace

TEST_F(SignalClientConnection, ConnectWaitsForTheNetworkThenConnectsSubscribesAndAnnouncesInOrder) {
    // With the network reported offline, connect must wait without touching the transport.
    network->report(FakeReachabilitySource::offline);
    network->drain();
    // The announce publish is answered as sent, and connect stays pending until confirmPublish
    // below.
    mqtt->answerPublish(PublishStatus::sent, false);
    auto connected = client->connect();
    settle();
    EXPECT_TRUE(mqtt->calls().empty());

    network->report(FakeReachabilitySource::online);
    network->drain();
    // The gate lets its waiters go on a queue of its own, which a busy machine may run late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mqtt->calls().size() < 4 && std::chrono::steady_clock::now() < deadline) settle();
    // Connect comes first, then both subscriptions, then the announcement.
    EXPECT_EQ(mqtt->calls(), (std::vector<std::string>{"connect", "subscribe session/announce",
                                                        "subscribe session/offer", "publish session/announce"}));
    EXPECT_EQ(mqtt->texts(announceTopic), std::vector<std::string>{"A"});
    // Done only once the broker has the announcement.
    EXPECT_EQ(outcome(connected), "pending");
    mqtt->confirmPublish(mqtt->publications().back().messageId);
    settle();
    EXPECT_EQ(outcome(connected), "fulfilled");
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->hasJoined());

    // Connecting again while connected gives the same result and touches nothing.
    auto again = client->connect();
    settle();
    EXPECT_EQ(outcome(again), "fulfilled");
    EXPECT_EQ(mqtt->calls().size(), 4u);
}

TEST_F(SignalClientConnection, TextIsPublishedInsteadOfThePayload) {
    connect();
    // With text present, the text is published; without it, the raw bytes 1, 2, 3 are published,
    // which read back as the second string.
    auto sent = SignalClientTesting::mqttSend(client, "t", {1, 2, 3}, "text");
    auto bytes = SignalClientTesting::mqttSend(client, "t", {1, 2, 3}, std::nullopt);
    settle();
    EXPECT_EQ(outcome(sent), "fulfilled");
    EXPECT_EQ(outcome(bytes), "fulfilled");
    EXPECT_EQ(mqtt->texts("t"), (std::vector<std::string>{"text", "\x01\x02\x03"}));
}

TEST_F(SignalClientConnection, AFailingStepRejectsConnectAndLeavesNothingBehind) {
    using Fixture = SignalClientConnection;
    // One failure per case: `before` scripts the transport, `during` acts after connect has
    // started, `error` is the expected rejection message.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> before;  // sets the transport's answers
        std::function<void(Fixture&)> during;  // acts once connect() has started
        std::string error;
    };
    const auto nothing = [](Fixture&) {};
    const std::vector<Case> cases{
        {"CONNACK refused", [](Fixture& f) { f.mqtt->answerConnect(4); }, nothing,
         "Connection request rejected by MQTT client: bad user name or password (return code 4)"},
        {"CONNACK refused with a code MQTT 3.1.1 does not name", [](Fixture& f) { f.mqtt->answerConnect(9); },
         nothing, "Connection request rejected by MQTT client: return code 9"},
        {"closed before the CONNACK", [](Fixture& f) { f.mqtt->answerConnect(std::nullopt); },
         [](Fixture& f) { f.mqtt->dropConnection(socketError()); }, "The connection was lost."},
        {"closed before the CONNACK, no error", [](Fixture& f) { f.mqtt->answerConnect(std::nullopt); },
         [](Fixture& f) { f.mqtt->dropConnection(); }, "Cannot connect to MQTT client"},
        {"closed before the SUBACK", [](Fixture& f) { f.mqtt->answerSubscribe(std::nullopt); },
         [](Fixture& f) { f.mqtt->dropConnection(); }, "Cannot connect to MQTT client"},
        {"attempt cannot start", [](Fixture& f) { f.mqtt->startConnects(false); }, nothing, "Cannot connect to MQTT"},
        {"SUBACK refused", [](Fixture& f) { f.mqtt->answerSubscribe(false); }, nothing,
         "Subscription refused by MQTT server"},
        {"subscription refused at once", [](Fixture& f) { f.mqtt->refuseSubscribe(true); }, nothing,
         "Subscription refused by MQTT client"},
        {"publish refused", [](Fixture& f) { f.mqtt->answerPublish(PublishStatus::refused); }, nothing,
         "Publish refused by MQTT client: refused by the script"},
        {"no CONNACK within the time-out", [](Fixture& f) { f.mqtt->answerConnect(std::nullopt); },
         [](Fixture& f) {
             // The connect time-out is 10 s: after 9.9 s the transport must still be connecting,
             // and the 0.1 s that follows makes it expire.
             f.clock->advance(9.9);
             f.settle();
             EXPECT_EQ(f.mqtt->state(), MqttTransport::State::connecting);
             f.clock->advance(0.1);
         },
         "Timed out connecting to MQTT server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport and client per case keep one case's scripted answers and state from
        // reaching the next.
        mqtt = std::make_shared<quorvane::testing::FakeMqttTransport>();
        client = makeClient();
        c.before(*this);
        auto connected = client->connect();
        settle();
        c.during(*this);
        settle();
        ASSERT_EQ(outcome(connected), c.error);
        try {
            std::rethrow_exception(connected.error());
        } catch (const PlatformError& error) {
            // The error may come from the client itself or be the transport's own error passed
            // through.
            EXPECT_TRUE(error.domain() == "SignalClient" || error.domain() == "mosquitto");
        } catch (...) {
            ADD_FAILURE() << "not a PlatformError";
        }
        EXPECT_FALSE(client->isConnected());
        // Whatever step failed, the transport ends disconnected; only the case whose attempt never
        // started issues no disconnect call.
        EXPECT_EQ(mqtt->state(), MqttTransport::State::disconnected);
        // What the client may still hold is dropped with the connection.
        if (c.error != "Cannot connect to MQTT") EXPECT_EQ(mqtt->calls().back(), "disconnect");
    }
    // The log gathers entries from all cases, so these are checked once after the loop.
    EXPECT_TRUE(logged("WARN mqttConnect: Connection request rejected by MQTT server"));
    EXPECT_TRUE(logged("WARN connect: Timed out connecting to MQTT server"));
}

TEST_F(SignalClientConnection, ASendWhileConnectingFailsAtOnceAndIsNeverSentLater) {
    mqtt->answerConnect(std::nullopt);
    auto connected = client->connect();
    settle();
    // sendDisconnect runs before the CONNACK and fails at once instead of being queued.
    auto disconnect = client->sendDisconnect();
    settle();
    EXPECT_EQ(outcome(disconnect), "Not connected to MQTT server");
    mqtt->acceptConnection();
    settle();
    EXPECT_EQ(outcome(connected), "fulfilled");
    // Even after the connection is accepted, nothing reaches the peer's inbox.
    EXPECT_TRUE(mqtt->texts(peerInbox).empty());
}

TEST_F(SignalClientConnection, APublishTheClientQueuedWhileDisconnectedIsAwaitedNotRepeated) {
    connect();
    // The transport reports the publish as not connected, and the client keeps its promise pending
    // instead of failing it.
    mqtt->answerPublish(PublishStatus::notConnected);
    auto disconnect = client->sendDisconnect();
    settle();
    EXPECT_EQ(outcome(disconnect), "pending");

    // The client sends it after the reconnect and reports it then.
    mqtt->dropConnection(socketError());
    settle();
    mqtt->answerPublish(PublishStatus::sent);
    // The first reconnect pause is one second; the reconnect sends the waiting publish once, and
    // only its confirmation resolves the promise.
    clock->advance(1);
    settle();
    mqtt->confirmPublish(mqtt->publications().back().messageId);
    settle();
    EXPECT_EQ(outcome(disconnect), "fulfilled");
    // Exactly one copy reached the inbox, so the publish was not repeated.
    EXPECT_EQ(mqtt->texts(peerInbox).size(), 1u);
}

TEST_F(SignalClientConnection, ResetDisconnectsOnlyWhatIsConnected) {
    // Reset on a never-connected client logs the disconnect but makes no transport call.
    client->reset();
    settle();
    EXPECT_TRUE(mqtt->calls().empty());
    EXPECT_TRUE(logged("DEBUG disconnect: Disconnecting MQTT client"));

    connect();
    announce("B");
    EXPECT_TRUE(client->hasJoined());
    client->reset();
    EXPECT_FALSE(client->hasJoined());
    EXPECT_FALSE(client->isConnected());
    settle();
    EXPECT_EQ(mqtt->calls().back(), "disconnect");

    // A new connect meets the peer afresh: the ids known before count no more.
    connect();
    EXPECT_FALSE(client->hasJoined());
    announce("B");
    EXPECT_TRUE(client->hasJoined());
    // Each connection sees the same two announce texts, so nothing learned before the reset
    // carries over.
    EXPECT_EQ(mqtt->texts(announceTopic), (std::vector<std::string>{"A", "A B", "A", "A B"}));
}

TEST_F(SignalClientConnection, ResetTearDownAndReleaseSettleEverythingThatWaits) {
    using Fixture = SignalClientConnection;
    // Resetting, tearing down and dropping the last reference must each settle pending promises
    // with `resetting`.
    const std::vector<std::pair<const char*, std::function<void(Fixture&)>>> endings{
        {"reset", [](Fixture& f) { f.client->reset(); }},
        {"tearDown", [](Fixture& f) { f.client->tearDown(); }},
        {"release", [](Fixture& f) { f.client.reset(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        mqtt = std::make_shared<quorvane::testing::FakeMqttTransport>();
        client = makeClient();
        connect();
        mqtt->answerPublish(PublishStatus::sent, false);
        // One promise waits for the broker's confirmation and one for the peer's join, so both
        // kinds of waiter are covered.
        auto published = client->sendDisconnect();                   // waits for the broker
        auto offer = client->sendSessionDescription(SdpType::offer, "sdp");  // waits for the join
        settle();
        // `keep` holds the client past `end`, so in the release case it is destroyed by
        // keep.reset(), after its queue has been captured for draining.
        auto keep = client;  // the queue outlives a released client
        const auto queue = client->dispatchQueue();
        end(*this);
        keep.reset();
        // Drains the captured queue until the transport shows no more activity, since the
        // fixture's own settle may go through the released client.
        quorvane::testing::settle({queue}, [this] { return mqtt->activity(); });
        EXPECT_EQ(outcome(published), resetting);
        EXPECT_EQ(outcome(offer), resetting);
    }

    // A connect under way is given up as well.
    mqtt = std::make_shared<quorvane::testing::FakeMqttTransport>();
    client = makeClient();
    // Leaving the CONNACK unanswered keeps the connect under way when reset runs.
    mqtt->answerConnect(std::nullopt);
    auto connected = client->connect();
    settle();
    client->reset();
    settle();
    EXPECT_EQ(outcome(connected), resetting);
}

TEST_F(SignalClientConnection, AfterTearDownEveryMqttOperationFails) {
    connect();
    announce("B");
    client->tearDown();
    settle();
    // tearDown destroys the transport, after which every MQTT operation is rejected with "MQTT is
    // not instantiated".
    EXPECT_TRUE(mqtt->destroyed());
    EXPECT_FALSE(client->isConnected());
    auto offer = client->sendSessionDescription(SdpType::offer, "sdp");
    auto connected = client->connect();
    settle();
    EXPECT_EQ(outcome(offer), "MQTT is not instantiated");
    EXPECT_EQ(outcome(connected), "MQTT is not instantiated");
    EXPECT_TRUE(logged("WARN mqttConnect: MQTT is not instantiated"));
}

TEST_F(SignalClientConnection, ALostConnectionIsRestoredWithGrowingPausesAndSubscribedAgain) {
    connect();
    // Unanswered CONNACKs keep each reconnect attempt hanging until the next dropConnection ends
    // it.
    mqtt->answerConnect(std::nullopt);
    mqtt->dropConnection(socketError());
    settle();
    EXPECT_FALSE(client->isConnected());
    // Pauses double from one second and stop growing at 128, as the two last entries show.
    for (double pause : {1, 2, 4, 8, 16, 32, 64, 128, 128}) {
        SCOPED_TRACE(pause);
        const auto attempts = count("connect");
        // Half a second before each pause ends no attempt has been made; at its end exactly one
        // has.
        clock->advance(pause - 0.5);
        EXPECT_EQ(count("connect"), attempts);
        clock->advance(0.5);
        EXPECT_EQ(count("connect"), attempts + 1);
        mqtt->dropConnection(socketError());
        settle();
    }
    // The next attempt after another 128 s is accepted.
    clock->advance(128);
    mqtt->acceptConnection();
    settle();
    EXPECT_TRUE(client->isConnected());
    // Two of each: the first connect and the resubscription after reconnecting.
    EXPECT_EQ(count("subscribe session/announce"), 2u);
    EXPECT_EQ(count("subscribe session/offer"), 2u);
    EXPECT_TRUE(logged("DEBUG reconnect: Subscribed again to session/announce and session/offer"));

    // Once back, the next loss starts again at one second.
    mqtt->dropConnection(socketError());
    settle();
    const auto attempts = count("connect");
    // The pause starts again at one second after a successful reconnect.
    clock->advance(1);
    EXPECT_EQ(count("connect"), attempts + 1);
}

TEST_F(SignalClientConnection, BrokerPortComesFromSslElseWssAndMustFitInSixteenBits) {
    // The ssl port wins, wss is used without it, and ws or tcp alone yields no port.
    EXPECT_EQ(SignalClient::brokerPort({.ws = 1, .wss = 2, .tcp = 3, .ssl = 4}), 4);
    EXPECT_EQ(SignalClient::brokerPort({.ws = 1, .wss = 2, .tcp = 3}), 2);
    EXPECT_EQ(SignalClient::brokerPort({.ws = 1, .tcp = 3}), std::nullopt);
    EXPECT_NO_THROW(makeClient({.ssl = 65535}));
    EXPECT_NO_THROW(makeClient({.wss = 1}));
    // Zero, negative and above-65535 ports all make client construction throw.
    for (std::int64_t port : {0, -1, 65536, 1 << 20}) {
        EXPECT_THROW(makeClient({.ssl = port}), std::invalid_argument) << port;
    }
    // A configuration with neither ssl nor wss is rejected as well.
    EXPECT_THROW(makeClient({.ws = 80, .tcp = 1883}), std::invalid_argument);
}
