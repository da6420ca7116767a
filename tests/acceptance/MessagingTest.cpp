// Messages of every size class and commands and queries in every outcome, between two processes;
// what the peer sent as it is shown on screen.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "AcceptanceFixture.hpp"

namespace quorvane::testing {
namespace {

// Fixture whose processes are started before each test with no extra arguments; the file-saving
// test below uses AcceptanceTest directly because it must pass its own arguments to startBoth.
class MessagingAcceptanceTest : public AcceptanceTest {
protected:
    void SetUp() override { startBoth(); }
};

// Each size goes device to agent and then agent to device; the sender prints a sha256 of what it
// sends, and the receiver's report must show the same size and hash exactly once.
TEST_F(MessagingAcceptanceTest, MessagesOfEverySizeArriveIntactOnceBothWays) {
    struct Size {
        std::size_t bytes;
        bool chunked;
    };
    // Sizes run from empty and one byte up to 16 MiB (16u << 20); the chunked flag marks the sizes
    // after which the receiver must also print a "received #id" line.
    const std::vector<Size> sizes = {{0, false}, {1, false}, {15360, true}, {15361, true}, {16u << 20, true}};
    for (auto [from, to] : {std::pair{device.get(), agent.get()}, std::pair{agent.get(), device.get()}}) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::to_string(size.bytes) + " bytes from the " + (from == device.get() ? "device" : "agent"));
            // Lines the receiver printed before this send are skipped, so an arrival from an
            // earlier size or direction cannot satisfy the match.
            const auto mark = to->lineCount();
            from->send("bytes " + std::to_string(size.bytes));
            // Group 1 captures the hex hash so it can be put into the receiver's pattern.
            const auto checksum =
                expectLine(*from, "^sending " + std::to_string(size.bytes) + " bytes, sha256 ([0-9a-f]+)$", 30, 0)
                    .at(1);
            const std::string arrival = "^report: notification #(\\d+), category 0: " + std::to_string(size.bytes) +
                                        " bytes, sha256 " + checksum;
            // Group 1 is the notification number, which ties the chunked "received" line to this
            // arrival.
            const auto id = expectLine(*to, arrival, 60, mark).at(1);
            if (size.chunked) expectLine(*to, "^received #" + id + ": ", 5, mark);
            // A late duplicate would follow within the transport's retry time.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Counted over the receiver's whole output, so a copy arriving in the 300 ms wait also
            // fails the test.
            EXPECT_EQ(to->count(arrival), 1u);
        }
    }
}

TEST_F(MessagingAcceptanceTest, CommandsAndQueriesEndInEveryOutcome) {
    struct Case {
        std::string command;
        std::string result;
    };
    // "-t 1" gives one second to a request the peer ignores; a command then fails with "Sending
    // Command Timed Out", while a query fails with error 500.
    const std::vector<Case> cases = {
        {"command -r restart", R"(^result: command "restart" acknowledged after)"},
        {"command restart-app", R"(^result: command "restart-app" acknowledged after)"},
        {"command refuse not on this device",
         R"(^result: command "refuse not on this device" failed after .*: error 403: not on this device$)"},
        {"command -t 1 ignore", R"(^result: command "ignore" failed after .*: Sending Command Timed Out)"},
        {"query parts 3", R"(^result: query "parts 3" answered after)"},
        {"query refuse not here", R"(^result: query "refuse not here" failed after .*: error 403: not here$)"},
        {"query -t 1 ignore", R"(^result: query "ignore" failed after .*: error 500: )"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.command);
        const auto mark = agent->lineCount();
        agent->send(one.command);
        expectLine(*agent, one.result, 10, mark);
    }
    // "query parts 3" is answered in three parts, and only the third is marked as the last.
    EXPECT_EQ(agent->count(R"(^answer to query "parts 3": "part \d of 3")"), 3u);
    EXPECT_EQ(agent->count(R"(^answer to query "parts 3": "part 3 of 3" \(last part\)$)"), 1u);
}

