/*
 * Runs the agent's side of a scripted walkthrough with a device, one numbered step at a time. Each
 * step's body returns a Check, a pass or fail flag with a detail line, and step prints that detail
 * under the step's heading. Bodies wait in one of two ways: on a client promise through waitFor,
 * with a time limit, or on counters in the shared SessionEvents state (connects, chats,
 * remoteTracks) through events_.waitFor. Each body makes its own Sender over the same console and
 * client. run stops at the first failed step but always ends the session.
 */
#include "AgentScript.hpp"

#include <chrono>
#include <thread>

#include "Outcome.hpp"
#include "Payloads.hpp"
#include "Sender.hpp"
#include "Text.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"

namespace quorvane::session {

namespace {

// Time limits in seconds for the waits below; shortTimeout is the time-out given to the command
// itself, well under the 10 s wait, so the command's own time-out error settles first.
constexpr double joinSeconds = 30;
constexpr double connectSeconds = 30;
constexpr double answerSeconds = 10;
constexpr double shortTimeout = 2;
// 64 << 20 is 67,108,864 bytes, 64 MiB; largeFile's rate divides 64 by the seconds taken, so the
// two must agree.
constexpr std::size_t fileSize = 64u << 20;
constexpr double fileTimeout = 60;
constexpr double screenSeconds = 10;
// How long the device shares its screen before the agent asks how many frames it captured.
constexpr auto screenRunTime = std::chrono::seconds(2);

using Check = AgentScript::Check;

Check passed(std::string detail) { return {true, std::move(detail)}; }
Check failed(std::string detail) { return {false, std::move(detail)}; }

/// The outcome of a promise that should be fulfilled within `seconds`.
template <class T>
Check fulfilledWithin(const Promise<T>& promise, double seconds, const std::string& success) {
    // On fulfilment the outcome's description is added in parentheses after `success`; any other
    // outcome, failed or not settled in time, makes its description alone the failure detail.
    const auto outcome = waitFor(promise, seconds);
    return outcome.fulfilled() ? passed(success + " (" + outcome.describe() + ")") : failed(outcome.describe());
}

}  // namespace

// The step number goes up before the heading is printed, so steps count from 1, and the body runs
// on this thread before the result line.
bool AgentScript::step(const std::string& what, const std::function<Check()>& body) {
    console_.line("step " + std::to_string(++steps_) + ": " + what);
    const Check check = body();
    console_.line(std::string(check.ok ? "  ok: " : "  FAILED: ") + check.detail);
    return check.ok;
}

bool AgentScript::run() {
    // The && chain skips every step after the first one that fails, since each later step relies
    // on the session and connection set up by the earlier ones.
    const bool walked =
        step("join the session with PIN " + pin_, [this] { return join(); }) &&
        step("wait for the data channel to the device", [this] { return connected(); }) &&
        step("a chat line each way", [this] { return chatEachWay(); }) &&
        step("a command the device acknowledges once it has carried it out", [this] { return commandCarriedOut(); }) &&
        step("a command the device refuses", [this] { return commandRefused(); }) &&
        step("a command the device never answers, with a 2 s time-out", [this] { return commandTimesOut(); }) &&
        step("a query the device answers in three parts", [this] { return queryInThreeParts(); }) &&
        step("a 64 MiB file, checked on arrival", [this] { return largeFile(); }) &&
        step("the device shares its screen", [this] { return screenStream(); });
    // Kept out of the chain so the session is ended even when a step failed; the run passes only
    // when both the walk and the ending did.
    const bool ended = step("end the session, telling the device", [this] { return endSession(); });
    return walked && ended;
}

Check AgentScript::join() {
    return fulfilledWithin(client_->connectToSupportSession(pin_), joinSeconds, "joined, signaling connected");
}

Check AgentScript::connected() {
    // The connection is seen only through the events' connect counter, which must go above 0
    // within 30 s.
    if (!events_.waitFor([](const auto& state) { return state.connects > 0; }, connectSeconds)) {
        return failed("no connection after " + std::to_string(static_cast<int>(connectSeconds)) + " s");
    }
    return passed("connected");
}

Check AgentScript::chatEachWay() {
    Sender sender(console_, client_);
    // The chat must first be sent, then a chat line must be counted coming back; the first line
    // the device sent is what gets printed.
    auto sent = waitFor(sender.chat("Hello from the agent"), answerSeconds);
    if (!sent.fulfilled()) return failed("chat not sent: " + sent.describe());
    if (!events_.waitFor([](const auto& state) { return state.chats > 0; }, answerSeconds)) {
        return failed("no chat line came back");
    }
    return passed("the device answered \"" + shown(events_.snapshot().firstChat) + "\"");
}

Check AgentScript::commandCarriedOut() {
    // The wait runs one second longer than the command's own time-out, so the command's result,
    // whether an acknowledgement or its time-out, settles before the wait gives up.
    return fulfilledWithin(Sender(console_, client_).command("restart-app", QVAcknowledgeOn::finished, answerSeconds),
                           answerSeconds + 1, "acknowledged once done");
}

Check AgentScript::commandRefused() {
    const std::string reason = "wiping is not allowed on this device";
    const auto outcome =
        waitFor(Sender(console_, client_).command("refuse " + reason, QVAcknowledgeOn::finished, answerSeconds),
                answerSeconds + 1);
    // A fulfilled command or one still pending fails this step; only a settled error is examined.
    if (!outcome.settled || !outcome.error) return failed("expected the device's error, got: " + outcome.describe());
    try {
        // The error is rethrown to learn its type: only a QVError with status 403 and exactly the
        // reason sent passes, and any other exception falls through to the failure below.
        std::rethrow_exception(outcome.error);
    } catch (const QVError& error) {
        if (error.statusCode() == 403 && error.message() == reason) return passed("refused: " + outcome.describe());
    } catch (...) {
    }
    return failed("expected error 403 \"" + reason + "\", got: " + outcome.describe());
}

Check AgentScript::commandTimesOut() {
    const auto outcome =
        waitFor(Sender(console_, client_).command("ignore", QVAcknowledgeOn::finished, shortTimeout), answerSeconds);
    if (!outcome.settled || !outcome.error) return failed("expected a time-out, got: " + outcome.describe());
    try {
        std::rethrow_exception(outcome.error);
    } catch (const QuorvaneError& error) {
        if (error.kind() == QuorvaneError::Kind::commandTimedOut) return passed("timed out: " + outcome.describe());
    } catch (...) {
    }
    return failed("expected the command's time-out, got: " + outcome.describe());
}

Check AgentScript::queryInThreeParts() {
    auto sent = Sender(console_, client_).query("parts 3", answerSeconds);
    // The answer's parts are read only after the receipt completes; the count and the first and
    // last texts are checked, but the middle part is not.
    const auto outcome = waitFor(sent.receipt.complete(), answerSeconds + 1);
    if (!outcome.fulfilled()) return failed(outcome.describe());
    const auto& answer = *sent.answer;
    if (answer.count() != 3 || answer.first() != "part 1 of 3" || answer.last() != "part 3 of 3") {
        return failed("the parts were not 1, 2 and 3 of 3");
    }
    return passed("three parts, the first and the last in order (" + outcome.describe() + ")");
}

Check AgentScript::largeFile() {
    // The checksum is taken before the bytes are moved into the sender, which leaves `bytes`
    // unusable afterwards.
    auto bytes = generatedBytes(fileSize, 64);
    const std::string checksum = sha256Hex(bytes);
    // The clock starts before sending, so the time covers the transfer and the device's checking
    // up to its answer.
    const auto start = std::chrono::steady_clock::now();
    auto sent = Sender(console_, client_).file("support-bundle.bin", std::move(bytes), fileTimeout);
    const auto outcome = waitFor(sent.receipt.complete(), fileTimeout + 1);
    if (!outcome.fulfilled()) return failed(outcome.describe());
    // The device's last answer line must be "sha256 " followed by the same hex digest computed
    // here.
    if (sent.answer->last() != "sha256 " + checksum) return failed("the device's checksum differs");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char rate[64];
    // For example, 8.0 s gives "8.0 s, 8.0 MiB/s".
    std::snprintf(rate, sizeof rate, "%.1f s, %.1f MiB/s", seconds, 64 / seconds);
    return passed("the device's checksum matches, " + std::string(rate) + " until its answer");
}

Check AgentScript::screenStream() {
    Sender sender(console_, client_);
    const auto shared =
        waitFor(sender.command("share-screen", QVAcknowledgeOn::finished, screenSeconds), screenSeconds + 1);
    if (!shared.fulfilled()) return failed("the device could not share its screen: " + shared.describe());
    if (!events_.waitFor([](const auto& state) { return state.remoteTracks > 0; }, screenSeconds)) {
        return failed("no video track arrived");
    }
    // The codecs are those the device offered.
    const std::string codecs = shown(events_.snapshot().trackCodecs);
    std::this_thread::sleep_for(screenRunTime);
    auto counted = sender.query("screen-frames", answerSeconds);
    const auto outcome = waitFor(counted.receipt.complete(), answerSeconds + 1);
    // An empty answer is rejected before last() is read; a count of "0" is then a failure of its
    // own.
    if (!outcome.fulfilled() || counted.answer->count() == 0) return failed("no frame count: " + outcome.describe());
    const std::string frames = counted.answer->last();
    if (frames == "0") return failed("the device captured no frame");
    const std::string track = codecs.empty() ? "the screen track arrived" : "the screen track arrived (" + codecs + ")";
    return passed(track + "; the device captured " + shown(frames) +
                  " frames; the library hands the agent no received frames to count");
}

Check AgentScript::endSession() {
    // disconnect(true) tells the device the session is ending, which the device's own checks look
    // for.
    return fulfilledWithin(client_->disconnect(true), answerSeconds, "the device was told");
}

}  // namespace quorvane::session
