// SPDX-License-Identifier: MIT
// The recorder: a persistent MQTT session (fixed client id, clean session
// off, QoS 1) on the bridges' topics, whose acknowledgements wait for the
// database. What one wake-up of the socket read goes into the database in
// one transaction, and only once that has committed do the PUBACKs go out:
// a message the broker holds as delivered is in the database. A message
// the recorder read but did not commit (it was killed, the database
// failed, the connection went) is sent again; the database's unique key
// makes the second copy a no-op.
#include "recorder.h"

#include "glib_owned.h"  // tools/common
#include "ingest.h"
#include "mqtt_session.h"  // tools/mqtt
#include "record_settings.h"
#include "store.h"

#include <glib-unix.h>
#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

namespace configuration_event_tool {

namespace {

using namespace record;
using tools_common::ErrorPtr;
using tools_common::LoopPtr;
using tools_common::SourceId;

constexpr int exit_failure = 1;
constexpr guint first_retry_ms = 200;
constexpr guint last_retry_ms = 10000;
constexpr guint count_interval_s = 60;
// The counts are also logged once a stream has been quiet this long, so
// that the end of a burst shows without waiting for the minute.
constexpr guint quiet_interval_s = 2;
constexpr guint prune_interval_s = 300;
// A slice rewrites the baseline of each source in it: small, so that the
// writes that wait behind it wait little even when it spans many sources.
constexpr std::size_t prune_batch = 250;
constexpr gint64 skip_log_interval_us = 10 * G_USEC_PER_SEC;
constexpr gint64 store_log_interval_us = 60 * G_USEC_PER_SEC;

// A message logged at most once an interval; what it held back is counted.
class Throttle {
 public:
  explicit Throttle(gint64 interval_us) : interval_us_(interval_us) {}
  // Whether to log now; *held_back: how many were not since the last.
  bool due(guint64 *held_back) {
    const gint64 now = g_get_monotonic_time();
    if (last_us_ != 0 && now - last_us_ < interval_us_) {
      ++held_back_;
      return false;
    }
    last_us_ = now;
    *held_back = std::exchange(held_back_, 0);
    return true;
  }
  void reset() { last_us_ = 0, held_back_ = 0; }

 private:
  const gint64 interval_us_;
  gint64 last_us_ = 0;
  guint64 held_back_ = 0;
};

struct Counts {
  guint64 messages = 0;
  guint64 new_events = 0;
  guint64 stored_before = 0;  // events the database had already
  guint64 documents = 0;
  guint64 skipped = 0;
  bool operator!=(const Counts &other) const {
    return std::tie(messages, new_events, stored_before, documents, skipped) !=
           std::tie(other.messages, other.new_events, other.stored_before, other.documents, other.skipped);
  }
};

class Recorder final : public mqtt::SessionListener {
 public:
  Recorder(const RecordSettings &settings, Store &store)
      : settings_(settings), store_(store), session_(settings.broker, *this) {}

  void start() {
    g_message("recording %s from %s:%d as %s into %s", topic_filter(settings_).c_str(), settings_.broker.host.c_str(),
              settings_.broker.port, settings_.broker.client_id.c_str(), redacted_uri(settings_.database).c_str());
    count_timer_ = SourceId{g_timeout_add_seconds(count_interval_s, on_count, this)};
    if (settings_.keep_days > 0) {
      prune_timer_ = SourceId{g_timeout_add_seconds(prune_interval_s, on_prune_timer, this)};
      start_pruning();
    }
    session_.start();
  }

  // Commits what was read, acknowledges it and disconnects; what cannot be
  // committed stays with the broker.
  void finish() {
    retry_.reset();
    prune_idle_.reset();
    quiet_.reset();
    session_.disconnect();
    log_counts();
  }

 private:
  using DocumentKey = std::tuple<std::string, std::string, Document::Kind>;

  void connected() override {}

  void subscribed(const std::vector<std::string> &refused) override {
    if (refused.empty())
      g_message("subscribed to %s", topic_filter(settings_).c_str());
    else
      g_warning("the broker refused the subscription to %s (its access rules?): nothing is recorded",
                topic_filter(settings_).c_str());
  }

