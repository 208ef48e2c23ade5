/*
 * Cuts policy text into words at Unicode white space and joins words back with single spaces. One
 * scan in split does the cutting: white_space_length_at tells whether a white-space character
 * starts at a position, and, when quotes count, quoted_length_at lets a complete quoted string be
 * skipped as a whole, so white space inside it never ends a word. collapse_white_space is that
 * quote-aware split followed by join_words.
 */
#include "policy_words.hpp"

#include "text.hpp"

namespace lumaret {

namespace {

// Byte length of the UTF-8 sequence that a lead byte announces (1 for anything that is no lead byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Lead bytes from 0xF8 up announce no valid sequence and count as one byte: 0xE2 gives 3, 0xF8
  // gives 1.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::vector<std::string_view> split(std::string_view text, bool quote_aware) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    // A white-space character ends the word in progress, if any, and is skipped whole.
    if (std::size_t ws = white_space_length_at(text, i)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    std::size_t quoted = quote_aware ? quoted_length_at(text, i) : 0;
    // A closed quoted string is stepped over in one move; an unclosed quote moves on one byte like
    // any other character, so in a 'b c' d the middle word is 'b c'.
    i += quoted ? quoted : 1;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
  // A sequence cut off by the end of the text is not white space.
  if (pos + len > text.size()) return 0;
  return trim_unicode(text.substr(pos, len)).empty() ? len : 0;
}

std::size_t quoted_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  char quote = text[pos];
  if (quote != '\'' && quote != '"') return 0;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    // Only single quotes have the doubled-quote escape, so 'it''s' is one string of length 7.
    if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1 - pos;
  }
  return 0;
}

std::vector<std::string_view> split_words(std::string_view text) { return split(text, false); }

std::vector<std::string_view> split_quoted_words(std::string_view text) { return split(text, true); }

std::string join_words(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view word : words) {
    // The space goes only between words, so no words give an empty string.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string collapse_white_space(std::string_view text) { return join_words(split_quoted_words(text)); }

}  // namespace lumaret
