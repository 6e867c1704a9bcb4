#pragma once
// UTF-8 checks for text that arrives from the network.

#include <cstddef>
#include <string_view>

namespace kalondra::protocol {

// Length of the longest prefix of `text` made of complete, well-formed UTF-8 sequences (no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// True when `text` ends in the first bytes of a well-formed sequence that was cut short.
bool ends_in_truncated_sequence(std::string_view text);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kalondra::protocol
