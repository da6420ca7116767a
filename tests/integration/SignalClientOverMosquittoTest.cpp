// SignalClients against a real mosquitto broker over TLS on 127.0.0.1, trusting the broker's
// throw-away CA. Everything runs in real time; waits are bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "log/ZephLogger.hpp"
#include "network/NetworkStatus.hpp"
#include "rest/QuorvaneServices.hpp"
#include "signaling/MosquittoTransport.hpp"
#include "signaling/SignalClient.hpp"
#include "support/FakeReachabilitySource.hpp"
#include "support/MosquittoBroker.hpp"
#include "support/RecordingSignalDelegate.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeReachabilitySource;
using quorvane::testing::MosquittoBroker;
using quorvane::testing::RecordingSignalDelegate;

/// Waits up to `limit` for `condition`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    // A steady clock keeps wall-clock changes from moving the deadline. The condition is polled
    // every 5 ms and is always checked once, so the result is false only after the deadline passes
    // with it still false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Turns any promise with isPending, isFulfilled and error into a string: "pending" if it has not
// settled within eventually's default 15 s, "fulfilled", or the message of the exception it was
// rejected with.
template <class P>
std::string outcome(const P& promise) {
    if (!eventually([&] { return !promise.isPending(); })) return "pending";
    if (promise.isFulfilled()) return "fulfilled";
    try {
        // Rethrowing the stored exception_ptr is how its message is read; an error not derived
        // from std::exception escapes the catch and fails the test.
        std::rethrow_exception(promise.error());
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// One side of a session: its client, what it heard and what it logged.
struct Side {
    // Each side has its own TRACE-level logger, so logged() searches only the messages of that
    // side's client.
    std::shared_ptr<ZephLogger> logger = std::make_shared<ZephLogger>(nullptr, LogLevel::TRACE, true);
    std::shared_ptr<RecordingSignalDelegate> delegate = std::make_shared<RecordingSignalDelegate>();
    std::shared_ptr<SignalClient> client;

    // Matches a whole message exactly, not a substring.
    bool logged(const std::string& message) const {
        const auto entries = logger->getLogStore();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.message == message; });
    }
    std::vector<std::string> signals() const { return delegate->signals(); }
};

/// Records what is published on one topic, as text, through a client of its own.
class Listener {
public:
    // The client id "listener-" plus the topic keeps listeners apart from the sides (ids A, B, C)
    // and from each other. The constructor returns only once the subscription is acknowledged, or
    // after eventually's 15 s with a failed expectation, so later publications are not missed.
    Listener(const MosquittoBroker& broker, const std::string& topic)
        : transport_({"listener-" + topic, broker.host(), broker.port(), broker.username(), broker.password()},
                     broker.caFile()) {
        MqttTransport::Events events;
        // Subscribing on each connect acknowledgement means the subscription is made only after
        // the broker has accepted the connection.
        events.connectAck = [this, topic](MqttTransport::Attempt, int) { transport_.subscribe(topic); };
        events.subscribed = [this](int, bool) { subscribed_ = true; };
        events.received = [this](std::string, std::vector<std::uint8_t> payload) {
            // The mutex guards texts_ between this callback and texts() called from the test
            // thread.
            std::lock_guard lock(mutex_);
            texts_.emplace_back(payload.begin(), payload.end());
        };
        transport_.setEvents(events);
        transport_.connect();
        EXPECT_TRUE(eventually([this] { return subscribed_.load(); }));
    }

