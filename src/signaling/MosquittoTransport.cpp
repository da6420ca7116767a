/*
 * Implements MqttTransport on libmosquitto with one network thread that does all connecting,
 * looping and closing. connect() and disconnect() only record a request under mutex_ and wake that
 * thread; run() serves requests first (closing the old connection and reinitialising the handle,
 * then starting the new attempt), otherwise sleeps while no socket is open, otherwise turns the
 * client's loop. The client's callbacks fire inside that loop and pass through handlerOf, which
 * drops every event whose attempt is no longer current. publish() and subscribe() run on the
 * caller's thread under handleMutex_, which keeps them off the handle while closeConnection
 * reinitialises it.
 */
#include "signaling/MosquittoTransport.hpp"

#include <mosquitto.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "model/PlatformError.hpp"

namespace quorvane {

namespace {

constexpr int keepAliveSeconds = 60;
constexpr int qos = 1;
constexpr int loopTimeoutMs = 50;
// With 50 ms per turn this bounds the goodbye at roughly 20 × 50 ms = 1 s.
constexpr int goodbyeLoops = 20;  // network-loop turns allowed for a DISCONNECT to go out
// The MQTT 3.1.1 SUBACK return code for a refused subscription.
constexpr int subscriptionRefused = 0x80;

/// The client library's failure `rc`, as the client reports it.
std::exception_ptr mosquittoError(int rc) {
    // MOSQ_ERR_ERRNO means the system error sits in errno, so it is read here before anything else
    // can change it.
    const std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    return std::make_exception_ptr(PlatformError("mosquitto", rc, text));
}

void initialiseLibrary() {
    // A function-local static runs the library's initialisation once per process, even when
    // several transports are built on different threads at once; its result is not checked.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

/// True when the socket `fd` has been closed or failed.
bool hungUp(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    // A zero timeout makes poll return at once; a negative fd, meaning no socket, never counts as
    // hung up.
    return fd >= 0 && poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// `self` is the user pointer given as `this` to mosquitto_new and mosquitto_reinitialise.
MosquittoTransport& transportOf(void* self) { return *static_cast<MosquittoTransport*>(self); }

}  // namespace

MosquittoTransport::MosquittoTransport(MqttSettings settings, std::string caFile)
    : settings_(std::move(settings)), caFile_(std::move(caFile)) {
    initialiseLibrary();
    // Clean session; `this` comes back to every static callback as its user pointer.
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("Cannot create an MQTT client");
    try {
        configure();
    } catch (...) {
        // A throwing constructor runs no destructor, so the handle is freed here.
        mosquitto_destroy(mosq_);
        throw;
    }
    // Started last, so the thread only ever sees a configured handle.
    thread_ = std::thread([this] { run(); });
}

MosquittoTransport::~MosquittoTransport() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // With the request and the handlers cleared, no attempt starts and handlerOf hands out
        // only empty handlers; disconnectRequest_ is left set so run() still says goodbye.
        connectRequest_.reset();
        events_ = {};
    }
    wake_.notify_all();
    // Joined before the handle is destroyed, since the thread uses it.
    thread_.join();
    mosquitto_destroy(mosq_);
}

MqttTransportFactory MosquittoTransport::factory(std::string caFile) {
    return [caFile = std::move(caFile)](const MqttSettings& settings) {
        return std::make_unique<MosquittoTransport>(settings, caFile);
    };
}

void MosquittoTransport::configure() {
    auto check = [](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(std::string("Cannot set up the MQTT client's ") + what + ": " +
                                     mosquitto_strerror(rc));
        }
    };
    // Needed because publish and subscribe reach the handle from threads other than the network
    // thread.
    check(mosquitto_threaded_set(mosq_, true), "threading");
    check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol version");
    // Signals are small and each waits for the one before: never hold one back to fill a segment.
    check(mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1), "no-delay option");
    check(mosquitto_username_pw_set(mosq_, settings_.username.c_str(), settings_.password.c_str()), "login");
    if (caFile_.empty()) {
        check(mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "trust store");
    } else {
        check(mosquitto_tls_set(mosq_, caFile_.c_str(), nullptr, nullptr, nullptr, nullptr), "trust store");
    }
    mosquitto_connect_callback_set(mosq_, &MosquittoTransport::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoTransport::onDisconnect);
    mosquitto_subscribe_callback_set(mosq_, &MosquittoTransport::onSubscribe);
    mosquitto_publish_callback_set(mosq_, &MosquittoTransport::onPublish);
    mosquitto_message_callback_set(mosq_, &MosquittoTransport::onMessage);
}

