/*
 * Runs one MQTT signaling session on a private serial queue, and every transport event is
 * forwarded there through weak references, so queued work is dropped once the client is gone.
 * connect() drives a promise chain: it waits for the network, arms a time-out, connects,
 * subscribes to the announce topic and then the inbox, and announces the client id. Only the
 * attempt stored in connecting_ may advance or abandon that chain. Announcements fill announced_
 * and settle hasJoined_; senders wait on hasConnected_ and hasJoined_, which doReset() rejects and
 * replaces. Waiting subscriptions and publishes are kept by message id until their
 * acknowledgement, a reset or a tear-down.
 */
#include "signaling/SignalClient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "formats/RtcHandshakeView.hpp"
#include "formats/RtcHandshakeWriter.hpp"
#include "model/PlatformError.hpp"
#include "quorvane/QVError.hpp"
#include "rest/QuorvaneServices.hpp"
#include "signaling/MQTTError.hpp"
#include "signaling/MosquittoTransport.hpp"
#include "util/Utf8.hpp"
#include "util/ErrorDescription.hpp"

namespace quorvane {

namespace {

// Cap on announced_: ids heard after sixteen distinct ones are no longer stored or re-announced.
constexpr std::size_t maxAnnouncedIds = 16;
constexpr std::size_t maxLoggedAnnouncement = 256;  ///< bytes of an announcement text in a log line
constexpr double firstReconnectDelay = 1;
constexpr double maxReconnectDelay = 128;

// Every SignalClient failure shares one domain and code 0; only the text tells them apart.
std::exception_ptr signalError(const std::string& text) {
    return std::make_exception_ptr(PlatformError("SignalClient", 0, text));
}

std::exception_ptr resettingError() { return std::make_exception_ptr(MQTTError::resetting()); }

// Any MQTTError counts here, not only the resetting one; any other exception gives false.
bool isResetting(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MQTTError&) {
        return true;
    } catch (...) {
        return false;
    }
}

/// The ids of an announcement: its parts between single spaces, empty ones left out.
std::vector<std::string> idsOf(const std::string& announcement) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    // Uses <= so that a trailing part is read. For "a  b": "a" is taken, the empty part between
    // the two spaces is skipped, then find gives npos, clamped to 4, so "b" is taken and start
    // becomes 5. An empty string yields no ids.
    while (start <= announcement.size()) {
        const std::size_t end = std::min(announcement.find(' ', start), announcement.size());
        if (end > start) ids.push_back(announcement.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

/// `text` as a log line shows it: whole up to maxLoggedAnnouncement bytes, else cut there (on a
/// character boundary) and marked with what was left out. Anyone on the broker may announce.
std::string loggedAnnouncement(const std::string& text) {
    // For a 300-byte text the cut stays at 256 unless byte 256 is a UTF-8 continuation byte
    // (10xxxxxx). In that case it moves back to where that character starts, so no character is
    // split. The suffix then reads "... [44 more bytes]" or more.
    if (text.size() <= maxLoggedAnnouncement) return text;
    std::size_t cut = maxLoggedAnnouncement;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... [" + std::to_string(text.size() - cut) + " more bytes]";
}

/// What a CONNACK's return code says of the broker's refusal, as MQTT 3.1.1 names the codes.
std::string refusalReason(int returnCode) {
    static const char* const reasons[] = {"unacceptable protocol version", "identifier rejected",
                                          "server unavailable", "bad user name or password", "not authorized"};
    const std::string code = "return code " + std::to_string(returnCode);
    // Codes 1 to 5 index the table from zero. 5 gives "not authorized (return code 5)"; 0,
    // negative or 7 give only "return code 7".
    if (returnCode < 1 || returnCode > 5) return code;
    return std::string(reasons[returnCode - 1]) + " (" + code + ")";
}

// Called from the constructor, so a bad port fails create() before any transport is built.
std::uint16_t checkedPort(const MQTTPortSpecification& ports) {
    const auto port = SignalClient::brokerPort(ports);
    // An ssl value that is present wins even when it is 0, and 0 is then refused by the range
    // check below.
    if (!port) throw std::invalid_argument("The MQTT broker has neither an ssl nor a wss port");
    if (*port < 1 || *port > 65535) {
        throw std::invalid_argument("The MQTT broker's port " + std::to_string(*port) + " lies outside 1-65535");
    }
    return static_cast<std::uint16_t>(*port);
}

using ClientWork = std::function<void(SignalClient&)>;

/// Runs `work` with the client on `queue`, unless the client is gone by then.
void runOnQueue(std::weak_ptr<SignalClient> client, const DispatchQueuePtr& queue, ClientWork work) {
    // Holds only the weak pointer, so a queued event never keeps the client alive.
    queue->async([client = std::move(client), work = std::move(work)] {
        if (auto self = client.lock()) work(*self);
    });
}

void rejectAll(std::map<int, Resolver<void>>& resolvers, const std::exception_ptr& error) {
    // Clearing after rejecting keeps a later acknowledgement with the same id from finding a
    // settled resolver.
    for (auto& [id, resolver] : resolvers) resolver.reject(error);
    resolvers.clear();
}

}  // namespace

/// One run of the connect sequence; its time-out is armed once the network is there.
struct SignalClient::ConnectAttempt {
    // Settled by the chain that startConnect() builds, or rejected early by giveUpWaiting().
    PendingPromise<void> result = Promise<void>::pending();
    // Created by armConnectTimeout() after the network wait, and dropped when the sequence ends or
    // is given up.
    std::unique_ptr<Timer> timer;
};

std::optional<std::int64_t> SignalClient::brokerPort(const MQTTPortSpecification& ports) {
    // The ssl port when one is present, else wss. Both are optional, so the result is empty only
    // when neither is given.
    return ports.ssl ? ports.ssl : ports.wss;
}

std::shared_ptr<SignalClient> SignalClient::create(std::shared_ptr<QuorvaneServices> services,
                                                   const MQTTConnectionInformation& broker, std::string username,
                                                   std::string token, std::string clientId, std::string topicRoot,
                                                   std::string publishTopic, std::string subscribeTopic, int timeout,
                                                   std::shared_ptr<ZephLogger> logger,
                                                   MqttTransportFactory makeTransport,
                                                   std::shared_ptr<OpenParts> openParts) {
    // Uses new because the constructor is private and std::make_shared cannot reach it. A null
    // factory falls back to the libmosquitto transport.
    std::shared_ptr<SignalClient> client(new SignalClient(
        std::move(services), broker, std::move(username), std::move(token), std::move(clientId),
        std::move(topicRoot), std::move(publishTopic), std::move(subscribeTopic), timeout, std::move(logger),
        makeTransport ? makeTransport : MosquittoTransport::factory(), std::move(openParts)));

    // Every event moves to the client's queue and is dropped once the client is gone. The
    // network thread never holds the client itself.
    auto onQueue = [weak = std::weak_ptr<SignalClient>(client), queue = client->dispatchQueue_](ClientWork work) {
        // The queue pointer is copied into the lambda, so scheduling still works after the client
        // is gone; the work simply finds no client.
        runOnQueue(weak, queue, std::move(work));
    };
    MqttTransport::Events events;
    events.connectAck = [onQueue](MqttTransport::Attempt attempt, int returnCode) {
        onQueue([=](SignalClient& self) { self.didConnectAck(attempt, returnCode); });
    };
    events.disconnected = [onQueue](MqttTransport::Attempt attempt, std::exception_ptr error) {
        onQueue([=](SignalClient& self) { self.didDisconnect(attempt, error); });
    };
    events.subscribed = [onQueue](int messageId, bool granted) {
        onQueue([=](SignalClient& self) { self.didSubscribe(messageId, granted); });
    };
    events.published = [onQueue](int messageId) {
        onQueue([=](SignalClient& self) { self.didPublish(messageId); });
    };
    events.received = [onQueue](std::string topic, std::vector<std::uint8_t> payload) {
        // Topic and payload are moved into the queued work instead of being copied a second time.
        onQueue([topic = std::move(topic), payload = std::move(payload)](SignalClient& self) {
            self.didReceive(topic, payload);
        });
    };
    // Events are installed only after the shared_ptr exists, because weak_from_this() would be
    // empty inside the constructor.
    client->mqtt_->setEvents(std::move(events));
    return client;
}

SignalClient::SignalClient(std::shared_ptr<QuorvaneServices> services, const MQTTConnectionInformation& broker,
                           std::string username, std::string token, std::string clientId, std::string topicRoot,
                           std::string publishTopic, std::string subscribeTopic, int timeout,
                           std::shared_ptr<ZephLogger> logger, const MqttTransportFactory& makeTransport,
                           std::shared_ptr<OpenParts> openParts)
    : dispatchQueue_(DispatchQueue::create("signalClientQueue")),
      log_(std::move(logger), "SignalClient"),
      services_(std::move(services)),
      timeout_(timeout),
      token_(std::move(token)),
      clientId_(std::move(clientId)),
      topics_(topicRoot, std::move(publishTopic), std::move(subscribeTopic)),
      hasConnected_(Promise<void>::pending()),
      hasJoined_(Promise<void>::pending()) {
    // Throws std::invalid_argument here, before mqtt_ is set.
    const std::uint16_t port = checkedPort(broker.ports);
    // Passes the members clientId_ and token_, since the parameters with those names have already
    // been moved from. The token is the broker password.
    mqtt_ = makeTransport(
        MqttSettings{clientId_, broker.server, port, std::move(username), token_, std::move(openParts)});
    log_.debug("init", "Building MQTT with ClientID: " + clientId_ + " on Host: " + broker.server +
                           " and Port: " + std::to_string(port));
}

SignalClient::~SignalClient() {
    log_.debug("Deinit", "SignalClient deinitialized");
    // No queued work can hold the client any more: settle what waits from here.
    endMqttWork();
}

void SignalClient::setDelegate(std::weak_ptr<SignalClientDelegate> delegate) {
    // Posted to the queue because delegate_ is read and written only there.
    onQueue([delegate = std::move(delegate)](SignalClient& self) { self.delegate_ = delegate; });
}

// Atomic mirrors, written on the queue and read from any thread.
bool SignalClient::isConnected() const { return connected_; }

bool SignalClient::hasJoined() const { return joined_; }

void SignalClient::onQueue(ClientWork work) { runOnQueue(weak_from_this(), dispatchQueue_, std::move(work)); }

template <class Work>
auto SignalClient::step(Work work) {
    // mutable lets the work's own captures be moved or changed when the step runs.
    return [weak = weak_from_this(), work = std::move(work)]() mutable -> Promise<void> {
        auto self = weak.lock();
        // A client released mid-chain turns the rest of the chain into MQTTError::resetting.
        if (!self) return Promise<void>::error(resettingError());
        return work(*self);
    };
}

// --- Connecting -------------------------------------------------------------------------------

Promise<void> SignalClient::connect() {
    log_.debug("connect", "Attempting to connect to MQTT client. Client ID is " + clientId_);
    auto result = Promise<void>::pending();
    // Captures the resolver, not the client, so a client released before the work runs still
    // settles the caller's promise.
    dispatchQueue_->async([weak = weak_from_this(), r = result.resolver] {
        auto self = weak.lock();
        if (!self) return void(r.reject(resettingError()));
        self->startConnect().pipeTo(r);
    });
    return result.promise;
}

Promise<void> SignalClient::startConnect() {
    // A second connect() during a sequence joins it instead of starting another.
    if (connecting_) return connecting_->result.promise;
    // After a successful connect and until reset(), connect() returns the already fulfilled
    // hasConnected_ promise.
    if (autoReconnect_) return hasConnected_.promise;
    auto attempt = std::make_shared<ConnectAttempt>();
    connecting_ = attempt;
    // Each step goes on only while this attempt is the one under way.
    auto next = [this, attempt](auto work) {
        return step([attempt, work](SignalClient& self) {
            // A reset or time-out has replaced or cleared connecting_, so this older chain stops
            // with a resetting error.
            if (self.connecting_ != attempt) return Promise<void>::error(resettingError());
            return work(self);
        });
    };
    services_->networkStatus()
        ->waitForInternet()
        .then(next([attempt](SignalClient& self) {
                  // The time-out counts only from here, so waiting for the network never times out
                  // a connect.
                  self.armConnectTimeout(attempt);
                  return self.mqttConnect();
              }),
              dispatchQueue_)
        .then(next([](SignalClient& self) { return self.mqttSubscribe(self.topics_.announceTopic); }), dispatchQueue_)
        .then(next([](SignalClient& self) { return self.mqttSubscribe(self.topics_.subscribeTopic); }), dispatchQueue_)
        .then(next([](SignalClient& self) { return self.mqttSend(self.topics_.announceTopic, {}, self.clientId_); }),
              dispatchQueue_)
        .then(next([](SignalClient& self) {
                  // Stops the time-out. The attempt itself stays alive through the captures of the
                  // chain.
                  std::exchange(self.connecting_, nullptr)->timer.reset();
                  // From now on, lost connections are restored by scheduleReconnect() instead of
                  // failing connect().
                  self.autoReconnect_ = true;
                  self.hasConnected_.resolver.fulfill();
                  return Promise<void>::value();
              }),
              dispatchQueue_)
        .recover(
            [weak = weak_from_this(), attempt](const std::exception_ptr& error) {
                auto self = weak.lock();
                // Only the current attempt tears the connection down; a stale chain just passes
                // its error on.
                if (self && self->connecting_ == attempt) self->abandonConnection(error);
                return Promise<void>::error(error);
            },
            dispatchQueue_)
        .pipeTo(attempt->result.resolver);
    return attempt->result.promise;
}

void SignalClient::armConnectTimeout(const std::shared_ptr<ConnectAttempt>& attempt) {
    // A negative timeout becomes 0, so the timer fires on the next turn of the queue.
    const double seconds = std::max(timeout_, 0);
    attempt->timer = Clock::current()->schedule(
        dispatchQueue_, seconds, 0, [weak = weak_from_this(), weakAttempt = std::weak_ptr<ConnectAttempt>(attempt)] {
            auto self = weak.lock();
            auto attempt = weakAttempt.lock();
            // Ignores a timer that fires after its attempt has ended or has been replaced.
            if (!self || !attempt || self->connecting_ != attempt) return;
            self->log_.warn("connect", "Timed out connecting to MQTT server");
            self->abandonConnection(signalError("Timed out connecting to MQTT server"));
        });
}

Promise<void> SignalClient::mqttConnect() {
    auto pending = Promise<void>::pending();
    if (!mqtt_) {
        log_.warn("mqttConnect", "MQTT is not instantiated");
        pending.resolver.reject(signalError("MQTT is not instantiated"));
        return pending.promise;
    }
    // Settled by didConnectAck() for the attempt that connect() returns; events from other
    // attempts are ignored.
    pendingConnectAck_ = pending.resolver;
    attempt_ = mqtt_->connect();
    if (attempt_) {
        log_.debug("mqttConnect", "Connected to MQTT Client");
    } else {
        log_.debug("mqttConnect", "Disconnected from MQTT server");
        // Cleared so that no later CONNACK fulfills a promise already rejected here.
        pendingConnectAck_.reset();
        pending.resolver.reject(signalError("Cannot connect to MQTT"));
    }
    return pending.promise;
}

Promise<void> SignalClient::mqttSubscribe(const std::string& topic) {
    auto pending = Promise<void>::pending();
    if (!mqtt_) {
        pending.resolver.reject(signalError("MQTT is not instantiated"));
    } else if (auto messageId = mqtt_->subscribe(topic)) {
        // A message id that is used again replaces the resolver stored for it.
        pendingSubscriptions_.insert_or_assign(*messageId, pending.resolver);
    } else {
        pending.resolver.reject(signalError("Subscription refused by MQTT client"));
    }
    return pending.promise;
}

Promise<void> SignalClient::mqttSend(const std::string& topic, std::vector<std::uint8_t> payload,
                                     std::optional<std::string> string) {
    auto pending = Promise<void>::pending();
    if (!mqtt_) {
        pending.resolver.reject(signalError("MQTT is not instantiated"));
        return pending.promise;
    }
    // Checked before publishing, so a send while the connection is down fails at once rather than
    // waiting.
    if (mqtt_->state() != MqttTransport::State::connected) {
        pending.resolver.reject(signalError("Not connected to MQTT server"));
        return pending.promise;
    }
    // A string argument replaces the payload bytes entirely.
    if (string) payload.assign(string->begin(), string->end());
    const auto result = mqtt_->publish(topic, payload);
    if (result.status == MqttTransport::PublishResult::Status::refused) {
        pending.resolver.reject(signalError("Publish refused by MQTT client: " + result.error));
    } else {
        // Also when the connection has just gone: the client still holds the message and sends
        // it after a reconnect, so it is never published a second time from here.
        pendingMessagesSent_.insert_or_assign(result.messageId, pending.resolver);
    }
    return pending.promise;
}

// --- MQTT events ------------------------------------------------------------------------------

void SignalClient::didConnectAck(MqttTransport::Attempt attempt, int returnCode) {
    // Events of an older or abandoned connection do not count.
    if (attempt != attempt_) return;
    if (returnCode == 0) {
        connected_ = true;
        // A pending acknowledgement means the CONNACK belongs to the connect sequence. Otherwise
        // it answers reconnect(), which resets the back-off to 1 s and subscribes again.
        if (pendingConnectAck_) {
            std::exchange(pendingConnectAck_, std::nullopt)->fulfill();
        } else if (autoReconnect_) {
            reconnectDelay_ = firstReconnectDelay;
            resubscribe();
        }
        return;
    }
    log_.warn("mqttConnect", "Connection request rejected by MQTT server");
    // The broker closes the connection next; a reconnection then simply tries again later.
    if (connecting_) {
        abandonConnection(signalError("Connection request rejected by MQTT client: " + refusalReason(returnCode)));
    }
}

void SignalClient::didDisconnect(MqttTransport::Attempt attempt, std::exception_ptr error) {
    if (attempt != attempt_) return;
    connected_ = false;
    log_.debug("mqttConnect", "Disconnected from MQTT server");
    // A disconnect without an error, such as a clean close, still needs a reason for the
    // rejections.
    const auto reason = error ? error : signalError("Cannot connect to MQTT client");
    if (connecting_) {
        abandonConnection(reason);
    } else if (autoReconnect_) {
        // Only subscriptions are rejected. Waiting publishes keep their resolvers, because the
        // transport still holds those messages and acknowledges them after a reconnect.
        rejectAll(pendingSubscriptions_, reason);
        scheduleReconnect();
    }
}

void SignalClient::didSubscribe(int messageId, bool granted) {
    // Unknown ids, for example of subscriptions already rejected on a disconnect, are ignored.
    const auto entry = pendingSubscriptions_.find(messageId);
    if (entry == pendingSubscriptions_.end()) return;
    if (granted) {
        entry->second.fulfill();
    } else {
        entry->second.reject(signalError("Subscription refused by MQTT server"));
    }
    pendingSubscriptions_.erase(entry);
}

void SignalClient::didPublish(int messageId) {
    const auto entry = pendingMessagesSent_.find(messageId);
    if (entry == pendingMessagesSent_.end()) return;
    entry->second.fulfill();
    pendingMessagesSent_.erase(entry);
}

void SignalClient::didReceive(const std::string& topic, const std::vector<std::uint8_t>& payload) {
    // Text on the announce topic that is not valid UTF-8 is handled as a signal instead.
    if (topic == topics_.announceTopic && isValidUtf8(payload)) {
        const std::string announcement(payload.begin(), payload.end());
        // Drops the echo of this side's own bare announcement, which it receives because it
        // subscribes to the same topic.
        if (announcement == clientId_) return;
        log_.debug("mqtt didReceive", "Received announcement: " + loggedAnnouncement(announcement));
        didReceiveAnnouncement(announcement);
        return;
    }
    didReceiveSignal(payload);
}

void SignalClient::didReceiveSignal(const std::vector<std::uint8_t>& payload) {
    const auto invalid = [this] { log_.debug("mqtt didReceive", "Received invalid RTC message type"); };
    // Nothing of a buffer is read before it has been verified.
    const auto handshake = parseRtcHandshake(payload);
    // Unparsable payloads, including anything that arrives on the announce topic and is not an
    // announcement, are only logged.
    if (!handshake) return invalid();
    // Peers may rely on a signal being handled whatever token it carries: note it, handle it.
    if (handshake->token() != token_) {
        log_.warn("mqtt didReceive", "Received a signal whose token is not this session's");
    }
    // Locked once, before the switch. The payload is still checked when there is no delegate, so
    // invalid messages are logged either way.
    const auto delegate = delegate_.lock();
    switch (handshake->messageType()) {
        case Message::Offer:
        case Message::Answer: {
            const bool offer = handshake->messageType() == Message::Offer;
            // Reads the description that matches the type; a message without one, or without its
            // sdp, is invalid.
            const auto description = offer ? handshake->offer() : handshake->answer();
            const auto sdp = description ? description->sdp() : std::nullopt;
            if (!sdp) return invalid();
            if (!delegate) return;
            if (offer) {
                delegate->signalClientDidReceiveOffer(*sdp);
            } else {
                delegate->signalClientDidReceiveAnswer(*sdp);
            }
            return;
        }
        case Message::IceCandidate: {
            const auto candidate = handshake->iceCandidate();
            auto text = candidate ? candidate->candidate() : std::nullopt;
            if (!text) return invalid();
            if (delegate) {
                delegate->signalClientDidReceiveCandidate(
                    SignalIceCandidate{std::move(*text), candidate->sdpMLineIndex(), candidate->sdpMid()});
            }
            return;
        }
        case Message::Disconnect:
            log_.debug("mqtt didReceive", "Got disconnect!");
            if (delegate) delegate->signalClientDidReceiveDisconnect();
            return;
        // Any other message type is logged as invalid.
        default: return invalid();
    }
}

// --- Announcements ----------------------------------------------------------------------------

void SignalClient::didReceiveAnnouncement(const std::string& announcement) {
    // Held until this side's own connect sequence is done; a reset in between forgets it.
    hasConnected_.promise
        .then(step([announcement](SignalClient& self) {
                  self.processAnnouncement(announcement);
                  return Promise<void>::value();
              }),
              dispatchQueue_)
        .catchError(
            [weak = weak_from_this()](const std::exception_ptr& error) {
                if (auto self = weak.lock()) self->log_.error("didReceive(announcement:)", errorDescription(error));
            },
            dispatchQueue_);
}

void SignalClient::processAnnouncement(const std::string& announcement) {
    const auto ids = idsOf(announcement);
    bool heardPeer = false;
    bool learned = false;
    for (const auto& id : ids) {
        // This side's own id inside a peer's list only shows that the peer knows it.
        if (id == clientId_) continue;
        heardPeer = true;
        // Ids beyond the cap are dropped without a line of their own: the announcement's line says enough.
        if (announced_.size() >= maxAnnouncedIds ||
            std::find(announced_.begin(), announced_.end(), id) != announced_.end()) {
            // Known ids and ids past the cap still count as heard, so they can fulfill hasJoined_.
            continue;
        }
        announced_.push_back(id);
        learned = true;
    }
    // An announcement that holds only this side's id, repeated, changes nothing.
    if (!heardPeer) return;
    // A bare id is a side that has just (re)connected: it has to hear from this side again.
    const bool freshPeer = ids.size() == 1;
    if (learned || freshPeer) announce();
    // Read before fulfill() below, so the first bare announcement does not count as a rejoin.
    const bool rejoined = freshPeer && hasJoined_.promise.isFulfilled();
    hasJoined_.resolver.fulfill();
    joined_ = true;
    if (!rejoined) return;
    if (const auto delegate = delegate_.lock()) delegate->signalClientPeerDidRejoin();
}

void SignalClient::announce() {
    std::string text = clientId_;
    // Sends this id followed by every id heard, so a peer that missed earlier announcements learns
    // the whole list.
    for (const auto& id : announced_) text += " " + id;
    log_.debug("announce", "Publishing Announcement for ClientId: " + loggedAnnouncement(text) +
                               " and Topic: " + topics_.announceTopic);
    // Cleared before sending; a failure sets it again below, and resubscribe() then re-announces.
    announcementDue_ = false;
    mqttSend(topics_.announceTopic, {}, text)
        .catchError(
            [weak = weak_from_this()](const std::exception_ptr& error) {
                auto self = weak.lock();
                // Failures caused by a reset are not retried. Neither are failures while no peer
                // is known, since a peer's first announcement triggers a new one anyway.
                if (!self || isResetting(error) || self->announced_.empty()) return;
                self->log_.warn("announce", "Failed to publish announcement: " + errorDescription(error));
                self->announcementDue_ = true;
            },
            dispatchQueue_);
}

// --- Automatic reconnection -------------------------------------------------------------------

void SignalClient::scheduleReconnect() {
    // The log shows the delay cut to whole seconds.
    log_.debug("reconnect", "Reconnecting to MQTT server in " + std::to_string(static_cast<int>(reconnectDelay_)) +
                                " s");
    // Assigning a new timer drops the previous one.
    reconnectTimer_ = Clock::current()->schedule(dispatchQueue_, reconnectDelay_, 0, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reconnect();
    });
    // Delays run 1, 2, 4 up to 128 s and then stay at 128; didConnectAck() sets the delay back to
    // 1 after a successful reconnect.
    reconnectDelay_ = std::min(reconnectDelay_ * 2, maxReconnectDelay);
}

void SignalClient::reconnect() {
    // A reset or tear-down after the timer was set stops the retry here.
    if (!mqtt_ || !autoReconnect_) return;
    attempt_ = mqtt_->connect();
    // A connect that fails at once waits for the next, longer delay. Otherwise the CONNACK or a
    // disconnect decides what follows.
    if (!attempt_) scheduleReconnect();
}

void SignalClient::resubscribe() {
    const auto queue = dispatchQueue_;
    // Same order as the connect sequence: the announce topic, then the inbox.
    mqttSubscribe(topics_.announceTopic)
        .then(step([](SignalClient& self) { return self.mqttSubscribe(self.topics_.subscribeTopic); }), queue)
        .done(
            [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                self->log_.debug("reconnect", "Subscribed again to " + self->topics_.announceTopic + " and " +
                                                  self->topics_.subscribeTopic);
                // An announcement that failed while the connection was down goes out now.
                if (self->announcementDue_) self->announce();
            },
            queue)
        .catchError(
            [weak = weak_from_this()](const std::exception_ptr& error) {
                if (auto self = weak.lock()) self->log_.warn("reconnect", "Cannot subscribe again: " + errorDescription(error));
            },
            queue);
}

// --- Senders ----------------------------------------------------------------------------------

Promise<void> SignalClient::sendSessionDescription(SdpType type, std::string sdp) {
    switch (type) {
        case SdpType::offer:
            return sendWhenJoined(RtcHandshakeWriter::offer(token_, timestamp(), "offer", sdp), "sendOffer",
                                  "Sent offer over MQTT server");
        case SdpType::answer:
            return sendWhenJoined(RtcHandshakeWriter::answer(token_, timestamp(), "answer", sdp), "sendAnswer",
                                  "Sent answer over MQTT server");
        default:
            // Wrapped in the QVError type, unlike the PlatformError failures of the transport.
            return Promise<void>::error(std::make_exception_ptr(
                QVError("Unhandled session description type: " + std::string(textValue(type)))));
    }
}

Promise<void> SignalClient::sendIceCandidate(const SignalIceCandidate& candidate, int index) {
    auto payload = RtcHandshakeWriter::iceCandidate(token_, timestamp(), candidate.candidate,
                                                    candidate.sdpMLineIndex, candidate.sdpMid.value_or(""), "");
    return sendWhenJoined(std::move(payload), "sendIceCandidate",
                          "Sent Candidate over MQTT Server " + (index > 0 ? ": " + std::to_string(index) : ""));
}

Promise<void> SignalClient::sendWhenJoined(std::vector<std::uint8_t> payload, std::string operation,
                                           std::string sent) {
    auto result = Promise<void>::pending();
    // Posted to the queue, so sends keep their calling order and read hasConnected_ only on the
    // queue.
    onQueueOrReject(result.resolver, [payload = std::move(payload), operation = std::move(operation),
                                      sent = std::move(sent), r = result.resolver](SignalClient& self) {
        const auto queue = self.dispatchQueue_;
        self.hasConnected_.promise
            .then(self.step([](SignalClient& self) { return self.hasJoined_.promise; }), queue)
            .then(self.step([payload](SignalClient& self) {
                      return self.mqttSend(self.topics_.publishTopic, payload);
                  }),
                  queue)
            .then(self.step([operation, sent](SignalClient& self) {
                      self.log_.debug(operation, sent);
                      return Promise<void>::value();
                  }),
                  queue)
            .pipeTo(r);
    });
    return result.promise;
}

Promise<void> SignalClient::sendDisconnect() {
    log_.debug("sendDisconnect", "Preparing to send disconnect");
    auto payload = RtcHandshakeWriter::disconnect(token_, timestamp(), clientId_);
    auto result = Promise<void>::pending();
    // Does not wait for connect or join; when the connection is down, mqttSend rejects with "Not
    // connected to MQTT server".
    onQueueOrReject(result.resolver, [payload = std::move(payload), r = result.resolver](SignalClient& self) {
        // The line is written even when the owner lets the client go meanwhile.
        self.mqttSend(self.topics_.publishTopic, payload)
            .map([log = self.log_] { log.debug("sendDisconnect", "Sent Disconnect signal over MQTT Server"); },
                 self.dispatchQueue_)
            .pipeTo(r);
    });
    return result.promise;
}

void SignalClient::onQueueOrReject(const Resolver<void>& resolver, std::function<void(SignalClient&)> work) {
    dispatchQueue_->async([weak = weak_from_this(), resolver, work = std::move(work)] {
        if (auto self = weak.lock()) {
            work(*self);
        } else {
            // Callers of the send methods still get an answer when the client is released before
            // the work runs.
            resolver.reject(resettingError());
        }
    });
}

std::uint32_t SignalClient::timestamp() const {
    const double seconds = std::floor(Clock::current()->now());
    // Clamps to the range of uint32_t, so a clock before 1970 gives 0 and a value past the range
    // gives its maximum.
    return static_cast<std::uint32_t>(std::clamp(seconds, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

// --- Reset and tear-down ----------------------------------------------------------------------

void SignalClient::reset() {
    // Cleared at once for readers on other threads; the rest of the work happens on the queue.
    connected_ = false;
    joined_ = false;
    // Holds the client until done: one released right after its reset still says goodbye.
    dispatchQueue_->async([self = shared_from_this()] { self->doReset(); });
}

void SignalClient::doReset() {
    log_.debug("disconnect", "Disconnecting MQTT client");
    const auto resetting = resettingError();
    // Sends a DISCONNECT when a connection attempt exists, and clears autoReconnect_ so that the
    // next connect() starts a new sequence.
    abandonConnection(resetting);
    hasJoined_.resolver.reject(resetting);
    // Replaced after rejecting, so later sends and announcements wait for the next connect instead
    // of failing at once.
    hasJoined_ = Promise<void>::pending();
    hasConnected_.resolver.reject(resetting);
    hasConnected_ = Promise<void>::pending();
    announced_.clear();
    announcementDue_ = false;
    joined_ = false;
}

void SignalClient::tearDown() {
    connected_ = false;
    // When the client is already gone, the destructor does the same work.
    onQueue([](SignalClient& self) { self.endMqttWork(); });
}

void SignalClient::endMqttWork() {
    const auto resetting = resettingError();
    giveUpWaiting(resetting);
    hasJoined_.resolver.reject(resetting);
    // Rejected but not replaced, so sends after a tear-down fail straight away.
    hasConnected_.resolver.reject(resetting);
    attempt_.reset();
    connected_ = false;
    // Drops the transport without a DISCONNECT; every later MQTT step then reports "MQTT is not
    // instantiated".
    mqtt_.reset();
}

void SignalClient::giveUpWaiting(const std::exception_ptr& error) {
    // exchange clears connecting_ first, so any step or timer of that attempt that is still queued
    // sees that it is stale.
    if (auto attempt = std::exchange(connecting_, nullptr)) {
        attempt->timer.reset();
        attempt->result.resolver.reject(error);
    }
    if (auto ack = std::exchange(pendingConnectAck_, std::nullopt)) ack->reject(error);
    rejectAll(pendingSubscriptions_, error);
    rejectAll(pendingMessagesSent_, error);
    // Together with the cleared timer and delay, no reconnect follows and the back-off starts
    // again at 1 s.
    autoReconnect_ = false;
    reconnectTimer_.reset();
    reconnectDelay_ = firstReconnectDelay;
}

void SignalClient::abandonConnection(const std::exception_ptr& error) {
    giveUpWaiting(error);
    // Also after a lost connection: what the client still holds must not go out later.
    if (mqtt_ && attempt_) mqtt_->disconnect();
    attempt_.reset();
    connected_ = false;
}

}  // namespace quorvane
