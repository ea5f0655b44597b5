// SPDX-License-Identifier: MIT
#include "binary_array.h"

namespace record {
namespace {

// The catalog's oids of the element and array types.
constexpr std::uint32_t bytea_oid = 17;
constexpr std::uint32_t bigint_oid = 20;
constexpr unsigned bytea_array_oid = 1001;
constexpr unsigned bigint_array_oid = 1016;
constexpr std::uint32_t null_length = 0xffffffff;  // -1

// Every integer of the format is big-endian.
void append_big_endian(std::string &out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

void BinaryArray::add_length(std::uint32_t length) {
  append_big_endian(elements_, length, 4);
  ++count_;
}

void BinaryArray::add(std::string_view bytes) {
  add_length(static_cast<std::uint32_t>(bytes.size()));
  elements_.append(bytes);
}

void BinaryArray::add(const std::optional<std::string> &bytes) {
  if (bytes) {
    add(std::string_view{*bytes});
  } else {
    add_length(null_length);
    has_null_ = true;
  }
}

void BinaryArray::add(std::int64_t value) {
  add_length(8);
  append_big_endian(elements_, static_cast<std::uint64_t>(value), 8);
}

unsigned BinaryArray::type() const { return element_ == Of::bytea ? bytea_array_oid : bigint_array_oid; }

// Dimensions, a has-NULL flag, the element type; then for the one
// dimension its length and lower bound (1). An empty array has no
// dimension.
std::string BinaryArray::encoded() const {
  const int dimensions = count_ == 0 ? 0 : 1;
  std::string out;
  out.reserve(20 + elements_.size());
  append_big_endian(out, static_cast<std::uint32_t>(dimensions), 4);
  append_big_endian(out, has_null_ ? 1 : 0, 4);
  append_big_endian(out, element_ == Of::bytea ? bytea_oid : bigint_oid, 4);
  if (dimensions == 1) {
    append_big_endian(out, count_, 4);
    append_big_endian(out, 1, 4);
  }
  out += elements_;
  return out;
}

}  // namespace record