    // Returns a copy, so callers may sort or scan it without holding the lock.
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    MosquittoTransport transport_;
    // Atomic because the subscribed callback sets it while the constructor polls it.
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class SignalClientOverMosquitto : public ::testing::Test {
public:
    /// A side on the session `root`; the offer side reads "<root>/offer", the others "<root>/answer".
    Side side(const std::string& id, const std::string& root, bool offerSide, const std::string& password) {
        // The offer side reads root/offer and publishes on root/answer; every other side reads
        // root/answer and publishes on root/offer. The inbox test below relies on this, since the
        // offer side's disconnect shows up on session/answer. The password is a parameter so a
        // wrong one can be tried.
        Side side;
        const std::string offerTopic = root + "/offer";
        const std::string answerTopic = root + "/answer";
        side.client = SignalClient::create(services, {broker.host(), {.ssl = broker.port()}}, broker.username(),
                                           password, id, root, offerSide ? answerTopic : offerTopic,
                                           offerSide ? offerTopic : answerTopic, 10, side.logger,
                                           MosquittoTransport::factory(broker.caFile()));
        side.client->setDelegate(side.delegate);
        return side;
    }
    // The announcement tests expect the ids "A" for the offer side and "B" for the answer side.
    Side offerSide(const std::string& root = "session") { return side("A", root, true, broker.password()); }
    Side answerSide(const std::string& root = "session") { return side("B", root, false, broker.password()); }

    // True once every listed client reports hasJoined, within eventually's 15 s.
    static bool joined(const std::vector<Side*>& sides) {
        return eventually([&] {
            return std::all_of(sides.begin(), sides.end(), [](Side* s) { return s->client->hasJoined(); });
        });
    }

    MosquittoBroker broker;
    std::shared_ptr<FakeReachabilitySource> network =
        std::make_shared<FakeReachabilitySource>(FakeReachabilitySource::online);
    std::shared_ptr<QuorvaneServices> services = std::make_shared<QuorvaneServices>(
        "https://127.0.0.1:9", "key", NetworkStatus::create(Reachability::create(network, DispatchQueue::main())));
};

TEST_F(SignalClientOverMosquitto, TwoSidesMeetWhicheverConnectsFirst) {
    // Each order gets its own root, so each round's listener hears only that round's clients.
    for (bool offerFirst : {true, false}) {
        SCOPED_TRACE(offerFirst ? "offer side first" : "answer side first");
        const std::string root = offerFirst ? "first" : "second";
        Listener announcements(broker, root + "/announce");
        auto a = offerSide(root);
        auto b = answerSide(root);
        Side& early = offerFirst ? a : b;
        Side& late = offerFirst ? b : a;
        // The first client connects alone; with no peer yet it cannot have joined.
        ASSERT_EQ(outcome(early.client->connect()), "fulfilled");
        EXPECT_FALSE(early.client->hasJoined());
        ASSERT_EQ(outcome(late.client->connect()), "fulfilled");
        ASSERT_TRUE(joined({&a, &b}));

        // Each side announces its bare id and then, once, the id it heard.
        ASSERT_TRUE(eventually([&] { return announcements.texts().size() == 4; }));
        // Waiting 200 ms more after four texts arrive lets an unwanted fifth announcement show up
        // and fail the comparison. Sorting removes the interleaving of the two sides.
        std::this_thread::sleep_for(200ms);
        auto texts = announcements.texts();
        std::sort(texts.begin(), texts.end());
        // A bare id is a side's first announcement; "A B" is A announcing that it heard B.
        EXPECT_EQ(texts, (std::vector<std::string>{"A", "A B", "B", "B A"}));
    }
}

TEST_F(SignalClientOverMosquitto, ThreeSidesAllLearnEachOther) {
    Listener announcements(broker, "session/announce");
    auto a = offerSide();
    auto b = answerSide();
    // C is a second answer side, so it reads root/answer like B.
    auto c = side("C", "session", false, broker.password());
    for (auto* s : {&a, &b, &c}) ASSERT_EQ(outcome(s->client->connect()), "fulfilled");
    ASSERT_TRUE(joined({&a, &b, &c}));
    // Each side's last announcement names both others.
    for (const std::string id : {"A", "B", "C"}) {
        EXPECT_TRUE(eventually([&] {
            const auto texts = announcements.texts();
            return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                // rfind with position 0 is a starts-with test; with one-letter ids, a size of 5
                // means "X Y Z", the side's id followed by both others, for example "A B C".
                return text.rfind(id + " ", 0) == 0 && text.size() == 5;
            });
        })) << id;
    }
}

