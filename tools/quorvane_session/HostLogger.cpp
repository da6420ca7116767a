#include "HostLogger.hpp"

#include <cstdio>
#include <string_view>

#include "Text.hpp"

namespace quorvane::session {

namespace {

constexpr std::string_view trackArrived = "peerConnection did add track with codecs: ";
constexpr std::string_view responseNotSent = "Query response not sent: ";

}  // namespace

void HostLogger::write(const char* level, bool print, const std::string& message, const DataList& data) {
    if (message.starts_with(trackArrived)) {
        const std::string codecs = shortened(message.substr(trackArrived.size()));
        events_.update([&](SessionEvents::State& state) {
            ++state.remoteTracks;
            state.trackCodecs = codecs;
        });
    }
    if (message.starts_with(responseNotSent)) {
        const std::string why = shortened(message.substr(responseNotSent.size()));
        events_.update([&](SessionEvents::State& state) {
            ++state.responsesNotSent;
            state.responseFailure = why;
        });
    }
    if (!print) return;
    std::string text = std::string(level) + ": " + message;
    for (const auto& item : data) {
        if (item) text += " " + item->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The library writes what the peer sent escaped already, a backslash as "\\": its backslashes
    // are shown as they are. What else a line holds (WebRTC's own lines, data) is made printable.
    text = printable(text, Backslashes::kept);
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s\n", text.c_str());
}

}  // namespace quorvane::session
