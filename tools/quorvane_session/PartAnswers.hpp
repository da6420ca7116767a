#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Console.hpp"
#include "SessionEvents.hpp"
#include "quorvane/DispatchQueue.hpp"
#include "quorvane/QVQueryContext.hpp"

namespace quorvane::session {

/// The host's answers to the peer's queries "parts N": N parts, a fifth of a second apart, one
/// timer at a time for each answer, and at most `mostAtOnce` answers under way: a query beyond
/// them is refused at once (status 429), so that nothing the peer asks makes the host hold more.
///
/// The library ends an answer one of whose parts it could not send, with an error to its asker, and
/// tells its host only by its error line "Query response not sent: ..." (counted in
/// SessionEvents::State::responsesNotSent by HostLogger), which names no query. So once one is
/// heard of, every answer under way is given up at its next part: the console gets a line saying
/// after which part and why, and the asker, unless the library has ended that answer already, an
/// error (status 500) saying the same.
class PartAnswers : public std::enable_shared_from_this<PartAnswers> {
public:
    static constexpr int mostParts = 1000;
    static constexpr int mostAtOnce = 16;
    static constexpr double spacingSeconds = 0.2;

    /// Parts are sent on `queue`.
    PartAnswers(Console& console, SessionEvents& events, DispatchQueuePtr queue)
        : console_(console), events_(events), queue_(std::move(queue)) {}

    /// Answers query #`id` in `count` parts, or refuses it (status 400 for a count that is not a
    /// whole number from 1 to mostParts). Called on one thread at a time.
    void answer(std::uint16_t id, const std::string& count, const QVQueryContext& context);

private:
    void schedulePart(std::uint16_t id, int part, int parts, int notSentBefore, QVQueryContext context);
    void sendPart(std::uint16_t id, int part, int parts, int notSentBefore, const QVQueryContext& context);

    Console& console_;
    SessionEvents& events_;
    const DispatchQueuePtr queue_;
    std::atomic<int> underWay_{0};
};

}  // namespace quorvane::session