void MosquittoTransport::setEvents(Events events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

std::optional<MqttTransport::Attempt> MosquittoTransport::connect() {
    Attempt attempt = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || unusable_) return std::nullopt;
        // Attempts are numbered from 1, and 0 means none. Two calls give 1 and 2; only the latest
        // request is kept, so if both come before the thread wakes, only attempt 2 starts.
        attempt = currentAttempt_ = ++lastAttempt_;
        connectRequest_ = attempt;
        state_ = State::connecting;
    }
    wake_.notify_all();
    return attempt;
}

void MosquittoTransport::disconnect() {
    {
        std::lock_guard lock(mutex_);
        // Zero matches no loopAttempt_, so handlerOf silences every later event of the abandoned
        // attempt.
        currentAttempt_ = 0;
        connectRequest_.reset();
        disconnectRequest_ = true;
        state_ = State::disconnected;
    }
    wake_.notify_all();
}

std::optional<int> MosquittoTransport::subscribe(const std::string& topic) {
    std::lock_guard lock(handleMutex_);
    int mid = 0;
    // A failure here reports nothing; the caller gets no message id.
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return std::nullopt;
    return mid;
}

MqttTransport::PublishResult MosquittoTransport::publish(const std::string& topic,
                                                         const std::vector<std::uint8_t>& payload) {
    std::lock_guard lock(handleMutex_);
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, false);
    switch (rc) {
        case MOSQ_ERR_SUCCESS: return {PublishResult::Status::sent, mid, {}};
        // The message stays queued in the client: the next connection sends it.
        case MOSQ_ERR_NO_CONN: return {PublishResult::Status::notConnected, mid, {}};
        // A refused message has no id, hence 0.
        default: return {PublishResult::Status::refused, 0, mosquitto_strerror(rc)};
    }
}

void MosquittoTransport::run() {
    std::unique_lock lock(mutex_);
    // A disconnect asked for before the transport's end still says goodbye.
    while (!stopping_ || disconnectRequest_) {
        if (disconnectRequest_ || connectRequest_) {
            // A connect over a still-open socket also closes it first.
            const bool close = std::exchange(disconnectRequest_, false) || socketOpen_;
            const auto attempt = std::exchange(connectRequest_, std::nullopt);
            // Released because the callbacks fired by closing and connecting lock mutex_ in
            // handlerOf.
            lock.unlock();
            if (close) closeConnection();
            if (attempt) startAttempt(*attempt);
            lock.lock();
            continue;
        }
        if (!socketOpen_) {
            // Idle until connect(), disconnect() or destruction notifies wake_.
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        // Not waiting on wake_ here, a new request is picked up after this turn, at most 50 ms
        // later.
        const int rc = mosquitto_loop(mosq_, loopTimeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            connectionEnded(mosquittoError(rc));
        } else if (state_ == State::connecting && hungUp(mosquitto_socket(mosq_))) {
            // Over TLS the client does not notice a connection that could not be made.
            connectionEnded(std::make_exception_ptr(PlatformError("mosquitto", MOSQ_ERR_CONN_LOST,
                                                                  "Cannot reach the MQTT broker")));
        }
        lock.lock();
    }
}

void MosquittoTransport::startAttempt(Attempt attempt) {
    // Cleared so this attempt's end is reported exactly once.
    loopAttempt_ = attempt;
    endReported_ = false;
    // Taken before connecting, because the connection's TLS state is in use from its start.
    if (settings_.openParts) openToken_ = settings_.openParts->open();
    // The client library sets its process-wide TLS state up in the first connection, without a
    // lock: two first connections at once would make it twice and leak one. Connections start one
    // at a time in the process.
    static std::mutex connecting;
    std::unique_lock connectingLock(connecting);
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, keepAliveSeconds);
    connectingLock.unlock();
    if (rc == MOSQ_ERR_SUCCESS) {
        socketOpen_ = true;
    } else {
        connectionEnded(mosquittoError(rc));
    }
}

