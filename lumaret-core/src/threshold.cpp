#include "threshold.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

namespace lumaret {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& i) {
  const std::size_t from = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

bool is_bound(ThresholdDirection d) {
  return d == ThresholdDirection::LowerBound || d == ThresholdDirection::UpperBound;
}

}  // namespace

std::optional<double> parse_threshold_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = skip_digits(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skip_digits(text, i);
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (skip_digits(text, i) == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars takes no leading '+'; the sign is applied afterwards.
  double value = 0.0;
  const char* first = text.data() + mantissa;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc{} || end != last || !std::isfinite(value)) return std::nullopt;
  return (mantissa > 0 && text[0] == '-') ? -value : value;
}

Dominance compare_thresholds(const ThresholdPredicate& recorded, const ThresholdPredicate& incoming) {
  if (!is_bound(recorded.direction) || recorded.direction != incoming.direction) return Dominance::Neither;
  const double o = recorded.value;
  const double n = incoming.value;
  const bool tie = std::fabs(o - n) < std::numeric_limits<double>::epsilon();
  // Of two lower bounds the larger one is stricter; of two upper bounds the smaller one.
  const bool lower = recorded.direction == ThresholdDirection::LowerBound;
  const bool recorded_stricter = lower ? o > n : o < n;
  const bool incoming_stricter = lower ? n > o : n < o;
  if (recorded_stricter || (tie && recorded.strict && !incoming.strict)) return Dominance::NewDominated;
  if (incoming_stricter || (tie && incoming.strict && !recorded.strict)) return Dominance::RecordedDominated;
  return Dominance::Neither;
}

std::vector<bool> dominance_keep_flags(std::span<const std::optional<ThresholdPredicate>> thresholds) {
  std::vector<bool> keep(thresholds.size(), true);
  // Key (expression, direction) -> position of the threshold currently recorded for it.
  std::map<std::pair<std::string_view, ThresholdDirection>, std::size_t> recorded;
  for (std::size_t pos = 0; pos < thresholds.size(); ++pos) {
    const auto& incoming = thresholds[pos];
    if (!incoming || !is_bound(incoming->direction)) continue;
    auto [it, inserted] = recorded.try_emplace({incoming->expression, incoming->direction}, pos);
    if (inserted) continue;
    switch (compare_thresholds(*thresholds[it->second], *incoming)) {
      case Dominance::NewDominated:
        keep[pos] = false;
        break;
      case Dominance::RecordedDominated:
        keep[it->second] = false;
        it->second = pos;
        break;
      case Dominance::Neither:
        break;
    }
  }
  return keep;
}

}  // namespace lumaret
