// SPDX-License-Identifier: MIT
// The recorder's settings: the command line over its configuration file,
// the defaults, and what is refused.
#include "record_settings.h"

#include "process_harness.h"
#include "store.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using record::RecordSettings;

// At most one of the two messages is set, because load() returns before reading the configuration
// when the arguments are wrong. After an error the settings may be only partly filled.
struct Loaded {
  std::string usage;  // a usage error, or ""
  std::string error;  // a configuration error, or ""
  RecordSettings settings;
};

// Runs the two steps in sequence: arguments first, then the configuration file. An empty file_text
// means that no file is written and no --config is passed.
Loaded load(std::vector<std::string> arguments, const std::string &file_text = "", mode_t mode = 0600) {
  // Declared at function level so that it outlives load_configuration, which reads the file from
  // this directory.
  const process_harness::TempDir dir;
  if (!file_text.empty()) {
    const std::string path = dir.file("record.conf");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // file is read.
    std::ofstream{path} << file_text;
    // Set explicitly because the mode of a newly created file depends on the umask, and the 0644
    // case needs exactly that mode.
    g_chmod(path.c_str(), mode);
    // Goes after the case's own arguments, so a case that ends in an option without its value must
    // have no file text, or that option would no longer be last.
    arguments.insert(arguments.end(), {"--config", path});
  }
  std::vector<char *> argv;
  // The pointers lead into the strings of arguments, so the vector must not grow after this loop.
  // No program name is put in front: the first option is argv[0], and the count may be zero.
  for (std::string &argument : arguments) argv.push_back(argument.data());
  Loaded loaded;
  std::string config_file;
  loaded.usage = record::parse_arguments(static_cast<int>(argv.size()), argv.data(), loaded.settings, config_file);
  if (!loaded.usage.empty()) return loaded;
  GError *error = nullptr;
  // Gets the settings already filled from the command line, so it must leave given values alone
  // for the command line to win.
  if (!record::load_configuration(config_file, loaded.settings, &error)) {
    // Copied before the error is freed, since the message belongs to it.
    loaded.error = error->message;
    g_error_free(error);
  }
  return loaded;
}

// Holds the words, or is empty when there are none.
bool says(const std::string &text, const char *words) {
  return words == nullptr ? text.empty() : text.find(words) != std::string::npos;
}

TEST(RecordSettingsTest, DefaultsMakeAPersistentSessionOnThePrefix) {
  const Loaded loaded = load({"--broker", "mqtt://127.0.0.1:1883"});
  // Both must be empty; joining them makes a failure print whichever message there is.
  ASSERT_EQ(loaded.usage + loaded.error, "");
  const auto &broker = loaded.settings.broker;
  EXPECT_EQ(broker.client_id, std::string{"configuration-event-record-"} + g_get_host_name());
  // A broker finds a kept session by its client id, so the default id has to be the same on each
  // start, which the host name provides.
  EXPECT_FALSE(broker.clean_session);
  EXPECT_TRUE(broker.hold_acknowledgements);
  EXPECT_EQ(broker.subscriptions, std::vector<std::string>{"configuration-event/#"});
  EXPECT_EQ(broker.will_topic, "");
  EXPECT_EQ(loaded.settings.database, record::default_database_uri());
  // Zero is what remains when no --keep is given. It cannot be asked for: "--keep 0" is refused
  // below.
  EXPECT_EQ(loaded.settings.keep_days, 0u);
}

