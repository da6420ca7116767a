// Notifications, commands and queries between two clients over a pair of fake transports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include "ClientHarness.hpp"
#include "formats/DataChannelMessageView.hpp"
#include "formats/DataChannelMessageWriter.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"
#include "support/Pattern.hpp"
#include "support/ResidentMemory.hpp"
#include "util/ErrorDescription.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Written by the to_json below as {"x":..,"y":..}; ConvenienceSendersArriveAsNotifications expects
// exactly {"x":1,"y":2} from Point{1, 2}.
struct Point {
    int x, y;
};
void to_json(nlohmann::json& json, const Point& point) { json = {{"x", point.x}, {"y", point.y}}; }

// Its to_json always throws, so sendEncodable has to turn a throwing encoder into a refusal rather
// than let the exception escape.
struct Unwritable {};
void to_json(nlohmann::json&, const Unwritable&) { throw std::runtime_error("no JSON for this"); }

class MessagingTest : public ConnectedClientsTest {
protected:
    /// Lets everything the answer side has sent so far reach the offer side's host: a notification
    /// sent after it arrives after it. False when the marker did not arrive.
    [[nodiscard]] bool flushToOffer() {
        // The marker is an empty notification sent from the answer side. Waiting for one
        // notification more than before relies on the transport delivering in order, so everything
        // sent earlier has arrived by then.
        const auto before = offerHost_->count("notification");
        answer_->sendBytes({}, "marker", 0);
        return offerHost_->waitFor("notification", before + 1);
    }

    /// The kinds of the messages `end` has sent, as the raw reports name them.
    static std::size_t countSent(const FakeTransport& end, DataChannelMessageSubtype kind) {
        std::size_t count = 0;
        // Each sent message is parsed again, and the bool comparison adds 0 or 1. The parse result
        // is dereferenced without a check, so every recorded message is expected to parse.
        for (const auto& sent : end.record().sent) count += parseDataChannelMessage(sent.data)->messageType() == kind;
        return count;
    }

    // The message id of a sent message; it is dereferenced without a check, so the message must
    // carry one.
    static std::string idOf(const Bytes& message) { return *parseDataChannelMessage(message)->id(); }

    /// Records the parts of a query's answer: "data:last".
    struct Parts {
        std::mutex mutex;
        std::vector<std::string> seen;
        // The handler holds a raw pointer to this Parts, which must outlive every part the receipt
        // can still deliver. Each entry reads like "a:more" or "c:last".
        QVQueryReceipt::Handler handler() {
            return [this](const QVTaggedData& data, bool last) {
                note(std::string(data.data().begin(), data.data().end()) + (last ? ":last" : ":more"));
            };
        }
        void note(std::string what) {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(what));
        }
        // Returns a copy taken under the lock, so the test can read it while parts are still being
        // noted.
        std::vector<std::string> get() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };

    /// Keeps the context of the query the answer side receives.
    std::shared_ptr<QVQueryContext> keepQueryContext() {
        // The lambda holds a copy of the shared pointer, so the context stays reachable after the
        // query's report returns. Each query the answer side receives overwrites it, so only the
        // latest query's context is kept.
        auto kept = std::make_shared<QVQueryContext>(nullptr, nullptr);
        answerHost_->onQuery = [kept](const QVQuery&, const QVQueryContext& context) { *kept = context; };
        return kept;
    }
    static QVTaggedData text(const std::string& value) { return QVTaggedData("text/plain", Bytes(value.begin(), value.end())); }
};

}  // namespace

TEST_F(MessagingTest, NotificationsArriveWithTheirFieldsAndTheTransportsId) {
    // Categories 0 and 65535 are the ends of the range. The data covers an empty tag with no
    // bytes, zero bytes, and binary bytes with an embedded NUL.
    const std::vector<QVNotification> sent{
        QVNotification(0, QVTaggedData("", {})),
        QVNotification(65535, QVTaggedData("", {0, 0, 0})),
        QVNotification(7, QVTaggedData("application/octet-stream", {'a', 0, 'b'})),
    };
    for (const auto& notification : sent) EXPECT_EQ(outcome(offer_->sendNotification(notification)), nullptr);

    ASSERT_TRUE(answerHost_->waitFor("notification", sent.size()));
    const auto received = answerHost_->notifications();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The received id is expected to equal the index, which is the transport id each
        // notification arrived with, in order.
        EXPECT_EQ(received[i].id(), i);
        EXPECT_EQ(received[i].category(), sent[i].category());
        EXPECT_EQ(received[i].data(), sent[i].data());
    }
    EXPECT_THAT(answerHost_->events(), ElementsAre("connect", "raw(Notification)", "notification", "raw(Notification)",
                                                   "notification", "raw(Notification)", "notification"));
    // The message id is expected to be ten lowercase letters or digits, and to differ between
    // messages.
    const auto first = idOf(offerEnd_->record().sent[0].data);
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_NE(first, idOf(offerEnd_->record().sent[1].data));
}

