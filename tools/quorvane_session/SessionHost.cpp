/*
 * Answers the peer as a QuorvaneDelegate. Each callback prints a "report:" line, and commands and
 * queries are routed by the text they carry. Files sent as queries are checked against their
 * sha256 and, when a folder is set, saved. Whatever the scripts wait for (connects, chats, files,
 * screen capture) is written to SessionEvents. The client is held weakly and read through
 * client(). A share-screen command waits in screenRequest_ from the hand-over of the screen until
 * a capture callback takes it out and completes or fails it. mutex_ guards that request, the
 * client and the capture controller.
 */
#include "SessionHost.hpp"

#include "Payloads.hpp"
#include "SaveFolder.hpp"
#include "Text.hpp"
#include "quorvane/QVCategory.hpp"
#include "quorvane/QVError.hpp"
#include "quorvane/ScreenFormat.hpp"
#include "quorvane/VideoStreamConfiguration.hpp"

namespace quorvane::session {

namespace {

// Delay, on queue_, before a carried-out command is completed.
constexpr double carryOutSeconds = 0.5;
const FrameSize screenSize{1280, 720};

std::string textOf(const QVTaggedData& data) { return std::string(data.data().begin(), data.data().end()); }

/// The text after `word` and one blank when `text` starts with it, else none.
std::optional<std::string> argumentOf(const std::string& text, const std::string& word) {
    // With word "refuse": "refuse" gives "", "refuse busy" gives "busy", "refuse  busy" gives "
    // busy" (only one blank is taken) and "refused" gives none.
    if (text == word) return std::string();
    if (text.starts_with(word + " ")) return text.substr(word.size() + 1);
    return std::nullopt;
}

}  // namespace

SessionHost::SessionHost(Console& console, SessionEvents& events, DispatchQueuePtr queue, Settings settings)
    : console_(console),
      events_(events),
      queue_(std::move(queue)),
      settings_(std::move(settings)),
      progress_(console.isLive()),
      partAnswers_(std::make_shared<PartAnswers>(console, events, queue_)) {}

// Held as a weak_ptr, so the host does not keep the client alive; client() reads it under the same
// lock.
void SessionHost::attach(const std::shared_ptr<QuorvaneClient>& client) {
    std::lock_guard lock(mutex_);
    client_ = client;
}

std::shared_ptr<QuorvaneClient> SessionHost::client() {
    std::lock_guard lock(mutex_);
    // Null before attach and once the client is destroyed; every caller checks.
    return client_.lock();
}

void SessionHost::quorvaneDidReceiveNotification(const QVNotification& notification) {
    report("notification #" + std::to_string(notification.id()) + ", category " +
           std::to_string(notification.category()) + ": " + describeData(notification.data()));
    // Only text on the Chat category counts as a chat line; any other notification is only
    // reported.
    const bool isChat = notification.category() == static_cast<std::uint16_t>(QVCategory::Chat) &&
                        notification.data().tag() == textTag();
    if (!isChat) return;
    const std::string line = textOf(notification.data());
    console_.line("chat from the peer: " + shown(line));
    events_.update([&](SessionEvents::State& state) {
        // Post-increment: the line kept is the one that arrives while chats is still 0.
        if (state.chats++ == 0) state.firstChat = shortened(line);
    });
    // With no reply set, or no client left, the line is only counted.
    if (!settings_.chatReply) return;
    auto client = this->client();
    if (!client) return;
    // The reply is printed before it is sent; a failure to send it only prints a line.
    console_.line("chat to the peer: " + *settings_.chatReply);
    (void)client->sendChat(*settings_.chatReply, textTag(), static_cast<std::uint16_t>(QVCategory::Chat))
        .catchError([console = &console_](std::exception_ptr error) {
            console->line("chat not sent: " + describeError(error));
        });
}

void SessionHost::quorvaneDidReceiveCommand(const QVCommand& command, const QVCommandContext& context) {
    const std::string text = textOf(command.data());
    // Used only in the report; the answer is chosen by the text below.
    const bool waits = command.acknowledgeOn() == QVAcknowledgeOn::finished;
    report("command #" + std::to_string(command.id()) + ", category " + std::to_string(command.category()) +
           ", acknowledged " + (waits ? "when finished" : "on receipt") + ": " + describeData(command.data()));
    // A bare "refuse" fails with an empty reason.
    if (auto reason = argumentOf(text, "refuse")) {
        console_.line("answer: refusing the command (403 " + shown(*reason) + ")");
        context.error(QVError(*reason, 403));
    } else if (text == "ignore") {
        // The context is neither completed nor failed, so the sender waits until its own timeout.
        console_.line("answer: none, the command is ignored");
    } else if (text == "share-screen") {
        answerShareScreen(context);
    } else {
        const std::string quoted = "\"" + shown(text) + "\"";
        console_.line("answer: carrying out " + quoted);
        // The context is copied into the task, so it can be completed after this callback has
        // returned.
        queue_->asyncAfter(carryOutSeconds, [console = &console_, context, quoted] {
            console->line("answer: " + quoted + " done");
            context.complete();
        });
    }
}

std::optional<std::string> SessionHost::shareScreen() {
    auto client = this->client();
    if (!client) return "there is no client to share the screen";
    if (auto problem = display_.problem()) return "cannot share the screen: " + *problem;
    // When addScreenSharing takes no stream, the recorded capture failure tells the cases apart.
    // No failure means a stream is shared already. A failure means an earlier capture failed.
    if (client->addScreenSharing(
            std::make_shared<VideoStreamConfiguration<ScreenFormat>>(ScreenFormat{screenSize}, frameCounter_))) {
        return std::nullopt;
    }
    const auto failure = events_.snapshot().screenFailure;
    if (!failure) return "the screen is shared already";
    return "cannot share the screen: its capture failed (" + *failure + "), and a client shares its screen once";
}

void SessionHost::answerShareScreen(const QVCommandContext& context) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the hand-over, so the capture callbacks, whenever they run, find the
        // request to complete or fail.
        screenRequest_ = context;
    }
    const auto refusal = shareScreen();
    if (!refusal) {
        console_.line("answer: sharing the screen");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Taken back, so no later capture callback answers a command that is answered here.
        screenRequest_.reset();
    }
    console_.line("answer: " + *refusal);
    // With capture already running, a refused share-screen is completed rather than failed;
    // otherwise it fails with 409.
    if (events_.snapshot().screenStarted) {
        context.complete();
    } else {
        context.error(QVError(*refusal, 409));
    }
}

