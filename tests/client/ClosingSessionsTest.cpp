// A process that ends right after releasing a client waits for what still closes in the background.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "client/ClosingSessions.hpp"

namespace quorvane {
namespace {

TEST(ClosingSessionsTest, TheProcessExitWaitsUntilEverySessionNotedHasClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no exit handler yet
    EXPECT_EXIT(
        {
            auto owner = std::make_shared<int>(0);
            ClosingSessions::add(owner);
            std::thread([owner = std::move(owner)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::fputs("closed\n", stderr);
                owner.reset();
            }).detach();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "closed");
}

}  // namespace
}  // namespace quorvane
