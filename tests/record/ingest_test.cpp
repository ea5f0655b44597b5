// SPDX-License-Identifier: MIT
// What the recorder makes of the bridges' messages, and what it skips.
#include "ingest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using record::Document;
using record::ingest;
using record::Skip;
using record::StoredEvent;

// Two levels, so the tests show a prefix of several levels being removed as one. It has to end at
// a level boundary: the skip table expects "fleet/sitex/..." to be refused although it begins with
// the same characters.
constexpr const char *prefix = "fleet/site";
// Stands in for the clock and lies far from the times in the payloads, so a recorded_us of 42 can
// only come from this argument.
constexpr std::int64_t now_us = 42;

// The adjacent raw literals join into one string without line breaks. The values inside "source"
// are unescaped, unlike the topic levels, which lets the first test tell which of the two an
// event's source comes from.
const std::string event_payload =
    R"({"declaration":1,"sequence":7,"received":"2026-12-24T00:04:21.261041Z",)"
    R"("source":{"service":"a/b","object":"/o","interface":"i"},)"
    R"("values":{"id":"2","type":"changed_entries","configuration_changes":"k=v"},"changes":{"k":"v"}})";

TEST(IngestTest, AnEventKeepsItsTopicLevelsAndPayload) {
  // After the prefix come one device level, three source levels and the kind. The %2F escapes keep
  // a slash inside its level: decoding them before splitting would give too many levels.
  const auto ingested = ingest(prefix, "fleet/site/dev%2F1/a%2Fb/%2Fo/i/events", event_payload, now_us);
  const auto *const event = std::get_if<StoredEvent>(&ingested);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->device, "dev%2F1");
  EXPECT_EQ(event->source, "a%2Fb/%2Fo/i");
  // A fraction of .261041 becomes the last six digits, because received_us counts microseconds
  // since 1970.
  EXPECT_EQ(event->sequence, 7u);
  // 2026-12-24T00:04:21Z
  EXPECT_EQ(event->received_us, 1798070661261041);
  EXPECT_EQ(event->entry, "2");
  EXPECT_EQ(event->type, "changed_entries");
  // Taken from "configuration_changes" inside "values", not from the "changes" object beside it.
  EXPECT_EQ(event->change_string, "k=v");
  EXPECT_EQ(event->payload, event_payload);
}

TEST(IngestTest, AnEventWithoutIdTypeOrChanges) {
  // 01:04:21.5 at +01:00 is 00:04:21.5 UTC, so the expected value ends in 661500000. The short
  // fraction counts as half a second, not as 5 microseconds.
  const std::string payload = R"({"sequence":1,"received":"2026-12-24T01:04:21.5+01:00","values":{"type":""}})";
  const auto ingested = ingest(prefix, "fleet/site/d/s/o/i/events", payload, now_us);
  const auto *const event = std::get_if<StoredEvent>(&ingested);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->received_us, 1798070661500000);
  EXPECT_FALSE(event->entry);
  // The payload does carry a type, but an empty one, and that has to read as no type at all.
  EXPECT_FALSE(event->type);
  EXPECT_FALSE(event->change_string);
}

TEST(IngestTest, RetainedDocumentsByKind) {
  struct Case {
    const char *topic;
    std::string payload;
    Document::Kind kind;
    const char *device;
    const char *source;
    // Expected only for a state with a payload. {} means that the document must hold no number.
    std::optional<std::uint64_t> sequence;
  };
  // Status is plain text, while the other kinds carry JSON. An empty payload is accepted here for
  // state and layout, whereas on an events topic the skip table expects Skip::json.
  const Case cases[] = {
      {"fleet/site/d/status", "online; outbox full, dropping newest events", Document::Kind::status, "d", "", {}},
      {"fleet/site/d/device", R"({"device":"d","version":"1.2.3"})", Document::Kind::device, "d", "", {}},
      {"fleet/site/d/s/o/i/layout", R"({"declaration":1})", Document::Kind::layout, "d", "s/o/i", {}},
      {"fleet/site/d/s/o/i/state", R"({"source":{},"sequence":9,"entries":[]})", Document::Kind::state, "d", "s/o/i",
       9},
      // A withdrawn source's, cleared.
      {"fleet/site/d/s/o/i/state", "", Document::Kind::state, "d", "s/o/i", {}},
      {"fleet/site/d/s/o/i/layout", "", Document::Kind::layout, "d", "s/o/i", {}},
  };
  for (const Case &one : cases) {
    // The inner parentheses make a std::string first; without them two plain char pointers would
    // be added, which does not compile.
    SCOPED_TRACE(one.topic + (" " + one.payload));
    const auto ingested = ingest(prefix, one.topic, one.payload, now_us);
    const auto *const document = std::get_if<Document>(&ingested);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->kind, one.kind);
    EXPECT_EQ(document->device, one.device);
    EXPECT_EQ(document->source, one.source);
    EXPECT_EQ(document->payload, one.payload);
    EXPECT_EQ(document->recorded_us, now_us);
    EXPECT_EQ(document->sequence, one.sequence);
  }
}