void SessionHost::quorvaneDidReceiveQuery(const QVQuery& query, const QVQueryContext& context) {
    report("query #" + std::to_string(query.id()) + ", category " + std::to_string(query.category()) + ": " +
           describeData(query.data()));
    // Files are recognised by tag before any text is read, so a file whose bytes spell "refuse" is
    // still handled as a file.
    if (parseFileTag(query.data().tag())) return answerFile(query, context);
    const std::string text = textOf(query.data());
    if (auto reason = argumentOf(text, "refuse")) {
        console_.line("answer: refusing the query (403 " + shown(*reason) + ")");
        context.error(QVError(*reason, 403));
    } else if (auto count = argumentOf(text, "parts")) {
        partAnswers_->answer(query.id(), *count, context);
    } else if (text == "ignore") {
        console_.line("answer: none, the query is ignored");
    } else if (text == "screen-frames") {
        const auto frames = std::to_string(screenFrames());
        console_.line("answer: " + frames + " screen frames");
        context.respond(textData(frames), true);
    } else {
        console_.line("answer: echo");
        context.respond(textData("you asked: " + text), true);
    }
}

void SessionHost::answerFile(const QVQuery& query, const QVQueryContext& context) {
    const auto file = *parseFileTag(query.data().tag());
    const std::string checksum = sha256Hex(query.data().data());
    const bool intact = checksum == file.sha256;
    // Counted before any answer, and a damaged file is never saved.
    events_.update([&](SessionEvents::State& state) { ++(intact ? state.filesIntact : state.filesDamaged); });
    const std::string shownName = "\"" + shown(file.name) + "\"";
    if (!intact) {
        console_.line("file " + shownName + " arrived damaged: sha256 " + checksum + ", expected " +
                      shown(file.sha256));
        context.error(QVError("checksum mismatch", 422));
        return;
    }
    console_.line("file " + shownName + " arrived intact: " + std::to_string(query.data().data().size()) +
                  " bytes, sha256 " + checksum);
    // An empty folder means files are only checked. A saveNewFile error goes both to the console
    // and into the 500 answer.
    if (!settings_.saveFolder.empty()) {
        try {
            console_.line("saved as " + printable(saveNewFile(settings_.saveFolder, file.name, query.data().data())));
        } catch (const std::runtime_error& error) {
            console_.line("could not save " + shownName + " in " + printable(settings_.saveFolder) + ": " +
                          error.what());
            context.error(QVError("the file arrived intact but was not saved: " + std::string(error.what()), 500));
            return;
        }
    }
    // The text Sender::file compares its last answer part with.
    context.respond(textData("sha256 " + checksum), true);
}