TEST_F(MessagingTest, CommandsAreSettledOnceAsTheReceiverAnswers) {
    using Answer = std::function<void(const QVCommandContext&)>;
    struct Case {
        const char* name;
        QVAcknowledgeOn acknowledgeOn;
        Answer answer;
        std::uint32_t status;  // 0: fulfilled
        std::string message;
    };
    // With acknowledgement on receipt, the promise is fulfilled before the handler runs, so its
    // later error is ignored. On finish, only the first answer counts: a second complete() or a
    // complete() after error() changes nothing. A thrown std::runtime_error becomes status 500
    // with a fixed message, while a thrown QVError keeps its own status and text.
    const std::vector<Case> cases{
        {"on receipt", QVAcknowledgeOn::received, [](const auto& context) { context.error(QVError("ignored", 1)); }, 0, ""},
        {"on finish", QVAcknowledgeOn::finished, [](const auto& context) { context.complete(), context.complete(); }, 0, ""},
        {"with an error", QVAcknowledgeOn::finished,
         [](const auto& context) { context.error(QVError("not here", 404)), context.complete(); }, 404, "not here"},
        {"throwing", QVAcknowledgeOn::finished, [](const auto&) { throw std::runtime_error("host failure"); }, 500,
         "Runtime error occurred in user defined command response callback"},
        {"throwing an error answer", QVAcknowledgeOn::finished, [](const auto&) { throw QVError("teapot", 418); }, 418,
         "teapot"},
    };
    // Runs across all rows: every row must add exactly one acknowledgement, however many answers
    // its handler gave.
    std::size_t acknowledgements = 0;
    for (const auto& [name, acknowledgeOn, answer, status, message] : cases) {
        SCOPED_TRACE(name);
        answerHost_->onCommand = [&answer, acknowledgeOn](const QVCommand& command, const QVCommandContext& context) {
            EXPECT_EQ(command.acknowledgeOn(), acknowledgeOn);
            // The handler sees the context's promise already fulfilled only when acknowledgement
            // on receipt was asked for.
            EXPECT_EQ(context.completion.promise.isFulfilled(), acknowledgeOn == QVAcknowledgeOn::received);
            answer(context);
        };
        auto sent = offer_->sendCommand(QVCommand(5, text("go"), acknowledgeOn), 30);
        if (status == 0) {
            EXPECT_EQ(outcome(sent), nullptr);
        } else {
            const auto error = rejection<QVError>(sent);
            EXPECT_EQ(error.statusCode(), status);
            EXPECT_EQ(error.message(), message);
        }
        // The acknowledgement is counted only after the marker arrives, so it has certainly been
        // sent by then.
        ASSERT_TRUE(flushToOffer());
        EXPECT_EQ(countSent(*answerEnd_, DataChannelMessageSubtype::CommandAcknowledgement), ++acknowledgements);
    }
    EXPECT_TRUE(logged("ERROR not here"));
}

TEST_F(MessagingTest, ACommandNobodyAnswersTimesOutWithTheCallersNumber) {
    // Without a delegate on the answer side, no command is answered and each one can only time
    // out.
    answer_->setDelegate(nullptr);
    struct Case {
        double timeout, advance;
        const char* shown;
    };
    // The time-out is shown with at least one decimal: 5 becomes "5.0" and -1 becomes "-1.0". A
    // negative time-out expires without the clock moving, hence an advance of 0.
    for (const auto& [timeout, advance, shown] : {Case{0.5, 0.5, "0.5"}, Case{5, 5, "5.0"}, Case{-1, 0, "-1.0"}}) {
        SCOPED_TRACE(shown);
        const auto before = offerEnd_->record().sent.size();
        auto sent = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), timeout);
        ASSERT_TRUE(offerEnd_->waitForSent(before + 1));
        if (advance > 0) {
            // Advancing half first checks that the command is still pending before its time: for
            // 0.5, the clock moves 0.25, then 0.25 more to reach 0.5 exactly.
            clock_->advance(advance / 2);
            settle({offerEnd_, answerEnd_});
            EXPECT_TRUE(sent.isPending());
        }
        clock_->advance(advance - advance / 2);
        EXPECT_STREQ(rejection<QuorvaneError>(sent).what(),
                     (std::string("Timeout (") + shown + " seconds) hit before receiving a response to this command").c_str());
    }
}

TEST_F(MessagingTest, ACommandsTimerGoesWithTheCommandAndOneWithoutATimeOutHasNone) {
    const auto timers = clock_->pendingCount();
    for (const double timeout : {5.0, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        std::vector<Promise<void>> answered;
        // A thousand answered commands must leave the clock's pending count where it was: each
        // timer goes away with its command, and an infinite time-out never creates one.
        for (int command = 0; command < 1000; ++command) {
            answered.push_back(offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::received), timeout));
        }
        for (const auto& promise : answered) ASSERT_EQ(outcome(promise), nullptr);
        EXPECT_EQ(clock_->pendingCount(), timers);
    }
    answer_->setDelegate(nullptr);  // nothing more is answered
    const auto before = offerEnd_->record().sent.size();
    auto timedOut = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), 5);
    auto untimed = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), INFINITY);
    ASSERT_TRUE(offerEnd_->waitForSent(before + 2));
    // Only the command with the 5 s time-out adds a timer; the one with INFINITY adds none.
    EXPECT_EQ(clock_->pendingCount(), timers + 1);
    clock_->advance(5);
    EXPECT_EQ(rejection<QuorvaneError>(timedOut).kind(), QuorvaneError::Kind::commandTimedOut);
    EXPECT_EQ(clock_->pendingCount(), timers);
    auto released = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), 30);
    ASSERT_TRUE(offerEnd_->waitForSent(before + 3));
    // Destroying the client rejects what is still waiting as "Deinitialized", whether or not it
    // had a timer, and no timer is left behind.
    offer_.reset();
    EXPECT_EQ(rejection<QuorvaneError>(released).title(), "Deinitialized");
    EXPECT_EQ(rejection<QuorvaneError>(untimed).title(), "Deinitialized");
    EXPECT_EQ(clock_->pendingCount(), timers);
}

TEST_F(MessagingTest, ACommandTimesOutWhileItsHandOverStillWaits) {
    // Sends are held, so the command has not been handed over when its second passes; the time-out
    // still rejects it.
    offerEnd_->holdSends(true);
    const auto before = offerEnd_->record().sent.size();
    auto sent = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::received), 1);
    ASSERT_TRUE(offerEnd_->waitForSent(before + 1));
    clock_->advance(1);
    EXPECT_EQ(rejection<QuorvaneError>(sent).kind(), QuorvaneError::Kind::commandTimedOut);
}