void MosquittoTransport::closeConnection() {
    // The goodbye loop stops at the first failing turn, for example when the broker has already
    // closed the socket.
    if (socketOpen_ && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
        for (int i = 0; i < goodbyeLoops && mosquitto_loop(mosq_, loopTimeoutMs, 1) == MOSQ_ERR_SUCCESS; ++i) {}
    }
    socketOpen_ = false;
    // A fresh handle: the old socket is closed and messages still queued are never sent.
    std::lock_guard lock(handleMutex_);
    try {
        // Same client id and clean session as the constructor, so the callbacks still find this
        // transport.
        if (mosquitto_reinitialise(mosq_, settings_.clientId.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("Cannot reset the MQTT client");
        }
        configure();
    } catch (const std::exception&) {
        // Never connect with a handle whose settings (TLS among them) may be missing.
        std::lock_guard state(mutex_);
        // From now on connect() returns nothing.
        unusable_ = true;
    }
    // The old handle's TLS state is gone with its reinitialisation.
    openToken_.reset();
}

void MosquittoTransport::connectionEnded(std::exception_ptr error) {
    socketOpen_ = false;
    // A loop error followed by the client's own disconnect callback would otherwise report the
    // same end twice.
    if (std::exchange(endReported_, true)) return;
    auto report = handlerOf(&Events::disconnected, State::disconnected);
    if (report) report(loopAttempt_, std::move(error));
}

template <class Handler>
Handler MosquittoTransport::handlerOf(Handler Events::*handler, std::optional<State> newState) {
    std::lock_guard lock(mutex_);
    // Before any attempt, or for an attempt superseded by connect() or disconnect(), nothing is
    // reported and the state is left alone.
    if (loopAttempt_ == 0 || loopAttempt_ != currentAttempt_) return {};
    if (newState) state_ = *newState;
    // Copied under the lock and called outside it, so a handler may publish or subscribe
    // (handleMutex_ only) and setEvents may replace handlers meanwhile.
    return events_.*handler;
}

void MosquittoTransport::onConnect(mosquitto*, void* self, int rc) {
    auto& transport = transportOf(self);
    // A nonzero return code means the broker refused, so the state falls back to disconnected.
    auto report = transport.handlerOf(&Events::connectAck, rc == 0 ? State::connected : State::disconnected);
    if (report) report(transport.loopAttempt_, rc);
}

void MosquittoTransport::onDisconnect(mosquitto*, void* self, int rc) {
    transportOf(self).connectionEnded(rc == MOSQ_ERR_SUCCESS ? nullptr : mosquittoError(rc));
}

void MosquittoTransport::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto report = transportOf(self).handlerOf(&Events::subscribed);
    // Each SUBSCRIBE carries one topic, so only the first granted code counts; a count of zero
    // counts as refused.
    if (report) report(mid, count > 0 && granted[0] != subscriptionRefused);
}

void MosquittoTransport::onPublish(mosquitto*, void* self, int mid) {
    auto report = transportOf(self).handlerOf(&Events::published);
    if (report) report(mid);
}

void MosquittoTransport::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto report = transportOf(self).handlerOf(&Events::received);
    if (!report) return;
    const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
    // The payload is copied into a vector that the handler owns, independent of the client's
    // message.
    report(message->topic, std::vector<std::uint8_t>(bytes, bytes + message->payloadlen));
}

}  // namespace quorvane
