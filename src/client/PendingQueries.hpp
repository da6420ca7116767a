#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/IncomingAssemblies.hpp"
#include "log/ClassLogger.hpp"
#include "quorvane/DispatchQueue.hpp"
#include "quorvane/QVQueryReceipt.hpp"
#include "util/BackgroundTimer.hpp"

namespace quorvane {

/// The queries this side sent that wait for their answers, with their time-outs, and the messages
/// the transport is still assembling, which may hold a part of an answer.
///
/// A query's time-out runs from its sending and starts again at each part of its answer. Its
/// answer is whole only when no part can still be on its way: when the last part arrives while
/// messages of the query's category that began to arrive after the query was sent are still being
/// assembled, the answer is held until each has been delivered; the time-out then starts again at
/// each frame or delivery of those messages, so a held answer ends at the latest once nothing of
/// them has arrived for the time-out. Such a message given up, before the last part as after it,
/// or cut off by the session's end, fails the answer with status 500: this side cannot tell
/// whether it was a part. A message that began before the query neither holds nor fails it.
///
/// Used on the session client's internal queue only, where the time-outs fall due too.
class PendingQueries {
public:
    struct Query {
        QVQueryReceipt receipt;
        double wait;              // the time-out as waited for; none when waitsForever() holds
        double timeout;           // the time-out as the host gave it, for the error text
        std::uint16_t category;   // the query's, which its answer travels on too
        std::uint64_t session;    // the session it was sent in
    };
    /// Called on `queue` when the time-out of query `id` falls due; it is to call expired(id) while
    /// the owner is alive.
    using Expiry = std::function<void(const std::string& id)>;

    PendingQueries(DispatchQueuePtr queue, ClassLogger log, Expiry expiry);

    /// Query `id` was sent: it waits from now on (a query under the same id before is forgotten).
    void add(const std::string& id, Query query);
    /// The receipt of the query `id` waits for an answer, or null.
    const QVQueryReceipt* receipt(const std::string& id) const;
    /// A part of the answer to `id` reached the host: its time-out starts again, and the last part
    /// fulfils the query unless it is held. Nothing for a query that is held already.
    void partReceived(const std::string& id, bool last);
    /// Rejects query `id` with `error` and forgets it; logs the failure.
    void fail(const std::string& id, const std::exception_ptr& error);
    /// Rejects with `error` every query for which `settles(untimed, session)` holds.
    void failWhere(const std::function<bool(bool untimed, std::uint64_t session)>& settles,
                   const std::exception_ptr& error);
    /// The time-out of `id` fell due.
    void expired(const std::string& id);

    /// A frame of message `id` of `category` arrived in `session`; `first` opens its assembly.
    void frameArrived(std::uint64_t session, std::uint16_t id, std::uint16_t category, bool first);
    /// Message `id` of `session` was delivered: `receive` reads it, and the answers it held whose
    /// last part has come are then fulfilled.
    void messageDelivered(std::uint64_t session, std::uint16_t id, const std::function<void()>& receive);
    /// Message `id` of `category` of `session` was given up: the queries whose answer it may have
    /// been a part of fail.
    void messageLost(std::uint64_t session, std::uint16_t id, std::uint16_t category);
    /// Every session up to `session` is over: the answers held for messages still on their way
    /// in them fail.
    void sessionEnded(std::uint64_t session);

private:
    struct Entry {
        Query query;
        std::uint64_t sentAt;  // the messages that began after this mark may be parts of its answer
        std::unique_ptr<BackgroundTimer> timer;
        std::size_t awaited = 0;  // after the last part: the messages it is held for
    };

    using Queries = std::map<std::string, Entry>;

    void fulfil(Queries::iterator query);
    /// Starts the time-out of `id` again.
    void arm(const std::string& id, Entry& entry);

    const DispatchQueuePtr queue_;
    const ClassLogger log_;
    const Expiry expiry_;
    Queries queries_;
    IncomingAssemblies assemblies_;
};

}  // namespace quorvane
