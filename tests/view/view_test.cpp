// SPDX-License-Identifier: MIT
// configuration-event view against real processes: a mosquitto broker on
// a free loopback port, the view as its own process, and python3-paho-mqtt
// (tests/view/mqtt_client.py) as the browser we did not write. Every child
// is stopped by its pid.
#include "bridge_support.h"  // tests/bridge: the broker
#ifdef VIEW_HAS_HISTORY
#include "history_events.h"  // tests/view: a history written through the store
#include "postgres_server.h"  // tests/harness

#include <libpq-fe.h>
#include <poll.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace {

using bridge_test::Broker;
using bridge_test::ChildProcess;
using bridge_test::contains;
using bridge_test::eventually;
using bridge_test::free_port;
using bridge_test::TempDir;
using bridge_test::write_file;

// A small page of our own and a secret beside it, for the file tests.
class WebDir {
 public:
  // The secret lies beside web/, in the same temporary directory, so one step up from the page
  // reaches it. Link targets are relative to the directory that holds the link: link-out leads out
  // of web/ to the secret, link-in.js stays inside, and the file test wants the first refused and
  // the second served.
  WebDir() {
    g_mkdir(web().c_str(), 0755);
    g_mkdir((web() + "/sub").c_str(), 0755);
    write_file(web() + "/index.html", "<!doctype html><title>fleet</title>\n", 0644);
    write_file(web() + "/app.js", "console.log('fleet');\n", 0644);
    write_file(web() + "/style.css", "body {}\n", 0644);
    write_file(web() + "/sub/inner.txt", "inner\n", 0644);
    write_file(web() + "/.hidden", "hidden\n", 0644);
    write_file(dir_.file("secret"), "the secret\n", 0644);
    symlink("../secret", (web() + "/link-out").c_str());
    symlink("app.js", (web() + "/link-in.js").c_str());
  }
  std::string web() const { return dir_.file("web"); }
  const TempDir &dir() const { return dir_; }

 private:
  // Holds more than the page: tests put their configuration, keys and password files here too,
  // outside the directory the view is told to serve.
  TempDir dir_;
};

// The view as a process on a port of its choosing; port() once it serves.
class View {
 public:
  // Starts the view and returns once it has printed its first line, so a test can connect at once.
  // Port 0 lets the system pick a free port, which is then read from that line. An empty
  // broker_url leaves --broker out; extra comes last on the command line.
  View(const std::string &broker_url, const std::string &web_dir, std::vector<std::string> extra = {}) {
    // VIEW_WRAPPER, e.g. "valgrind --error-exitcode=3", runs the view under
    // another program.
    std::vector<std::string> argv = process_harness::wrapper_from_environment("VIEW_WRAPPER");
    argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "view", "--listen", "127.0.0.1:0", "--web-dir", web_dir});
    if (!broker_url.empty()) argv.insert(argv.end(), {"--broker", broker_url});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.emplace(argv, "");
    const std::optional<std::string> ready = process_->read_line(30);
    const std::size_t at = ready ? ready->find("://127.0.0.1:") : std::string::npos;
    if (at == std::string::npos) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // recorded, port() stays 0 and the test's body still runs.
      ADD_FAILURE() << "the view did not serve: " << process_->out() << process_->err();
      return;
    }
    port_ = std::stoi(ready->substr(at + 13));
  }
  int port() const { return port_; }
  ChildProcess &process() { return *process_; }
  // Output and errors one after the other, not in the order they were written: good for finding a
  // text, not for comparing when two lines came.
  std::string log() const { return process_->out() + process_->err(); }
  // Asks again until the text turns up, since the view may write its line a little after a client
  // has seen the effect.
  bool logged(const std::string &text) {
    return eventually([&] { return contains(log(), text); });
  }

 private:
  // Optional because the command line has to be put together before the process can start; it is
  // filled in the constructor's body.
  std::optional<ChildProcess> process_;
  int port_ = 0;
};

