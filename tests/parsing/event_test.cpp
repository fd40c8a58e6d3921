/*
 * Checks how an event record is turned into JSON, and the two operations around that step:
 * refilling a used record from the fields of a syslog line, and predicting the text a receiver
 * decodes. Most tests start from one sample record, change a field or two, and compare the
 * encoder's output with a literal text. Encoding goes through EncodeJSON for a whole string and
 * through AppendJSON for a sink, either a string or a byte counter, and the tests hold the two
 * sinks to the same size and the same behaviour on failure. The refill test compares records as
 * tuples of all their fields, so stale data in any of them shows.
 */
#include "apimodel/eventlog/event.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json/writer.h"
#include "tests/parsing/test_support.h"

namespace twk::eventlog {
namespace {

using twk::testing::At;

// Fields not set here keep their defaults, which is why the expected texts show empty strings and
// zeros for them. The last two arguments of the time are nanoseconds and the offset in seconds:
// 123456000 prints as .123456 and 7200 as +02:00.
EventLogMessage Daemon() {
  EventLogMessage m;
  m.Hostname = "host";
  m.Source = "app";
  m.Channel = "system daemons";
  m.Facility = 3;
  m.Severity = 6;
  m.Message = "hello world";
  m.CreatedAt = At(2026, 4, 10, 8, 58, 32, 123456000, 7200);
  return m;
}

// The record comes from a plain function pointer, so a case can use a lambda only if it captures
// nothing. The test calls it twice and needs an equal record each time.
struct GoldenCase {
  const char* name;
  EventLogMessage (*make)();
  const char* json;
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EncodesByteExact) {
  const auto& c = GetParam();
  auto r = EncodeJSON(c.make());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, c.json);
  // Counted without writing, the same size.
  json::ByteCount n;
  // AppendJSON reports failure by a value that tests true, the reverse of EncodeJSON's ok(), so
  // EXPECT_FALSE here means the record was encoded.
  EXPECT_FALSE(AppendJSON(n, c.make()));
  EXPECT_EQ(n.size(), r->size());
}

// The cases fix the order of the keys and which of them may be missing: recordID, overlapCopyCount
// and originID are left out when unset, while eventID and duplications are written even at zero.
INSTANTIATE_TEST_SUITE_P(
    Event, Golden,
    ::testing::Values(
        GoldenCase{"UnfoldedWithoutOrigin", Daemon,
                   R"({"hostname":"host","source":"app","legacySourceName":"","channel":"system daemons",)"
                   R"("facility":3,"severity":6,"logLevel":"","eventID":0,"message":"hello world","xmlView":"",)"
                   R"("createdAt":"2026-04-10T08:58:32.123456+02:00","duplications":0})"},
        GoldenCase{
            "HtmlCharactersEscaped",
            [] {
              auto m = Daemon();
              m.Message = "a<b>c&d";
              return m;
            },
            R"({"hostname":"host","source":"app","legacySourceName":"","channel":"system daemons",)"
            R"("facility":3,"severity":6,"logLevel":"","eventID":0,"message":"a\u003cb\u003ec\u0026d","xmlView":"",)"
            R"("createdAt":"2026-04-10T08:58:32.123456+02:00","duplications":0})"},
        GoldenCase{
            "ControlSeparatorsQuotesAndBadUtf8",
            [] {
              auto m = Daemon();
              // A hex escape runs on over every hex digit after it; x01, xA8 and xFF are followed
              // by y, z and the end of the text, so each stays one byte. E2 80 A8 is the line
              // separator U+2028, and the lone FF is not UTF-8.
              m.Message = "q\"b\\t\tn\nx\x01y\xE2\x80\xA8z\xFF";
              return m;
            },
            R"({"hostname":"host","source":"app","legacySourceName":"","channel":"system daemons",)"
            R"("facility":3,"severity":6,"logLevel":"","eventID":0,"message":"q\"b\\t\tn\nx\u0001y\u2028z\ufffd","xmlView":"",)"
            R"("createdAt":"2026-04-10T08:58:32.123456+02:00","duplications":0})"},
        GoldenCase{"OptionalKeysWhenSet",
                   [] {
                     auto m = Daemon();
                     // The largest unsigned 64-bit value: going through a signed or floating-point
                     // number on the way out would change the digits.
                     m.RecordID = 18446744073709551615ULL;
                     m.OverlapCopyCount = -2;
                     m.OriginID = "origin-1";
                     m.Duplications = 4;
                     m.EventID = -7;
                     return m;
                   },
                   R"({"hostname":"host","source":"app","legacySourceName":"","channel":"system daemons",)"
                   R"("facility":3,"severity":6,"logLevel":"","eventID":-7,"recordID":18446744073709551615,)"
                   R"("message":"hello world","xmlView":"","createdAt":"2026-04-10T08:58:32.123456+02:00",)"
                   R"("duplications":4,"overlapCopyCount":-2,"originID":"origin-1"})"},
        GoldenCase{"ZeroRecord", [] { return EventLogMessage{}; },
                   R"({"hostname":"","source":"","legacySourceName":"","channel":"","facility":0,"severity":0,)"
                   R"("logLevel":"","eventID":0,"message":"","xmlView":"","createdAt":"0001-01-01T00:00:00Z",)"
                   R"("duplications":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
  const char* name;
  utils::Time t;
  const char* text;
};

class CreatedAt : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CreatedAt, RFC3339WithTrimmedFraction) {
  auto m = Daemon();
  m.CreatedAt = GetParam().t;
  auto r = EncodeJSON(m);
  ASSERT_TRUE(r.ok());
  // The search text includes both quotes and the comma, so the whole value must match: a fraction
  // written as .500 would not pass for .5.
  EXPECT_NE(r->find(std::string("\"createdAt\":\"") + GetParam().text + "\","), std::string::npos) << *r;
}

// Trailing zeros of the fraction go, leading ones stay: 500000000 ns gives .5, 1 ns gives all nine
// digits, and no fraction gives no point. The offset -(5 * 3600 + 30 * 60) is -19800 seconds,
// shown as -05:30, and offset 0 is shown as Z. Years 0 and 9999 are the outermost that still
// encode.
INSTANTIATE_TEST_SUITE_P(
    Event, CreatedAt,
    ::testing::Values(TimeCase{"TenOClockPlusTwo", At(2026, 4, 10, 10, 0, 0, 0, 7200), "2026-04-10T10:00:00+02:00"},
                      TimeCase{"HalfSecondMore", At(2026, 4, 10, 10, 0, 0, 500000000, 7200),
                               "2026-04-10T10:00:00.5+02:00"},
                      TimeCase{"Nanoseconds", At(2026, 4, 10, 10, 0, 0, 1, 0), "2026-04-10T10:00:00.000000001Z"},
                      TimeCase{"NegativeOffset", At(2026, 1, 1, 0, 0, 0, 120000000, -(5 * 3600 + 30 * 60)),
                               "2026-01-01T00:00:00.12-05:30"},
                      TimeCase{"YearZero", At(0, 1, 1, 0, 0, 0, 0, 0), "0000-01-01T00:00:00Z"},
                      TimeCase{"Year9999", At(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// The third time is 00:30 on 1 January 10000 at +01:00. In UTC that is 23:30 on 31 December 9999,
// so a check of the UTC year would wrongly let it through.
TEST(Event, YearOutsideRangeFailsAndAppendsNothing) {
  for (const auto& t : {At(-1, 12, 31, 23, 59, 59, 0, 0), At(10000, 1, 1, 0, 0, 0, 0, 0),
                        // The year shown is the one at the record's own offset.
                        At(10000, 1, 1, 0, 30, 0, 0, 3600)}) {
    auto m = Daemon();
    m.CreatedAt = t;
    EXPECT_FALSE(EncodeJSON(m).ok());
    std::string out = "prefix";
    // A true result is the error. The sink must be left as it was, since a caller may already have
    // other output in it; the counter below starts at 6, the length of "prefix", to check the same
    // for counting.
    EXPECT_TRUE(AppendJSON(out, m));
    EXPECT_EQ(out, "prefix");
    json::ByteCount n{6};
    EXPECT_TRUE(AppendJSON(n, m));
    EXPECT_EQ(n.size(), 6u);

    // The valid record comes first, so the failure arrives after one element could already be
    // encoded; the array must still fail as a whole.
    std::vector<EventLogMessage> list{Daemon(), m};
    EXPECT_FALSE(EncodeJSONArray(list).ok());
  }
}

TEST(Event, ArrayOfRecords) {
  auto one = EncodeJSON(Daemon());
  ASSERT_TRUE(one.ok());
  std::vector<EventLogMessage> list{Daemon(), Daemon()};
  auto arr = EncodeJSONArray(list);
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, "[" + *one + "," + *one + "]");
  auto empty = EncodeJSONArray({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "[]");
}

// Every field of a record, by position, as comparable values (the time as
// its instant and its offset). The structured binding names each field: a
// field added to the record stops this file from compiling until it is
// named here too.
auto FieldsOf(const EventLogMessage& m) {
  // The binding goes by position, so these names must follow the order in which the record
  // declares its fields.
  const auto& [hostname, source, legacy_source_name, channel, facility, severity, log_level, event_id, record_id,
               message, xml_view, created_at, duplications, overlap_copy_count, origin_id, hold] = m;
  // A field named in the binding is compared only if it is listed here as well. Offset and instant
  // are separate entries, so equal instants at different offsets count as different.
  return std::make_tuple(hostname, source, legacy_source_name, channel, facility, severity, log_level, event_id,
                         record_id, message, xml_view, created_at.sec, created_at.nsec, created_at.offset, duplications,
                         overlap_copy_count, origin_id, hold);
}

// A record that has been through everything (every field set, through the
// same binding as above, to a value no line gives) and is then overwritten
// from a line's fields must equal a record built afresh from those fields
// alone. A field Overwrite forgets keeps its old value and shows here.
TEST(Event, OverwriteWritesEveryFieldAndKeepsTheTextsRoom) {
  const std::string long_text(200, 'o');  // past the short-string size, so each text owns heap room
  EventLogMessage used;
  {
    // The binding is a reference, so the assignments below write into the record itself.
    auto& [hostname, source, legacy_source_name, channel, facility, severity, log_level, event_id, record_id, message,
           xml_view, created_at, duplications, overlap_copy_count, origin_id, hold] = used;
    hostname = "old host " + long_text;
    source = "old source " + long_text;
    legacy_source_name = "old legacy " + long_text;
    channel = "old channel " + long_text;
    facility = 101;
    severity = 102;
    log_level = "old level " + long_text;
    event_id = 103;
    record_id = 104;
    message = "old message " + long_text;
    xml_view = "<old/>" + long_text;
    created_at = At(2001, 2, 3, 4, 5, 6, 7, -3600);
    duplications = 105;
    overlap_copy_count = 106;
    origin_id = "old origin " + long_text;
    hold = 107;
  }
  // The legacy source, log level, event ID, record ID, XML view, duplications, overlap count and
  // hold are not given here, so Overwrite has to bring them back to the defaults that the fresh
  // record has.
  const SyslogFields f{.Hostname = "host",
                       .Source = "app",
                       .Channel = "system daemons",
                       .Facility = 3,
                       .Severity = 6,
                       .Message = "hello world, a message longer than a short string",
                       .CreatedAt = At(2026, 4, 10, 8, 58, 32, 123456000, 7200),
                       .OriginID = "origin-1"};
  // Taken before the overwrite, to tell afterwards whether the text was allocated anew. The old
  // message has 212 bytes and the new one 49, so no growth is needed.
  const char* message_room = used.Message.data();
  used.Overwrite(f);

  EventLogMessage fresh;
  fresh.Hostname = "host";
  fresh.Source = "app";
  fresh.Channel = "system daemons";
  fresh.Facility = 3;
  fresh.Severity = 6;
  fresh.Message = "hello world, a message longer than a short string";
  fresh.CreatedAt = At(2026, 4, 10, 8, 58, 32, 123456000, 7200);
  fresh.OriginID = "origin-1";
  EXPECT_EQ(FieldsOf(used), FieldsOf(fresh));
  // The new message fits in the old one's room, which it was written into.
  EXPECT_EQ(used.Message.data(), message_room);
  EXPECT_GE(used.Message.capacity(), long_text.size());

  // A record moved from (storage the queue's consumer gives back) is
  // overwritten the same way.
  EventLogMessage taken = std::move(used);
  // The texts of a moved-from record are valid but unspecified, so nothing may rely on what they
  // hold. The last check shows that refilling it leaves the record that took its contents
  // unchanged.
  used.Overwrite(f);
  EXPECT_EQ(FieldsOf(used), FieldsOf(fresh));
  EXPECT_EQ(FieldsOf(taken), FieldsOf(fresh));
}

struct DeliveredCase {
  const char* name;
  std::string raw;
  std::string delivered;
};

class Delivered : public ::testing::TestWithParam<DeliveredCase> {};

// AsDelivered gives the text the agent decodes from the JSON of the raw
// text: one U+FFFD per byte that starts no valid sequence.
TEST_P(Delivered, MatchesWhatTheEncoderSends) {
  const auto& c = GetParam();
  std::string scratch;
  // The result is a view, not a copy, so both the raw text and the scratch string have to outlive
  // it.
  const std::string_view got = AsDelivered(c.raw, scratch);
  EXPECT_EQ(got, c.delivered);
  if (c.raw == c.delivered) {
    EXPECT_EQ(got.data(), c.raw.data()) << "a valid text is not copied";
  }

  // The encoder's \ufffd escapes and the replaced text written as is must
  // be the same JSON once the escape is read back.
  EventLogMessage m = Daemon();
  m.Message = c.raw;
  auto from_raw = EncodeJSON(m);
  m.Message = std::string(got);
  auto from_delivered = EncodeJSON(m);
  ASSERT_TRUE(from_raw.ok() && from_delivered.ok());
  std::string decoded = *from_raw;
  // The escape is six characters and its replacement three bytes that contain no escape, so each
  // pass removes one and the loop ends. No raw text in the cases holds a backslash, so each escape
  // found comes from the encoder.
  for (size_t at; (at = decoded.find("\\ufffd")) != std::string::npos;) decoded.replace(at, 6, "\xEF\xBF\xBD");
  EXPECT_EQ(decoded, *from_delivered);
}

// The UTF-8 bytes of U+FFFD, kept as a std::string so that the cases can join it to literals with
// +.
const std::string kFFFD = "\xEF\xBF\xBD";

// Replacement goes byte by byte, not once per broken sequence: E2 82 lacks its third byte and
// gives two marks, the surrogate ED A0 80 gives three, and F4 90 80 80, beyond the last code
// point, gives four. The stray byte before "b" is in a literal of its own because b is a hex digit
// and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Event, Delivered,
    ::testing::Values(DeliveredCase{"Empty", "", ""}, DeliveredCase{"Ascii", "plain text", "plain text"},
                      DeliveredCase{"ValidMultibyte", "\xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80",
                                    "\xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80"},
                      DeliveredCase{"StrayByte",
                                    "a\xFF"
                                    "b",
                                    "a" + kFFFD + "b"},
                      DeliveredCase{"StrayByteAfterEightAsciiBytes", "0123456789\x80", "0123456789" + kFFFD},
                      DeliveredCase{"TruncatedSequenceOnePerByte", "x\xE2\x82", "x" + kFFFD + kFFFD},
                      DeliveredCase{"Overlong", "\xC0\xAF", kFFFD + kFFFD},
                      DeliveredCase{"Surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
                      DeliveredCase{"AboveU10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
                      DeliveredCase{"ReplacementCharacterItselfIsValid", kFFFD, kFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::eventlog