TEST_F(MessagingTest, AnAcknowledgementAfterTheTimeOutChangesNothing) {
    auto kept = std::make_shared<QVCommandContext>();
    answerHost_->onCommand = [kept](const QVCommand&, const QVCommandContext& context) { *kept = context; };
    // The answerer never completes the command before the 1 s time-out, so the command is rejected
    // first.
    auto sent = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), 1);
    ASSERT_TRUE(answerHost_->waitFor("command"));
    clock_->advance(1);
    EXPECT_EQ(rejection<QuorvaneError>(sent).kind(), QuorvaneError::Kind::commandTimedOut);

    // The acknowledgement does reach the offer side, as the raw report shows, but the command
    // stays rejected as timed out.
    kept->complete();
    ASSERT_TRUE(offerHost_->waitFor("raw(Command Acknowledgement)"));
    ASSERT_TRUE(flushToOffer());
    EXPECT_EQ(rejection<QuorvaneError>(sent).kind(), QuorvaneError::Kind::commandTimedOut);
}

TEST_F(MessagingTest, ReceivedCommandsAreAcknowledgedWithoutWaitingForTheHostsQueue) {
    auto hostQueue = DispatchQueue::create("host");
    answer_->setDispatchQueue(hostQueue);
    std::latch hostBusy(1);
    // The host's queue is blocked until the latch is released. The acknowledgement on receipt
    // still arrives, while the host's command report has not run yet (count 0).
    hostQueue->async([&] { hostBusy.wait(); });

    EXPECT_EQ(outcome(offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::received), 30)), nullptr);
    EXPECT_EQ(answerHost_->count("command"), 0u);
    hostBusy.count_down();
    ASSERT_TRUE(answerHost_->waitFor("command"));
}

// The query's time-out is 5 s, and 4 s pass between parts: 8 s in all with no expiry, so each part
// restarts the wait. After the last part, a further part and an error are dropped, and only three
// responses go out.
TEST_F(MessagingTest, AQueryAnsweredInPartsStaysAliveAsLongAsPartsKeepComing) {
    auto context = keepQueryContext();
    Parts parts;
    auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
    ASSERT_TRUE(answerHost_->waitFor("query"));

    for (const auto& [part, last] : std::initializer_list<std::pair<const char*, bool>>{{"a", false}, {"b", false}, {"c", true}}) {
        context->respond(text(part), last);
        ASSERT_TRUE(flushToOffer());
        if (!last) clock_->advance(4);
    }
    context->respond(text("late"), true);
    context->error(QVError("late", 1));
    ASSERT_TRUE(flushToOffer());

    EXPECT_EQ(outcome(receipt.complete()), nullptr);
    EXPECT_THAT(parts.get(), ElementsAre("a:more", "b:more", "c:last"));
    EXPECT_EQ(countSent(*answerEnd_, DataChannelMessageSubtype::QueryResponse), 3u);
}

TEST_F(MessagingTest, AQueryResponsesPartIsLentOutOfTheMessageWhichIsThenReportedWhole) {
    // The check is made for an empty part and for a part of 64 MiB.
    for (const std::size_t size : {std::size_t{0}, std::size_t{64} << 20}) {
        SCOPED_TRACE(size);
        auto context = keepQueryContext();
        std::uint64_t before = 0;
        std::int64_t growth = 0;
        bool intact = false;
        const auto queries = answerHost_->count("query");
        auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 30, [&](const QVTaggedData& data, bool) {
            // Resident memory is measured from just before the injection to the moment the handler
            // sees the part.
            growth = static_cast<std::int64_t>(ResidentMemory::read().now - before);
            intact = data.data() == patterned(size, 3);
        });
        ASSERT_TRUE(answerHost_->waitFor("query", queries + 1));
        // Holding sends keeps the response from reaching the offer side, so the test can take the
        // exact message and inject a copy of it itself.
        answerEnd_->holdSends(true);
        const auto sent = answerEnd_->record().sent.size();
        context->respond(QVTaggedData("application/octet-stream", patterned(size, 3)), true);
        ASSERT_TRUE(answerEnd_->waitForSent(sent + 1));
        answerEnd_->holdSends(false);
        const auto message = answerEnd_->record().sent.back().data;
        Bytes reported;
        offerHost_->onRaw = [&](const Bytes& bytes, const std::string& kind) {
            if (kind == "Query Response") reported = bytes;
        };

        auto delivered = message;
        before = ResidentMemory::read().now;
        offerEnd_->inject(std::move(delivered), 1);
        EXPECT_EQ(outcome(receipt.complete()), nullptr);
        EXPECT_TRUE(intact);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A copy of the 64 MiB part would grow memory past size / 2 plus 1 MiB, about 33 MiB.
        // Under a sanitizer, memory figures are not checked.
        EXPECT_LT(growth, static_cast<std::int64_t>(size / 2 + (1 << 20))) << "the part was copied out of the message";
#endif
        ASSERT_TRUE(flushToOffer());
        // The raw report must carry the full message that was received, not a copy with the part
        // taken out.
        EXPECT_TRUE(reported == message) << "the message reported is not the one received";
        offerHost_->onRaw = nullptr;
    }
}