  // What was read and not stored went unacknowledged with the connection:
  // the broker sends it again, so it is not kept twice meanwhile.
  void disconnected() override {
    if (pending_size() == 0) return;
    g_message("%zu messages read and not stored are left to the broker to send again", pending_size());
    events_.clear();
    documents_.clear();
  }

  void published(int) override {}

  void message(const char *topic, std::string_view payload, int) override {
    ++counts_.messages;
    Ingested ingested = ingest(settings_.topic_prefix, topic, payload, g_get_real_time());
    if (auto *const event = std::get_if<StoredEvent>(&ingested)) {
      events_.push_back(std::move(*event));
    } else if (auto *const document = std::get_if<Document>(&ingested)) {
      DocumentKey key{document->device, document->source, document->kind};
      documents_.insert_or_assign(std::move(key), std::move(*document));
    } else {
      skipped(topic, std::get<Skip>(ingested));
    }
  }

  void skipped(const char *topic, Skip reason) {
    ++counts_.skipped;
    guint64 held_back = 0;
    if (!skip_logs_.at(static_cast<std::size_t>(reason)).due(&held_back)) return;
    // A topic is anyone's text: escaped, it cannot forge a log line.
    const tools_common::CharPtr shown{g_strescape(topic, nullptr)};
    if (held_back == 0)
      g_warning("skipping a message on %s: %s", shown.get(), describe(reason));
    else
      g_warning("skipping a message on %s: %s (and %" G_GUINT64_FORMAT " more since the last warning)", shown.get(),
                describe(reason), held_back);
  }

  bool before_write() override { return commit(); }

  std::size_t pending_size() const { return events_.size() + documents_.size(); }

  // One transaction for all that was read; false keeps it, unacknowledged,
  // for the retry.
  bool commit() {
    if (pending_size() == 0) return true;
    Batch batch;
    batch.events = std::move(events_);
    batch.documents.reserve(documents_.size());
    for (const auto &entry : documents_) batch.documents.push_back(entry.second);
    std::size_t new_events = 0;
    GError *raw = nullptr;
    const bool written = store_.write(batch, &new_events, &raw);
    events_ = std::move(batch.events);
    if (!written) {
      failed(ErrorPtr{raw});
      return false;
    }
    if (store_failing_) g_message("the database takes writes again");
    store_failing_ = false;
    store_logs_.reset();
    retry_ms_ = first_retry_ms;
    counts_.new_events += new_events;
    counts_.stored_before += events_.size() - new_events;
    counts_.documents += documents_.size();
    events_.clear();
    documents_.clear();
    quiet_ = SourceId{g_timeout_add_seconds(quiet_interval_s, on_quiet, this)};
    return true;
  }

  static gboolean on_quiet(gpointer data) noexcept {
    auto &self = *static_cast<Recorder *>(data);
    self.quiet_.release();
    self.log_counts();
    return G_SOURCE_REMOVE;
  }

  void failed(const ErrorPtr &error) {
    guint64 held_back = 0;
    if (store_logs_.due(&held_back))
      g_warning(
          "cannot store %zu events and %zu documents in %s: %s; they stay unacknowledged, retrying "
          "(%" G_GUINT64_FORMAT " failed attempts since the last warning)",
          events_.size(), documents_.size(), redacted_uri(settings_.database).c_str(), error->message, held_back);
    store_failing_ = true;
    if (retry_) return;
    retry_ = SourceId{g_timeout_add(retry_ms_, on_retry, this)};
    retry_ms_ = std::min(retry_ms_ * 2, last_retry_ms);
  }

  static gboolean on_retry(gpointer data) noexcept {
    auto &self = *static_cast<Recorder *>(data);
    self.retry_.release();
    if (self.commit()) self.session_.resume();
    return G_SOURCE_REMOVE;
  }

