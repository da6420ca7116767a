/*
 * Runs delayed and repeating tasks on dispatch queues through one process-wide, replaceable clock.
 * Clock::schedule() and scheduleDetached() wrap a task in a TimerState and give it to the clock's
 * add(). When a deadline passes, RealClock's background thread calls post(), while
 * VirtualClock::advance() calls runIfActive() itself; either way the task runs under the state's
 * mutex unless cancelled. RealClock reads the real system, steady and boot clocks, and
 * VirtualClock keeps times that only move when told to. ScopedVirtualClock installs a VirtualClock
 * as current and puts the previous clock back when destroyed.
 */
#include "async/Clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include <time.h>

namespace quorvane {

// --- Timer and its state --------------------------------------------------------------------

void TimerState::post() {
    // The exchange merges repeated fires: while a run is still queued, later deadlines add
    // nothing, so a repeating timer that falls behind runs once instead of piling up runs.
    if (posted_.exchange(true)) return;
    // The lambda owns a shared_ptr to the state, so the state outlives its Timer until the queued
    // run ends.
    queue->async([self = shared_from_this()] {
        // The flag is cleared before the run, so a deadline that passes during the task can queue
        // the next run.
        self->posted_ = false;
        self->runIfActive();
    });
}

void TimerState::runIfActive() {
    std::shared_ptr<const std::function<void()>> task;  // released after the lock
    // Held while the task runs, so cancel() from another thread waits for a running task and no
    // task starts after cancel() has returned.
    std::lock_guard lock(mutex_);
    // Once cancel() has set the flag, the moved-out task_ is never dereferenced, because the flag
    // is tested first.
    if (cancelled_ || !*task_) return;
    task = task_;
    (*task)();
}

void TimerState::cancel() {
    std::shared_ptr<const std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        // Both steps happen under the mutex, so they wait for a task that is running.
        cancelled_ = true;
        released = std::move(task_);
    }
    // `released` (and whatever its task captured) goes here, outside the lock, unless the task is
    // running: then when it returns.
}

bool TimerState::isCancelled() { return cancelled_; }

Timer::Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

// Destroying the Timer cancels it, so keeping the returned unique_ptr is what keeps a scheduled
// task alive. scheduleDetached() returns no handle to cancel.
Timer::~Timer() { cancel(); }

void Timer::cancel() { state_->cancel(); }

// --- Clock ------------------------------------------------------------------------------------

namespace {
std::mutex currentMutex;
std::shared_ptr<Clock>& currentClock() {
    // The clock is never destroyed, so calls made during static destruction still find a clock.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *clock;
}
}  // namespace

std::unique_ptr<Timer> Clock::schedule(DispatchQueuePtr queue, double delay, double interval,
                                       std::function<void()> task) {
    auto state = std::make_shared<TimerState>(std::move(queue), interval, std::move(task));
    add(state, delay);
    return std::make_unique<Timer>(std::move(state));
}

void Clock::scheduleDetached(DispatchQueuePtr queue, double delay, std::function<void()> task) {
    add(std::make_shared<TimerState>(std::move(queue), 0, std::move(task)), delay);
}

// The clock is returned as a shared_ptr copy, so the caller keeps it alive even if setCurrent()
// replaces it.
std::shared_ptr<Clock> Clock::current() {
    std::lock_guard lock(currentMutex);
    return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(currentMutex);
    currentClock() = std::move(clock);
}

// --- RealClock ----------------------------------------------------------------------------------

struct RealClock::Impl {
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t minimumSweep = 1024;

    std::mutex mutex;
    std::condition_variable wake;
    // Ordered by deadline, then by insertion.
    std::multimap<TimePoint, std::shared_ptr<TimerState>> due;
    // Cancelled timers otherwise stay in the map until their deadline. For example, a sweep at
    // 1024 entries that leaves 800 moves the next sweep to 1600, and one that leaves 300 keeps it
    // at 1024.
    std::size_t sweepAt = minimumSweep;  // due.size() at which cancelled timers are swept out
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                wake.wait(lock);
                continue;
            }
            auto first = due.begin();
            if (const TimePoint next = first->first; std::chrono::steady_clock::now() < next) {
                // A copy: while this waits, add() may sweep the entry out.
                wake.wait_until(lock, next);
                continue;
            }
            auto deadline = first->first;
            auto state = std::move(first->second);
            due.erase(first);
            // Cancelled entries are dropped here and never rescheduled.
            if (state->isCancelled()) continue;
            if (state->interval > 0) {
                // The next deadline is counted from the old deadline, not from now, so the period
                // does not drift. For example, a deadline of 10.0 with interval 0.5 is next due at
                // 10.5 even if it was handled at 10.2.
                due.emplace(deadline + toDuration(state->interval), state);
            }
            // This only queues the task; it runs on its own queue, not on this thread.
            state->post();
        }
    }

    // Negative delays and intervals become zero, so such a task is due at once.
    static std::chrono::steady_clock::duration toDuration(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, seconds)));
    }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {
    // The raw pointer stays valid because the destructor joins the thread before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RealClock::~RealClock() {
    {
        std::lock_guard lock(impl_->mutex);
        // The flag is set under the mutex, so run() cannot miss it between its check and its wait.
        // Timers still pending are simply dropped.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
}

double RealClock::now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double RealClock::monotonic() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double RealClock::sinceBoot() const {
    timespec reading{};
    clock_gettime(CLOCK_BOOTTIME, &reading);
    return static_cast<double>(reading.tv_sec) + static_cast<double>(reading.tv_nsec) * 1e-9;
}

void RealClock::add(std::shared_ptr<TimerState> state, double delay) {
    {
        std::lock_guard lock(impl_->mutex);
        auto& due = impl_->due;
        due.emplace(std::chrono::steady_clock::now() + Impl::toDuration(delay), std::move(state));
        if (due.size() >= impl_->sweepAt) {
            std::erase_if(due, [](const auto& entry) { return entry.second->isCancelled(); });
            impl_->sweepAt = std::max(Impl::minimumSweep, 2 * due.size());
        }
    }
    // Waking the thread makes it see a new entry that is due earlier than the one it is waiting
    // for.
    impl_->wake.notify_all();
}

std::size_t RealClock::heldCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->due.size();
}

