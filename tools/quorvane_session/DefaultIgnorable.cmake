# Writes OUTPUT, a C++ header with the ranges of the code points that INPUT (Unicode's
# DerivedCoreProperties.txt) marks Default_Ignorable_Code_Point, in the file's order: increasing.
# Run as cmake -DINPUT=... -DOUTPUT=... -P DefaultIgnorable.cmake.
file(STRINGS "${INPUT}" lines REGEX "^[0-9A-F.]+ *; Default_Ignorable_Code_Point ")
set(ranges "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *;.*" "" field "${line}")  # "115F..1160" or "00AD"
  string(REPLACE ".." ";" bounds "${field}")
  list(GET bounds 0 first)
  list(GET bounds -1 last)
  string(APPEND ranges "    {0x${first}, 0x${last}},\n")
endforeach()
if(ranges STREQUAL "")
  message(FATAL_ERROR "${INPUT} marks no code point Default_Ignorable_Code_Point")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} when the host is built.
#pragma once

#include <cstdint>

namespace quorvane::session {

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

/// The code points Unicode marks Default_Ignorable_Code_Point, in increasing order.
inline constexpr CodePointRange defaultIgnorable[] = {
${ranges}};

}  // namespace quorvane::session
")
