/*
 * Counts the parts handed to the transport and not yet acknowledged, and keeps the last part until
 * that count reaches zero. end() drops a waiting last part, and after it acknowledged() never
 * releases one.
 */
#include "client/QueryAnswer.hpp"

#include <utility>

namespace quorvane {

bool QueryAnswer::end() {
    if (std::exchange(ended_, true)) return false;
    waitingLast_.reset();
    return true;
}

std::optional<QueryAnswer::Bytes> QueryAnswer::acknowledged() {
    --unacknowledged_;
    if (ended_ || unacknowledged_ > 0 || !waitingLast_) return std::nullopt;
    return std::exchange(waitingLast_, std::nullopt);
}

std::optional<QueryAnswer::Bytes> QueryAnswer::last(Bytes message) {
    if (unacknowledged_ == 0) return message;
    waitingLast_ = std::move(message);
    return std::nullopt;
}

}  // namespace quorvane
