#include "Text.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "UnicodeTables.hpp"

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

static_assert(std::ranges::is_sorted(defaultIgnorable, {}, &CodePointRange::first));
static_assert(std::ranges::is_sorted(majorClasses, {}, &MajorClassRange::first));
static_assert(std::ranges::is_sorted(hangulTypes, {}, &HangulRange::first));
static_assert(std::ranges::is_sorted(scripts, {}, &ScriptRange::first));

/// The range of `table` (disjoint ranges in increasing order) that holds `value`; none when no
/// range does.
template <typename Range, std::size_t size>
const Range* rangeHolding(const Range (&table)[size], std::uint32_t value) {
    const auto after = std::ranges::upper_bound(table, value, {}, &Range::first);
    return after != std::begin(table) && value <= std::prev(after)->last ? std::prev(after) : nullptr;
}

/// The control characters (C0, DEL, C1) and the line and paragraph separators, which break the line.
bool isControl(std::uint32_t value) {
    return value < 0x20 || (value >= 0x7F && value < 0xA0) || value == 0x2028 || value == 0x2029;
}

/// The characters that show nothing or only a blank wherever they stand: the format, private-use
/// and unassigned code points and noncharacters (major class C), those Unicode marks
/// default-ignorable (among them the bidirectional controls, which reorder what is shown after
/// them, and the Hangul fillers, which show an empty cell) and the Braille blank, which shows one
/// too.
bool isInvisibleAnywhere(std::uint32_t value, const MajorClassRange* majorClass) {
    return (majorClass != nullptr && majorClass->majorClass == MajorClass::other) ||
           rangeHolding(defaultIgnorable, value) != nullptr || value == 0x2800;
}

/// The columns the C library gives `value` in a UTF-8 locale, whatever the process's own locale:
/// 0 for a character of no width, -1 for one it does not know (every one when it has no UTF-8
/// locale).
int columns(std::uint32_t value) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return -1;
    const locale_t previous = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(value));
    uselocale(previous);
    return width;
}

/// The number of `value`'s script (see `scripts`); none for an unassigned code point between
/// ranges of two scripts.
std::optional<std::uint8_t> scriptOf(std::uint32_t value) {
    const auto* range = rangeHolding(scripts, value);
    return range != nullptr ? std::optional(range->script) : std::nullopt;
}

/// True when `mark` may join `base`: when it is of no script of its own (Common or Inherited) or of
/// the base's. A mark of another script (a Khitan filler after a Latin letter) has nothing a
/// terminal draws it with, so it may draw it as nothing.
bool fitsScriptOf(std::uint32_t mark, std::uint32_t base) {
    const auto own = scriptOf(mark);
    return own == commonScript || own == inheritedScript || (own && own == scriptOf(base));
}

/// Unicode numbers the Hangul syllables by leading consonant, vowel and final, each leading
/// consonant and vowel with 28 forms: none (an LV syllable), then the 27 finals (LVT).
constexpr std::uint32_t syllableForms = 28;

/// True when the character at `at`, `value`, is a combining character that joins `before` (the
/// piece just before it): a mark after a piece that shows, of the script of its base or of none, or
/// a conjoining Hangul vowel or final after what it makes one syllable with.
bool joins(std::string_view text, std::size_t at, const TextPiece& before, std::uint32_t value, bool mark) {
    if (!before.plain || before.space) return false;
    if (mark) return fitsScriptOf(value, before.base);
    const auto* joining = rangeHolding(hangulTypes, value);
    if (joining == nullptr || (joining->type != HangulType::vowel && joining->type != HangulType::trailing)) {
        return false;
    }
    const auto previous = characterAt(text, at - before.length)->value;  // plain: well-formed
    const auto* joined = rangeHolding(hangulTypes, previous);
    if (joined == nullptr) return false;
    const bool vowel = joining->type == HangulType::vowel;
    switch (joined->type) {
        case HangulType::leading: return vowel;
        case HangulType::vowel: return true;
        case HangulType::trailing: return !vowel;
        case HangulType::syllable: return !vowel || (previous - joined->first) % syllableForms == 0;
    }
    return false;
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

TextPiece pieceAt(std::string_view text, std::size_t at, const TextPiece& before) {
    const auto character = characterAt(text, at);
    if (!character) return {1, false, false, false};
    const auto value = character->value;
    if (isControl(value)) return {character->length, false, false, false, value};
    if (value < 0x80) return {1, true, value == ' ', false, value};
    const auto* majorClass = rangeHolding(majorClasses, value);
    const bool mark = majorClass != nullptr && majorClass->majorClass == MajorClass::mark;
    const int width = columns(value);
    const bool invisible = isInvisibleAnywhere(value, majorClass) || width < 0 ||
                           (width == 0 && !joins(text, at, before, value, mark));
    return {character->length, !invisible, isSpace(value), invisible, mark ? before.base : value};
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

/// A run of blanks: where it ends, how many pieces it has, and its last piece.
struct BlankRun {
    std::size_t end;
    std::size_t pieces;
    TextPiece last;
};

/// The run of blanks that starts at `at`, a space character after `before`: the space characters
/// and invisible characters that follow, up to the last space character among them. Both count, so
/// that no mix of them shows a longer run than one of spaces alone.
BlankRun blankRunAt(std::string_view text, std::size_t at, TextPiece before) {
    BlankRun run{at, 0, before};
    std::size_t pieces = 0;
    for (std::size_t end = at; end < text.size();) {
        before = pieceAt(text, end, before);
        if (!before.space && !before.invisible) break;
        end += before.length;
        ++pieces;
        if (before.space) run = {end, pieces, before};
    }
    return run;
}

}  // namespace

std::string printable(std::string_view text, Backslashes backslashes) {
    std::string shown;
    shown.reserve(text.size());
    TextPiece before;
    for (std::size_t at = 0; at < text.size();) {
        const auto piece = pieceAt(text, at, before);
        if (piece.space) {
            const auto run = blankRunAt(text, at, before);
            if (run.pieces > longestBlankRun) {
                shown += "\\[" + std::to_string(run.pieces) + " spaces]";
                at = run.end;
                before = run.last;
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
        before = piece;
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
