// Two session clients of this process over their real transports: the session is created and
// joined by PIN through the mock REST service, signaling goes through a mosquitto broker over TLS
// on 127.0.0.1 and WebRTC stays on loopback. Time is real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MockRestService.hpp"
#include "connection/WebRtcClientTesting.hpp"
#include "rtc/PeerConnection.hpp"
#include "support/BrokerService.hpp"
#include "support/Eventually.hpp"
#include "client/ClientHarness.hpp"
#include "quorvane/QVError.hpp"
#include "support/LoopbackClientPair.hpp"
#include "support/MosquittoBroker.hpp"
#include "support/RecordingDelegate.hpp"
#include "support/RecordingLogger.hpp"
#include "support/TimeScale.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClientPair;
using testing::MosquittoBroker;
using testing::RecordingDelegate;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// The broker is built with these two as its credentials, and serviceOptionsFor(broker) gives the
// service the same pair to hand out; the refusal test below changes only the service's copy of the
// token, so the broker turns the clients away.
constexpr const char* apiKey = "mock-api-key";
constexpr const char* sessionToken = "session-token";

// Wraps the string's bytes with the "text/plain" tag; commands and queries below carry their case
// name this way, and the handlers turn the bytes back into that name.
QVTaggedData text(const std::string& value) { return QVTaggedData("text/plain", Bytes(value.begin(), value.end())); }

/// "fulfilled", "<status> <message>" for a QVError, else the error's text.
std::string describe(const std::exception_ptr& error) {
    // Example: a QVError built as QVError("not here", 404) reads "404 not here". An exception not
    // derived from std::exception is not caught here and leaves describe.
    if (!error) return "fulfilled";
    try {
        std::rethrow_exception(error);
    } catch (const QVError& answer) {
        return std::to_string(answer.statusCode()) + " " + answer.message();
    } catch (const std::exception& other) {
        return other.what();
    }
}

/// A broker, the mock service handing out its port and password, and two clients in one session
/// (unless told not to join them) with recording hosts.
struct LiveSession {
    // Members are initialised in declaration order, not in the order of this list, so broker,
    // console and both hosts already exist when service and clients use them. With join false, pin
    // stays empty and the clients are neither started nor joined.
    explicit LiveSession(bool join = true)
        : service(testing::serviceOptionsFor(broker)),
          clients(service.start(), apiKey, broker, offerHost, answerHost, console) {
        if (join) pin = clients.connect();
    }
    // The body runs before any member is destroyed, so the service stops while the clients and the
    // broker still exist.
    ~LiveSession() { service.stop(); }

    /// The log bodies uploaded for `role` so far.
    std::vector<nlohmann::json> uploads(const std::string& role) const {
        // The suffix makes a target such as "/logs/abc/offer" match only the role asked for.
        const std::string suffix = "/" + role;
        for (const auto& request : service.requests()) {
            const auto& target = request.target;
            // Only the first matching POST counts. Example: "/logs/abc/offer" has size 15 and
            // suffix "/offer" has size 6, so substr(6, 15 - 6 - 6) yields "abc", the id passed to
            // postedLogs.
            if (request.method == "POST" && target.starts_with("/logs/") && target.ends_with(suffix)) {
                return service.postedLogs(target.substr(6, target.size() - 6 - suffix.size()), role);
            }
        }
        // No upload for this role yet.
        return {};
    }

    // Declared first so that it is built before the service that reads its options and destroyed
    // after the service and the clients.
    MosquittoBroker broker{apiKey, sessionToken};
    mock::MockRestService service;
    std::shared_ptr<testing::RecordingLogger> console = std::make_shared<testing::RecordingLogger>();
    std::shared_ptr<RecordingDelegate> offerHost = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> answerHost = std::make_shared<RecordingDelegate>();
    LoopbackClientPair clients;
    std::string pin;
};

// --- Start-up and shut-down, a session of their own each -----------------------------------------

