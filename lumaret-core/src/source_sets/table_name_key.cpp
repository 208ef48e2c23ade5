/*
 * Builds a table's key from its parsed name by printing each part inside the quote characters it
 * was written with and joining the parts with dots, so the same name quoted differently gives a
 * different key.
 */
#include "source_sets/table_name_key.hpp"

#include <string>

namespace lumaret::source_sets {

namespace {

void append_quoted(std::string& out, const std::string& value, char open, char close) {
  out += open;
  for (char c : value) {
    out += c;
    // A closing quote inside the value is doubled, so the value a]b with bracket quotes prints as
    // [a]]b].
    if (c == close) out += c;
  }
  out += close;
}

}  // namespace

TableKey table_key_of(const sqlkit::ObjectName& name) {
  std::string text;
  for (const sqlkit::Ident& part : name.parts) {
    if (!text.empty()) text += '.';
    switch (part.quote) {
      case sqlkit::QuoteStyle::None: text += part.value; break;
      case sqlkit::QuoteStyle::Double: append_quoted(text, part.value, '"', '"'); break;
      case sqlkit::QuoteStyle::Backtick: append_quoted(text, part.value, '`', '`'); break;
      case sqlkit::QuoteStyle::Bracket: append_quoted(text, part.value, '[', ']'); break;
    }
  }
  return TableKey(text);
}

}  // namespace lumaret::source_sets
