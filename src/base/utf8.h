#pragma once
// UTF-8 decoding (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), shared by
// every layer that reads text: arguments, network messages, the window's text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalondra {

// Decodes the well-formed sequence starting at byte `i` of `text` into `cp`; returns its length,
// or 0 when the bytes there are malformed or cut short. `cut` is set when they are a valid start
// that the text ends in the middle of.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i, char32_t& cp, bool& cut);

// The Unicode scalar values of `text`, with U+FFFD for each byte that does not start a
// well-formed sequence.
std::vector<char32_t> decode_utf8(std::string_view text);

// Appends the UTF-8 form of `c` to `out`; U+FFFD for a surrogate or a value above U+10FFFF.
void append_utf8(std::string& out, char32_t c);

// The same scheme without the check, for text that must pass on unaltered: a lone surrogate
// keeps its own (ill-formed) three-byte form. `c` is at most U+10FFFF.
void append_utf8_unchecked(std::string& out, char32_t c);

}  // namespace kalondra