void SessionHost::quorvaneWillReceiveMessage(std::uint16_t id, std::uint16_t category, std::uint16_t numChunksReceived,
                                             std::uint16_t totalChunks) {
    // progress_ decides whether this chunk needs a line; when it returns none, nothing is printed.
    if (auto shown = progress_.report(id, category, numChunksReceived, totalChunks, TransferProgress::Clock::now())) {
        console_.progress(shown->text, shown->finished);
    }
}

void SessionHost::quorvaneFailedToReceiveMessage(std::uint16_t id, std::uint16_t category) {
    // The id is dropped from progress_, so its partial progress is not kept.
    progress_.forget(id);
    report("message #" + std::to_string(id) + " (category " + std::to_string(category) + ") could not be received");
}

// The state is updated before the report is printed: whoever reads the line and types at once
// finds the shell knowing of it.
void SessionHost::quorvaneDidConnect() {
    events_.update([](SessionEvents::State& state) { ++state.connects; });
    report("connected to the peer");
}

void SessionHost::quorvaneDidDisconnect(bool expected) {
    // As in quorvaneDidConnect, the state changes before the line is printed. disconnectExpected
    // holds the value from the most recent report.
    events_.update([&](SessionEvents::State& state) {
        state.disconnectExpected = expected;
        ++state.disconnects;
    });
    report(expected ? "disconnected: the peer ended the session" : "disconnected: the connection was lost");
}

void SessionHost::quorvaneWillResetConnection() {
    report("the connection went silent; resetting and reconnecting");
    events_.update([](SessionEvents::State& state) { ++state.resets; });
}

void SessionHost::quorvaneDidReceiveMessage(const std::vector<std::uint8_t>& data, const std::string& type) {
    report("message received: " + shown(type) + ", " + std::to_string(data.size()) + " bytes");
}

void SessionHost::quorvaneStartedVideoCapture(std::shared_ptr<CameraStreamController>) {
    report("camera capture started");
}

void SessionHost::quorvaneStartedScreenCapture(std::shared_ptr<ScreenCaptureController> controller) {
    report("screen capture started");
    events_.update([](SessionEvents::State& state) { state.screenStarted = true; });
    // The request is swapped out under the lock, leaving screenRequest_ empty, and completed
    // outside it, so it is answered once.
    std::optional<QVCommandContext> request;
    {
        std::lock_guard lock(mutex_);
        screenController_ = std::move(controller);
        request.swap(screenRequest_);
    }
    if (request) request->complete();
}

void SessionHost::quorvaneFailedToStartVideoCapture(std::exception_ptr error) {
    report("camera capture failed: " + describeError(error));
}

void SessionHost::quorvaneFailedToStartScreenCapture(std::exception_ptr error) {
    const std::string why = describeError(error);
    report("screen capture failed: " + why);
    // Recorded before the request is failed, so a later shareScreen can tell a failed capture from
    // a running one.
    events_.update([&](SessionEvents::State& state) { state.screenFailure = why; });
    std::optional<QVCommandContext> request;
    {
        std::lock_guard lock(mutex_);
        request.swap(screenRequest_);
    }
    // A request that was waiting fails with 500 and the capture's error text.
    if (request) request->error(QVError("Screen capture failed: " + why, 500));
}

}  // namespace quorvane::session
