/*
 * Answers the peer's "parts N" queries with N text parts sent one per timer on the queue.
 * underWay_ counts answers still in progress and caps them at mostAtOnce. Each timer holds only a
 * weak pointer, so once PartAnswers is gone no further part is sent. Each answer notes the
 * library's count of responses not sent when it begins, and gives up at its next part if that
 * count has changed.
 */
#include "PartAnswers.hpp"

#include <utility>

#include "Payloads.hpp"
#include "Text.hpp"
#include "quorvane/QVError.hpp"

namespace quorvane::session {

void PartAnswers::answer(std::uint16_t id, const std::string& count, const QVQueryContext& context) {
    int parts = 0;
    try {
        // A count that std::stoi cannot read leaves parts at 0, which is refused with status 400;
        // text with trailing characters such as "3x" reads as 3.
        parts = std::stoi(count);
    } catch (const std::exception&) {
    }
    if (parts < 1 || parts > mostParts) {
        context.error(QVError("parts takes a count from 1 to " + std::to_string(mostParts), 400));
        return;
    }
    if (underWay_ >= mostAtOnce) {
        const std::string reason = "busy: " + std::to_string(mostAtOnce) +
                                   " answers in parts are under way, the most at once; ask again once one has ended";
        console_.line("answer: refusing the query (429 " + reason + ")");
        context.error(QVError(reason, 429));
        return;
    }
    ++underWay_;
    console_.line("answer: " + std::to_string(parts) + " parts");
    // The snapshot of the responses-not-sent count is carried through every part of this answer.
    schedulePart(id, 1, parts, events_.read([](const auto& state) { return state.responsesNotSent; }), context);
}

void PartAnswers::schedulePart(std::uint16_t id, int part, int parts, int notSentBefore, QVQueryContext context) {
    queue_->asyncAfter(spacingSeconds, [weak = weak_from_this(), id, part, parts, notSentBefore,
                                        context = std::move(context)] {
        if (auto self = weak.lock()) self->sendPart(id, part, parts, notSentBefore, context);
    });
}

void PartAnswers::sendPart(std::uint16_t id, int part, int parts, int notSentBefore, const QVQueryContext& context) {
    const auto [notSent, why] = events_.read([](const auto& state) {
        return std::pair(state.responsesNotSent, state.responseFailure);
    });
    // Any change since this answer began ends it: after part k is due, k - 1 parts went out.
    if (notSent != notSentBefore) {
        --underWay_;
        const std::string reason = "given up after part " + std::to_string(part - 1) + " of " +
                                   std::to_string(parts) + ": an answer could not be sent (" + why + ")";
        console_.line("answer to query #" + std::to_string(id) + " " + printable(reason));
        context.error(QVError("the answer was " + reason, 500));
        return;
    }
    const bool last = part == parts;
    // The answer stops counting as under way on its last part, before that part is sent.
    if (last) --underWay_;
    context.respond(textData("part " + std::to_string(part) + " of " + std::to_string(parts)), last);
    if (!last) schedulePart(id, part + 1, parts, notSentBefore, context);
}

}  // namespace quorvane::session