TEST(RecordSettingsTest, TheCommandLineWinsOverTheFile) {
  const std::string file =
      "[record]\nbroker=mqtt://127.0.0.1:1\ntopic-prefix=file/prefix\ndatabase=sqlite:/file.sqlite\n"
      "client-id=from-file\ngroup=file-group\nkeep=30\n"
      "[broker]\nusername=user\npassword=secret\n";
  const Loaded from_file = load({}, file);
  ASSERT_EQ(from_file.usage + from_file.error, "");
  EXPECT_EQ(from_file.settings.broker.port, 1);
  EXPECT_EQ(from_file.settings.database, "sqlite:/file.sqlite");
  EXPECT_EQ(from_file.settings.broker.client_id, "from-file");
  EXPECT_EQ(from_file.settings.keep_days, 30u);
  EXPECT_EQ(from_file.settings.broker.username, "user");
  EXPECT_EQ(from_file.settings.broker.password, "secret");
  // An MQTT shared subscription has the form $share/group/filter, so "file-group" and
  // "file/prefix" give "$share/file-group/file/prefix/#". Without a group the filter stands alone.
  EXPECT_EQ(from_file.settings.broker.subscriptions, std::vector<std::string>{"$share/file-group/file/prefix/#"});

  // Overrides each key of the [record] group while the same file is still loaded, so a value left
  // over from the file would show.
  const Loaded given = load({"--broker", "mqtt://127.0.0.1:2", "--topic-prefix", "cli", "--database",
                             "sqlite:/cli.sqlite", "--client-id", "from-cli", "--group", "cli-group", "--keep", "7"},
                            file);
  ASSERT_EQ(given.usage + given.error, "");
  EXPECT_EQ(given.settings.broker.port, 2);
  EXPECT_EQ(given.settings.database, "sqlite:/cli.sqlite");
  EXPECT_EQ(given.settings.broker.client_id, "from-cli");
  EXPECT_EQ(given.settings.keep_days, 7u);
  EXPECT_EQ(given.settings.broker.subscriptions, std::vector<std::string>{"$share/cli-group/cli/#"});
}

TEST(RecordSettingsTest, WhatIsRefused) {
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    mode_t mode;
    const char *usage;  // words of the usage error, or nullptr
    const char *error;  // words of the configuration error, or nullptr
  };
  const std::vector<std::string> broker{"--broker", "mqtt://127.0.0.1:1883"};
  // Puts a valid broker in front, so that the missing broker is not what gets reported. It works
  // on its own copy and leaves the shared list unchanged.
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), broker.begin(), broker.end());
    return more;
  };
  // Each case expects one kind of error. A malformed --group or --topic-prefix is a configuration
  // error even when typed as an option. A missing broker is a usage error without a file, but a
  // configuration error with one. The 0644 file is refused although it holds no password.
  const Case cases[] = {
      {{}, "", 0600, "--broker is required", nullptr},
      {{"--broker", "http://x"}, "", 0600, "--broker wants", nullptr},
      {with({"--keep", "0"}), "", 0600, "--keep wants a number of days", nullptr},
      {with({"--keep", "x"}), "", 0600, "--keep wants a number of days", nullptr},
      {with({"--unknown", "1"}), "", 0600, "Unknown option --unknown", nullptr},
      {with({"extra"}), "", 0600, "unexpected argument 'extra'", nullptr},
      {with({"--group"}), "", 0600, "Missing argument for --group", nullptr},
      {with({"--group", "a/b"}), "", 0600, nullptr, "--group must be one topic level"},
      {with({"--group", "a+"}), "", 0600, nullptr, "--group must be one topic level"},
      {with({"--topic-prefix", "a/#"}), "", 0600, nullptr, "--topic-prefix must be a topic"},
      {{}, "[record]\nkeep=soon\n", 0600, nullptr, "[record] keep must be a number of days"},
      {{}, "[record]\ndatabase=sqlite:/x\n", 0600, nullptr, "no broker"},
      {broker, "[record]\n", 0644, nullptr, "others must not read it"},
      {broker, "[broker]\npassword=secret\n", 0600, nullptr, "password needs a username"},
      {{},
       "[record]\nbroker=mqtt://db.example:1883\n[broker]\nusername=u\npassword=p\n",
       0600,
       nullptr,
       "in the clear"},
      {broker, "[broker]\nca-file=/ca.pem\n", 0600, nullptr, "TLS settings need an mqtts:// broker"},
  };
  for (const Case &one : cases) {
    const Loaded loaded = load(one.arguments, one.file, one.mode);
    SCOPED_TRACE(loaded.usage + " | " + loaded.error);
    // Both are checked, so the right words under the wrong kind of error still fail.
    EXPECT_TRUE(says(loaded.usage, one.usage));
    EXPECT_TRUE(says(loaded.error, one.error));
  }
}

}  // namespace
