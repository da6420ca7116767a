#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::session {

/// One piece of a text read as UTF-8: a character, or a byte that starts none.
struct TextPiece {
    std::size_t length = 0;
    /// False for a control character (C0, DEL, C1), a line or paragraph separator (U+2028,
    /// U+2029), an invisible character (see below) and a byte that is not part of well-formed UTF-8
    /// (a piece of its own: the bytes after it are read afresh); these act on, hide or disguise
    /// what shows.
    bool plain = false;
    /// True for a space character (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F,
    /// U+3000): plain, but nothing shows of it.
    bool space = false;
    /// True for a character that a terminal may draw as nothing, or as a blank only: a format
    /// character (general category Cf: the zero-width characters, the bidirectional controls...),
    /// a private-use character (Co), a noncharacter or unassigned code point (Cn), one Unicode marks
    /// default-ignorable (the variation selectors, the tags, the Hangul fillers...), the Braille
    /// blank, a character the C library does not know (wcwidth in a UTF-8 locale giving -1: one
    /// assigned after its table was made, which a terminal may draw as nothing even on a base of
    /// its script), and a character of no width in the C library's table (wcwidth giving 0) other
    /// than a combining character that joins the piece before it: a mark (general category M) after
    /// a piece that shows (plain, not a space) when the mark is of no script of its own (Unicode's
    /// Common or Inherited) or of the script of its base, or a conjoining Hangul vowel or final
    /// after what it makes one syllable with (a vowel after a leading consonant, a vowel or a
    /// syllable without final; a final after a vowel, a final or a syllable). A combining character
    /// that has nothing to join (at the start of the text, after a space, after a piece that is not
    /// plain) is invisible: it would show on a blank, on an escape or on whatever the terminal
    /// showed before; so is a mark of another script than its base's (a Khitan filler, or a
    /// Devanagari vowel sign of no width, after a Latin letter), which has nothing there to be
    /// drawn with.
    bool invisible = false;
    /// The base a mark after this piece would join: the last character up to this piece that is not
    /// a mark: this character itself, or for a mark the base of the piece before it (U+0000 for a
    /// byte that is not UTF-8 and for TextPiece{}, the piece before the text).
    std::uint32_t base = 0;
};

/// The piece of `text` that starts at `at` (before its end); `before` is the piece just before it
/// (TextPiece{} at the start of the text), which a combining character may join.
TextPiece pieceAt(std::string_view text, std::size_t at, const TextPiece& before);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUtf8(std::string_view text);

/// How printable() writes a backslash of the text.
enum class Backslashes {
    escaped,  ///< as "\\", so that every escape in the result is printable()'s own
    kept,     ///< as it is: for a text whose own escapes are to show as they are
};

/// `text` as it can be put on a terminal: every piece that is not plain (see TextPiece) is written
/// as an escape ("\0", "\t", "\n", "\r", else "\xHH" for each of its bytes), a run of more than
/// four blanks as "\[N spaces]" (from a space character to a space character, of space characters
/// and invisible ones, N counting both), and a backslash as "\\" (or kept); everything else is
/// kept. No byte of the result can move the cursor, change the screen, reorder what follows or end
/// the line, and no long run of blanks can fill the rest of a terminal's row (whatever its width)
/// to put what follows at the start of the next row, as if it were a line of its own.
std::string printable(std::string_view text, Backslashes backslashes = Backslashes::escaped);

/// `text` itself when it has at most `most` bytes; else its first `most` bytes (cut where a
/// character starts) followed by "... (N bytes)", N the whole text's length.
std::string shortened(const std::string& text, std::size_t most = 200);

/// A text of the peer's or of the user's as a line shows it: shortened, then escaped.
std::string shown(const std::string& text);

}  // namespace quorvane::session