TEST(IngestTest, WhatIsSkippedAndWhy) {
  struct Case {
    std::string topic;
    std::string payload;
    Skip reason;
  };
  const std::string events = "fleet/site/d/s/o/i/events";
  // The topic cases mostly carry a valid event, so only the topic can be at fault: a source level
  // too few, one too many, or an empty one. The oversized payload is all spaces and thus not JSON
  // either, so the size has to be checked before parsing. The deeply nested payload is balanced
  // and must stay below max_payload_bytes, or its reason would change. The sequence
  // 99999999999999999999 is above the 64-bit maximum of 18446744073709551615. A received time
  // without a zone is refused, and status text must be UTF-8.
  const Case cases[] = {
      {"other/d/s/o/i/events", event_payload, Skip::topic},
      {"fleet/sitex/d/s/o/i/events", event_payload, Skip::topic},
      {"fleet/site/d/s/o/events", event_payload, Skip::topic},
      {"fleet/site/d/s/o/i/x/events", event_payload, Skip::topic},
      {"fleet/site/d/s//i/events", event_payload, Skip::topic},
      {"fleet/site/d/s/o/i/other", event_payload, Skip::topic},
      {"fleet/site/d/other", "x", Skip::topic},
      {"fleet/site", "x", Skip::topic},
      {events, std::string(record::max_payload_bytes + 1, ' '), Skip::too_large},
      {events, "", Skip::json},
      {events, "not json", Skip::json},
      {events, "[1,2]", Skip::json},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21Z")", Skip::json},
      // What json-glib would take or crash on: every JSON kind is checked first.
      {events, "{'sequence':1,'received':'2026-12-24T00:04:21Z'}", Skip::json},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21Z","x":)" + std::string(100000, '[') +
                   std::string(100000, ']') + "}",
       Skip::json},
      {"fleet/site/d/s/o/i/layout", "/* c */ {\"declaration\":1}", Skip::json},
      {"fleet/site/d/s/o/i/state", R"({"sequence":0x10,"entries":[]})", Skip::json},
      {"fleet/site/d/device", "{\"device\":\"d\x01\"}", Skip::json},
      {events, R"({"received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":0,"received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":-3,"received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":1.5,"received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":"1","received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":99999999999999999999,"received":"2026-12-24T00:04:21Z"})", Skip::sequence},
      {events, R"({"sequence":1})", Skip::received},
      {events, R"({"sequence":1,"received":"yesterday"})", Skip::received},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21"})", Skip::received},
      {events, R"({"sequence":1,"received":5})", Skip::received},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21Z","values":[]})", Skip::values},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21Z","values":{"id":2}})", Skip::values},
      {events, R"({"sequence":1,"received":"2026-12-24T00:04:21Z","values":{"configuration_changes":{}}})",
       Skip::values},
      {"fleet/site/d/s/o/i/state", R"({"entries":[]})", Skip::sequence},
      {"fleet/site/d/s/o/i/layout", "{", Skip::json},
      {"fleet/site/d/device", "online", Skip::json},
      {"fleet/site/d/status", "\xff\xfe", Skip::text},
  };
  for (const Case &one : cases) {
    // Some payloads run to hundreds of thousands of bytes, so the trace keeps the first 80; substr
    // accepts shorter ones as they are.
    SCOPED_TRACE(one.topic + " " + one.payload.substr(0, 80));
    const auto ingested = ingest(prefix, one.topic, one.payload, now_us);
    const auto *const reason = std::get_if<Skip>(&ingested);
    // A null here means the message was accepted. ASSERT leaves the whole test, so later cases do
    // not run.
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(*reason, one.reason) << record::describe(*reason);
  }
}

}  // namespace
