#pragma once

#include <functional>

#include "quorvane/Promise.hpp"
#include "quorvane/QVTaggedData.hpp"

namespace quorvane {

/// Handed to the host for a query it sent: each part of the answer reaches `received()` as it
/// arrives, and the completion settles once the answer has ended, the peer fails the query or it
/// times out; no part reaches `received()` after that (a later one is logged and dropped). The
/// completion, not the part flagged `isLastMessage`, marks the end: a part retried on the way may
/// reach `received()` after the one flagged last, before the completion.
///
/// A multi-frame message of the query's category that began to arrive after the query was sent
/// may be a part of its answer. When the last part arrives while such messages are still being
/// received, the completion waits for them; each one delivered reaches `received()` first if it
/// is a part. One given up while the answer is pending, before the last part as after it, or cut
/// off by the session's end, fails the query with status 500 "The answer may be incomplete: a
/// message that may have been a part of the answer (message <transport id>) was lost ...": this
/// side cannot tell whether it was a part. The query's time-out bounds every wait: it starts
/// again at each part and, while the completion waits, at each frame or delivery of the messages
/// it waits for. A part sent in one frame and lost whole is not known to this side.
///
/// A client as answerer sends its last part only once every earlier part has arrived, and fails
/// its answer when a part is not sent: the completion is rejected with status 500 "A part of the
/// answer was not sent: <reason>", and parts sent before the loss was known may still reach
/// `received()` ahead of that error. Copies share one completion; the first settlement wins, also
/// when two threads race.
class QVQueryReceipt {
public:
    using Handler = std::function<void(const QVTaggedData& data, bool isLastMessage)>;

    /// A pending receipt; with `failed` true it is rejected at once with
    /// WebRTCError::notInitialized. An empty `received` stands for a handler that does nothing.
    explicit QVQueryReceipt(Handler received = {}, bool failed = false);

    /// The promise of the completion.
    const Promise<void>& complete() const { return completion.promise; }
    /// The handler through which each part of the answer reaches the host.
    const Handler& received() const { return received_; }

    PendingPromise<void> completion;

private:
    Handler received_;
};

}  // namespace quorvane
