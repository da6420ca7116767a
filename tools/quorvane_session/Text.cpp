#include "Text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "DefaultIgnorable.hpp"

namespace quorvane::session {

namespace {

/// One character of UTF-8: its value and how many bytes it takes.
struct Character {
    std::uint32_t value;
    std::size_t length;
};

/// The character that starts at `at`; none when its bytes are not well-formed UTF-8.
std::optional<Character> characterAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    std::uint32_t value;
    std::uint32_t least;  // the least value a sequence of this length may encode
    if (lead < 0x80) return Character{lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Character{value, length};
}

bool isDefaultIgnorable(std::uint32_t value) {
    static_assert(std::ranges::is_sorted(defaultIgnorable, {}, &CodePointRange::first));
    const auto after = std::ranges::upper_bound(defaultIgnorable, value, {}, &CodePointRange::first);
    return after != std::begin(defaultIgnorable) && value <= std::prev(after)->last;
}

/// The characters that show nothing or only a blank: those Unicode marks default-ignorable (among
/// them the bidirectional controls, which reorder what is shown after them, and the Hangul
/// fillers, which show an empty cell) and the Braille blank, which shows one too.
bool isInvisible(std::uint32_t value) { return isDefaultIgnorable(value) || value == 0x2800; }

/// The control characters (C0, DEL, C1), the line and paragraph separators, which break the line,
/// and the invisible characters.
bool isHidden(std::uint32_t value) {
    return value < 0x20 || (value >= 0x7F && value < 0xA0) || value == 0x2028 || value == 0x2029 ||
           isInvisible(value);
}

bool isSpace(std::uint32_t value) {
    return value == 0x20 || value == 0xA0 || value == 0x1680 || (value >= 0x2000 && value <= 0x200A) ||
           value == 0x202F || value == 0x205F || value == 0x3000;
}

/// The most blanks in a row that printable() shows as they are.
constexpr std::size_t longestBlankRun = 4;

std::string escaped(unsigned char byte) {
    switch (byte) {
        case '\0': return "\\0";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        default: break;
    }
    static const char* digits = "0123456789abcdef";
    return {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
}

}  // namespace

TextPiece pieceAt(std::string_view text, std::size_t at) {
    const auto character = characterAt(text, at);
    if (!character) return {1, false, false, false};
    return {character->length, !isHidden(character->value), isSpace(character->value),
            isInvisible(character->value)};
}

bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto character = characterAt(text, at);
        if (!character) return false;
        at += character->length;
    }
    return true;
}

namespace {

/// A run of blanks: where it ends and how many pieces it has.
struct BlankRun {
    std::size_t end;
    std::size_t pieces;
};

/// The run of blanks that starts at `at`, a space character: the space characters and invisible
/// characters that follow, up to the last space character among them. Both count, so that no mix
/// of them shows a longer run than one of spaces alone.
BlankRun blankRunAt(std::string_view text, std::size_t at) {
    BlankRun run{at, 0};
    std::size_t pieces = 0;
    for (std::size_t end = at; end < text.size();) {
        const auto piece = pieceAt(text, end);
        if (!piece.space && !piece.invisible) break;
        end += piece.length;
        ++pieces;
        if (piece.space) run = {end, pieces};
    }
    return run;
}

}  // namespace

std::string printable(std::string_view text, Backslashes backslashes) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto piece = pieceAt(text, at);
        if (piece.space) {
            const auto run = blankRunAt(text, at);
            if (run.pieces > longestBlankRun) {
                shown += "\\[" + std::to_string(run.pieces) + " spaces]";
                at = run.end;
                continue;
            }
        }
        if (!piece.plain) {
            for (std::size_t k = 0; k < piece.length; ++k) shown += escaped(static_cast<unsigned char>(text[at + k]));
        } else if (text[at] == '\\' && backslashes == Backslashes::escaped) {
            shown += "\\\\";
        } else {
            shown += text.substr(at, piece.length);
        }
        at += piece.length;
    }
    return shown;
}

std::string shortened(const std::string& text, std::size_t most) {
    if (text.size() <= most) return text;
    // Cut where the character the limit falls in starts, when it is one; bytes that are not UTF-8
    // are cut anywhere (a run of continuation bytes is no character to keep whole).
    std::size_t start = most;
    while (start > 0 && most - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t cut = (static_cast<unsigned char>(text[start]) & 0xC0) == 0xC0 ? start : most;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string shown(const std::string& text) { return printable(shortened(text)); }

}  // namespace quorvane::session
