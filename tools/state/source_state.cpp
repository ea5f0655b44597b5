// SPDX-License-Identifier: MIT
#include "source_state.h"

#include <charconv>

namespace state {
namespace {

constexpr std::string_view format_tag = "entries1";

std::optional<EntryState> state_after(const std::optional<std::string> &type) {
  if (!type) return std::nullopt;
  if (*type == "added_entries" || *type == "changed_entries") return EntryState::active;
  if (*type == "inactivated_entries") return EntryState::inactive;
  if (*type == "invalidated_entries") return EntryState::invalid;
  return std::nullopt;
}

std::optional<EntryState> state_named(std::string_view name) {
  for (const EntryState state : {EntryState::active, EntryState::inactive, EntryState::invalid, EntryState::unknown})
    if (name == state_name(state)) return state;
  return std::nullopt;
}

// Text tokens start with '=' so that an empty one still shows; the bytes
// that would split the line or the tokens are percent-encoded.
void append_text(std::string &out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += " =";
  for (const char byte : text) {
    if (byte == '%' || byte == ' ' || byte == '\n' || byte == '\r') {
      out += '%';
      out += hex[static_cast<unsigned char>(byte) >> 4];
      out += hex[static_cast<unsigned char>(byte) & 0xf];
    } else {
      out += byte;
    }
  }
}

template <typename Number>
void append_number(std::string &out, Number number) {
  out += ' ';
  out += std::to_string(number);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> token() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t space = rest_.find(' ');
    const std::string_view word = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view{} : rest_.substr(space + 1);
    return word;
  }

  template <typename Number>
  bool number(Number &value) {
    const auto word = token();
    if (!word) return false;
    const auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), value);
    return error == std::errc{} && end == word->data() + word->size();
  }

  bool text(std::string &value) {
    const auto word = token();
    if (!word || word->empty() || word->front() != '=') return false;
    value.clear();
    for (std::size_t index = 1; index < word->size(); ++index) {
      if ((*word)[index] != '%') {
        value += (*word)[index];
        continue;
      }
      unsigned byte = 0;
      const char *const from = word->data() + index + 1;
      if (index + 2 >= word->size() || std::from_chars(from, from + 2, byte, 16).ptr != from + 2) return false;
      value += static_cast<char>(byte);
      index += 2;
    }
    return true;
  }

  bool optional_text(std::optional<std::string> &value) {
    if (rest_.substr(0, 2) == "- " || rest_ == "-") {
      token();
      value.reset();
      return true;
    }
    value.emplace();
    return text(*value);
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

const char *state_name(EntryState state) {
  switch (state) {
    case EntryState::active: return "active";
    case EntryState::inactive: return "inactive";
    case EntryState::invalid: return "invalid";
    case EntryState::unknown: break;
  }
  return "unknown";
}

SourceState::SourceState(std::size_t max_entries) : max_entries_(max_entries > 0 ? max_entries : 1) {}

void SourceState::fold(const Event &event) {
  const auto [found, added] = entries_.try_emplace(event.id);
  Entry &entry = found->second;
  if (!added) by_age_.erase({entry.sequence, event.id});
  if (event.type && *event.type == "added_entries") entry.settings.clear();
  for (const auto &[key, value] : event.pairs) entry.settings.insert_or_assign(key, value);
  if (const std::optional<EntryState> next = state_after(event.type)) entry.state = *next;
  entry.type = event.type;
  entry.sequence = event.sequence;
  entry.changed_us = event.received_us;
  by_age_.emplace(entry.sequence, event.id);
  sequence_ = event.sequence;
  updated_us_ = event.received_us;
  while (entries_.size() > max_entries_) forget_oldest();
}

void SourceState::forget_oldest() {
  const auto oldest = by_age_.begin();
  entries_.erase(oldest->second);
  by_age_.erase(oldest);
  ++dropped_;
}

std::string SourceState::serialize() const {
  std::string out{format_tag};
  append_number(out, sequence_);
  append_number(out, updated_us_);
  append_number(out, dropped_);
  append_number(out, entries_.size());
  for (const auto &[id, entry] : entries_) {
    append_text(out, id);
    out += ' ';
    out += state_name(entry.state);
    if (entry.type) append_text(out, *entry.type);
    else out += " -";
    append_number(out, entry.sequence);
    append_number(out, entry.changed_us);
    append_number(out, entry.settings.size());
    for (const auto &[key, value] : entry.settings) {
      append_text(out, key);
      append_text(out, value);
    }
  }
  return out;
}

std::optional<SourceState> SourceState::parse(std::string_view text, std::size_t max_entries) {
  Reader reader{text};
  SourceState result{max_entries};
  std::size_t count = 0;
  if (reader.token() != format_tag || !reader.number(result.sequence_) || !reader.number(result.updated_us_) ||
      !reader.number(result.dropped_) || !reader.number(count))
    return std::nullopt;
  for (std::size_t index = 0; index < count; ++index) {
    std::string id;
    Entry entry;
    std::size_t settings = 0;
    if (!reader.text(id)) return std::nullopt;
    const auto name = reader.token();
    const std::optional<EntryState> state = name ? state_named(*name) : std::nullopt;
    if (!state || !reader.optional_text(entry.type) || !reader.number(entry.sequence) ||
        !reader.number(entry.changed_us) || !reader.number(settings))
      return std::nullopt;
    entry.state = *state;
    for (std::size_t setting = 0; setting < settings; ++setting) {
      std::string key;
      std::string value;
      if (!reader.text(key) || !reader.text(value)) return std::nullopt;
      entry.settings.insert_or_assign(std::move(key), std::move(value));
    }
    result.by_age_.emplace(entry.sequence, id);
    result.entries_.insert_or_assign(std::move(id), std::move(entry));
  }
  if (!reader.done()) return std::nullopt;
  while (result.entries_.size() > result.max_entries_) result.forget_oldest();
  return result;
}

}  // namespace state
