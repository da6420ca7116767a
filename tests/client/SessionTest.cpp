// Start-up and shut-down of sessions and the transport's reports to the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "ClientHarness.hpp"
#include "client/ClosingSessions.hpp"
#include "formats/DataChannelMessageView.hpp"
#include "formats/DataChannelMessageWriter.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"
#include "rest/QuorvaneServices.hpp"
#include "support/TimeScale.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

namespace {

class SessionTest : public ClientTest {
protected:
    /// "METHOD target" of every request, each checked for the API key.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& request : service_.requests()) {
            EXPECT_EQ(request.apiKey, apiKey) << request.target;
            lines.push_back(request.method + " " + request.target);
        }
        return lines;
    }

    /// A session created directly through the service.
    QuorvaneSession createSession() const {
        return std::make_shared<QuorvaneServices>(base_, apiKey, gate_)->createSupportSession().wait();
    }

    std::shared_ptr<RecordingDelegate> host_ = std::make_shared<RecordingDelegate>();
    FakeTransportFactory transports_;
};

class ConnectedSessionTest : public ConnectedClientsTest {
protected:
    /// The log bodies uploaded for the session of `end`, once one has arrived.
    std::vector<nlohmann::json> uploads(const FakeTransport& end, const std::string& role) {
        const auto sessionId = end.record().configuration->session.sessionId;
        eventually([&] { return !service_.postedLogs(sessionId, role).empty(); });
        return service_.postedLogs(sessionId, role);
    }
};

std::shared_ptr<VideoStreamConfiguration<CameraFormat>> camera() {
    return std::make_shared<VideoStreamConfiguration<CameraFormat>>(CameraFormat(), nullptr);
}

std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> screen() {
    return std::make_shared<VideoStreamConfiguration<ScreenFormat>>(ScreenFormat(), nullptr);
}

std::vector<std::uint8_t> notificationBytes() {
    return DataChannelMessageWriter::notification("abcdefghij", 0, 1, "text/plain", {});
}

/// A part of the answer to the query `end` sent as its message number `sent`.
std::vector<std::uint8_t> answerPart(const FakeTransport& end, std::size_t sent, bool isLast) {
    const auto query = *parseDataChannelMessage(end.record().sent.at(sent).data)->id();
    return DataChannelMessageWriter::queryResponse("klmnopqrst", 0, query, "text/plain", {}, isLast);
}

/// A transport that runs `onReset` before its fake end resets.
class ResetWatchingTransport final : public TransportLayer {
public:
    ResetWatchingTransport(std::shared_ptr<TransportLayer> end, std::function<void()> onReset)
        : end_(std::move(end)), onReset_(std::move(onReset)) {}
    void setDelegate(std::weak_ptr<TransportLayerDelegate> delegate) override { end_->setDelegate(std::move(delegate)); }
    Promise<void> connectAsOffer() override { return end_->connectAsOffer(); }
    Promise<void> connectAsAnswer() override { return end_->connectAsAnswer(); }
    Promise<void> resetState(bool sendDisconnect) override {
        onReset_();
        return end_->resetState(sendDisconnect);
    }
    Delivery sendMessage(std::vector<std::uint8_t> data, std::uint16_t category,
                         std::shared_ptr<SessionMetrics> metrics) override {
        return end_->sendMessage(std::move(data), category, std::move(metrics));
    }
    bool isConnected() const override { return end_->isConnected(); }
    bool addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>> configuration) override {
        return end_->addVideoStream(std::move(configuration));
    }
    bool addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> configuration) override {
        return end_->addScreenSharing(std::move(configuration));
    }

private:
    const std::shared_ptr<TransportLayer> end_;
    const std::function<void()> onReset_;
};

}  // namespace

// The offer side must hand back the pin while connecting is still pending, pass every stream to
// the transport and report connected only after the host's "connect".
TEST_F(SessionTest, OfferSideCreatesTheSessionHandsOverStreamsAndReturnsThePinBeforeConnecting) {
    auto [end, peer] = FakeTransport::pair();
    auto connecting = Promise<void>::pending();
    end->setConnectResult(connecting.promise);
    transports_.add(end);
    auto client = makeClient(transports_, host_);
    // Two cameras and one screen share are added before any transport exists, so the client has to
    // keep them until the start-up builds one.
    auto camera1 = camera(), camera2 = camera();
    auto shared = screen();
    EXPECT_TRUE(client->addVideoStream(camera1));
    EXPECT_TRUE(client->addScreenSharing(shared));
    EXPECT_TRUE(client->addVideoStream(camera2));
    // A second screen share is refused while one is already held; cameras have no such limit.
    EXPECT_FALSE(client->addScreenSharing(screen()));

    // The pin arrives even though `connecting` is never resolved until the end connects below.
    const auto pin = client->initiateSupportSession().wait();

    EXPECT_TRUE(connecting.promise.isPending());
    // Only two requests are made: create the session, then fetch its connection information.
    EXPECT_THAT(requests(), ElementsAre("POST /sessions", "GET /connection"));
    const auto configuration = *end->record().configuration;
    EXPECT_EQ(configuration.role, WebRtcClientRole::offer);
    EXPECT_EQ(configuration.username, apiKey);
    EXPECT_EQ(configuration.session.pin, pin);
    EXPECT_EQ(configuration.timeout, 30);
    EXPECT_EQ(configuration.connectionInformation.mqtt.server, "127.0.0.1");
    // The screen share is handed over first, then the cameras in the order they were added, and
    // only then does the transport connect.
    EXPECT_THAT(end->record().calls, ElementsAre("addScreenSharing", "addVideoStream", "addVideoStream", "connectAsOffer"));
    EXPECT_THAT(end->record().streams, ElementsAre(shared.get(), camera1.get(), camera2.get()));
    // A transport that exists but has not connected still leaves the client disconnected; only the
    // host's "connect" report changes that.
    EXPECT_FALSE(client->isConnected());
    end->connect();
    ASSERT_TRUE(host_->waitFor("connect"));
    EXPECT_TRUE(client->isConnected());
}

