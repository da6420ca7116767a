#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

/// Where the answer to one received query stands while its parts go out. Each part before the
/// last goes out at once; the last is held until the peer has acknowledged every earlier part, so
/// that the asker hears that the answer is whole only when it is. A part that is not sent (refused
/// at once, or given up by the transport after taking it) ends the answer, as the host's error
/// does: from then on nothing of it goes out but the one error that tells the asker. Only the
/// count of the parts not yet acknowledged is kept, and the bytes of the last part while it waits.
///
/// give() is called on the host's threads, everything else on the session client's internal queue.
class QueryAnswer {
public:
    using Bytes = std::vector<std::uint8_t>;

    QueryAnswer(std::string query, std::uint16_t category, std::uint64_t session)
        : query(std::move(query)), category(category), session(session) {}

    /// The host gives a part, or its error (`last`): false once it has given the last part or an
    /// error, after which nothing more of it is taken.
    bool give(bool last) { return last ? !closed_.exchange(true) : !closed_.load(); }

    /// True once the answer has ended: nothing more of it goes out.
    bool ended() const { return ended_; }
    /// Ends the answer and drops the last part if it waits; false when it had ended already.
    bool end();
    /// A part before the last went to the transport: the last waits for its acknowledgement.
    void handedOver() { ++unacknowledged_; }
    /// The peer acknowledged a part before the last: the waiting last part, when it may go now.
    std::optional<Bytes> acknowledged();
    /// The last part: given back when it may go now, else kept until the acknowledgements are in.
    std::optional<Bytes> last(Bytes message);

    const std::string query;  ///< the id of the query answered
    const std::uint16_t category;
    const std::uint64_t session;  ///< the session the query came in

private:
    std::atomic<bool> closed_{false};
    bool ended_ = false;
    std::size_t unacknowledged_ = 0;
    std::optional<Bytes> waitingLast_;
};

}  // namespace quorvane