// The command line of the Python client: the mode picks what it does, the port is where it
// connects, and extra holds the options of that mode.
std::vector<std::string> client_argv(const std::string &mode, int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{CONFIGURATION_EVENT_PYTHON, MQTT_CLIENT, mode, "--port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The paho client in relay mode, fed commands on stdin.
class Client {
 public:
  // Standard input is a pipe that stays open, so a test can send commands one by one and wait for
  // the answer to each before the next.
  explicit Client(int port, std::vector<std::string> extra = {})
      : process_(client_argv("relay", port, std::move(extra)), "", {}, ChildProcess::Input::pipe) {}
  void send(const std::string &command) { process_.write_input(command + "\n"); }
  // The next line that starts with prefix, or "" when none came.
  std::string expect(const std::string &prefix) {
    // Lines that do not match are passed over for good: a later call cannot find them, though
    // seen() still has them. So the calls must follow the order in which the client prints.
    while (const std::optional<std::string> line = process_.read_line(30)) {
      seen_ += *line + "\n";
      // Compares the start of the line only, so "connect" does not match "disconnect". The whole
      // line goes back to the caller, who can then check the code after the word.
      if (line->compare(0, prefix.size(), prefix) == 0) return *line;
    }
    // Reached when read_line has no more to give. The test goes on with an empty string, and the
    // failure shows the lines seen so far and the client's errors.
    ADD_FAILURE() << "no '" << prefix << "' line; saw:\n" << seen_ << process_.err();
    return "";
  }
  // What it printed before the last expected line too.
  const std::string &seen() const { return seen_; }

 private:
  ChildProcess process_;
  // Gathers the lines read by expect(), matching or not, so that a test can also check what must
  // not have come.
  std::string seen_;
};

// A raw HTTP/1.1 request; the whole response. headers: more lines, each
// ending in \r\n.
std::string http(int port, const std::string &method, const std::string &path, const std::string &headers = "",
                 const std::string &host = "127.0.0.1") {
  // The connection goes to the loopback address whatever host says; host only changes the Host
  // header, which lets a test pose as a page reached under another name.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  // When the connection fails the response stays empty, and status_of() makes 0 of it, which no
  // expected status equals.
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    // "Connection: close" has the server end the stream after its answer. The loop below relies on
    // that: it reads to the end and never looks at Content-Length.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nConnection: close\r\n" + headers + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return response;
}

int status_of(const std::string &response) {
  // "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 404 Not Found" the number starts at index 9.
  // Anything too short to hold it gives 0.
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

std::string handshake(int port, const std::string &protocol, const std::string &origin = "") {
  ChildProcess client{client_argv("handshake", port, {"--protocol", protocol, "--origin", origin}), ""};
  const std::optional<std::string> line = client.read_line(30);
  return line ? *line : "";
}

TEST(ViewFiles, ServesThePageAndNothingBesideIt) {
  const WebDir web;
  // The page is served without a broker, so the address only satisfies the required option. The
  // quote in the prefix is there to see that /config.json escapes it.
  View view{"mqtt://127.0.0.1:1", web.web(), {"--topic-prefix", "fleet\"one"}};
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *type;  // "" for any
  };
  // The ways out of web/ are tried bare, percent-encoded in both letter cases and through a
  // symbolic link. A directory other than the root is a 404 with and without its slash, and so is
  // a hidden file.
  const Case cases[] = {
      {"GET", "/", 200, "text/html"},
      {"GET", "/app.js", 200, "text/javascript"},
      {"GET", "/style.css", 200, "text/css"},
      {"GET", "/sub/inner.txt", 200, "text/plain"},
      {"GET", "/link-in.js", 200, "text/javascript"},
      {"HEAD", "/app.js", 200, "text/javascript"},
      {"GET", "/config.json", 200, "application/json"},
      {"GET", "/../secret", 404, ""},
      {"GET", "/%2e%2e/secret", 404, ""},
      {"GET", "/sub/%2E%2E/%2e%2e/secret", 404, ""},
      {"GET", "/sub%2f..%2f..%2fsecret", 400, ""},  // libsoup's own refusal
      {"GET", "/link-out", 404, ""},
      {"GET", "/sub/", 404, ""},
      {"GET", "/sub", 404, ""},
      {"GET", "/.hidden", 404, ""},
      {"GET", "/missing.html", 404, ""},
      {"GET", "/mqtt/x", 404, ""},
      {"POST", "/", 405, ""},
      {"PUT", "/app.js", 405, ""},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(std::string{each.method} + " " + each.path);
    const std::string response = http(view.port(), each.method, each.path);
    EXPECT_EQ(status_of(response), each.status) << response;
    // The refusal with 400 does not come from the view, so the view's headers are asked only of
    // the other answers. An empty type still demands that a Content-Type line is there.
    if (each.status != 400) {
      EXPECT_TRUE(contains(response, "\r\nCache-Control: no-cache\r\n")) << response;
      EXPECT_TRUE(contains(response, std::string{"\r\nContent-Type: "} + each.type)) << response;
    }
    // Holds for the refusals too: an error page must not carry the file's text either.
    EXPECT_FALSE(contains(response, "the secret")) << response;
  }
  EXPECT_TRUE(contains(http(view.port(), "GET", "/"), "<title>fleet</title>"));
  // The blank line in front ties the text to the start of the body, so nothing may precede the
  // JSON object.
  EXPECT_TRUE(contains(http(view.port(), "GET", "/config.json"),
                       "\r\n\r\n{\"topic_prefix\":\"fleet\\\"one\",\"mqtt_path\":\"/mqtt\"}"));
  // HEAD answers with the status and headers of GET, as the table above checks, but without the
  // file's text.
  EXPECT_FALSE(contains(http(view.port(), "HEAD", "/app.js"), "console.log"));
}

TEST(ViewRelay, CarriesSubscriptionsPublishingAndRetainedMessages) {
  const WebDir web;
  // Declared before the view, which needs its address, and so destroyed after it: the view does
  // not lose its broker while a test is being torn down.
  Broker broker;
  View view{broker.url(), web.web()};
  Client first{view.port(), {"--client-id", "first"}};
  EXPECT_EQ(first.expect("connect"), "connect 0");
  first.send("subscribe fleet/#");
  // Waits until the subscription stands before publishing. Otherwise the message could reach the
  // client as a stored one, with the last field 1 instead of 0.
  first.expect("subscribed");
  first.send("publish fleet/a/status online retain");
  // The last field is the retain flag. A subscriber already there gets the message as live, flag
  // 0; the later client subscribes afterwards and gets the broker's stored copy, flag 1.
  EXPECT_EQ(first.expect("message"), "message fleet/a/status online 0");
  EXPECT_TRUE(view.logged("connected, relaying to " + broker.url()));

  Client later{view.port(), {"--client-id", "later"}};
  EXPECT_EQ(later.expect("connect"), "connect 0");
  later.send("subscribe fleet/#");
  EXPECT_EQ(later.expect("message"), "message fleet/a/status online 1");

  // A stop closes the clients, and exits 0.
  EXPECT_TRUE(process_harness::exited_with(view.process().stop(), 0)) << view.log();
  later.expect("disconnect");
  // The view has exited by now, so its log is complete and needs no waiting, unlike the checks
  // made while it runs.
  EXPECT_TRUE(contains(view.log(), "closed (the view is stopping); ")) << view.log();
  EXPECT_TRUE(contains(view.log(), " bytes to the broker, ")) << view.log();
}

TEST(ViewRelay, TheBrokersAccountsDecide) {
  const WebDir web;
  const std::string passwords = web.dir().file("passwords");
  // mosquitto_passwd without -c adds to a file that must exist, so an empty one is made first.
  write_file(passwords, "");
  const std::string acl = web.dir().file("acl");
  // alice may read and write both trees, bob may only read open/#. What bob must not see is
  // therefore something alice can publish.
  write_file(acl, "user alice\ntopic readwrite fleet/#\ntopic readwrite open/#\n"
                  "user bob\ntopic read open/#\n");
  for (const char *const user : {"alice", "bob"})
    ASSERT_TRUE(process_harness::run_program({"mosquitto_passwd", "-b", passwords, user, std::string{user} + "-pw"}, "")
                    .succeeded());
  // Without anonymous access the broker decides on the name and password of each client, so these
  // have to come through the view as the client sent them.
  Broker broker{"allow_anonymous false\npassword_file " + passwords + "\nacl_file " + acl + "\n"};
  View view{broker.url(), web.web()};

  // Only success is excluded, not one particular refusal code. expect() already fails if no
  // connect line comes at all.
  Client intruder{view.port(), {"--username", "alice", "--password", "wrong"}};
  EXPECT_NE(intruder.expect("connect"), "connect 0");

  Client bob{view.port(), {"--username", "bob", "--password", "bob-pw"}};
  EXPECT_EQ(bob.expect("connect"), "connect 0");
  // The client reports "subscribed" here although bob may not read fleet/#. The denial has to show
  // in what is delivered, not in the answer to the subscription.
  bob.send("subscribe fleet/#");
  bob.expect("subscribed");
  bob.send("subscribe open/#");
  bob.expect("subscribed");
  Client alice{view.port(), {"--username", "alice", "--password", "alice-pw"}};
  EXPECT_EQ(alice.expect("connect"), "connect 0");
  // The order matters: the private message goes first, so once the public one has reached bob, the
  // private one would have reached him too.
  alice.send("publish fleet/x private");
  alice.send("publish open/y public");
  // The broker keeps one publisher's order: what bob was denied came first.
  EXPECT_EQ(bob.expect("message"), "message open/y public 0");
  EXPECT_FALSE(contains(bob.seen(), "private")) << bob.seen();
}

TEST(ViewRelay, RefusesHandshakesWithoutTheMqttSubprotocol) {
  const WebDir web;
  Broker broker;
  View view{broker.url(), web.web()};
  // The client may offer several subprotocols: one mqtt among them is enough, while none or only
  // others are refused before the connection is upgraded.
  const std::pair<const char *, const char *> cases[] = {
      {"", "HTTP/1.1 400"},
      {"chat", "HTTP/1.1 400"},
      {"chat, mqtt", "HTTP/1.1 101"},
      {"mqtt", "HTTP/1.1 101"},
  };
  for (const auto &[protocol, status] : cases)
    EXPECT_EQ(handshake(view.port(), protocol).substr(0, 12), status) << "offering '" << protocol << "'";
  EXPECT_TRUE(view.logged("it does not offer the WebSocket subprotocol mqtt"));
}

// Browsers let any page open a WebSocket anywhere and say whose page it
// is: only the view's own page (and the origins configured) may use the
// relay, or any site its users visit could reach the broker through it.
TEST(ViewRelay, OnlyItsOwnPagesMayOpenTheRelay) {
  const WebDir web;
  Broker broker;
  // Two more origins beside the view's own, separated by a semicolon. One has a port and one has
  // none, and the cases below send both back exactly as written.
  write_file(web.dir().file("view.conf"), "[view]\norigins=https://view.example:8443;http://other.example\n");
  View view{broker.url(), web.web(), {"--config", web.dir().file("view.conf")}};
  const std::string port = std::to_string(view.port());
  // An origin is scheme, host and port together, so each refused case differs in at least one:
  // another host with the view's own port, the right host with a 1 put before the port, or https
  // towards a view that serves http. Browsers send "null" for pages without an origin of their
  // own, such as sandboxed frames.
  const std::pair<std::string, const char *> cases[] = {
      {"", "HTTP/1.1 101"},  // not a browser
      {"http://127.0.0.1:" + port, "HTTP/1.1 101"},
      {"http://localhost:" + port, "HTTP/1.1 101"},
      {"https://view.example:8443", "HTTP/1.1 101"},
      {"http://other.example", "HTTP/1.1 101"},
      {"https://evil.example", "HTTP/1.1 403"},
      {"http://evil.example:" + port, "HTTP/1.1 403"},  // a rebound name
      {"http://127.0.0.1:1" + port, "HTTP/1.1 403"},
      {"https://127.0.0.1:" + port, "HTTP/1.1 403"},
      {"null", "HTTP/1.1 403"},
  };
  for (const auto &[origin, status] : cases)
    EXPECT_EQ(handshake(view.port(), "mqtt", origin).substr(0, 12), status) << "from '" << origin << "'";
  EXPECT_TRUE(view.logged("a page from https://evil.example may not use the relay"));
}

TEST(ViewRelay, RefusesClientsBeyondTheLimit) {
  const WebDir web;
  Broker broker;
  View view{broker.url(), web.web(), {"--max-clients", "1"}};
  {
    // Holds the single place. It must be connected before the next handshake starts, or the two
    // would race for it.
    Client only{view.port()};
    EXPECT_EQ(only.expect("connect"), "connect 0");
    EXPECT_EQ(handshake(view.port(), "mqtt").substr(0, 12), "HTTP/1.1 503");
    EXPECT_TRUE(view.logged("already 1 clients (--max-clients)"));
    only.send("quit");
    // Quitting is not instant: the place is free only once the view has noticed the close. Without
    // this wait the handshake after the block could still get a 503.
    EXPECT_TRUE(view.logged(" closed ("));
  }
  EXPECT_EQ(handshake(view.port(), "mqtt").substr(0, 12), "HTTP/1.1 101");
}

TEST(ViewRelay, ABrokerRestartClosesTheClientWhichThenReconnects) {
  const WebDir web;
  Broker broker;
  View view{broker.url(), web.web()};
  Client client{view.port(), {"--client-id", "steady"}};
  EXPECT_EQ(client.expect("connect"), "connect 0");
  // The view itself keeps running: losing the broker must end the relayed connections, not the
  // process.
  broker.stop();
  client.expect("disconnect");
  EXPECT_TRUE(view.logged("closed (the broker closed the connection)"));
  // The view still has the address from its command line, so the broker has to come back at the
  // same one for the client to get through.
  broker.start();
  // paho tries again by itself, through the view.
  EXPECT_EQ(client.expect("connect"), "connect 0");
  // A connect code alone would not show that the new connection carries more, so one subscription
  // makes a full round trip.
  client.send("subscribe back/#");
  client.expect("subscribed");
}

TEST(ViewRelay, AnUnreachableBrokerClosesTheClientAndTheViewServesOn) {
  const WebDir web;
  // A port that was free a moment ago, so nobody is expected to answer there. The view must start
  // all the same and only find out when a client wants the relay.
  View view{"mqtt://127.0.0.1:" + std::to_string(free_port()), web.web()};
  Client client{view.port()};
  client.expect("disconnect");
  EXPECT_TRUE(view.logged("closed (the broker is unreachable: "));
  // One failed relay must not take the rest along: the page is still served and the process is
  // alive.
  EXPECT_EQ(status_of(http(view.port(), "GET", "/")), 200);
  EXPECT_TRUE(view.process().running());
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells through __has_feature, GCC through __SANITIZE_ADDRESS__. The test is nested because
// a compiler without __has_feature could not even parse its use in the same condition.
#define VIEW_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VIEW_TEST_ADDRESS_SANITIZER)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// The view's resident memory, or 0 when it runs under a wrapper such as
// valgrind, or with AddressSanitizer, which keeps freed memory in
// quarantine: their own memory would count.
long resident_kib(pid_t pid) {
  // With 0 for every call the differences the tests compute are 0 as well, so their bounds hold
  // and only the rest of each test counts.
  if (address_sanitizer || !process_harness::wrapper_from_environment("VIEW_WRAPPER").empty()) return 0;
  // The line reads like "VmRSS:     5120 kB": atol skips the blanks after the sixth character and
  // stops at the unit, which gives 5120.
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  // The process has no such line, as when it has already ended.
  return -1;
}

// A tab that stops reading while the broker floods it: the view reads the
// broker only as fast as the tab takes, so the flood waits in the broker,
// not in the view.
TEST(ViewRelay, AStalledBrowserDoesNotGrowTheView) {
  const WebDir web;
  Broker broker;
  View view{broker.url(), web.web()};
  ChildProcess stalled{client_argv("stall", view.port(), {"--topic", "flood"}), ""};
  ASSERT_EQ(stalled.read_line(30).value_or(""), "subscribed") << stalled.err();
  // Measured with the subscription in place, so what one relayed connection costs anyway is in the
  // starting value and does not count as growth.
  const long before = resident_kib(view.process().pid());
  constexpr int count = 200;
  constexpr int size = 256 * 1024;  // 50 MiB in all
  // The flood goes straight to the broker's port, so the view meets these messages only on their
  // way to the stalled client.
  ChildProcess flood{client_argv("flood", broker.port(), {"--count", std::to_string(count), "--size",
                                                          std::to_string(size)}),
                     ""};
  // The highest value seen, not the last: memory that grew and was given back before the end would
  // otherwise go unnoticed.
  long most = before;
  EXPECT_TRUE(eventually(
      [&] {
        // Takes a sample each time the condition is tried, until the flooding client says that it
        // has published everything.
        most = std::max(most, resident_kib(view.process().pid()));
        return contains(flood.out(), "published");
      },
      120))
      << flood.err();
  // One more sample, as the last messages may still be on their way when the flood reports its
  // end.
  most = std::max(most, resident_kib(view.process().pid()));
  // 16 MiB in the unit of VmRSS, about a third of the 50 MiB sent: room for buffers and the
  // allocator, but not for a view that keeps the flood.
  constexpr long bound_kib = 16 * 1024;
  EXPECT_LT(most - before, bound_kib) << "VmRSS grew from " << before << " kB to " << most << " kB";
  EXPECT_EQ(status_of(http(view.port(), "GET", "/")), 200);
}

// The other way: a broker that takes nothing more (stopped) while the
// browser publishes on; the view's bytes for it stay bounded and the
// client is closed as too slow.
TEST(ViewRelay, ABrokerThatStopsReadingClosesTheClientAsTooSlow) {
  const WebDir web;
  Broker broker;
  View view{broker.url(), web.web()};
  Client client{view.port()};
  EXPECT_EQ(client.expect("connect"), "connect 0");
  // The broker's process is halted but its socket stays open. The view therefore gets no error,
  // only a connection that takes nothing more once the system's buffers are full.
  ASSERT_TRUE(process_harness::stop_and_wait(broker.pid()));
  const long before = resident_kib(view.process().pid());
  // Far more than the system's socket buffers take in, so the view has to hold back or give up;
  // the log line below says that it gives up.
  client.send("flood 256 262144");  // 64 MiB
  EXPECT_TRUE(view.logged("closed (too slow: the broker is not taking the browser's bytes)")) << view.log();
  EXPECT_LT(resident_kib(view.process().pid()) - before, 16 * 1024);
  // A halted process does not act on an ordinary request to end until it is continued, so the
  // broker is killed outright.
  broker.kill();
}

void write_certificate(const TempDir &dir) {
  // The certificate is signed with its own key, so the same file also serves as the CA that
  // clients are told to trust. The address is in subjectAltName because that is where TLS clients
  // look for it, and -nodes leaves the key without a passphrase, so that nothing asks for one.
  const process_harness::ProgramResult made = process_harness::run_program(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("key.pem"), "-out",
       dir.file("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      "");
  // In a helper this returns from the helper only. The calling test goes on and fails later for
  // want of the files.
  ASSERT_TRUE(made.succeeded()) << made.err;
  // Readable by its owner only: the view refuses to start with a key file of mode 0644, as
  // ViewSettings checks.
  g_chmod(dir.file("key.pem").c_str(), 0600);
}

TEST(ViewTls, ServesWebSocketsOverTlsWithItsCertificate) {
  const WebDir web;
  write_certificate(web.dir());
  const std::string config = web.dir().file("view.conf");
  write_file(config, "[view]\ncertificate=" + web.dir().file("cert.pem") + "\nkey=" + web.dir().file("key.pem") + "\n");
  Broker broker;
  View view{broker.url(), web.web(), {"--config", config}};
  // No waiting needed: the address is in the line that the View constructor has already read.
  EXPECT_TRUE(contains(view.process().out(), "at https://127.0.0.1:")) << view.log();
  // The client is given the certificate as its CA, without which it would have no ground to accept
  // a self-signed one.
  Client client{view.port(), {"--ca", web.dir().file("cert.pem")}};
  EXPECT_EQ(client.expect("connect"), "connect 0");
  client.send("subscribe secure/#");
  client.expect("subscribed");
  client.send("publish secure/a hello");
  EXPECT_EQ(client.expect("message"), "message secure/a hello 0");
}

// The broker's certificate names 127.0.0.1 only: "localhost" is refused.
TEST(ViewTls, ReachesAnMqttsBrokerThatItsCaVouchesFor) {
  const WebDir web;
  write_certificate(web.dir());
  const int tls_port = free_port();
  // Adds a TLS listener through the broker's own configuration. In a mosquitto file certfile and
  // keyfile belong to the listener named before them, so the order of these lines matters.
  Broker broker{"allow_anonymous true\nlistener " + std::to_string(tls_port) + " 127.0.0.1\ncertfile " +
                web.dir().file("cert.pem") + "\nkeyfile " + web.dir().file("key.pem") + "\n"};
  const std::string config = web.dir().file("view.conf");
  write_file(config, "[broker]\nca-file=" + web.dir().file("cert.pem") + "\n");
  // Only the stretch from the view to the broker is encrypted here; the client below connects to
  // the view without TLS.
  View view{"mqtts://127.0.0.1:" + std::to_string(tls_port), web.web(), {"--config", config}};
  Client client{view.port()};
  EXPECT_EQ(client.expect("connect"), "connect 0");
  client.send("subscribe secure/#");
  client.expect("subscribed");
  client.send("publish secure/b over-tls");
  EXPECT_EQ(client.expect("message"), "message secure/b over-tls 0");

  View misnamed{"mqtts://localhost:" + std::to_string(tls_port), web.web(), {"--config", config}};
  Client refused{misnamed.port()};
  refused.expect("disconnect");
  // To the client a failed certificate check looks like a broker that is down: it is disconnected,
  // and the log uses the same words.
  EXPECT_TRUE(misnamed.logged("closed (the broker is unreachable: "));
}

TEST(ViewSettings, RefusesToStartWithoutWhatItNeeds) {
  const WebDir web;
  write_certificate(web.dir());
  const std::string open_config = web.dir().file("open.conf");
  // Mode 0644 lets others read the file, and that alone must be reason to refuse it: the setting
  // inside is a valid one.
  write_file(open_config, "[view]\nbroker=mqtt://127.0.0.1:1883\n", 0644);
  const std::string open_key = web.dir().file("open-key.pem");
  // The same key, readable by everyone. The configuration that names it does not get this mode, so
  // the refusal must be about the key.
  write_file(open_key, process_harness::read_text(web.dir().file("key.pem")), 0644);
  const std::string with_open_key = web.dir().file("with-open-key.conf");
  write_file(with_open_key, "[view]\ncertificate=" + web.dir().file("cert.pem") + "\nkey=" + open_key + "\n");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char *error;
  };
  const std::string broker = "mqtt://127.0.0.1:1";
  const Case cases[] = {
      {{}, 2, "--broker is required"},
      {{"--broker", "http://127.0.0.1"}, 2, "--broker wants mqtt://HOST:PORT"},
      {{"--broker", broker, "--max-clients", "0"}, 2, "--max-clients wants a number"},
      {{"--broker", broker, "--frobnicate", "1"}, 2, "Unknown option --frobnicate"},
      {{"--broker", broker, "extra"}, 2, "unexpected argument 'extra'"},
      {{"--broker", broker, "--listen", "0.0.0.0:0"}, 1, "refusing to listen on 0.0.0.0:0 without TLS"},
      {{"--broker", broker, "--listen", "[::]:0"}, 1, "without TLS"},
      {{"--broker", broker, "--listen", "localhost:8080"}, 1, "--listen wants ADDRESS:PORT"},
      {{"--broker", broker, "--topic-prefix", "a/#"}, 1, "--topic-prefix must be a topic"},
      {{"--config", open_config}, 1, "refusing the configuration file"},
      {{"--broker", broker, "--config", with_open_key}, 1, "refusing the key file"},
      {{"--broker", broker, "--web-dir", web.dir().file("none")}, 1, "no web directory"},
      {{"--broker", "mqtt://192.0.2.1:1883"}, 1, "would cross the network in the clear; use mqtts://"},
  };
  for (const Case &each : cases) {
    // The default --listen comes first, so a case that brings its own replaces it: the later value
    // of an option counts.
    std::vector<std::string> argv{CONFIGURATION_EVENT_TOOL, "view", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), each.arguments.begin(), each.arguments.end());
    // Appended after the case's arguments, a good --web-dir would replace the missing one under
    // test, so that case is left alone. The empty check has to come first, since back() on an
    // empty vector is undefined.
    if (each.arguments.empty() || each.arguments.back() != web.dir().file("none"))
      argv.insert(argv.end(), {"--web-dir", web.web()});
    const process_harness::ProgramResult result = process_harness::run_program(argv, "", 30);
    SCOPED_TRACE(result.err);
    EXPECT_TRUE(process_harness::exited_with(result.status, each.status))
        << process_harness::describe_status(result.status);
    EXPECT_TRUE(contains(result.err, each.error));
  }
}

#ifdef VIEW_HAS_HISTORY

// The headers end at the first blank line. A response without one, such as an empty one after a
// failed connection, has no body.
std::string body_of(const std::string &response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The value of "next" in a history answer: the cursor, or "" for null.
std::string next_of(const std::string &body) {
  // The opening quote is part of the text searched for, so "next":null does not match and gives
  // "". The text is 8 characters long, which is where the cursor starts.
  const std::size_t at = body.find("\"next\":\"");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 8;
  return body.substr(start, body.find('"', start) - start);
}

// A SQLite database holding the hand-made history (history_events.h).
class HistoryDatabase {
 public:
  // Written when the object is made, so a view started with uri() finds the events in place.
  // EXPECT, because a constructor cannot use ASSERT.
  HistoryDatabase() { EXPECT_EQ(write(), ""); }
  std::string write() const { return view_test::write_hand_made_history(uri()); }
  std::string file() const { return dir_.file("events.sqlite"); }
  std::string uri() const { return "sqlite:" + file(); }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Device and source together, as a state request must have them. The history requests append their
// own parameters to it.
constexpr const char *eth0 = "device=gw-a&source=network/eth0/ipv4";

// The hand-made history, through a view of a database that holds it.
void expect_answers(View &view) {
  // Ends in "at=" so that each case adds only its time.
  const std::string state = std::string{"/api/state?"} + eth0 + "&at=";
  struct Case {
    std::string path;
    int status;
    std::string body;  // a part of it
  };
  // Times follow from the events: number 65 is at 64 minutes and 0.25 s, so 01:04:00.25. At
  // 00:03:30 event 4 has made eth0:1 inactive and added its reason to the earlier settings. An
  // event counts from its own microsecond on: at .250000 eth0 is there, at .249999 nothing is. At
  // 02:00 the counter stands at 64, as event 65 belongs to eth0. %C0%AF is an overlong form of
  // '/', which UTF-8 forbids.
  const Case cases[] = {
      {"/api/history?" + std::string{eth0} + "&limit=1", 200,
       "{\"events\":[{\"device\":\"gw-a\",\"source\":\"network/eth0/ipv4\",\"sequence\":65,"
       "\"received\":\"2026-01-01T01:04:00.250000Z\",\"event\":{\"declaration\":1,\"sequence\":65,"},
      {"/api/history?" + std::string{eth0} + "&limit=1", 200,
       "\"first\":\"2026-01-01T00:00:00.250000Z\",\"last\":\"2026-01-01T01:04:00.250000Z\"}"},
      {"/api/history?device=gw-b", 200, "\"sequence\":1,\"received\":\"2026-01-01T00:00:30.250000Z\""},
      {"/api/history?" + std::string{eth0} + "&since=2026-01-01T01:03:00.250000Z", 200, "\"sequence\":64,"},
      {"/api/history?device=gw-b&source=network%2Fwlan0%2Fipv4&until=2026-01-01T00:04:00Z", 200,
       "\"sequence\":1,\"received\":\"2026-01-01T00:00:30.250000Z\""},
      {"/api/history?source=network%2Fwlan0%2Fipv4", 400, "{\"error\":\"source needs device"},
      {"/api/history?device=%27%20OR%201%3D1--", 200, "{\"events\":[],\"next\":null}"},
      {"/api/history?device=%22%3B%20DROP%20TABLE%20events%3B--", 200, "{\"events\":[],\"next\":null}"},
      {state + "2026-01-01T00:03:30Z", 200,
       "{\"id\":\"eth0:1\",\"state\":\"inactive\",\"settings\":{\"address\":\"10.0.1.1/24\","
       "\"label\":\"<b>uplink</b>\",\"reason\":\"unplugged\"}"},
      {state + "2026-01-01T00:00:00.250000Z", 200, "\"settings\":{\"address\":\"10.0.0.1/24\",\"mtu\":\"1500\"}"},
      {state + "2026-01-01T00:00:00.249999Z", 200, "\"entries\":[]"},
      {state + "2026-01-01T02:00:00Z", 200, "{\"id\":\"counter\",\"state\":\"active\",\"settings\":{\"n\":\"64\"}"},
      {"/api/history?limit=501", 400, "{\"error\":\"limit must be"},
      {"/api/history?limit=1e3", 400, "{\"error\":\"limit must be"},
      {"/api/history?limit=1&limit=1", 400, "given more than once"},
      {"/api/history?order=asc", 400, "unknown parameter 'order'"},
      {"/api/history?before=1.2.3", 400, "before must be a cursor"},
      {"/api/history?source=a%2Fb", 400, "three topic levels"},
      {"/api/history?since=tomorrow-ish", 400, "{\"error\":\"since: "},
      {"/api/state?device=gw-a", 400, "device and source are required"},
      {"/api/history?device=%C0%AF", 400, "not UTF-8"},
      {"/api/elsewhere", 404, "no such API"},
      {"/api", 404, "no such API"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.path);
    const std::string response = http(view.port(), "GET", each.path);
    EXPECT_EQ(status_of(response), each.status) << response;
    // Asked of the refusals as well as the good answers, so an error may not leave by a path that
    // forgets the headers.
    for (const char *const header : {"\r\nContent-Type: application/json\r\n", "\r\nCache-Control: no-store\r\n",
                                     "\r\nX-Content-Type-Options: nosniff\r\n",
                                     "\r\nContent-Security-Policy: default-src 'self'"})
      EXPECT_TRUE(contains(response, header)) << response;
    EXPECT_TRUE(contains(body_of(response), each.body)) << response;
    // Without such a header browsers do not let scripts of other origins read the answer.
    EXPECT_FALSE(contains(response, "Access-Control-Allow")) << response;
  }

  // Paging newest first, a cursor at a time, gives every event once.
  std::string sequences;
  std::string cursor;
  // Only a guard: 65 events at 20 a page take 4 requests, and a cursor that never ended would be
  // cut off at 10.
  int pages = 0;
  do {
    const std::string path =
        "/api/history?" + std::string{eth0} + "&limit=20" + (cursor.empty() ? "" : "&before=" + cursor);
    const std::string body = body_of(http(view.port(), "GET", path));
    // Each listed event opens with this text, while the stored payload nested in it opens with
    // "declaration", so an event is found once. The number is read from the first "sequence" after
    // it.
    for (std::size_t at = body.find("{\"device\""); at != std::string::npos; at = body.find("{\"device\"", at + 1))
      sequences += std::to_string(std::atoi(body.c_str() + body.find("\"sequence\":", at) + 11)) + " ";
    // The answer's own cursor asks for the next page; null comes back as "" and ends the loop.
    cursor = next_of(body);
  } while (!cursor.empty() && ++pages < 10);
  std::string expected;
  // Compared as one string, so a missing, repeated or misplaced event at a page's edge shows up.
  // The count runs from 65 down to 1.
  for (std::uint64_t sequence = view_test::history_events; sequence >= 1; --sequence)
    expected += std::to_string(sequence) + " ";
  EXPECT_EQ(sequences, expected);

  // Read-only data, but about anyone's devices: only GET and HEAD, and
  // only from the view's own pages (a rebound DNS name neither).
  const std::string history = "/api/history?limit=1";
  EXPECT_EQ(status_of(http(view.port(), "POST", history)), 405);
  EXPECT_EQ(status_of(http(view.port(), "DELETE", history)), 405);
  EXPECT_EQ(body_of(http(view.port(), "HEAD", history)), "");
  EXPECT_EQ(status_of(http(view.port(), "HEAD", history)), 200);
  // The port is part of the origin, so it has to be the one this view got from the system.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(view.port()) + "\r\n";
  EXPECT_EQ(status_of(http(view.port(), "GET", history, own)), 200);
  const std::string other = http(view.port(), "GET", history, "Origin: https://evil.example\r\n");
  EXPECT_EQ(status_of(other), 403);
  EXPECT_TRUE(contains(body_of(other), "{\"error\":")) << other;
  // The name in Host is foreign although the connection reaches the loopback address, as after DNS
  // rebinding. No Origin is sent here, so the name alone must be enough to refuse.
  EXPECT_EQ(status_of(http(view.port(), "GET", history, "", "evil.example")), 403);
  EXPECT_EQ(status_of(http(view.port(), "GET", history, "", "localhost")), 200);
  // An <img> or a no-cors fetch of another page sends no Origin, but its
  // browser says where it comes from.
  for (const auto &[site, status] : {std::pair{"cross-site", 403}, std::pair{"same-site", 403},
                                     std::pair{"same-origin", 200}, std::pair{"none", 200}}) {
    // "none" is what a browser sends when the user opened the address directly, so it passes. A
    // neighbouring site of the same domain, "same-site", is refused like a foreign one.
    const std::string response = http(view.port(), "GET", history, std::string{"Sec-Fetch-Site: "} + site + "\r\n");
    EXPECT_EQ(status_of(response), status) << site << ": " << response;
  }
}

TEST(ViewHistory, AnswersGoodAndHostileQueries) {
  const WebDir web;
  const HistoryDatabase database;
  // History comes from the database alone, so a broker that nobody can reach does no harm here.
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", database.uri()}};
  EXPECT_TRUE(view.logged(", history from " + database.uri()));
  expect_answers(view);
}

// The sequences of each page of one source's history, newest first: "7 | 6 5 | ".
std::string pages_of(int port, const std::string &source) {
  // Asks for page after page and writes a bar after each, so the result shows where the pages were
  // cut and not only the order. Without a limit in source the view's default applies.
  std::string pages;
  std::string cursor;
  int count = 0;
  do {
    const std::string path = "/api/history?" + source + (cursor.empty() ? "" : "&before=" + cursor);
    const std::string body = body_of(http(port, "GET", path));
    for (std::size_t at = body.find("{\"device\""); at != std::string::npos; at = body.find("{\"device\"", at + 1))
      pages += std::to_string(std::atoi(body.c_str() + body.find("\"sequence\":", at) + 11)) + " ";
    // Also written for a page without events, so a needless last request would show as a lone bar.
    pages += "| ";
    cursor = next_of(body);
  } while (!cursor.empty() && ++count < 20);
  return pages;
}

// Large stored events: a page stops at its byte budget (4 MiB) with a
// cursor to the rest, and holds at least one event however large.
TEST(ViewHistory, APageStopsAtItsByteBudget) {
  const WebDir web;
  const TempDir dir;
  const std::string uri = "sqlite:" + dir.file("events.sqlite");
  {
    // The store lives in this block only: it is closed before the view opens the same file.
    GError *error = nullptr;
    const auto store = record::open_store(uri, record::Access::read_write, &error);
    ASSERT_NE(store, nullptr) << error->message;
    record::Batch batch;
    // An event's payload holds its value twice: about 1.4 MiB each, 6 MiB the last.
    for (std::uint64_t sequence = 1; sequence <= 7; ++sequence) {
      // Twice 700 KiB is 1400 KiB an event: two take 2800 KiB, a third would make 4200 KiB, over
      // the budget of 4096. The last event is 6 MiB and exceeds the budget by itself.
      const std::string value(sequence == 7 ? 3 * 1024 * 1024 : 700 * 1024, 'x');
      batch.events.push_back(view_test::history_event("big", "s", "o", "i", sequence,
                                                      view_test::eth0_time(sequence), "e", "changed_entries",
                                                      {{"blob", value}}));
    }
    std::size_t written = 0;
    ASSERT_TRUE(store->write(batch, &written, &error)) << error->message;
  }
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", uri}};
  // Newest first, the 6 MiB event gets a page of its own, then the others go in pairs. No empty
  // page follows, so the last one already says that there is nothing more.
  EXPECT_EQ(pages_of(view.port(), "device=big&source=s/o/i"), "7 | 6 5 | 4 3 | 2 1 | ");
  // The smaller of the two bounds applies: with limit=1 a page ends after one event although the
  // budget has room for two.
  EXPECT_EQ(pages_of(view.port(), "device=big&source=s/o/i&limit=1"), "7 | 6 | 5 | 4 | 3 | 2 | 1 | ");
}

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Runs one statement and records a failure when the server refuses it. The result is true only for
// a single row whose first column is PostgreSQL's text for true, "t"; statements such as BEGIN
// give false, which their callers ignore.
bool sql(PGconn *connection, const std::string &statement) {
  const std::unique_ptr<PGresult, decltype(&PQclear)> result{PQexec(connection, statement.c_str()), PQclear};
  const ExecStatusType status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << statement << ": " << PQerrorMessage(connection);
  return status == PGRES_TUPLES_OK && PQntuples(result.get()) == 1 && std::string{PQgetvalue(result.get(), 0, 0)} == "t";
}

// A request sent and not yet read: its answer waits in the socket.
class PendingRequest {
 public:
  // Returns as soon as the request is sent, so the test can do other things while the view works
  // on it.
  PendingRequest(int port, const std::string &path) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  // Looks without waiting, as the timeout is 0. A connection that the view has closed also counts
  // as readable, so false means that it is still open and silent.
  bool answered() const {
    pollfd readable{fd_.get(), POLLIN, 0};
    return poll(&readable, 1, 0) == 1;
  }
  // Blocks until the view closes the connection, which the request asks for, and uses the answer
  // up: a second call would find nothing.
  std::string response() const {
    std::string all;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd_.get(), buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(got));
    return all;
  }

 private:
  process_harness::Fd fd_;
};

// A query that waits for a lock holds up that request alone: the page and
// the relays go on meanwhile.
TEST(ViewHistory, ASlowDatabaseHoldsUpNothingElse) {
  process_harness::PostgresServer server;
  // An empty text means that the server runs; otherwise it says why not, and the test ends here.
  ASSERT_EQ(server.why(), "");
  ASSERT_EQ(server.create_database("history"), "");
  const std::string uri = server.uri("history");
  ASSERT_EQ(view_test::write_hand_made_history(uri), "");
  const WebDir web;
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", uri}};
  const PgConnection locker{PQconnectdb(uri.c_str()), PQfinish};
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  sql(locker.get(), "BEGIN");
  // The one lock mode that also stops a plain SELECT; a weaker one would let the view's query
  // through. It is held until the transaction ends with the ROLLBACK below.
  sql(locker.get(), "LOCK TABLE events IN ACCESS EXCLUSIVE MODE");
  const PendingRequest held{view.port(), "/api/history?device=gw-b"};
  // Seen from outside the locker's transaction, whose view of the
  // activity stays as it began. The view's query gives up after the
  // store's statement timeout (5 s): far more than the checks below take.
  const PgConnection watcher{PQconnectdb(uri.c_str()), PQfinish};
  EXPECT_TRUE(eventually([&] {
    // True once exactly one session of this database waits for a lock. The locker holds its lock
    // and does not wait, so that session is the view's, and the request is known to have reached
    // the database.
    return sql(watcher.get(), "SELECT count(*) = 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                              "AND datname = 'history'");
  }));
  EXPECT_EQ(status_of(http(view.port(), "GET", "/config.json")), 200);
  // Checked after another request was answered in full: the held one was overtaken, not merely
  // slow to start.
  EXPECT_FALSE(held.answered());
  // A stop meanwhile waits for the request, and lets its answer go out whole.
  // (A stopping view refuses new requests with 503, a bad one too, which
  // would otherwise be a 400 without reaching the database.)
  view.process().send_signal(SIGTERM);
  // The query is bad on purpose: its answer needs no database, so the locked table cannot delay
  // it, and 503 in place of 400 shows that the stop has begun.
  EXPECT_TRUE(eventually([&] { return status_of(http(view.port(), "GET", "/api/history?limit=0")) == 503; }));
  // Releases the table only now that the view is known to be stopping, so the held answer has to
  // be finished during the stop.
  sql(locker.get(), "ROLLBACK");
  const std::string response = held.response();
  EXPECT_EQ(status_of(response), 200) << response;
  EXPECT_TRUE(contains(response, "\"sequence\":2,")) << response;
  // The end of the body: with it in place the answer was not cut short by the stop.
  EXPECT_TRUE(contains(response, "\"next\":null}\n")) << response;
  EXPECT_TRUE(process_harness::exited_with(view.process().wait_exit(30), 0)) << view.log();
}

// The same from PostgreSQL, read-only; a server that stops is a 503.
TEST(ViewHistory, AnswersFromPostgresqlUntilItStops) {
  process_harness::PostgresServer server;
  ASSERT_EQ(server.why(), "");
  ASSERT_EQ(server.create_database("history"), "");
  const std::string uri = server.uri("history");
  ASSERT_EQ(view_test::write_hand_made_history(uri), "");
  const WebDir web;
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", uri}};
  // The same expectations as for SQLite, so both stores have to give the same answers.
  expect_answers(view);
  server.stop();
  // A well-formed request, so the 503 can only be about the database that has gone.
  EXPECT_EQ(status_of(http(view.port(), "GET", std::string{"/api/state?"} + eth0)), 503);
  EXPECT_TRUE(view.logged(" is unavailable: "));
}

// A file that does not exist reads as empty, which the test below uses for the write-ahead log.
std::string bytes_of(const std::string &path) {
  std::ifstream file{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

TEST(ViewHistory, ReadsTheDatabaseWithoutWritingIt) {
  const WebDir web;
  const HistoryDatabase database;
  const std::string before = bytes_of(database.file());
  // Two unreadable files would compare equal at the end, so the first reading must have found
  // something.
  ASSERT_FALSE(before.empty());
  {
    View view{"mqtt://127.0.0.1:1", web.web(), {"--database", database.uri()}};
    for (const std::string query : {"/api/history?limit=500", "/api/history?device=gw-b",
                                    "/api/state?device=gw-a&source=network/eth0/ipv4&at=now"})
      EXPECT_EQ(status_of(http(view.port(), "GET", query)), 200) << query;
    // The view has to be gone before the file is read again, so that anything written at its close
    // would show too.
    EXPECT_TRUE(process_harness::exited_with(view.process().stop(), 0)) << view.log();
  }
  // Compared inside EXPECT_TRUE, so a difference does not print two whole database files.
  EXPECT_TRUE(bytes_of(database.file()) == before);
  // Passes when there is no write-ahead log as well as when there is an empty one: either way no
  // change is waiting in it.
  EXPECT_EQ(bytes_of(database.file() + "-wal"), "");
}

// Entries as of a time before what was kept are gone (410); from the
// horizon on they are what they were.
TEST(ViewHistory, AStateBeforeThePrunedHorizonIsGone) {
  const WebDir web;
  const HistoryDatabase database;
  const std::string state = std::string{"/api/state?"} + eth0 + "&at=";
  // Later than the last event, so the answer takes in the whole history.
  const std::string late = state + "2026-01-01T02:00:00Z";
  std::string unpruned;
  {
    // This view is stopped at the end of the block, before the store opens the database to prune
    // it.
    View view{"mqtt://127.0.0.1:1", web.web(), {"--database", database.uri()}};
    unpruned = body_of(http(view.port(), "GET", late));
  }
  {
    GError *error = nullptr;
    const auto store = record::open_store(database.uri(), record::Access::read_write, &error);
    ASSERT_NE(store, nullptr) << error->message;
    std::size_t deleted = 0;
    // The horizon is 30 minutes after the start, which puts all events of eth0 and eth0:1 but the
    // last behind it.
    ASSERT_TRUE(store->prune(view_test::history_start_us + 30 * view_test::minute_us, 1000, &deleted, &error))
        << error->message;
    // Had nothing been deleted, the comparison at the end would prove nothing.
    ASSERT_GT(deleted, 0u);
  }
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", database.uri()}};
  const std::string gone = http(view.port(), "GET", state + "2026-01-01T00:03:30Z");
  EXPECT_EQ(status_of(gone), 410) << gone;
  // The message names the horizon, 00:30, not the time asked for, so the reader learns from when
  // on there are answers.
  EXPECT_EQ(body_of(gone),
            "{\"error\":\"history of gw-a network/eth0/ipv4 before 2026-01-01T00:30:00.000000Z was pruned\"}\n");
  const std::string kept = http(view.port(), "GET", late);
  EXPECT_EQ(status_of(kept), 200) << kept;
  // eth0:1 is known only from events before the horizon, and so are the address and mtu of eth0.
  // Equal answers mean that pruning kept what those events had led to.
  EXPECT_EQ(body_of(kept), unpruned);
}

TEST(ViewHistory, WithoutADatabaseThereIsNone) {
  const WebDir web;
  View view{"mqtt://127.0.0.1:1", web.web()};
  const std::string response = http(view.port(), "GET", "/api/history");
  EXPECT_EQ(status_of(response), 404);
  EXPECT_TRUE(contains(response, "\r\nContent-Type: application/json\r\n")) << response;
  EXPECT_TRUE(contains(body_of(response), "{\"error\":\"no history: the view has no --database\"}")) << response;
  // Without a database the key is left out altogether, not set to false.
  EXPECT_FALSE(contains(http(view.port(), "GET", "/config.json"), "history"));

  const HistoryDatabase database;
  View with{"mqtt://127.0.0.1:1", web.web(), {"--database", database.uri()}};
  // No --topic-prefix was given, so the default shows here.
  EXPECT_TRUE(contains(body_of(http(with.port(), "GET", "/config.json")),
                       "{\"topic_prefix\":\"configuration-event\",\"mqtt_path\":\"/mqtt\",\"history\":true}"));
}

// The view serves on while its database is away, and answers again once
// it is back; each change is logged once.
TEST(ViewHistory, ADatabaseThatIsAwayIs503UntilItComesBack) {
  const WebDir web;
  const TempDir dir;
  const std::string file = dir.file("events.sqlite");
  // The directory exists but the file does not yet, and the view must start and serve
  // nevertheless.
  View view{"mqtt://127.0.0.1:1", web.web(), {"--database", "sqlite:" + file}};
  EXPECT_TRUE(view.logged("the database sqlite:" + file + " is unavailable: "));
  const std::string away = http(view.port(), "GET", "/api/history");
  EXPECT_EQ(status_of(away), 503) << away;
  EXPECT_EQ(body_of(away), "{\"error\":\"the database is unavailable\"}\n");

  // Creates the database while the view runs; the next request has to find it without a restart.
  ASSERT_EQ(view_test::write_hand_made_history("sqlite:" + file), "");
  EXPECT_EQ(status_of(http(view.port(), "GET", "/api/history")), 200);
  EXPECT_TRUE(view.logged("the database sqlite:" + file + " is back"));

  // The empty suffix is the database itself, the others are the files SQLite keeps beside it. On
  // Linux an open file stays readable after its name is gone, so the 503 below shows that the view
  // notices the loss and does not go on reading the old file.
  for (const char *const suffix : {"", "-wal", "-shm"}) g_unlink((file + suffix).c_str());
  EXPECT_EQ(status_of(http(view.port(), "GET", "/api/state?device=gw-a&source=network/eth0/ipv4")), 503);
  EXPECT_EQ(status_of(http(view.port(), "GET", "/api/history")), 503);
  EXPECT_TRUE(view.process().running());
}

#endif  // VIEW_HAS_HISTORY

}  // namespace