TEST_F(SessionTest, AnswerSideLooksThePinUpAndSettlesAsTheTransportConnects) {
    // The session comes from the service directly, so both passes look up the same pin.
    const auto session = createSession();
    // The transport's failure to connect reaches the host as a QVError of its text, or, once the
    // host has disconnected, as the start-up the disconnect stopped.
    for (const bool hostDisconnects : {false, true}) {
        SCOPED_TRACE(hostDisconnects);
        auto [end, peer] = FakeTransport::pair();
        auto connecting = Promise<void>::pending();
        end->setConnectResult(connecting.promise);
        transports_.add(end);
        auto client = makeClient(transports_, host_);

        // The answer side has only the pin, so it must look the session up before its transport
        // can be built.
        auto joined = client->connectToSupportSession(session.pin);
        // connectAsAnswer is called off this thread, so the test polls until the end has recorded
        // a call.
        ASSERT_TRUE(eventually([end = end] { return !end->record().calls.empty(); }));
        EXPECT_THAT(end->record().calls, ElementsAre("connectAsAnswer"));
        // Unlike the offer side, which returns its pin before connecting, the join waits on the
        // transport.
        EXPECT_TRUE(joined.isPending());
        // In the second pass the host disconnects first, so the transport's failure arrives after
        // the start-up was already stopped.
        if (hostDisconnects) client->disconnect(false).wait();
        connecting.resolver.reject(std::runtime_error("signaling unreachable"));

        if (hostDisconnects) {
            EXPECT_EQ(rejection<QuorvaneError>(joined).title(), "Disconnected");
        } else {
            const auto failed = rejection<QVError>(joined);
            // A zero status code marks a failure that came from the transport rather than from an
            // HTTP answer.
            EXPECT_EQ(failed.statusCode(), 0u);
            EXPECT_EQ(failed.message(), "signaling unreachable");
        }
        EXPECT_EQ(end->record().configuration->role, WebRtcClientRole::answer);
        EXPECT_EQ(end->record().configuration->session.sessionId, session.sessionId);
    }
    // One POST from createSession, then a pin lookup and a connection fetch for each pass, five
    // requests in all.
    EXPECT_THAT(requests(), ElementsAre("POST /sessions", "GET /sessions/" + session.pin, "GET /connection",
                                        "GET /sessions/" + session.pin, "GET /connection"));
}

TEST_F(SessionTest, FailedStartUpsBuildNoTransport) {
    auto client = makeClient(transports_, host_);

    // An empty pin is refused before any request reaches the service.
    EXPECT_EQ(rejection<QuorvaneError>(client->connectToSupportSession("")).kind(), QuorvaneError::Kind::invalidUsage);
    EXPECT_TRUE(service_.requests().empty());
    // A pin no session was created for makes the join fail, still without a transport being built.
    EXPECT_NE(outcome(client->connectToSupportSession("000000")), nullptr);
    EXPECT_EQ(transports_.built(), 0u);

    // No transport was queued, so the factory is asked once but has nothing to give, and the
    // start-up fails with the text checked below.
    auto failed = rejection<QuorvaneError>(client->initiateSupportSession());
    EXPECT_EQ(transports_.built(), 1u);
    EXPECT_EQ(failed.title(), "Missing Needed Data");
    EXPECT_STREQ(failed.what(), "Failed to initialize session with error: The data transfer client was not created");
    EXPECT_FALSE(client->isConnected());
    // With no session under way, disconnecting still settles without error.
    EXPECT_EQ(outcome(client->disconnect(true)), nullptr);
}