TEST_F(MessagingTest, AQueryExpiresAfterSilenceAndIgnoresLaterParts) {
    auto context = keepQueryContext();
    Parts parts;
    auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
    ASSERT_TRUE(answerHost_->waitFor("query"));
    const auto query = idOf(offerEnd_->record().sent.back().data);
    context->respond(text("a"), false);
    ASSERT_TRUE(flushToOffer());
    // With no part for 5 s after "a", the query expires even though one part already came.
    clock_->advance(5);

    const auto error = rejection<QVError>(receipt.complete());
    EXPECT_EQ(error.statusCode(), 500u);
    EXPECT_EQ(error.message(), "Timeout (5.0 seconds) hit before receiving a response to this query");
    EXPECT_TRUE(logged("ERROR Query failed: Timeout (5.0 seconds) hit before receiving a response to this query"));
    context->respond(text("late"), true);
    ASSERT_TRUE(flushToOffer());
    EXPECT_THAT(parts.get(), ElementsAre("a:more"));
    // The warning names the query's id; parts that arrive after expiry reach no handler.
    EXPECT_TRUE(logged("WARN Dropped a part of the answer to query " + query +
                       ", which waits for none (answered, failed, timed out or unknown)"));
}

TEST_F(MessagingTest, AQueryFailedByThePeerOrByTheHostsHandlerIsRejectedWithItsError) {
    struct Case {
        std::function<void(const QVQueryContext&)> answer;
        std::uint32_t status;
        std::string message;
        std::string quoted;  // how both sides' log lines of it quote it: shortened, escaped once
    };
    // The explicit length 21 keeps the embedded NUL byte, which a plain C string would cut short.
    const std::string hostile("bad\0news\n\\\xff\xe2\x80\xae\xef\xbb\xbf\xe2\x80\xa8!", 21);
    const std::string longReason(5000, 'y');
    // Only the first error is sent, with its status. A handler that throws gives 500 with a fixed
    // text. The peer's message comes back byte for byte, while the log lines on both sides escape
    // it once and shorten a long one to 200 characters plus its size in bytes.
    const std::vector<Case> cases{
        {[](const auto& context) { context.error(QVError("nope", 403)), context.error(QVError("again", 1)); }, 403, "nope",
         "nope"},
        {[](const auto&) { throw std::runtime_error("host failure"); }, 500,
         "Runtime error occurred in user defined query response callback",
         "Runtime error occurred in user defined query response callback"},
        {[&hostile](const auto& context) { context.error(QVError(hostile, 400)); }, 400, hostile,
         "bad\\0news\\n\\\\\\xff\\xe2\\x80\\xae\\xef\\xbb\\xbf\\xe2\\x80\\xa8!"},
        {[&longReason](const auto& context) { context.error(QVError(longReason, 400)); }, 400, longReason,
         std::string(200, 'y') + "... (5000 bytes)"},
    };
    for (const auto& [answer, status, message, quoted] : cases) {
        SCOPED_TRACE(message);
        answerHost_->onQuery = [&answer](const QVQuery&, const QVQueryContext& context) { answer(context); };
        const auto before = countSent(*answerEnd_, DataChannelMessageSubtype::QueryResponse);
        const auto error = rejection<QVError>(offer_->sendQuery(QVQuery(9, text("how")), 5, {}).complete());
        EXPECT_EQ(error.statusCode(), status);
        EXPECT_EQ(error.message(), message);
        ASSERT_TRUE(flushToOffer());
        // Each failed query produces exactly one QueryResponse from the answer side, however many
        // errors its handler gave.
        EXPECT_EQ(countSent(*answerEnd_, DataChannelMessageSubtype::QueryResponse), before + 1);
        EXPECT_TRUE(logged("ERROR " + quoted)) << quoted;
        EXPECT_TRUE(logged("ERROR Query failed: " + quoted)) << quoted;
    }
}

TEST_F(MessagingTest, APartThatCouldNotBeSentEndsTheAnswerWithAnErrorToTheAsker) {
    auto context = keepQueryContext();
    Parts parts;
    auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
    ASSERT_TRUE(answerHost_->waitFor("query"));
    const auto before = answerEnd_->record().sent.size();
    context->respond(text("a"), false);
    ASSERT_TRUE(answerEnd_->waitForSent(before + 1));
    // The next send from the answer side fails, so part "b" cannot be sent and the asker gets a
    // 500 error naming the reason.
    answerEnd_->failSends(std::make_exception_ptr(std::runtime_error("channel closed")), 1);
    context->respond(text("b"), false);

    const auto error = rejection<QVError>(receipt.complete());
    EXPECT_EQ(error.statusCode(), 500u);
    EXPECT_EQ(error.message(), "A part of the answer was not sent: channel closed");
    context->respond(text("c"), true);
    ASSERT_TRUE(flushToOffer());
    EXPECT_THAT(parts.get(), ElementsAre("a:more"));
    // Part "c", given after the failure, is not sent at all.
    EXPECT_EQ(countSent(*answerEnd_, DataChannelMessageSubtype::QueryResponse), 3u) << "a, b and the error";
    EXPECT_TRUE(logged("ERROR Query response not sent: channel closed"));
}

