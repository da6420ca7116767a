// A process that ends, right after releasing a client or holding it, closes its session and waits
// for what still closes in the background, and for nothing else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.hpp"
#include "client/ClosingSessions.hpp"
#include "support/TimeScale.hpp"

namespace quorvane {
namespace {

using Seconds = std::chrono::duration<double>;

/// Where a host process notes when what is timed of its end began, for the test that started it.
std::string markFile(pid_t test) { return ::testing::TempDir() + "quorvane-exit-" + std::to_string(test); }

/// In the host process: what is timed begins now.
void markStart() {
    std::ofstream(markFile(getppid())) << std::chrono::steady_clock::now().time_since_epoch().count();
}

/// In the test: how long ago the host process it started marked its start; takes the mark away.
Seconds sinceMark() {
    using Clock = std::chrono::steady_clock;
    Clock::rep start = 0;
    std::ifstream(markFile(getpid())) >> start;
    std::remove(markFile(getpid()).c_str());
    return Clock::now() - Clock::time_point(Clock::duration(start));
}

/// Half the bound, in every build: an exit that waits out the bound fails, one slowed by a busy
/// machine or a sanitizer does not.
const Seconds atOnce = Seconds(ClosingSessions::closingTime) / 2;

/// In a host process: notes a session with one open part, whose closing `runs` the work that
/// prints "closed" and closes the part.
void noteSession(std::function<void(std::function<void()> closing)> runs) {
    auto parts = std::make_shared<OpenParts>();
    ClosingSessions::add(parts, [runs = std::move(runs), open = parts->open()]() mutable {
        runs([open = std::move(open)]() mutable {
            std::fputs("closed\n", stderr);
            open.reset();
        });
    });
}

/// The same, closing on `queue` as a transport closes on its own queue.
void noteSessionClosedOn(const DispatchQueuePtr& queue) {
    noteSession([queue](std::function<void()> closing) { queue->async(std::move(closing)); });
}

/// In a host process: ends it with status 1 should it still run long after the exit's bound.
void guardAgainstHanging() {
    std::thread([] {
        std::this_thread::sleep_for(3 * ClosingSessions::closingTime);
        std::fputs("hung\n", stderr);
        std::_Exit(1);
    }).detach();
}

/// In a host process: forks a child that exits at once, with status 0; prints "the child ended at
/// once" when it has ended so within atOnce. A child still running after the exit's bound is killed.
void forkAChildThatExits() {
    const pid_t child = fork();
    if (child == 0) std::exit(0);
    const auto forked = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - forked > ClosingSessions::closingTime * 2) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (std::chrono::steady_clock::now() - forked < atOnce && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::fputs("the child ended at once\n", stderr);
    }
}

TEST(ClosingSessionsTest, TheProcessExitClosesEverySessionNotClosedYetAndWaitsUntilItHasClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no exit handler yet
    EXPECT_EXIT(
        {
            auto parts = std::make_shared<OpenParts>();
            auto open = parts->open();
            const auto session = ClosingSessions::add(parts, [&open] {
                std::thread([open = std::move(open)]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    std::fputs("closed\n", stderr);
                    open.reset();
                }).detach();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "closed");
}

TEST(ClosingSessionsTest, AClientMadeWhileTheExitWaitsIsClosedByTheSameBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            guardAgainstHanging();
            const auto queue = DispatchQueue::create("transport");
            auto parts = std::make_shared<OpenParts>();
            const auto session = ClosingSessions::add(parts, [queue, open = parts->open()]() mutable {
                // The exit waits for this part: another thread makes a client before it closes.
                std::thread([queue, open = std::move(open)]() mutable {
                    noteSessionClosedOn(queue);
                    open.reset();
                }).detach();
            });
            markStart();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "closed");
    EXPECT_LT(sinceMark().count(), atOnce.count());
}

TEST(ClosingSessionsTest, AnExitFromTheQueueWhereASessionClosesDoesNotWaitForItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto queue = DispatchQueue::create("transport");
            noteSessionClosedOn(queue);
            queue->async([] {
                markStart();
                std::exit(0);
            });
            std::promise<void> never;
            never.get_future().wait();
        },
        ::testing::ExitedWithCode(0), "closed");
    EXPECT_LT(sinceMark().count(), atOnce.count());
}

TEST(ClosingSessionsTest, AForkedChildNeitherClosesNorWaitsForTheSessionsOfItsParent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Closed on a thread of its own, which prints "closed" in whichever process closes it.
            noteSession([](std::function<void()> closing) { std::thread(std::move(closing)).detach(); });
            forkAChildThatExits();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^the child ended at once\nclosed\n$");
}

struct QuittingHost : QuorvaneDelegate {
    std::function<void()> onReport;
    void quorvaneDidConnect() override { onReport(); }
    void quorvaneDidDisconnect(bool) override { onReport(); }
};

