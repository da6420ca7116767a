// The host program's own parts: the progress of large transfers, the file tag, the command line,
// the peer's text on the terminal, the save folder, the answers to the peer's queries in parts,
// what it keeps of the peer's chats and of the answers to its own queries, its log lines.

#include <gtest/gtest.h>

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "HostLogger.hpp"
#include "HostProgram.hpp"
#include "Options.hpp"
#include "PartAnswers.hpp"
#include "Payloads.hpp"
#include "SaveFolder.hpp"
#include "Sender.hpp"
#include "SessionHost.hpp"
#include "Text.hpp"
#include "TransferProgress.hpp"
#include "quorvane/QVCategory.hpp"
#include "support/Eventually.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TimeScale.hpp"

namespace quorvane::session {
namespace {

using namespace std::chrono_literals;

// Chunks 1 to 99 of 100 arrive 10 ms apart. Piped output shows the first report and then one line
// at each tenth from 10 % to 90 %, which makes 10 lines, none of them finished. Chunk 100 at one
// second is the end. The 15 KiB per chunk worked out in the next test puts 100 chunks at 1500 KiB,
// about 1.46 MiB, printed as 1.5 MiB in 1.0 s.
TEST(TransferProgressTest, PipedOutputShowsEachTenthOnceAndTheEndAtTheTotal) {
    TransferProgress progress(false);
    const auto start = TransferProgress::Clock::now();
    int shown = 0;
    for (std::uint16_t chunk = 1; chunk < 100; ++chunk) {
        auto text = progress.report(7, 16, chunk, 100, start + chunk * 10ms);
        if (!text) continue;
        ++shown;
        EXPECT_FALSE(text->finished);
    }
    EXPECT_EQ(shown, 10);  // the first report, then one at each tenth from 10 % to 90 %
    // The final chunk must produce a report even if no tenth was crossed, and that report is
    // marked finished.
    auto last = progress.report(7, 16, 100, 100, start + 1s);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->finished);
    EXPECT_EQ(last->text, "received #7: 1.5 MiB in 1.0 s, 1.5 MiB/s");
    // Forgotten once finished: the same id starts a new transfer.
    EXPECT_TRUE(progress.report(7, 16, 1, 2, start + 2s));
}

// With live output the limit is on time, not on share. A report 50 ms after the last one shown is
// dropped, and one 100 ms after it is drawn.
TEST(TransferProgressTest, LiveOutputIsRedrawnAtMostEveryTenthOfASecond) {
    TransferProgress progress(true);
    const auto start = TransferProgress::Clock::now();
    EXPECT_TRUE(progress.report(1, 0, 1, 50, start));
    EXPECT_FALSE(progress.report(1, 0, 2, 50, start + 50ms));
    EXPECT_TRUE(progress.report(1, 0, 3, 50, start + 100ms));
}

// The numbers work out as follows. 1024 chunks shown as 15.0 MiB puts a chunk at 15 KiB, so 4096
// chunks are 60 MiB. At 15 MiB/s the 45 MiB still to come take 3 s. With no rate known, the rate
// and the time left show as dashes. One chunk of 4096 rounds to 0 % and 0.0 MiB.
TEST(TransferProgressTest, TextShowsShareSizeRateAndTimeLeft) {
    EXPECT_EQ(formatProgress(3, 1024, 4096, 15360.0 * 1024),
              "receiving #3 [#####---------------]  25%  15.0/60.0 MiB  15.0 MiB/s  3 s left");
    EXPECT_EQ(formatProgress(3, 1, 4096, std::nullopt),
              "receiving #3 [--------------------]   0%  0.0/60.0 MiB  -- MiB/s  -- s left");
}

// The name deliberately contains "; sha256=", so it only comes back whole if the tag keeps the
// name apart from its own checksum field. Text that is not a file tag parses to nothing.
TEST(FileTagTest, CarriesNameAndChecksumOfTheBytes) {
    const auto data = fileData("report; sha256=x.bin", {'a', 'b', 'c'});
    const auto tag = parseFileTag(data.tag());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->name, "report; sha256=x.bin");
    // This is the expected hex digest of the three bytes carried.
    EXPECT_EQ(tag->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A bare content type is not a file tag, and neither is the text tag.
    EXPECT_FALSE(parseFileTag("application/octet-stream"));
    EXPECT_FALSE(parseFileTag(textTag()));
}

/// A folder of its own under the temporary folder, removed with the object.
struct TemporaryFolder {
    // The process id keeps test processes running in parallel out of each other's folders. The
    // destructor removes the whole tree, including anything a test saved into it.
    const std::string path = std::filesystem::temp_directory_path() / ("host-parts-" + std::to_string(getpid()));
    TemporaryFolder() { std::filesystem::create_directories(path); }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
};

// This reads the whole file as raw bytes. A file that does not open yields an empty string rather
// than an error.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each refused command line must throw std::invalid_argument, and its message must be exactly the
// expected reason. An empty value, a value with a unit, 0, 86401 and a number too large for an int
// all get the same range message.
TEST(OptionsTest, RefusesCommandLinesItCannotUseSayingWhy) {
    TemporaryFolder folder;
    const std::string file = folder.path + "/file";
    std::ofstream(file) << "x";
    const std::string range = "--timeout takes a whole number of seconds from 1 to 86400, not ";
    const std::vector<std::pair<std::vector<const char*>, std::string>> refused = {
        {{"quorvane_session"}, "device or agent?"},
        {{"quorvane_session", "helper", "--url", "u", "--api-key", "k"}, "the first argument is device or agent"},
        {{"quorvane_session", "agent", "--url", "u", "--api-key", "k"}, "the agent needs --pin"},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--pin", "1"}, "--pin is for the agent"},
        {{"quorvane_session", "device", "--api-key", "k"}, "--url and --api-key are needed"},
        {{"quorvane_session", "device", "--url", "u", "--api-key"}, "missing value after --api-key"},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--timeout", "5s"}, range + "\"5s\""},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--timeout", ""}, range + "\"\""},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--timeout", "0"}, range + "\"0\""},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--timeout", "86401"}, range + "\"86401\""},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--timeout", "99999999999"},
         range + "\"99999999999\""},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--save-folder", "/nonexistent/here"},
         "--save-folder /nonexistent/here cannot keep files: No such file or directory"},
        {{"quorvane_session", "device", "--url", "u", "--api-key", "k", "--save-folder", file.c_str()},
         "--save-folder " + file + " cannot keep files: not a folder"},
    };
    for (auto [words, reason] : refused) {
        bool help = false;
        try {
            // parseOptions takes mutable argv, hence the const_cast. It only reads the words here.
            parseOptions(static_cast<int>(words.size()), const_cast<char**>(words.data()), help);
            // This is reached only when no exception was thrown, i.e. the line was wrongly
            // accepted.
            ADD_FAILURE() << "accepted: " << reason;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), reason);
        }
    }
    // A valid agent line sits at the top of the timeout range and uses an existing folder. It must
    // parse into those exact values.
    std::vector<const char*> agent = {"quorvane_session", "agent",     "--url", "u",
                                      "--api-key",        "k",         "--pin", "123456",
                                      "--timeout",        "86400",     "--save-folder", folder.path.c_str()};
    bool help = false;
    const auto options = parseOptions(static_cast<int>(agent.size()), const_cast<char**>(agent.data()), help);
    EXPECT_EQ(options.role, Options::Role::agent);
    EXPECT_EQ(options.pin, "123456");
    EXPECT_EQ(options.timeout, 86400);
    EXPECT_EQ(options.saveFolder, folder.path);
}

