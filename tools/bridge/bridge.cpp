// SPDX-License-Identifier: MIT
// The bridge joins its units: what the follower sees becomes records in
// the outbox, and the outbox drains through the MQTT session as the broker
// acknowledges. Layouts, the status and the device's info are retained
// messages published directly: on each connection the bridge publishes
// them again. Each source's entries are folded from its events and
// published retained, coalesced, each once the events it reflects have
// been handed to the broker, so that it never overtakes them.
#include "bridge.h"

#include "encoding.h"
#include "event_service_protocol.h"
#include "follower.h"  // tools/follow
#include "mqtt_session.h"  // tools/mqtt
#include "outbox.h"
#include "owned.h"
#include "retained.h"
#include "settings.h"
#include "source_state.h"  // tools/state
#include "state_event.h"
#include "state_json.h"

#include <mosquitto.h>

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace configuration_event_tool {

namespace {

using namespace bridge;

constexpr int exit_failure = 1;
// Events handed to the broker and not yet acknowledged.
constexpr std::size_t publish_window = 512;
constexpr guint sync_interval_ms = 1000;
// A clean exit waits this long for the last acknowledgements.
constexpr gint64 drain_timeout_us = 3 * G_USEC_PER_SEC;
// A source's entries are published at most this often.
constexpr gint64 state_interval_us = 250 * 1000;
// The device's info: refreshed at most this often while the bridge
// publishes, and this often when it does not.
constexpr gint64 device_refresh_us = 5 * G_USEC_PER_SEC;
constexpr gint64 device_heartbeat_us = 60 * G_USEC_PER_SEC;

constexpr const char *status_online = "online";
constexpr const char *status_full = "online; outbox full, dropping newest events";

struct Run {
  LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  int status = 0;
};

class Bridge final : public follow::Listener, public SessionListener {
 public:
  Bridge(const Settings &settings, Outbox &outbox, Run &run)
      : settings_(settings), outbox_(outbox), run_(run), session_(settings.broker, *this),
        device_topic_(settings.topic_prefix + "/" + settings.device_id + "/") {
    device_.device = settings.device_id;
    device_.version = CONFIGURATION_EVENT_VERSION;
    device_.host = g_get_host_name();
    if (settings.publish_state) restore_states();
  }

  void attach(const follow::Follower &follower) noexcept { follower_ = &follower; }

  void start() {
    session_.start();
    sync_ = SourceId{g_timeout_add(sync_interval_ms, on_sync, this)};
  }

  // A clean exit: the entries stored, the device's info, "offline", the
  // acknowledgements still due, DISCONNECT.
  // The events, then the states that wait for them, then the device's last
  // word: nothing of this bridge's reaches the broker after "offline".
  void finish() {
    sync_.reset();
    for (auto &entry : states_) store(entry.second);
    const gint64 deadline = g_get_monotonic_time() + drain_timeout_us;
    publish_ready_states();
    while (session_.connected() && !waiting_.empty() && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    refresh_device(true);
    if (session_.connected()) {
      const int mid = session_.publish(settings_.broker.will_topic, "offline", true);
      offline_mid_ = mid;
      while (session_.connected() && (offline_mid_ >= 0 || outbox_.in_flight() > 0) &&
             g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    }
    session_.disconnect();
  }

  void declared(const Declaration &declaration) override {
    const std::string topic = device_topic_ + source_topic(declaration) + "/layout";
    Layout &layout = layouts_[topic];
    layout.by_id[declaration.id] = layout_json(declaration);
    publish_layout(topic);
    if (!settings_.publish_state) return;
    // Entries kept from an earlier run are published again once known live.
    Tracked &tracked = track(declaration);
    if (tracked.entries.sequence() > 0) {
      waiting_.insert(tracked.source);
      publish_ready_states();
    }
  }

  void withdrawn(const Declaration &declaration) override {
    const std::string topic = device_topic_ + source_topic(declaration) + "/layout";
    const auto found = layouts_.find(topic);
    if (found == layouts_.end()) return;
    found->second.by_id.erase(declaration.id);
    if (!found->second.by_id.empty()) {
      publish_layout(topic);
      return;
    }
    layouts_.erase(found);
    clear_retained(topic);
    if (!settings_.publish_state) return;
    const std::string source = source_topic(declaration);
    drop_state(source);
    clear_retained(device_topic_ + source + "/state");
  }

  void event(const Declaration &declaration, const Pairs &values) override {
    const gint64 received = g_get_real_time();
    const std::string source = source_topic(declaration);
    const std::string topic = device_topic_ + source + "/events";
    if (mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
      g_warning("dropping an event of declaration %u: its topic is not one MQTT allows", declaration.id);
      return;
    }
    const guint64 sequence = outbox_.next_sequence(source);
    const bool stored = outbox_.append(topic, event_json(declaration, values, sequence, received));
    // The entries take in an event the outbox had no room for, too.
    if (settings_.publish_state) fold(declaration, state::event_from_values(values, sequence, received));
    if (!stored) {
      note_dropped();
      return;
    }
    pump();
  }

  void following(const std::string &owner) override {
    g_message("following %s (%s) as %s", EVENT_SERVICE_BUS_NAME, owner.c_str(),
              follower_ != nullptr ? follower_->unique_name().c_str() : "");
    following_ = true;
    drop_stale_states();
    clear_stale_retained();
  }

  void absent(bool went_away) override {
    following_ = false;
    g_message(went_away ? "%s went away; waiting for it to come back" : "waiting for %s", EVENT_SERVICE_BUS_NAME);
  }

  // The bus came and went: the daemon's declarations are listed again once
  // it is back.
  void disconnected(const std::string &reason, bool retrying) override {
    following_ = false;
    if (retrying) {
      g_warning("the bus connection is gone (%s); connecting again", reason.c_str());
      return;
    }
    g_critical("cannot follow events on the bus: %s", reason.c_str());
    run_.status = exit_failure;
    g_main_loop_quit(run_.loop.get());
  }

  void warning(const std::string &text) override { g_warning("%s", text.c_str()); }

  // The bus would keep every event from this connection. Exiting lets the
  // service manager start the bridge again, with the groups the user has
  // then: this process's own never change.
  void refused(const std::string &why) override {
    following_ = false;
    g_critical("%s", why.c_str());
    run_.status = exit_failure;
    g_main_loop_quit(run_.loop.get());
  }

  void connected() override {
    retained_mids_.clear();
    device_.connected_us = g_get_real_time();
    publish_status();
    refresh_device(true);
    clear_stale_retained();
    for (const auto &entry : layouts_) publish_layout(entry.first);
    // The broker may have lost what was published on the last connection.
    for (const auto &[source, tracked] : states_)
      if (tracked.entries.sequence() > 0 && live(device_topic_ + source + "/state")) waiting_.insert(source);
    pump();
  }

  void disconnected() override {
    outbox_.requeue_in_flight();
    record_mids_.clear();
    retained_mids_.clear();
    offline_mid_ = -1;
  }

  void published(int mid) override {
    if (mid == offline_mid_) offline_mid_ = -1;
    if (const auto record = record_mids_.find(mid); record != record_mids_.end()) {
      outbox_.acknowledged(record->second);
      record_mids_.erase(record);
      note_room();
      pump();
    } else if (const auto cleared = retained_mids_.find(mid); cleared != retained_mids_.end()) {
      if (!live(cleared->second)) outbox_.set_retained(cleared->second, false);
      retained_mids_.erase(cleared);
    }
  }

 private:
  struct Layout {
    std::map<guint32, std::string> by_id;  // the newest declaration's is published
  };

  // A source's entries and when they are next stored and published.
  struct Tracked {
    Tracked(Bridge &bridge, std::string source_topic, std::size_t max_entries)
        : owner(bridge), source(std::move(source_topic)), entries(max_entries) {}
    Bridge &owner;
    const std::string source;
    state::SourceState entries;
    SourceNames names;
    bool changed = false;      // folded in since last stored
    guint64 after_record = 0;  // the outbox's last record when last folded
    gint64 stored_at = 0;      // monotonic
    SourceId timer;
  };

  static gboolean on_sync(gpointer data) noexcept {
    auto &self = *static_cast<Bridge *>(data);
    self.refresh_device(false);
    GError *raw = nullptr;
    if (!self.outbox_.sync(&raw)) {
      const ErrorPtr error{raw};
      g_warning("cannot sync the outbox: %s", error->message);
    }
    return G_SOURCE_CONTINUE;
  }

  void pump() {
    Outbox::Record record;
    while (session_.connected() && outbox_.in_flight() < publish_window && outbox_.take_unsent(record)) {
      const int mid = session_.publish(record.topic, record.payload, false);
      if (mid == MqttSession::refused) {
        // Dropped, or it would hold up everything behind it.
        outbox_.acknowledged(record.number);
        continue;
      }
      if (mid < 0) return;  // requeued when the loss is handled
      record_mids_[mid] = record.number;
      published_ = true;
    }
    publish_ready_states();
  }

  void restore_states() {
    for (const auto &[source, text] : outbox_.states()) {
      std::optional<state::SourceState> entries = state::SourceState::parse(text, settings_.state_max_entries);
      if (!entries) {
        g_warning("ignoring the stored entries of %s: they do not read back", source.c_str());
        continue;
      }
      states_.try_emplace(source, *this, source, settings_.state_max_entries).first->second.entries =
          std::move(*entries);
    }
  }

  Tracked &track(const Declaration &declaration) {
    const std::string source = source_topic(declaration);
    Tracked &tracked = states_.try_emplace(source, *this, source, settings_.state_max_entries).first->second;
    tracked.names = names_of(declaration);
    return tracked;
  }

  void fold(const Declaration &declaration, const state::Event &event) {
    Tracked &tracked = track(declaration);
    tracked.entries.fold(event);
    tracked.changed = true;
    tracked.after_record = outbox_.last_appended();
    if (tracked.timer) return;
    // At once after a quiet spell, else when the interval has passed.
    const gint64 wait_us = std::max<gint64>(0, tracked.stored_at + state_interval_us - g_get_monotonic_time());
    tracked.timer = SourceId{g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_state_due, &tracked)};
  }

  static gboolean on_state_due(gpointer data) noexcept {
    auto &tracked = *static_cast<Tracked *>(data);
    tracked.timer.release();
    tracked.owner.store(tracked);
    tracked.owner.publish_ready_states();
    return G_SOURCE_REMOVE;
  }

  // Kept with the outbox's state, and queued for publishing.
  void store(Tracked &tracked) {
    if (!tracked.changed) return;
    outbox_.set_state(tracked.source, tracked.entries.serialize());
    tracked.changed = false;
    tracked.stored_at = g_get_monotonic_time();
    waiting_.insert(tracked.source);
  }

  // The entries whose events the broker has all been handed.
  void publish_ready_states() {
    if (!session_.connected()) return;
    const guint64 handed_out = outbox_.handed_out_through();
    for (auto source = waiting_.begin(); source != waiting_.end();) {
      const Tracked &tracked = states_.at(*source);
      if (tracked.after_record > handed_out) {
        ++source;
        continue;
      }
      const std::string topic = device_topic_ + tracked.source + "/state";
      outbox_.set_retained(topic, true);
      if (session_.publish(topic, state::state_json(tracked.names, tracked.entries), true) == -1) return;  // on connecting
      published_ = true;
      source = waiting_.erase(source);
    }
  }

  void drop_state(const std::string &source) {
    waiting_.erase(source);
    states_.erase(source);
    outbox_.erase_state(source);
  }

  // Entries kept from an earlier run whose sources are gone.
  void drop_stale_states() {
    std::vector<std::string> stale;
    for (const auto &entry : states_)
      if (!live(device_topic_ + entry.first + "/state")) stale.push_back(entry.first);
    for (const std::string &source : stale) drop_state(source);
  }

  // Whether a retained topic (a layout or entries) belongs to a declared source.
  bool live(const std::string &topic) const {
    return layouts_.count(topic.substr(0, topic.rfind('/')) + "/layout") > 0;
  }

  // Forced on a connection and at the end; else refreshed while the bridge
  // publishes, and as a heartbeat.
  void refresh_device(bool force) {
    if (!session_.connected()) return;
    const gint64 since = g_get_monotonic_time() - device_sent_at_;
    if (!force && !(published_ && since >= device_refresh_us) && since < device_heartbeat_us) return;
    device_.published_us = g_get_real_time();
    session_.publish(device_topic_ + "device", device_json(device_), true);
    device_sent_at_ = g_get_monotonic_time();
    published_ = false;
  }

  void publish_layout(const std::string &topic) {
    outbox_.set_retained(topic, true);
    session_.publish(topic, layouts_.at(topic).by_id.rbegin()->second, true);
    published_ = true;
  }

  // Layouts and entries retained by an earlier connection or run whose
  // declarations are gone; only once the daemon's declarations are all known.
  void clear_stale_retained() {
    if (!following_ || !session_.connected()) return;
    for (const std::string &topic : outbox_.retained())
      if (!live(topic)) clear_retained(topic);
  }

  // Known to be cleared once the broker acknowledges the empty message.
  void clear_retained(const std::string &topic) {
    const int mid = session_.publish(topic, "", true);
    if (mid >= 0) retained_mids_[mid] = topic;
  }

  void publish_status() {
    session_.publish(settings_.broker.will_topic, full_ ? status_full : status_online, true);
  }

  void note_dropped() {
    ++dropped_;
    if (full_) return;
    full_ = true;
    g_warning("the outbox is full (%" G_GUINT64_FORMAT " bytes): dropping newest events until it drains",
              settings_.outbox_max_bytes);
    publish_status();
  }

  // Room again once half of the outbox is free, so that the status does
  // not flap at the limit.
  void note_room() {
    if (!full_ || outbox_.pending_bytes() > settings_.outbox_max_bytes / 2) return;
    full_ = false;
    g_message("the outbox has room again; %" G_GUINT64_FORMAT " events were dropped", dropped_);
    dropped_ = 0;
    publish_status();
  }

  const Settings &settings_;
  Outbox &outbox_;
  Run &run_;
  const follow::Follower *follower_ = nullptr;
  MqttSession session_;
  const std::string device_topic_;
  std::map<std::string, Layout> layouts_;  // by topic
  std::map<std::string, Tracked> states_;  // by source topic
  std::set<std::string> waiting_;          // sources whose entries are to be published
  DeviceInfo device_;
  gint64 device_sent_at_ = 0;  // monotonic
  bool published_ = false;     // anything since the device's info
  std::unordered_map<int, guint64> record_mids_;
  std::unordered_map<int, std::string> retained_mids_;
  int offline_mid_ = -1;
  bool following_ = false;
  bool full_ = false;
  guint64 dropped_ = 0;
  SourceId sync_;
};

gboolean on_stop_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<Run *>(data)->loop.get());
  return G_SOURCE_CONTINUE;
}

// Signals the connection has already read still go to the outbox.
void drain_received(const Run &run) {
  if (run.status != 0) return;
  const gint64 deadline = g_get_monotonic_time() + drain_timeout_us;
  while (g_main_context_iteration(nullptr, FALSE) && g_get_monotonic_time() < deadline) {
  }
}

int fail(const char *what, GError *raw) {
  const ErrorPtr error{raw};
  g_critical("%s: %s", what, error->message);
  return exit_failure;
}

int bridge_main(const Settings &settings) {
  GError *raw = nullptr;
  const std::unique_ptr<Outbox> outbox = Outbox::open(settings.outbox_dir, settings.outbox_max_bytes, &raw);
  if (!outbox) return fail("cannot open the outbox", raw);
  Run run;
  {
    Bridge bridge{settings, *outbox, run};
    {
      follow::Follower follower{settings.bus, g_main_context_default(), bridge};
      bridge.attach(follower);
      std::string why;
      if (!follower.start(why)) {
        g_critical("cannot follow events on %s", why.c_str());
        return exit_failure;
      }
      const SourceId interrupt{g_unix_signal_add(SIGINT, on_stop_signal, &run)};
      const SourceId terminate{g_unix_signal_add(SIGTERM, on_stop_signal, &run)};
      bridge.start();
      g_main_loop_run(run.loop.get());
      drain_received(run);
    }
    bridge.finish();
  }
  if (!outbox->close(&raw)) return fail("cannot write the outbox", raw);
  return run.status;
}

}  // namespace

int run_bridge(int argc, char **argv) noexcept {
  Settings settings;
  std::string config_file;
  const std::string problem = parse_arguments(argc, argv, settings, config_file);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  GError *raw = nullptr;
  if (!load_configuration(config_file, settings, &raw)) return fail("configuration", raw);
  mosquitto_lib_init();
  const int status = bridge_main(settings);
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace configuration_event_tool
