// SPDX-License-Identifier: MIT
// The configuration-event command-line tool, run as a child process.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "configuration_event_version.h"
#include "round_trip.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What a finished child left behind. A status of -1 means it did not exit by itself, for example
// because a signal ended it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Runs a program to its end and collects its output. argv is taken by value because GLib wants
// writable strings; the pointers lead into its elements, so the vector must not change once they
// are collected.
Outcome spawn(std::vector<std::string> argv) {
  std::vector<gchar *> pointers;
  for (auto &argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  gchar *out = nullptr;
  gchar *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  // No flag asks for the parent's standard input, so the child reads from the null device. Tests
  // that need input go through tool_with_input().
  const gboolean spawned = g_spawn_sync(nullptr, pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                        &out, &err, &wait_status, &error);
  EXPECT_TRUE(spawned) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  const GCharPtr out_owner{out};
  const GCharPtr err_owner{err};
  Outcome run;
  // A crash gives -1, so it can't pass for the 0 or 2 the tests expect.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = out != nullptr ? out : "";
  run.err = err != nullptr ? err : "";
  return run;
}

// The tool's command line: in a cross build, behind the emulator that runs
// target programs (its arguments separated by "|").
std::vector<std::string> tool_command() {
  std::vector<std::string> command;
  const GCharPtr launcher{g_strdup(CONFIGURATION_EVENT_LAUNCHER)};
  gchar **const parts = g_strsplit(launcher.get(), "|", -1);
  // Empty parts are skipped, and an empty launcher gives no parts at all, so a native build runs
  // the tool directly. "emu|-a|b" would put three words before it.
  for (gchar **part = parts; *part != nullptr; ++part)
    if (**part != '\0') command.emplace_back(*part);
  g_strfreev(parts);
  command.emplace_back(CONFIGURATION_EVENT_TOOL);
  return command;
}

// No shell is involved, so quotes and backslashes in the arguments reach the tool as they are
// written in the test.
Outcome tool(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = tool_command();
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return spawn(std::move(argv));
}

// Runs the tool with its standard input read from a temporary file, which a small shell script
// redirects.
Outcome tool_with_input(const std::string &input, const std::vector<std::string> &arguments) {
  gchar *path = nullptr;
  const int fd = g_file_open_tmp("change-string-XXXXXX", &path, nullptr);
  EXPECT_GE(fd, 0);
  const GCharPtr path_owner{path};
  EXPECT_TRUE(g_file_set_contents(path, input.data(), static_cast<gssize>(input.size()), nullptr));
  // The descriptor served only to create a file with a unique name; the contents were written by
  // path.
  g_close(fd, nullptr);
  // "sh" becomes $0 and the path $1; after the shift, "$@" is the tool's command line, passed on
  // without further quoting. exec puts the tool in the shell's place, so the status seen is the
  // tool's own.
  std::vector<std::string> argv{"/bin/sh", "-c", "input=$1; shift; exec \"$@\" < \"$input\"", "sh", path};
  const std::vector<std::string> command = tool_command();
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Outcome outcome = spawn(std::move(argv));
  // spawn() returns only after the child has ended, so nothing still reads the file.
  g_unlink(path);
  return outcome;
}

// Reads the one shape decode --json prints: an object of string members,
// each \uXXXX escape as the character's UTF-8; a surrogate escape or
// anything else unexpected fails the parse.
class JsonObjectReader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit JsonObjectReader(const std::string &text) : text_{text} {}

  // The closing brace is tried before each member, so "{}" reads as empty, while a comma before
  // the brace fails because a string must follow it. Spaces between tokens fail too.
  bool read(std::map<std::string, std::string> &members) {
    if (!take('{')) return false;
    for (bool first = true; !take('}'); first = false) {
      std::string key;
      std::string value;
      if ((!first && !take(',')) || !string(key) || !take(':') || !string(value)) return false;
      members[key] = value;
    }
    // Exactly one newline must follow the object, and nothing after it.
    return take('\n') && at_ == text_.size();
  }

 private:
  // Moves on only when the character matches, so a failed attempt can be followed by another one
  // at the same place.
  bool take(char expected) { return at_ < text_.size() && text_[at_] == expected && (++at_, true); }

  // Reads a quoted string. escape() consumes an escaped quote, so the loop stops only at the
  // closing one or at the end of the text, where the last take() fails.
  bool string(std::string &out) {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char byte = text_[at_++];
      // Without the cast, bytes from 0x80 on would be negative where char is signed and would be
      // refused as control characters.
      if (static_cast<unsigned char>(byte) < 0x20) return false;
      if (byte != '\\') {
        out += byte;
      } else if (!escape(out)) {
        return false;
      }
    }
    return take('"');
  }

  bool escape(std::string &out) {
    static const std::map<char, char> simple{{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                                             {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    if (at_ >= text_.size()) return false;
    const char kind = text_[at_++];
    if (simple.count(kind) != 0) {
      out += simple.at(kind);
      return true;
    }
    if (kind != 'u' || at_ + 4 > text_.size()) return false;
    const auto character = static_cast<gunichar>(std::stoul(text_.substr(at_, 4), nullptr, 16));
    if (character >= 0xd800 && character <= 0xdfff) return false;
    // g_unichar_to_utf8 writes up to six bytes and no terminating NUL, so the length it returns
    // decides how much is appended.
    char utf8[6];
    out.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(character, utf8)));
    at_ += 4;
    return true;
  }

  const std::string &text_;
  std::size_t at_ = 0;
};