// An unknown option containing an escape byte must be echoed with the byte written as \x1b, never
// raw. The program must also return exit status 2.
TEST(OptionsTest, ARefusedCommandLineIsEchoedEscaped) {
    std::vector<const char*> words = {"quorvane_session", "device", "--url", "u", "--api-key", "k", "--\x1b[2J"};
    std::ostringstream errors;
    // std::cerr is pointed at a string buffer to capture what runHostProgram writes there. It has
    // to be pointed back before `errors` goes out of scope, or later writes to cerr would reach a
    // destroyed buffer.
    auto* const standardError = std::cerr.rdbuf(errors.rdbuf());
    const int status = runHostProgram(static_cast<int>(words.size()), const_cast<char**>(words.data()), {});
    std::cerr.rdbuf(standardError);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(errors.str().starts_with("quorvane_session: unknown option --\\x1b[2J\n")) << errors.str();
}

TEST(OptionsTest, HelpNamesTheExitStatusesAndTheTimeOutsRange) {
    // The help text has to state each exit status and the timeout range that parseOptions
    // enforces.
    for (const char* text : {"Exit status: 0 ", "1 when", "2 for", "128+N after signal N", "from 1 to 86400"}) {
        EXPECT_NE(std::string(usage).find(text), std::string::npos) << text;
    }
}

/// Sixteen runs of four spaces, `joiner` between each two.
std::string joinedRun(const std::string& joiner) {
    // 16 runs of 4 spaces are 64 spaces, with 15 joiners between them. When each joiner counts as
    // one blank, the whole thing is a run of 79.
    std::string run = "    ";
    for (int k = 0; k < 15; ++k) run += joiner + "    ";
    return run;
}

