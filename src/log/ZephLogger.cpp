/*
 * Keeps a byte-bounded, serial-numbered store of log entries, prints ordinary lines to the host's
 * console logger and uploads the store. The level methods funnel into log or storeSpecial, which
 * stamp an entry through mkLogEntry and hand it to append; append evicts the oldest entries until
 * the new one fits. sendToServer snapshots the store as a serial range recorded in uploads_.
 * answered later either removes the delivered range or counts what was lost as dropped. The store,
 * its byte total, the uploads and both drop counters are shared state under mutex_, while printing
 * happens outside it, through console_.
 */
#include "log/ZephLogger.hpp"

#include <algorithm>
#include <cmath>

#include "async/Clock.hpp"
#include "log/LogPoster.hpp"

namespace quorvane {

namespace {
// Written into an entry's session id or PIN while either is unset.
constexpr const char* notSet = "not set";
// Beside an entry's slot in the store: the allocator's header of the slot (the store is a deque,
// whose blocks hold one entry each at this size) and the store's pointer to the block.
constexpr std::size_t slotOverhead = 16 + sizeof(void*);
}

ZephLogger::ZephLogger(std::shared_ptr<Logger> logger, LogLevel level, bool retainLogs, std::size_t storeCapacity)
    : logger_(std::move(logger)), level_(level), retainLogs_(retainLogs), storeCapacity_(storeCapacity) {}

std::shared_ptr<Logger> ZephLogger::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

void ZephLogger::setLogger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

// The gate closes before the logger is cleared, so a log call that already copied the old logger
// still has to pass console_.
void ZephLogger::closeConsole() {
    console_.close();
    setLogger(nullptr);
}

void ZephLogger::setRole(WebRtcClientRole role) {
    std::lock_guard lock(mutex_);
    role_ = role;
}

void ZephLogger::setSessionId(std::string sessionId) {
    std::lock_guard lock(mutex_);
    sessionId_ = std::move(sessionId);
}

void ZephLogger::setPin(std::string pin) {
    std::lock_guard lock(mutex_);
    pin_ = std::move(pin);
}

std::vector<LogEntry> ZephLogger::getLogStore() const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> entries;
    entries.reserve(logStore_.size());
    for (const auto& stored : logStore_) entries.push_back(stored.entry);
    return entries;
}

void ZephLogger::clearLogStore() {
    std::lock_guard lock(mutex_);
    logStore_.clear();
    storeBytes_ = 0;
    // Marking every drop as told makes dropped_ - droppedTold_ zero, so the next upload carries no
    // notice.
    droppedTold_ = dropped_;
    // What the uploads under way carry is forgotten too: their failure drops nothing.
    for (auto& upload : uploads_) upload.begin = upload.end;
}

void ZephLogger::trace(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                       const std::string& message, std::optional<LogData> data) {
    log(LogLevel::TRACE, &Logger::trace, store, pkg, klass, method, message, std::move(data));
}

void ZephLogger::debug(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                       const std::string& message, std::optional<LogData> data) {
    log(LogLevel::DEBUG, &Logger::debug, store, pkg, klass, method, message, std::move(data));
}

void ZephLogger::info(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                      const std::string& message, std::optional<LogData> data) {
    log(LogLevel::INFO, &Logger::info, store, pkg, klass, method, message, std::move(data));
}

void ZephLogger::warn(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                      const std::string& message, std::optional<LogData> data) {
    log(LogLevel::WARN, &Logger::warn, store, pkg, klass, method, message, std::move(data));
}

void ZephLogger::error(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                       const std::string& message, std::optional<LogData> data) {
    log(LogLevel::ERROR, &Logger::error, store, pkg, klass, method, message, std::move(data));
}

void ZephLogger::sensitive(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                           const std::string& message, std::optional<LogData> data) {
    // setData runs inside storeSpecial before it returns, so these lambdas can capture the
    // arguments by reference and move from them.
    storeSpecial(store, LogType::SENSITIVE, LogLevel::INFO, pkg, klass, method, message,
                 [&](LogEntry& entry) { entry.data = std::move(data); });
}

void ZephLogger::metric(bool store, const std::string& pkg, const std::string& klass, const std::string& method,
                        const std::string& message, const std::string& name, nlohmann::json value) {
    storeSpecial(store, LogType::METRIC, LogLevel::DEBUG, pkg, klass, method, message,
                 [&](LogEntry& entry) { entry.setLogMetric(name, std::move(value)); });
}

