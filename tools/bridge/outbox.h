/* SPDX-License-Identifier: MIT */
// The outbox: every event the bridge publishes is first appended to a
// bounded file on disk, and leaves it when the broker acknowledges it
// (PUBACK), so that events survive a broker outage and a bridge restart.
//
// DIR/outbox   records, appended: a header (magic, body size, record
//              number, topic size, checksum) and the topic and payload.
//              A torn record at the end (a crash mid-write) is cut off
//              on open.
// DIR/state    what is acknowledged (records up to a number), the next
//              sequence number of each source, the retained topics and
//              the entries of each source (as the bridge gives them, one
//              line of text); replaced whole, atomically.
// DIR/lock     held (flock) while a bridge uses the directory.
//
// The directory is mode 0700 and the files 0600, owned by the bridge's
// user; anything else is refused. When appending a record would take the
// file past max_bytes, the acknowledged records at its front are dropped
// by rewriting it; if the unacknowledged ones alone leave no room, the new
// record is refused: the oldest events are kept, the newest dropped.
#ifndef CONFIGURATION_EVENT_BRIDGE_OUTBOX_H
#define CONFIGURATION_EVENT_BRIDGE_OUTBOX_H

#include <glib.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace bridge {

class Outbox {
 public:
  static constexpr guint64 default_max_bytes = 16 * 1024 * 1024;
  // Sequence numbers are reserved on disk this far ahead, so that after a
  // crash numbering resumes past any number that may have been published.
  static constexpr guint64 sequence_reserve = 1 << 16;
  // At most this much of what waits to be sent is also kept in memory.
  static constexpr std::size_t copy_limit = 256 * 1024;

  struct Record {
    guint64 number = 0;
    std::string topic;
    std::string payload;
  };

  static std::unique_ptr<Outbox> open(const std::string &directory, guint64 max_bytes, GError **error);
  ~Outbox();
  Outbox(const Outbox &) = delete;
  Outbox &operator=(const Outbox &) = delete;

  // The next sequence number of source, from 1; never repeats for this
  // directory, across restarts and crashes.
  guint64 next_sequence(const std::string &source);

  // False when the record does not fit: it is dropped.
  bool append(std::string_view topic, std::string_view payload);

  // The oldest record not yet handed out, now in flight; false if none.
  bool take_unsent(Record &record);
  void acknowledged(guint64 number);
  // The connection is gone: records in flight are unsent again.
  void requeue_in_flight();

  std::size_t in_flight() const { return in_flight_; }
  std::size_t unacknowledged() const { return entries_.size(); }
  bool has_unsent() const { return unsent_ < entries_.size(); }
  guint64 pending_bytes() const { return end_ - head_offset(); }

  // The number of the last record appended (0 before the first).
  guint64 last_appended() const { return next_number_ - 1; }
  // Every record up to this number has been handed out on this
  // connection, or acknowledged.
  guint64 handed_out_through() const;

  // Retained topics the broker may hold from us.
  const std::set<std::string> &retained() const { return retained_; }
  void set_retained(const std::string &topic, bool retained);

  // Each source's entries, one line of text each, kept with the state.
  const std::map<std::string, std::string> &states() const { return states_; }
  void set_state(const std::string &source, std::string text);
  void erase_state(const std::string &source);

  // fdatasync of the records and the state written, when either changed.
  // Also gives back the file's space once everything is acknowledged.
  bool sync(GError **error);
  // sync, with the exact next sequence numbers (no reserve): for a clean exit.
  bool close(GError **error);

 private:
  enum class State : unsigned char { unsent, in_flight, acknowledged };
  struct Entry {
    guint64 offset;
    guint64 number;
    guint32 size;
    State state;
  };

  Outbox(std::string directory, guint64 max_bytes);
  bool load(GError **error);
  bool read_record(const Entry &entry, std::string &bytes);
  bool load_state(GError **error);
  bool write_state(bool reserve, GError **error);
  bool compact(GError **error);
  guint64 head_offset() const { return entries_.empty() ? end_ : entries_.front().offset; }

  const std::string directory_;
  const guint64 max_bytes_;
  int directory_fd_ = -1;
  int lock_fd_ = -1;
  int file_fd_ = -1;
  guint64 end_ = 0;               // the file's size
  guint64 next_number_ = 1;       // of the next record appended
  guint64 acked_through_ = 0;     // every record up to this number is acknowledged
  std::deque<Entry> entries_;     // unacknowledged, in file order
  std::size_t unsent_ = 0;        // index of the first unsent entry
  std::size_t in_flight_ = 0;
  // The bytes of the newest records appended and not yet taken, in order,
  // so that a record published right after its append is not read back.
  std::deque<std::pair<guint64, std::string>> copies_;
  std::size_t copy_bytes_ = 0;
  std::map<std::string, guint64> next_sequence_;
  std::map<std::string, guint64> reserved_;  // sequence numbers below these are on disk
  std::set<std::string> retained_;
  std::map<std::string, std::string> states_;
  bool records_dirty_ = false;
  bool state_dirty_ = false;
};

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_OUTBOX_H