  // Retention: one short transaction an idle turn, so that the socket's
  // wake-ups come first.
  void start_pruning() {
    if (prune_idle_) return;
    prune_before_us_ = g_get_real_time() - static_cast<gint64>(settings_.keep_days) * 24 * 3600 * G_USEC_PER_SEC;
    pruned_ = 0;
    prune_idle_ = SourceId{g_idle_add_full(G_PRIORITY_LOW, on_prune, this, nullptr)};
  }

  static gboolean on_prune_timer(gpointer data) noexcept {
    static_cast<Recorder *>(data)->start_pruning();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_prune(gpointer data) noexcept {
    auto &self = *static_cast<Recorder *>(data);
    std::size_t deleted = 0;
    GError *raw = nullptr;
    if (!self.store_.prune(self.prune_before_us_, prune_batch, &deleted, &raw)) {
      const ErrorPtr error{raw};
      g_warning("cannot delete old events: %s; trying again in %u s", error->message, prune_interval_s);
      self.prune_idle_.release();
      return G_SOURCE_REMOVE;
    }
    self.pruned_ += deleted;
    if (deleted == prune_batch) return G_SOURCE_CONTINUE;
    if (self.pruned_ > 0)
      g_message("deleted %" G_GUINT64_FORMAT " events older than %u days", self.pruned_, self.settings_.keep_days);
    self.prune_idle_.release();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_count(gpointer data) noexcept {
    static_cast<Recorder *>(data)->log_counts();
    return G_SOURCE_CONTINUE;
  }

  void log_counts() {
    if (!(counts_ != logged_)) return;
    g_message("%" G_GUINT64_FORMAT " messages: %" G_GUINT64_FORMAT " new events, %" G_GUINT64_FORMAT
              " stored before, %" G_GUINT64_FORMAT " documents, %" G_GUINT64_FORMAT " skipped",
              counts_.messages, counts_.new_events, counts_.stored_before, counts_.documents, counts_.skipped);
    logged_ = counts_;
  }

  const RecordSettings &settings_;
  Store &store_;
  mqtt::MqttSession session_;
  std::vector<StoredEvent> events_;
  std::map<DocumentKey, Document> documents_;  // the latest of each
  Counts counts_;
  Counts logged_;
  std::array<Throttle, skip_kinds> skip_logs_{Throttle{skip_log_interval_us}, Throttle{skip_log_interval_us},
                                              Throttle{skip_log_interval_us}, Throttle{skip_log_interval_us},
                                              Throttle{skip_log_interval_us}, Throttle{skip_log_interval_us},
                                              Throttle{skip_log_interval_us}};
  Throttle store_logs_{store_log_interval_us};
  bool store_failing_ = false;
  guint retry_ms_ = first_retry_ms;
  SourceId retry_;
  SourceId count_timer_;
  SourceId quiet_;
  SourceId prune_timer_;
  SourceId prune_idle_;
  gint64 prune_before_us_ = 0;
  guint64 pruned_ = 0;
};

gboolean on_stop_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

int fail(const char *what, GError *raw) {
  const ErrorPtr error{raw};
  g_critical("%s: %s", what, error->message);
  return exit_failure;
}

int record_main(const RecordSettings &settings) {
  GError *raw = nullptr;
  const std::unique_ptr<Store> store = open_store(settings.database, Access::read_write, &raw);
  if (!store) return fail("cannot open the database", raw);
  const LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  Recorder recorder{settings, *store};
  {
    const SourceId interrupt{g_unix_signal_add(SIGINT, on_stop_signal, loop.get())};
    const SourceId terminate{g_unix_signal_add(SIGTERM, on_stop_signal, loop.get())};
    recorder.start();
    g_main_loop_run(loop.get());
  }
  recorder.finish();
  return 0;
}

}  // namespace

int run_record(int argc, char **argv) noexcept {
  RecordSettings settings;
  std::string config_file;
  const std::string problem = parse_arguments(argc, argv, settings, config_file);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  GError *raw = nullptr;
  if (!load_configuration(config_file, settings, &raw)) return fail("configuration", raw);
  mosquitto_lib_init();
  const int status = record_main(settings);
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace configuration_event_tool
