/*
 * Keeps the messages being assembled in a map keyed by session, then transport id, so each
 * session's messages sit together and every session up to a given one forms a prefix of the map;
 * order_ numbers the openings so hold() can compare them with a mark().
 */
#include "client/IncomingAssemblies.hpp"

namespace quorvane {

void IncomingAssemblies::opened(std::uint64_t session, std::uint16_t id, std::uint16_t category) {
    if (over_ && session <= *over_) return;
    // order_ grows only for a new key: with order_ at 4 the message gets begun 5, and a repeated
    // report changes nothing.
    if (open_.try_emplace({session, id}, Assembly{category, order_ + 1, {}}).second) ++order_;
}

const IncomingAssemblies::Assembly* IncomingAssemblies::find(std::uint64_t session, std::uint16_t id) const {
    auto found = open_.find({session, id});
    return found == open_.end() ? nullptr : &found->second;
}

std::optional<IncomingAssemblies::Assembly> IncomingAssemblies::ended(std::uint64_t session, std::uint16_t id) {
    auto found = open_.find({session, id});
    if (found == open_.end()) return std::nullopt;
    auto assembly = std::move(found->second);
    open_.erase(found);
    return assembly;
}

std::size_t IncomingAssemblies::hold(std::uint64_t session, std::uint16_t category, std::uint64_t since,
                                     const std::string& query) {
    std::size_t count = 0;
    for (auto entry = open_.lower_bound({session, 0}); entry != open_.end() && entry->first.first == session; ++entry) {
        // A message holds the answer only if it began after the mark: begun 5 is held for since 4,
        // not for since 5.
        if (entry->second.category != category || entry->second.begun <= since) continue;
        entry->second.holding.push_back(query);
        ++count;
    }
    return count;
}

std::vector<IncomingAssemblies::Holding> IncomingAssemblies::endSessions(std::uint64_t session) {
    if (!over_ || *over_ < session) over_ = session;
    std::vector<Holding> held;
    // UINT16_MAX is the highest id, so this bound closes the prefix holding every session up to
    // `session`.
    auto end = open_.upper_bound({session, UINT16_MAX});
    for (auto entry = open_.begin(); entry != end; ++entry) {
        if (!entry->second.holding.empty()) held.push_back({entry->first.second, std::move(entry->second.holding)});
    }
    open_.erase(open_.begin(), end);
    return held;
}

}  // namespace quorvane