TEST(QuorvaneClientSessionTest, StartsASessionByPinThroughTheServiceAndTheBroker) {
    LiveSession live;
    // The PIN returned by the joined pair must be exactly six digits.
    EXPECT_THAT(live.pin, ::testing::MatchesRegex("[0-9]{6}"));
    EXPECT_TRUE(live.offerHost->waitFor("connect"));
    EXPECT_TRUE(live.answerHost->waitFor("connect"));
    // Each request is reduced to "METHOD target" so it can be compared as a plain string.
    std::vector<std::string> requests;
    for (const auto& request : live.service.requests()) requests.push_back(request.method + " " + request.target);
    // Order is free, but any extra or missing request fails: one creation, one lookup by this PIN
    // and two GET /connection.
    EXPECT_THAT(requests, ::testing::UnorderedElementsAre("POST /sessions", "GET /sessions/" + live.pin,
                                                          "GET /connection", "GET /connection"));
}

TEST(QuorvaneClientSessionTest, AMessageSentBeforeThePeerJoinedIsReportedAfterTheConnection) {
    // Not joined, so this test starts and joins the session itself; the one deadline bounds both
    // steps together at 30 seconds.
    LiveSession live(false);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto pin = testing::settled(live.clients.offer()->initiateSupportSession(), deadline, "the start-up");
    // It waits for the channel, and arrives with its opening.
    auto sent = live.clients.offer()->sendNotification(QVNotification(1, text("before you joined")));
    testing::settled(live.clients.answer()->connectToSupportSession(pin), deadline, "the join");
    // The early send is settled only once the join has completed.
    EXPECT_EQ(describe(testing::outcome(sent)), "fulfilled");
    ASSERT_TRUE(live.answerHost->waitFor("notification"));
    // The exact order shows that the notification reached the answer host only after its connect
    // event.
    EXPECT_THAT(live.answerHost->events(), ElementsAre("connect", "raw(Notification)", "notification"));
}

TEST(QuorvaneClientSessionTest, AClientReleasedWithWorkInFlightSettlesItAllAndReachesItsHostNoMore) {
    LiveSession live;
    // A console of its own replaces the offer client's logger, so the lines written as it goes
    // away can be read in isolation.
    auto offerConsole = std::make_shared<testing::RecordingLogger>();
    live.clients.offer()->setLogger(offerConsole);
    // A 60-second timeout with acknowledgement on finished, and the answer host never completes
    // it, so the command is still open when the client is released.
    auto command = live.clients.offer()->sendCommand(QVCommand(1, text("never answered"), QVAcknowledgeOn::finished), 60);
    ASSERT_TRUE(live.answerHost->waitFor("command"));
    std::vector<Promise<void>> sends;
    // Far more than the channel buffers: most still wait in the transport.
    for (int i = 0; i < 64; ++i) {
        // Each notification carries 1 << 20 = 1,048,576 bytes of value 7, so 64 of them queue
        // about 64 MiB.
        sends.push_back(live.clients.offer()->sendNotification(QVNotification(1, QVTaggedData("", Bytes(1 << 20, 7)))));
    }
    // Drops the pair's reference. The checks below expect the client to have written
    // "QuorvaneClient deinitialized" as its last line by the time reset returns.
    live.clients.offer().reset();  // without disconnect
    // Snapshots taken right after the release; they are compared at the end to show that nothing
    // more was logged or delivered to the host.
    const auto printed = offerConsole->calls();
    const auto heard = live.offerHost->events();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back().message, "QuorvaneClient deinitialized");

    std::map<std::string, int> outcomes;
    // Counts the outcomes by their description. Every send must already be settled here, and at
    // least one must have failed on the closed channel.
    for (const auto& send : sends) ++outcomes[describe(testing::outcome(send))];
    EXPECT_GT(outcomes["The data channel is closed"], 0);
    outcomes.erase("The data channel is closed");
    outcomes.erase("fulfilled");
    // After removing the two accepted outcomes, any key left is unexpected. gtest builds the
    // streamed message only when the expectation fails, which is also the only time begin() is
    // dereferenced, and the map is then not empty.
    EXPECT_TRUE(outcomes.empty()) << outcomes.begin()->first;
    // The pending command is rejected rather than left open.
    EXPECT_EQ(describe(testing::outcome(command)),
              "Failed to initialize session with error: Quorvane Client has been deinitialized");
    // The peer connection closes meanwhile, until the peer hears the silence.
    ASSERT_TRUE(live.answerHost->waitFor("reset"));
    EXPECT_EQ(offerConsole->calls().size(), printed.size());
    EXPECT_EQ(live.offerHost->events(), heard);
}

