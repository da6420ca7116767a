#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvane {

/// A percentage in the shortest decimal form that reads back as the same float, with at least one
/// digit after the point: 25.0, 33.333336, 100.0.
std::string formatPercent(float percent);

/// `text` (one that the library did not write: the peer's, the host's) as a log line quotes it:
/// shortened when it has more than 200 bytes, to its first 200 (cut where a character starts)
/// followed by "... (N bytes)", N its whole length; then every control character (C0, DEL, C1),
/// every direction control (U+200E, U+200F, U+061C, U+202A-U+202E, U+2066-U+2069), every invisible
/// or separator character (U+200B-U+200D, U+2060, U+FEFF, U+2028, U+2029) and every byte that is
/// not part of well-formed UTF-8 written as an escape ("\0", "\t", "\n", "\r", else "\xHH" for
/// each of its bytes), and a backslash as "\\"; everything else is kept. A host's console logger
/// prints it as it is: it is escaped once, here.
std::string loggedText(std::string_view text);

/// The whole text of `error`: the message of an error response with every byte of it (a NUL
/// too), else its description.
std::string errorText(const std::exception_ptr& error);

}  // namespace quorvane
