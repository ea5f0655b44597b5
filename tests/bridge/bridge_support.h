/* SPDX-License-Identifier: MIT */
// Real parts for the bridge's tests: a mosquitto broker on a free loopback
// port with a configuration the test writes, mosquitto_sub as the client
// we did not write, the bridge and the producer as processes. Every child
// is stopped by its pid (the process harness's ChildProcess).
#ifndef CONFIGURATION_EVENT_BRIDGE_TEST_SUPPORT_H
#define CONFIGURATION_EVENT_BRIDGE_TEST_SUPPORT_H

#include "daemon_support.h"

#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bridge_test {

using daemon_test::ChildProcess;
using daemon_test::TempDir;

// Polls until done() or the bound; no main loop needed.
inline bool eventually(const std::function<bool()> &done, double seconds = 30) {
  return process_harness::wait_for(done, seconds);
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
  std::ofstream{path} << text;
  g_chmod(path.c_str(), mode);
}

// The broker's program: on PATH, or where Debian puts it (/usr/sbin is not
// on every user's PATH); "" if neither.
inline std::string mosquitto_program() {
  gchar *const found = g_find_program_in_path("mosquitto");
  std::string path = found != nullptr ? found : "";
  g_free(found);
  if (path.empty() && g_file_test("/usr/sbin/mosquitto", G_FILE_TEST_IS_EXECUTABLE)) path = "/usr/sbin/mosquitto";
  return path;
}

// A mosquitto broker on 127.0.0.1 only. extra: more configuration lines
// (listener options, password_file, acl_file). Its subscriptions and
// queued messages persist in its directory across a stop and start.
class Broker {
 public:
  explicit Broker(std::string extra = "allow_anonymous true\n") : port_(free_port()), extra_(std::move(extra)) {
    start();
  }

  void start() {
    write_file(dir_.file("mosquitto.conf"), "per_listener_settings false\n"
                                            "persistence true\n"
                                            "persistence_location " + dir_.path() + "/\n"
                                            "autosave_interval 3600\n"
                                            "max_queued_messages 0\n"
                                            "log_dest stderr\n"
                                            // Run as root, it would change to a user that cannot read our files.
                                            "user " + g_get_user_name() + "\n"
                                            "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_);
    process_.emplace(std::vector<std::string>{mosquitto_program(), "-c", dir_.file("mosquitto.conf")}, "");
    if (!eventually([&] { return accepts(port_) || !process_->running(); }, 20) || !process_->running())
      ADD_FAILURE() << "mosquitto did not start: " << process_->err() << log();
  }

  void stop() {
    earlier_log_ += log();
    process_.reset();
  }
  // SIGKILL: gone without a word, and without writing its database.
  void kill() {
    process_->send_signal(SIGKILL);
    process_->wait_exit(20);
    stop();
  }
  // Writes its database now (SIGUSR1), so that it comes back from a kill
  // with the sessions and retained messages it holds. Written once it is
  // renamed into place.
  void save() {
    const auto database = [&] {
      struct stat status {};
      return g_stat(dir_.file("mosquitto.db").c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const ino_t before = database();
    process_->send_signal(SIGUSR1);
    if (!eventually([&] { return database() != before; }, 20)) ADD_FAILURE() << "mosquitto saved nothing" << log();
  }
  pid_t pid() const { return process_->pid(); }
  int port() const { return port_; }
  std::string url(const char *scheme = "mqtt") const {
    return std::string{scheme} + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return earlier_log_ + (process_ ? process_->err() : ""); }
  // A client of this id is connected (the broker logs it).
  bool has_client(const std::string &id) const { return contains(log(), " as " + id + " "); }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  const int port_;
  const std::string extra_;
  std::optional<ChildProcess> process_;
  std::string earlier_log_;
};

// mosquitto_sub printing "topic payload" lines, with a persistent session
// (-c) under its own id so that a broker restart loses none of its QoS 1
// messages. Stops by itself after seconds.
class Subscriber {
 public:
  Subscriber(const Broker &broker, const std::string &topic, std::vector<std::string> extra = {},
             double seconds = 120)
      : id_("sub-" + std::to_string(next_id()++)) {
    std::vector<std::string> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                  "-t", topic, "-v", "-q", "1", "-c", "-i", id_,
                                  "-W", std::to_string(static_cast<int>(seconds))};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.emplace(argv, "");
    if (!eventually([&] { return broker.has_client(id_) || !process_->running(); }, 20) || !process_->running())
      ADD_FAILURE() << "mosquitto_sub did not connect: " << process_->err();
  }

  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }
  void stop() { process_->stop(); }

 private:
  static int &next_id() {
    static int id = 0;
    return id;
  }
  std::string id_;
  std::optional<ChildProcess> process_;
};

struct Message {
  std::string topic;
  std::string payload;
};

// Lines of "topic payload"; a topic holds no " {" and payloads no newline.
inline std::vector<Message> messages(const std::string &out) {
  std::vector<Message> result;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    const std::size_t split = line.find(" {") != std::string::npos ? line.find(" {") : line.find(' ');
    if (split == std::string::npos) result.push_back({line, ""});
    else result.push_back({line.substr(0, split), line.substr(split + 1)});
  }
  return result;
}

// The number in "name":N or "name":"N" (the first), or 0.
inline guint64 number_field(const std::string &payload, const std::string &name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = payload.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  if (at < payload.size() && payload[at] == '"') ++at;
  return g_ascii_strtoull(payload.c_str() + at, nullptr, 10);
}

// Per topic, the sequence numbers of its events, duplicates dropped (the
// first of each kept).
inline std::map<std::string, std::vector<guint64>> sequences(const std::vector<Message> &received) {
  std::map<std::string, std::vector<guint64>> result;
  std::map<std::string, std::set<guint64>> seen;
  for (const Message &message : received) {
    if (message.topic.size() < 7 || message.topic.compare(message.topic.size() - 7, 7, "/events") != 0) continue;
    const guint64 sequence = number_field(message.payload, "sequence");
    if (seen[message.topic].insert(sequence).second) result[message.topic].push_back(sequence);
  }
  return result;
}

// "topic: N numbers, missing A-B, ..." for a failure's message.
inline std::string describe_gaps(const std::map<std::string, std::vector<guint64>> &got) {
  std::string text;
  for (const auto &[topic, numbers] : got) {
    text += topic + ": " + std::to_string(numbers.size()) + " numbers";
    guint64 previous = 0;
    for (const guint64 number : numbers) {
      if (number != previous + 1) text += ", then " + std::to_string(number) + " after " + std::to_string(previous);
      previous = number;
    }
    text += "\n";
  }
  return text;
}

// Every wanted number has arrived (the line count is checked first, as
// parsing is slow under valgrind).
inline bool complete(const std::string &out, const std::map<std::string, std::vector<guint64>> &want) {
  std::size_t total = 0;
  for (const auto &entry : want) total += entry.second.size();
  if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < total) return false;
  return sequences(messages(out)) == want;
}

inline std::vector<guint64> one_to(guint64 count) {
  std::vector<guint64> numbers;
  for (guint64 number = 1; number <= count; ++number) numbers.push_back(number);
  return numbers;
}

}  // namespace bridge_test

#endif  // CONFIGURATION_EVENT_BRIDGE_TEST_SUPPORT_H
