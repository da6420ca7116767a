#pragma once

#include <functional>

#include "quorvane/QVErrorResponse.hpp"
#include "quorvane/QVTaggedData.hpp"

namespace quorvane {

/// Handed to the host with a received query: the host answers through it, in one or several
/// parts, or fails it. It keeps no state: each call is forwarded at once, on the caller's thread.
class QVQueryContext {
public:
    using MessageHandler = std::function<void(const QVTaggedData& data, bool isLastMessage)>;
    using ErrorHandler = std::function<void(const QVErrorResponse& error)>;

    QVQueryContext(MessageHandler messageHandler, ErrorHandler errorHandler)
        : messageHandler(std::move(messageHandler)), errorHandler(std::move(errorHandler)) {}

    /// Sends one part of the answer; `isLastMessage` tells whether more parts follow. Parts may be
    /// given at any pace, inside the query's report or from another thread. The client's context
    /// answers once: after the last part or an error later calls send nothing. Each part before
    /// the last goes out at once; the last goes out only once the asker's side has acknowledged
    /// every earlier part, so the asker hears that the answer is complete only when every part
    /// reached it. A part that is not sent, refused at
    /// once or lost on the way (the connection was reset, or its acknowledgement timed out), ends
    /// the answer: no later part of it goes out, its asker gets status 500 "A part of the answer was
    /// not sent: <reason>" and the client logs "Query response not sent: <reason>". Parts
    /// given before the loss was known may still reach the asker's handler ahead of that error.
    /// Once the query's session is over, nothing of its answer is sent, also not to a later
    /// session's peer.
    void respond(const QVTaggedData& data, bool isLastMessage) const {
        if (messageHandler) messageHandler(data, isLastMessage);
    }
    /// Fails the query.
    void error(const QVErrorResponse& error) const {
        if (errorHandler) errorHandler(error);
    }

    MessageHandler messageHandler;
    ErrorHandler errorHandler;
};

}  // namespace quorvane
