/*
 * Checks what a logger writes, often byte for byte, in the text and the JSON layout, and how named
 * loggers are registered, reconfigured, copied and redirected. TestLogger gives a text logger with
 * a fixed clock and host that writes to a buffer, so whole lines can be compared with literals;
 * tests of files and of the JSON layout create loggers over a temporary folder instead. The
 * registry lasts for the whole process, so each test needs logger names of its own. Expected
 * caller columns come from __LINE__ + 1, so the logging call must stay on the line right after it.
 */
#include "lib/runtime/logger/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "lib/runtime/logger/json_core.h"
#include "lib/runtime/logger/text_line.h"
#include "lib/runtime/util/util.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace twk::logger_test {
namespace {

using logger::Config;
using logger::Log;
using testing::ReadFile;
using testing::TempDir;

constexpr const char* kTx = "0c6f3a52-5b3e-11ef-9f1c-7a2b3c4d5e6f";

// 2024-03-05 09:07:02 and 4512378 nanoseconds. The text layout shows this as .004512 and the JSON
// layout as .004512378, so one value tests both precisions.
utils::Time FixedTime() {
  return utils::Time{utils::DaysFromCivil(2024, 3, 5) * 86400 + 9 * 3600 + 7 * 60 + 2, 4512378, 0};
}

// A registered logger whose text lines go to `buf`, with a fixed clock and host.
std::unique_ptr<Log> TestLogger(const std::string& name, testing::LogLines& buf, logger::LogLevel level = logger::INFO,
                                const std::string& format = "") {
  Config c;
  c.Name = name;
  c.ServiceName = "TARNWICK";
  c.Level = level;
  // Keeps Create from opening a log file; the lines go to the buffer set below.
  c.Dest = logger::DISCARD_DEST;
  c.LogFormat = format;
  // Fails if the name is already registered, so every caller passes a name not used elsewhere in
  // the process.
  auto r = logger::Create(c);
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // The fixed host and clock belong to this copy. The registered logger keeps its own.
  auto l = (*r)->With({logger::WithHostName("web01"), logger::WithClock(&FixedTime)});
  // The logger writes to the caller's buffer through a pointer, so the buffer must outlive it. The
  // tests declare the buffer first, and so it is destroyed last.
  l->SetWriter(&buf);
  return l;
}

// Only the last folder and the file name of the caller's path are kept, and the level is padded to
// seven characters: INFO gets three spaces and ERROR two.
TEST(TextLine, WorkedExampleByteForByte) {
  std::string line;
  logger::AppendTextLine(line, FixedTime(), "web01", "TARNWICK", kTx, "/src/handler/sender.src", 88, logger::INFO.name,
                         "agent Core response: 200");
  EXPECT_EQ(line,
            "2024/03/05 09:07:02.004512 web01 TARNWICK 0c6f3a52-5b3e-11ef-9f1c-7a2b3c4d5e6f "
            "handler/sender.src:88: INFO   agent Core response: 200\n");
}

TEST(TextLine, ThroughTheLoggerWithCallerOfThisFile) {
  testing::LogLines buf;
  auto log = TestLogger("text-example", buf);
  // Taken one line ahead of the Info call. The Error call is one further down, which is where line
  // + 1 below comes from.
  const int line = __LINE__ + 1;
  log->Info(kTx, "agent Core response: %d", 200);
  log->Error(kTx, "connection refused", "error dialing pipe");
  const std::string caller = "logger/logger_test.cpp:" + std::to_string(line) + ":";
  const std::string caller2 = "logger/logger_test.cpp:" + std::to_string(line + 1) + ":";
  EXPECT_EQ(buf.Text(), "2024/03/05 09:07:02.004512 web01 TARNWICK " + std::string(kTx) + " " + caller +
                            " INFO   agent Core response: 200\n" + "2024/03/05 09:07:02.004512 web01 TARNWICK " + kTx +
                            " " + caller2 + " ERROR  connection refused error dialing pipe\n");
  EXPECT_EQ(buf.Writes(), 2);  // one write per record
}

// A null err and an empty one are different cases: null logs through Info, while "" logs through
// Error with an empty error text.
struct MessageCase {
  const char* name;
  const char* tx;
  const char* err;  // nullptr: Info
  const char* format;
  std::vector<std::string> args;
  const char* want_tail;  // what follows "<caller>: "
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, Layout) {
  const MessageCase& c = GetParam();
  testing::LogLines buf;
  auto log = TestLogger(std::string("msg-") + c.name, buf);
  // The number of arguments is known only at run time, but each logging call has it fixed in the
  // source. Rows with no argument or one are handled; a row with two would log nothing and fail
  // below.
  if (c.err == nullptr) {
    if (c.args.empty()) log->Info(c.tx, c.format);
    if (c.args.size() == 1) log->Info(c.tx, c.format, c.args[0]);
  } else {
    if (c.args.empty()) log->Error(c.tx, c.err, c.format);
    if (c.args.size() == 1) log->Error(c.tx, c.err, c.format, c.args[0]);
  }
  const std::string text = buf.Text();
  const std::string head =
      "2024/03/05 09:07:02.004512 web01 TARNWICK " + std::string(c.tx) + " logger/logger_test.cpp:";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  // The search starts behind the file name, so it skips the colons of the time column and finds
  // the one after the line number.
  const auto colon = text.find(": ", head.size());
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(text.substr(colon + 2), c.want_tail);
}

// A verb without an argument is written as %!s(MISSING). A line feed at the end of the message is
// not doubled. An empty error still leaves its separating space, hence three spaces after ERROR,
// and the error text is read as part of the format, so a %s inside it counts as a verb too.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageTest,
    ::testing::Values(
        MessageCase{"missing", kTx, nullptr, "%s and %s", {"one"}, "INFO   one and %!s(MISSING)\n"},
        MessageCase{"emptytx", "", nullptr, "hello", {}, "INFO   hello\n"},
        MessageCase{"endslf", kTx, nullptr, "ends\n", {}, "INFO   ends\n"},
        MessageCase{"empty", kTx, nullptr, "", {}, "INFO   \n"},
        MessageCase{"inner", kTx, nullptr, "a\nb", {}, "INFO   a\nb\n"},
        MessageCase{"emptyerr", kTx, "", "EventlogFilePathError: %s", {"x"}, "ERROR   EventlogFilePathError: x\n"},
        MessageCase{"pcterr", kTx, "100%s done", "ctx", {}, "ERROR  100%!s(MISSING) done ctx\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The column stays in place when it is empty, so the fields after it keep their positions for a
// reader that splits on single spaces.
TEST(TextLine, EmptyTransactionIdLeavesTwoSpaces) {
  testing::LogLines buf;
  auto log = TestLogger("empty-tx", buf);
  log->Info("", "x");
  EXPECT_NE(buf.Text().find("TARNWICK  logger/"), std::string::npos) << buf.Text();
}

// Nanoseconds are cut to microseconds, not rounded: rounding 999999999 would carry into the next
// year. The 7200 in the first row does not shift the printed hour.
TEST(TextLine, TimeAndCallerColumns) {
  struct Case {
    utils::Time t;
    const char* want;
  } times[] = {
      {utils::Time{utils::DaysFromCivil(2024, 12, 31) * 86400 + 23 * 3600 + 59 * 60 + 59, 999999999, 7200},
       "2024/12/31 23:59:59.999999"},
      {utils::Time{utils::DaysFromCivil(1999, 1, 2) * 86400, 1000, 0}, "1999/01/02 00:00:00.000001"},
  };
  for (const auto& c : times) {
    std::string s;
    logger::AppendLogTime(s, c.t);
    EXPECT_EQ(s, c.want);
  }
  struct Path {
    const char* in;
    const char* want;
  } paths[] = {{"/a/b/c.src", "b/c.src"}, {"c.src", "c.src"}, {"b/c.src", "b/c.src"}, {"/c.src", "/c.src"}};
  // Everything before the second slash from the end is dropped. "/c.src" has only one slash and
  // stays whole.
  for (const auto& p : paths) EXPECT_EQ(logger::ShortCaller(p.in), p.want) << p.in;
}

TEST(LevelGate, Table) {
  // Each configured level and the records it lets through, in the order
  // Trace, Debug, Info, Warn, Error, Fatal.
  struct Case {
    logger::LogLevel level;
    const char* passes;
  } cases[] = {
      {logger::OFF, "000000"},  {logger::FATAL, "000001"}, {logger::ERROR, "000011"}, {logger::WARN, "000111"},
      {logger::INFO, "001111"}, {logger::DEBUG, "011111"}, {logger::TRACE, "111111"}, {logger::LogLevel{}, "001111"},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::LogLines buf;
    // Eight levels need eight registered names, gate-0 to gate-7.
    auto log = TestLogger("gate-" + std::to_string(n++), buf, c.level);
    std::string got;
    // Judges a record by whether the write count went up, so it does not depend on the layout of
    // the line.
    auto step = [&](auto emit) {
      const int before = buf.Writes();
      emit();
      got.push_back(buf.Writes() > before ? '1' : '0');
    };
    step([&] { log->Trace("t", "x"); });
    step([&] { log->Debug("t", "x"); });
    step([&] { log->Info("t", "x"); });
    step([&] { log->Warn("t", "x"); });
    step([&] { log->Error("t", "e", "x"); });
    // Fatal only writes its record and returns; the checks after it run for every level.
    step([&] { log->Fatal("t", "e", "x"); });
    EXPECT_EQ(got, c.passes) << c.level.name;
    // A default-made level is in force as INFO, which is why the expected value goes through
    // Effective.
    EXPECT_EQ(log->LogLevel(), logger::Effective(c.level));
  }
}

TEST(Forms, ContextFormLeavesTransactionColumnEmptyAndExtraDepthMovesOut) {
  testing::LogLines buf;
  auto log = TestLogger("forms", buf, logger::TRACE);
  // The id is put into the context on purpose: the check below shows that WarnC does not write it
  // to the transaction column.
  contextutil::Context ctx = contextutil::Context().WithValue(contextutil::kTransactionIDKey, std::string("abc"));
  log->WarnC(ctx, "w %d", 1);
  EXPECT_NE(buf.Text().find("TARNWICK  logger/logger_test.cpp:"), std::string::npos) << buf.Text();
  EXPECT_NE(buf.Text().find("WARN   w 1\n"), std::string::npos) << buf.Text();
}

// Logs on behalf of its caller, one call further out.
[[gnu::noinline]] void HelperThatLogs(Log& log) {
  // The 1 asks for the caller one frame further out, so the record names the line that called this
  // helper. Inlining would remove the frame being skipped, which is what noinline prevents.
  log.InfoWithLevel("tx", 1, "from helper");
  // Makes sure the logging call is not the last thing the function does. The compiler could
  // otherwise turn it into a jump and this frame would be missing from the stack.
  asm volatile("");
}

TEST(Forms, ExtraDepthAttributesToTheHelpersCaller) {
  testing::LogLines buf;
  auto log = TestLogger("depth", buf);
  const int line = __LINE__ + 1;
  HelperThatLogs(*log);
  asm volatile("");
  EXPECT_NE(buf.Text().find("logger_test.cpp:" + std::to_string(line) + ": INFO   from helper"), std::string::npos)
      << buf.Text();
}

// Writes to the core directly, with a ready-made caller and event, so the test depends neither on
// the stack nor on the logger's own formatting.
TEST(Json, WorkedExampleFromTheCore) {
  auto buf = std::make_shared<testing::LogLines>();
  logger::CoreSettings s;
  s.json_encoder = true;
  auto core = logger::buildLoggerSyncWriter(buf, s);
  logger::Event e;
  e.Date = FixedTime();
  e.LogLevel = "INFO";
  e.Message = "agent Core response: 200";
  logger::Resource r;
  r.CorrelationID = kTx;
  logger::Service service;
  service.Name = "TARNWICK";
  core->Write(logger::CoreLevel::kInfo, "handler/sender.src:88", e, logger::Host{"web01"}, service, r);
  EXPECT_EQ(buf->Text(),
            "{\"Caller\":\"handler/sender.src:88\",\"Event\":{\"Date\":\"2024-03-05T09:07:02.004512378Z\","
            "\"Type\":\"INFO\",\"Message\":\"agent Core response: 200\"},\"Host\":{\"HostName\":\"web01\"},"
            "\"Service\":{\"Name\":\"TARNWICK\"},\"Resource\":{\"CorrelationId\":"
            "\"0c6f3a52-5b3e-11ef-9f1c-7a2b3c4d5e6f\"}}\n");
}

TEST(Json, RecordsThroughTheLoggerGoToTheFileWriter) {
  TempDir dir;
  Config c;
  c.Name = "json-file";
  c.FileName = dir / "j.log";
  c.ServiceName = "TARNWICK";
  c.LogFormat = "JSON";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  auto log = (*r)->With({logger::WithHostName("web01"), logger::WithClock(&FixedTime)});
  const int line = __LINE__ + 1;
  log->Info(kTx, "agent Core response: %d", 200);
  log->Info("", "<&>");
  log->Debug(kTx, "dropped");
  EXPECT_EQ(ReadFile(dir / "j.log"),
            "{\"Caller\":\"logger/logger_test.cpp:" + std::to_string(line) +
                "\",\"Event\":{\"Date\":\"2024-03-05T09:07:02.004512378Z\",\"Type\":\"INFO\",\"Message\":\"agent "
                "Core response: 200\"},\"Host\":{\"HostName\":\"web01\"},\"Service\":{\"Name\":\"TARNWICK\"},"
                "\"Resource\":{\"CorrelationId\":\"0c6f3a52-5b3e-11ef-9f1c-7a2b3c4d5e6f\"}}\n"
                "{\"Caller\":\"logger/logger_test.cpp:" +
                std::to_string(line + 1) +
                "\",\"Event\":{\"Date\":\"2024-03-05T09:07:02.004512378Z\",\"Type\":\"INFO\",\"Message\":\"<&>\"},"
                "\"Host\":{\"HostName\":\"web01\"},\"Service\":{\"Name\":\"TARNWICK\"},\"Resource\":{}}\n");
}

// Shows that the level gate holds for events in the JSON layout but not in the text layout.
TEST(Json, LogEventGateAndKeySets) {
  TempDir dir;
  Config c;
  c.Name = "json-event";
  c.FileName = dir / "e.log";
  c.LogFormat = "JSON";
  c.Level = logger::WARN;
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  logger::Event e;
  // The spaces around the level do not stop it from counting as INFO when the JSON layout gates
  // it. The text layout prints them as they are.
  e.LogLevel = " INFO ";
  e.ID = "7";
  e.Error = std::make_shared<logger::Error>(logger::Error{"E1", "bad", {}, {}});
  (*r)->LogEvent(nullptr, e);
  EXPECT_EQ(ReadFile(dir / "e.log"), "");  // the core's info level is below WARN

  testing::LogLines buf;
  // Even at OFF the text layout writes both events.
  auto text = TestLogger("text-event", buf, logger::OFF);
  contextutil::ContextData d;
  d.ClientID = "c1";
  d.RequestID = "r<1>";
  e.Date = FixedTime();
  // Without a context the Resource object is written empty; with one, below, it holds the client
  // and request ids.
  text->LogEvent(nullptr, e);
  auto ctx = contextutil::WithContextData(contextutil::Context(), d);
  text->LogEvent(&ctx, e);
  const std::string out = buf.Text();
  EXPECT_NE(out.find(" logger/logger_test.cpp:"), std::string::npos);
  EXPECT_NE(
      out.find(":  INFO  {\"Event\":{\"Date\":\"2024-03-05T09:07:02.004512378Z\",\"Type\":\" INFO \",\"Id\":\"7\","
               "\"Error\":{\"Id\":\"E1\",\"Message\":\"bad\"}},\"Resource\":{}}\n"),
      std::string::npos)
      << out;
  // Unlike the message in a JSON record, a value in this form does have < and > escaped.
  EXPECT_NE(out.find("\"Resource\":{\"ClientID\":\"c1\",\"RequestID\":\"r\\u003c1\\u003e\"}}\n"), std::string::npos)
      << out;
}

// This form spells its keys differently from the event record: ID and not Id for the error, but
// ClientId and not ClientID for the resource. Empty error fields are left out, and the entries of
// Data become keys of the event itself.
TEST(Json, ObjectFormKeys) {
  logger::LogContent c;
  c.Event.Date = FixedTime();
  c.Event.Error = std::make_shared<logger::Error>(logger::Error{"E1", "", "", ""});
  c.Event.Duration = 5;
  c.Event.Data.emplace("k", json::Value("v"));
  c.Resource.ClientID = "c";
  c.Resource.RequestID = "r";
  c.Resource.UserID = "u";
  std::string out;
  logger::AppendObject(out, c);
  EXPECT_EQ(out,
            "{\"Event\":{\"Date\":\"2024-03-05T09:07:02.004512378Z\",\"Duration\":5,\"Error\":{\"ID\":\"E1\"},"
            "\"k\":\"v\"},\"Resource\":{\"ClientId\":\"c\",\"UserId\":\"u\",\"RequestId\":\"r\"}}");
  // A date the declared form cannot write falls back to the plain dump.
  c.Event.Date = utils::Time{utils::Time::kZeroSec - 86400LL * 800, 0, 0};
  // DeclaredForm reports that it cannot write the date instead of producing a wrong one. The plain
  // dump has no such limit and does not quote its keys.
  EXPECT_FALSE(logger::DeclaredForm(c).ok());
  EXPECT_EQ(logger::PlainDump(c).rfind("{Event:{Date:", 0), 0u);
}

TEST(Registry, GetCreatesTheProcessLoggerOnceAndDiscardLoggerExists) {
  // Has to come before the first Get, which derives the logger's name and file from this path when
  // it creates the process logger: agentd, and agentd.log in the same folder.
  util::SetInvocation("/opt/agent/agentd");
  Log& a = logger::Get();
  Log& b = logger::Get();
  EXPECT_EQ(&a, &b);
  Config c = logger::GetConfig(a);
  EXPECT_EQ(c.Name, "agentd");
  EXPECT_EQ(c.FileName, "/opt/agent/agentd.log");
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_EQ(c.LogFormat, "Text");
  EXPECT_EQ(c.Dest, logger::FILE_DEST);
  // This logger can be looked up although the test never created it.
  EXPECT_EQ(logger::GetConfig(logger::GetViaName("Discard-Logger")).Dest, logger::DISCARD_DEST);
  // An unknown name is answered with an exception, where Create reports its failures as a returned
  // error.
  EXPECT_THROW(logger::GetViaName("never registered"), std::logic_error);

  Config named;
  named.Name = "audit trail";
  named.Dest = logger::DISCARD_DEST;
  // A named logger without a file name of its own gets the program's name, a dash and its own name
  // with the space taken out.
  EXPECT_EQ(named.fileName(), "/opt/agent/agentd-audittrail.log");
}

TEST(Registry, CreateTwiceKeepsTheFirstAndUpdateReconfigures) {
  TempDir dir;
  Config c;
  c.Name = "twice";
  c.FileName = dir / "first.log";
  // None of these values can be used: a size and an age of zero, a negative number of backups and
  // an unknown destination. Create replaces each with its default, the same 20, 5, 30 and file
  // that the process logger has.
  c.MaxSize = 0;
  c.MaxBackups = -3;
  c.MaxAge = 0;
  c.Dest = logger::Destination{7, "\"X\""};
  auto first = logger::Create(c);
  ASSERT_TRUE(first.ok());
  Config got = logger::GetConfig(**first);
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.Dest, logger::FILE_DEST);
  EXPECT_EQ(got.Filler, "-");

  c.FileName = dir / "second.log";
  Log* existing = nullptr;
  // This form of Create returns the error and still hands over the logger registered under the
  // name. The new configuration is not applied, as the file name check shows.
  Error e = logger::Create(c, existing);
  EXPECT_EQ(e.Text(), "LoggerAlreadyInitialized for name :: twice and File :: " + c.FileName);
  EXPECT_EQ(existing, *first);
  EXPECT_EQ(logger::GetConfig(*existing).FileName, dir / "first.log");

  c.Level = logger::DEBUG;
  auto upd = logger::Update(c);
  ASSERT_TRUE(upd.ok());
  // Update changes the registered object in place, so pointers and references to it that are
  // already held stay good and see the new settings.
  EXPECT_EQ(*upd, *first);
  EXPECT_EQ(logger::GetConfig(**upd).FileName, c.FileName);
  EXPECT_EQ((*upd)->LogLevel(), logger::DEBUG);
  (*upd)->Debug("tx", "to the second file");
  EXPECT_NE(ReadFile(dir / "second.log").find("to the second file"), std::string::npos);

  Config fresh;
  fresh.Name = "made-by-update";
  fresh.Dest = logger::DISCARD_DEST;
  // For a name that is not registered yet, Update creates the logger.
  ASSERT_TRUE(logger::Update(fresh).ok());
  EXPECT_NO_THROW(logger::GetViaName("made-by-update"));
}

// The copy starts with the writer of its original. Giving the copy another writer later affects
// the copy alone, so the base still writes to the first buffer.
TEST(Registry, WithCopiesTheConfigurationAndSharesTheOutput) {
  testing::LogLines buf;
  auto base = TestLogger("with-base", buf);
  auto copy = base->With();
  EXPECT_EQ(copy->GetWriter(), base->GetWriter());
  copy->Info("t", "from the copy");
  EXPECT_NE(buf.Text().find("from the copy"), std::string::npos);
  testing::LogLines other;
  copy->SetWriter(&other);
  base->Info("t", "from the base");
  EXPECT_NE(buf.Text().find("from the base"), std::string::npos);
  EXPECT_EQ(other.Text(), "");
}

// The inputs are raw JSON tokens with their quotes. Space around the token is ignored, but space
// inside the quotes is part of the name and makes it unknown. Case does not matter. An unknown
// name or a number falls back to the file destination, or to INFO for a level.
TEST(ValueTypes, DestinationAndLevelJSON) {
  struct Case {
    const char* raw;
    logger::Destination want;
  } dests[] = {
      {"\"file\"", logger::FILE_DEST},
      {" \"StdOut\" ", logger::STDOUT_DEST},
      {"\"STDERR\"", logger::STDERR_DEST},
      {"\"discard\"", logger::DISCARD_DEST},
      {"\"memory\"", logger::FILE_DEST},
      {"\" stdout\"", logger::FILE_DEST},
      {"3", logger::FILE_DEST},
  };
  for (const auto& c : dests) EXPECT_EQ(logger::DestinationFromJSON(c.raw), c.want) << c.raw;
  EXPECT_EQ(logger::DestinationToJSON(logger::STDERR_DEST), "\"STDERR\"");
  struct LCase {
    const char* raw;
    logger::LogLevel want;
    bool named;  // a level of its own, not INFO for want of one
  } levels[] = {{"\"debug\"", logger::DEBUG, true},   {"\"Debug\"", logger::DEBUG, true},
                {"\"verbose\"", logger::INFO, false}, {"12", logger::INFO, false},
                {"\" DEBUG\"", logger::INFO, false},  {"\"off\"", logger::OFF, true},
                {" \"info\" ", logger::INFO, true},   {"null", logger::INFO, false}};
  for (const auto& c : levels) {
    EXPECT_EQ(logger::LevelFromJSON(c.raw), c.want) << c.raw;
    // LevelFromJSON gives INFO both for "info" and for a token it does not know. NamedLevel tells
    // the two apart by returning nothing for the second.
    EXPECT_EQ(logger::NamedLevel(c.raw).has_value(), c.named) << c.raw;
    if (c.named) {
      EXPECT_EQ(*logger::NamedLevel(c.raw), c.want) << c.raw;
    }
  }
  // Every level is named by its own JSON form.
  for (const logger::LogLevel& l : logger::kLevels) EXPECT_EQ(logger::NamedLevel(l.value), l) << l.value;
  Config c;
  c.RelativeCallDepth = 2;
  // The configured depth is relative to the base of the layout in use and may be negative, which
  // names a frame closer to the logger.
  EXPECT_EQ(c.calldepth(logger::kTextBaseDepth), 7);
  c.RelativeCallDepth = -1;
  EXPECT_EQ(c.calldepth(logger::kJSONBaseDepth), 3);
}

// A logger made for a file can be sent to another writer and back. Setting a null writer returns
// it to its own file, which goes on being written.
TEST(Writer, SetWriterMovesTextLinesAndClosesTheFile) {
  TempDir dir;
  Config c;
  c.Name = "set-writer";
  c.FileName = dir / "s.log";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  (*r)->Info("t", "to file");
  testing::LogLines buf;
  (*r)->SetWriter(&buf);
  (*r)->Info("t", "to buffer");
  EXPECT_EQ(ReadFile(dir / "s.log").find("to buffer"), std::string::npos);
  EXPECT_NE(buf.Text().find("to buffer"), std::string::npos);
  (*r)->SetWriter(nullptr);
  (*r)->Info("t", "back to file");
  EXPECT_NE(ReadFile(dir / "s.log").find("back to file"), std::string::npos);
  // The returned error converts to false when there is none.
  EXPECT_FALSE((*r)->Sync());
}

// What the file writer refuses to touch is logged as an error record.
TEST(Writer, RefusedBackupNamesAreLoggedAsErrors) {
  TempDir dir;
  TempDir outside;
  testing::WriteFile(outside / "target", "keep\n");
  // The name has the form of a rotated backup that is not compressed yet, so the writer will want
  // to make the .gz file next to it.
  testing::WriteFile(dir / "app-2099-01-01T00-00-00.000.log", "older\n");
  // That .gz name is already taken by a link leading out of the folder. Compressing through it
  // would overwrite the target.
  std::filesystem::create_symlink(outside / "target", dir / "app-2099-01-01T00-00-00.000.log.gz");
  Config c;
  c.Name = "writer-notices";
  c.FileName = dir / "app.log";
  c.ServiceName = "TARNWICK";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  (*r)->Info("", "first");
  const std::string want = " ERROR  " + (dir / "app-2099-01-01T00-00-00.000.log.gz") +
                           ": a symbolic link, not a regular file of ours; left as it is";
  // The notice may reach the file some time after Info has returned, so the test polls for it.
  EXPECT_TRUE(testing::WaitUntil([&] { return ReadFile(dir / "app.log").find(want) != std::string::npos; }))
      << ReadFile(dir / "app.log");
  EXPECT_EQ(ReadFile(outside / "target"), "keep\n");
}

// Control bytes and bytes that are not UTF-8 are written as rsyslog escapes
// them; well-formed UTF-8 and the message's own line feeds stay as they are.
TEST(TextLine, ControlBytesAndBrokenUtf8AreEscaped) {
  // An escaped byte becomes # and three octal digits: 0x1b is #033 and 0xff is #377. In a broken
  // sequence each byte is escaped by itself, as in the overlong, surrogate and truncated rows. A #
  // in the message is not escaped. Some literals are split in two because a hex escape would
  // otherwise take the following b as another digit.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"nul", std::string("a\0b", 3), "a#000b"},
      {"cr", "a\rb", "a#015b"},
      {"del",
       "a\x7f"
       "b",
       "a#177b"},
      {"tab-and-esc", "a\t\x1b[31mb", "a#011#033[31mb"},
      {"ff",
       "a\xff"
       "b",
       "a#377b"},
      {"lone-continuation", "a\x80", "a#200"},
      {"truncated",
       "a\xe2\x82"
       "b",
       "a#342#202b"},
      {"overlong", "\xc0\xaf", "#300#257"},
      {"surrogate", "\xed\xa0\x80", "#355#240#200"},
      {"past-10ffff", "\xf4\x90\x80\x80", "#364#220#200#200"},
      {"utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac"},
      {"inner-lf", "a\nb", "a\nb"},
      {"long-ascii-then-nul", std::string(40, 'x') + std::string(1, '\0'), std::string(40, 'x') + "#000"},
      {"hash-stays", "#000", "#000"},
  };
  for (const auto& c : cases) {
    testing::LogLines buf;
    auto log = TestLogger(std::string("esc-") + c.name, buf);
    log->Info(kTx, "line: %s", c.in);
    const std::string text = buf.Text();
    const auto at = text.find("INFO   line: ");
    ASSERT_NE(at, std::string::npos) << c.name;
    // 13 is the length of "INFO   line: ": four letters, three spaces and the six characters of
    // "line: ".
    EXPECT_EQ(text.substr(at + 13), c.want + "\n") << c.name;
  }
  // The transaction id column too, line feeds included.
  std::string tx;
  // The last argument says whether line feeds are kept. A message keeps them; an id must not, or
  // it would break its record into two lines.
  logger::AppendEscaped(tx, "id\n\x01", false);
  EXPECT_EQ(tx, "id#012#001");
}

// A message formatted straight into its line is the line the message would
// have made on its own, whatever its arguments hold: escapes anywhere in a
// large argument, a percent sign in an argument (never read as a verb), a
// line feed at the end. Each line reaches the writer in one write.
TEST(TextLine, FormattedIntoTheLineAsFromTheWholeMessage) {
  // Grown to at least 12000 bytes, with a percent sign and characters outside ASCII repeated all
  // through it.
  std::string body;
  while (body.size() < 12000) body += R"j({"message":"session 100% opened; caf\u00e9 Ã©"},)j";
  const struct Case {
    const char* name;
    const char* format;
    std::vector<std::string> args;
  } cases[] = {
      {"report-body", "send request with events: %s", {body}},
      {"escape-deep-inside", "send request with events: %s", {body + std::string("\x01\xff", 2) + body}},
      {"percent-in-argument", "%s and %s", {"100%s", "%d%%"}},
      {"two-arguments-lf-end", "%s=%s\n", {"a", "b"}},
      {"control-in-format", "tab\there %s", {"x\ry"}},
  };
  for (const Case& c : cases) {
    testing::LogLines buf;
    auto log = TestLogger(std::string("direct-") + c.name, buf);
    // Set separately in each branch, because the two calls are on different lines and the caller
    // column must match the one that ran.
    int line = 0;
    if (c.args.size() == 1) {
      line = __LINE__ + 1;
      log->Info(kTx, c.format, c.args[0]);
    } else {
      line = __LINE__ + 1;
      log->Info(kTx, c.format, c.args[0], c.args[1]);
    }
    // The reference result: the message is formatted on its own first and then put into a line,
    // which takes the other path through the code.
    const std::string message =
        c.args.size() == 1 ? logger::Format(c.format, c.args[0]) : logger::Format(c.format, c.args[0], c.args[1]);
    std::string want;
    logger::AppendTextLine(want, FixedTime(), "web01", "TARNWICK", kTx, __FILE__, line, logger::INFO.name, message);
    EXPECT_EQ(buf.Text(), want) << c.name;
    EXPECT_EQ(buf.Writes(), 1) << c.name;
  }
}

// Escaping a line's tail in place matches escaping it on its way in.
TEST(TextLine, EscapeTailMatchesAppendEscaped) {
  const std::string tails[] = {"",        "plain",           std::string(70, 'p') + "\x7f",
                               "a\nb",    "caf\xc3\xa9\xff", std::string("\0", 1) + std::string(33, 'q'),
                               "\xe2\x82"};
  for (const std::string& tail : tails) {
    for (bool keep_lf : {true, false}) {
      std::string in_place = "head " + tail;
      // 5 is the length of "head ", so only the tail may be changed.
      logger::EscapeTail(in_place, 5, keep_lf);
      std::string appended = "head ";
      logger::AppendEscaped(appended, tail, keep_lf);
      EXPECT_EQ(in_place, appended) << ::testing::PrintToString(tail) << keep_lf;
    }
  }
}

// The JSON layout keeps its own escapes; nothing is escaped twice.
TEST(Json, ControlBytesKeepTheJsonEscapes) {
  TempDir dir;
  Config c;
  c.Name = "json-escapes";
  c.FileName = dir / "j.log";
  c.LogFormat = "JSON";
  auto r = logger::Create(c);
  ASSERT_TRUE(r.ok());
  (*r)->Info("", "%s", std::string("a\0b\xff\r", 5));
  const std::string out = ReadFile(dir / "j.log");
  EXPECT_NE(out.find(R"("Message":"a\u0000b\ufffd\r")"), std::string::npos) << out;
  // A # would mean that the text layout's escaping had been applied to the JSON record as well.
  EXPECT_EQ(out.find('#'), std::string::npos) << out;
}

// One large line does not stay in the thread's line buffer.
TEST(TextLine, LargeLineBufferIsLetGo) {
  testing::LogLines buf;
  auto log = TestLogger("large-line", buf);
  log->Info(kTx, "%s", std::string(1000, 'x'));
  // Has to be read on the thread that logged, since each thread has a line buffer of its own.
  const size_t small = logger::KeptLineCapacity();
  EXPECT_GT(small, 1000u);  // kept between lines
  log->Info(kTx, "%s", std::string(16 << 20, 'x'));
  EXPECT_EQ(buf.Lines().back().size() > (16u << 20), true);
  EXPECT_LE(logger::KeptLineCapacity(), 256u * 1024) << "the 16 MB line's buffer is still held";
  // An ordinary line after the large one shows that buffers are being kept again.
  log->Info(kTx, "%s", std::string(1000, 'x'));
  EXPECT_GT(logger::KeptLineCapacity(), 1000u);
}

// A flood of one error: at most ten records a second of it, then one record
// with the number left out; the counts add up to the flood. Another error
// in the middle of it is written.
TEST(RepeatLimit, AFloodOfOneErrorIsCutToTenASecondAndSummarised) {
  testing::LogLines buf;
  auto log = TestLogger("flood", buf);
  constexpr int kFlood = 10000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    // The text differs with every i, so the limit must go by the call and not by the finished
    // line. The length 9 takes in the NUL and the 0xff; for i = 0 the line therefore ends in
    // #000#3770, where the last 0 is the index.
    log->Error(kTx, "bad header", "error parsing line: %s", std::string("<13>1 x\0\xff", 9) + std::to_string(i));
    // Comes from another call while the flood is being cut, so it must pass.
    if (i == kFlood / 2) log->Error(kTx, "other", "another error");
  }
  const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts everything again from zero on each call, because it is called repeatedly while
  // summaries are still arriving.
  auto tally = [&](int& written, int64_t& left_out, int& summaries) {
    written = 0;
    left_out = 0;
    summaries = 0;
    for (const auto& l : buf.Lines()) {
      if (l.find("error parsing line: ") != std::string::npos) ++written;
      const auto at = l.find("ERROR  ... ");
      if (at != std::string::npos) {
        ++summaries;
        // 11 is the length of "ERROR  ... ", so the reading starts at the number of records left
        // out.
        left_out += std::atoll(l.c_str() + at + 11);
        EXPECT_NE(l.find(" similar lines were left out in the last second\n"), std::string::npos) << l;
        // A summary carries the transaction id and caller of the records it stands for.
        EXPECT_NE(l.find(std::string(" ") + kTx + " logger/logger_test.cpp:"), std::string::npos) << l;
      }
    }
  };
  int written = 0, summaries = 0;
  int64_t left_out = 0;
  // The last summary is written only after its second has passed, so the sum reaches kFlood some
  // time after the loop has ended.
  ASSERT_TRUE(testing::WaitUntil([&] {
    tally(written, left_out, summaries);
    return written + left_out == kFlood;
  })) << written
      << " written, " << left_out << " left out";
  std::printf("flood of %d error lines in %.3f s: %d written, %d summaries, %lld left out\n", kFlood, flood_s, written,
              summaries, static_cast<long long>(left_out));
  EXPECT_GE(written, 10);
  // If the whole flood fits into one second, 10 lines are written and one summary reports 9990,
  // well within the bound of 20.
  EXPECT_LE(written, 10 * (summaries + 1));  // each window: ten records, then its summary
  EXPECT_EQ(buf.Count({"ERROR  other another error"}), 1);
  // The escaping holds for the records that pass.
  EXPECT_EQ(buf.Count({"error parsing line: <13>1 x#000#3770\n"}), 1);
}

}  // namespace
}  // namespace twk::logger_test
