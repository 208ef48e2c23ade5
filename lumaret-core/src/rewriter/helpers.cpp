#include "rewriter/helpers.hpp"

#include <fmt/format.h>

#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

std::vector<sqlkit::Expr> flatten_and(const sqlkit::Expr& expr) {
  // Walks with an explicit stack: AND chains can be as long as the SQL text allows.
  std::vector<sqlkit::Expr> out;
  std::vector<const sqlkit::Expr*> pending{&expr};
  while (!pending.empty()) {
    const sqlkit::Expr* e = pending.back();
    pending.pop_back();
    auto* op = e->get_if<sqlkit::BinaryOp>();
    if (op && op->op == sqlkit::BinaryOperator::And) {
      pending.push_back(op->right.get());
      pending.push_back(op->left.get());
    } else {
      out.push_back(*e);
    }
  }
  return out;
}

std::optional<sqlkit::Expr> rebuild_and(std::vector<sqlkit::Expr> exprs) { return sql::and_exprs(std::move(exprs)); }

namespace {

// Whether `word` (ASCII lower-cased) stands in `text` (lower-cased) as a word of its own.
bool mentions(std::string_view text, std::string_view word) {
  auto part_of_name = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !part_of_name(text[at - 1])) && (end == text.size() || !part_of_name(text[end]))) return true;
  }
  return false;
}

}  // namespace

UnmentionedNames::UnmentionedNames(std::string_view text) : text_(ascii_lower(text)) {}

bool UnmentionedNames::free(std::string_view name) const {
  const std::string lower = ascii_lower(name);
  return !given_.contains(lower) && !mentions(text_, lower);
}

std::string UnmentionedNames::unused(std::string_view base) {
  std::string name(base);
  for (int n = 2; !free(name); ++n) name = fmt::format("{}_{}", base, n);
  given_.insert(ascii_lower(name));
  return name;
}

}  // namespace lumaret::rewriter
