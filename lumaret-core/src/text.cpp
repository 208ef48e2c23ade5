/*
 * Decodes UTF-8 one code point at a time, reading any bad byte as a single replacement code point,
 * and builds trimming and debug quoting on that. The case helpers fold ASCII letters only.
 */
#include "text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumaret {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Decodes the code point starting at `pos`; sets `len` to its byte length (1 for invalid bytes).
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte gives the sequence length 1 to 4; a continuation byte or an unused lead byte
  // gives 0.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // If the sequence is invalid or cut off at the end, one byte is consumed, so the caller moves on
  // to the next byte.
  if (n == 0 || pos + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    // Every following byte must be a continuation byte; otherwise only the lead is consumed and
    // the next byte is read afresh.
    if ((c >> 6) != 0x2) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// Byte length of the white-space code point that ends at `end` (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    auto b = static_cast<unsigned char>(s[end - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the code point starts further back
    size_t len = 0;
    char32_t cp = decode_at(s, end - back, len);
    // The sequence must end exactly at end: a lead byte whose sequence is longer than the bytes
    // before end is not counted.
    return len == back && is_unicode_white_space(cp) ? back : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    char32_t cp = decode_at(text, begin, len);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  // An all-white text stops at begin and gives an empty view.
  while (end > begin) {
    size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  // The result views the caller's text, so it lives no longer than that text.
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_icontains(std::string_view text, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto found = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                           [&](char x, char y) { return lower(x) == lower(y); });
  // With an empty needle, search returns text.begin(), which is text.end() when the text is empty
  // too; the second test makes that a match.
  return found != text.end() || needle.empty();
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace lumaret