TEST_F(SessionTest, ATimeOutOutsideOneSecondToADayIsRefused) {
    // 0 and 86401 sit just outside the limits 1 and 86400; -1 and the lowest int check negative
    // values.
    for (const int timeout : {0, -1, 86401, std::numeric_limits<int>::min()}) {
        try {
            QuorvaneClient::create(base_, apiKey, false, timeout, console_, host_, nullptr);
            // Reached only when create returned instead of throwing.
            ADD_FAILURE() << timeout << " was accepted";
        } catch (const std::invalid_argument& error) {
            // The refusal quotes the given value back, e.g. "...; 86401 was given".
            EXPECT_EQ(error.what(), "The time-out must be from 1 to 86400 seconds; " + std::to_string(timeout) +
                                        " was given");
        }
    }
}

TEST_F(SessionTest, ADisconnectDuringStartUpStopsItAndALaterStartUpWorks) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    auto client = makeClient(transports_, host_);
    // The first connection fetch is held back half a second, once, which suspends the start-up
    // between creating the session and building its transport.
    service_.injectFault(mock::Fault{.path = "/connection", .delaySeconds = 0.5, .count = 1});
    auto starting = client->initiateSupportSession();
    // The session is created; its connection information is slow to come.
    ASSERT_TRUE(eventually([this] { return service_.requests().size() == 1; }));

    // Disconnecting in that gap settles without error itself and rejects the start-up instead.
    EXPECT_EQ(outcome(client->disconnect(true)), nullptr);
    auto stopped = rejection<QuorvaneError>(starting);
    EXPECT_EQ(stopped.title(), "Disconnected");
    EXPECT_STREQ(stopped.what(),
                 "Failed to initialize session with error: The session was disconnected while it was starting");
    // The transport is never built, so `end` stays queued for the next start-up.
    EXPECT_EQ(transports_.built(), 0u);

    // The fault has been used up, so this start-up runs through and takes `end`.
    client->initiateSupportSession().wait();
    EXPECT_THAT(end->record().calls, ElementsAre("connectAsOffer"));
}

TEST_F(SessionTest, AReleaseStopsAStartUpUnderWayAlsoWhileAReportHoldsTheClient) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    // A second transport is queued for the restart, so only the release, not a lack of transports,
    // can stop it.
    transports_.add(FakeTransport::pair().first);
    auto hostQueue = DispatchQueue::create("host");
    auto client = makeClient(transports_, host_, hostQueue);
    client->initiateSupportSession().wait();
    // Holds back the restart's connection fetch so that the release lands while the restart is
    // under way.
    service_.injectFault(mock::Fault{.path = "/connection", .delaySeconds = 0.5, .count = 1});
    std::promise<Promise<std::string>> restarted;
    // Runs on the host queue while the raw message is being reported: it starts a second session
    // and then drops the test's last client pointer from inside the report.
    host_->onRaw = [&](const std::vector<std::uint8_t>&, const std::string&) {
        auto starting = client->initiateSupportSession();
        client.reset();
        (void)outcome(starting);  // the report holds the client until the start-up has settled
        // The promise carries the start-up out of the host queue to the test thread.
        restarted.set_value(starting);
    };
    end->inject(notificationBytes(), 1);

    EXPECT_EQ(rejection<QuorvaneError>(restarted.get_future().get()).title(), "Disconnected");
    // The restart never got as far as building the second transport.
    EXPECT_EQ(transports_.built(), 1u);
}

TEST_F(SessionTest, ASecondStartUpSilencesAndResetsTheFirstTransport) {
    auto [first, firstPeer] = FakeTransport::pair();
    auto [second, secondPeer] = FakeTransport::pair();
    transports_.add(first);
    transports_.add(second);
    auto client = makeClient(transports_, host_);
    auto added = camera();
    // The camera is added before any start-up and must reach both transports.
    client->addVideoStream(added);

    const auto firstPin = client->initiateSupportSession().wait();
    const auto secondPin = client->initiateSupportSession().wait();

    EXPECT_NE(firstPin, secondPin);
    // Replacing the transport resets the first one with false, the form without the signal to the
    // peer.
    EXPECT_THAT(first->record().calls, ElementsAre("addVideoStream", "connectAsOffer", "resetState(false)"));
    EXPECT_THAT(second->record().calls, ElementsAre("addVideoStream", "connectAsOffer"));
    EXPECT_THAT(second->record().streams, ElementsAre(added.get()));
    // Everything the first transport reports after its replacement (connecting, a message from its
    // peer, a disconnect) must not reach the host.
    first->connect();
    firstPeer->sendMessage(notificationBytes(), 1, nullptr);
    first->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerDidDisconnect(false); });
    // Lets both ends finish delivering before the host's events are checked.
    settle({first, firstPeer});
    EXPECT_TRUE(host_->events().empty());
    second->connect();
    ASSERT_TRUE(host_->waitFor("connect"));
}

