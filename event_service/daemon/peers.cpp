// SPDX-License-Identifier: MIT
#include "peers.h"

namespace eventd {

// Builds the refusal for a full waiting queue, with limit_text wording its message.
Outcome too_many_waiting(std::size_t limit) {
  return Outcome{Refusal::limit_exceeded, limit_text(limit, "calls waiting per connection", "--max-pending-calls")};
}

}  // namespace eventd
