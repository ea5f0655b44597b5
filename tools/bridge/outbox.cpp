// SPDX-License-Identifier: MIT
#include "outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace bridge {
namespace {

// Keeps events in an append-only record file and follows each one from append through take_unsent
// to acknowledged, with a deque of entries mirroring the part of the file still waiting. open must
// take the lock and read the state before it scans the records, because the acknowledged mark
// decides which of them still count. Appends go to the descriptor's own write position, which has
// to match end_, while reads use pread and leave that position alone. sync flushes the records
// first, then writes the state, and only then empties a fully acknowledged file.
constexpr guint32 record_magic = 0x424f4543;  // "CEOB"
constexpr std::size_t header_size = 24;
constexpr const char *state_magic = "configuration-event bridge outbox 1";

// Stored as raw memory, so the fields are in the host's byte order: 4 + 4 + 8 + 4 + 4 = 24 bytes.
// body_size covers topic and payload together and topic_size tells where to split them. A 10-byte
// topic with a 90-byte payload gives body_size 100 and a record of 124 bytes.
struct Header {
  guint32 magic;
  guint32 body_size;
  guint64 number;
  guint32 topic_size;
  guint32 checksum;
};
static_assert(sizeof(Header) == header_size, "the record header has no padding");

guint32 fnv1a(guint32 hash, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (std::size_t index = 0; index < size; ++index) hash = (hash ^ bytes[index]) * 16777619u;
  return hash;
}

// Chains FNV-1a over the sizes, the number and the body. The magic is left out, since load
// compares it directly, and so is the checksum field, which lets append compute the value while
// that field is still zero.
guint32 checksum(const Header &header, std::string_view body) {
  guint32 hash = 2166136261u;
  hash = fnv1a(hash, &header.body_size, sizeof header.body_size);
  hash = fnv1a(hash, &header.number, sizeof header.number);
  hash = fnv1a(hash, &header.topic_size, sizeof header.topic_size);
  return fnv1a(hash, body.data(), body.size());
}

// Returns false so that callers can fail in one statement. The code defaults to errno as it is at
// the call, so a caller that has to clean up first must save errno and pass it, as compact does.
bool fail(GError **error, const std::string &what, int code = errno) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s: %s", what.c_str(), g_strerror(code));
  return false;
}

// A single write may take fewer bytes than asked, hence the loop. On false some bytes may already
// be in the file: append cuts them off again and compact throws its new file away.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// End of file before size bytes counts as failure, just like an error; load depends on that to
// find where the whole records stop.
bool read_exactly(int fd, guint64 offset, char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<guint64>(got);
  }
  return true;
}

// Only the bridge's user may reach what the outbox holds.
bool private_to_us(int fd, const std::string &what, bool directory, GError **error) {
  struct stat status {};
  // The check is made on the open descriptor, not the path, so what is examined is the very object
  // used afterwards.
  if (fstat(fd, &status) != 0) return fail(error, what);
  const bool right_type = directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  // 077 selects the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if (!right_type || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                "%s must be a %s of mode %s owned by uid %u (it is mode %04o, uid %u)", what.c_str(),
                directory ? "directory" : "file", directory ? "0700" : "0600", static_cast<unsigned>(geteuid()),
                static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned>(status.st_uid));
    return false;
  }
  return true;
}