/// Parameter: whether the offer side is the one that disconnects.
class QuorvaneClientDisconnectTest : public ::testing::TestWithParam<bool> {};

TEST_P(QuorvaneClientDisconnectTest, TheOtherSideHearsAnExpectedDisconnectAndUploadsItsLogs) {
    LiveSession live;
    // With true the offer client leaves, and the answer client stays to hear it.
    const bool offerLeaves = GetParam();
    // References into the pair and into the session, chosen once so the rest of the test is the
    // same for both directions.
    auto& leaving = offerLeaves ? live.clients.offer() : live.clients.answer();
    auto& staying = offerLeaves ? live.clients.answer() : live.clients.offer();
    auto& leavingHost = offerLeaves ? live.offerHost : live.answerHost;
    auto& stayingHost = offerLeaves ? live.answerHost : live.offerHost;

    // The disconnect itself must succeed, and the staying host must then hear disconnect(true).
    EXPECT_EQ(describe(testing::outcome(leaving->disconnect(true))), "fulfilled");
    ASSERT_TRUE(stayingHost->waitFor("disconnect(true)"));
    EXPECT_FALSE(leaving->isConnected());
    EXPECT_FALSE(staying->isConnected());

    // Uploads are looked up by the staying side's role.
    const auto role = offerLeaves ? "answer" : "offer";
    // Polls for up to 20 seconds, because the upload arrives some time after the disconnect event.
    ASSERT_TRUE(testing::eventually([&] { return !live.uploads(role).empty(); }, 20s));
    const auto uploaded = live.uploads(role);
    // Exactly one upload, whose log entries must include the staying client's "WebRTC Client
    // disconnected" line and whose metrics must not be empty.
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_THAT(uploaded[0]["entries"], ::testing::Contains(::testing::Truly([](const nlohmann::json& entry) {
                    return entry["message"] == "WebRTC Client disconnected";
                })));
    EXPECT_FALSE(uploaded[0]["metrics"].empty());
    EXPECT_TRUE(live.uploads(offerLeaves ? "offer" : "answer").empty()) << "the host's own disconnect uploads nothing";
    // The leaving client's own host receives no disconnect callback of either kind.
    EXPECT_EQ(leavingHost->count("disconnect(true)") + leavingHost->count("disconnect(false)"), 0u);
}