TEST_F(SessionTest, AReplacedTransportsLateReportChangesNothingOfTheNextSession) {
    using Report = std::function<void(TransportLayerDelegate&)>;
    const Report disconnect = [](TransportLayerDelegate& delegate) { delegate.transportLayerDidDisconnect(true); };
    const Report reset = [](TransportLayerDelegate& delegate) { delegate.transportLayerWillResetConnection(); };
    const Report receive = [](TransportLayerDelegate& delegate) {
        delegate.transportLayerDidReceive(notificationBytes(), 1);
    };
    struct Case {
        const char* name;
        bool beforeInstall;  // made while its transport was current, still on its way at the install
        Report report;
    };
    // Each report is tried both ways: raised before the second start-up installs its transport,
    // while its delivery is still held, and raised after the install.
    for (const auto& [name, beforeInstall, report] :
         {Case{"disconnect after", false, disconnect}, Case{"disconnect before", true, disconnect},
          Case{"reset after", false, reset}, Case{"reset before", true, reset},
          Case{"receive after", false, receive}, Case{"receive before", true, receive}}) {
        SCOPED_TRACE(name);
        auto [first, firstPeer] = FakeTransport::pair();
        auto [second, secondPeer] = FakeTransport::pair();
        FakeTransportFactory transports;
        transports.add(first);
        transports.add(second);
        auto host = std::make_shared<RecordingDelegate>();
        // The host's queue is held until the second session is under way.
        auto hostQueue = DispatchQueue::create("host");
        std::promise<void> held;
        // Blocks the host queue until `held` is set, so every delivery queues up behind it and is
        // handled only after both start-ups.
        hostQueue->async([until = held.get_future().share()] { until.wait(); });
        auto client = makeClient(transports, host, hostQueue);
        client->initiateSupportSession().wait();
        // The report has taken the first transport's delegate before the next start-up.
        const auto late = first->record().configuration->delegate.lock();
        if (beforeInstall) report(*late);
        client->initiateSupportSession().wait();
        // The untimed command can end only when its session ends, so a late report wrongly taken
        // as the new session's end would reject it.
        auto command = client->sendCommand(QVCommand(4, QVTaggedData("c", {}), QVAcknowledgeOn::received), INFINITY);
        if (!beforeInstall) report(*late);
        held.set_value();
        second->inject(notificationBytes(), 2);  // behind whatever the late report set going

        ASSERT_TRUE(host->waitFor("notification"));
        EXPECT_THAT(host->events(), ElementsAre("raw(Notification)", "notification"));
        // Only the second transport's notification arrives: no reset or disconnect event, and no
        // notification from the first.
        EXPECT_EQ(host->notifications().front().id(), 2);
        EXPECT_TRUE(command.isPending());
        // No late disconnect or reset made the client reset the new transport.
        EXPECT_THAT(second->record().calls, ElementsAre("connectAsOffer"));
    }
}

TEST_F(SessionTest, StreamsAddedWhileATransportExistsAreHandedToIt) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    auto client = makeClient(transports_, host_);
    client->initiateSupportSession().wait();
    auto added = camera();
    auto shared = screen();

    // With a transport present, streams go straight to it instead of waiting for a later start-up.
    EXPECT_TRUE(client->addVideoStream(added));
    EXPECT_TRUE(client->addScreenSharing(shared));
    // Adding the same screen share again is refused, so the transport receives it only once.
    EXPECT_FALSE(client->addScreenSharing(shared));

    EXPECT_THAT(end->record().calls, ElementsAre("connectAsOffer", "addVideoStream", "addScreenSharing"));
    EXPECT_THAT(end->record().streams, ElementsAre(added.get(), shared.get()));
}

TEST_F(SessionTest, OfferConnectFailureIsAnUnexpectedDisconnectUnlessTheHostDisconnected) {
    for (const bool hostDisconnects : {false, true}) {
        SCOPED_TRACE(hostDisconnects);
        auto [end, peer] = FakeTransport::pair();
        auto connecting = Promise<void>::pending();
        end->setConnectResult(connecting.promise);
        FakeTransportFactory transports;
        transports.add(end);
        auto host = std::make_shared<RecordingDelegate>();
        auto client = makeClient(transports, host);
        // The start-up returns its pin while connecting stays pending, so the failure below comes
        // after the start-up has finished.
        client->initiateSupportSession().wait();
        if (hostDisconnects) client->disconnect(false).wait();

        connecting.resolver.reject(std::runtime_error("broker unreachable"));

        const auto sessionId = end->record().configuration->session.sessionId;
        if (!hostDisconnects) {
            // Without a host disconnect, the failure reaches the host as an unexpected disconnect,
            // is logged, and the offer side uploads its log exactly once.
            ASSERT_TRUE(host->waitFor("disconnect(false)"));
            EXPECT_TRUE(logged("ERROR Failed to connect as offer: broker unreachable"));
            EXPECT_TRUE(eventually([&] { return service_.postedLogs(sessionId, "offer").size() == 1; }));
        } else {
            // Lets the end deliver everything before checking that the host heard nothing and that
            // no log was uploaded.
            settle({end});
            EXPECT_TRUE(host->events().empty());
            EXPECT_TRUE(service_.postedLogs(sessionId, "offer").empty());
        }
    }
}

