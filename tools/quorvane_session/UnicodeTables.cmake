# Writes OUTPUT, a C++ header with the tables Text.cpp reads of Unicode's data in FOLDER (Debian's
# unicode-data): the ranges of code points of the major classes C and M (UnicodeData.txt), of the
# Hangul syllable types (HangulSyllableType.txt), of the default-ignorable code points
# (DerivedCoreProperties.txt) and of the scripts (Scripts.txt), each in increasing order.
# Run as cmake -DFOLDER=... -DOUTPUT=... -P UnicodeTables.cmake.

# The major classes C (Cc, Cf, Cs, Co, and Cn: the code points UnicodeData.txt leaves out) and M
# (Mn, Mc, Me), each run of one class a range. A "<..., First>" line and the "<..., Last>" line after
# it give a range of one category.
file(STRINGS "${FOLDER}/UnicodeData.txt" lines)
set(classes "")
set(next 0)          # the first code point not yet read
set(run_class "")    # the class of the run being read: other (C), mark (M), or "" for any other
set(run_first 0)
macro(add_run class from to)
  if(NOT "${class}" STREQUAL run_class)
    if(NOT run_class STREQUAL "")
      math(EXPR run_last "${from} - 1" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR run_first_hex "${run_first}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND classes "    {${run_first_hex}, ${run_last}, MajorClass::${run_class}},\n")
    endif()
    set(run_class "${class}")
    set(run_first ${from})
  endif()
  math(EXPR next "${to} + 1")
endmacro()
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F]+);([^;]*);(.)")
    message(FATAL_ERROR "${FOLDER}/UnicodeData.txt: a line not understood: ${line}")
  endif()
  math(EXPR code "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(class "")
  if(CMAKE_MATCH_3 STREQUAL "C")
    set(class other)
  elseif(CMAKE_MATCH_3 STREQUAL "M")
    set(class mark)
  endif()
  if(name MATCHES ", First>$")
    set(range_first ${code})
    continue()
  endif()
  set(first ${code})
  if(name MATCHES ", Last>$")
    set(first ${range_first})
  endif()
  if(first GREATER next)
    math(EXPR gap_last "${first} - 1")
    add_run(other ${next} ${gap_last})
  endif()
  add_run("${class}" ${first} ${code})
endforeach()
if(next LESS_EQUAL 1114111)  # 0x10FFFF
  add_run(other ${next} 0x10FFFF)
endif()
add_run("" 0x110000 0x110000)  # ends the last run

# The Hangul syllable types, in increasing order; the syllables of both types (LV and LVT), one
# block, as one range.
file(STRINGS "${FOLDER}/HangulSyllableType.txt" lines REGEX "^[0-9A-F.]+ *; (L|V|T|LVT?) ")
set(hangul "")
set(syllables_first 1114111)
set(syllables_last 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))? *; ([A-Z]+) " matched "${line}")
  math(EXPR first "0x${CMAKE_MATCH_1}")
  set(last ${first})
  if(CMAKE_MATCH_3)
    math(EXPR last "0x${CMAKE_MATCH_3}")
  endif()
  set(type ${CMAKE_MATCH_4})
  if(type STREQUAL "L")
    list(APPEND hangul "${first} ${last} leading")
  elseif(type STREQUAL "V")
    list(APPEND hangul "${first} ${last} vowel")
  elseif(type STREQUAL "T")
    list(APPEND hangul "${first} ${last} trailing")
  else()
    if(first LESS syllables_first)
      set(syllables_first ${first})
    endif()
    if(last GREATER syllables_last)
      set(syllables_last ${last})
    endif()
  endif()
endforeach()
list(APPEND hangul "${syllables_first} ${syllables_last} syllable")
list(SORT hangul COMPARE NATURAL)  # by the first code point, a decimal number
set(hangul_entries "")
foreach(entry IN LISTS hangul)
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 first)
  list(GET entry 1 last)
  list(GET entry 2 type)
  math(EXPR first "${first}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR last "${last}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND hangul_entries "    {${first}, ${last}, HangulType::${type}},\n")
endforeach()

# The default-ignorable code points.
file(STRINGS "${FOLDER}/DerivedCoreProperties.txt" lines REGEX "^[0-9A-F.]+ *; Default_Ignorable_Code_Point ")
set(ignorable "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *;.*" "" field "${line}")  # "115F..1160" or "00AD"
  string(REPLACE ".." ";" bounds "${field}")
  list(GET bounds 0 first)
  list(GET bounds -1 last)
  string(APPEND ignorable "    {0x${first}, 0x${last}},\n")
