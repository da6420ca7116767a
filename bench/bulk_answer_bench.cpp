// Bulk answers in parts through two session clients, in one run:
//  (a) the baseline: the bare data channel of a loopback pair carrying the frames of one answer's
//      bytes, written behind the message layer's buffered-amount gate;
//  (b) two session clients in one session over their real transports (signaling through a TLS
//      mosquitto broker on 127.0.0.1, the session made through the mock REST service, WebRTC on
//      loopback), each in a process of its own with WebRTC threads of its own, as two hosts are:
//      the answer side (this process) asks queries one after the other, the offer side (this
//      program again, started with --responder) answers each with parts given as fast as the API
//      takes them, the last one marked last.
// Prints the resets each side reported, the parts delivered and each answer's outcome and time,
// the median and slowest answer, the clients' throughput over the bare channel's, and the kernel's
// UDP receive-buffer drops over the run. Flags: --queries=N (default 3), --parts=N (default 400),
// --part_bytes=N (default 1048576), --timeout=SECONDS (the query's, default 30).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MockRestService.hpp"
#include "quorvane/PrintLogger.hpp"
#include "support/BareChannel.hpp"
#include "support/BrokerService.hpp"
#include "support/LoopbackClientPair.hpp"
#include "support/MosquittoBroker.hpp"
#include "support/Quantile.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
    int queries = 3;
    int parts = 400;
    std::size_t partBytes = 1 << 20;
    double timeout = 30;
    std::string responder;  // "URL,CA-FILE": this process is the responder
    bool verbose = false;    // both sides print every log line on standard output
};
const std::string apiKey = "mock-api-key";
Settings settings;

/// Where a side's log lines go: standard output with --verbose, else nowhere.
std::shared_ptr<Logger> console() { return settings.verbose ? std::make_shared<PrintLogger>() : nullptr; }

/// Counts the resets a side's client reports, and hears the session's end.
class ResetCounting : public QuorvaneDelegate {
public:
    void quorvaneWillResetConnection() override { ++resets; }
    void quorvaneDidDisconnect(bool) override {
        ended = true;
        ended.notify_all();
    }
    std::atomic<int> resets = 0;
    std::atomic<bool> ended = false;
};

/// Answers every query with `settings.parts` parts of `settings.partBytes`, given one after the
/// other from a thread of its own as fast as the client takes them.
class BulkResponder : public ResetCounting {
public:
    ~BulkResponder() override {
        for (auto& answering : answering_) answering.join();
    }

    void quorvaneDidReceiveQuery(const QVQuery&, const QVQueryContext& context) override {
        answering_.emplace_back([context] {
            const std::vector<std::uint8_t> part(settings.partBytes, 0x5a);
            for (int index = 0; index < settings.parts; ++index) {
                context.respond(QVTaggedData("application/octet-stream", part), index + 1 == settings.parts);
            }
        });
    }

private:
    std::vector<std::thread> answering_;  // touched on the main queue only
};

