/*
 * Keeps each query this side sent under its id, with its receipt, a mark from the assembly tracker
 * taken at sending, a timer and a count of messages its answer is held for. Answer parts from the
 * host and transport reports (frames, deliveries, losses, session ends) move each entry to
 * fulfilment or failure. Every settling erases the entry before resolving the receipt, so code
 * that runs on resolution finds the query already gone. Timers call expiry_, which is to route
 * back to expired(id).
 */
#include "client/PendingQueries.hpp"

#include <utility>
#include <vector>

#include "client/LogTexts.hpp"
#include "client/SendLimits.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"

namespace quorvane {

namespace {

/// What an answer is failed with when message `id`, which may have been a part of it, was lost.
std::exception_ptr partMayBeMissing(std::uint16_t id, const std::string& how) {
    // The status is 500 for every such loss; `how` is appended as is, so callers pass a phrase
    // that finishes the sentence.
    return std::make_exception_ptr(QVError("The answer may be incomplete: a message that may have been a part of the "
                                           "answer (message " + std::to_string(id) + ") was lost " + how,
                                           500));
}

}  // namespace

PendingQueries::PendingQueries(DispatchQueuePtr queue, ClassLogger log, Expiry expiry)
    : queue_(std::move(queue)), log_(std::move(log)), expiry_(std::move(expiry)) {}

void PendingQueries::add(const std::string& id, Query query) {
    // A repeated id replaces the earlier entry without settling its receipt; the mark taken now is
    // what hold and messageLost compare message starts against.
    auto& entry = queries_.insert_or_assign(id, Entry{std::move(query), assemblies_.mark(), nullptr}).first->second;
    arm(id, entry);
}

const QVQueryReceipt* PendingQueries::receipt(const std::string& id) const {
    auto found = queries_.find(id);
    // Points into the map node, which stays valid until this id is erased or replaced.
    return found == queries_.end() ? nullptr : &found->second.query.receipt;
}

void PendingQueries::partReceived(const std::string& id, bool last) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    auto& entry = found->second;
    if (entry.awaited > 0) return;  // held after its last part: only the messages it waits for settle it
    if (last) {
        const auto& query = entry.query;
        // hold counts the assemblies still open in this session and category that could carry a
        // part; zero means nothing is on the way, so the answer is whole now.
        entry.awaited = assemblies_.hold(query.session, query.category, entry.sentAt, id);
        if (entry.awaited == 0) return fulfil(found);
        log_.debug("webRtcClient(didReceive:)", "The last part of the answer to query " + id + " waits for " +
                                                    std::to_string(entry.awaited) + " message(s) still on the way");
    }
    // Reached for parts before the last and for a last part that is now held, so both restart the
    // time-out.
    arm(id, entry);
}

void PendingQueries::fulfil(Queries::iterator query) {
    // Copied before the erase destroys the entry; the resolver is used after it.
    auto receipt = query->second.query.receipt;
    queries_.erase(query);
    receipt.completion.resolver.fulfill();
}

void PendingQueries::fail(const std::string& id, const std::exception_ptr& error) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    auto receipt = found->second.query.receipt;
    queries_.erase(found);
    receipt.completion.resolver.reject(error);
    // Logged after the rejection, through loggedText, since the error text may come from the peer.
    log_.error("sendQuery", "Query failed: " + loggedText(errorText(error)));
}

void PendingQueries::failWhere(const std::function<bool(bool untimed, std::uint64_t session)>& settles,
                               const std::exception_ptr& error) {
    // Ids are gathered first because fail erases from queries_, which would break the loop over
    // it.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : queries_) {
        if (settles(waitsForever(entry.query.wait), entry.query.session)) ids.push_back(id);
    }
    for (const auto& id : ids) fail(id, error);
}

void PendingQueries::expired(const std::string& id) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    // An empty description falls back to "Timed out", so the rejection always carries a message.
    const auto description = QuorvaneError::queryTimedOut(found->second.query.timeout).errorDescription();
    fail(id, std::make_exception_ptr(QVError(description.empty() ? "Timed out" : description, 500)));
}

void PendingQueries::frameArrived(std::uint64_t session, std::uint16_t id, std::uint16_t category, bool first) {
    if (first) assemblies_.opened(session, id, category);
    const auto* assembly = assemblies_.find(session, id);
    if (!assembly) return;
    // Each held answer's time-out restarts at every frame of a message it waits for.
    for (const auto& query : assembly->holding) {
        if (auto found = queries_.find(query); found != queries_.end()) arm(query, found->second);
    }
}

void PendingQueries::messageDelivered(std::uint64_t session, std::uint16_t id, const std::function<void()>& receive) {
    // Ended before it is read: the message holds back no answer whose last part it is.
    const auto assembly = assemblies_.ended(session, id);
    receive();
    if (!assembly) return;
    for (const auto& query : assembly->holding) {
        auto found = queries_.find(query);
        // Settled meanwhile (failed by the peer, say), or a later query under a repeated id.
        if (found == queries_.end() || found->second.awaited == 0) continue;
        // With awaited at 2, the first delivery leaves 1 and restarts the timer; the second
        // reaches 0 and fulfils.
        if (--found->second.awaited == 0) {
            fulfil(found);
        } else {
            arm(query, found->second);
        }
    }
}

void PendingQueries::messageLost(std::uint64_t session, std::uint16_t id, std::uint16_t category) {
    const auto assembly = assemblies_.ended(session, id);
    // One never opened was refused as it began: after every query sent so far.
    const auto begun = assembly ? assembly->begun : assemblies_.mark() + 1;
    std::vector<std::string> ids;
    for (const auto& [query, entry] : queries_) {
        // Only queries of this session and category sent before the message began can have lost a
        // part to it; fail is called whether or not their last part has come.
        if (entry.query.session == session && entry.query.category == category && entry.sentAt < begun) {
            ids.push_back(query);
        }
    }
    for (const auto& query : ids) fail(query, partMayBeMissing(id, "on the way"));
}

void PendingQueries::sessionEnded(std::uint64_t session) {
    for (const auto& [id, queries] : assemblies_.endSessions(session)) {
        for (const auto& query : queries) {
            auto found = queries_.find(query);
            // Only answers already held are failed here; queries still receiving parts are left to
            // their time-outs or other settling.
            if (found != queries_.end() && found->second.awaited > 0) {
                fail(query, partMayBeMissing(id, "when the session ended"));
            }
        }
    }
}

void PendingQueries::arm(const std::string& id, Entry& entry) {
    if (waitsForever(entry.query.wait)) return;  // its session's end settles it
    // Replacing the timer releases the previous one, which then never fires.
    entry.timer = std::make_unique<BackgroundTimer>(queue_, entry.query.wait, false, [expiry = expiry_, id] { expiry(id); });
}


}  // namespace quorvane
