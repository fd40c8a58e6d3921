#include "src/services/rfc5424.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/parse_agreement.h"

namespace twk::services::rfc5424 {
namespace {

std::string TimeText(const utils::Time& t) { return t.IsZero() ? "zero" : utils::FormatRFC3339Nano(t); }

struct AcceptCase {
  const char* name;
  std::string line;
  int priority, facility, severity, version;
  const char* timestamp;  // RFC 3339 of the parsed time, "zero" for nil
  const char* hostname;
  std::string app_name, proc_id, msg_id;
  const char* structured_data;
  std::string message;
};

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, YieldsFields) {
  const auto& c = GetParam();
  Record r;
  const auto res = Parse(c.line, r);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(r.priority, c.priority);
  EXPECT_EQ(r.facility, c.facility);
  EXPECT_EQ(r.severity, c.severity);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(TimeText(r.timestamp), c.timestamp);
  EXPECT_EQ(r.hostname, c.hostname);
  EXPECT_EQ(r.app_name, c.app_name);
  EXPECT_EQ(r.proc_id, c.proc_id);
  EXPECT_EQ(r.msg_id, c.msg_id);
  EXPECT_EQ(r.structured_data, c.structured_data);
  EXPECT_EQ(r.message, c.message);
}

const std::string k48(48, 'a'), k128(128, 'p'), k32(32, 'm');

INSTANTIATE_TEST_SUITE_P(
    Parser, Accepts,
    ::testing::Values(
        AcceptCase{"Typical", "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - hello world", 13, 1, 5, 1,
                   "2026-04-10T08:58:32.123456+02:00", "host", "app", "123", "ID47", "-", "hello world"},
        AcceptCase{"RsyslogTwoSpacesBeforeMsg",
                   "<8>1 2026-12-15T04:43:10.575091+00:00 vm app-kern - - -  message at kern.emerg", 8, 1, 0, 1,
                   "2026-12-15T04:43:10.575091Z", "vm", "app-kern", "-", "-", "-", "message at kern.emerg"},
        AcceptCase{"PriorityWithoutRangeCheck", "<999>1 - h a p m - x", 999, 124, 7, 1, "zero", "h", "a", "p", "m", "-",
                   "x"},
        AcceptCase{"PriorityZeroAndLeadingZeros", "<007>1 - h a p m - x", 7, 0, 7, 1, "zero", "h", "a", "p", "m", "-",
                   "x"},
        AcceptCase{"NonDigitVersion", "<13>x - h a p m - x", 13, 1, 5, -1, "zero", "h", "a", "p", "m", "-", "x"},
        AcceptCase{"ZuluWithoutFraction", "<13>1 2026-04-10T10:00:00Z h a p m - x", 13, 1, 5, 1, "2026-04-10T10:00:00Z",
                   "h", "a", "p", "m", "-", "x"},
        AcceptCase{"OneFractionDigitNegativeOffset", "<13>1 2026-04-10T10:00:00.5-05:30 h a p m - x", 13, 1, 5, 1,
                   "2026-04-10T10:00:00.5-05:30", "h", "a", "p", "m", "-", "x"},
        AcceptCase{"ZeroOffsetWrittenNumerically", "<13>1 2026-04-10T10:00:00-00:00 h a p m - x", 13, 1, 5, 1,
                   "2026-04-10T10:00:00Z", "h", "a", "p", "m", "-", "x"},
        AcceptCase{"DashesAreOrdinaryValues", "<13>1 - - - - - - x", 13, 1, 5, 1, "zero", "-", "-", "-", "-", "-", "x"},
        AcceptCase{"EmptyAppName", "<13>1 - host  p m - x", 13, 1, 5, 1, "zero", "host", "", "p", "m", "-", "x"},
        AcceptCase{"FieldsAtTheirLimits", "<13>1 - h " + k48 + " " + k128 + " " + k32 + " - x", 13, 1, 5, 1, "zero",
                   "h", k48, k128, k32, "-", "x"},
        AcceptCase{"SeveralSDElements", "<13>1 - h a p m [a b=\"c\"][d] msg", 13, 1, 5, 1, "zero", "h", "a", "p", "m",
                   "[a b=\"c\"][d]", "msg"},
        AcceptCase{"BracketInsideSDValue", "<13>1 - h a p m [ex a=\"x]y\"] msg", 13, 1, 5, 1, "zero", "h", "a", "p",
                   "m", "[ex a=\"x]y\"]", "msg"},
        AcceptCase{"SDAtEndOfLine", "<13>1 - h a p m [a]", 13, 1, 5, 1, "zero", "h", "a", "p", "m", "[a]", ""},
        AcceptCase{"NilSDAtEndOfLine", "<13>1 - h a p m -", 13, 1, 5, 1, "zero", "h", "a", "p", "m", "-", ""},
        AcceptCase{"AppNameLongerThan48IsWhole", "<13>1 - h " + std::string(60, 'a') + " p m - x", 13, 1, 5, 1, "zero",
                   "h", std::string(60, 'a'), "p", "m", "-", "x"},
        AcceptCase{"EscapedBracketInSDValue", R"(<13>1 - h a p m [ex@32473 note="see \] above"] the real message)", 13,
                   1, 5, 1, "zero", "h", "a", "p", "m", R"([ex@32473 note="see \] above"])", "the real message"},
        AcceptCase{"EscapedQuoteInSDValue", R"(<13>1 - h a p m [ex a="say \"] hi\" now"] msg)", 13, 1, 5, 1, "zero",
                   "h", "a", "p", "m", R"([ex a="say \"] hi\" now"])", "msg"},
        AcceptCase{"EscapedBackslashEndsBeforeQuote", R"(<13>1 - h a p m [ex a="dir\\"] msg)", 13, 1, 5, 1, "zero", "h",
                   "a", "p", "m", R"([ex a="dir\\"])", "msg"},
        AcceptCase{"EscapesAcrossElements", R"(<13>1 - h a p m [a x="1 \] "][b y="2 \"] " z="\\"] msg ] tail)", 13, 1,
                   5, 1, "zero", "h", "a", "p", "m", R"([a x="1 \] "][b y="2 \"] " z="\\"])", "msg ] tail"},
        AcceptCase{"UnclosedQuoteKeepsFirstBracketFollowedBySpace", R"(<13>1 - h a p m [ex a="x] msg)", 13, 1, 5, 1,
                   "zero", "h", "a", "p", "m", R"([ex a="x])", "msg"},
        AcceptCase{"OnlySpacesTrimmed", "<13>1 - h a p m -   \thello  world\t  ", 13, 1, 5, 1, "zero", "h", "a", "p",
                   "m", "-", "\thello  world\t"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::string line;
  Failure failure;
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejects, FailsAtTheRightPlace) {
  const auto& c = GetParam();
  Record r;
  const auto res = Parse(c.line, r);
  EXPECT_EQ(res.failure, c.failure);
  EXPECT_FALSE(res.error.empty());
  if (c.failure == Failure::kStructuredData) {
    // The header is complete; what follows it is empty.
    EXPECT_EQ(r.priority, 13);
    EXPECT_EQ(r.hostname, "h");
    EXPECT_EQ(r.app_name, "a");
    EXPECT_EQ(r.proc_id, "p");
    EXPECT_EQ(r.msg_id, "m");
    EXPECT_EQ(r.structured_data, "");
    EXPECT_EQ(r.message, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Rejects,
    ::testing::Values(RejectCase{"Empty", "", Failure::kHeader}, RejectCase{"Garbage", "garbage", Failure::kHeader},
                      RejectCase{"NoPriorityDigits", "<>1 - h a p m - x", Failure::kHeader},
                      RejectCase{"FourPriorityDigits", "<1234>1 - h a p m - x", Failure::kHeader},
                      RejectCase{"UnclosedPriority", "<13", Failure::kHeader},
                      RejectCase{"NonDigitInPriority", "<1a>1 - h a p m - x", Failure::kHeader},
                      RejectCase{"EndsAfterPriority", "<13>", Failure::kHeader},
                      RejectCase{"EndsAfterVersion", "<13>1", Failure::kHeader},
                      RejectCase{"EndsAfterVersionSeparator", "<13>1 ", Failure::kHeader},
                      RejectCase{"SevenFractionDigits", "<13>1 2026-04-10T08:58:32.1234567Z h a p m - x",
                                 Failure::kHeader},
                      RejectCase{"DotWithoutFraction", "<13>1 2026-04-10T08:58:32.Z h a p m - x", Failure::kHeader},
                      RejectCase{"Month13", "<13>1 2026-13-10T08:58:32Z h a p m - x", Failure::kHeader},
                      RejectCase{"Day00", "<13>1 2026-04-00T08:58:32Z h a p m - x", Failure::kHeader},
                      RejectCase{"Day32", "<13>1 2026-04-32T08:58:32Z h a p m - x", Failure::kHeader},
                      RejectCase{"Hour24", "<13>1 2026-04-10T24:00:00Z h a p m - x", Failure::kHeader},
                      RejectCase{"Minute60", "<13>1 2026-04-10T08:60:00Z h a p m - x", Failure::kHeader},
                      RejectCase{"Second60", "<13>1 2026-04-10T08:58:60Z h a p m - x", Failure::kHeader},
                      RejectCase{"TwoDigitYear", "<13>1 26-04-10T08:58:32Z h a p m - x", Failure::kHeader},
                      RejectCase{"SpaceInsteadOfT", "<13>1 2026-04-10 08:58:32Z h a p m - x", Failure::kHeader},
                      RejectCase{"NoZone", "<13>1 2026-04-10T08:58:32 h a p m - x", Failure::kHeader},
                      RejectCase{"ShortOffset", "<13>1 2026-04-10T08:58:32+2:00 h a p m - x", Failure::kHeader},
                      RejectCase{"OffsetWithoutColon", "<13>1 2026-04-10T08:58:32+0200 h a p m - x", Failure::kHeader},
                      RejectCase{"EndsAfterTimestamp", "<13>1 2026-04-10T08:58:32Z", Failure::kHeader},
                      RejectCase{"EndsAfterHostname", "<13>1 - host", Failure::kHeader},
                      RejectCase{"AppNameReachingTheWindowEnd",
                                 "<13>1 - h " + std::string(kMaxConsidered, 'a') + " p m - x", Failure::kHeader},
                      RejectCase{"ProcID129", "<13>1 - h a " + std::string(129, 'p') + " m - x", Failure::kHeader},
                      RejectCase{"MsgID33", "<13>1 - h a p " + std::string(33, 'm') + " - x", Failure::kHeader},
                      RejectCase{"MsgIDAtEnd", "<13>1 - h a p m", Failure::kHeader},
                      RejectCase{"EndsWhereSDBegins", "<13>1 - h a p m ", Failure::kStructuredData},
                      RejectCase{"SDNeitherNilNorBracket", "<13>1 - h a p m hello world", Failure::kStructuredData},
                      RejectCase{"SDNeverClosed", "<13>1 - h a p m [open message", Failure::kStructuredData},
                      RejectCase{"SDClosedButNotFollowedBySpace", "<13>1 - h a p m [a]b", Failure::kStructuredData}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a valid line: shorter than the header (which ends with the
// space after MSGID) fails the header, exactly the header is a
// structured-data failure, anything longer parses.
TEST(Parser, EveryPrefixFailsWhereItEnds) {
  const std::string line = "<13>1 2026-04-10T08:58:32.123456+02:00 host app 123 ID47 - hello world";
  const size_t header_len = line.find(" - ") + 1;
  for (size_t n = 0; n <= line.size(); ++n) {
    Record r;
    const auto res = Parse(std::string_view(line).substr(0, n), r);
    const Failure want = n < header_len    ? Failure::kHeader
                         : n == header_len ? Failure::kStructuredData
                                           : Failure::kNone;
    EXPECT_EQ(res.failure, want) << "prefix of " << n << " bytes";
  }
}

TEST(Parser, LooksAtNoMoreThan3048Bytes) {
  const std::string head = "<13>1 - h a p m - ";
  std::string line = head + std::string(5000 - head.size(), 'x');
  Record r;
  ASSERT_TRUE(Parse(line, r).ok());
  EXPECT_EQ(r.message.size(), kMaxConsidered - head.size());
  EXPECT_EQ(r.message.data() + r.message.size(), line.data() + kMaxConsidered);

  // A "]" at the last considered byte closes the structured data even though
  // the line goes on.
  std::string sd_line = "<13>1 - h a p m [";
  sd_line += std::string(kMaxConsidered - sd_line.size() - 1, 'y') + "]zzz more";
  ASSERT_TRUE(Parse(sd_line, r).ok());
  EXPECT_EQ(r.structured_data.size(), kMaxConsidered - std::string("<13>1 - h a p m ").size());
  EXPECT_EQ(r.message, "");

  // A field that would only end beyond the limit fails.
  std::string long_msgid = "<13>1 - h a p ";
  long_msgid += std::string(kMaxConsidered - long_msgid.size() - 5, 'q') + " m - x";
  EXPECT_EQ(Parse(long_msgid, r).failure, Failure::kHeader);
}

TEST(Parser, TimestampIsTheInstantWithItsOffset) {
  Record r;
  ASSERT_TRUE(Parse("<13>1 2026-04-10T08:58:32.123456+02:00 h a p m - x", r).ok());
  // 2026-04-10T06:58:32Z
  EXPECT_EQ(r.timestamp.sec, 1775804312);
  EXPECT_EQ(r.timestamp.nsec, 123456000);
  EXPECT_EQ(r.timestamp.offset, 7200);
}

// rsyslog's own timestamp shape (32 bytes, then a space) is read eight bytes
// at a time; every other text byte by byte. Followed by a tab instead of the
// space, the same timestamp always takes the byte-by-byte way, so the two
// lines must agree on the timestamp: the same error, or the same instant.
// Every byte of the timestamp is set to each of the 256 values in turn
// (digits out of range, separators moved, a stray byte anywhere).
TEST(Parser, RsyslogTimestampShapeAgreesWithTheByteByByteRules) {
  const std::string bases[] = {"2026-12-15T15:48:58.979514+00:00", "2024-02-29T23:59:59.000001-11:30",
                               "0000-01-01T00:00:00.000000+23:59", "9999-12-31T23:59:59.999999-00:00",
                               "1970-01-01T00:00:00.500000+01:00"};
  auto timestamp_error = [](const ParseResult& r) { return r.error.find("timestamp") != std::string_view::npos; };
  size_t whole_shape = 0;
  for (const std::string& base : bases) {
    for (size_t at = 0; at < base.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string ts = base;
        ts[at] = static_cast<char>(b);
        // Kept alive: the records are views into the lines.
        const std::string spaced = "<13>1 " + ts + " host app - - - msg",
                          tabbed = "<13>1 " + ts + "\thost app - - - msg";
        Record x, y;
        const ParseResult rx = Parse(spaced, x);
        const ParseResult ry = Parse(tabbed, y);
        SCOPED_TRACE(ts);
        ASSERT_EQ(timestamp_error(rx), timestamp_error(ry));
        if (timestamp_error(rx)) {
          ASSERT_EQ(rx.error, ry.error);
          continue;
        }
        ASSERT_EQ(x.timestamp.sec, y.timestamp.sec);
        ASSERT_EQ(x.timestamp.nsec, y.timestamp.nsec);
        ASSERT_EQ(x.timestamp.offset, y.timestamp.offset);
        if (rx.ok() && x.hostname == "host") ++whole_shape;
      }
    }
  }
  EXPECT_GT(whole_shape, 500u);  // the table does reach the accepting side
}

// The four header fields after the timestamp are found in one pass over
// the next 64 bytes when their spaces all fall there, field by field
// otherwise. Every field length from 0 to 70 (so that each space falls on
// every position around the window's end), with MSGIDs at and over their
// limit, and with a long and a one-byte message (fewer than 64 bytes left):
// the fields must come out as written, and a MSGID over 32 bytes must fail
// as a MSGID.
TEST(Parser, HeaderFieldsAreFoundWhereverTheirSpacesFall) {
  size_t parsed = 0;
  for (int field = 0; field < 4; ++field) {
    for (size_t len = 0; len <= 70; ++len) {
      for (const size_t msgid_len : {size_t{2}, size_t{32}, size_t{33}}) {
        for (const std::string& tail : {std::string(100, 'x'), std::string("x")}) {
          std::string f[4] = {"host", "app", "pid", std::string(msgid_len, 'm')};
          f[field] = std::string(len, static_cast<char>('A' + field));
          const std::string line = "<13>1 - " + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " - " + tail;
          SCOPED_TRACE(line);
          Record r;
          const ParseResult res = Parse(line, r);
          if (f[3].size() > kMaxMsgID) {
            EXPECT_EQ(res.failure, Failure::kHeader);
            EXPECT_NE(res.error.find("MSGID"), std::string_view::npos) << res.error;
            continue;
          }
          ASSERT_TRUE(res.ok()) << res.error;
          EXPECT_EQ(r.hostname, f[0]);
          EXPECT_EQ(r.app_name, f[1]);
          EXPECT_EQ(r.proc_id, f[2]);
          EXPECT_EQ(r.msg_id, f[3]);
          EXPECT_EQ(r.structured_data, "-");
          EXPECT_EQ(r.message, tail);
          ++parsed;
        }
      }
    }
  }
  EXPECT_GT(parsed, 1000u);
}

// The shortcuts of Parse against the byte-by-byte rules of ParsePlain, on
// the same line: every byte of rsyslog's timestamp shape set to each of the
// 256 values in turn, before header fields that fit the 64-byte window and
// before fields that do not.
TEST(ParsePlain, AgreesWithParseOnEveryByteOfTheTimestamp) {
  const std::string bases[] = {"2026-12-15T15:48:58.979514+00:00", "2024-02-29T23:59:59.000001-11:30",
                               "0000-01-01T00:00:00.000000+23:59", "9999-12-31T23:59:59.999999-00:00",
                               "1970-01-01T00:00:00.500000+01:00"};
  const std::string tails[] = {" host app - - - msg", " " + std::string(70, 'h') + " app - - - msg"};
  size_t accepted = 0;
  for (const std::string& base : bases) {
    for (const std::string& tail : tails) {
      for (size_t at = 0; at < base.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string line = "<13>1 " + base + tail;
          line[6 + at] = static_cast<char>(b);
          ASSERT_EQ(ParseDisagreement(line), "") << line;
          Record r;
          if (Parse(line, r).ok()) ++accepted;
        }
      }
    }
  }
  EXPECT_GT(accepted, 1000u);  // the table does reach the accepting side
}

// Every length from 0 to 70 of each header field after the timestamp, so
// that each space falls on every position around the end of the window
// Parse searches at once, with MSGIDs at and over their limit, a long and a
// one-byte message, and a nil and an rsyslog timestamp.
TEST(ParsePlain, AgreesWithParseWhereverTheHeaderSpacesFall) {
  size_t lines = 0;
  for (const std::string ts : {"-", "2026-12-15T15:48:58.979514+00:00"}) {
    for (int field = 0; field < 4; ++field) {
      for (size_t len = 0; len <= 70; ++len) {
        for (const size_t msgid_len : {size_t{2}, size_t{32}, size_t{33}}) {
          for (const std::string& tail : {std::string(100, 'x'), std::string("x"), std::string()}) {
            std::string f[4] = {"host", "app", "pid", std::string(msgid_len, 'm')};
            f[field] = std::string(len, static_cast<char>('A' + field));
            const std::string line = "<13>1 " + ts + " " + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " - " + tail;
            ASSERT_EQ(ParseDisagreement(line), "") << line;
            ++lines;
          }
        }
      }
    }
  }
  EXPECT_GT(lines, 1000u);
}

// Parse keeps the last date it converted; lines whose dates come back,
// roll over a month, a year or a leap day, or follow a line whose timestamp
// failed, must still get the instant the plain rules compute.
TEST(ParsePlain, AgreesWithParseAsTheDateChangesFromLineToLine) {
  const char* dates[] = {"2026-12-31", "2027-01-01", "2026-12-31", "2024-02-29", "2024-03-01", "2024-02-29",
                         "1970-01-01", "9999-12-31", "0000-01-01", "2026-01-31", "2026-02-01", "2026-01-31"};
  for (int round = 0; round < 2; ++round) {
    for (const char* date : dates) {
      for (const char* rest : {"T23:59:59.999999+00:00", "T00:00:00Z", "T12:00:00.5-01:00", "X00:00:00Z"}) {
        const std::string line = std::string("<13>1 ") + date + rest + " host app - - - msg";
        ASSERT_EQ(ParseDisagreement(line), "") << line;
      }
    }
  }
}

std::vector<std::string> FixtureLines() {
  const char* dir = std::getenv("TWK_FIXTURES_DIR");
  std::ifstream in(std::string(dir ? dir : "tests/fixtures") + "/rsyslog-rfc5424-sample.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const Record* Find(const std::vector<std::pair<std::string, Record>>& recs, std::string_view app) {
  for (const auto& [line, r] : recs)
    if (r.app_name == app) return &r;
  return nullptr;
}

TEST(Parser, FixtureWrittenByRsyslog) {
  const auto lines = FixtureLines();
  ASSERT_EQ(lines.size(), 170u);
  std::vector<std::pair<std::string, Record>> recs;
  recs.reserve(lines.size());
  for (const auto& l : lines) {
    recs.emplace_back(l, Record{});
    auto& [line, r] = recs.back();
    const auto res = Parse(line, r);
    ASSERT_TRUE(res.ok()) << res.error << ": " << line;
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.hostname, "vm");
    EXPECT_EQ(r.timestamp.offset, 0);
    EXPECT_EQ(r.timestamp.nsec % 1000, 0);
    EXPECT_NE(r.timestamp.nsec, 0) << line;
    EXPECT_EQ(r.structured_data, "-");
  }
  ASSERT_EQ(recs.size(), 170u);

  // Every facility x severity line says in its text what its PRI must be.
  // (logger cannot send the kernel facility: its "kern" lines arrive as user.)
  static const char* kFac[] = {nullptr,  "user",     "mail",    "daemon",       "auth",     "syslog",
                               "lpr",    "news",     "uucp",    "cron",         "authpriv", "ftp",
                               "ntp",    "security", "console", "solaris-cron", "local0",   "local1",
                               "local2", "local3",   "local4",  "local5",       "local6",   "local7"};
  static const char* kSev[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  std::map<std::string, int> code;
  for (int f = 1; f < 24; ++f)
    for (int s = 0; s < 8; ++s) code[std::string("message at ") + kFac[f] + "." + kSev[s]] = f * 8 + s;
  for (int s = 0; s < 8; ++s) code[std::string("message at kern.") + kSev[s]] = 8 + s;
  int matrix = 0;
  for (const auto& [line, r] : recs) {
    auto it = code.find(std::string(r.message));
    if (it == code.end()) continue;
    ++matrix;
    EXPECT_EQ(r.priority, it->second) << line;
    EXPECT_EQ(r.facility, it->second / 8);
    EXPECT_EQ(r.severity, it->second % 8);
  }
  EXPECT_EQ(matrix, 160);

  const Record* sshd = Find(recs, "sshd");
  ASSERT_NE(sshd, nullptr);
  EXPECT_EQ(sshd->priority, 38);
  EXPECT_EQ(sshd->proc_id, "4242");
  EXPECT_EQ(sshd->message, "Accepted publickey for alice from 192.0.2.10 port 50022 ssh2");
  EXPECT_EQ(utils::FormatRFC3339Nano(sshd->timestamp), "2026-12-15T04:43:11.662545Z");

  const Record* ctl = nullptr;
  for (const auto& [line, r] : recs)
    if (r.message.starts_with("tab#011")) ctl = &r;
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->message, "tab#011here and bell#007 and newline#012second line");

  const Record* wrapped = Find(recs, "1");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->message,
            "2026-12-15T04:43:11.725501+00:00 vm r5424 - ID47 [timeQuality tzKnown=\"1\" isSynced=\"0\"][ex@32473 "
            "a=\"1\" b=\"x y\"] with structured data");

  const Record* unicode = Find(recs, "unicode");
  ASSERT_NE(unicode, nullptr);
  EXPECT_EQ(unicode->message,
            "\xC3\xBCn\xC3\xAF"
            "c\xC3\xB6"
            "d\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text");

  const Record* root = Find(recs, "root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->message, "no tag given");

  // rsyslog writes a tag longer than 48 characters whole.
  const Record* long_name = Find(recs, "a-very-long-application-name-that-goes-beyond-the-forty-eight-char-limit");
  ASSERT_NE(long_name, nullptr);
  EXPECT_EQ(long_name->message, "long app name");
  EXPECT_EQ(long_name->priority, 14);

  const Record* lng = Find(recs, "long");
  ASSERT_NE(lng, nullptr);
  EXPECT_GT(lng->message.size(), 900u);
  EXPECT_EQ(lng->message.find_first_not_of('x'), std::string_view::npos);
}

TEST(ParsePlain, AgreesWithParseOnLinesWrittenByRsyslog) {
  const auto lines = FixtureLines();
  ASSERT_EQ(lines.size(), 170u);
  for (const std::string& line : lines) EXPECT_EQ(ParseDisagreement(line), "") << line;
}

}  // namespace
}  // namespace twk::services::rfc5424