TEST_F(SignalClientOverMosquitto, SignalsArriveWithTheirFields) {
    auto a = offerSide();
    auto b = answerSide();
    ASSERT_EQ(outcome(a.client->connect()), "fulfilled");
    ASSERT_EQ(outcome(b.client->connect()), "fulfilled");
    ASSERT_TRUE(joined({&a, &b}));

    // The recording delegate renders a signal as its kind followed by its fields, separated by
    // spaces.
    EXPECT_EQ(outcome(a.client->sendSessionDescription(SdpType::offer, "v=0\r\no=offer")), "fulfilled");
    EXPECT_EQ(outcome(b.client->sendSessionDescription(SdpType::answer, "v=0\r\no=answer")), "fulfilled");
    EXPECT_EQ(outcome(b.client->sendIceCandidate({"candidate:1 1 udp 9 127.0.0.1 5000 typ host", 1, "0"}, 1)),
              "fulfilled");
    EXPECT_EQ(outcome(b.client->sendIceCandidate({"candidate:2", 0, std::nullopt})), "fulfilled");
    EXPECT_EQ(outcome(b.client->sendDisconnect()), "fulfilled");

    // B hears only the offer, the one signal A sends; A hears all four of B's.
    EXPECT_TRUE(eventually([&] { return b.signals().size() == 1 && a.signals().size() == 4; }));
    EXPECT_EQ(b.signals(), std::vector<std::string>{"offer v=0\r\no=offer"});
    // A candidate sent without media id arrives with an empty one.
    EXPECT_EQ(a.signals(), (std::vector<std::string>{"answer v=0\r\no=answer",
                                                     "candidate candidate:1 1 udp 9 127.0.0.1 5000 typ host 1 0",
                                                     "candidate candidate:2 0 ", "disconnect"}));
    EXPECT_TRUE(a.logged("Got disconnect!"));
}

// An offer sent before any peer joined stays pending, while the disconnect is published at once,
// so the answer inbox holds exactly one text. When B connects, the offer goes out and the inbox
// reaches two.
TEST_F(SignalClientOverMosquitto, OffersWaitForTheJoinButADisconnectGoesAtOnce) {
    Listener answerInbox(broker, "session/answer");
    auto a = offerSide();
    ASSERT_EQ(outcome(a.client->connect()), "fulfilled");
    auto offer = a.client->sendSessionDescription(SdpType::offer, "sdp");
    EXPECT_EQ(outcome(a.client->sendDisconnect()), "fulfilled");
    EXPECT_TRUE(eventually([&] { return answerInbox.texts().size() == 1; }));
    EXPECT_TRUE(offer.isPending());

    auto b = answerSide();
    ASSERT_EQ(outcome(b.client->connect()), "fulfilled");
    EXPECT_EQ(outcome(offer), "fulfilled");
    EXPECT_TRUE(eventually([&] { return b.signals() == std::vector<std::string>{"offer sdp"}; }));
    EXPECT_EQ(answerInbox.texts().size(), 2u);
}

