// SPDX-License-Identifier: MIT
#include "log_writer.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace program_log {
namespace {

// Routes the records of GLib's structured logging through one writer function. install() builds a
// Writer and hands it to GLib as user data. From then on write_record() receives each record, asks
// GLib's own filter whether to drop it, tries to_journal() when stderr is the journal, and
// otherwise writes the text from line() to stderr. Nothing changes the Writer after install(), so
// threads that log at once can read it without a lock.
constexpr const char *identifier_field = "SYSLOG_IDENTIFIER";

struct Writer {
  std::string program;
  std::string identifier;  // in the journal
  bool journal = false;    // stderr is the journal
};

std::string journal_identifier(std::string identifier) {
  for (char &c : identifier)
    if (c == ' ') c = '-';
  return identifier;
}

std::string_view value_of(const GLogField &field) {
  const auto *const text = static_cast<const char *>(field.value);
  if (text == nullptr) return {};
  // A negative length marks a NUL-terminated value; any other value need not end in a NUL, so its
  // length bounds the view.
  return field.length < 0 ? std::string_view{text} : std::string_view{text, static_cast<std::size_t>(field.length)};
}

// The record's field named key, or nullptr.
const GLogField *find_field(const GLogField *fields, gsize count, std::string_view key) {
  for (gsize index = 0; index < count; ++index)
    if (fields[index].key != nullptr && key == fields[index].key) return &fields[index];
  return nullptr;
}

const char *level_word(GLogLevelFlags level) {
  // The level is a bit mask that can carry further flags such as G_LOG_FLAG_FATAL, hence bit tests
  // and not equality.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return "error: ";
  if ((level & G_LOG_LEVEL_WARNING) != 0) return "warning: ";
  if ((level & G_LOG_LEVEL_DEBUG) != 0) return "debug: ";
  return "";
}

void append_escaped(std::string &out, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  for (const char c : message) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      // Room for a backslash, an x, two digits and the NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
}

// The record's fields and the program's SYSLOG_IDENTIFIER, unless it has one.
GLogWriterOutput to_journal(GLogLevelFlags level, const GLogField *fields, gsize count, const Writer &writer) {
  if (find_field(fields, count, identifier_field) != nullptr)
    return g_log_writer_journald(level, fields, count, nullptr);
  // GLib's array is const, so the extra field goes into a copy of it.
  std::vector<GLogField> with_identifier(fields, fields + count);
  with_identifier.push_back(GLogField{identifier_field, writer.identifier.c_str(), -1});
  return g_log_writer_journald(level, with_identifier.data(), with_identifier.size(), nullptr);
}

GLogWriterOutput write_record(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer data) {
  const auto &writer = *static_cast<const Writer *>(data);
  const GLogField *const domain = find_field(fields, count, "GLIB_DOMAIN");
  // The copy adds the NUL that the filter's C string needs and a field with a length may lack.
  const std::string domain_name = domain != nullptr ? std::string{value_of(*domain)} : std::string{};
  if (g_log_writer_default_would_drop(level, domain != nullptr ? domain_name.c_str() : nullptr))
    return G_LOG_WRITER_HANDLED;
  // A journal that does not take the record: stderr still does.
  if (writer.journal && to_journal(level, fields, count, writer) == G_LOG_WRITER_HANDLED) return G_LOG_WRITER_HANDLED;
  const GLogField *const message = find_field(fields, count, "MESSAGE");
  const std::string text = line(writer.program, level, message != nullptr ? value_of(*message) : "");
  // One write, so that records from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

void release_writer(gpointer data) { const std::unique_ptr<const Writer> owned{static_cast<const Writer *>(data)}; }

}  // namespace

std::string line(std::string_view program, GLogLevelFlags level, std::string_view message) {
  std::string out{program};
  out += ": ";
  out += level_word(level);
  append_escaped(out, message);
  out += '\n';
  return out;
}

void install(const char *program_name) {
  auto writer = std::make_unique<Writer>();
  writer->program = program_name;
  writer->identifier = journal_identifier(program_name);
  writer->journal = g_log_writer_is_journald(fileno(stderr)) != FALSE;
  // GLib owns the Writer from here and gives it back through release_writer().
  g_log_set_writer_func(write_record, writer.release(), release_writer);
}

}  // namespace program_log