TEST_F(MessagingTest, APartLostOnTheWayFailsTheAnswerWhateverTheHostsPace) {
    using Give = std::function<void(const QVQueryContext&)>;
    // The host gives "a", "b" and the last, "c": inside its report of the query, from a thread
    // of its own, or each once the one before has gone to the transport.
    auto inOneGo = [](const QVQueryContext& context) {
        // *part == 'c' marks the third part as the last.
        for (const char* part : {"a", "b", "c"}) context.respond(text(part), *part == 'c');
    };
    // Lives outside the loops, so the answering thread of the "from another thread" pace is joined
    // after the query is settled.
    std::jthread host;
    const std::vector<std::pair<const char*, Give>> paces{
        {"inside the report", inOneGo},
        {"from another thread", [&host, inOneGo](const auto& context) { host = std::jthread(inOneGo, context); }},
        {"each after the one before", {}},
    };
    struct Way {
        const char* name;
        std::function<void()> lose;  // loses the second send from now on
        std::string reason;
    };
    const std::vector<Way> ways{
        {"refused",
         [this] { answerEnd_->failSends(std::make_exception_ptr(std::runtime_error("channel closed")), 1, 1); },
         "channel closed"},
        {"given up",
         [this] { answerEnd_->giveUpSends(std::make_exception_ptr(WebRTCError::connectionReset()), 1, 1); },
         "Resetting connection"},
    };
    auto notSentLines = [this](const std::string& reason) {
        const auto lines = logLines();
        return std::count(lines.begin(), lines.end(), "ERROR Query response not sent: " + reason);
    };
    // Every pace is combined with both ways of losing the second send, and each must fail the
    // answer the same way: only "a" is seen, and one "not sent" log line is added.
    for (const auto& [pace, give] : paces) {
        for (const auto& [way, lose, reason] : ways) {
            SCOPED_TRACE(std::string(pace) + ", " + way);
            const auto notSentBefore = notSentLines(reason);
            auto context = keepQueryContext();
            if (give) answerHost_->onQuery = [give](const QVQuery&, const QVQueryContext& received) { give(received); };
            const auto queries = answerHost_->count("query");
            const auto before = answerEnd_->record().sent.size();
            lose();
            Parts parts;
            auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
            ASSERT_TRUE(answerHost_->waitFor("query", queries + 1));
            if (!give) {
                context->respond(text("a"), false);
                ASSERT_TRUE(answerEnd_->waitForSent(before + 1));
                context->respond(text("b"), false);
                ASSERT_TRUE(answerEnd_->waitForSent(before + 2));
                context->respond(text("c"), true);
            }

            const auto error = rejection<QVError>(receipt.complete());
            // Joined only after the rejection, so the host thread may still be giving parts while
            // the answer fails.
            if (host.joinable()) host.join();
            EXPECT_EQ(error.statusCode(), 500u);
            EXPECT_EQ(error.message(), "A part of the answer was not sent: " + reason);
            ASSERT_TRUE(flushToOffer());
            EXPECT_THAT(parts.get(), ElementsAre("a:more"));
            // Four sends in total: "a", the lost "b", the error and the marker from flushToOffer.
            EXPECT_EQ(answerEnd_->record().sent.size(), before + 4) << "a, b, the error and the marker: never c";
            EXPECT_EQ(notSentLines(reason), notSentBefore + 1);
        }
    }
}

TEST_F(MessagingTest, AnAnswerIsWholeOnlyOnceNoMessageThatMayBeAPartCanStillBeOnItsWay) {
    // An answerer that gives every part at once: part 2 of 1, 2 and the last, 3, lost a frame and
    // is still being assembled, as may be other messages. The offer side's transport reports as
    // its message layer does: an assembly opens at its first frame, gains frames and ends delivered
    // or given up. The query's time-out is 5 s.
    answer_->setDelegate(nullptr);
    std::string query;
    auto report = [this](std::function<void(TransportLayerDelegate&)> what) {
        offerEnd_->raise(std::move(what));
        ASSERT_TRUE(flushToOffer());
    };
    // Transport ids from 1000 on, clear of those of the markers that flushToOffer() sends.
    constexpr std::uint16_t base = 1000;
    auto opens = [&](std::uint16_t n, std::uint16_t category) {
        // A message of the given category opens an assembly with transport id base + n.
        report([=](TransportLayerDelegate& to) { to.transportLayerWillReceiveMessage(base + n, category, 1, 69); });
    };
    auto frame = [&](std::uint16_t n) {
        // Further frames are always reported with category 9, the query's category, and they keep
        // an open assembly alive.
        report([=](TransportLayerDelegate& to) { to.transportLayerWillReceiveMessage(base + n, 9, 2, 69); });
    };
    auto lost = [&](std::uint16_t n) {
        report([=](TransportLayerDelegate& to) { to.transportLayerFailedToReceiveMessage(base + n, 9); });
    };
    auto part = [&](std::uint16_t n, bool last) {
        const auto data = std::to_string(n);
        // The part reaches the offer end as the delivered message with transport id base + n, so
        // part 2 completes assembly 1002.
        offerEnd_->inject(DataChannelMessageWriter::queryResponse("part" + data, 0, query, "text/plain",
                                                                  Bytes(data.begin(), data.end()), last),
                          base + n);
        ASSERT_TRUE(flushToOffer());
    };
    auto wait = [this](double seconds) { clock_->advance(seconds); };
    using Ids = std::vector<std::pair<std::uint16_t, std::uint16_t>>;  // number and category
    const std::string timedOut = "Timeout (5.0 seconds) hit before receiving a response to this query";
    // Message 1002 is base 1000 plus assembly 2, the one reported as lost.
    const std::string lostPart2 =
        "The answer may be incomplete: a message that may have been a part of the answer (message 1002) was lost on the way";
    struct Case {
        const char* name;
        Ids before, after;              // assemblies opened before the query, and after it
        std::function<void()> between;  // after part 1, before the last
        std::function<void()> then;     // after the last part
        std::vector<std::string> seen;  // the parts, the host's notification and the fulfilment, in order
        std::string error;
    };
    // Only an assembly of the query's category (9) opened after the query holds back completion,
    // until it is delivered, given up or timed out. In the first row, frame(2) after 4 s restarts
    // the wait, and 8 s in all pass before part 2 arrives and the answer is whole. In the fourth
    // row, 5 s pass after the frame and the query times out. Assemblies opened before the query,
    // or of category 7, hold nothing back.
    const std::vector<Case> cases{
        {"the part comes, its frames keeping the answer", {}, {{2, 9}, {50, 7}}, {},
         [&] { wait(4); frame(2); wait(4); part(2, false); }, {"1:more", "3:last", "2:more", "whole"}, ""},
        {"the part is given up before the last comes", {}, {{2, 9}}, [&] { lost(2); }, {}, {"1:more"}, lostPart2},
        {"the part is given up after the last", {}, {{2, 9}}, {}, [&] { lost(2); }, {"1:more", "3:last"}, lostPart2},
        {"the part trickles slower than the time-out", {}, {{2, 9}}, {}, [&] { wait(4); frame(2); wait(5); },
         {"1:more", "3:last"}, timedOut},
        {"messages of the category that began before the query are given up", {{40, 9}, {41, 9}}, {},
         [&] { lost(40); }, [&] { lost(41); }, {"1:more", "3:last", "whole"}, ""},
        {"another message of the category comes", {}, {{60, 9}}, {},
         [&] { offerEnd_->inject(DataChannelMessageWriter::notification("note", 0, 9, "text/plain", {}), base + 60); },
         {"1:more", "3:last", "notification", "whole"}, ""},
        {"only a message of another category is on its way", {}, {{50, 7}}, {}, {}, {"1:more", "3:last", "whole"}, ""},
    };
    Parts parts;
    offerHost_->onRaw = [&parts](const Bytes& bytes, const std::string& kind) {
        if (kind == "Notification" && parseDataChannelMessage(bytes)->notification()->category() == 9) {
            parts.note("notification");
        }
    };
    for (const auto& [name, before, after, between, then, seen, error] : cases) {
        SCOPED_TRACE(name);
        const auto from = parts.get().size();
        for (const auto& [id, category] : before) opens(id, category);
        const auto sent = offerEnd_->record().sent.size();
        auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
        // "whole" goes into the same list as the parts, so the order of fulfilment relative to the
        // parts is checked as well.
        receipt.complete().done([&parts] { parts.note("whole"); });
        ASSERT_TRUE(offerEnd_->waitForSent(sent + 1));
        query = idOf(offerEnd_->record().sent.back().data);
        for (const auto& [id, category] : after) opens(id, category);
        part(1, false);
        if (between) between();
        part(3, true);
        if (then) then();

        if (error.empty()) {
            EXPECT_EQ(outcome(receipt.complete()), nullptr);
        } else {
            const auto rejected = rejection<QVError>(receipt.complete());
            EXPECT_EQ(rejected.statusCode(), 500u);
            EXPECT_EQ(rejected.message(), error);
        }
        ASSERT_TRUE(flushToOffer());
        const auto all = parts.get();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), seen);
        // Advancing 5 s lets any assembly a row left open time out, so the next row starts clear.
        wait(5);  // what a row left on its way times its own queries out
    }
    offerHost_->onRaw = nullptr;
}