TEST_F(SessionTest, ReportsFallBackToTheMainQueueAndAreDroppedWithoutADelegate) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    auto hostQueue = DispatchQueue::create("host");
    auto client = makeClient(transports_, host_, hostQueue);
    client->initiateSupportSession().wait();
    auto raiseConnect = [end = end] {
        end->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerEstablishedConnection(); });
    };

    raiseConnect();
    ASSERT_TRUE(host_->waitFor("connect"));
    // While hostQueue exists, reports are delivered there rather than on the main queue.
    EXPECT_FALSE(host_->lastRanOnMain());
    // After the test drops its pointer, the next report has to run on the main queue.
    hostQueue.reset();
    raiseConnect();
    // The count of 2 waits for the second "connect", the one raised after the queue was dropped.
    ASSERT_TRUE(host_->waitFor("connect", 2));
    EXPECT_TRUE(host_->lastRanOnMain());
    std::weak_ptr<RecordingDelegate> gone = host_;
    // Dropping the host leaves the next report with no one to hear it: it is dropped, and
    // delegate() reads null.
    host_.reset();
    raiseConnect();
    settle({end});
    EXPECT_EQ(client->delegate(), nullptr);
    // The client kept no strong hold on the host.
    EXPECT_TRUE(gone.expired());
}

TEST_F(SessionTest, NothingOfAReleasedClientReachesItsHostAndEveryWaitSettles) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    auto hostQueue = DispatchQueue::create("host");
    auto client = makeClient(transports_, host_, hostQueue);
    client->initiateSupportSession().wait();
    // The host is in the middle of a report and of a query's part handler when it lets go, and
    // another report waits behind them.
    std::latch rawEntered(1), partEntered(1);
    // The latches tell the test when each host call has begun; `returned` counts the calls that
    // ran to their end.
    std::atomic<int> returned = 0;
    auto busy = [&](std::latch& entered) {
        entered.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++returned;
    };
    std::atomic<bool> rawSeen = false;
    host_->onRaw = [&](const std::vector<std::uint8_t>&, const std::string&) {
        // Only the first raw report stalls; any later one passes straight through.
        if (!rawSeen.exchange(true)) busy(rawEntered);
    };
    host_->throwFrom("quorvaneDidReceiveMessage");  // once the release has begun: not logged
    // A timed query, a timed command and an untimed command are all left waiting when the release
    // comes.
    auto query = client->sendQuery(QVQuery(3, QVTaggedData("q", {})), 5,
                                   [&](const QVTaggedData&, bool) { busy(partEntered); });
    auto command = client->sendCommand(QVCommand(4, QVTaggedData("c", {}), QVAcknowledgeOn::received), 5);
    auto untimed = client->sendCommand(QVCommand(4, QVTaggedData("c", {}), QVAcknowledgeOn::received), INFINITY);
    end->inject(notificationBytes(), 1);
    rawEntered.wait();
    // This reset report queues on the host queue behind the stalled raw report.
    end->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerWillResetConnection(); });
    settle({end});
    // All three messages must have left before the answer part is built from the first of them.
    ASSERT_TRUE(end->waitForSent(3));
    // A part that is not the last sends the query's part handler into its stall.
    end->inject(answerPart(*end, 0, false), 2);
    partEntered.wait();

    // The release comes while both host calls are stalled and the reset report is still waiting
    // behind them.
    client.reset();
    EXPECT_THAT(end->record().calls, ElementsAre("connectAsOffer", "resetState(false)"));  // no signal
    // Both stalled calls had returned before the release finished, so the release waits for host
    // code that is under way.
    EXPECT_EQ(returned, 2);
    EXPECT_TRUE(logged("DEBUG QuorvaneClient deinitialized"));
    EXPECT_FALSE(logged("ERROR Host code threw: host failure"));
    // These snapshots are taken after the release; the reports raised next must change neither of
    // them.
    const auto printed = console_->calls().size();
    const auto heard = host_->events();
    end->raise([](TransportLayerDelegate& delegate) {
        delegate.transportLayerFailedToReceiveMessage(7, 1);
        delegate.transportLayerDidDisconnect(false);
    });
    settle({end});
    // Runs anything still queued for the host before the counts are compared.
    hostQueue->sync([] {});
    EXPECT_EQ(console_->calls().size(), printed);
    EXPECT_EQ(host_->events(), heard);
    // The reset report that was queued before the release was never delivered.
    EXPECT_EQ(host_->count("reset"), 0u);
    EXPECT_EQ(rejection<QuorvaneError>(query.complete()).title(), "Deinitialized");
    EXPECT_EQ(rejection<QuorvaneError>(command).title(), "Deinitialized");
    // Even the wait with no time-out ends, with the same title as the timed ones.
    EXPECT_EQ(rejection<QuorvaneError>(untimed).title(), "Deinitialized");
}