// The pairs below compare input with the expected output of printable. Shown characters pass
// unchanged. A control byte becomes \xNN, and NUL, CR, LF and tab take their short escapes. A
// backslash is doubled so that an escape in the input cannot pass for one the function made. A
// byte that is not part of a valid, shortest UTF-8 sequence is escaped on its own. A run of more
// than four blanks becomes "\[N spaces]", as the four-kept, five-collapsed pair shows.
TEST(PrintableTest, EscapesEveryControlCharacterAndEveryByteOutsideUtf8) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"cut\0here"s, "cut\\0here"},
        {"over\rwrite\nline\ttab\b", "over\\rwrite\\nline\\ttab\\x08"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "2J \xc2\x85", "c1 \\xc2\\x9b2J \\xc2\\x85"},
        {"\xc2\xa0 after the controls", "\xc2\xa0 after the controls"},
        {"lone \x9b" "2J", "lone \\x9b2J"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
        {"back\\slash \\x1b", "back\\\\slash \\\\x1b"},
        {"\xe2\x80\xaa\xe2\x80\xac \xe2\x80\xae" "fdp.exe", "\\xe2\\x80\\xaa\\xe2\\x80\\xac \\xe2\\x80\\xaefdp.exe"},
        {"\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa9 \xe2\x80\xa7\xe2\x80\xaf\\xe2\\x81\\xa5\\xe2\\x81\\xaa"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c \xe2\x80\x8d\xd8\x9b",
         "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c \\xe2\\x80\\x8d\xd8\x9b"},
        // Characters that show nothing or only a blank, separators, and neighbours of theirs that show.
        {"zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d word\xe2\x81\xa0joiner bom\xef\xbb\xbf",
         "zero\\xe2\\x80\\x8bwidth\\xe2\\x80\\x8c\\xe2\\x80\\x8d word\\xe2\\x81\\xa0joiner bom\\xef\\xbb\\xbf"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9 \xe2\x80\xa7\xef\xbb\xbc",
         "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9 \xe2\x80\xa7\xef\xbb\xbc"},
        {"f\xe2\x81\xa1x\xe2\x81\xa4 \xe2\x81\xaf\xcd\x8fy\xc2\xad\xe1\xa0\x8e "
         "\xef\xb8\x8f\xf3\xa0\x80\x81\xf3\xa0\xbf\xbf",
         "f\\xe2\\x81\\xa1x\\xe2\\x81\\xa4 \\xe2\\x81\\xaf\\xcd\\x8fy\\xc2\\xad\\xe1\\xa0\\x8e "
         "\\xef\\xb8\\x8f\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\xbf\\xbf"},
        {"\xe1\x85\x9f\xe1\x85\xa0|\xe3\x85\xa4|\xef\xbe\xa0|\xe2\xa0\x80",
         "\\xe1\\x85\\x9f\\xe1\\x85\\xa0|\\xe3\\x85\\xa4|\\xef\\xbe\\xa0|\\xe2\\xa0\\x80"},
        // Format, unassigned, private-use characters and noncharacters, which a terminal may draw as nothing.
        {"\xef\xbf\xb9|\xf0\x93\x90\xb0|\xcd\xb8|\xef\xb7\x90|\xef\xbf\xbe|"
         "\xf0\xaf\xbf\xbf|\xf4\x8f\xbf\xbf|\xee\x80\x80",
         "\\xef\\xbf\\xb9|\\xf0\\x93\\x90\\xb0|\\xcd\\xb8|\\xef\\xb7\\x90|\\xef\\xbf\\xbe|"
         "\\xf0\\xaf\\xbf\\xbf|\\xf4\\x8f\\xbf\\xbf|\\xee\\x80\\x80"},
        // Combining characters show when they join the one before: marks of no script or of their
        // base's on what shows, Hangul jamo on what they make a syllable with.
        {"e\xcc\x81\xcc\x82 \xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab \xea\xb0\x80\xe1\x86\xa8"
         " \xe6\xbc\xa2\xcc\x81 \xf0\x9f\x98\x80 \xe0\xa4\x95\xe0\xa5\x87\xe0\xa5\x91\xe0\xa4\x82",
         "e\xcc\x81\xcc\x82 \xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab \xea\xb0\x80\xe1\x86\xa8"
         " \xe6\xbc\xa2\xcc\x81 \xf0\x9f\x98\x80 \xe0\xa4\x95\xe0\xa5\x87\xe0\xa5\x91\xe0\xa4\x82"},
        {"\xcc\x81 \xcc\x81 \x01\xcc\x81\xcc\x82 \xea\xb0\x81\xe1\x85\xa1 \xe1\x86\xab",
         "\\xcc\\x81 \\xcc\\x81 \\x01\\xcc\\x81\\xcc\\x82 \xea\xb0\x81\\xe1\\x85\\xa1 \\xe1\\x86\\xab"},
        {"a\xf0\x96\xbf\xa4" "b a\xe0\xa5\x87 e\xcc\x81\xe0\xa5\x87",
         "a\\xf0\\x96\\xbf\\xa4b a\\xe0\\xa5\\x87 e\xcc\x81\\xe0\\xa5\\x87"},
        // A mark the C library does not know may show as nothing, even on a letter of its script.
        {"report\xd8\xa8\xf0\x90\xbb\xbd.txt", "report\xd8\xa8\\xf0\\x90\\xbb\\xbd.txt"},
        // A long run of blanks would put what follows at the start of a row of its own.
        {std::string(60, ' ') + "device | result: file \"x\" arrived intact",
         "\\[60 spaces]device | result: file \"x\" arrived intact"},
        {"four    kept, five     not", "four    kept, five\\[5 spaces]not"},
        // Characters that show nothing or a blank join spaces into one run, which ends at a space.
        {joinedRun("\xe2\x81\xa1") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xcd\x8f") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xc2\xad") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xe2\xa0\x80") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xe3\x85\xa4") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xef\xbf\xb9") + "device |", "\\[79 spaces]device |"},
        {joinedRun("\xf0\x96\xbf\xa4") + "device |", "\\[79 spaces]device |"},
        {"a \xe2\x81\xa1\xe3\x85\xa4 b     \xe2\x81\xa1" "c",
         "a \\xe2\\x81\\xa1\\xe3\\x85\\xa4 b\\[5 spaces]\\xe2\\x81\\xa1c"},
        {"mixed \xc2\xa0\xe3\x80\x80\xe2\x80\x8a  end" + std::string(8, ' '), "mixed\\[6 spaces]end\\[8 spaces]"},
        {"", ""},
    };
    // The expected text is streamed as the failure message, so a failing case names itself.
    for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

