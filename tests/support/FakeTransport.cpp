/*
 * An in-memory pair of transport ends for tests. pair() links two ends by weak pointers, so
 * neither keeps the other alive. sendMessage records each call and then refuses it, gives it up or
 * hands it to the peer, following two countdown schedules set by the test. Every delegate report
 * goes through raise onto the end's own serial queue. mutex_ guards the record, the schedules and
 * the delegate, while connected_ is atomic and read without it. FakeTransportFactory hands out the
 * prepared ends in order through a State that its returned factories share.
 */
#include "support/FakeTransport.hpp"

#include <chrono>

#include "log/SessionMetrics.hpp"

namespace quorvane::testing {

std::pair<std::shared_ptr<FakeTransport>, std::shared_ptr<FakeTransport>> FakeTransport::pair() {
    // The constructor is private, so make_shared cannot reach it and the ends are built with new
    // inside this member.
    std::shared_ptr<FakeTransport> a(new FakeTransport), b(new FakeTransport);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

FakeTransport::FakeTransport() : queue_(DispatchQueue::create("FakeTransport")) {}

void FakeTransport::setDelegate(std::weak_ptr<TransportLayerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TransportLayerDelegate> FakeTransport::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// Takes mutex_ itself, and std::mutex is not recursive, so callers lock only after calling it, as
// connectAsOffer does.
void FakeTransport::record(std::string call, const void* stream) {
    std::lock_guard lock(mutex_);
    record_.calls.push_back(std::move(call));
    if (stream) record_.streams.push_back(stream);
}

Promise<void> FakeTransport::connectAsOffer() {
    record("connectAsOffer");
    std::lock_guard lock(mutex_);
    // The open-parts token is held from here until resetState drops it. An end never given a
    // configuration holds none.
    if (record_.configuration) open_ = record_.configuration->openParts->open();
    // Every later connect returns a copy of the same stored promise until setConnectResult
    // replaces it.
    return connectResult_ ? *connectResult_ : Promise<void>::value();
}

Promise<void> FakeTransport::connectAsAnswer() {
    record("connectAsAnswer");
    std::lock_guard lock(mutex_);
    if (record_.configuration) open_ = record_.configuration->openParts->open();
    return connectResult_ ? *connectResult_ : Promise<void>::value();
}

Promise<void> FakeTransport::resetState(bool sendDisconnect) {
    record(sendDisconnect ? "resetState(true)" : "resetState(false)");
    // Reading and clearing in one step means only the first reset of a connected end can tell the
    // peer; a second reset reads false.
    const bool wasConnected = connected_.exchange(false);
    std::shared_ptr<FakeTransport> peer;
    {
        std::lock_guard lock(mutex_);
        peer = peer_.lock();
        open_.reset();
    }
    // The peer's flag is cleared before its report is queued, so its isConnected already reads
    // false when its delegate hears of the disconnect.
    if (sendDisconnect && wasConnected && peer) {
        peer->connected_ = false;
        peer->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerDidDisconnect(true); });
    }
    return Promise<void>::value();
}

Delivery FakeTransport::sendMessage(std::vector<std::uint8_t> data, std::uint16_t category,
                                    std::shared_ptr<SessionMetrics> metrics) {
    std::shared_ptr<FakeTransport> peer;
    std::exception_ptr refused;
    std::exception_ptr givenUp;
    std::uint16_t id;
    {
        std::lock_guard lock(mutex_);
        // Recorded and waiters woken before any hold or failure applies, so waitForSent counts
        // held, refused and given-up sends alike.
        record_.sent.push_back({data, category});
        sentChanged_.notify_all();
        // A held send consumes neither an id nor a step of either failure schedule, and its
        // promises never settle.
        if (holdSends_) return {Promise<void>::pending().promise, Promise<void>::pending().promise};
        peer = peer_.lock();
        // Both schedules advance on every send that is not held. With failSends(e, 1) and
        // giveUpSends(f, 1), the first send uses up both and is refused, so the second send goes
        // through.
        refused = refusing_.next();
        givenUp = givingUp_.next();
        // Unsigned 16-bit, so after 65535 the next id is 0.
        id = nextId_++;
    }
    // A refused send has still used an id, but it updates no metrics and the peer gets nothing.
    if (refused) return {Promise<void>::error(refused), Promise<void>::error(refused)};
    if (metrics) metrics->updateMessageMetrics(data.size());
    if (!givenUp) {
        // If the peer has been released, the message is dropped, yet both promises are still
        // fulfilled.
        if (peer) peer->inject(std::move(data), id);
        return {Promise<void>::value(), Promise<void>::value()};
    }
    // Written, then given up later, as the real transport reports it: on its queue.
    auto acknowledged = Promise<void>::pending();
    // The write is fulfilled at once. The acknowledgement is rejected on this end's queue only
    // after the delegate's failure report, so the delegate hears before any continuation sees the
    // rejection.
    queue_->async([self = shared_from_this(), data = std::move(data), id, givenUp, resolver = acknowledged.resolver] {
        if (auto delegate = self->delegate()) delegate->transportLayerFailedToSend(data, id);
        resolver.reject(givenUp);
    });
    return {Promise<void>::value(), acknowledged.promise};
}

bool FakeTransport::addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>> configuration) {
    record("addVideoStream", configuration.get());
    return true;
}