// Names the two instances after the side that leaves, so a failure shows its direction.
INSTANTIATE_TEST_SUITE_P(QuorvaneClientSession, QuorvaneClientDisconnectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OfferLeaves" : "AnswerLeaves"; });

TEST(QuorvaneClientSessionTest, ABrokerThatRefusesTheSessionsCredentialsIsReportedWithItsReason) {
    // Built by hand rather than through LiveSession, because the service has to get options
    // different from the broker's.
    MosquittoBroker broker{apiKey, sessionToken};
    auto options = testing::serviceOptionsFor(broker);
    // The service will hand the clients this token as their broker password, which the broker does
    // not accept.
    options.sessionToken = "not the broker's password";
    mock::MockRestService service(options);
    const auto base = service.start();
    auto offerConsole = std::make_shared<testing::RecordingLogger>();
    auto offerHost = std::make_shared<RecordingDelegate>();
    // Only the offer side keeps its host and console; the answer side is checked through its
    // rejected promise alone.
    auto offer = testing::makeLoopbackClient(base, apiKey, broker.caFile(), offerHost, offerConsole);
    auto answer = testing::makeLoopbackClient(base, apiKey, broker.caFile(), std::make_shared<RecordingDelegate>());
    // The same text is expected in the offer client's error log and as the message of the answer
    // side's QVError.
    const std::string refused = "Connection request rejected by MQTT client: not authorized (return code 5)";
    const auto deadline = std::chrono::steady_clock::now() + 30s;

    // The offer side has its PIN first; the refusal ends its session and is logged.
    const auto pin = testing::settled(offer->initiateSupportSession(), deadline, "initiateSupportSession");
    // The PIN comes back from the service, and the refused broker connection then ends the offer's
    // session with disconnect(false).
    ASSERT_TRUE(offerHost->waitFor("disconnect(false)"));
    EXPECT_THAT(offerConsole->calls(), ::testing::Contains(::testing::Truly([&](const auto& call) {
                    return call.level == "ERROR" && call.message == "Failed to connect as offer: " + refused;
                })));
    // The answer side's start-up is rejected with it, caught as the documented type alone.
    try {
        // Settling successfully is a failure here. Only QVError is caught, so any other exception
        // type leaves the test, and gtest reports it as a failure.
        testing::settled(answer->connectToSupportSession(pin), deadline, "connectToSupportSession");
        ADD_FAILURE() << "joined";
    } catch (const QVError& error) {
        // A refused broker connection carries status code 0.
        EXPECT_EQ(error.statusCode(), 0u);
        EXPECT_EQ(error.message(), refused);
    }
    service.stop();
}

TEST(QuorvaneClientSessionTest, AnAnswerInPartsThatAResetCutsFailsAndIsNeverTakenAsWhole) {
    MosquittoBroker broker{apiKey, sessionToken};
    mock::MockRestService service(testing::serviceOptionsFor(broker));
    const auto base = service.start();
    // Set by the wrapped factory below each time it builds a transport, so after start-up it holds
    // the one the asker uses.
    std::shared_ptr<TransportLayer> askersTransport;  // kept to cut its connection
    auto asker = testing::makeLoopbackClient(
        base, apiKey,
        [transports = testing::webRtcTransports(broker.caFile()), &askersTransport](const auto& configuration) {
            return askersTransport = transports(configuration);
        },
        std::make_shared<RecordingDelegate>());
    auto answererHost = std::make_shared<RecordingDelegate>();
    auto answerer = testing::makeLoopbackClient(base, apiKey, broker.caFile(), answererHost);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto pin = testing::settled(asker->initiateSupportSession(), deadline, "the start-up");
    testing::settled(answerer->connectToSupportSession(pin), deadline, "the join");
    // Both clients must report a connection before the query is sent, so the cut below hits an
    // established channel.
    ASSERT_TRUE(testing::eventually([&] { return asker->isConnected() && answerer->isConnected(); }));

    // The answerer's host gives 31 parts of 1 MiB from a thread of its own, and the last once the
    // asker's connection is cut, while most of the earlier parts are still on their way.
    std::jthread host;
    // Locals are destroyed in reverse order, so `cut` goes before `host` is joined. A promise
    // abandoned without a value makes its future ready with broken_promise, so cutDone.wait()
    // returns and the join does not hang.
    std::promise<void> cut;  // after `host`: a test that stops early lets it go
    // The callback returns at once; the parts are answered from the jthread stored in `host`.
    answererHost->onQuery = [&host, cutDone = cut.get_future().share()](const QVQuery&, const QVQueryContext& context) {
        host = std::jthread([context, cutDone] {
            // Parts 1 to 31, each 1 MiB filled with its own number and each marked as not last.
            for (int part = 1; part < 32; ++part) context.respond(QVTaggedData("", Bytes(1 << 20, part)), false);
            cutDone.wait();
            // Sent only once the test has cut the connection and set `cut`.
            context.respond(text("last"), true);
        });
    };
    std::promise<void> firstPart;
    std::atomic<int> received = 0;
    std::atomic<bool> lastReceived = false;
    // The handler counts every part. The post-increment makes only the first call see 0, so
    // firstPart is set exactly once.
    auto receipt = asker->sendQuery(QVQuery(9, text("parts")), 60 * testing::timeScale(),
                                    [&](const QVTaggedData&, bool last) {
                                        if (received++ == 0) firstPart.set_value();
                                        if (last) lastReceived = true;
                                    });
    // Cuts only once the answer is known to be flowing.
    ASSERT_EQ(firstPart.get_future().wait_for(30s), std::future_status::ready);
    // Closes the asker's peer connection directly through the testing accessor. A dynamic_cast on
    // a reference throws std::bad_cast if the transport is not a WebRtcClient.
    WebRtcClientTesting::peerConnection(dynamic_cast<WebRtcClient&>(*askersTransport))->close();
    // Lets the host thread send its last part, now after the cut.
    cut.set_value();

    try {
        // The answer must fail within 60 scaled seconds; settling successfully would mean that a
        // cut answer was taken as whole.
        testing::settled(receipt.complete(), std::chrono::steady_clock::now() + 60s * testing::timeScale(), "the answer");
        ADD_FAILURE() << "answered whole with " << received << " of 32 parts";
    } catch (const QVError& error) {
        // Both kinds of failure carry status 500.
        EXPECT_EQ(error.statusCode(), 500u);
        // Whichever comes first: the answerer's word that a part was not sent, or the asker's own
        // loss of a part that was on its way at the cut.
        EXPECT_THAT(error.message(), ::testing::AnyOf(::testing::StartsWith("A part of the answer was not sent: "),
                                                      ::testing::StartsWith("The answer may be incomplete: ")));
    }
    // The last part never reaches the asker's handler.
    EXPECT_FALSE(lastReceived);
    service.stop();
}

// --- Messages, over one session shared by the suite ----------------------------------------------

class QuorvaneClientMessagingTest : public ::testing::Test {
protected:
    // One session serves the whole suite. A failure to build it is kept as text rather than
    // thrown, leaving live_ null, so every test then fails in SetUp with that reason.
    static void SetUpTestSuite() {
        try {
            live_ = new LiveSession;
        } catch (const std::exception& error) {
            setUpFailure_ = error.what();
        }
    }
    // Runs after the last test of the suite, and tears down the clients, the service and the
    // broker together.
    static void TearDownTestSuite() {
        delete live_;
        live_ = nullptr;
    }

    /// Fresh hosts for each test.
    void SetUp() override {
        // ASSERT in SetUp stops the test before the null clients are used.
        ASSERT_NE(live_, nullptr) << setUpFailure_;
        // Each test's fixture builds new recording delegates, so events and counts start empty for
        // each test even though the clients are shared.
        offer_->setDelegate(offerHost_);
        answer_->setDelegate(answerHost_);
    }

    /// Records the parts of a query's answer: "data:last" or "data:more".
    struct Parts {
        std::mutex mutex;
        std::vector<std::string> seen;
        // Captures this, so the Parts must outlive the receipt it is handed to.
        QVQueryReceipt::Handler handler() {
            return [this](const QVTaggedData& data, bool last) {
                std::lock_guard lock(mutex);
                // Example: the part "a" that is not last is recorded as "a:more". The lock is
                // needed because the handler may run on a thread other than the test's.
                seen.push_back(std::string(data.data().begin(), data.data().end()) + (last ? ":last" : ":more"));
            };
        }
        std::vector<std::string> get() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };

    static inline LiveSession* live_ = nullptr;
    static inline std::string setUpFailure_;
    // Initialised when gtest builds the fixture, after SetUpTestSuite; null if that failed, which
    // SetUp then catches.
    std::shared_ptr<QuorvaneClient> offer_ = live_ ? live_->clients.offer() : nullptr;
    std::shared_ptr<QuorvaneClient> answer_ = live_ ? live_->clients.answer() : nullptr;
    std::shared_ptr<RecordingDelegate> offerHost_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> answerHost_ = std::make_shared<RecordingDelegate>();
};

TEST_F(QuorvaneClientMessagingTest, NotificationsArriveWholeEitherWay) {
    Bytes binary(300);
    // Every index divisible by 3 is 0, and the rest wrap to 8 bits. Example: index 256 is not
    // divisible by 3 but casts to 0, while index 257 casts to 1.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i);
    struct Case {
        const char* name;
        bool fromOffer;
        QVNotification notification;
    };
    // Covers an empty payload, category 0 and category 65535, and both directions for binary data.
    const std::vector<Case> cases{
        {"no bytes", true, QVNotification(0, QVTaggedData("", {}))},
        {"binary with NULs", true, QVNotification(65535, QVTaggedData("application/octet-stream", binary))},
        {"binary with NULs, answer to offer", false, QVNotification(7, QVTaggedData("application/x-binary", binary))},
    };
    for (const auto& [name, fromOffer, notification] : cases) {
        SCOPED_TRACE(name);
        auto& receiver = fromOffer ? answerHost_ : offerHost_;
        // The host's notifications grow from case to case, so each case waits for one more than
        // were there before it.
        const auto before = receiver->notifications().size();
        EXPECT_EQ(describe(testing::outcome((fromOffer ? offer_ : answer_)->sendNotification(notification))),
                  "fulfilled");
        ASSERT_TRUE(receiver->waitFor("notification", before + 1));
        // The newest notification is the one this case sent.
        const auto received = receiver->notifications().back();
        EXPECT_EQ(received.category(), notification.category());
        EXPECT_EQ(received.data().tag(), notification.data().tag());
        EXPECT_EQ(received.data().data(), notification.data().data());
    }
}

TEST_F(QuorvaneClientMessagingTest, CommandsAreSettledAsTheReceiverAnswers) {
    using Answer = std::function<void(const QVCommandContext&)>;
    struct Case {
        const char* name;
        QVAcknowledgeOn acknowledgeOn;
        Answer answer;
        double timeout;
        std::string outcome;
    };
    // The timeout is in seconds. "On receipt" is fulfilled even though its handler does nothing;
    // "never answered" uses half a second, and its expected text names that value.
    const std::vector<Case> cases{
        {"on receipt", QVAcknowledgeOn::received, [](const auto&) {}, 20, "fulfilled"},
        {"on finish", QVAcknowledgeOn::finished, [](const auto& context) { context.complete(); }, 20, "fulfilled"},
        {"with an error", QVAcknowledgeOn::finished,
         [](const auto& context) { context.error(QVError("not here", 404)); }, 20, "404 not here"},
        {"throwing", QVAcknowledgeOn::finished, [](const auto&) { throw std::runtime_error("host failure"); }, 20,
         "500 Runtime error occurred in user defined command response callback"},
        {"never answered", QVAcknowledgeOn::finished, [](const auto&) {}, 0.5,
         "Timeout (0.5 seconds) hit before receiving a response to this command"},
    };
    // The command's text names its case: one handler serves them all.
    answerHost_->onCommand = [&cases](const QVCommand& command, const QVCommandContext& context) {
        const std::string name(command.data().data().begin(), command.data().data().end());
        for (const auto& current : cases) {
            if (current.name != name) continue;
            EXPECT_EQ(command.category(), 5);
            EXPECT_EQ(command.acknowledgeOn(), current.acknowledgeOn) << name;
            // Returns the void result of the case's answer, so the loop ends at the first matching
            // case.
            return current.answer(context);
        }
        // Reached only when no case has this name.
        ADD_FAILURE() << "unknown command " << name;
    };
    for (const auto& [name, acknowledgeOn, answer, timeout, expected] : cases) {
        SCOPED_TRACE(name);
        // Each command is settled before the next one is sent, so the cases never overlap.
        EXPECT_EQ(describe(testing::outcome(offer_->sendCommand(QVCommand(5, text(name), acknowledgeOn), timeout))),
                  expected);
    }
    // All five commands reached the receiver's raw callback, including the one that timed out.
    EXPECT_TRUE(answerHost_->waitFor("raw(Command)", cases.size()));
}

TEST_F(QuorvaneClientMessagingTest, QueriesAreAnsweredInPartsOrWithAnError) {
    /// One step of an answer: a part, or an error when `status` is set.
    struct Step {
        std::string data;
        bool last = false;
        // When set, this step rejects the query with this status and with `data` as the message.
        std::optional<std::uint32_t> status;
    };
    struct Case {
        const char* name;
        std::vector<Step> answer;
        std::vector<std::string> parts;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"three parts", {{"a"}, {"b"}, {"c", true}}, {"a:more", "b:more", "c:last"}, "fulfilled"},
        {"an error", {{"nope", false, 403}}, {}, "403 nope"},
        {"a part, then an error", {{"a"}, {"gone", false, 404}}, {"a:more"}, "404 gone"},
    };
    // Each query's context is kept; the test answers through it.
    auto context = std::make_shared<QVQueryContext>(nullptr, nullptr);
    answerHost_->onQuery = [context](const QVQuery& query, const QVQueryContext& received) {
        EXPECT_EQ(query.category(), 9);
        *context = received;
    };
    for (const auto& [name, answer, expectedParts, expected] : cases) {
        SCOPED_TRACE(name);
        // Counted before sending, so the wait below is for this case's query and not an earlier
        // one.
        const auto before = answerHost_->count("query");
        Parts parts;
        // Each iteration gets its own Parts, declared before the receipt.
        auto receipt = offer_->sendQuery(QVQuery(9, text(name)), 20, parts.handler());
        ASSERT_TRUE(answerHost_->waitFor("query", before + 1));
        // Each part waits for the previous one: the data channel does not keep messages in order.
        for (std::size_t step = 0; step < answer.size(); ++step) {
            // An error step does not wait for any part to arrive.
            if (answer[step].status) {
                context->error(QVError(answer[step].data, *answer[step].status));
                continue;
            }
            context->respond(text(answer[step].data), answer[step].last);
            // Example: at step 2 this waits until three parts have been seen.
            ASSERT_TRUE(testing::eventually([&] { return parts.get().size() > step; }, 10s));
        }
        // On error cases, only the parts sent before the error are expected to have arrived.
        EXPECT_EQ(describe(testing::outcome(receipt.complete())), expected);
        EXPECT_THAT(parts.get(), ElementsAreArray(expectedParts));
    }
}