TEST(ToolTest, EncodeSplitsEachArgumentAtItsFirstEquals) {
  // The "--" ends the options; without it "-x=1" would look like one.
  const Outcome run = tool({"encode", "mode=on", "path=C:\\temp\\", "a=b=c", "empty=", "--", "-x=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\"mode=on\" \"path=C:\\\\temp\\\\\" \"a=b=c\" \"empty=\" \"-x=1\"\n");
}

// decode drops a pair with an empty key, so encode refuses to write one:
// nothing on stdout, whatever came before it.
TEST(ToolTest, EncodeRefusesAnEmptyKeyThatDecodeWouldDrop) {
  // The empty key comes last in each list, so arguments.back() is the one the message must name.
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"encode", "=v"}, {"encode", "a=1", "=v"}, {"encode", "--json", "--", "="}}) {
    const Outcome run = tool(arguments);
    EXPECT_EQ(run.status, 2) << arguments.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "configuration-event encode: empty key in argument '" + arguments.back() + "' (see --help)\n");
  }
  const Outcome decoded = tool({"decode", R"("=v" "a=1" "=")"});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, "a=1\n");
}

TEST(ToolTest, EncodeJsonIsOneJsonString) {
  const Outcome run = tool({"encode", "--json", "a=\"q\""});
  EXPECT_EQ(run.status, 0) << run.err;
  // Two layers of escaping: a="q" becomes "a=\"q\"" as a change string, and JSON then escapes each
  // of its quotes and backslashes again.
  EXPECT_EQ(run.out, R"("\"a=\\\"q\\\"\"")" "\n");
}

TEST(ToolTest, DecodeReadsTheArgumentOrStandardInput) {
  // Sorted by bytes as unsigned: "\303\251" (e acute) after "c".
  const std::string text = R"("b=2" "\303\251=e" "a=x\ny" "a=1" "c=C:\\temp\\")";
  // The later "a=1" replaces the earlier value of a, so the line break in that one never shows.
  const std::string expected = "a=1\nb=2\nc=C:\\temp\\\n\xc3\xa9=e\n";
  const Outcome from_argument = tool({"decode", text});
  EXPECT_EQ(from_argument.status, 0) << from_argument.err;
  EXPECT_EQ(from_argument.out, expected);
  // The added newline lies outside the quotes, and the parser skips it.
  const Outcome from_input = tool_with_input(text + "\n", {"decode"});
  EXPECT_EQ(from_input.status, 0) << from_input.err;
  EXPECT_EQ(from_input.out, expected);
}