endforeach()

# The scripts, each run of code points of one script a range of the script's number: 0 for Common,
# 1 for Inherited, the others numbered as they first come. A gap Scripts.txt leaves between two
# ranges of one script (unassigned code points, of no script) is taken into them, which halves the
# table: an unassigned code point is shown escaped whatever its script, so its script is never read.
file(STRINGS "${FOLDER}/Scripts.txt" lines REGEX "^[0-9A-F]")
set(ranges "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F]+)(\\.\\.([0-9A-F]+))? *; ([A-Za-z_]+) ")
    message(FATAL_ERROR "${FOLDER}/Scripts.txt: a line not understood: ${line}")
  endif()
  math(EXPR first "0x${CMAKE_MATCH_1}")
  set(last ${first})
  if(NOT CMAKE_MATCH_3 STREQUAL "")
    math(EXPR last "0x${CMAKE_MATCH_3}")
  endif()
  list(APPEND ranges "${first} ${last} ${CMAKE_MATCH_4}")
endforeach()
list(SORT ranges COMPARE NATURAL)  # by the first code point, a decimal number
set(script_names Common Inherited)
set(scripts "")
set(run_script "")  # the script of the run being read, "" before the first
macro(end_script_run)
  if(NOT run_script STREQUAL "")
    list(FIND script_names ${run_script} number)
    if(number EQUAL -1)
      list(LENGTH script_names number)
      list(APPEND script_names ${run_script})
    endif()
    math(EXPR run_first "${run_first}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR run_last "${run_last}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND scripts "    {${run_first}, ${run_last}, ${number}},  // ${run_script}\n")
  endif()
endmacro()
foreach(entry IN LISTS ranges)
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 first)
  list(GET entry 1 last)
  list(GET entry 2 script)
  if(NOT script STREQUAL run_script)
    end_script_run()
    set(run_script ${script})
    set(run_first ${first})
  endif()
  set(run_last ${last})
endforeach()
end_script_run()
list(LENGTH script_names script_count)

if(classes STREQUAL "" OR ignorable STREQUAL "" OR NOT hangul_entries MATCHES "leading.*vowel.*trailing"
   OR NOT scripts MATCHES "Common.*Inherited")
  message(FATAL_ERROR "${FOLDER} lacks the general categories, the Hangul syllable types, the "
                      "default-ignorable code points or the scripts")
endif()
file(WRITE "${OUTPUT}" "// Generated from Unicode's data in ${FOLDER} when the host is built.
#pragma once

#include <cstdint>

namespace quorvane::session {

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

/// The code points Unicode marks Default_Ignorable_Code_Point, in increasing order.
inline constexpr CodePointRange defaultIgnorable[] = {
${ignorable}};

/// Two of Unicode's major classes of general categories.
enum class MajorClass : std::uint8_t {
    other,  ///< C: control (Cc), format (Cf), surrogate (Cs), private use (Co), unassigned (Cn)
    mark,   ///< M: nonspacing (Mn), spacing (Mc) and enclosing (Me) marks
};

struct MajorClassRange {
    std::uint32_t first;
    std::uint32_t last;
    MajorClass majorClass;
};

/// The code points of the major classes C and M, in increasing order (unassigned code points and
/// noncharacters are Cn); the others are letters, numbers, punctuation, symbols and separators.
inline constexpr MajorClassRange majorClasses[] = {
${classes}};

/// Unicode's Hangul_Syllable_Type, its LV and LVT syllables as one.
enum class HangulType : std::uint8_t {
    leading,   ///< L: a leading consonant (choseong)
    vowel,     ///< V: a vowel (jungseong)
    trailing,  ///< T: a final consonant (jongseong)
    syllable,  ///< LV or LVT: a precomposed syllable
};

struct HangulRange {
    std::uint32_t first;
    std::uint32_t last;
    HangulType type;
};

/// The code points of a Hangul syllable type, in increasing order.
inline constexpr HangulRange hangulTypes[] = {
${hangul_entries}};

/// Unicode's scripts (${script_count}) by number: Common and Inherited, the characters of no script of
/// their own, then the others in the order they first come.
inline constexpr std::uint8_t commonScript = 0;
inline constexpr std::uint8_t inheritedScript = 1;

struct ScriptRange {
    std::uint32_t first;
    std::uint32_t last;
    std::uint8_t script;
};

/// The code points of each script, in increasing order; a range may hold unassigned code points
/// between two runs of its script.
inline constexpr ScriptRange scripts[] = {
${scripts}};

}  // namespace quorvane::session
")