/// The responder's process: creates the session at `url`, writes "pin N" to descriptor 3, answers
/// until the asker ends the session, then writes "resets N" there.
int runResponder(const std::string& url, const std::string& caFile) {
    auto responder = std::make_shared<BulkResponder>();
    auto client = quorvane::testing::makeLoopbackClient(url, apiKey, caFile, responder, console(), false);
    const auto report = [](const std::string& line) {
        const std::string text = line + "\n";
        return ::write(3, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    try {
        report("pin " + client->initiateSupportSession().wait());
    } catch (const std::exception& error) {
        report(std::string("failed ") + error.what());
        return 1;
    }
    responder->ended.wait(false);
    report("resets " + std::to_string(responder->resets.load()));
    return 0;
}

/// This program again as the responder, its report on a pipe: the pid and the pipe's end.
std::pair<pid_t, int> startResponder(const std::string& url, const std::string& caFile) {
    int report[2];
    char self[4096] = {};
    if (::pipe(report) != 0 || ::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, -1};
    std::vector<std::string> flags{"--responder=" + url + "," + caFile, "--parts=" + std::to_string(settings.parts),
                                   "--part_bytes=" + std::to_string(settings.partBytes)};
    if (settings.verbose) flags.emplace_back("--verbose");
    std::vector<char*> argv{self};
    for (auto& flag : flags) argv.push_back(flag.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: the report on 3; its standard output (the REST
        // client's lines) goes nowhere unless its log lines are wanted.
        if (!settings.verbose) ::dup2(::open("/dev/null", O_WRONLY), 1);
        ::dup2(report[1], 3);
        ::close_range(4, ~0U, 0);
        ::execv(self, argv.data());
        ::_exit(127);
    }
    ::close(report[1]);
    return {child, report[0]};
}

/// The next line the responder wrote; empty once it closed its end.
std::string readLine(int descriptor) {
    std::string line;
    char c = 0;
    while (::read(descriptor, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

struct Answer {
    int parts = 0;
    bool answered = false;
    std::string failure;
    double seconds = 0;
};

std::vector<Answer> answers;
double bareMegabytesPerSecond = 0;
int offerResets = 0;
int answerResets = 0;
std::uint64_t udpDrops = 0;

/// (a) The bare channel carrying one answer's bytes.
void bareChannel(benchmark::State& state) {
    const std::size_t bytes = settings.partBytes * static_cast<std::size_t>(settings.parts);
    quorvane::testing::BareChannel bare(bytes);
    for (auto _ : state) {
        const auto [seconds, carried] = bare.transfer();
        state.SetIterationTime(seconds);
        bareMegabytesPerSecond = static_cast<double>(carried) / seconds / 1e6;
    }
}

/// Asks the queries one after the other, each awaited.
void askQueries(QuorvaneClient& client) {
    for (int query = 0; query < settings.queries; ++query) {
        auto parts = std::make_shared<std::atomic<int>>(0);
        const auto start = SteadyClock::now();
        auto receipt = client.sendQuery(QVQuery(1, QVTaggedData("text/plain", {'q'})), settings.timeout,
                                        [parts](const QVTaggedData& data, bool) {
                                            if (data.data().size() == settings.partBytes) ++*parts;
                                        });
        Answer answer;
        try {
            receipt.complete().wait();
            answer.answered = true;
        } catch (const std::exception& error) {
            answer.failure = error.what();
        }
        answer.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        // The parts' handler calls queued before the receipt settled have all run after this.
        DispatchQueue::main()->sync([] {});
        answer.parts = parts->load();
        answers.push_back(answer);
    }
}

/// (b) Two session clients in two processes; this one asks.
void clientBulkAnswers(benchmark::State& state) {
    quorvane::testing::MosquittoBroker broker(apiKey, "session-token");
    mock::MockRestService service(quorvane::testing::serviceOptionsFor(broker));
    const std::string url = service.start();
    const auto [responder, report] = startResponder(url, broker.caFile());
    if (responder < 0) return state.SkipWithError("could not start the responder");
    const std::string pin = readLine(report);
    auto asker = std::make_shared<ResetCounting>();
    auto client = quorvane::testing::makeLoopbackClient(url, apiKey, broker.caFile(), asker, console(), false);
    try {
        if (pin.rfind("pin ", 0) != 0) throw std::runtime_error("the responder did not start: " + pin);
        client->connectToSupportSession(pin.substr(4)).wait();
        const auto deadline = SteadyClock::now() + 30s;
        while (!client->isConnected() && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!client->isConnected()) throw std::runtime_error("the data channel did not open in time");
    } catch (const std::exception& error) {
        ::kill(responder, SIGKILL);
        ::waitpid(responder, nullptr, 0);
        return state.SkipWithError(error.what());
    }
    const auto dropsBefore = quorvane::testing::udpReceiveBufferErrors();
    const auto start = SteadyClock::now();
    for (auto _ : state) askQueries(*client);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    udpDrops = quorvane::testing::udpReceiveBufferErrors() - dropsBefore;
    answerResets = asker->resets;
    try {
        client->disconnect(true).wait();
    } catch (const std::exception&) {
        // The figures are taken; a failed goodbye changes none of them.
    }
    const std::string resets = readLine(report);
    offerResets = resets.rfind("resets ", 0) == 0 ? std::stoi(resets.substr(7)) : -1;
    ::close(report);
    ::waitpid(responder, nullptr, 0);
    service.stop();
}

void parseFlags(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return argument.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* v = value("queries")) settings.queries = std::max(1, std::atoi(v));
        if (const char* v = value("parts")) settings.parts = std::max(1, std::atoi(v));
        if (const char* v = value("part_bytes")) settings.partBytes = std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
        if (const char* v = value("timeout")) settings.timeout = std::atof(v);
        if (const char* v = value("responder")) settings.responder = v;
        if (argument == "--verbose") settings.verbose = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    parseFlags(argc, argv);
    if (!settings.responder.empty()) {
        const auto comma = settings.responder.find(',');
        return runResponder(settings.responder.substr(0, comma), settings.responder.substr(comma + 1));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("bareChannel", bareChannel)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("clientBulkAnswers", clientBulkAnswers)
        ->Unit(benchmark::kSecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    if (!answers.empty()) {
        std::vector<double> seconds;
        double answeredBytes = 0;
        double answeredSeconds = 0;
        int whole = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto& answer = answers[i];
            std::printf("query %zu: %d of %d parts, %s after %.2f s\n", i + 1, answer.parts, settings.parts,
                        answer.answered ? "answered" : ("failed: " + answer.failure).c_str(), answer.seconds);
            seconds.push_back(answer.seconds);
            if (answer.answered && answer.parts == settings.parts) ++whole;
            answeredBytes += static_cast<double>(answer.parts) * static_cast<double>(settings.partBytes);
            answeredSeconds += answer.seconds;
        }
        const double median = quorvane::testing::quantile(seconds, 0.5);
        const double slowest = *std::max_element(seconds.begin(), seconds.end());
        const double rate = answeredBytes / answeredSeconds / 1e6;
        std::printf("resets: %d (responder), %d (asker); answers whole: %d of %zu\n", offerResets,
                    answerResets, whole, answers.size());
        std::printf("answer time: median %.2f s, slowest %.2f s (%.2f times the median)\n", median, slowest,
                    slowest / median);
        std::printf("throughput: clients %.1f MB/s, bare channel %.1f MB/s, ratio %.3f\n", rate,
                    bareMegabytesPerSecond, bareMegabytesPerSecond > 0 ? rate / bareMegabytesPerSecond : 0.0);
        std::printf("UDP receive-buffer drops during the answers: %llu\n", static_cast<unsigned long long>(udpDrops));
    }
    benchmark::Shutdown();
    return 0;
}
