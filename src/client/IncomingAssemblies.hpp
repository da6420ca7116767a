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
/// report that opens it until it is delivered or given up, with the order in which it began and
/// the answers it holds back. Messages are kept by session; those of a session that is over are
/// dropped, and none is opened in it any more. Used on the session client's internal queue only.
class IncomingAssemblies {
public:
    struct Assembly {
        std::uint16_t category;
        std::uint64_t begun;                 // its place in the order of mark() and opened()
        std::vector<std::string> holding;    // the queries whose answers it holds back
    };
    /// The queries whose answers one message held back, and its transport id.
    struct Holding {
        std::uint16_t id;
        std::vector<std::string> queries;
    };

    /// A mark in the order of the messages' beginnings: a message opened later began after it.
    std::uint64_t mark() const { return order_; }
    /// Message `id` of `category` began to be assembled in `session`; a repeated report of it
    /// changes nothing.
    void opened(std::uint64_t session, std::uint16_t id, std::uint16_t category);
    /// The message `id` of `session` being assembled, or null.
    const Assembly* find(std::uint64_t session, std::uint16_t id) const;
    /// Message `id` of `session` was delivered or given up: what it was, or nothing when it was
    /// never opened (refused at its first frame, say).
    std::optional<Assembly> ended(std::uint64_t session, std::uint16_t id);
    /// Holds the answer to `query` back on every message of `category` being assembled in
    /// `session` that began after `since`: how many there are (none: nothing holds it).
    std::size_t hold(std::uint64_t session, std::uint16_t category, std::uint64_t since, const std::string& query);
    /// Every session up to `session` is over: their messages are dropped, and returned with the
    /// answers they held back.
    std::vector<Holding> endSessions(std::uint64_t session);

private:
    std::map<std::pair<std::uint64_t, std::uint16_t>, Assembly> open_;  // by session and transport id
    std::uint64_t order_ = 0;
    std::optional<std::uint64_t> over_;  // the sessions up to this one are over
};

}  // namespace quorvane