bool FakeTransport::addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> configuration) {
    record("addScreenSharing", configuration.get());
    std::lock_guard lock(mutex_);
    // Only the first screen sharing since construction returns true; resetState does not clear the
    // flag.
    return !std::exchange(hasScreen_, true);
}

void FakeTransport::connect() {
    std::shared_ptr<FakeTransport> peer;
    {
        std::lock_guard lock(mutex_);
        peer = peer_.lock();
    }
    // shared_from_this needs the end to be owned by a shared_ptr, as pair() ensures. A released
    // peer is skipped, and each end is marked connected before its report is queued.
    for (const auto& end : {shared_from_this(), peer}) {
        if (!end) continue;
        end->connected_ = true;
        end->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerEstablishedConnection(); });
    }
}

void FakeTransport::raise(std::function<void(TransportLayerDelegate&)> report) {
    // self keeps the end alive until the task runs. The delegate is looked up at run time, so one
    // released by then drops the report.
    queue_->async([self = shared_from_this(), report = std::move(report)] {
        if (auto delegate = self->delegate()) report(*delegate);
    });
}

void FakeTransport::inject(std::vector<std::uint8_t> bytes, std::uint16_t id) {
    // Handed over, not copied, as the real transport does: the receiver then holds the only copy.
    raise([bytes = std::move(bytes), id](TransportLayerDelegate& delegate) mutable {
        delegate.transportLayerDidReceive(std::move(bytes), id);
    });
}

void FakeTransport::setConnectResult(Promise<void> result) {
    std::lock_guard lock(mutex_);
    connectResult_ = std::move(result);
}

void FakeTransport::failSends(std::exception_ptr error, std::size_t count, std::size_t after) {
    std::lock_guard lock(mutex_);
    refusing_ = {std::move(error), count, after};
}

void FakeTransport::giveUpSends(std::exception_ptr error, std::size_t count, std::size_t after) {
    std::lock_guard lock(mutex_);
    givingUp_ = {std::move(error), count, after};
}

std::exception_ptr FakeTransport::Failing::next() {
    // After is counted down before count. With count 2 and after 1, send 1 passes, sends 2 and 3
    // fail, and send 4 passes.
    if (!error || count == 0) return nullptr;
    if (after > 0) {
        --after;
        return nullptr;
    }
    --count;
    return error;
}

void FakeTransport::holdSends(bool hold) {
    std::lock_guard lock(mutex_);
    holdSends_ = hold;
}

FakeTransport::Record FakeTransport::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool FakeTransport::waitForSent(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock; the result is false if 20 seconds pass with fewer
    // sends recorded.
    return sentChanged_.wait_for(lock, std::chrono::seconds(20), [&] { return record_.sent.size() >= count; });
}

void FakeTransport::setConfiguration(TransportLayerConfiguration configuration) {
    std::lock_guard lock(mutex_);
    // Replaces any delegate set earlier; a later setDelegate replaces this one in turn.
    delegate_ = configuration.delegate;
    record_.configuration = std::move(configuration);
}

void FakeTransportFactory::add(std::shared_ptr<FakeTransport> end) {
    std::lock_guard lock(state_->mutex);
    state_->ends.push_back(std::move(end));
}

TransportLayerFactory FakeTransportFactory::factory() {
    // Captures the shared State, so the returned factory outlives this object and all its copies
    // share one counter.
    return [state = state_](const TransportLayerConfiguration& configuration) -> std::shared_ptr<TransportLayer> {
        std::shared_ptr<FakeTransport> end;
        {
            std::lock_guard lock(state->mutex);
            // next grows on every request, even past the end, so built() can exceed the number
            // added. A request past the end, or a null entry, yields null.
            if (state->next < state->ends.size()) end = state->ends[state->next];
            ++state->next;
        }
        if (end) end->setConfiguration(configuration);
        return end;
    };
}

std::size_t FakeTransportFactory::built() const {
    std::lock_guard lock(state_->mutex);
    return state_->next;
}

}  // namespace quorvane::testing
