// The host program's walkthroughs and session start-up in this process, against a client whose
// peer answers at once: what the peer and the service send is shown escaped.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "AgentScript.hpp"
#include "ClientActions.hpp"
#include "DeviceScript.hpp"
#include "Outcome.hpp"
#include "Payloads.hpp"
#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"

namespace quorvane::session {
namespace {

/// A text a terminal would act on: a clear-screen, a bell, a carriage return, a right-to-left
/// override; and how it is shown.
const std::string hostile = "\x1b[2J\x07\r\xe2\x80\xae" "9";
// The form the console is expected to print for `hostile`: each control or override byte is
// spelled as a backslash escape, and the closing 9 is left as it is. The test searches the output
// for this exact text.
const std::string hostileShown = "\\x1b[2J\\x07\\r\\xe2\\x80\\xae9";

// Copies the bytes of a tagged data into a string without looking at the tag; sendCommand and
// answer() match commands and queries by this text.
std::string textOf(const QVTaggedData& data) { return {data.data().begin(), data.data().end()}; }

/// A client whose peer answers each command and query at once by the host program's rules, its
/// own texts (the PIN, the frame count) being `hostile`.
class AnsweringClient : public QuorvaneClient {
public:
    // No delegate, queue or logger is kept: each setter drops its argument and each getter returns
    // null.
    std::shared_ptr<QuorvaneDelegate> delegate() const override { return nullptr; }
    void setDelegate(const std::shared_ptr<QuorvaneDelegate>&) override {}
    DispatchQueuePtr dispatchQueue() const override { return nullptr; }
    void setDispatchQueue(const DispatchQueuePtr&) override {}
    std::shared_ptr<Logger> logger() const override { return nullptr; }
    void setLogger(std::shared_ptr<Logger>) override {}
    // Resolves at once with `hostile`, so the PIN that DeviceScript and beginSession print is this
    // text, expected back as hostileShown.
    Promise<std::string> initiateSupportSession() override { return Promise<std::string>::value(hostile); }
    Promise<void> connectToSupportSession(const std::string&) override { return Promise<void>::value(); }
    Promise<void> disconnect(bool) override { return Promise<void>::value(); }
    bool isConnected() const override { return true; }
    bool addVideoStream(std::shared_ptr<VideoStreamConfiguration<CameraFormat>>) override { return false; }
    bool addScreenSharing(std::shared_ptr<VideoStreamConfiguration<ScreenFormat>>) override { return false; }
    Promise<void> sendNotification(QVNotification) override { return Promise<void>::value(); }
    // A text starting with "refuse " is rejected with the rest as its message and status 403;
    // substr(7) drops those seven characters. "ignore" is rejected as a time-out that carries the
    // caller's timeout. Any other command is fulfilled.
    Promise<void> sendCommand(QVCommand command, double timeout) override {
        const std::string text = textOf(command.data());
        if (text.starts_with("refuse ")) return rejected(QVError(text.substr(7), 403));
        if (text == "ignore") return rejected(QuorvaneError::commandTimedOut(timeout));
        return Promise<void>::value();
    }
    // Every part reaches the handler before this returns, and only the final one is flagged last:
    // for "parts 3", k runs from 0 to 2 and k + 1 == 3 holds only at k = 2. The completion is
    // fulfilled after the parts, so the caller gets a receipt that is already settled.
    QVQueryReceipt sendQuery(QVQuery query, double, QVQueryReceipt::Handler onReceived) override {
        const std::vector<std::string> parts = answer(query.data());
        QVQueryReceipt receipt(std::move(onReceived));
        for (std::size_t k = 0; k < parts.size(); ++k) receipt.received()(textData(parts[k]), k + 1 == parts.size());
        receipt.completion.resolver.fulfill();
        return receipt;
    }
    Promise<void> sendBytes(std::vector<std::uint8_t>, std::string, std::uint16_t) override {
        return Promise<void>::value();
    }
    Promise<void> sendChat(const std::string&, std::string, std::uint16_t) override { return Promise<void>::value(); }
    Promise<void> sendLog(const std::string&, std::string, std::uint16_t) override { return Promise<void>::value(); }
    Promise<void> sendJson(const nlohmann::json*, std::string, std::uint16_t) override {
        return Promise<void>::value();
    }

private:
    // Wraps any error type in an exception_ptr, so a QVError and a QuorvaneError reject a promise
    // in the same way.
    template <class E>
    static Promise<void> rejected(const E& error) {
        return Promise<void>::error(std::make_exception_ptr(error));
    }
    // Non-text data gets one part holding its SHA-256 in hex, and "parts 3" gets three parts. Any
    // other text gets `hostile`, which the agent script then prints as the device's answer.
    static std::vector<std::string> answer(const QVTaggedData& data) {
        if (data.tag() != textTag()) return {"sha256 " + sha256Hex(data.data())};
        if (textOf(data) == "parts 3") return {"part 1 of 3", "part 2 of 3", "part 3 of 3"};
        return {hostile};
    }
};

class WalkthroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What the host's reports would have brought: the connection, the device's chat line, its
        // screen track, the agent's goodbye.
        events.update([](SessionEvents::State& state) {
            state.connects = 1;
            state.chats = 1;
            state.firstChat = hostile;
            state.remoteTracks = 1;
            state.trackCodecs = hostile;
            state.disconnectExpected = true;
        });
    }
    // The stream is closed before its buffer is freed: open_memstream leaves the buffer to the
    // caller, and closing it may still write into the buffer.
    void TearDown() override {
        std::fclose(out);
        std::free(buffer);
    }

    /// What the console printed since the last call.
    std::string printed() {
        // open_memstream updates buffer and size only on a flush or a close; without this, the
        // newest output would be missed.
        std::fflush(out);
        const std::string text(buffer + shownSize, size - shownSize);
        // Recording the size already returned makes each call yield only what the step just run
        // printed.
        shownSize = size;
        return text;
    }

    // buffer and size must stay declared before `out`: members are initialized in declaration
    // order, and open_memstream takes their addresses.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::size_t shownSize = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Console console{out, false};
    SessionEvents events;
    DispatchQueuePtr queue = DispatchQueue::create("walkthrough-test");
    std::shared_ptr<AnsweringClient> client = std::make_shared<AnsweringClient>();
    // Declared after console, events and queue, which it is built from, so that those exist first.
    SessionHost host{console, events, queue, {}};
};

TEST_F(WalkthroughTest, ThePeersAndTheServicesTextsAreShownEscaped) {
    // Each entry runs one step that prints text from the peer or the service, paired with the
    // lines its output must contain.
    const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> prints = {
        {[&] { EXPECT_TRUE(AgentScript(console, events, client, "1").run()); },
         {"  ok: the device answered \"" + hostileShown + "\"\n",
          "  ok: the screen track arrived (" + hostileShown + "); the device captured " + hostileShown + " frames"}},
        {[&] { (void)DeviceScript(console, events, client, host).run(); }, {"PIN: " + hostileShown + "\n"}},
        {[&] { (void)waitFor(ClientActions(console, events, queue, client, host, 30).beginSession(), 10); },
         {"PIN: " + hostileShown + "\n"}},
    };
    for (const auto& [run, lines] : prints) {
        run();
        const std::string text = printed();
        for (const auto& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
        // None of these raw sequences may reach the console; a single text left unescaped would
        // show up here.
        for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae"}) {
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace quorvane::session
