// WebRtcClient: connecting as either side, resets and reconnects.

#include "async/Clock.hpp"
#include "connection/RtcPeerConnectionDelegate.hpp"
#include "connection/WebRtcClientSupport.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"
#include "rtc/PeerConnection.hpp"
#include "rtc/PeerConnectionFactory.hpp"
#include "rtc/RtcDataChannel.hpp"
#include "signaling/SignalClient.hpp"
#include "transport/WebRtcChunkAdapter.hpp"

namespace quorvane {

namespace {

/// `work`, rejected with `expiry` when it has not settled after `seconds` on the process clock.
/// Without a positive bound, `work` itself.
Promise<void> withDeadline(const Promise<void>& work, int seconds, const std::string& expiry,
                           const DispatchQueuePtr& queue) {
    // A timeout of zero or less returns work itself, unbounded.
    if (seconds <= 0) return work;
    auto bounded = Promise<void>::pending();
    // Both work and the timer settle the same resolver; the detached timer is never cancelled.
    work.pipeTo(bounded.resolver);
    Clock::current()->scheduleDetached(queue, seconds, [resolver = bounded.resolver, expiry] {
        // The expiry text is the error's message, with an empty domain and code 0.
        resolver.reject(PlatformError("", 0, expiry));
    });
    return bounded.promise;
}

}  // namespace

// A released client or one without a peer connection fails with missingConnectionError; that check
// comes before the generation check.
std::shared_ptr<WebRtcClient> WebRtcClient::current(const std::weak_ptr<WebRtcClient>& client, Generation generation) {
    auto self = client.lock();
    if (!self || !self->peerConnection_) std::rethrow_exception(missingConnectionError());
    if (self->generation_ != generation) std::rethrow_exception(resettingError());
    return self;
}

Promise<void> WebRtcClient::startConnect(bool asOffer) {
    // A terminated client is left as it is: nothing is reset, and the connect is refused.
    if (terminated_) return Promise<void>::error(std::make_exception_ptr(QVError("The session has ended")));
    log_.debug("resetState", "Resetting state");
    // The generation goes up first, so reports and chains of the old connection stop before it is
    // torn down and a fresh one is made.
    beginGeneration();
    tearDownConnection();
    // May throw WebRTCError::notInitialized; the callers' firstly turns that into a rejection.
    createRtcConnection();
    log_.debug("resetState", "State reset complete");
    // The answer side only joins signaling; its answer is made when the peer's offer arrives.
    return asOffer ? offerSteps() : signals_->connect();
}

Promise<void> WebRtcClient::firstConnect(bool asOffer) {
    auto connect = firstly([this, asOffer] { return startConnect(asOffer); });
    // Here startConnect has already refused with "The session has ended", so there is nothing more
    // to end.
    if (terminated_) return connect;
    // generation_ is read after startConnect has begun its generation, so only a failure of this
    // connect, not of a later one, ends the session.
    connect.catchError(
        [client = weak_from_this(), generation = generation_](const std::exception_ptr&) {
            auto self = client.lock();
            // A reset since then has taken over; otherwise nothing will ever connect this session.
            if (self && self->generation_ == generation) self->endSession();
        },
        queue_);
    return connect;
}

Promise<void> WebRtcClient::offerSteps() {
    // The chain holds the client weakly and does not keep it alive.
    const std::weak_ptr<WebRtcClient> client = weak_from_this();
    const Generation generation = generation_;
    // The connection's first offer is this one, made once signaling is connected: a negotiation
    // request of WebRTC's meanwhile would make a second offer alongside it.
    makingOffer_ = true;
    return signals_->connect()
        .then(
            [client, generation] {
                auto self = client.lock();
                // A released client, a missing connection or a newer generation stops the chain
                // before a data channel is made.
                if (!self || !self->peerConnection_ || self->generation_ != generation) {
                    throw QVError("Cannot initialize new session when peer connection doesn't exist");
                }
                auto connection = self->peerConnection_;
                auto channel = connection->createDataChannel();
                // The channel goes to the message layer before the offer is created, so it is part
                // of the first offer.
                if (!channel) throw WebRTCError::notInitialized();
                self->dataChannelManager_->set(std::move(channel));
                self->hasDataChannel_ = true;
                return connection->createOffer(std::nullopt, std::nullopt);
            },
            queue_)
        .then(
            [client, generation](const std::string& offer) {
                return current(client, generation)->peerConnection_->setLocalDescription(rtc::SdpType::offer, offer);
            },
            queue_)
        .ensure(
            [client, generation] {
                auto self = client.lock();
                if (self && self->generation_ == generation) self->makingOffer_ = false;
            },
            queue_)
        .then(
            [client, generation](const rtc::SessionDescription& description) {
                auto self = client.lock();
                // A client released meanwhile ends the chain fulfilled; publishOffer checks the
                // generation itself.
                if (!self) return Promise<void>::value();
                return self->publishOffer(generation, description.sdp);
            },
            queue_);
}

Promise<void> WebRtcClient::publishOffer(Generation generation, const std::string& sdp) {
    // An overtaken offer is never published or kept.
    if (generation != generation_) return Promise<void>::error(resettingError());
    sentOffer_ = sdp;
    // The peer's offers answered so far are settled: this side's offer opens a new exchange.
    answeredOffer_.reset();
    sentAnswer_.reset();
    return signals_->sendSessionDescription(SdpType::offer, sdp);
}

Promise<void> WebRtcClient::startReconnect() {
    log_.info("reconnect", "Initiating reconnect");
    // After a terminal reset this is the "Resetting connection" rejection, and nothing is started.
    if (terminated_) return Promise<void>::error(resettingError());
    // Concurrent callers share the one bounded promise.
    if (reconnecting_) return *reconnecting_;
    // Every role but answer reconnects as the offer side.
    auto connect = firstly([this] { return startConnect(role_ != WebRtcClientRole::answer); });
    const Generation generation = generation_;
    // connected_ is read after startConnect has renewed it: the new generation's promise, which
    // tearDownConnection rejects at the next reset.
    auto opened = connect.then([opened = connected_.promise] { return opened; }, queue_);
    auto bounded = withDeadline(opened, timeout_,
                                "Reconnect did not complete within " + std::to_string(timeout_) + " seconds", queue_);
    // Stored before the cleanup is chained, so calls made before it settles join it.
    reconnecting_ = bounded;
    bounded.ensure(
        [client = weak_from_this(), generation] {
            auto self = client.lock();
            // A newer generation has already cleared reconnecting_ and may hold its own; only this
            // generation's entry is cleared.
            if (self && self->generation_ == generation) self->reconnecting_.reset();
        },
        queue_);
    return bounded;
}

Promise<void> WebRtcClient::terminalReset(bool sendDisconnect) {
    log_.debug("resetState", "Resetting state");
    beginGeneration();
    // Set before any await, so connects and reconnects queued after this reset are refused.
    terminated_ = true;
    stopCapture();
    const Generation generation = generation_;
    // finish holds the client strongly, so the teardown happens even when the host has released it
    // meanwhile.
    auto finish = [self = shared_from_this(), generation] {
        // A connect started meanwhile has already closed what this reset would close.
        if (self->generation_ != generation) return;
        self->tearDownConnection();
        self->log_.debug("resetState", "State reset complete");
    };
    // Without a peer connection or without the signal, the teardown runs at once and the promise
    // is fulfilled.
    if (!peerConnection_ || !sendDisconnect) {
        finish();
        return Promise<void>::value();
    }
    log_.debug("resetState", "Disconnecting from remote peer");
    // The local teardown does not depend on the peer hearing of it: it follows the signal's
    // outcome, whatever that is, and a failure is passed on afterwards.
    return withDeadline(signals_->sendDisconnect(), timeout_,
                        "Disconnect signal not sent within " + std::to_string(timeout_) + " seconds", queue_)
        .ensure(finish, queue_);
}

void WebRtcClient::beginGeneration() {
    // Only this generation's bookkeeping is cleared here; pending promises, the connection and
    // signaling are left to tearDownConnection.
    ++generation_;
    reconnecting_.reset();
    makingOffer_ = false;
    answeringOffers_ = 0;
    hasDataChannel_ = false;
    sentOffer_.reset();
    answeredOffer_.reset();
    sentAnswer_.reset();
    peerFingerprint_.reset();
}

void WebRtcClient::tearDownConnection() {
    // Whatever waits on the old promise is rejected with resettingError, and later waiters get a
    // fresh pending one.
    connected_.resolver.reject(resettingError());
    connected_ = Promise<void>::pending();
    isConnected_ = false;
    receivedRemoteSession_.resolver.reject(resettingError());
    receivedRemoteSession_ = Promise<void>::pending();
    closeRtcConnection();
    signals_->reset();
    // The candidate count starts again at 1 for the next connection.
    candidateIndex_ = 1;
}

void WebRtcClient::endSession() {
    // The message layer is shut first, so sends fail as closed before the connection goes; the
    // rest is terminalReset without the signal.
    dataChannelManager_->shutDown();
    beginGeneration();
    terminated_ = true;
    stopCapture();
    tearDownConnection();
}

void WebRtcClient::createRtcConnection() {
    // The events object carries the current generation, so its reports are tagged with the
    // connection they came from.
    auto events = std::make_shared<RtcPeerConnectionDelegate>(weak_from_this(), queue_, generation_);
    auto connection = rtc::PeerConnectionFactory::shared()->createPeerConnection(configuration_, events, log_.logger(),
                                                                                 openParts_->open());
    // On failure nothing has been stored yet: no connection, no events object, and the pending
    // promise stays pending.
    if (!connection) throw WebRTCError::notInitialized();
    peerConnection_ = connection;
    peerConnectionEvents_ = std::move(events);
    hasPeerConnection_.resolver.fulfill(std::move(connection));
    // Tracks go on before any offer or answer is made.
    attachMediaTracks();
}

void WebRtcClient::closeRtcConnection() {
    hasPeerConnection_.resolver.reject(closingError());
    hasPeerConnection_ = Promise<std::shared_ptr<rtc::PeerConnection>>::pending();
    // The message layer lets go of the data channel before the peer connection closes.
    dataChannelManager_->closeDataChannel();
    if (peerConnection_) peerConnection_->close();
    peerConnection_.reset();
    peerConnectionEvents_.reset();
}

}  // namespace quorvane
