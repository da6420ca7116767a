#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "SessionEvents.hpp"
#include "quorvane/Logger.hpp"

namespace quorvane::session {

/// The host's console logger: prints the library's error lines to `out` (standard error), and
/// every other line too when verbose, made printable. It also notes in `events` two lines that are
/// all a host learns of what they say: the one the library writes when the peer's video track
/// arrives (the library hands the host no received video), and the one of an answer to the peer's
/// query it could not send (see PartAnswers).
class HostLogger : public Logger {
public:
    HostLogger(SessionEvents& events, bool verbose, std::FILE* out = stderr)
        : events_(events), verbose_(verbose), out_(out) {}

    void trace(const std::string& message, const DataList& data) override { write("TRACE", verbose_, message, data); }
    void debug(const std::string& message, const DataList& data) override { write("DEBUG", verbose_, message, data); }
    void error(const std::string& message, const DataList& data) override { write("ERROR", true, message, data); }
    void info(const std::string& message, const DataList& data) override { write("INFO", verbose_, message, data); }
    void warn(const std::string& message, const DataList& data) override { write("WARN", verbose_, message, data); }

private:
    void write(const char* level, bool print, const std::string& message, const DataList& data);

    SessionEvents& events_;
    const bool verbose_;
    std::FILE* const out_;
    std::mutex mutex_;
};

}  // namespace quorvane::session