// A session's end resets its signaling, and the owner may let go of the client at once: the
// broker still hears a goodbye, not a dropped connection.
TEST_F(SignalClientOverMosquitto, AClientReleasedRightAfterItsResetSaysGoodbye) {
    auto a = offerSide();
    ASSERT_EQ(outcome(a.client->connect()), "fulfilled");
    // reset() ends the signalling; releasing the test's pointer right after checks that the
    // goodbye is still sent.
    a.client->reset();
    a.client.reset();
    // The broker log shows "disconnected" for a client that said goodbye and "closed its
    // connection" for a dropped one. ended returns whichever it finds first in that order, or an
    // empty string while neither appears.
    const auto ended = [&] {
        const auto log = broker.log();
        for (const char* end : {"Client A disconnected.", "Client A closed its connection."}) {
            if (log.find(end) != std::string::npos) return std::string(end);
        }
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
    EXPECT_EQ(ended(), "Client A disconnected.");
}

// libmosquitto sets its TLS state up, without a lock, in the first connection of the process. The
// first connections of several transports made at once must not race there: a second set-up leaves
// the first one leaked (the address sanitizer reports it at exit).
TEST_F(SignalClientOverMosquitto, TheFirstConnectionsOfTheProcessMayStartAtOnce) {
    // Eight transports with ids first-0 to first-7. The latch releases all eight threads at once,
    // so their first connects overlap; each acknowledgement with return code 0 adds one to
    // accepted.
    constexpr int count = 8;
    // Atomic because connect-acknowledgement callbacks update it while the test thread reads it.
    std::atomic<int> accepted{0};
    MqttTransport::Events events;
    events.connectAck = [&](MqttTransport::Attempt, int returnCode) { accepted += returnCode == 0; };
    std::vector<std::unique_ptr<MosquittoTransport>> transports;
    for (int i = 0; i < count; ++i) {
        transports.push_back(std::make_unique<MosquittoTransport>(
            MqttSettings{"first-" + std::to_string(i), broker.host(), broker.port(), broker.username(),
                         broker.password()},
            broker.caFile()));
        transports.back()->setEvents(events);
    }
    std::latch start(count);
    // Declared after transports, so the jthreads are joined before the transports they use are
    // destroyed.
    std::vector<std::jthread> connecting;
    for (auto& transport : transports) {
        connecting.emplace_back([&] {
            start.arrive_and_wait();
            transport->connect();
        });
    }
    EXPECT_TRUE(eventually([&] { return accepted == count; }));
}

// The broker refuses the wrong password with MQTT return code 5. The connect promise is rejected
// with that message, and the client logs the refusal and stays disconnected.
TEST_F(SignalClientOverMosquitto, AWrongPasswordIsRefused) {
    auto a = side("A", "session", true, "not the token");
    EXPECT_EQ(outcome(a.client->connect()), "Connection request rejected by MQTT client: not authorized (return code 5)");
    EXPECT_TRUE(a.logged("Connection request rejected by MQTT server"));
    EXPECT_FALSE(a.client->isConnected());
}

TEST_F(SignalClientOverMosquitto, TheSystemTrustStoreDoesNotKnowTheTestCa) {
    // No transport factory and no CA file are passed, and the logger is null. The broker's
    // throw-away CA is then unknown, so the TLS handshake fails.
    auto client = SignalClient::create(services, {broker.host(), {.ssl = broker.port()}}, broker.username(),
                                       broker.password(), "A", "session", "session/answer", "session/offer", 10,
                                       nullptr);
    EXPECT_EQ(outcome(client->connect()), "A TLS error occurred.");
}

TEST_F(SignalClientOverMosquitto, BothSidesComeBackAfterTheBrokerRestarts) {
    auto a = offerSide();
    auto b = answerSide();
    ASSERT_EQ(outcome(a.client->connect()), "fulfilled");
    ASSERT_EQ(outcome(b.client->connect()), "fulfilled");
    ASSERT_TRUE(joined({&a, &b}));

    broker.stop();
    // Stopping the broker must show up as a lost connection on both clients before it starts
    // again.
    ASSERT_TRUE(eventually([&] { return !a.client->isConnected() && !b.client->isConnected(); }));
    broker.start();
    const std::string again = "Subscribed again to session/announce and session/";
    // Each side logs a resubscription to the announce topic and its own read topic, offer for A
    // and answer for B; the 30 s limit covers the reconnect after the restart.
    ASSERT_TRUE(eventually([&] { return a.logged(again + "offer") && b.logged(again + "answer"); }, 30s));
    EXPECT_TRUE(a.client->isConnected());
    EXPECT_TRUE(a.client->hasJoined());

    // B hears only this offer, which shows the joined session carries signals after the restart.
    EXPECT_EQ(outcome(a.client->sendSessionDescription(SdpType::offer, "after the restart")), "fulfilled");
    EXPECT_TRUE(eventually([&] { return b.signals() == std::vector<std::string>{"offer after the restart"}; }));
}

}  // namespace
}  // namespace quorvane