TEST_F(MessagingTest, AQueryTheTransportCannotSendIsRejectedAndForgotten) {
    struct Case {
        std::function<void()> breakTransport;
        std::string error;
    };
    // A send that fails passes on its exception's text; a send that is given up becomes the fixed
    // "Failed to send query".
    const std::vector<Case> cases{
        {[this] { offerEnd_->failSends(std::make_exception_ptr(std::runtime_error("channel closed"))); }, "channel closed"},
        {[this] { offerEnd_->giveUpSends(std::make_exception_ptr(WebRTCError::connectionReset())); },
         "Failed to send query"},
    };
    for (const auto& [breakTransport, expected] : cases) {
        SCOPED_TRACE(expected);
        breakTransport();
        Parts parts;
        const auto before = offerEnd_->record().sent.size();
        auto receipt = offer_->sendQuery(QVQuery(9, text("how")), 5, parts.handler());
        EXPECT_EQ(errorDescription(outcome(receipt.complete())), expected);
        // Both kinds of failure are cleared before the next row and before the reply below is
        // sent.
        offerEnd_->failSends(nullptr);
        offerEnd_->giveUpSends(nullptr);

        // A part naming the query reaches no handler, and no time-out follows.
        ASSERT_TRUE(offerEnd_->waitForSent(before + 1));
        // The failed query is still recorded among the sent messages, which is where its id is
        // taken from.
        answerEnd_->sendMessage(DataChannelMessageWriter::queryResponse("responseid", 0, idOf(offerEnd_->record().sent[before].data),
                                                                        "text/plain", {}, true),
                                0, nullptr);
        ASSERT_TRUE(flushToOffer());
        clock_->advance(10);
        settle({offerEnd_, answerEnd_});
        EXPECT_TRUE(parts.get().empty());
        EXPECT_TRUE(logged("ERROR Query failed: " + expected));
    }
    // Exactly two "Query failed" lines in all, one per row, so neither the late reply nor the 10 s
    // that pass adds another.
    const auto lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("ERROR Query failed", 0) == 0; }),
              2);
}

TEST_F(MessagingTest, AGivenUpCommandIsRejectedAsFailedToSend) {
    offerEnd_->giveUpSends(std::make_exception_ptr(WebRTCError::connectionReset()));
    EXPECT_STREQ(rejection<QuorvaneError>(offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::received), 5)).what(),
                 "Failed to send command");
    // The failure is logged with message ID 0.
    EXPECT_TRUE(logged("ERROR Failed to send message with ID 0"));
}