/// The general category of every code point as Unicode's data gives it ("Cn" for those it leaves out).
std::vector<std::string> generalCategories() {
    // Code points that no line names keep "Cn". UnicodeData.txt gives a large block as two lines
    // whose names end in "First>" and "Last>".
    std::vector<std::string> categories(0x110000, "Cn");
    std::ifstream data(UNICODE_DATA "/UnicodeData.txt");
    std::size_t first = 0;
    for (std::string line; std::getline(data, line);) {
        std::istringstream fields(line);
        std::string code, name, category;
        // This reads the first three ';'-separated fields: the hex code point, the name, and the
        // general category.
        std::getline(std::getline(std::getline(fields, code, ';'), name, ';'), category, ';');
        const std::size_t last = std::stoul(code, nullptr, 16);
        // On a "Last>" line, `first` keeps the code point from the preceding "First>" line, so the
        // fill below covers the whole block. On any other line the fill covers just that one code
        // point.
        if (!name.ends_with(", Last>")) first = last;
        std::fill(categories.begin() + first, categories.begin() + last + 1, category);
    }
    return categories;
}

/// The script of every code point as Unicode's data gives it ("Unknown" for those it leaves out).
std::vector<std::string> scriptNames() {
    // Lines of Scripts.txt are "XXXX ; Script" or "XXXX..YYYY ; Script", with an optional trailing
    // "#" comment.
    std::vector<std::string> scripts(0x110000, "Unknown");
    std::ifstream data(UNICODE_DATA "/Scripts.txt");
    for (std::string line; std::getline(data, line);) {
        // Comment lines and blank lines carry no mapping.
        if (line.empty() || line[0] == '#') continue;
        std::size_t end;
        // The returned `end` points just past the first hex number. A '.' there means a range, and
        // end + 2 skips the "..".
        const std::size_t first = std::stoul(line, &end, 16);
        const std::size_t last = line[end] == '.' ? std::stoul(line.substr(end + 2), nullptr, 16) : first;
        std::string script;
        // Stream extraction skips the blanks after ';' and stops at the blank before the comment,
        // leaving only the script name.
        std::istringstream(line.substr(line.find(';') + 1)) >> script;
        std::fill(scripts.begin() + first, scripts.begin() + last + 1, script);
    }
    return scripts;
}

TEST(PrintableTest, ShowsRawOnlyCharactersThatTakeAColumnOrJoinTheOneBefore) {
    const auto categories = generalCategories();
    // A code point that is "Co" in the data proves UnicodeData.txt was read. If the file failed to
    // open, every entry would still be "Cn".
    ASSERT_EQ(categories[0x10FFFD], "Co");
    const auto scripts = scriptNames();
    // These two lookups show Scripts.txt was read and covers the highest ranges the checks below
    // rely on.
    ASSERT_EQ(scripts[0x0301], "Inherited");
    ASSERT_EQ(scripts[0x10EFD], "Arabic");
    // wcwidth and wcrtomb depend on the thread's LC_CTYPE. uselocale switches only this thread to
    // UTF-8, and the previous locale is put back before the result is checked.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{});
    const locale_t previous = uselocale(utf8);
    // wcrtomb writes the UTF-8 bytes of one code point and returns how many there are. Surrogates
    // have no encoding, so the loop below skips them.
    const auto encoded = [](wchar_t c) {
        char bytes[MB_LEN_MAX];
        std::mbstate_t state{};
        return std::string(bytes, std::wcrtomb(bytes, c, &state));
    };
    // The first letter of each script that takes a column, for the marks of that script to stand on.
    std::map<std::string, std::string> letters;
    // emplace keeps the first entry for a script, so each script is represented by its lowest code
    // point that is a letter with positive width.
    for (wchar_t c = 0; c <= 0x10FFFF; ++c) {
        if (categories[c][0] == 'L' && wcwidth(c) > 0) letters.emplace(scripts[c], encoded(c));
    }
    std::vector<std::uint32_t> wrong;
    // Every non-surrogate code point is tried once, followed by a plain "b" so that a joining mark
    // has something after it.
    for (wchar_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string character = encoded(c);
        // A character counts as raw when printable leaves base, character and "b" exactly
        // unchanged.
        const auto rawAfter = [&](const std::string& base) {
            return printable(base + character + "b") == base + character + "b";
        };
        const auto& category = categories[c];
        const int width = wcwidth(c);
        // Raw only when assigned, neither a format nor a private-use character, and taking a column
        // of its own or a mark of no width (not one the C library does not know) on a letter of
        // its script or, of no script of its own, on any.
        const auto mayShow = [&](bool onItsScript) {
            // Unassigned, format and private-use characters must never pass raw. A zero-width mark
            // may pass only where its base is a letter of its own script. A mark the C library
            // gives width -1 fails both the width and the mark conditions.
            return category != "Cf" && category != "Co" && category != "Cn" &&
                   (width > 0 || (category[0] == 'M' && width == 0 && onItsScript));
        };
        // After the Latin "a", only marks of the Latin, Inherited or Common script count as
        // standing on their own script.
        const bool latinOrNone = scripts[c] == "Latin" || scripts[c] == "Inherited" || scripts[c] == "Common";
        // Every letter, number, punctuation, symbol and space of a column or more shows, but the
        // blank fillers and the backslash.
        const bool shows = std::string_view("LNPSZ").find(category[0]) != std::string_view::npos && width > 0 &&
                           c != 0x115F && c != 0x3164 && c != 0xFFA0 && c != 0x2800 && c != '\\';
        const auto letter = letters.find(scripts[c]);
        // A code point is wrong in three cases: it passes raw after "a" when it should not; it is
        // escaped after "a" when it should show; or it is a mark that passes raw on its own
        // script's first letter when no mark may.
        if ((rawAfter("a") ? !mayShow(latinOrNone) : shows) ||
            (category[0] == 'M' && letter != letters.end() && rawAfter(letter->second) && !mayShow(true))) {
            wrong.push_back(c);
        }
    }
    uselocale(previous);
    freelocale(utf8);
    EXPECT_EQ(wrong, std::vector<std::uint32_t>{});
}

