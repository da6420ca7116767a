#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/TransportLayer.hpp"
#include "connection/TransportLayerDelegate.hpp"
#include "quorvane/DispatchQueue.hpp"

namespace quorvane::testing {

/// One end of an in-memory session transport: what one end of a pair sends, the other end
/// receives, numbered with the sender's 16-bit message counter. Every report reaches the
/// delegate on the end's own serial queue, as the real transport makes its message reports on
/// its message layer's queue. The end records what the session client asks of it. From a connect
/// until its reset it holds a token of its configuration's open parts, as the real transport's
/// connections do.
class FakeTransport : public TransportLayer, public std::enable_shared_from_this<FakeTransport> {
public:
    struct Sent {
        std::vector<std::uint8_t> data;
        std::uint16_t category;
    };
    /// What the session client asked of the end.
    struct Record {
        /// In order: "connectAsOffer", "connectAsAnswer", "resetState(true)", "resetState(false)",
        /// "addVideoStream", "addScreenSharing".
        std::vector<std::string> calls;
        std::vector<const void*> streams;  ///< the stream configurations handed over, in order
        std::vector<Sent> sent;
        std::optional<TransportLayerConfiguration> configuration;  ///< set by FakeTransportFactory
    };

    /// Two linked ends.
    static std::pair<std::shared_ptr<FakeTransport>, std::shared_ptr<FakeTransport>> pair();

    void setDelegate(std::weak_ptr<TransportLayerDelegate> delegate) override;
    Promise<void> connectAsOffer() override;
    Promise<void> connectAsAnswer() override;
    /// Disconnects this end; with `sendDisconnect` while connected, the peer hears an expected
    /// disconnect.
    Promise<void> resetState(bool sendDisconnect) override;
    /// A message delivered to the peer is acknowledged at once.
    Delivery sendMessage(std::vector<std::uint8_t> data, std::uint16_t category,
                         std::shared_ptr<SessionMetrics> metrics) override;
    bool isConnected() const override { return connected_; }
    bool addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>> configuration) override;
    bool addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> configuration) override;

    /// Opens the data channel between both ends: each reports an established connection.
    void connect();
    /// Makes `report` to this end's delegate, on its queue.
    void raise(std::function<void(TransportLayerDelegate&)> report);
    /// Hands `bytes` to this end's delegate as a message that arrived under transport id `id`.
    void inject(std::vector<std::uint8_t> bytes, std::uint16_t id);
    /// Later connects settle as `result` does (by default they succeed at once).
    void setConnectResult(Promise<void> result);
    /// Past the next `after` sends, `count` sends (by default all later ones) are refused with
    /// `error` (null: they succeed again).
    void failSends(std::exception_ptr error, std::size_t count = std::numeric_limits<std::size_t>::max(),
                   std::size_t after = 0);
    /// Past the next `after` sends, `count` sends (by default all later ones) are written but given
    /// up: reported through transportLayerFailedToSend instead of reaching the peer, their
    /// acknowledgement rejected with `error` (null: they succeed again).
    void giveUpSends(std::exception_ptr error, std::size_t count = std::numeric_limits<std::size_t>::max(),
                     std::size_t after = 0);
    /// Later sends are recorded but neither reach the peer nor settle.
    void holdSends(bool hold);

    Record record() const;
    /// Waits until this end has been asked to send `count` messages in all; false after a
    /// generous guard.
    bool waitForSent(std::size_t count) const;
    void setConfiguration(TransportLayerConfiguration configuration);
    const DispatchQueuePtr& queue() const { return queue_; }

private:
    /// Sends that fail: `count` of them once `after` more have passed.
    struct Failing {
        std::exception_ptr error;
        std::size_t count = 0;
        std::size_t after = 0;
        /// The error of the next send, counted; null when it does not fail.
        std::exception_ptr next();
    };

    FakeTransport();
    void record(std::string call, const void* stream = nullptr);
    std::shared_ptr<TransportLayerDelegate> delegate() const;

    const DispatchQueuePtr queue_;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable sentChanged_;
    std::weak_ptr<FakeTransport> peer_;
    std::weak_ptr<TransportLayerDelegate> delegate_;
    std::optional<Promise<void>> connectResult_;
    Failing refusing_;
    Failing givingUp_;
    bool holdSends_ = false;
    bool hasScreen_ = false;
    std::uint16_t nextId_ = 0;
    Record record_;
    std::shared_ptr<const void> open_;  ///< of record_.configuration's open parts
};

/// Hands out prepared transport ends, one per transport the session client builds, in order;
/// with none left (or an empty one) the build fails.
class FakeTransportFactory {
public:
    void add(std::shared_ptr<FakeTransport> end);
    TransportLayerFactory factory();
    /// How many transports were asked for.
    std::size_t built() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<FakeTransport>> ends;
        std::size_t next = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvane::testing