TEST_F(SessionTest, AReleaseGivesTheLogUploadUnderWayAWhileToBeAnswered) {
    using Seconds = std::chrono::duration<double>;
    const double bound = Seconds(ClosingSessions::closingTime).count();
    struct Case {
        const char* name;
        double answerAfter;  // seconds the service takes to answer the upload
        bool onMainQueue;    // released on the main queue, where the upload's answer is taken
    };
    const std::vector<Case> cases{
        {"a slow service", 1, false}, {"a service that never answers", 1e6, false}, {"on the main queue", 1e6, true}};
    for (const auto& [name, answerAfter, onMainQueue] : cases) {
        SCOPED_TRACE(name);
        // Delays only the next log upload, by answerAfter seconds.
        service_.injectFault({.path = "/logs", .delaySeconds = answerAfter, .count = 1});
        auto [end, peer] = FakeTransport::pair();
        FakeTransportFactory transports;
        transports.add(end);
        auto host = std::make_shared<RecordingDelegate>();
        auto client = makeClient(transports, host);
        client->initiateSupportSession().wait();
        // A disconnect reported by the transport ends the session and starts its log upload.
        end->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerDidDisconnect(true); });
        ASSERT_TRUE(host->waitFor("disconnect(true)"));  // the upload has begun

        const auto released = std::chrono::steady_clock::now();
        if (onMainQueue) {
            // The release runs on the main queue, which is where the upload's answer is taken, so
            // waiting for that answer there could never end.
            DispatchQueue::main()->sync([&client] { client.reset(); });
        } else {
            client.reset();
        }
        const double took = Seconds(std::chrono::steady_clock::now() - released).count();
        // When the answer comes inside the bound, the release waited and the log reached the
        // service.
        if (answerAfter < bound) {
            EXPECT_EQ(service_.postedLogs(end->record().configuration->session.sessionId, "offer").size(), 1u);
        } else if (onMainQueue) {
            // On the main queue the release does not wait out the bound.
            EXPECT_LT(took, bound);
        } else {
            // Elsewhere, an unanswered upload holds the release for the whole bound, with up to
            // five time-scaled seconds of slack.
            EXPECT_GE(took, bound);
            EXPECT_LT(took, bound + 5.0 * timeScale());
        }
    }
}

TEST_F(SessionTest, AHostThatLetsGoInAMessagesFirstReportHearsNothingMoreOfIt) {
    struct Case {
        const char* raw;
        const char* report;  // the typed report that follows the raw one
        std::vector<std::uint8_t> message;
    };
    // Each kind of incoming message is reported first raw and then as its typed report.
    const std::vector<Case> cases{
        {"raw(Notification)", "notification", notificationBytes()},
        {"raw(Command)", "command",
         DataChannelMessageWriter::command("abcdefghij", 0, 1, CommandAcknowledgementType::received, "text/plain", {})},
        {"raw(Query)", "query", DataChannelMessageWriter::query("abcdefghij", 0, 1, "text/plain", {})},
    };
    for (const auto& [raw, report, message] : cases) {
        SCOPED_TRACE(report);
        auto [end, peer] = FakeTransport::pair();
        FakeTransportFactory transports;
        transports.add(end);
        auto host = std::make_shared<RecordingDelegate>();
        auto hostQueue = DispatchQueue::create("host");
        auto client = makeClient(transports, host, hostQueue);
        client->initiateSupportSession().wait();
        // Releases the client from within the raw report, before the typed report is made.
        host->onRaw = [&client](const std::vector<std::uint8_t>&, const std::string&) { client.reset(); };
        end->inject(message, 1);
        ASSERT_TRUE(host->waitFor(raw));
        // Lets any typed report that was already queued run before it is counted.
        hostQueue->sync([] {});
        EXPECT_EQ(host->count(report), 0u);
    }
}

TEST_F(SessionTest, AQuerysPartHandlerHearsNothingAfterTheRelease) {
    auto [end, peer] = FakeTransport::pair();
    transports_.add(end);
    auto client = makeClient(transports_, host_);
    client->initiateSupportSession().wait();
    // The handler lets go of the client once a further part has been handed over.
    std::vector<bool> parts;
    auto receipt = client->sendQuery(QVQuery(3, QVTaggedData("q", {})), 5, [&](const QVTaggedData&, bool isLast) {
        parts.push_back(isLast);
        // Injects the last part and waits on the end's queue, so that part is already with the
        // client when the release comes.
        end->inject(answerPart(*end, 0, true), 2);
        end->queue()->sync([] {});
        client.reset();
    });
    ASSERT_TRUE(end->waitForSent(1));
    // A first part that is not the last starts the handler.
    end->inject(answerPart(*end, 0, false), 1);

    EXPECT_EQ(rejection<QuorvaneError>(receipt.complete()).title(), "Deinitialized");
    // Only the first part was heard; the last one, although delivered, was dropped by the release.
    EXPECT_EQ(parts, std::vector<bool>{false});
}