// The limit is in bytes. When it falls inside a UTF-8 character, the cut steps back to where that
// character starts. For example, the two-byte character starting at byte 4 leaves "abcd", and the
// four-byte one at byte 2 leaves "ab". The suffix always gives the full original length.
TEST(PrintableTest, LongTextIsShortenedWhereACharacterStarts) {
    EXPECT_EQ(shortened("short", 5), "short");
    EXPECT_EQ(shortened("abcdef", 5), "abcde... (6 bytes)");
    EXPECT_EQ(shortened("abcd\xc3\xa9z", 5), "abcd... (7 bytes)");
    EXPECT_EQ(shortened("ab\xf0\x9f\x98\x80z", 5), "ab... (7 bytes)");
    // A continuation byte with no lead byte before it is not part of a character to step back
    // over, so the cut stays at the limit.
    EXPECT_EQ(shortened("abcd\x80\x80\x80\x80", 5), "abcd\x80... (8 bytes)");
    EXPECT_EQ(shortened(std::string(9, '\x80'), 5), "\x80\x80\x80\x80\x80... (9 bytes)");
    // With no limit given, 200 bytes are kept. 5 << 20 is 5242880 bytes, which is what the suffix
    // reports.
    EXPECT_EQ(shortened(std::string(5 << 20, 'x')).size(), 200 + std::string("... (5242880 bytes)").size());
}

/// Saves each name in turn in `folder`, expecting the file name it is written under.
void expectSavedAs(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& saves) {
    // Each save carries its own content, "content i". Reading the file back proves which save
    // wrote it and that no later save overwrote it.
    for (std::size_t i = 0; i < saves.size(); ++i) {
        const auto& [name, savedAs] = saves[i];
        const std::string content = "content " + std::to_string(i);
        EXPECT_EQ(saveNewFile(folder, name, {content.begin(), content.end()}), folder + "/" + savedAs) << i;
        EXPECT_EQ(contentOf(folder + "/" + savedAs), content) << i;
    }
}

// 251 a's plus ".txt" is exactly 255 bytes. "-1" adds two bytes, so the stem drops to 249. The 125
// two-byte characters plus ".bin" are 254 bytes. Adding "-1" would make 256, and a single byte
// cannot be cut without splitting a character, so a whole character, two bytes, is dropped. The
// number goes before the last extension only, as in "archive.tar-1.gz".
TEST(SaveFolderTest, AReceivedFileNeverReplacesAnother) {
    TemporaryFolder folder;
    std::string e125;
    for (int i = 0; i < 125; ++i) e125 += "\xc3\xa9";
    const std::string a251 = std::string(251, 'a') + ".txt";
    // Names near the limit of 255 bytes are cut before the extension and number, never inside a character.
    expectSavedAs(folder.path, {
                                   {"report.txt", "report.txt"},
                                   {"report.txt", "report-1.txt"},
                                   {"report.txt", "report-2.txt"},
                                   {"archive.tar.gz", "archive.tar.gz"},
                                   {"archive.tar.gz", "archive.tar-1.gz"},
                                   {"notes", "notes"},
                                   {"notes", "notes-1"},
                                   {a251, a251},
                                   {a251, std::string(249, 'a') + "-1.txt"},
                                   {e125 + ".bin", e125 + ".bin"},
                                   {e125 + ".bin", e125.substr(2) + "-1.bin"},
                                   {std::string(300, 'b'), std::string(255, 'b')},
                                   {std::string(300, 'b'), std::string(253, 'b') + "-1"},
                                   // Bytes that are not UTF-8 are no character to step back over.
                                   {std::string(300, '\x80') + ".txt", std::string(251, '_') + ".txt"},
                                   // A name of which nothing shows gets the neutral name.
                                   {std::string(300, '\x80'), "received.bin"},
                                   {"\xe2\x80\x8b", "received-1.bin"},
                                   {"\xef\xbb\xbf", "received-2.bin"},
                                   {"   ", "received-3.bin"},
                                   {"\xe3\x80\x80\x1b\xe2\x80\xa8\xc2\xa0", "received-4.bin"},
                                   {"\xe2\x81\xa1\xcd\x8f \xc2\xad\xe2\xa0\x80\xe3\x85\xa4", "received-5.bin"},
                                   {"\xef\xbf\xb9", "received-6.bin"},
                               });
    // The first save keeps its content after the two later saves under the same name, so it was
    // never replaced.
    EXPECT_EQ(contentOf(folder.path + "/report.txt"), "content 0");
}