int open_private(int directory_fd, const std::string &directory, const char *name, GError **error) {
  // O_NOFOLLOW refuses a symbolic link in the file's place. The 0600 applies only when the file is
  // created, so an existing one still has to pass private_to_us.
  const int fd = openat(directory_fd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string what = directory + "/" + name;
  if (fd < 0) {
    fail(error, "cannot open " + what);
    return -1;
  }
  if (!private_to_us(fd, what, false, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Outbox::Outbox(std::string directory, guint64 max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {}

Outbox::~Outbox() {
  // Descriptors never opened are still -1, so this also cleans up after an open that failed
  // halfway. The lock goes after the record file, so nobody else gets in while that file is still
  // open here.
  for (const int fd : {file_fd_, lock_fd_, directory_fd_})
    if (fd >= 0) ::close(fd);
}

std::unique_ptr<Outbox> Outbox::open(const std::string &directory, guint64 max_bytes, GError **error) {
  std::unique_ptr<Outbox> outbox{new Outbox{directory, max_bytes}};
  // Succeeds for a directory that already exists and leaves its mode as it is, which is why the
  // mode is checked separately below.
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    fail(error, "cannot create the outbox directory " + directory);
    return nullptr;
  }
  outbox->directory_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (outbox->directory_fd_ < 0) {
    fail(error, "cannot open the outbox directory " + directory);
    return nullptr;
  }
  if (!private_to_us(outbox->directory_fd_, "the outbox directory " + directory, true, error)) return nullptr;
  outbox->lock_fd_ = open_private(outbox->directory_fd_, directory, "lock", error);
  if (outbox->lock_fd_ < 0) return nullptr;
  // LOCK_NB makes a second bridge fail at once instead of waiting. The lock has its own file
  // because compact replaces the record file by rename, and a lock on that would stay with the old
  // inode. It must be held before load, which may truncate.
  if (flock(outbox->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "the outbox %s is in use by another bridge", directory.c_str());
    return nullptr;
  }
  outbox->file_fd_ = open_private(outbox->directory_fd_, directory, "outbox", error);
  // load_state comes first: load needs acked_through_ to tell waiting records from finished ones.
  if (outbox->file_fd_ < 0 || !outbox->load_state(error) || !outbox->load(error)) return nullptr;
  return outbox;
}

bool Outbox::load_state(GError **error) {
  const std::string path = directory_ + "/state";
  gchar *raw = nullptr;
  gsize size = 0;
  GError *read_error = nullptr;
  if (!g_file_get_contents(path.c_str(), &raw, &size, &read_error)) {
    // A missing state file is a fresh outbox and counts as success, with the members left at their
    // defaults; other read errors are passed to the caller.
    const bool absent = g_error_matches(read_error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (absent) g_error_free(read_error);
    else g_propagate_error(error, read_error);
    return absent;
  }
  const std::string text{raw, size};
  g_free(raw);
  std::istringstream lines{text};
  std::string line;
  if (!std::getline(lines, line) || line != state_magic) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s is not an outbox state file", path.c_str());
    return false;
  }
  while (std::getline(lines, line)) {
    std::istringstream fields{line};
    std::string kind;
    fields >> kind;
    if (kind == "acked") {
      fields >> acked_through_;
    } else if (kind == "sequence") {
      guint64 next = 0;
      std::string source;
      fields >> next;
      // Skips the single space after the number, so that getline takes the whole rest of the line
      // and a source with spaces survives.
      fields.ignore(1);
      std::getline(fields, source);
      next_sequence_[source] = next;
      // Reserving no further than next makes the first next_sequence for this source write a new
      // reservation before it returns.
      reserved_[source] = next;
    } else if (kind == "entries") {
      // "entries SIZE SOURCE TEXT": the source may hold spaces.
      std::size_t size = 0;
      fields >> size;
      fields.ignore(1);
      std::string source(size, '\0');
      fields.read(source.data(), static_cast<std::streamsize>(size));
      fields.ignore(1);
      std::string text;
      std::getline(fields, text);
      if (fields) states_[source] = std::move(text);
    } else if (kind == "retained") {
      std::string topic;
      fields.ignore(1);
      std::getline(fields, topic);
      retained_.insert(topic);
    }
  }
  return true;
}

bool Outbox::load(GError **error) {
  // Numbering continues after the acknowledged mark even when the file is empty, so a new record
  // is never taken for an old acknowledged one on the next load.
  next_number_ = acked_through_ + 1;
  guint64 offset = 0;
  std::string body;
  for (;;) {
    Header header{};
    if (!read_exactly(file_fd_, offset, reinterpret_cast<char *>(&header), header_size)) break;
    // The scan stops at the first record that fails a test, and everything from there on is cut
    // off below. The topic_size test keeps the topic inside the body, which take_unsent relies on
    // when it splits them.
    if (header.magic != record_magic || header.topic_size > header.body_size) break;
    body.resize(header.body_size);
    if (!read_exactly(file_fd_, offset + header_size, body.data(), body.size())) break;
    if (checksum(header, body) != header.checksum) break;
    const guint32 size = static_cast<guint32>(header_size + header.body_size);
    // Acknowledged records still in the file are stepped over but get no entry. With
    // acked_through_ 10 and records 9 to 12 in the file, 11 and 12 become entries and the next
    // number is 13.
    if (header.number > acked_through_)
      entries_.push_back(Entry{offset, header.number, size, State::unsent});
    next_number_ = std::max(next_number_, header.number + 1);
    offset += size;
  }
  struct stat status {};
  if (fstat(file_fd_, &status) != 0) return fail(error, "cannot read " + directory_ + "/outbox");
  if (static_cast<guint64>(status.st_size) != offset) {
    g_warning("cutting %s/outbox at %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " bytes: the rest is torn",
              directory_.c_str(), offset, static_cast<guint64>(status.st_size));
    if (ftruncate(file_fd_, static_cast<off_t>(offset)) != 0) return fail(error, "cannot cut " + directory_ + "/outbox");
  }
  end_ = offset;
  // pread did not move the file position, so it is set here to where the next append has to write.
  if (lseek(file_fd_, static_cast<off_t>(end_), SEEK_SET) < 0) return fail(error, "cannot seek in the outbox");
  if (!entries_.empty())
    g_message("the outbox %s holds %zu events from a previous run", directory_.c_str(), entries_.size());
  return true;
}

// With reserve, stores each sequence number ahead of its real value. The flags and reserved_
// change only after the file has been replaced, so a failed write leaves the state dirty and is
// tried again by the next sync.
bool Outbox::write_state(bool reserve, GError **error) {
  std::string text = std::string{state_magic} + "\nacked " + std::to_string(acked_through_) + "\n";
  for (const auto &[source, next] : next_sequence_) {
    const guint64 bound = reserve ? next + sequence_reserve : next;
    text += "sequence " + std::to_string(bound) + " " + source + "\n";
  }
  for (const std::string &topic : retained_) text += "retained " + topic + "\n";
  for (const auto &[source, entries] : states_)
    text += "entries " + std::to_string(source.size()) + " " + source + " " + entries + "\n";
  const std::string path = directory_ + "/state";
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_DURABLE),
                                0600, error))
    return false;
  for (const auto &[source, next] : next_sequence_) reserved_[source] = reserve ? next + sequence_reserve : next;
  state_dirty_ = false;
  return true;
}

// Hands out the number from memory and writes the state only when it reaches the reserved bound. A
// new source gets 1, its next is 2 and the bound on disk is 2 + 65536 = 65538; after a crash
// numbering resumes at 65538, past whatever was used.
guint64 Outbox::next_sequence(const std::string &source) {
  auto [next, added] = next_sequence_.emplace(source, 1);
  const guint64 sequence = next->second++;
  state_dirty_ = true;
  const auto reserved = reserved_.find(source);
  if (added || reserved == reserved_.end() || sequence >= reserved->second) {
    GError *raw = nullptr;
    if (!write_state(true, &raw)) {
      g_warning("cannot write the outbox state: %s", raw->message);
      g_error_free(raw);
    }
  }
  return sequence;
}

// Copies the bytes from the first waiting entry to the end into a new file and renames it over the
// old one, so a crash leaves either the old file or the new one under the name.
bool Outbox::compact(GError **error) {
  const guint64 head = head_offset();
  const std::string temporary = directory_ + "/outbox.new";
  // Clears away what an interrupted rewrite left behind; otherwise O_EXCL would make the creation
  // fail.
  g_unlink(temporary.c_str());
  const int fd = openat(directory_fd_, "outbox.new", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(error, "cannot create " + temporary);
  std::vector<char> buffer(1 << 16);
  bool copied = true;
  for (guint64 offset = head; copied && offset < end_;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<guint64>(buffer.size(), end_ - offset));
    copied = read_exactly(file_fd_, offset, buffer.data(), chunk) && write_all(fd, buffer.data(), chunk);
    offset += chunk;
  }
  // The data is flushed before the rename, so the name never points to a file whose contents have
  // not reached the disk.
  if (!copied || fdatasync(fd) != 0 || renameat(directory_fd_, "outbox.new", directory_fd_, "outbox") != 0) {
    // Saved now because close and unlink may overwrite errno.
    const int code = errno;
    ::close(fd);
    g_unlink(temporary.c_str());
    return fail(error, "cannot rewrite " + directory_ + "/outbox", code);
  }
  fsync(directory_fd_);
  ::close(file_fd_);
  file_fd_ = fd;
  // The new file starts at the old head, so offsets move down by it: with head 600, an entry at
  // 800 is now at 200.
  for (Entry &entry : entries_) entry.offset -= head;
  end_ -= head;
  records_dirty_ = false;
  return lseek(file_fd_, static_cast<off_t>(end_), SEEK_SET) >= 0 || fail(error, "cannot seek in the outbox");
}

bool Outbox::append(std::string_view topic, std::string_view payload) {
  const std::size_t size = header_size + topic.size() + payload.size();
  // Tests the waiting records alone, as compaction could free no more than the rest. With a limit
  // of 1000, end_ 950 and the head at 600, 350 bytes wait; a 100-byte record fits, but 1050 is
  // past the limit, so the file is compacted and the record lands at 350.
  if (pending_bytes() + size > max_bytes_) return false;
  if (end_ + size > max_bytes_) {
    GError *raw = nullptr;
    if (!compact(&raw)) {
      g_warning("%s", raw->message);
      g_error_free(raw);
      return false;
    }
  }
  std::string record(size, '\0');
  Header header{record_magic, static_cast<guint32>(topic.size() + payload.size()), next_number_,
                static_cast<guint32>(topic.size()), 0};
  std::memcpy(record.data() + header_size, topic.data(), topic.size());
  std::memcpy(record.data() + header_size + topic.size(), payload.data(), payload.size());
  header.checksum = checksum(header, std::string_view{record}.substr(header_size));
  std::memcpy(record.data(), &header, header_size);
  if (!write_all(file_fd_, record.data(), record.size())) {
    g_warning("cannot append to %s/outbox: %s", directory_.c_str(), g_strerror(errno));
    // Whatever part went out is cut off again, so the file stays whole.
    if (ftruncate(file_fd_, static_cast<off_t>(end_)) != 0 || lseek(file_fd_, static_cast<off_t>(end_), SEEK_SET) < 0)
      g_warning("cannot cut %s/outbox back: %s", directory_.c_str(), g_strerror(errno));
    return false;
  }
  entries_.push_back(Entry{end_, next_number_, static_cast<guint32>(size), State::unsent});
  // A record over the copy limit is left out but later, smaller ones may still be kept, so copies_
  // is in number order but can have gaps.
  if (copy_bytes_ + size <= copy_limit) {
    copy_bytes_ += size;
    copies_.emplace_back(next_number_, std::move(record));
  }
  ++next_number_;
  end_ += size;
  records_dirty_ = true;
  return true;
}

bool Outbox::take_unsent(Record &record) {
  while (unsent_ < entries_.size() && entries_[unsent_].state != State::unsent) ++unsent_;
  if (unsent_ == entries_.size()) return false;
  Entry &entry = entries_[unsent_];
  std::string bytes;
  // On a failed read the entry stays unsent and unsent_ still points at it, so a later call tries
  // the same record again.
  if (!read_record(entry, bytes)) return false;
  Header header{};
  std::memcpy(&header, bytes.data(), header_size);
  record.number = entry.number;
  record.topic.assign(bytes, header_size, header.topic_size);
  record.payload.assign(bytes, header_size + header.topic_size, std::string::npos);
  entry.state = State::in_flight;
  ++in_flight_;
  ++unsent_;
  return true;
}

// From the copies when the record is there (records are taken in order,
// so older copies are of no more use), from the file otherwise.
bool Outbox::read_record(const Entry &entry, std::string &bytes) {
  while (!copies_.empty() && copies_.front().first <= entry.number) {
    auto &[number, copy] = copies_.front();
    copy_bytes_ -= copy.size();
    if (number == entry.number) bytes = std::move(copy);
    copies_.pop_front();
  }
  // bytes must come in empty: a matching size then means the copy was found, since a record is at
  // least a header long. After a requeue the copies of earlier records are gone and they are read
  // from the file.
  if (bytes.size() == entry.size) return true;
  bytes.assign(entry.size, '\0');
  if (read_exactly(file_fd_, entry.offset, bytes.data(), bytes.size())) return true;
  g_warning("cannot read %s/outbox: %s", directory_.c_str(), g_strerror(errno));
  return false;
}

void Outbox::acknowledged(guint64 number) {
  // Binary search works because entries are in ascending number order.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), number,
                                      [](const Entry &entry, guint64 wanted) { return entry.number < wanted; });
  // Ignores numbers that are unknown, already acknowledged, or requeued and not handed out again.
  if (found == entries_.end() || found->number != number || found->state != State::in_flight) return;
  found->state = State::acknowledged;
  --in_flight_;
  // Acknowledgements may come out of order, but the mark moves only over an unbroken run at the
  // front. With 4, 5 and 6 in flight, 5 is merely flagged; when 4 arrives both are removed and the
  // mark becomes 5. A restart in between would send 5 again.
  while (!entries_.empty() && entries_.front().state == State::acknowledged) {
    acked_through_ = entries_.front().number;
    entries_.pop_front();
    // Removing the front shifts the indexes, so unsent_ follows to keep naming the same entry.
    if (unsent_ > 0) --unsent_;
    state_dirty_ = true;
  }
}