// A long text is shown shortened, with its length, the peer's errors included.
TEST_F(MessagingAcceptanceTest, ThePeersTextIsShownWithItsControlCharactersEscaped) {
    using namespace std::string_literals;
    struct Case {
        std::string line;  ///< typed on the agent
        std::string shown;  ///< the end of a line the device prints
    };
    // A 5000-byte text is shown as its first 200 bytes followed by its length, as longShown spells
    // out.
    const std::string longText(5000, 'y');
    const std::string longShown = std::string(200, 'y') + "... (5000 bytes)";
    // The process id in the folder name keeps concurrent runs from sharing files.
    const auto folder = std::filesystem::temp_directory_path() / ("long-name-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string longName(250, 'n');
    std::ofstream(folder / longName) << "hello";
    // The expected texts are raw strings, so the device must print each control byte as a
    // backslash escape; the "s" suffix keeps the NUL inside the second typed line.
    const std::vector<Case> cases = {
        {"chat a\x1b[2J\x1b]0;title\x07z", R"(chat from the peer: a\x1b[2J\x1b]0;title\x07z)"},
        {"chat cut\0here\rover"s, R"(chat from the peer: cut\0here\rover)"},
        {"command refuse no\x1b[31m", R"(answer: refusing the command (403 no\x1b[31m))"},
        {"query refuse no\x1b[32m", R"(answer: refusing the query (403 no\x1b[32m))"},
        {"query \xc2\x9b" "2J\x7f", R"(, category 0: "\xc2\x9b2J\x7f")"},
        {"chat " + longText, "chat from the peer: " + longShown},
        {"command " + longText, "answer: carrying out \"" + longShown + "\""},
        {"command refuse " + longText, "answer: refusing the command (403 " + longShown + ")"},
        {"query refuse " + longText, "answer: refusing the query (403 " + longShown + ")"},
        {"file " + (folder / longName).string(),
         "file \"" + std::string(200, 'n') + "... (250 bytes)\" arrived intact: 5 bytes, sha256 "
         "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.shown);
        const auto mark = device->lineCount();
        agent->send(one.line);
        expectLine(*device, literal(one.shown) + "$", 10, mark);
    }
    expectLine(*agent, literal(R"(: error 403: no\x1b[31m)") + "$");
    // "refuse " plus 5000 bytes makes 5007 bytes; the first 200 are the 7 bytes of "refuse " and
    // 193 'y's.
    const std::string refusal = "\"refuse " + std::string(193, 'y') + "... (5007 bytes)\" failed after ";
    for (const std::string kind : {"command ", "query "}) {
        expectLine(*agent,
                   "^" + literal("result: " + kind + refusal) + ".*" + literal(": error 403: " + longShown) + "$");
    }
    expectLine(*agent, literal(R"(: "you asked: \xc2\x9b2J\x7f" (last part))") + "$");
    // So do the library's lines: the reason shortened, escaped once.
    EXPECT_EQ(agent->loggedCount(R"(ERROR: Query failed: no\x1b[32m)"), 1u) << agent->libraryLog(40);
    EXPECT_EQ(agent->loggedCount("ERROR: Query failed: " + longShown), 1u) << agent->libraryLog(40);
    // The device logs the shortened text twice, once for the refused command and once for the
    // refused query.
    EXPECT_EQ(device->loggedCount("ERROR: " + longShown), 2u) << device->libraryLog(40);
    // Nor does a side echo its own text raw.
    expectLine(*agent, "^" + literal(R"(chat to the peer: cut\0here\rover)") + "$");
    // No raw ESC, CR, DEL or NUL byte may appear anywhere in either side's output.
    for (auto* side : {device.get(), agent.get()}) {
        EXPECT_EQ(side->output().find_first_of("\x1b\r\x7f"s + '\0'), std::string::npos) << side->output();
    }
    // Removed last, after the shortened file name has been checked.
    std::filesystem::remove_all(folder);
}

TEST_F(MessagingAcceptanceTest, ALongChatIsEchoedOnceShortened) {
    // 5u << 20 is 5242880 bytes, the length the shortened echo reports.
    agent->send("chat " + std::string(5u << 20, 'x'));
    expectLine(*agent, "^result: chat ", 60);
    // Read without regular expressions, which a line of megabytes would overwhelm.
    const std::string echo = "chat to the peer: " + std::string(200, 'x') + "... (5242880 bytes)";
    std::istringstream lines(agent->output());
    int echoes = 0;
    for (std::string line; std::getline(lines, line);) {
        // Every line stays under 1000 bytes, so the chat is never printed in full.
        EXPECT_LT(line.size(), 1000u);
        echoes += line == echo ? 1 : 0;
    }
    EXPECT_EQ(echoes, 1);
}

TEST_F(AcceptanceTest, AReceivedFileIsKeptBesideTheOthersOrSaysWhyNot) {
    const auto folder = std::filesystem::temp_directory_path() / ("received-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "kept");
    std::ofstream(folder / "report.txt") << "the report";
    startBoth({"--save-folder", (folder / "kept").string()});
    // A second file with the same name is saved with a "-1" suffix instead of replacing the first.
    const std::vector<std::string> saved = {"saved as " + (folder / "kept/report.txt").string(),
                                            "saved as " + (folder / "kept/report-1.txt").string()};
    for (const auto& line : saved) {
        agent->send("file " + (folder / "report.txt").string());
        expectLine(*device, "^" + literal(line) + "$");
    }
    // Once the save folder is gone, the third file arrives intact but cannot be written.
    std::filesystem::remove_all(folder / "kept");
    agent->send("file " + (folder / "report.txt").string());
    expectLine(*device, "^" + literal("could not save \"report.txt\" in " + (folder / "kept").string() +
                                      ": No such file or directory") + "$");
    // The sender learns that the file is not kept.
    expectLine(*agent, "^" + literal("result: file \"report.txt\" failed after ") + ".* s" +
                           literal(": error 500: the file arrived intact but was not saved: No such file or directory"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvane::testing