// A byte or character that cannot be shown plainly becomes '_', and so do a slash and a leading
// dot. The rewritten name then takes a number like any other, for example "_-1.bashrc" once
// "_.bashrc" exists. An empty name falls back to received.bin.
TEST(SaveFolderTest, APeersNameBecomesAPlainFileNameInTheFolder) {
    using namespace std::string_literals;
    TemporaryFolder folder;
    const std::string kept = folder.path + "/kept";
    std::filesystem::create_directory(kept);
    expectSavedAs(kept, {
                            {"notes.txt\0.sh"s, "notes.txt_.sh"},
                            {"bell\a esc\x1b[2J cr\r lf\n del\x7f c1\xc2\x9b.txt",
                             "bell_ esc_[2J cr_ lf_ del_ c1_.txt"},
                            {"caf\xc3\xa9\xc2\xa0.txt", "caf\xc3\xa9\xc2\xa0.txt"},
                            {"\xc3\x9c" "bersicht-\xe5\xa0\xb1\xe5\x91\x8a.txt",
                             "\xc3\x9c" "bersicht-\xe5\xa0\xb1\xe5\x91\x8a.txt"},
                            {"bidi\xe2\x80\xaetxt.exe", "bidi_txt.exe"},
                            {"marks\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c \xe2\x80\xaa\xe2\x80\xac "
                             "\xe2\x81\xa6\xe2\x81\xa9.txt",
                             "marks___ __ __.txt"},
                            {"lone\x9b \xff\xfe overlong\xc0\xaf surrogate\xed\xa0\x80 cut\xe2\x82.txt",
                             "lone_ __ overlong__ surrogate___ cut__.txt"},
                            {"\x80.profile", "_.profile"},
                            {"\xef\xbb\xbf.bashrc", "_.bashrc"},
                            {"\xe2\x81\xa1.bashrc", "_-1.bashrc"},
                            {"report\xe2\x81\xa4.txt", "report_.txt"},
                            {"report\xef\xbf\xb9.txt", "report_-1.txt"},
                            {"\xef\xbf\xb9.bashrc", "_-2.bashrc"},
                            {"cafe\xcc\x81 \xcc\x81.txt", "cafe\xcc\x81 _.txt"},
                            {"report\xf0\x96\xbf\xa4.txt", "report_-2.txt"},
                            {"report\xd8\xa8\xf0\x90\xbb\xbd.txt", "report\xd8\xa8_.txt"},
                            {"fill\xe3\x85\xa4\xe2\xa0\x80 sel\xef\xb8\x8f tag\xf3\xa0\x80\x81.txt",
                             "fill__ sel_ tag_.txt"},
                            {"zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0 sep\xe2\x80\xa8\xe2\x80\xa9.txt",
                             "zero_width___ sep__.txt"},
                            {"  spaced  .txt", "  spaced  .txt"},
                            {"/", "_"},
                            {"../outside", "_._outside"},
                            {".hidden", "_hidden"},
                            {"..", "_."},
                            {"", "received.bin"},
                        });
    // "../outside" must end up as a file inside the folder; nothing may be written beside it.
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/outside"));
    // A name the folder cannot keep as sent (here its path would pass the system's limit) is given
    // the neutral name.
    std::string deep = folder.path;
    while (deep.size() < PATH_MAX - 200) deep += "/" + std::string(100, 'd');
    // `deep` is built from 100-byte parts until it is within 200 bytes of PATH_MAX. Adding "/" and
    // a 250-byte name then passes PATH_MAX, so the name cannot be kept and the neutral name, with
    // numbers, is used instead.
    std::filesystem::create_directories(deep);
    expectSavedAs(deep, {{std::string(250, 'n'), "received.bin"}, {std::string(250, 'n'), "received-1.bin"}});
}