void ZephLogger::dataChannelMessage(bool store, const std::string& pkg, const std::string& klass,
                                    const std::string& method, const std::string& message,
                                    const std::string& messageId, std::int64_t messageLength) {
    storeSpecial(store, LogType::DATACHANNELMESSAGEINFO, LogLevel::INFO, pkg, klass, method, message,
                 [&](LogEntry& entry) { entry.setLogDataChannelMessageInfo(messageId, messageLength); });
}

void ZephLogger::log(LogLevel level, Print print, bool store, const std::string& pkg, const std::string& klass,
                     const std::string& method, const std::string& message, std::optional<LogData> data) {
    std::shared_ptr<Logger> console;
    {
        std::lock_guard lock(mutex_);
        console = logger_;
        // Lower importance than the threshold only skips storing; the line is still printed below.
        if (importance(level) >= importance(level_) && (retainLogs_ || store)) {
            auto entry = mkLogEntry(LogType::LOG, level, pkg, klass, method, message);
            // Copied rather than moved, because the console print below still needs the data.
            entry.data = data;
            append(std::move(entry));
        }
    }
    // Outside the lock: a slow console logger holds nobody back, and one that logs again through
    // this logger does not deadlock.
    if (console) console_.run([&] { ((*console).*print)(message, Logger::DataList{std::move(data)}); });
}

void ZephLogger::storeSpecial(bool store, LogType type, LogLevel level, const std::string& pkg,
                              const std::string& klass, const std::string& method, const std::string& message,
                              const std::function<void(LogEntry&)>& setData) {
    if (!retainLogs_ && !store) return;
    std::lock_guard lock(mutex_);
    auto entry = mkLogEntry(type, level, pkg, klass, method, message);
    setData(entry);
    append(std::move(entry));
}

LogEntry ZephLogger::mkLogEntry(LogType type, LogLevel level, const std::string& pkg, const std::string& klass,
                                const std::string& method, const std::string& message) const {
    // Milliseconds since 1970, truncated toward zero.
    auto timeStamp = static_cast<std::int64_t>(std::trunc(Clock::current()->now() * 1000.0));
    return LogEntry{role_,        SDKType::SWIFT, sessionId_.value_or(notSet), pin_.value_or(notSet),
                    timeStamp,    type,           level,                       pkg,
                    klass,        method,         message,                     std::nullopt};
}

void ZephLogger::append(LogEntry entry) {
    // The entry's slot and the entry's own heap blocks, which the move below keeps as they are.
    const auto bytes = sizeof(Stored) + slotOverhead + entry.heapBytes();
    // Example: with capacity 1000, an entry of 1200 bytes is counted as dropped and the store is
    // left untouched.
    if (bytes > storeCapacity_) {  // it could only empty the store, and still not fit
        ++dropped_;
        return;
    }
    // Example: 900 bytes stored, capacity 1000, new entry 300: the oldest entries go until at most
    // 700 remain. Because bytes fits once storeBytes_ is 0, front() is never read on an empty
    // store.
    while (storeBytes_ + bytes > storeCapacity_) {
        // An entry that an upload under way carries is not counted yet; answered counts it only if
        // that upload fails.
        if (!carried(logStore_.front().serial)) ++dropped_;
        popOldest();
    }
    logStore_.push_back(Stored{nextSerial_++, bytes, std::move(entry)});
    storeBytes_ += bytes;
}

void ZephLogger::popOldest() {
    // Subtracts the size recorded when the entry was stored, keeping storeBytes_ equal to the sum
    // of the bytes fields; the store must not be empty.
    storeBytes_ -= logStore_.front().bytes;
    logStore_.pop_front();
}

bool ZephLogger::carried(std::uint64_t serial) const {
    return std::any_of(uploads_.begin(), uploads_.end(),
                       [serial](const Upload& upload) { return upload.begin <= serial && serial < upload.end; });
}