struct Point {
    int x, y;
};
// The nlohmann::json conversion hook, found by argument-dependent lookup, that turns a Point into
// an object with x and y.
void to_json(nlohmann::json& json, const Point& point) { json = {{"x", point.x}, {"y", point.y}}; }

TEST_F(QuorvaneClientMessagingTest, ConvenienceSendersArriveAsNotifications) {
    // Contains bytes above 0x7F, compared byte for byte when it arrives.
    const std::string chat = "h\xc3\xa9llo";
    // All four go from answer to offer, with categories 1 to 4 so they can be told apart on
    // arrival.
    const std::vector<Promise<void>> sent{
        answer_->sendBytes({0, 1, 0}, "application/octet-stream", 1),
        answer_->sendChat(chat, "text/plain; charset=utf-8", 2),
        answer_->sendLog("a log line", "text/plain", 3),
        answer_->sendEncodable(Point{1, 2}, "application/json", 4),
    };
    for (const auto& promise : sent) EXPECT_EQ(describe(testing::outcome(promise)), "fulfilled");

    // Waits for all four notifications, since their order of arrival is not checked.
    ASSERT_TRUE(offerHost_->waitFor("notification", sent.size()));
    // A std::map keeps categories in ascending order, so ElementsAre below checks 1 to 4 whatever
    // the order of arrival. A repeated category would overwrite the earlier entry.
    std::map<std::uint16_t, std::pair<std::string, std::string>> received;  // by category: tag, text
    for (const auto& notification : offerHost_->notifications()) {
        const auto& bytes = notification.data().data();
        received[notification.category()] = {notification.data().tag(), std::string(bytes.begin(), bytes.end())};
    }
    using Arrival = std::pair<const std::uint16_t, std::pair<std::string, std::string>>;
    // The length 3 is needed: built from the literal alone, the string would stop at its first NUL
    // and be empty.
    EXPECT_THAT(received, ElementsAre(Arrival{1, {"application/octet-stream", std::string("\0\1\0", 3)}},
                                      Arrival{2, {"text/plain; charset=utf-8", chat}},
                                      Arrival{3, {"text/plain", "a log line"}},
                                      Arrival{4, {"application/json", R"({"x":1,"y":2})"}}));
}

}  // namespace
}  // namespace quorvane