TEST_F(MessagingTest, ConvenienceSendersArriveAsNotifications) {
    const std::string chat = "h\xc3\xa9llo";
    // Each sender is given its own category, 0 to 3 in order, which the loop below checks against
    // the index.
    std::vector<Promise<void>> sent{
        offer_->sendBytes({0, 1, 0}, "application/octet-stream", 0),
        offer_->sendChat(chat, "text/plain; charset=utf-8", 1),
        offer_->sendLog("a log line", "text/plain", 2),
        offer_->sendEncodable(Point{1, 2}, "application/json", 3),
    };
    for (const auto& promise : sent) EXPECT_EQ(outcome(promise), nullptr);

    ASSERT_TRUE(answerHost_->waitFor("notification", 4));
    auto received = answerHost_->notifications();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"application/octet-stream", std::string("\0\1\0", 3)}, {"text/plain; charset=utf-8", chat},
        {"text/plain", "a log line"}, {"application/json", R"({"x":1,"y":2})"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].category(), i);
        EXPECT_EQ(received[i].data().tag(), expected[i].first);
        EXPECT_EQ(std::string(received[i].data().data().begin(), received[i].data().data().end()), expected[i].second);
    }
}

// Each refusal must come back before anything reaches the transport, as the unchanged sent count
// after settling shows.
TEST_F(MessagingTest, WhatCannotBeSentIsRefusedBeforeAnythingIsSent) {
    auto kind = [](const Promise<void>& promise) { return errorDescription(outcome(promise)); };
    const std::string invalidUsage = "Invalid usage of the SDK";
    const std::string cannotFormData = "Error trying to create data to send over data channel";
    const auto before = offerEnd_->record().sent.size();

    // Invalid UTF-8 in chat or log text is refused as invalid usage.
    EXPECT_EQ(kind(offer_->sendChat("\xff", "t", 1)), invalidUsage);
    EXPECT_EQ(kind(offer_->sendLog("\xc3", "t", 2)), invalidUsage);
    // NaN, infinity, invalid UTF-8 inside JSON, and an encoder that throws are all refused as data
    // that cannot be formed.
    EXPECT_EQ(kind(offer_->sendEncodable(nlohmann::json(NAN), "t", 0)), cannotFormData);
    EXPECT_EQ(kind(offer_->sendEncodable(nlohmann::json{{"k", {1.0, INFINITY}}}, "t", 0)), cannotFormData);
    EXPECT_EQ(kind(offer_->sendEncodable(nlohmann::json{{"k", "\xff"}}, "t", 0)), cannotFormData);
    EXPECT_EQ(kind(offer_->sendEncodable(Unwritable{}, "t", 0)), cannotFormData);
    // A NaN time-out is refused as invalid usage, for commands and for queries alike.
    EXPECT_EQ(kind(offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::received), NAN)), invalidUsage);
    EXPECT_EQ(kind(offer_->sendQuery(QVQuery(9, text("how")), NAN, {}).complete()), invalidUsage);
    EXPECT_EQ(kind(offer_->sendBytes(Bytes(std::size_t{65535} * 15360), "t", 0)), cannotFormData);

    settle({offerEnd_});
    EXPECT_EQ(offerEnd_->record().sent.size(), before);
    FakeTransportFactory none;
    // A client made with an empty transport factory and no started session refuses sends as not
    // initialized.
    auto unstarted = makeClient(none, nullptr);
    EXPECT_EQ(kind(unstarted->sendBytes({}, "t", 0)), "WebRTC client is not initialized");
    EXPECT_EQ(kind(unstarted->sendQuery(QVQuery(9, text("how")), 5, {}).complete()), "WebRTC client is not initialized");
}

TEST_F(MessagingTest, BytesTheReaderRefusesAreDroppedAndUnknownKindsReadAsTheSchemaSays) {
    const auto valid = DataChannelMessageWriter::notification("abcdefghij", 0, 1, "t", {});
    flatbuffers::FlatBufferBuilder noId;
    noId.Finish(CreateDataChannelMessage(noId, DataChannelMessageSubtype::NONE, 0, 5));
    flatbuffers::FlatBufferBuilder unknownKind;
    unknownKind.Finish(CreateDataChannelMessage(unknownKind, static_cast<DataChannelMessageSubtype>(9), 0, 5,
                                                unknownKind.CreateString("abcdefghij")));
    flatbuffers::FlatBufferBuilder oddAck;
    auto tag = oddAck.CreateString("t");
    auto command = CreateCommand(oddAck, 4, static_cast<CommandAcknowledgementType>(7), CreateTaggedData(oddAck, tag));
    oddAck.Finish(CreateDataChannelMessage(oddAck, DataChannelMessageSubtype::Command, command.Union(), 5,
                                           oddAck.CreateString("commandid0")));

    // The first three inputs (empty, three stray bytes, half of a valid message) do not parse,
    // which gives the three "malformed" log lines. The fourth parses but has no id.
    for (const auto& bytes : {Bytes{}, Bytes{1, 2, 3}, Bytes(valid.begin(), valid.begin() + valid.size() / 2),
                              Bytes(noId.GetBufferPointer(), noId.GetBufferPointer() + noId.GetSize())}) {
        answerEnd_->inject(bytes, 77);
    }
    // A message with an unknown type is still reported raw, as "Invalid", and is logged.
    answerEnd_->inject(Bytes(unknownKind.GetBufferPointer(), unknownKind.GetBufferPointer() + unknownKind.GetSize()), 78);
    // A command with an unlisted acknowledgement value is still delivered and acknowledged once.
    answerEnd_->inject(Bytes(oddAck.GetBufferPointer(), oddAck.GetBufferPointer() + oddAck.GetSize()), 79);
    ASSERT_TRUE(answerHost_->waitFor("command"));

    EXPECT_THAT(answerHost_->events(), ElementsAre("connect", "raw(Invalid)", "raw(Command)", "command"));
    EXPECT_EQ(countSent(*answerEnd_, DataChannelMessageSubtype::CommandAcknowledgement), 1u);
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR Received malformed data channel message"), 3);
    EXPECT_TRUE(logged("ERROR Received invalid message without ID"));
    EXPECT_TRUE(logged("ERROR Received data channel message with unknown message type"));
}