/// The host's client; a host that exits holding it releases it as its globals are destroyed.
std::shared_ptr<QuorvaneClient> hostClient;
/// The open parts of the host's client.
std::shared_ptr<const OpenParts> hostParts;

class HostExitTest : public testing::ClientTest {
protected:
    struct Case {
        const char* name;
        bool inReport;  // the host quits inside the report, else after it
        bool on;        // the report is quorvaneDidConnect, else quorvaneDidDisconnect as the session ends
        bool releases;  // it lets go of its client before it exits, else exits with it in a global
        bool ownQueue;  // its own dispatch queue, else the main queue
        bool stuck;     // a part of the session never closes
        Seconds bound;  // from the release (or the exit, without one) to the process's end
    };

    /// Runs a session to its connect or disconnect report and quits as `quit` says; never returns.
    /// The network is gone by then: the session's log upload, which begins with the disconnect
    /// report, is never answered, and nothing reaches the service, which runs in this process, as
    /// the process ends. As the process ends, after the library's exit handler, it prints "all
    /// closed" when no part of the session is open any more.
    [[noreturn]] void hostQuits(const Case& quit) {
        std::atexit([] {
            if (hostParts->allClosed()) std::fputs("all closed\n", stderr);
        });
        auto [end, peer] = testing::FakeTransport::pair();
        testing::FakeTransportFactory transports;
        transports.add(end);
        auto host = std::make_shared<QuittingHost>();
        const auto queue = quit.ownQueue ? DispatchQueue::create("host") : nullptr;
        hostClient = makeClient(transports, host, queue);
        hostClient->initiateSupportSession().wait();
        hostParts = end->record().configuration->openParts;
        network_->report(testing::FakeReachabilitySource::offline);
        network_->drain();
        std::promise<void> reported;
        host->onReport = [&] {
            if (!quit.inReport) return reported.set_value();
            markStart();
            if (quit.releases) hostClient.reset();
            std::exit(0);
        };
        end->raise([on = quit.on](TransportLayerDelegate& delegate) {
            if (on) return delegate.transportLayerEstablishedConnection();
            delegate.transportLayerDidDisconnect(true);
        });
        reported.get_future().wait();
        const auto neverClosed = quit.stuck ? end->record().configuration->openParts->open() : nullptr;
        markStart();
        hostClient.reset();
        std::exit(0);
    }

    /// Holds its client in a global, with a session on, and forks while a report is under way:
    /// the child has not the thread that runs it. The child exits at once; then the host.
    [[noreturn]] void hostForks() {
        auto [end, peer] = testing::FakeTransport::pair();
        testing::FakeTransportFactory transports;
        transports.add(end);
        auto host = std::make_shared<QuittingHost>();
        hostClient = makeClient(transports, host);
        hostClient->initiateSupportSession().wait();
        std::promise<void> reporting;
        std::promise<void> forked;
        host->onReport = [&] {
            reporting.set_value();
            forked.get_future().wait();
        };
        end->raise([](TransportLayerDelegate& delegate) { delegate.transportLayerEstablishedConnection(); });
        reporting.get_future().wait();
        forkAChildThatExits();
        forked.set_value();
        std::exit(0);
    }
};

TEST_F(HostExitTest, AnExitClosesEverySessionAndWaitsForNoReportAndAtMostForTheBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(QUORVANE_TEST_ADDRESS_SANITIZER)
    // The host processes end with work under way on purpose (a report that never returns, an
    // upload never answered): what that holds is no leak.
    ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
#endif
    const std::vector<Case> cases{
        {"released in the report", true, false, true, false, false, atOnce},
        {"exiting in the report, the client in a global", true, false, false, false, false, atOnce},
        {"released in the report, the session on", true, true, true, false, false, atOnce},
        {"exiting in the report, the session on, the client in a global", true, true, false, false, false, atOnce},
        {"released after the report, on its own queue, with a part never closed", false, false, true, true, true,
         ClosingSessions::closingTime + atOnce},
    };
    for (const auto& quit : cases) {
        SCOPED_TRACE(quit.name);
        EXPECT_EXIT(hostQuits(quit), ::testing::ExitedWithCode(0), quit.stuck ? "" : "all closed");
        EXPECT_LT(sinceMark().count(), quit.bound.count());
    }
}

TEST_F(HostExitTest, AForkedChildLeavesTheClientOfItsParentAsItIs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(QUORVANE_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer waits for ever to join, in the child, the REST client's thread of the parent";
#elif defined(QUORVANE_TEST_ADDRESS_SANITIZER)
    ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
#endif
    EXPECT_EXIT(hostForks(), ::testing::ExitedWithCode(0), "the child ended at once");
}

}  // namespace
}  // namespace quorvane