Guarantee<void> ZephLogger::sendToServer(std::shared_ptr<LogPoster> poster) {
    std::string sessionId;
    WebRtcClientRole role;
    std::vector<LogEntry> copy;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // No upload is recorded on this path, so nothing is held back and no answer is awaited.
        if (!sessionId_ || !role_ || !poster) return Guarantee<void>::value();
        sessionId = *sessionId_;
        role = *role_;
        // Example: dropped_ 5, droppedTold_ 2: the notice reports 3. The notice is built fresh,
        // gets no serial and never enters the store.
        if (const auto dropped = dropped_ - droppedTold_; dropped > 0) {
            auto notice = mkLogEntry(LogType::LOG, LogLevel::WARN, "Quorvane", "ZephLogger", "sendToServer",
                                     "Dropped " + std::to_string(dropped) +
                                         " log entries to keep the log store within " +
                                         std::to_string(storeCapacity_) + " bytes");
            notice.data = LogData{{"droppedEntries", dropped}};
            copy.push_back(std::move(notice));
        }
        copy.reserve(copy.size() + logStore_.size());
        for (const auto& stored : logStore_) copy.push_back(stored.entry);
        id = nextUpload_++;
        // The range runs from the first stored serial up to nextSerial_; an empty store gives an
        // empty range.
        const auto first = logStore_.empty() ? nextSerial_ : logStore_.front().serial;
        // dropped_ is recorded now, so a later success marks as told only the drops this notice
        // could report.
        uploads_.push_back(Upload{id, first, nextSerial_, dropped_});
    }

    auto entries = nlohmann::json::array();
    auto metrics = nlohmann::json::array();
    for (const auto& entry : copy) {
        (entry.type == LogType::METRIC ? metrics : entries).push_back(entry.getMetaData());
    }
    nlohmann::json body{{"entries", std::move(entries)}, {"metrics", std::move(metrics)}};

    // Only what was posted leaves the store, and only once the service has it.
    auto answer = Guarantee<void>::pending();
    auto post = poster->postLogs(std::move(body), std::move(sessionId), role);
    (void)post.ensure([weak = weak_from_this(), post, id, answered = answer.resolver] {
        // The logger is held weakly: if it is gone the bookkeeping is skipped, but the returned
        // guarantee is still fulfilled.
        if (auto self = weak.lock()) self->answered(id, post.isFulfilled());
        answered.fulfill();
    });
    return answer.guarantee;
}

void ZephLogger::answered(std::uint64_t id, bool delivered) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(uploads_.begin(), uploads_.end(), [id](const Upload& u) { return u.id == id; });
    // Each upload is answered once, so id is still listed. It is removed before the walk below so
    // that it never covers its own entries.
    const auto upload = *found;
    uploads_.erase(found);
    if (delivered) {
        // max keeps the told count from falling when an older upload answers after a newer one.
        droppedTold_ = std::max(droppedTold_, upload.dropped);
        while (!logStore_.empty() && logStore_.front().serial < upload.end) popOldest();
        // The others under way no longer carry what this one delivered.
        for (auto& other : uploads_) {
            if (other.id < id) {
                // Example: this upload [10, 20): an older [5, 15) becomes [5, 10), and an older
                // [12, 18) becomes the empty [12, 12).
                other.end = std::max(other.begin, std::min(other.end, upload.begin));
            } else {
                // Example: a newer [15, 25) becomes [20, 25). begin never passes end, so a fully
                // covered range ends up empty.
                other.begin = std::min(other.end, std::max(other.begin, upload.end));
            }
        }
        return;
    }
    // What it carried and the store let go of is lost, but for what the others under way carry
    // (they lie in order of their ranges).
    const auto first = logStore_.empty() ? nextSerial_ : logStore_.front().serial;
    // Only serials below the store's first entry are lost; those still stored stay for the next
    // upload. Example: upload [10, 20), store front 16: the candidates are 10 to 15.
    const auto lostEnd = std::min(upload.end, first);
    auto at = upload.begin;
    // The walk moves at past each other upload's range and counts only the gaps between them.
    // Example: another upload [12, 14) counts 10 and 11, at jumps to 14, and 14 and 15 are counted
    // after the loop, 4 in all.
    for (const auto& other : uploads_) {
        if (at >= lostEnd) break;
        if (other.end <= at || other.begin >= other.end) continue;
        if (other.begin > at) dropped_ += std::min(other.begin, lostEnd) - at;
        at = std::max(at, other.end);
    }
    if (at < lostEnd) dropped_ += lostEnd - at;
}

}  // namespace quorvane