TEST_F(SessionTest, ACommandSentToANewSessionAsItsTransportIsInstalledWaitsForThatSessionsEnd) {
    auto [first, firstPeer] = FakeTransport::pair();
    auto [second, secondPeer] = FakeTransport::pair();
    transports_.add(first);
    transports_.add(second);
    std::shared_ptr<QuorvaneClient> client;
    std::optional<Promise<void>> sent;
    // The first session's transport is reset once the second start-up has installed its own: a
    // command sent then goes to the new session.
    auto makeTransport = [ends = transports_.factory(), &client, &sent](const TransportLayerConfiguration& configuration) {
        return std::make_shared<ResetWatchingTransport>(ends(configuration), [&client, &sent] {
            if (!sent) sent = client->sendCommand(QVCommand(4, QVTaggedData("c", {}), QVAcknowledgeOn::received), INFINITY);
        });
    };
    // client is set before any reset can run, so the callback always finds it.
    client = makeClient(makeTransport, host_);
    client->initiateSupportSession().wait();
    client->initiateSupportSession().wait();
    ASSERT_TRUE(sent);
    EXPECT_EQ(outcome(client->sendBytes({}, "marker", 0)), nullptr);  // after the first session's end

    // Replacing the first transport did not end the command.
    EXPECT_TRUE(sent->isPending());
    // The command and the marker both went to the second transport.
    EXPECT_EQ(second->record().sent.size(), 2u);
    client->disconnect(false).wait();
    // Only the end of the second session rejects it, and with this text.
    EXPECT_EQ(rejection<QVError>(*sent).message(), "The session ended before the peer answered");
}

TEST_F(SessionTest, AnAnswerToAMessageOfAnEndedSessionNeverReachesTheNextOne) {
    auto [first, firstPeer] = FakeTransport::pair();
    auto [second, secondPeer] = FakeTransport::pair();
    transports_.add(first);
    transports_.add(second);
    std::optional<QVCommandContext> command;
    std::optional<QVQueryContext> query;
    // The contexts are kept so the test can answer after the session they came from has ended.
    host_->onCommand = [&command](const QVCommand&, const QVCommandContext& context) { command = context; };
    host_->onQuery = [&query](const QVQuery&, const QVQueryContext& context) { query = context; };
    auto client = makeClient(transports_, host_);
    client->initiateSupportSession().wait();
    first->connect();
    // A command acknowledged on finish and a query both arrive from the first session's peer.
    first->inject(DataChannelMessageWriter::command("cmdmessage", 0, 1, CommandAcknowledgementType::finished, "c", {}), 1);
    first->inject(DataChannelMessageWriter::query("qrymessage", 0, 1, "q", {}), 2);
    ASSERT_TRUE(host_->waitFor("query"));
    ASSERT_TRUE(command && query);

    client->initiateSupportSession().wait();
    second->connect();
    // Both answers are given after the second session has taken over.
    command->complete();
    query->respond(QVTaggedData("text/plain", {}), true);
    // The query's response is refused because its own session's channel is closed.
    ASSERT_TRUE(eventually([this] { return logged("ERROR Query response not sent: The data channel is closed"); }));
    EXPECT_EQ(outcome(client->sendBytes({}, "marker", 0)), nullptr);  // after the answers' hand-over
    // The marker is the only message on the new transport, so neither answer reached it.
    ASSERT_EQ(second->record().sent.size(), 1u);
    EXPECT_EQ(parseDataChannelMessage(second->record().sent[0].data)->messageType(),
              DataChannelMessageSubtype::Notification);
}

TEST_F(ConnectedSessionTest, TheHostsDisconnectTellsThePeerWhoseSessionEndsWithAnUpload) {
    // Disconnecting with true resets the offer transport with the signal to its peer.
    offer_->disconnect(true).wait();
    offer_.reset();  // leaves the transport to the disconnect

    ASSERT_TRUE(answerHost_->waitFor("disconnect(true)"));
    auto uploaded = uploads(*answerEnd_, "answer");
    // The answer side's reset comes in the background, so the test polls for its second call.
    ASSERT_TRUE(eventually([this] { return answerEnd_->record().calls.size() == 2; }));
    EXPECT_THAT(offerEnd_->record().calls, ElementsAre("connectAsOffer", "resetState(true)"));
    // The answer side resets without signalling back.
    EXPECT_THAT(answerEnd_->record().calls, ElementsAre("connectAsAnswer", "resetState(false)"));
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_FALSE(uploaded[0]["entries"].empty());
    // The upload holds log entries and five metric records.
    EXPECT_EQ(uploaded[0]["metrics"].size(), 5u);
    // The offer host, which asked for the disconnect itself, hears no disconnect report.
    EXPECT_EQ(offerHost_->count("disconnect(true)") + offerHost_->count("disconnect(false)"), 0u);
    // Only the side whose session was ended by the peer's signal uploads a log.
    EXPECT_TRUE(service_.postedLogs(offerEnd_->record().configuration->session.sessionId, "offer").empty());
}

