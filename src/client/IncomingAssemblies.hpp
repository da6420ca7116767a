#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

/// The multi-frame messages the transport is assembling for this side, each from the progress
/// report that opens it until it is delivered or given up, and the answers each holds back. An
/// answer whose last part arrives while a message of its category is being assembled may lack that
/// message, so it is held until every such message has ended. Messages are kept by session; those
/// of a session that is over are dropped, and none is opened in it any more. Used on the session
/// client's internal queue only.
class IncomingAssemblies {
public:
    /// The queries whose answers one message held back, and its transport id.
    struct Holding {
        std::uint16_t id;
        std::vector<std::string> queries;
    };

    /// Message `id` of `category` began to be assembled in `session`; a repeated report of it
    /// changes nothing.
    void opened(std::uint64_t session, std::uint16_t id, std::uint16_t category);
    /// Message `id` of `session` was delivered or given up: the queries whose answers it held back.
    std::vector<std::string> ended(std::uint64_t session, std::uint16_t id);
    /// Holds the answer to `query` back on every message of `category` being assembled in
    /// `session`: how many there are (none: nothing holds it).
    std::size_t hold(std::uint64_t session, std::uint16_t category, const std::string& query);
    /// Every session up to `session` is over: their messages are dropped, and returned with the
    /// answers they held back.
    std::vector<Holding> endSessions(std::uint64_t session);

private:
    struct Assembly {
        std::uint16_t category;
        std::vector<std::string> holding;
    };
    std::map<std::pair<std::uint64_t, std::uint16_t>, Assembly> open_;  // by session and transport id
    std::optional<std::uint64_t> over_;                                 // the sessions up to this one are over
};

}  // namespace quorvane
