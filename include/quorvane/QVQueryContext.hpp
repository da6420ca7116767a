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

    /// Sends one part of the answer; `isLastMessage` tells whether more parts follow. The client's
    /// context answers once: after the last part or an error later calls send nothing, and a part
    /// the client could not send ends the answer too, its asker getting status 500 "A part of the
    /// answer was not sent: <reason>" (the client logs "Query response not sent: <reason>"). Once
    /// the query's session is over, nothing of its answer is sent, also not to a later session's peer.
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
