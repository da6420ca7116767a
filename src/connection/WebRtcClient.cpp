// WebRtcClient: construction, the public operations and the queue helpers they use.

#include "connection/WebRtcClient.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "connection/WebRtcClientSupport.hpp"
#include "log/SessionMetrics.hpp"
#include "log/ZephLogger.hpp"
#include "rtc/PeerConnection.hpp"
#include "signaling/SignalClient.hpp"
#include "transport/WebRtcChunkAdapter.hpp"

namespace quorvane {

namespace {

// Converts the session's ICE servers one for one and in order into the WebRTC layer's form; an
// empty list gives an empty list.
std::vector<rtc::IceServer> iceServers(const std::vector<IceServer>& servers) {
    std::vector<rtc::IceServer> converted;
    for (const auto& server : servers) converted.push_back({server.urls, server.username, server.credential});
    return converted;
}

// Only the ICE servers are set; every other field keeps its default. Built once in the constructor
// and reused for every peer connection the client makes.
rtc::PeerConnectionConfiguration peerConnectionConfiguration(const ConnectionInformation& information) {
    rtc::PeerConnectionConfiguration configuration;
    configuration.iceServers = iceServers(information.iceServers);
    return configuration;
}

}  // namespace

// --- Construction -------------------------------------------------------------------------------

std::shared_ptr<WebRtcClient> WebRtcClient::create(const TransportLayerConfiguration& configuration,
                                                   MqttTransportFactory makeTransport) {
    const auto& session = configuration.session;
    const bool answerSide = configuration.role == WebRtcClientRole::answer;
    // The two topics swap with the role: where the offer side passes the answer topic, the answer
    // side passes the offer topic, and the reverse.
    const auto offerTopic = session.topic + "/offer";
    const auto answerTopic = session.topic + "/answer";
    const auto& broker = configuration.connectionInformation.mqtt;
    // Checked before the signal client is made, so a broker with no usable port gives null after
    // an error line and nothing is built.
    if (!SignalClient::brokerPort(broker.ports)) {
        if (configuration.logger) {
            configuration.logger->error(true, "Quorvane", "WebRtcClient", "init",
                                        "Signal server web socket port unavailable");
        }
        return nullptr;
    }
    std::shared_ptr<SignalClient> signals;
    // An invalid_argument thrown while making the signal client is logged with its message and
    // turns into a null client; any other exception propagates to the caller.
    try {
        signals = SignalClient::create(configuration.services, broker, configuration.username, session.token,
                                       answerSide ? session.answerClient : session.offerClient, session.topic,
                                       answerSide ? offerTopic : answerTopic, answerSide ? answerTopic : offerTopic,
                                       configuration.timeout, configuration.logger, std::move(makeTransport),
                                       configuration.openParts);
    } catch (const std::invalid_argument& error) {
        ClassLogger(configuration.logger, "WebRtcClient").error("init", error.what());
        return nullptr;
    }
    // The constructor is private, so the client is made with new rather than make_shared.
    std::shared_ptr<WebRtcClient> client(new WebRtcClient(configuration, std::move(signals)));
    // The wiring waits until a shared_ptr owns the client, because the signal client and the
    // message layer are handed the client itself as their delegate. No other thread can see the
    // client yet, so delegate_ is written directly, off the queue.
    client->delegate_ = configuration.delegate;
    client->signals_->setDelegate(client);
    client->dataChannelManager_->setDelegate(client);
    return client;
}

std::shared_ptr<TransportLayer> makeWebRtcClient(const TransportLayerConfiguration& configuration) {
    return WebRtcClient::create(configuration);
}

WebRtcClient::WebRtcClient(const TransportLayerConfiguration& configuration, std::shared_ptr<SignalClient> signals)
    : log_(configuration.logger, "WebRtcClient"),
      queue_(DispatchQueue::create("WebRtcClient")),
      role_(configuration.role),
      configuration_(peerConnectionConfiguration(configuration.connectionInformation)),
      timeout_(configuration.timeout),
      openParts_(configuration.openParts),
      signals_(std::move(signals)),
      dataChannelManager_(std::make_shared<WebRtcChunkAdapter>(configuration.logger)),
      hasPeerConnection_(Promise<std::shared_ptr<rtc::PeerConnection>>::pending()),
      receivedRemoteSession_(Promise<void>::pending()),
      connected_(Promise<void>::pending()) {}

WebRtcClient::~WebRtcClient() {
    log_.debug("Deinit", "WebRtcClient deinitialized");
    // Signaling ends first so no new report arrives while the message layer and the peer
    // connection are being shut.
    signals_->tearDown();
    // The session ends with the client: what still waits to be sent is rejected as closed.
    dataChannelManager_->shutDown();
    if (peerConnection_) peerConnection_->close();
    // Capture stops last, after the connection carrying its tracks is closed.
    stopCapture();
}

// --- Queue helpers ------------------------------------------------------------------------------

template <class Step>
Promise<void> WebRtcClient::onQueue(Step step) {
    // The step runs later on the queue, and the client is held strongly until then. firstly turns
    // a throw from the step into a rejection, and pipeTo settles the returned promise with the
    // step's outcome.
    auto result = Promise<void>::pending();
    queue_->async([self = shared_from_this(), step = std::move(step), resolver = result.resolver]() mutable {
        firstly([&] { return step(*self); }).pipeTo(resolver);
    });
    return result.promise;
}

template <class Work>
void WebRtcClient::runOnQueue(Work work) {
    // Calling sync on the serial queue from the queue itself would deadlock, so work already on
    // the queue runs inline.
    if (queue_->isCurrent()) {
        work();
    } else {
        queue_->sync(work);
    }
}

// --- Transport layer ----------------------------------------------------------------------------

void WebRtcClient::setDelegate(std::weak_ptr<TransportLayerDelegate> delegate) {
    // Capturing by reference is sound here because runOnQueue does not return until the work has
    // run.
    runOnQueue([&] { delegate_ = std::move(delegate); });
}

Promise<void> WebRtcClient::connectAsOffer() {
    return onQueue([](WebRtcClient& self) { return self.firstConnect(true); });
}

Promise<void> WebRtcClient::connectAsAnswer() {
    return onQueue([](WebRtcClient& self) { return self.firstConnect(false); });
}

Promise<void> WebRtcClient::resetState(bool sendDisconnect) {
    // At once: a send made after this call is refused, whatever the queue still holds.
    dataChannelManager_->shutDown();
    return onQueue([sendDisconnect](WebRtcClient& self) { return self.terminalReset(sendDisconnect); });
}

Promise<void> WebRtcClient::reconnect() {
    return onQueue([](WebRtcClient& self) { return self.startReconnect(); });
}

Delivery WebRtcClient::sendMessage(std::vector<std::uint8_t> data, std::uint16_t category,
                                   std::shared_ptr<SessionMetrics> metrics) {
    // The metrics count the message's size after the send.
    const auto size = data.size();
    // The size is taken before the bytes are moved into the message layer.
    auto delivery = dataChannelManager_->deliver(std::move(data), category);
    // written is replaced by the chained promise, whose callback runs on the client's queue once
    // the message is written. Only then are the metrics updated, and only when some were given.
    delivery.written = delivery.written.done(
        [metrics = std::move(metrics), size] {
            if (metrics) metrics->updateMessageMetrics(size);
        },
        queue_);
    return delivery;
}

bool WebRtcClient::addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>> configuration) {
    // Posted, not waited for. The log line needs a connected peer connection, but the stream is
    // set up either way.
    post([configuration = std::move(configuration)](WebRtcClient& self) {
        if (self.peerConnected()) {
            self.log_.debug("addVideoStream", "Adding video " + nlohmann::json(configuration->source()).dump());
        }
        self.setupVideoStream(configuration);
    });
    // True is returned before the set-up runs; a later failure reaches the delegate through
    // transportLayerFailedToAddMediaStream.
    return true;
}

bool WebRtcClient::addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> configuration) {
    bool accepted = false;
    // The check and the record happen together on the queue, so when two calls race only one is
    // accepted and the other sees screenCaptureInitializer_ already set.
    runOnQueue([&] {
        if (screenCaptureInitializer_) return;
        screenCaptureInitializer_ = configuration;
        accepted = true;
    });
    if (!accepted) return false;
    // Only the accepted configuration is set up, later on the queue, as addVideoStream does.
    post([configuration = std::move(configuration)](WebRtcClient& self) {
        if (self.peerConnected()) self.log_.debug("addScreenSharing", "Adding screen share");
        self.setupScreenShare(configuration);
    });
    return true;
}

}  // namespace quorvane
