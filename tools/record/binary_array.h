/* SPDX-License-Identifier: MIT */
// A one-dimensional array in PostgreSQL's binary form, as a bytea[] or
// bigint[] parameter takes it. One such parameter carries a whole column
// of a batch, so that the server parses a few parameters a statement
// instead of several a row, and no byte of a value needs escaping.
#ifndef CONFIGURATION_EVENT_RECORD_BINARY_ARRAY_H
#define CONFIGURATION_EVENT_RECORD_BINARY_ARRAY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace record {

class BinaryArray {
 public:
  enum class Of { bytea, bigint };
  explicit BinaryArray(Of element) : element_{element} {}

  // Elements of a bytea array: bytes as they are, or NULL.
  void add(std::string_view bytes);
  void add(const std::optional<std::string> &bytes);
  // An element of a bigint array.
  void add(std::int64_t value);

  unsigned type() const;       // the array type's oid, for the parameter
  std::string encoded() const;  // the header, then the elements

 private:
  void add_length(std::uint32_t length);

  const Of element_;
  std::string elements_;
  std::uint32_t count_ = 0;
  bool has_null_ = false;
};

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_BINARY_ARRAY_H