TEST_F(ConnectedSessionTest, ResetsAreCountedAndADelegateThatThrowsStillHearsEveryReport) {
    offerHost_->throwFrom("quorvaneWillResetConnection");
    for (int reset = 0; reset < 2; ++reset) {
        offerEnd_->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerWillResetConnection(); });
    }
    ASSERT_TRUE(eventually([this] {
        auto lines = logLines();
        // Each throw is logged once, two in all; a throwing host does not stop later reports.
        return std::count(lines.begin(), lines.end(), "ERROR Host code threw: host failure") == 2;
    }));
    // The network is reported offline and drained, so the upload cannot go out.
    network_->report(FakeReachabilitySource::offline);
    network_->drain();
    offerEnd_->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerDidDisconnect(false); });

    // The report does not wait for the upload, which waits for the network.
    ASSERT_TRUE(offerHost_->waitFor("disconnect(false)"));
    // Both resets reached the host despite the throws, and the disconnect report followed at once.
    EXPECT_THAT(offerHost_->events(), ElementsAre("connect", "reset", "reset", "disconnect(false)"));
    // The upload is held back until the network is back.
    EXPECT_TRUE(service_.postedLogs(offerEnd_->record().configuration->session.sessionId, "offer").empty());
    network_->report(FakeReachabilitySource::online);
    auto uploaded = uploads(*offerEnd_, "offer");
    ASSERT_EQ(uploaded.size(), 1u);
    // The two resets are counted in the uploaded metrics.
    EXPECT_THAT(uploaded[0]["metrics"], ::testing::Contains(::testing::Truly([](const nlohmann::json& entry) {
                    return entry["data"] == nlohmann::json{{"Num Reconnects", 2}};
                })));
    // Each throw appears in the uploaded entries as an error of the method that threw.
    auto thrown = std::count_if(uploaded[0]["entries"].begin(), uploaded[0]["entries"].end(), [](const auto& entry) {
        return entry["level"] == "ERROR" && entry["method"] == "quorvaneWillResetConnection";
    });
    EXPECT_EQ(thrown, 2);
    // The transport reset by itself, so the client never calls resetState on it.
    EXPECT_THAT(offerEnd_->record().calls, ElementsAre("connectAsOffer"));
    EXPECT_FALSE(logged("INFO Closing session"));
}

TEST_F(ConnectedSessionTest, ProgressOfALargeMessageIsLoggedAndReported) {
    struct Case {
        std::uint16_t received, total;
        const char* percent;
    };
    for (const auto& [received, total, percent] : {Case{1, 4, "25.0"}, Case{1, 3, "33.333336"},
                                                   Case{3, 3, "100.0"}, Case{0, 0, "0.0"}}) {
        offerEnd_->raise([received, total](TransportLayerDelegate& delegate) {
            delegate.transportLayerWillReceiveMessage(9, 7, received, total);
        });
        // The host hears the four numbers unchanged, e.g. "progress(9,7,1,3)".
        const auto event = "progress(9,7," + std::to_string(received) + "," + std::to_string(total) + ")";
        ASSERT_TRUE(offerHost_->waitFor(event)) << event;
        // The log gives the share received as a percentage along with the category: 1 of 4 is
        // "25.0", 3 of 3 is "100.0", 0 of 0 gives "0.0" rather than a division by zero, and the
        // 1-of-3 case fixes the exact digits printed.
        EXPECT_TRUE(logged(std::string("DEBUG [") + percent + "%] Receiving message with category 7")) << percent;
    }
}

TEST_F(ConnectedSessionTest, CaptureAndReceiveFailureReportsReachTheirOwnMethods) {
    offerEnd_->raise([](TransportLayerDelegate& delegate) {
        // Null streams are still reported to the host.
        delegate.transportLayerAddedMediaStream(nullptr);
        delegate.transportLayerAddedScreenCapture(nullptr);
        delegate.transportLayerFailedToAddMediaStream(std::make_exception_ptr(std::runtime_error("camera")));
        delegate.transportLayerFailedToAddScreenCapture(std::make_exception_ptr(std::runtime_error("screen")));
        delegate.transportLayerFailedToReceiveMessage(12, 34);
    });
    ASSERT_TRUE(offerHost_->waitFor("failedToReceive(12,34)"));
    // Each report reaches its own host method, in the order raised, after the "connect" from the
    // fixture.
    EXPECT_THAT(offerHost_->events(), ElementsAre("connect", "videoStarted", "screenStarted", "videoFailed",
                                                  "screenFailed", "failedToReceive(12,34)"));
    // The receive failure is logged with both of its numbers.
    EXPECT_TRUE(logged("ERROR Failed to receive message with ID 12 and category 34"));
}