// Starts at 1 because a NUL would end the command-line argument.
std::string every_byte_value() {
  std::string bytes;
  for (int byte = 1; byte <= 0xff; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

// Every byte a change string can hold (as the writer escapes it) comes
// out as valid UTF-8: each byte outside a character as U+FFFD.
TEST(ToolTest, DecodeJsonIsValidUtf8WhateverTheBytes) {
  const std::string fffd = "\xef\xbf\xbd";
  // The first 127 bytes, 0x01 to 0x7f, are ASCII and stay as they are. In the rising run from 0x80
  // no lead byte is followed by a continuation byte, so each of those 128 bytes becomes its own
  // U+FFFD.
  std::string replaced = every_byte_value().substr(0, 0x7f);
  for (int byte = 0x80; byte <= 0xff; ++byte) replaced += fffd;
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"latin1", "caf\xe9"}, {"utf8", "caf\xc3\xa9"}, {"control", "a\nb\x01\"\\"}, {"\xff key", "\xff"},
      {"every byte", every_byte_value()}};
  const std::map<std::string, std::string> expected{{"latin1", "caf" + fffd},
                                                    {"utf8", "caf\xc3\xa9"},
                                                    {"control", "a\nb\x01\"\\"},
                                                    {fffd + " key", fffd},
                                                    {"every byte", replaced}};
  std::vector<std::string> arguments{"encode"};
  // No key here holds "=", so encode splits each argument where the pair was joined.
  for (const auto &[key, value] : pairs) arguments.push_back(key + "=" + value);
  const Outcome encoded = tool(arguments);
  ASSERT_EQ(encoded.status, 0) << encoded.err;

  const Outcome run = tool_with_input(encoded.out, {"decode", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Checks the spelling of the escapes, which the reader below would hide by decoding them.
  EXPECT_NE(run.out.find(R"("control":"a\nb\u0001\"\\")"), std::string::npos) << run.out;
  std::map<std::string, std::string> members;
  EXPECT_TRUE(JsonObjectReader{run.out}.read(members)) << run.out;
  EXPECT_EQ(members, expected);
  const auto python = json_test::python_round_trip(run.out);
  EXPECT_TRUE(python.succeeded()) << python.err << python.start_error;
  // The text must come back from the round trip byte for byte, not merely with equal members.
  EXPECT_EQ(python.out, run.out);
}

TEST(ToolTest, HelpListsTheCommandsAndEachCommandHasItsOwn) {
  const Outcome top = tool({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char *command : {"encode", "decode", "monitor", "bridge", "view", "record", "history"})
    EXPECT_NE(top.out.find(std::string{"\n  "} + command + " "), std::string::npos) << command << ":\n" << top.out;
  for (const char *command : {"encode", "decode"}) {
    const Outcome run = tool({command, "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string{"configuration-event "} + command + " [OPTION"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("U+FFFD"), std::string::npos) << run.out;
    EXPECT_EQ(tool({command, "-h"}).out, run.out);
  }
  const Outcome version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "configuration-event " CONFIGURATION_EVENT_VERSION "\n");
}

class UsageErrorTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndOneLineOnStandardError) {
  const Outcome run = tool(GetParam());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // Must stop the test here: for an empty string the comparison below would hold, since size() - 1
  // wraps round to npos.
  ASSERT_FALSE(run.err.empty());
  // The first newline is also the last character, so there is exactly one line and it is complete.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// No command, an unknown one, missing or surplus arguments, an argument without "=" after a good
// one, and unknown options. The good pair in "a=1", "novalue" must not be printed before the error
// is found.
INSTANTIATE_TEST_SUITE_P(Tool, UsageErrorTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                                           std::vector<std::string>{"encode"},
                                           std::vector<std::string>{"encode", "a=1", "novalue"},
                                           std::vector<std::string>{"decode", "\"a=1\"", "\"b=2\""},
                                           std::vector<std::string>{"decode", "--pretty"},
                                           std::vector<std::string>{"--pretty"},
                                           std::vector<std::string>{"--version", "encode"}));

}  // namespace
