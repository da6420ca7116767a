#include "client/ClosingSessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "util/OpenSsl.hpp"

namespace quorvane {

namespace {

struct Owners {
    std::mutex mutex;
    std::vector<std::weak_ptr<const void>> owners;

    bool allGone() {
        std::lock_guard lock(mutex);
        std::erase_if(owners, [](const auto& owner) { return owner.expired(); });
        return owners.empty();
    }
};

/// Never destroyed: it is read by the exit handler.
Owners& owners() {
    static auto* owners = new Owners;
    return *owners;
}

}  // namespace

void ClosingSessions::add(std::weak_ptr<const void> owner) {
    // Registered once OpenSSL is initialised, after its own exit handler if it has one: so it runs
    // before that one.
    static const bool registered = (initializeOpenSsl(), std::atexit(waitAtExit) == 0);
    (void)registered;
    auto& all = owners();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.owners, [](const auto& gone) { return gone.expired(); });
    all.owners.push_back(std::move(owner));
}

void ClosingSessions::waitAtExit() {
    const auto deadline = std::chrono::steady_clock::now() + exitWait;
    while (!owners().allGone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quorvane
