#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/ClosingSessions.hpp"
#include "client/PendingQueries.hpp"
#include "client/QuorvaneClientDependencies.hpp"
#include "connection/TransportLayer.hpp"
#include "connection/TransportLayerDelegate.hpp"
#include "log/ClassLogger.hpp"
#include "quorvane/QuorvaneClient.hpp"
#include "util/BackgroundTimer.hpp"
#include "util/HostCallGate.hpp"
#include "util/OpenParts.hpp"

namespace quorvane {

class DataChannelMessageView;
class NetworkStatus;
class QueryAnswer;
class QuorvaneServices;
class SessionMetrics;
class ZephLogger;

/// Where a received message's tagged data lies in its bytes.
struct PayloadSpot {
    std::string tag;
    std::size_t offset = 0;
    std::size_t size = 0;
};

/// The session client behind the public QuorvaneClient: start-up and shut-down of sessions, the
/// transport's reports, the send and receive roads of application messages and their pending
/// tables.
///
/// Release. The host holds the client through a handle of its own (see makeQuorvaneClient): when
/// its last reference goes, release() cuts the client off from the host, while work the client
/// has queued may still hold it for a while. In a process forked from the one that made the client
/// the handle's last reference leaves the client as it is: none of the threads its parts wait for
/// runs there, and its connections are its parent's.
///
/// Threads. Fields read from several threads (the delegate, the dispatch queue, the transport and
/// the queued stream configurations) are guarded by `mutex_`, which is never held while
/// calling out: a snapshot is taken and handed on. The pending tables are touched only on
/// `internalQueue_`, which also builds every outgoing message but a query response (written on
/// the host's thread, where the host's bytes are) and runs the receive road.
///
/// Sessions. Each transport the client installs begins a session and reports through a delegate
/// of its own (TransportReports), which passes a report on as one of that session while it is
/// the current one. Each step of a report checks that again where it runs (the transport's
/// thread, the internal queue, the host's queue): once a start-up has installed the next
/// transport, nothing the replaced one reported, also what was under way, settles a wait, resets
/// a transport or reaches the host.
class QuorvaneClientImpl final : public QuorvaneClient, public std::enable_shared_from_this<QuorvaneClientImpl> {
public:
    QuorvaneClientImpl(std::string apiUrlBase, std::string apiKey, bool retainLogs, int timeout,
                       std::shared_ptr<Logger> logger, const std::shared_ptr<QuorvaneDelegate>& delegate,
                       const DispatchQueuePtr& dispatchQueue, QuorvaneClientDependencies dependencies);

    /// Notes the client with ClosingSessions, whose exit handler closes its transport as release()
    /// does, unless that was done before. Called once, as the client is made.
    void noteForExit();
    /// Whether this process made the client, rather than the one it was forked from.
    bool madeInThisProcess() const;
    /// The host has let go of the client: logs "QuorvaneClient deinitialized", then shuts the
    /// host's delegate, its query part handlers and its logger out for good (a call of any of them
    /// still under way on another thread is waited for) and rejects every pending command and
    /// query. The session's transport is closed without a disconnect signal (see closeTransport)
    /// and goes on closing without reaching the host, also while a report under way holds the
    /// client; the process's exit waits for its open parts (see ClosingSessions). The release
    /// waits until the log uploads under way have been answered, by the closing's deadline (from
    /// the release, or from the exit when that closed the session first), which the exit's wait
    /// shares; not at all on the main queue, where their answers are taken.
    void release();

    std::shared_ptr<QuorvaneDelegate> delegate() const override;
    void setDelegate(const std::shared_ptr<QuorvaneDelegate>& delegate) override;
    DispatchQueuePtr dispatchQueue() const override;
    void setDispatchQueue(const DispatchQueuePtr& queue) override;
    std::shared_ptr<Logger> logger() const override;
    void setLogger(std::shared_ptr<Logger> logger) override;

    Promise<std::string> initiateSupportSession() override;
    Promise<void> connectToSupportSession(const std::string& pin) override;
    Promise<void> disconnect(bool sendDisconnect) override;
    bool isConnected() const override;
    bool addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>> configuration) override;
    bool addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>> configuration) override;

    Promise<void> sendNotification(QVNotification notification) override;
    Promise<void> sendCommand(QVCommand command, double timeout) override;
    QVQueryReceipt sendQuery(QVQuery query, double timeout, QVQueryReceipt::Handler onReceived) override;
    Promise<void> sendBytes(std::vector<std::uint8_t> data, std::string tag, std::uint16_t category) override;
    Promise<void> sendChat(const std::string& text, std::string tag, std::uint16_t category) override;
    Promise<void> sendLog(const std::string& text, std::string tag, std::uint16_t category) override;

