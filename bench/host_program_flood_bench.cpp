// The host program against a peer that floods it. The device is a process of
// quorvane_session_local (through the local broker and the mock REST service on 127.0.0.1); the
// peer is a session client of this process that sends it chats of 1 MiB, then queries "parts N"
// all at once. Prints the device's resident memory as they arrive, how long a chat typed on the
// device takes to be echoed and to be handed to the transport meanwhile, and how every query
// ended on both sides.
//
//     host_program_flood_bench [--chats=1000] [--queries=1000] [--parts=1000]

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MockRestService.hpp"
#include "PeerProcess.hpp"
#include "quorvane/QVCategory.hpp"
#include "quorvane/QVError.hpp"
#include "quorvane/WellKnownTags.hpp"
#include "support/LoopbackClientPair.hpp"
#include "support/MosquittoBroker.hpp"

namespace {

using namespace quorvane;
using quorvane::testing::PeerProcess;
using Clock = std::chrono::steady_clock;

// Both values go to the broker and to the mock REST service's options, so the device and the peer
// sign in with the same key and get the same session token.
constexpr const char* apiKey = "flood-key";
constexpr const char* sessionToken = "flood-token";
// One chat is 1 << 20 = 1,048,576 bytes of 'c'.
constexpr std::size_t chatBytes = 1u << 20;
constexpr int chatStep = 100;  // chats sent between two measurements
// Seconds between two typed-chat measurements while queries are open; the wait ends sooner once
// none is pending.
constexpr double querySampleSeconds = 10;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A field of the memory lines of /proc/PID/status ("VmRSS", "VmHWM"), in MiB.
double mebibytesOf(pid_t pid, const std::string& field) {
    // A status line reads like "VmRSS:    123456 kB"; stod skips the spaces and stops at " kB", so
    // 123456 / 1024 gives 120.6 MiB.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    // Zero when the file cannot be read, for example once the process has exited, or when the
    // field is absent.
    return 0;
}

QVTaggedData text(const std::string& value) {
    // The string's bytes under the well-known text tag, without a terminating zero.
    return QVTaggedData(std::string(rawValue(WellKnownTags::text)), {value.begin(), value.end()});
}

/// Types a chat line on the device and says how long until it was echoed, and the time its
/// result line gives for the hand-over to the transport.
std::string typeChat(PeerProcess& device, int number) {
    const std::string line = "typed " + std::to_string(number);
    // Taken before the command is sent and passed to both waits, so the device's lines that answer
    // this chat come after it.
    const auto mark = device.lineCount();
    const auto start = Clock::now();
    device.send("chat " + line);
    // The result line is awaited only after the echo, so each of the two waits can take up to 120
    // s.
    if (!device.waitFor("^chat to the peer: " + line + "$", 120, mark)) return "no echo within 120 s";
    const double echoed = secondsSince(start);
    // Capture group 1 is whatever follows the quoted chat on the result line; it is returned as
    // the hand-over time.
    const auto result = device.waitFor("^result: chat \"" + line + "\" (.*)$", 120, mark);
    char text[64];
    std::snprintf(text, sizeof text, "echoed after %.3f s, ", echoed);
    return text + (result ? result->at(1) : std::string("no result within 120 s"));
}

// Resident memory and its peak (VmHWM) are read before the chat is typed, so typeChat's wait of up
// to 240 s is not reflected in them.
void report(PeerProcess& device, const std::string& when, int typed) {
    std::printf("%-34s device %7.1f MiB (peak %7.1f MiB); typed chat %s\n", when.c_str(),
                mebibytesOf(device.pid(), "VmRSS"), mebibytesOf(device.pid(), "VmHWM"),
                typeChat(device, typed).c_str());
    // Flushed so that each line appears while the run continues, even when standard output is a
    // pipe.
    std::fflush(stdout);
}

void floodWithChats(QuorvaneClient& peer, PeerProcess& device, int chats) {
    const std::string chat(chatBytes, 'c');
    const auto category = static_cast<std::uint16_t>(QVCategory::Chat);
    const std::string tag(rawValue(WellKnownTags::text));
    report(device, "before the chats:", 0);
    // Chats go in batches of chatStep, and the device is measured after each batch: 250 chats go
    // as 100, 100 and 50.
    for (int sent = 0; sent < chats;) {
        std::vector<Promise<void>> handed;
        for (int k = 0; k < chatStep && sent < chats; ++k, ++sent) handed.push_back(peer.sendChat(chat, tag, category));
        // Every promise of the batch is awaited; a chat that failed is printed but still counted
        // in sent.
        for (const auto& promise : handed) {
            try {
                promise.wait();
            } catch (const std::exception& error) {
                std::printf("a chat was not sent: %s\n", error.what());
            }
        }
        // Measured once the device has shown each of them.
        const auto start = Clock::now();
        // Polls the device's output every 50 ms until it has shown as many chats as were sent,
        // giving up after 120 s; the report then gives the number it actually showed.
        while (device.count("^chat from the peer: ") < static_cast<std::size_t>(sent) && secondsSince(start) < 120) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        report(device, "after " + std::to_string(device.count("^chat from the peer: ")) + " chats received:", sent);
    }
}

/// What the peer heard of one query: its parts in order, then how it ended.
struct Asked {
    // Guards parts, which the query's part handler appends to and the final tally reads.
    std::mutex mutex;
    std::vector<std::string> parts;
};

// Rethrowing recovers the error's type, so a QVError can be shown with its status code.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QVError& failure) {
        return "error " + std::to_string(failure.statusCode()) + ": " + failure.message();
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

void floodWithQueries(QuorvaneClient& peer, PeerProcess& device, int queries, int parts) {
    const std::string question = "parts " + std::to_string(parts);
    std::vector<std::shared_ptr<Asked>> asked;
    std::vector<QVQueryReceipt> receipts;
    const auto start = Clock::now();
    // All queries are sent without waiting, each with a 30 s timeout and its own record, which its
    // part handler keeps alive.
    for (int k = 0; k < queries; ++k) {
        auto record = std::make_shared<Asked>();
        receipts.push_back(peer.sendQuery(QVQuery(0, text(question)), 30, [record](const QVTaggedData& data, bool) {
            std::lock_guard lock(record->mutex);
            record->parts.emplace_back(data.data().begin(), data.data().end());
        }));
        asked.push_back(record);
    }
    std::printf("%d queries \"%s\" sent at once\n", queries, question.c_str());
    auto pending = [&] {
        int count = 0;
        // Scans every receipt on each call.
        for (const auto& receipt : receipts) count += receipt.complete().isPending() ? 1 : 0;
        return count;
    };
    // The deadline grows with the parts asked for: 1000 parts give 1000 × 0.2 + 120 = 320 s.
    const double deadline = parts * 0.2 + 120;
    // Each round reports memory and a typed chat numbered from 10001, then waits up to
    // querySampleSeconds or until nothing is pending.
    for (int typed = 1; pending() > 0 && secondsSince(start) < deadline; ++typed) {
        char when[64];
        std::snprintf(when, sizeof when, "%5.0f s, %4d queries open:", secondsSince(start), pending());
        report(device, when, 10'000 + typed);
        const auto sampled = Clock::now();
        while (pending() > 0 && secondsSince(sampled) < querySampleSeconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The number 20000 marks this last typed chat apart from those of the rounds.
    report(device, "all settled after " + std::to_string(static_cast<int>(secondsSince(start))) + " s:", 20'000);

    // The parts a whole answer carries, in order, from "part 1 of N" to "part N of N".
    std::vector<std::string> whole;
    for (int part = 1; part <= parts; ++part) {
        whole.push_back("part " + std::to_string(part) + " of " + std::to_string(parts));
    }
    int answeredWhole = 0;
    int answeredIncomplete = 0;
    std::map<std::string, int> failures;  // by the reason's first 90 bytes
    for (std::size_t k = 0; k < receipts.size(); ++k) {
        const auto& promise = receipts[k].complete();
        if (promise.isPending()) {
            ++failures["still open at the deadline"];
        } else if (promise.isFulfilled()) {
            std::lock_guard lock(asked[k]->mutex);
            // A fulfilled query counts as whole only when its parts equal that list exactly; a
            // missing, repeated or reordered part makes it incomplete.
            ++(asked[k]->parts == whole ? answeredWhole : answeredIncomplete);
        } else {
            // Truncating to 90 bytes groups reasons that differ only after that point.
            ++failures[describe(promise.error()).substr(0, 90)];
        }
    }
    std::printf("peer: %d answered whole, %d told answered with parts missing\n", answeredWhole, answeredIncomplete);
    for (const auto& [reason, count] : failures) std::printf("peer: %d failed: %s\n", count, reason.c_str());
    // Each count is over all of the device's output so far, chats included.
    std::printf("device: %zu answers begun, %zu refused busy, %zu given up after a part not sent\n",
                device.count("^answer: \\d+ parts$"), device.count("^answer: refusing the query \\(429"),
                device.count("^answer to query #\\d+ given up"));
}

// Returns 1 and sets value when the argument starts with name; atoi turns text that is not a
// number into 0.
int intFlag(const char* argument, const char* name, int& value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return 0;
    value = std::atoi(argument + length);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int chats = 1000;
    int queries = 1000;
    int parts = 1000;
    for (int i = 1; i < argc; ++i) {
        // An argument that matches none of the three flags stops the run with the usage line and
        // exit code 2.
        if (!intFlag(argv[i], "--chats=", chats) && !intFlag(argv[i], "--queries=", queries) &&
            !intFlag(argv[i], "--parts=", parts)) {
            std::fprintf(stderr, "usage: %s [--chats=N] [--queries=N] [--parts=N]\n", argv[0]);
            return 2;
        }
    }
    quorvane::testing::MosquittoBroker broker(apiKey, sessionToken);
    mock::MockRestOptions options;
    options.apiKey = apiKey;
    options.mqttHost = broker.host();
    options.mqttSslPort = broker.port();
    options.sessionToken = sessionToken;
    mock::MockRestService service(options);
    const std::string url = service.start(0);

    PeerProcess device({"--ca-file", broker.caFile(), "device", "--url", url, "--api-key", apiKey, "--timeout", "30"});
    // The device prints its PIN once it has made the session; capture group 1 is the digits the
    // peer joins with.
    const auto pin = device.waitFor("^PIN: (\\d+)$", 60);
    if (!pin) {
        std::fprintf(stderr, "the device printed no PIN:\n%s", device.output().c_str());
        return 1;
    }
    auto host = std::make_shared<QuorvaneDelegate>();
    auto peer = quorvane::testing::makeLoopbackClient(url, apiKey, broker.caFile(), host);
    peer->connectToSupportSession(pin->at(1)).wait();
    // The floods begin only after the device reports the connection.
    if (!device.waitFor("^report: connected to the peer$", 60)) {
        std::fprintf(stderr, "the device did not connect:\n%s", device.output().c_str());
        return 1;
    }
    floodWithChats(*peer, device, chats);
    floodWithQueries(*peer, device, queries, parts);
    (void)peer->disconnect(true).wait();
    service.stop();
    return 0;
}