class RepeatedIdsTest : public MessagingTest {
protected:
    // Every message the offer side sends gets the same id, so two pending commands share one id.
    RepeatedIdsTest() { offerMessageIds_ = [] { return std::string("sameid0000"); }; }
};

TEST_F(RepeatedIdsTest, ACommandsTimeOutRemovesOnlyItsOwnEntry) {
    std::vector<QVCommandContext> contexts;
    std::mutex mutex;
    answerHost_->onCommand = [&](const QVCommand&, const QVCommandContext& context) {
        std::lock_guard lock(mutex);
        contexts.push_back(context);
    };
    auto first = offer_->sendCommand(QVCommand(5, text("one"), QVAcknowledgeOn::finished), 1);
    auto second = offer_->sendCommand(QVCommand(5, text("two"), QVAcknowledgeOn::finished), 10);
    ASSERT_TRUE(answerHost_->waitFor("command", 2));
    clock_->advance(1);
    // The second command, with the same id and a 10 s time-out, must not be removed together with
    // the first.
    EXPECT_EQ(rejection<QuorvaneError>(first).kind(), QuorvaneError::Kind::commandTimedOut);

    std::lock_guard lock(mutex);
    // contexts[1] is the second command's context, as long as the commands arrive in the order
    // they were sent.
    contexts[1].complete();
    EXPECT_EQ(outcome(second), nullptr);
}

/// How a session ends, seen from the offer side.
enum class SessionEnd { hostsDisconnect, peersDisconnect, connectionLost, newStartUp };

// Runs the same body once for each way a session can end.
class SessionEndTest : public MessagingTest, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEndTest, WhatWaitsWithoutATimeOutOrForAPartSettlesAtOnceTheRestAtItsTimeOut) {
    answer_->setDelegate(nullptr);  // nothing is answered
    // Five messages go out: two with no time-out, a command timed at 5 s, and two queries, `held`
    // and `late`.
    const auto before = offerEnd_->record().sent.size();
    auto untimedCommand = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), INFINITY);
    auto untimedQuery = offer_->sendQuery(QVQuery(5, text("ask")), INFINITY, {});
    auto timed = offer_->sendCommand(QVCommand(5, text("go"), QVAcknowledgeOn::finished), 5);
    // One's last part comes while message 7 of its category is being assembled; another's once the
    // session has ended, as the ended transport's reports still come in.
    Parts parts;
    auto held = offer_->sendQuery(QVQuery(5, text("ask")), 5, parts.handler());
    auto late = offer_->sendQuery(QVQuery(5, text("ask")), 5, {});
    ASSERT_TRUE(offerEnd_->waitForSent(before + 5));
    // Opens an assembly of category 5 with the given id, then delivers the last part of the query
    // sent at that index, with the next transport id. lastPart(3, 7) answers `held` while message
    // 7 is still open.
    auto lastPart = [this, sent = offerEnd_->record().sent, before](std::size_t query, std::uint16_t assembling) {
        offerEnd_->raise([=](TransportLayerDelegate& to) { to.transportLayerWillReceiveMessage(assembling, 5, 1, 69); });
        const auto id = idOf(sent[before + query].data);
        offerEnd_->inject(DataChannelMessageWriter::queryResponse("last", 0, id, "text/plain", {}, true), assembling + 1);
    };
    lastPart(3, 7);
    // Waits until the last part has reached the handler; `held` stays pending behind message 7.
    ASSERT_TRUE(eventually([&] { return !parts.get().empty(); }));

    switch (GetParam()) {
        case SessionEnd::hostsDisconnect: offer_->disconnect(false).wait(); break;
        case SessionEnd::peersDisconnect:
        case SessionEnd::connectionLost:
            offerEnd_->raise([expected = GetParam() == SessionEnd::peersDisconnect](TransportLayerDelegate& delegate) {
                delegate.transportLayerDidDisconnect(expected);
            });
            break;
        case SessionEnd::newStartUp:
            // Starting a new session with a fresh transport ends the current one.
            offerTransports_.add(FakeTransport::pair().first);
            offer_->initiateSupportSession().wait();
            break;
    }
    const std::string ended = "The session ended before the peer answered";
    // What has no time-out settles at once with this message, and `held` fails naming message 7,
    // the assembly the ended session will never finish.
    EXPECT_EQ(rejection<QVError>(untimedCommand).message(), ended);
    EXPECT_EQ(rejection<QVError>(untimedQuery.complete()).message(), ended);
    EXPECT_EQ(rejection<QVError>(held.complete()).message(),
              "The answer may be incomplete: a message that may have been a part of the answer (message 7) was lost when "
              "the session ended");
    lastPart(4, 9);  // holds nothing back: no later report of the ended session could release it
    settle({offerEnd_, answerEnd_});
    // The timed command still waits out its 5 s after the session ended.
    EXPECT_TRUE(timed.isPending());
    clock_->advance(5);
    EXPECT_EQ(rejection<QuorvaneError>(timed).kind(), QuorvaneError::Kind::commandTimedOut);
    // Only settles `late`, whichever way it ends.
    outcome(late.complete());  // answered, or (its part dropped with the replaced transport) timed out
}

// Turns each parameter into a test name; the last return covers a value outside the listed cases.
std::string sessionEndName(const ::testing::TestParamInfo<SessionEnd>& info) {
    switch (info.param) {
        case SessionEnd::hostsDisconnect: return "hostsDisconnect";
        case SessionEnd::peersDisconnect: return "peersDisconnect";
        case SessionEnd::connectionLost: return "connectionLost";
        case SessionEnd::newStartUp: return "newStartUp";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionEndTest,
                         ::testing::Values(SessionEnd::hostsDisconnect, SessionEnd::peersDisconnect,
                                           SessionEnd::connectionLost, SessionEnd::newStartUp),
                         sessionEndName);