// Entries already acknowledged behind an older one keep that state; take_unsent skips them as it
// walks again from the front.
void Outbox::requeue_in_flight() {
  for (Entry &entry : entries_)
    if (entry.state == State::in_flight) entry.state = State::unsent;
  in_flight_ = 0;
  unsent_ = 0;
}

void Outbox::set_retained(const std::string &topic, bool retained) {
  const bool changed = retained ? retained_.insert(topic).second : retained_.erase(topic) > 0;
  state_dirty_ = state_dirty_ || changed;
}

guint64 Outbox::handed_out_through() const {
  // After a requeue unsent_ may point at an acknowledged entry, so the search goes on to the first
  // one really unsent; if that is 8, the answer is 7.
  for (std::size_t index = unsent_; index < entries_.size(); ++index)
    if (entries_[index].state == State::unsent) return entries_[index].number - 1;
  return last_appended();
}

void Outbox::set_state(const std::string &source, std::string text) {
  states_[source] = std::move(text);
  state_dirty_ = true;
}

// The erase stands first on purpose: with the operands swapped, a state already dirty would
// short-circuit and the source would never be erased.
void Outbox::erase_state(const std::string &source) { state_dirty_ = states_.erase(source) > 0 || state_dirty_; }

bool Outbox::sync(GError **error) {
  // Records are flushed ahead of the state, so the state on disk does not run ahead of the events
  // appended before it.
  if (records_dirty_) {
    if (fdatasync(file_fd_) != 0) return fail(error, "cannot sync " + directory_ + "/outbox");
    records_dirty_ = false;
  }
  if (state_dirty_ && !write_state(true, error)) return false;
  // The state now says that every record in the file is acknowledged.
  if (entries_.empty() && end_ > 0) {
    // Safe against a crash only in this order: if it stops after the state is written but before
    // the cut, load finds the leftover records at or below the mark and skips them.
    if (ftruncate(file_fd_, 0) != 0 || lseek(file_fd_, 0, SEEK_SET) < 0)
      return fail(error, "cannot empty " + directory_ + "/outbox");
    end_ = 0;
  }
  return true;
}

bool Outbox::close(GError **error) {
  // sync has just written a reserved state, which the exact one then replaces; if only the second
  // write fails, the next run merely skips some numbers.
  if (!sync(error)) return false;
  return write_state(false, error);
}

}  // namespace bridge