// --- VirtualClock -------------------------------------------------------------------------------

struct VirtualClock::Impl {
    mutable std::mutex mutex;
    double monotonic = 0;
    double wall = 0;
    double slept = 0;  // by the machine: the time since boot is monotonic + slept
    std::multimap<double, std::shared_ptr<TimerState>> due;
};

VirtualClock::VirtualClock(double wallStart) : impl_(std::make_unique<Impl>()) { impl_->wall = wallStart; }

VirtualClock::~VirtualClock() = default;

double VirtualClock::now() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->wall;
}

double VirtualClock::monotonic() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->monotonic;
}

double VirtualClock::sinceBoot() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->monotonic + impl_->slept;
}

void VirtualClock::add(std::shared_ptr<TimerState> state, double delay) {
    std::lock_guard lock(impl_->mutex);
    // Deadlines are in this clock's own monotonic seconds, and nothing runs until advance() is
    // called.
    impl_->due.emplace(impl_->monotonic + std::max(0.0, delay), std::move(state));
}

void VirtualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(impl_->mutex);
        // The target is fixed up front, so tasks that are added during this call and fall due by
        // the target also run in it.
        target = impl_->monotonic + std::max(0.0, seconds);
    }
    for (;;) {
        std::shared_ptr<TimerState> state;
        {
            std::lock_guard lock(impl_->mutex);
            auto first = impl_->due.begin();
            if (first == impl_->due.end() || first->first > target) break;
            // A task that fell due during a stall runs late, at the time reached.
            const double deadline = first->first;
            // After a stall the deadline can be behind the current time, and then the time is not
            // moved back.
            if (deadline > impl_->monotonic) {
                impl_->wall += deadline - impl_->monotonic;
                impl_->monotonic = deadline;
            }
            state = std::move(first->second);
            impl_->due.erase(first);
            // For example, with monotonic time 10, deadline 4 and interval 3, the next deadline
            // goes 7, 10, 13 and lands on 13.
            if (state->interval > 0 && !state->isCancelled()) {
                // On the grid of its deadlines; those already passed are covered by this run.
                double next = deadline + state->interval;
                while (next <= impl_->monotonic) next += state->interval;
                impl_->due.emplace(next, state);
            }
        }
        // The task runs inline when already on its queue, so sync() cannot block on the queue it
        // is running on. Otherwise sync() makes advance() return only after the task has finished.
        // The mutex is not held here, so tasks may schedule more timers.
        if (state->queue->isCurrent()) {
            state->runIfActive();
        } else {
            state->queue->sync([&] { state->runIfActive(); });
        }
    }
    std::lock_guard lock(impl_->mutex);
    // Wall time moves by the same amount as monotonic time.
    impl_->wall += target - impl_->monotonic;
    impl_->monotonic = target;
}

void VirtualClock::stall(double seconds) {
    std::lock_guard lock(impl_->mutex);
    // A stall moves time on without running anything, so due tasks run late at the next advance().
    impl_->monotonic += std::max(0.0, seconds);
    impl_->wall += std::max(0.0, seconds);
}

void VirtualClock::sleepMachine(double seconds) {
    std::lock_guard lock(impl_->mutex);
    // Time asleep moves wall time and time since boot, but not monotonic time.
    impl_->slept += std::max(0.0, seconds);
    impl_->wall += std::max(0.0, seconds);
}

void VirtualClock::stepWallClock(double seconds) {
    std::lock_guard lock(impl_->mutex);
    // The wall clock may step backwards, and only wall time changes.
    impl_->wall += seconds;
}

// Cancelled entries stay in the map until advance() reaches them, so they are left out of the
// count.
std::size_t VirtualClock::pendingCount() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t count = 0;
    for (auto& [deadline, state] : impl_->due) {
        if (!state->isCancelled()) ++count;
    }
    return count;
}

ScopedVirtualClock::ScopedVirtualClock(double wallStart)
    : previous_(Clock::current()), clock_(std::make_shared<VirtualClock>(wallStart)) {
    Clock::setCurrent(clock_);
}

// This restores the clock that was current at construction, even if setCurrent() was called in
// between.
ScopedVirtualClock::~ScopedVirtualClock() { Clock::setCurrent(previous_); }

}  // namespace quorvane
