#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace census {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when
// it is ill-formed; then `illFormed` is the length of its maximal ill-formed
// subpart (at least 1), which stands for exactly one U+FFFD.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t& illFormed);

// Appends the first sequence of non-empty `bytes` to `out`, or U+FFFD for
// its maximal ill-formed subpart; returns how many bytes it took.
std::size_t appendRepairedSequence(std::string_view bytes, std::string& out);

// Appends `bytes` to `out` with every maximal ill-formed subsequence replaced
// by U+FFFD, as the Unicode Standard recommends.
void appendRepairedUtf8(std::string_view bytes, std::string& out);

std::string repairUtf8(std::string_view bytes);

// Appends UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD
// and the text after it is kept.
void appendUtf16AsUtf8(const std::uint16_t* units, std::size_t count,
                       std::string& out);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace census
