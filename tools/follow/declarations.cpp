// SPDX-License-Identifier: MIT
#include "declarations.h"

#include "event_service_protocol.h"

#include <algorithm>
#include <string_view>

namespace follow {

// Entries without a fixed value are skipped, because their value can differ from event to event
// and says nothing about the source. If a key has several fixed entries, the last one wins; a key
// with none leaves its field as it was.
void read_source(Declaration &declaration) {
  for (const LayoutEntry &entry : declaration.layout) {
    if (!entry.fixed) continue;
    if (entry.key == "service") declaration.service = entry.value;
    else if (entry.key == "object") declaration.object = entry.value;
    else if (entry.key == "interface") declaration.interface = entry.value;
  }
}

// The prefix ends in a slash and the path must be longer than it, so neither the parent object nor
// the bare prefix passes.
bool is_declaration_path(const std::string &path) {
  constexpr std::string_view prefix{EVENT_SERVICE_DECLARATIONS_PATH "/"};
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// A known path with the same id leaves both fields of the result empty. The same path with another
// id fills both, and a new path fills declared alone. declared points into the map and stays valid
// until that entry is erased.
DeclarationTable::Added DeclarationTable::add(Declaration declaration) {
  Added added;
  const auto known = by_path_.find(declaration.path);
  if (known != by_path_.end() && known->second.id == declaration.id) return added;
  if (known != by_path_.end()) {
    added.replaced = std::move(known->second);
    by_path_.erase(known);
  }
  // The key gets its own copy, so it does not depend on when declaration is moved from.
  const std::string path = declaration.path;
  added.declared = &by_path_.emplace(path, std::move(declaration)).first->second;
  return added;
}

std::optional<Declaration> DeclarationTable::remove(const std::string &path) {
  const auto known = by_path_.find(path);
  if (known == by_path_.end()) return std::nullopt;
  Declaration removed = std::move(known->second);
  by_path_.erase(known);
  return removed;
}

std::vector<Declaration> DeclarationTable::take_all() {
  std::vector<Declaration> all;
  all.reserve(by_path_.size());
  // Moving leaves hollow entries behind, hence the clear() that follows.
  for (auto &entry : by_path_) all.push_back(std::move(entry.second));
  by_path_.clear();
  sort_by_id(all);
  return all;
}

const Declaration *DeclarationTable::find(const std::string &path) const {
  const auto known = by_path_.find(path);
  return known == by_path_.end() ? nullptr : &known->second;
}

void sort_by_id(std::vector<Declaration> &declarations) {
  std::sort(declarations.begin(), declarations.end(),
            [](const Declaration &left, const Declaration &right) { return left.id < right.id; });
}

// The empty owner is tested first: a message without a sender arrives here as "", which would
// otherwise equal an empty owner and pass.
std::string sender_problem(const std::string &owner, const std::string &sender, const std::string &member,
                           const std::string &path) {
  const std::string what = "ignoring " + member + " on " + path + " from " + sender;
  if (owner.empty()) return what + ": " EVENT_SERVICE_BUS_NAME " has no owner";
  if (sender != owner) return what + ", which is not " EVENT_SERVICE_BUS_NAME " (owned by " + owner + ")";
  return {};
}

// With id 7 known at a path, an Event there carrying 6 gets a problem and no declaration. The
// returned pointer belongs to the table, so use it before the table changes.
EventCheck check_event(const DeclarationTable &table, const std::string &path, std::uint32_t id) {
  EventCheck check;
  const Declaration *const known = table.find(path);
  if (known == nullptr) {
    check.problem = "ignoring an Event on " + path + ", which is not a declaration of " EVENT_SERVICE_BUS_NAME;
  } else if (known->id != id) {
    check.problem = "ignoring an Event on " + path + " with declaration_id " + std::to_string(id) +
                    ": that declaration's DeclarationId is " + std::to_string(known->id);
  } else {
    check.declaration = known;
  }
  return check;
}

}  // namespace follow