protected:
    Promise<void> sendJson(const nlohmann::json* json, std::string tag, std::uint16_t category) override;

private:
    using Bytes = std::vector<std::uint8_t>;
    using CameraConfiguration = std::shared_ptr<VideoStreamConfiguration<CameraFormat>>;
    using ScreenConfiguration = std::shared_ptr<VideoStreamConfiguration<ScreenFormat>>;
    /// Writes one message, given its fresh id and timestamp.
    using Build = std::function<Bytes(const std::string& id, std::uint32_t timestamp)>;

    /// What a start-up has built once the REST service has answered.
    struct StartedSession {
        std::shared_ptr<TransportLayer> transport;
        QuorvaneSession session;
    };
    /// The transport a send goes to, and the session it belongs to.
    struct Sending {
        std::shared_ptr<TransportLayer> transport;
        std::uint64_t session = 0;
    };
    struct PendingCommand {
        Resolver<void> resolver;
        std::uint64_t serial;   // tells entries under a repeated id apart
        std::uint64_t session;  // the session it was sent in
        bool untimed;           // sent without a time-out: its session's end settles it
        std::unique_ptr<BackgroundTimer> timer = nullptr;  // its time-out; none when untimed
    };
    /// Commands waiting for their answer, by message id; an answer settles the latest sent under it.
    using PendingCommands = std::multimap<std::string, PendingCommand>;
    class TransportReports;

    // --- Start-up and shut-down (QuorvaneClientImpl.cpp) ------------------------------------------

    /// Both sides' start-up once the session record is known: fetches the connection information
    /// and builds the transport. Holds the client weakly. A disconnect of the host's before the
    /// transport is installed stops it: nothing is installed and the start-up is rejected.
    Promise<StartedSession> startTransport(Promise<QuorvaneSession> session, WebRtcClientRole role);
    /// Builds the transport, installs it in place of the previous one (whose reports are dropped
    /// from then on, and which is reset without a signal) and hands it the queued stream
    /// configurations. Throws when the host has disconnected since `disconnects` were counted.
    std::shared_ptr<TransportLayer> installTransport(WebRtcClientRole role, const QuorvaneSession& session,
                                                     const ConnectionInformation& information,
                                                     std::uint64_t disconnects);
    /// Reports a failed connect of the offer side, unless the transport was replaced or the host
    /// disconnected it meanwhile.
    void offerConnectFailed(const std::shared_ptr<TransportLayer>& transport, const std::exception_ptr& error);
    /// disconnect() without stopping a start-up under way: resets the transport of `session`,
    /// unless a start-up has replaced it since (its replacement reset it).
    Promise<void> closeSession(std::uint64_t session, bool sendDisconnect);
    /// The closing of the release and of the process's exit: stops a start-up under way and resets
    /// the current transport without a disconnect signal, unless the host has disconnected it.
    /// Waits for no queue: the exit runs it, and may have been called from the work of any.
    void closeTransport();
    void endSession();
    /// Once session `ended` is over no answer can come: the commands and queries sent in it (or
    /// earlier) without a time-out are rejected; the others end with their time-outs, and what was
    /// sent in a later session waits for that session's end. An answer held for a message still
    /// being assembled in it (see PendingQueries) is rejected as lacking a part.
    void settleUntimedWaits(std::uint64_t ended);
    /// Rejects with `error` the pending commands and queries: those sent without a time-out in
    /// session `ended` or before it, or all of them when no session is given; on the internal queue.
    /// With a session, first rejects the answers held in it as lacking a part.
    void settleWaits(const std::exception_ptr& error, std::optional<std::uint64_t> ended);
    std::shared_ptr<TransportLayer> transport() const;
    Sending sending() const;
    std::uint64_t disconnectsSoFar() const;
    /// The session `reports` is the delegate of, while its transport is the current one.
    std::optional<std::uint64_t> sessionOf(const TransportReports& reports) const;
    /// Whether `session` is the session of the current transport.
    bool isCurrent(std::uint64_t session) const;

    // --- Transport reports of the current session (QuorvaneClientImpl.cpp, QuorvaneClientReceive.cpp)

    void transportLayerDidReceive(std::uint64_t session, Bytes data, std::uint16_t id);
    void transportLayerWillReceiveMessage(std::uint64_t session, std::uint16_t id, std::uint16_t category,
                                          std::uint16_t numChunksReceived, std::uint16_t totalChunks);
    void transportLayerFailedToSend(std::uint64_t session, const Bytes& data, std::uint16_t id);
    void transportLayerFailedToReceiveMessage(std::uint64_t session, std::uint16_t id, std::uint16_t category);
    void transportLayerEstablishedConnection(std::uint64_t session);
    void transportLayerDidDisconnect(std::uint64_t session, bool expected);
    void transportLayerWillResetConnection(std::uint64_t session);
    void transportLayerAddedMediaStream(std::uint64_t session, std::shared_ptr<CameraStreamController> controller);
    void transportLayerAddedScreenCapture(std::uint64_t session, std::shared_ptr<ScreenCaptureController> controller);
    void transportLayerFailedToAddMediaStream(std::uint64_t session, std::exception_ptr error);
    void transportLayerFailedToAddScreenCapture(std::uint64_t session, std::exception_ptr error);

    /// Runs `call` with the delegate on the host's dispatch queue (the main queue when it is gone),
    /// holding the client until it has run, unless `session` is no longer the current one by then.
    /// Without a delegate nothing happens. An exception from `call` is logged under `method` and
    /// handed to `onThrow`.
    void deliver(std::uint64_t session, const char* method, std::function<void(QuorvaneDelegate&)> call,
                 std::function<void(std::exception_ptr)> onThrow = {});
    /// The host's dispatch queue, the main queue when it is gone.
    DispatchQueuePtr hostQueue() const;
    /// `call` with `delegate` as deliver() runs it; nothing when `delegate` is null.
    void callHost(QuorvaneDelegate* delegate, const char* method, const std::function<void(QuorvaneDelegate&)>& call,
                  const std::function<void(std::exception_ptr)>& onThrow) const;
    /// Runs a host handler; an exception is logged under `method` and returned.
    std::exception_ptr runHostCode(const char* method, const std::function<void()>& code) const;

    // --- Send road (QuorvaneClientSend.cpp) -----------------------------------------------------

    /// The common road: on the internal queue, builds the message with a fresh id, lets `built`
    /// record it, and hands it to `transport`.
    Promise<void> send(const std::shared_ptr<TransportLayer>& transport, std::uint16_t category, Build build,
                       std::function<void(const std::string& id)> built = {});
    /// The same, for a caller already running on the internal queue.
    Promise<void> buildAndHandOver(const std::shared_ptr<TransportLayer>& transport, std::uint16_t category,
                                   const Build& build, const std::function<void(const std::string& id)>& built);
    /// The answers to a message of `session`: they go out only while that session is the current
    /// one, never to the peer of a later one.
    Promise<void> sendCommandAcknowledgement(const std::string& id, std::uint16_t category, std::uint64_t session,
                                             const QVErrorResponse* error);
    /// A part of `answer` from the host: written on the host's thread, handed over on the internal
    /// queue.
    void giveAnswerPart(const std::shared_ptr<QueryAnswer>& answer, const QVTaggedData& data, bool last);
    /// On the internal queue: hands the part over, unless the answer has ended; the last part waits
    /// for the acknowledgements of the earlier ones. A part refused or given up ends the answer.
    void handOverAnswerPart(const std::shared_ptr<QueryAnswer>& answer, Bytes message, bool last);
    /// On the internal queue: a part of `answer` was not sent, for `error`. The first one ends the
    /// answer: it is logged and the asker hears status 500.
    void answerPartLost(QueryAnswer& answer, const std::exception_ptr& error);
    /// On the internal queue: sends the error that ends `answer`; logs it when it is not sent.
    void sendAnswerError(const QueryAnswer& answer, std::uint32_t status, const std::string& message);
    /// The transport answers to a message of `session` go out on; null, with the reason in `why`,
    /// when there is none or that session is over.
    std::shared_ptr<TransportLayer> answering(std::uint64_t session, std::exception_ptr& why) const;
    /// The command pending under `id` that `serial` names, or without one the latest sent under
    /// `id`; end() when there is none.
    PendingCommands::iterator pendingCommand(const std::string& id, std::optional<std::uint64_t> serial = std::nullopt);
    /// Rejects the pending command under `id` (the one `serial` names, else the latest) with
    /// `error` and removes it with its timer.
    void failCommand(const std::string& id, std::optional<std::uint64_t> serial, const std::exception_ptr& error);
    Promise<void> sendText(const std::string& text, std::string tag, std::uint16_t category);

    // --- Receive road (QuorvaneClientReceive.cpp) -----------------------------------------------

    /// A received message on its way to the host: its bytes, which the host's report of them
    /// shares, the name of its kind and the session it came in.
    struct Received {
        std::shared_ptr<Bytes> bytes;
        std::string kind;
        std::uint64_t session;
    };
    /// What follows the host's report of a message's bytes: the delegate (null when there is none)
    /// and the tagged data.
    using AfterReport = std::function<void(QuorvaneDelegate* delegate, QVTaggedData data)>;

    void receive(std::uint64_t session, Bytes data, std::uint16_t id);
    /// In one step on the host's queue, unless the message's session is over by then: the host's
    /// report of the message's bytes, then `then`, given
    /// with a payload, with the tagged data at `payload`, made of the message's buffer in place.
    /// With a payload, nothing on the internal queue reads the bytes any more once this is called.
    void reportReceived(Received message, std::optional<PayloadSpot> payload = std::nullopt, AfterReport then = {});
    /// reportReceived, followed by the host's typed report: `call` with the tagged data, as
    /// deliver() runs it.
    void deliverReceived(Received message, PayloadSpot payload, const char* method,
                         std::function<void(QuorvaneDelegate&, QVTaggedData)> call,
                         std::function<void(std::exception_ptr)> onThrow = {});
    void receiveNotification(Received message, const DataChannelMessageView& view, std::uint16_t id);
    void receiveCommand(Received message, const DataChannelMessageView& view, const std::string& messageId,
                        std::uint16_t id);
    void receiveQuery(Received message, const DataChannelMessageView& view, const std::string& messageId,
                      std::uint16_t id);
    void receiveCommandAcknowledgement(const DataChannelMessageView& message);
    /// Reports the message to the host, and feeds a part of an answer to its pending query: the
    /// part is lent to the receipt's handler out of the message's buffer, which is reported after;
    /// the pending query then takes it in (see PendingQueries).
    void receiveQueryResponse(Received message, const DataChannelMessageView& view);
    void sendFailed(const Bytes& data);
    /// The context of a received query; it answers at most once with a last part or an error, and
    /// a part that is not sent ends the answer (see QueryAnswer).
    QVQueryContext makeQueryContext(const std::string& messageId, std::uint16_t category, std::uint64_t session);

    // --- Fields ---------------------------------------------------------------------------------

    const std::shared_ptr<ZephLogger> internalLogger_;
    const ClassLogger log_;
    const std::shared_ptr<NetworkStatus> networkStatus_;
    const std::shared_ptr<QuorvaneServices> services_;
    const std::shared_ptr<SessionMetrics> sessionMetrics_;
    /// Held, one token each, by the open peer connections and MQTT connections of every transport.
    const std::shared_ptr<OpenParts> openParts_ = std::make_shared<OpenParts>();
    /// The client's entry with ClosingSessions; set by noteForExit() before the host has the client.
    std::shared_ptr<ClosingSessions::Session> closing_;
    const DispatchQueuePtr internalQueue_;
    const DispatchQueuePtr logUploadQueue_;  // the upload at a session's end is prepared here
    /// The log uploads begun at a session's end that the service has not answered yet. Shared with
    /// each upload, which may be answered after the client is gone.
    struct LogUploads {
        std::mutex mutex;
        std::condition_variable answered;
        int underWay = 0;
    };
    const std::shared_ptr<LogUploads> logUploads_ = std::make_shared<LogUploads>();
    const std::string username_;
    const int timeout_;
    const TransportLayerFactory makeTransport_;
    const std::function<std::string()> makeMessageId_;
    HostCallGate reports_;  // every call of the delegate and of a query's part handler passes through it

    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::weak_ptr<QuorvaneDelegate> delegate_;
    std::weak_ptr<DispatchQueue> dispatchQueue_;
    std::shared_ptr<TransportLayer> messages_;
    std::shared_ptr<TransportReports> transportReports_;  // the delegate of `messages_`
    std::uint64_t session_ = 0;        // counts the transports installed: the session of `messages_`
    bool disconnectedByHost_ = false;  // `messages_` was reset: by the host, the session's end or closeTransport()
    std::uint64_t disconnects_ = 0;    // the host's disconnects and closeTransport(): a start-up begun before one stops
    std::vector<CameraConfiguration> mediaStreams_;
    ScreenConfiguration screenCaptureInitializer_;

    // Touched on internalQueue_ only.
    PendingCommands pendingCommands_;
    PendingQueries pendingQueries_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace quorvane
