/*
 * Builds session clients for tests over WebRTC transports held to loopback, with a reachability
 * source that always reports online. makeLoopbackClient fills the client's dependencies with a
 * transport factory and a network status, then creates the client. LoopbackClientPair builds an
 * offer client and an answer client from one broker's CA file. Its connect runs the offer's
 * start-up, then the answer's join with the returned PIN, then polls until both report connected,
 * all against one deadline.
 */
#include "support/LoopbackClientPair.hpp"

#include <stdexcept>
#include <thread>

#include "client/QuorvaneClientDependencies.hpp"
#include "connection/WebRtcClient.hpp"
#include "network/NetworkStatus.hpp"
#include "quorvane/Reachability.hpp"
#include "rtc/PeerConnectionFactory.hpp"
#include "signaling/MosquittoTransport.hpp"
#include "support/FakeReachabilitySource.hpp"
#include "support/MosquittoBroker.hpp"

namespace quorvane::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// Waits in real time until `done` holds; false once `deadline` has passed.
template <class Done>
bool waitUntil(SteadyClock::time_point deadline, Done done) {
    // Polls every 2 ms. done is checked before the deadline, so a condition that already holds
    // returns true even past the deadline.
    while (!done()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TransportLayerFactory webRtcTransports(std::string caFile) {
    // The signaling factory is built once and shared by every transport the returned factory
    // creates.
    auto signaling = MosquittoTransport::factory(std::move(caFile));
    return [signaling](const TransportLayerConfiguration& configuration) {
        return WebRtcClient::create(configuration, signaling);
    };
}

std::shared_ptr<QuorvaneClient> makeLoopbackClient(const std::string& apiUrlBase, const std::string& apiKey,
                                                   const std::string& caFile,
                                                   const std::shared_ptr<QuorvaneDelegate>& host,
                                                   std::shared_ptr<Logger> console, bool retainLogs) {
    return makeLoopbackClient(apiUrlBase, apiKey, webRtcTransports(caFile), host, std::move(console), retainLogs);
}

std::shared_ptr<QuorvaneClient> makeLoopbackClient(const std::string& apiUrlBase, const std::string& apiKey,
                                                   TransportLayerFactory makeTransport,
                                                   const std::shared_ptr<QuorvaneDelegate>& host,
                                                   std::shared_ptr<Logger> console, bool retainLogs) {
    // A process-wide setting on the shared factory; it stays on for every later client in the
    // process.
    rtc::PeerConnectionFactory::shared()->setLoopbackOnly(true);
    auto online = std::make_shared<FakeReachabilitySource>(FakeReachabilitySource::online);
    QuorvaneClientDependencies dependencies;
    dependencies.makeTransport = std::move(makeTransport);
    dependencies.networkStatus = NetworkStatus::create(Reachability::create(online, DispatchQueue::main()));
    auto client = makeQuorvaneClient(apiUrlBase, apiKey, retainLogs, 10, console, host, nullptr, std::move(dependencies));
    client->setLogger(console);  // at creation null stands for standard output; here for printing off
    return client;
}

LoopbackClientPair::LoopbackClientPair(const std::string& apiUrlBase, const std::string& apiKey,
                                       const MosquittoBroker& broker,
                                       const std::shared_ptr<QuorvaneDelegate>& offerHost,
                                       const std::shared_ptr<QuorvaneDelegate>& answerHost,
                                       std::shared_ptr<Logger> console, bool retainLogs)
    : offer_(makeLoopbackClient(apiUrlBase, apiKey, broker.caFile(), offerHost, console, retainLogs)),
      answer_(makeLoopbackClient(apiUrlBase, apiKey, broker.caFile(), answerHost, console, retainLogs)) {}

std::string LoopbackClientPair::connect(std::chrono::milliseconds timeout) {
    // One deadline covers all three steps, so a slow start-up shortens the wait for the data
    // channel.
    const auto deadline = SteadyClock::now() + timeout;
    const auto pin = settled(offer_->initiateSupportSession(), deadline, "initiateSupportSession");
    // The answer side can start only with the PIN the offer side settled on; settled rethrows a
    // failed start-up.
    settled(answer_->connectToSupportSession(pin), deadline, "connectToSupportSession");
    if (!waitUntil(deadline, [&] { return offer_->isConnected() && answer_->isConnected(); })) {
        throw std::runtime_error("the data channel did not open in time");
    }
    return pin;
}

}  // namespace quorvane::testing
