// The send queue's bound on waiting control frames, with N control frames waiting that must go
// out (no channel opens, as behind a closed gate), so that every further push is over the bound.
// Prints the cost of one push with N = 1,000 and N = 100,000 waiting, and their ratio, for pushes
// of frames that must go out (nothing can be dropped) and of droppable ones (each push drops the
// oldest, which waits behind the N). A push should cost about the same however many wait. The
// cost is the process's CPU time, so that a busy machine's other work does not count.
// Flags: --pushes=N pushes measured per run (default 500).

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/SendQueue.hpp"

namespace {

using namespace quorvane;

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/// Microseconds per push of `pushes` frames (droppable or not) behind `waiting` that must go out.
double perPush(std::size_t waiting, std::size_t pushes, bool droppable) {
    const auto queue = DispatchQueue::create("WebRtcChunkAdapter");
    const auto sendQueue = std::make_shared<SendQueue>(queue);
    const auto frame = [] { return SendQueue::Frame(8, 1); };
    for (std::size_t i = 0; i < waiting; ++i) sendQueue->enqueueControl(frame, false);
    queue->sync([] {});
    const double start = cpuSeconds();
    for (std::size_t i = 0; i < pushes; ++i) sendQueue->enqueueControl(frame, droppable);
    queue->sync([] {});
    const double seconds = cpuSeconds() - start;
    sendQueue->shutDown();
    queue->sync([] {});
    return seconds * 1e6 / double(pushes);
}

/// The median of nine runs, against the noise of a busy machine.
double medianPerPush(std::size_t waiting, std::size_t pushes, bool droppable) {
    std::vector<double> runs;
    for (int run = 0; run < 9; ++run) runs.push_back(perPush(waiting, pushes, droppable));
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t pushes = 500;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pushes=", 9) == 0) {
            pushes = std::strtoul(argv[i] + 9, nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--pushes=N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("%-24s  %16s  %16s  %8s\n", "pushed frames", "us/push N=1000", "us/push N=100000", "ratio");
    for (const bool droppable : {false, true}) {
        const double small = medianPerPush(1000, pushes, droppable);
        const double large = medianPerPush(100000, pushes, droppable);
        std::printf("%-24s  %16.3f  %16.3f  %8.1f\n", droppable ? "droppable" : "must go out", small, large,
                    large / small);
    }
    return 0;
}
