// The send road of QuorvaneClientImpl: notifications, commands, queries, the answers to received
// commands and queries, and the convenience senders.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <utility>

#include "async/Clock.hpp"
#include "client/LogTexts.hpp"
#include "client/MessageIds.hpp"
#include "client/QuorvaneClientImpl.hpp"
#include "client/QueryAnswer.hpp"
#include "client/SendLimits.hpp"
#include "formats/DataChannelMessageWriter.hpp"
#include "formats/FbAckOn.hpp"
#include "log/SessionMetrics.hpp"
#include "util/Utf8.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"
#include "util/BackgroundTimer.hpp"
#include "util/ErrorDescription.hpp"

namespace quorvane {

namespace {

// Wraps an error value into an already-rejected Promise<void>, so the early checks in the senders
// can fail at once without queueing any work.
template <class E>
Promise<void> failed(const E& error) {
    return Promise<void>::error(std::make_exception_ptr(error));
}

// Rejects the completion of the receipt it is given and returns that receipt, so sendQuery can
// hand back a failed receipt once the handler is attached.
template <class E>
QVQueryReceipt failedReceipt(QVQueryReceipt receipt, const E& error) {
    receipt.completion.resolver.reject(error);
    return receipt;
}

// Checks the tag size and the payload size together against the one-message limit; every sender
// runs it before anything is built, so an oversized payload fails as cannotFormData.
bool fits(const QVTaggedData& data) { return fitsInOneMessage(data.tag().size(), data.data().size()); }

/// True when `json` holds a number that is not finite anywhere inside it.
bool holdsNonFiniteNumber(const nlohmann::json& json) {
    // Only floating-point values can be non-finite (NaN or an infinity); integers and strings
    // never match, and arrays and objects are walked element by element, so {"a":[1, NaN]} reports
    // true.
    if (json.is_number_float()) return !std::isfinite(json.get<double>());
    if (!json.is_structured()) return false;
    for (const auto& element : json) {
        if (holdsNonFiniteNumber(element)) return true;
    }
    return false;
}

}  // namespace

// --- The common road -----------------------------------------------------------------------------

Promise<void> QuorvaneClientImpl::send(const std::shared_ptr<TransportLayer>& transport, std::uint16_t category,
                                       Build build, std::function<void(const std::string& id)> built) {
    // The caller gets this promise at once, while the build and hand-over run later on the
    // internal queue; capturing shared_from_this() keeps the client alive until that task has run.
    auto result = Promise<void>::pending();
    internalQueue_->async([self = shared_from_this(), transport, category, build = std::move(build),
                           built = std::move(built), resolver = result.resolver] {
        self->buildAndHandOver(transport, category, build, built).pipeTo(resolver);
    });
    return result.promise;
}

Promise<void> QuorvaneClientImpl::buildAndHandOver(const std::shared_ptr<TransportLayer>& transport,
                                                   std::uint16_t category, const Build& build,
                                                   const std::function<void(const std::string& id)>& built) {
    try {
        // The id is made before the bytes so the writer can put it in the message, and `built`
        // runs after a successful build but before sendMessage, so a pending entry exists before
        // the bytes reach the transport.
        const auto id = makeMessageId_();
        auto bytes = build(id, messageTimestamp(Clock::current()->now()));
        if (built) built(id);
        // Returns the transport's `written` promise, which settles on the write and not on any
        // answer from the peer.
        return transport->sendMessage(std::move(bytes), category, sessionMetrics_).written;
    } catch (...) {
        // A throw from making the id, from the build, from `built` or from sendMessage all become
        // a rejected promise instead of escaping the queue task.
        return Promise<void>::error(std::current_exception());
    }
}

// --- Notifications and commands ------------------------------------------------------------------

Promise<void> QuorvaneClientImpl::sendNotification(QVNotification notification) {
    // The transport is read on the caller's thread, and the same one is used later on the queue
    // even if a newer transport replaces it meanwhile.
    auto current = transport();
    if (!current) return failed(WebRTCError::notInitialized());
    if (!fits(notification.data())) return failed(WebRTCError::cannotFormData());
    log_.debug("sendNotification", "Sending notification");
    // The category is read before the notification is moved into the lambda, because the order in
    // which the call's arguments are evaluated is unspecified.
    const auto category = notification.category();
    return send(current, category, [notification = std::move(notification)](const std::string& id, std::uint32_t time) {
        const auto& data = notification.data();
        return DataChannelMessageWriter::notification(id, time, notification.category(), data.tag(), data.data());
    });
}

Promise<void> QuorvaneClientImpl::sendCommand(QVCommand command, double timeout) {
    // The session number taken here goes into the pending entry, so the entry belongs to the
    // session the command was sent on.
    auto [current, session] = sending();
    if (!current) return failed(WebRTCError::notInitialized());
    // An empty result means the timeout value is not usable, and the command fails as invalidUsage
    // before anything is queued.
    const auto wait = usableTimeout(timeout);
    if (!wait) return failed(QuorvaneError::invalidUsage());
    if (!fits(command.data())) return failed(WebRTCError::cannotFormData());
    log_.debug("sendCommand", "Sending command");

    // The caller waits on this promise, which settles only when the command is answered, fails or
    // times out; the hand-over's own promise is not returned.
    auto answer = Promise<void>::pending();
    const auto category = command.category();
    auto build = [command = std::move(command)](const std::string& id, std::uint32_t time) {
        const auto& data = command.data();
        return DataChannelMessageWriter::command(id, time, command.category(), fbAckOn(command.acknowledgeOn()),
                                                 data.tag(), data.data());
    };
    // Runs on the internal queue once the message is built: the time-out runs from then on. The
    // entry holds its timer, so whatever settles the command stops its time-out too.
    auto sent = std::make_shared<std::pair<std::string, std::uint64_t>>();  // the entry, once built
    // `session = session`: clang does not yet capture a structured binding by name.
    auto built = [this, resolver = answer.resolver, wait = *wait, timeout, session = session,
                  sent](const std::string& id) {
        // Entries can share an id, so the serial lets the time-out and a failed hand-over remove
        // only their own entry.
        const auto serial = nextSerial_++;
        *sent = {id, serial};
        // A wait of forever gets an entry with no timer, so only an answer or a failed hand-over
        // settles it.
        const bool untimed = waitsForever(wait);
        auto& entry = pendingCommands_.emplace(id, PendingCommand{resolver, serial, session, untimed})->second;
        if (untimed) return;
        // The timer holds only a weak pointer, so a pending time-out does not keep the client
        // alive.
        std::weak_ptr<QuorvaneClientImpl> weak = weak_from_this();
        // When the wait ends on the internal queue, failCommand looks up this id and serial; if an
        // answer already erased the entry, the lookup finds nothing and the time-out does nothing.
        entry.timer = std::make_unique<BackgroundTimer>(internalQueue_, wait, false, [weak, id, serial, timeout] {
            if (auto self = weak.lock()) {
                self->failCommand(id, serial, std::make_exception_ptr(QuorvaneError::commandTimedOut(timeout)));
            }
        });
    };
    // The answer settles the command, and so does its time-out, also while the hand-over waits;
    // a failed hand-over settles it too, unless it is settled already.
    std::weak_ptr<QuorvaneClientImpl> weak = weak_from_this();
    // Only a failure of the hand-over is handled; success is ignored because the answer promise
    // settles through the pending entry.
    send(current, category, std::move(build), std::move(built))
        .catchError(
            [weak, sent, resolver = answer.resolver](const std::exception_ptr& error) {
                // If the build never happened, `sent` still holds an empty id and a zero serial,
                // so the lookup looks for an entry with an empty id.
                if (auto self = weak.lock()) self->failCommand(sent->first, sent->second, error);
                resolver.reject(error);  // also when it was never built
            },
            internalQueue_);
    return answer.promise;
}

QuorvaneClientImpl::PendingCommands::iterator QuorvaneClientImpl::pendingCommand(const std::string& id,
                                                                                 std::optional<std::uint64_t> serial) {
    // Without a serial the last entry in the id's range is chosen; with a serial only the entry
    // carrying that serial matches, and end() means none.
    auto [first, last] = pendingCommands_.equal_range(id);
    if (!serial) return first == last ? pendingCommands_.end() : std::prev(last);
    auto entry = std::find_if(first, last, [&](const auto& pending) { return pending.second.serial == *serial; });
    return entry == last ? pendingCommands_.end() : entry;
}

void QuorvaneClientImpl::failCommand(const std::string& id, std::optional<std::uint64_t> serial,
                                     const std::exception_ptr& error) {
    auto entry = pendingCommand(id, serial);
    if (entry == pendingCommands_.end()) return;
    // The resolver is copied out because erasing destroys the entry and its timer; erasing before
    // rejecting means anything the rejection runs no longer finds the entry.
    auto resolver = entry->second.resolver;
    pendingCommands_.erase(entry);
    resolver.reject(error);
}

// The transport is usable only while its session number still equals the one the received message
// came on; a command received on session 3 and answered after a reconnect to session 4 fails as
// channelClosed, and with no transport at all it fails as notInitialized.
std::shared_ptr<TransportLayer> QuorvaneClientImpl::answering(std::uint64_t session, std::exception_ptr& why) const {
    auto [current, now] = sending();
    if (current && now == session) return current;
    why = std::make_exception_ptr(current ? WebRTCError::channelClosed() : WebRTCError::notInitialized());
    return nullptr;
}

// Unlike the senders above, this builds and hands over directly on the calling thread without the
// queue, and passes no `built` callback because nothing waits for a reply to an acknowledgement.
Promise<void> QuorvaneClientImpl::sendCommandAcknowledgement(const std::string& acknowledging, std::uint16_t category,
                                                             std::uint64_t session, const QVErrorResponse* error) {
    std::exception_ptr why;
    auto current = answering(session, why);
    if (!current) return Promise<void>::error(why);
    log_.debug("sendCommandAcknowledgement", "Sending command acknowledgement");
    Build build;
    // With an error the peer gets a commandError carrying its status and message; without one it
    // gets a plain acknowledgement of the command id.
    if (error) {
        build = [acknowledging, status = error->statusCode(), message = error->message()](const std::string& id,
                                                                                          std::uint32_t time) {
            return DataChannelMessageWriter::commandError(id, time, acknowledging, status, message);
        };
    } else {
        build = [acknowledging](const std::string& id, std::uint32_t time) {
            return DataChannelMessageWriter::commandAcknowledgement(id, time, acknowledging);
        };
    }
    return buildAndHandOver(current, category, build, {});
}

// --- Queries -------------------------------------------------------------------------------------

QVQueryReceipt QuorvaneClientImpl::sendQuery(QVQuery query, double timeout, QVQueryReceipt::Handler onReceived) {
    auto [current, session] = sending();
    // With no transport a receipt is returned at once, and nothing is built or queued.
    if (!current) return QVQueryReceipt({}, true);
    QVQueryReceipt receipt(std::move(onReceived));
    const auto wait = usableTimeout(timeout);
    if (!wait) return failedReceipt(receipt, QuorvaneError::invalidUsage());
    if (!fits(query.data())) return failedReceipt(receipt, WebRTCError::cannotFormData());

    const auto category = query.category();
    auto build = [query = std::move(query)](const std::string& id, std::uint32_t time) {
        return DataChannelMessageWriter::query(id, time, query.category(), query.data().tag(), query.data().data());
    };
    // The id stays empty until the build runs, so the failure handler below can tell whether an
    // entry was ever added.
    auto sentId = std::make_shared<std::string>();
    auto built = [this, receipt, wait = *wait, timeout, category, session = session, sentId](const std::string& id) {
        *sentId = id;
        log_.debug("sendQuery", "Sending query");
        // The entry keeps the receipt, the wait, the category and the session; settling the query
        // later goes through pendingQueries_.
        pendingQueries_.add(id, {receipt, wait, timeout, category, session});
    };
    std::weak_ptr<QuorvaneClientImpl> weak = weak_from_this();
    // If the hand-over fails, any entry that was added is failed and the receipt's completion is
    // rejected with the same error.
    send(current, category, std::move(build), std::move(built))
        .catchError(
            [weak, sentId, receipt](const std::exception_ptr& error) {
                if (auto self = weak.lock()) self->pendingQueries_.fail(*sentId, error);
                receipt.completion.resolver.reject(error);  // also when it was never built
            },
            internalQueue_);
    return receipt;
}

// --- Answers to received queries ----------------------------------------------------------------

void QuorvaneClientImpl::giveAnswerPart(const std::shared_ptr<QueryAnswer>& answer, const QVTaggedData& data,
                                        bool last) {
    // Written here, on the host's thread, while the host's bytes are there to read: the message
    // is the only copy of them. The hand-over takes its turn on the internal queue.
    Bytes message;
    // A size failure or a throw from the writer is kept here and reported on the queue, so a lost
    // part is handled in the same order as the parts that were sent.
    std::exception_ptr refused;
    try {
        if (!fits(data)) throw WebRTCError::cannotFormData();
        message = DataChannelMessageWriter::queryResponse(makeMessageId_(), messageTimestamp(Clock::current()->now()),
                                                          answer->query, data.tag(), data.data(), last);
    } catch (...) {
        refused = std::current_exception();
    }
    // The task is mutable so the written message can be moved on into the hand-over instead of
    // copied.
    internalQueue_->async([self = shared_from_this(), answer, message = std::move(message), refused, last]() mutable {
        if (refused) {
            self->answerPartLost(*answer, refused);
        } else {
            self->handOverAnswerPart(answer, std::move(message), last);
        }
    });
}

void QuorvaneClientImpl::handOverAnswerPart(const std::shared_ptr<QueryAnswer>& answer, Bytes message, bool last) {
    // Once the answer has ended, later parts are dropped without a word to the peer.
    if (answer->ended()) return;
    std::exception_ptr why;
    auto current = answering(answer->session, why);
    if (!current) return answerPartLost(*answer, why);
    // For the last part, answer->last() gives back the bytes to send now, or nothing while earlier
    // parts still wait for acknowledgement; other parts are only recorded as handed over.
    if (last) {
        auto now = answer->last(std::move(message));
        if (!now) return;  // handed over once the earlier parts are acknowledged
        message = std::move(*now);
    } else {
        answer->handedOver();
    }
    log_.debug("sendQueryResponse", "Sending query response");
    // Uses the `acknowledged` promise instead of `written`, so the held last part goes out only
    // after the peer has confirmed the earlier parts.
    const auto acknowledged = current->sendMessage(std::move(message), answer->category, sessionMetrics_).acknowledged;
    std::weak_ptr<QuorvaneClientImpl> weak = weak_from_this();
    if (!last) {
        // When a part is acknowledged, answer->acknowledged() may release a last part held back
        // earlier, which is then handed over with last set to true; if the client is gone, nothing
        // is sent.
        acknowledged.done(
            [weak, answer] {
                auto self = weak.lock();
                auto waiting = self ? answer->acknowledged() : std::nullopt;
                if (waiting) self->handOverAnswerPart(answer, std::move(*waiting), true);
            },
            internalQueue_);
    }
    // A failed acknowledgement of any part, the last one included, ends the answer through
    // answerPartLost.
    acknowledged.catchError(
        [weak, answer](const std::exception_ptr& error) {
            if (auto self = weak.lock()) self->answerPartLost(*answer, error);
        },
        internalQueue_);
}

void QuorvaneClientImpl::answerPartLost(QueryAnswer& answer, const std::exception_ptr& error) {
    // end() marks the answer ended; the error message below goes out only when end() reports true.
    if (!answer.end()) return;  // the asker has heard already how the answer ended
    const auto why = errorDescription(error);
    log_.error("queryCompletion", "Query response not sent: " + why);
    // The asker receives status 500 together with the description of what failed.
    sendAnswerError(answer, 500, "A part of the answer was not sent: " + why);
}

void QuorvaneClientImpl::sendAnswerError(const QueryAnswer& answer, std::uint32_t status, const std::string& message) {
    std::exception_ptr why;
    auto current = answering(answer.session, why);
    // Without a usable transport a rejected promise stands in for the send, so both failures reach
    // the same logging path.
    auto sent = current ? buildAndHandOver(current, answer.category,
                                           [query = answer.query, status, message](const std::string& id,
                                                                                   std::uint32_t time) {
                                               return DataChannelMessageWriter::queryError(id, time, query, status,
                                                                                           message);
                                           },
                                           {})
                        : Promise<void>::error(why);
    // A failure to send this error is only logged; there is no retry and no further message.
    sent.catchError(
        [weak = weak_from_this()](const std::exception_ptr& error) {
            if (auto self = weak.lock()) {
                self->log_.error("queryCompletion", "Query response not sent: " + errorDescription(error));
            }
        },
        internalQueue_);
}

// --- Convenience senders -------------------------------------------------------------------------

Promise<void> QuorvaneClientImpl::sendBytes(std::vector<std::uint8_t> data, std::string tag, std::uint16_t category) {
    // Wraps the bytes and tag in a notification, so the transport and size checks of
    // sendNotification still apply.
    return sendNotification(QVNotification(category, QVTaggedData(std::move(tag), std::move(data))));
}

Promise<void> QuorvaneClientImpl::sendText(const std::string& text, std::string tag, std::uint16_t category) {
    // The text is copied byte for byte and must be valid UTF-8; otherwise it fails as invalidUsage
    // before anything is queued.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (!isValidUtf8(bytes)) return failed(QuorvaneError::invalidUsage());
    return sendBytes(std::move(bytes), std::move(tag), category);
}

Promise<void> QuorvaneClientImpl::sendChat(const std::string& text, std::string tag, std::uint16_t category) {
    // Goes through the same path as sendText, so the same UTF-8 check applies.
    return sendText(text, std::move(tag), category);
}

Promise<void> QuorvaneClientImpl::sendLog(const std::string& text, std::string tag, std::uint16_t category) {
    // Goes through the same path as sendText, so the same UTF-8 check applies.
    return sendText(text, std::move(tag), category);
}

Promise<void> QuorvaneClientImpl::sendJson(const nlohmann::json* json, std::string tag, std::uint16_t category) {
    // Non-finite numbers are refused before dumping, because the library would write them as null
    // instead of failing; a null pointer is refused as well.
    if (!json || holdsNonFiniteNumber(*json)) return failed(WebRTCError::cannotFormData());
    std::string text;
    try {
        text = json->dump();  // throws for text that is not UTF-8
    } catch (const nlohmann::json::exception&) {
        return failed(WebRTCError::cannotFormData());
    }
    // The dumped text is sent as a notification of raw bytes with the given tag and category.
    return sendBytes(std::vector<std::uint8_t>(text.begin(), text.end()), std::move(tag), category);
}

}  // namespace quorvane