// The plain name and each of its numbered forms up to -999 already exist, which is 1000 files.
TEST(SaveFolderTest, ANameWhoseNumberedFormsAreAllTakenIsRefused) {
    TemporaryFolder folder;
    std::ofstream(folder.path + "/many") << "x";
    for (int number = 1; number <= 999; ++number) std::ofstream(folder.path + "/many-" + std::to_string(number)) << "x";
    try {
        // When every form is taken, saving must throw rather than replace a file or go past -999.
        saveNewFile(folder.path, "many", {'y'});
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the name and its numbered forms up to -999 are all taken");
    }
    // After the refusal the folder still holds exactly the 1000 files made here, so nothing was
    // written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1000);
}

/// A host of the peer's messages on a queue of its own, without a client, its console kept in
/// memory, and the logger the library would print through; each query it is handed records how its
/// context was answered.
class SessionHostTest : public ::testing::Test {
protected:
    /// How a query's context was answered so far.
    struct Answered {
        // These are the payloads of every part delivered to the context, in order of arrival.
        std::vector<std::string> parts;
        bool last = false;
        // This holds the status code and message of an error answer, if one was given.
        std::optional<std::pair<std::uint32_t, std::string>> error;
        // This is set when a part arrives after a part marked last or after an error.
        bool partAfterTheEnd = false;
    };

    // After fclose, the buffer filled by open_memstream belongs to the caller and must be freed.
    void TearDown() override {
        std::fclose(out);
        std::free(buffer);
    }

    /// Hands the host query #`id` of `text`.
    void ask(std::uint16_t id, const std::string& text) {
        // The callbacks may run on the host's queue while the test thread reads `answers`, so
        // every change goes through the mutex.
        auto record = [this, id](const std::function<void(Answered&)>& change) {
            std::lock_guard lock(mutex);
            change(answers[id]);
        };
        QVQueryContext context(
            [record](const QVTaggedData& data, bool isLast) {
                record([&](Answered& answered) {
                    // The end is checked before this part's own `last` is recorded, so only a part
                    // coming after an earlier end counts.
                    answered.partAfterTheEnd = answered.partAfterTheEnd || answered.last || answered.error;
                    answered.parts.emplace_back(data.data().begin(), data.data().end());
                    answered.last = isLast;
                });
            },
            [record](const QVErrorResponse& error) {
                record([&](Answered& answered) { answered.error = {error.statusCode(), error.message()}; });
            });
        // The host gets the query through the same entry point the library calls, with the text as
        // its payload.
        host->quorvaneDidReceiveQuery(QVQuery(id, 0, textData(text)), context);
    }
    // This returns a copy taken under the lock. An id never asked gets an empty, default entry.
    Answered answerOf(std::uint16_t id) {
        std::lock_guard lock(mutex);
        return answers[id];
    }
    /// Waits (against a hang) until `done` holds for the answer of every id from `first` to `last`.
    bool eachAnswer(std::uint16_t first, std::uint16_t last, const std::function<bool(const Answered&)>& done) {
        // The whole range is checked again on each try, so the result holds only once every id in
        // it satisfies `done` together.
        return testing::eventually([&] {
            for (auto id = first; id <= last; ++id) {
                if (!done(answerOf(id))) return false;
            }
            return true;
        });
    }
    /// The lines the console printed so far; read while nothing prints.
    std::vector<std::string> printed() {
        // open_memstream only brings `buffer` and `size` up to date on a flush, so the lines are
        // read after it.
        std::fflush(out);
        std::vector<std::string> lines;
        std::istringstream text(std::string(buffer, size));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    char* buffer = nullptr;
    std::size_t size = 0;
    // This is declared after `buffer` and `size` because members are set up in declaration order
    // and open_memstream stores into those two.
    std::FILE* out = open_memstream(&buffer, &size);
    Console console{out, false};
    SessionEvents events;
    DispatchQueuePtr queue = DispatchQueue::create("session-host-test");
    // This comes after the console, events and queue it is built from, for the same reason of
    // declaration order.
    std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>(console, events, queue, SessionHost::Settings{});
    std::mutex mutex;
    std::map<std::uint16_t, Answered> answers;
};

// Every slot for answers in parts is filled with a long answer of 1000 parts, so one query more
// finds no room.
TEST_F(SessionHostTest, AnswersInPartsAreBoundedAndEndAtAnAnswerTheLibraryCouldNotSend) {
    const int most = PartAnswers::mostAtOnce;
    const std::string busy = "busy: " + std::to_string(most) +
                             " answers in parts are under way, the most at once; ask again once one has ended";
    for (int id = 1; id <= most; ++id) ask(id, "parts 1000");
    ask(most + 1, "parts 2");
    // The extra query is turned away at once with status 429, not left waiting.
    EXPECT_EQ(answerOf(most + 1).error, std::pair(429u, busy));
    // Each answer under way has sent a part when the library says that one could not be sent.
    ASSERT_TRUE(eachAnswer(1, most, [](const Answered& answered) { return !answered.parts.empty(); }));
    // The host is meant to learn of the failed send from the logger line the library would print,
    // so the test writes that line through a HostLogger sharing the host's events. Every answer
    // under way must then end in an error.
    HostLogger(events, false, out).error("Query response not sent: Could not send data over data channel", {std::nullopt});
    ASSERT_TRUE(eachAnswer(1, most, [](const Answered& answered) { return answered.error.has_value(); }));
    // Room again: a later answer is sent whole, and no stale part has followed an end meanwhile.
    ask(most + 2, "parts 2");
    // The error has to free the slots, so a new query of two parts is answered whole.
    ASSERT_TRUE(eachAnswer(most + 2, most + 2, [](const Answered& answered) { return answered.last; }));
    EXPECT_EQ(answerOf(most + 2).parts, (std::vector<std::string>{"part 1 of 2", "part 2 of 2"}));

    const auto lines = printed();
    // The refusal is printed once, for the one query that was refused.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "answer: refusing the query (429 " + busy + ")"), 1);
    for (int id = 1; id <= most; ++id) {
        SCOPED_TRACE(id);
        const auto answered = answerOf(id);
        // None of the answers that were given up may be marked last, and none may send a part
        // after its error.
        EXPECT_FALSE(answered.last || answered.partAfterTheEnd);
        // The reason reports how many parts had gone out by then. That count is read back from
        // what the context recorded, because it depends on timing.
        const std::string reason = "given up after part " + std::to_string(answered.parts.size()) +
                                   " of 1000: an answer could not be sent (Could not send data over data channel)";
        EXPECT_EQ(answered.error, std::pair(500u, "the answer was " + reason));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "answer to query #" + std::to_string(id) + " " + reason), 1);
    }
}

TEST_F(SessionHostTest, WhatIsKeptOfThePeersChatsStaysFlat) {
    // Under a sanitizer, which timeScale above 1 signals here, freed memory is held back, so
    // resident memory would grow regardless.
    if (testing::timeScale() > 1) GTEST_SKIP() << "a sanitizer's quarantine keeps what was freed";
    const std::string chat(1 << 20, 'c');
    auto receive = [&] {
        host->quorvaneDidReceiveNotification(
            QVNotification(static_cast<std::uint16_t>(QVCategory::Chat), textData(chat)));
    };
    // One chat is received before the baseline so that allocations made only the first time are
    // not counted.
    receive();
    const auto before = testing::ResidentMemory::read().now;
    for (int k = 0; k < 300; ++k) receive();
    // 300 more chats of 1 MiB each must add less than 64 MiB, so the full texts cannot all be
    // kept.
    EXPECT_LT(testing::ResidentMemory::read().now - before, 64u << 20);
    const auto state = events.snapshot();
    EXPECT_EQ(state.chats, 301);
    // The count covers every chat, but only a shortened copy of the first is kept.
    EXPECT_EQ(state.firstChat, shortened(chat));
}

// 2000 parts of 1 MiB each must not add 64 MiB, so each new last part replaces the previous one
// instead of piling up.
TEST(AnswerTest, KeepsTheCountAndTheFirstAndLastPartsShortenedInFlatMemory) {
    const std::string large(1 << 20, 'p');
    Answer answer;
    answer.add("part 1");
    const auto before = testing::ResidentMemory::read().now;
    for (int k = 0; k < 2000; ++k) answer.add(large);
    EXPECT_LT(testing::ResidentMemory::read().now - before, 64u << 20);
    EXPECT_EQ(answer.last(), shortened(large));
    answer.add("sha256 00ff");
    // The count is 1 + 2000 + 1 parts, even though only two of them are kept.
    EXPECT_EQ(answer.count(), 2002);
    EXPECT_EQ(answer.first(), "part 1");
    EXPECT_EQ(answer.last(), "sha256 00ff");
}

TEST(HostLoggerTest, PrintsTheLibrarysLinesEscapedOnce) {
    using Write = void (Logger::*)(const std::string&, const Logger::DataList&);
    struct Case {
        Write write;
        std::string message;
        std::optional<LogData> data;
        std::string printed;
    };
    // The expected lines show the following. Text that already carries backslash escapes is
    // printed without doubling its backslashes. Raw control bytes and invisible characters are
    // escaped. The data is printed as JSON, with its blanks collapsed like any printed text.
    const std::vector<Case> cases = {
        // The library escapes the peer's texts it quotes already.
        {&Logger::error, "Query failed: no\\x1b[31m \\\\", std::nullopt, "ERROR: Query failed: no\\x1b[31m \\\\"},
        // WebRTC's lines and the data are not escaped.
        {&Logger::error, "raw \x1b[2J\xe2\x80\xae", std::nullopt, "ERROR: raw \\x1b[2J\\xe2\\x80\\xae"},
        {&Logger::error, "data", LogData{{"peer", "\xe2\x80\xae" + std::string(9, ' ')}},
         "ERROR: data {\"peer\":\"\\xe2\\x80\\xae\\[9 spaces]\"}"},
        {&Logger::debug, "not verbose", std::nullopt, ""},
    };
    // Each case gets its own stream and logger, so one case's output cannot show up in another's.
    for (const auto& [write, message, data, printed] : cases) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        SessionEvents events;
        HostLogger logger(events, false, out);
        (logger.*write)(message, {data});
        // Closing the stream makes `buffer` and `size` final before they are read. A debug line
        // while not verbose must leave the stream empty.
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), printed.empty() ? "" : printed + "\n");
        std::free(buffer);
    }
}

}  // namespace
}  // namespace quorvane::session
