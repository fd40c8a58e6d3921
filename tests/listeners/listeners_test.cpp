// The four control commands over a real configuration file in a temporary
// folder, the record in force and a real one-slot reload queue.
#include "src/listeners/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/utils.h"
#include "src/model/rules.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_parts.h"

namespace twk::listeners {
namespace {

using twk::testing::ReadFile;
using twk::testing::TempDir;
using twk::testing::WriteFile;

using Capture = twk::testing::LogLines;

// The logger is made once, on first use, and shared by all the tests here. Its name can be
// registered only once, so a second logger::Create would fail. It is held by pointer and never
// destroyed, which keeps it usable until the process ends.
logger::Log& TestLog() {
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "listeners_test";
    cfg.Level = logger::DEBUG;
    cfg.Dest = logger::DISCARD_DEST;
    auto made = logger::Create(cfg);
    if (!made) std::abort();
    return *made;
  }();
  return *log;
}

// One rule with a filter pattern that compiles. The log check in the add test looks for this text
// from its first key on, and the reload test puts it into a "rules" array, so it has to stay a
// single complete JSON object starting with ruleID.
constexpr const char* kRuleJSON = R"({"ruleID":5,"collector":"syslog","eventDetails":{"source":"sshd","severity":[3]},)"
                                  R"("filters":[{"field":"message","positiveMatch":"fail(ed)?"}]})";

// The add and delete commands take their rule as padded base64 of the JSON text, not as plain
// JSON.
std::string TaskInput(std::string_view json) { return utils::Base64Encode(json); }

// The input can travel in the task input header or in the body. When the header is there it wins,
// even if it is blank, so this helper leaves the body unset.
protocol::Request HeaderRequest(std::string input) {
  protocol::Request r = protocol::NewRequest();
  r.Headers.SetKeyValue(protocol::kHeaderTaskInput, std::move(input));
  return r;
}

protocol::Request BodyRequest(std::string body) {
  protocol::Request r = protocol::NewRequest();
  r.Body = std::move(body);
  return r;
}

// Each test gets its own folder, configuration store and reload queue, while the logger is common
// to all of them.
class ListenersTest : public ::testing::Test {
 protected:
  // The file and the record in force start out equal and without rules. The record is read from
  // the file by the same function the tests later use to check it. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    path_ = dir_ / "tarnwick_cfg.json";
    run_.Paths.ConfigPath = path_;
    WriteFile(path_, R"({"shutdownTimeout":"5s"})");
    auto cfg = model::ReadConfigFromJSON(path_, logger::Get());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    store_.Store(*cfg);
    TestLog().SetWriter(&log_);
  }
  // The logger outlives the fixture, so it must let go of log_ before that member is destroyed.
  void TearDown() override { TestLog().SetWriter(nullptr); }

  // Counts the rules of the record in force. What is in the file is checked separately.
  size_t RuleCount() const { return store_.Load()->Rules.size(); }

  TempDir dir_;
  std::string path_;
  Capture log_;
  model::ConfigStore store_;
  entity::RunContext ctx_;
  testing::RunParts parts_;
  // A second name for the queue inside parts_, so it has to be declared after it.
  entity::ReloadQueue& reload_ = parts_.Reload;
  // Members are initialized in the order they are declared, so this one must stay below the ones
  // it is built from.
  entity::Run run_{
      .Ctx = ctx_, .Log = TestLog(), .Config = store_, .Stats = parts_.Stats, .Channels = parts_.Channels()};
};

// The ASSERT leaves only this helper, not the test that called it. It is there because reading the
// response of a failed result makes no sense.
void ExpectReply(const Result<protocol::Response>& r, std::string_view body) {
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, std::optional<std::string>(std::string(body)));
  EXPECT_EQ(r->Headers.GetKeyValues("Content-Type"), std::vector<std::string>{"text/json"});
}

// The add sends its rule in the header and the delete in the body, so both ways of passing the
// input are used.
TEST_F(ListenersTest, AddThenDeleteRepliesSignalsAndRewritesTheFile) {
  protocol::Request add = HeaderRequest(TaskInput(kRuleJSON));
  ExpectReply(NewAddRule(run_).Handle(add), "RULE ADDED");
  EXPECT_EQ(reload_.Size(), 1u);
  EXPECT_TRUE(log_.Has("send response after add rule"));
  EXPECT_TRUE(log_.Has("input of request {\"ruleID\":5"));
  // Reading the file back with the normal reader shows that what was written parses again and
  // still has its filter pattern.
  auto file = model::ReadConfigFromJSON(path_, logger::Get());
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_EQ(file->Rules.size(), 1u);
  EXPECT_EQ(file->Rules[0].Filters[0].PositiveMatch->Pattern, "fail(ed)?");
  // Makes room in the one-slot queue. The delete below runs on this same thread, so with the slot
  // still full it would wait for a Pop that nobody makes.
  ASSERT_TRUE(reload_.TryPop());

  protocol::Request del = BodyRequest(TaskInput(kRuleJSON));
  ExpectReply(NewDeleteRule(run_).Handle(del), "RULE DELETED");
  EXPECT_EQ(reload_.Size(), 1u);
  EXPECT_TRUE(log_.Has("send response after delete rule"));
  EXPECT_EQ(RuleCount(), 0u);
  EXPECT_NE(ReadFile(path_).find("\"rules\": [],"), std::string::npos);
}

// Base64 is often wrapped into lines. The first break goes in after 8 characters; the second, at
// index 30 of the text that is now two longer, falls after 28 characters of the original.
TEST_F(ListenersTest, TaskInputWithLineBreaksIsAccepted) {
  std::string input = TaskInput(kRuleJSON);
  input.insert(8, "\r\n");
  input.insert(30, "\n");
  protocol::Request add = HeaderRequest(input);
  ExpectReply(NewAddRule(run_).Handle(add), "RULE ADDED");
  EXPECT_EQ(RuleCount(), 1u);
}

// The request is a function, so each call builds a fresh one and the add and delete passes do not
// share an object.
struct BadInputCase {
  const char* name;
  std::function<protocol::Request()> request;
  const char* error;  // text the error starts with
};

// "e30" would be the text {} if it had its padding "=". The last two patterns fail for different
// reasons: a[ab]{1000}c is too large as a program, while a[ab]{14}c is small, but searching for it
// means tracking which of the last 14 characters were an a, which is at least 2^14 = 16384
// combinations against a limit of 2000.
const BadInputCase kBadInputs[] = {
    {"empty_header_even_with_a_valid_body",
     [] {
       protocol::Request r = HeaderRequest("");
       r.Body = TaskInput(kRuleJSON);
       return r;
     },
     "taskInput is blank"},
    {"header_with_empty_value_list",
     [] {
       // The header exists but has no values. That counts as blank, not as absent, so the valid
       // body is not used instead.
       protocol::Request r = BodyRequest(TaskInput(kRuleJSON));
       r.Headers.SetKeyValues(protocol::kHeaderTaskInput, {});
       return r;
     },
     "taskInput is blank"},
    {"no_header_no_body", [] { return protocol::NewRequest(); }, "taskInput is blank"},
    {"empty_body", [] { return BodyRequest(""); }, "taskInput is blank"},
    {"invalid_base64", [] { return HeaderRequest("not*base64"); }, "illegal base64 data"},
    {"unpadded_base64", [] { return HeaderRequest("e30"); }, "illegal base64 data"},
    {"not_json", [] { return HeaderRequest(TaskInput("{\"ruleID\":")); }, "invalid JSON"},
    {"wrong_type", [] { return BodyRequest(TaskInput(R"({"ruleID":"five"})")); }, "json: cannot unmarshal"},
    {"pattern_does_not_compile",
     [] { return BodyRequest(TaskInput(R"({"filters":[{"field":"m","positiveMatch":"("}]})")); },
     "error parsing regexp"},
    {"pattern_over_the_size_limit",
     [] { return HeaderRequest(TaskInput(R"({"filters":[{"field":"description","positiveMatch":"a[ab]{1000}c"}]})")); },
     "error compiling pattern: program size 1006 is over the limit of 500"},
    {"pattern_whose_search_needs_too_many_states",
     [] { return HeaderRequest(TaskInput(R"({"filters":[{"field":"description","positiveMatch":"a[ab]{14}c"}]})")); },
     "error compiling pattern: its search needs more than 2000 states: `a[ab]{14}c`"},
};

class BadInputTest : public ListenersTest, public ::testing::WithParamInterface<BadInputCase> {};

// Both commands run against the same fixture in turn, so the checks after the delete also cover
// anything the add left behind.
TEST_P(BadInputTest, FailsWithoutChangeOrSignal) {
  for (bool add : {true, false}) {
    SCOPED_TRACE(add ? "add" : "delete");
    protocol::Request r = GetParam().request();
    auto res = add ? NewAddRule(run_).Handle(r) : NewDeleteRule(run_).Handle(r);
    ASSERT_FALSE(res);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(res.error().Text().rfind(GetParam().error, 0), 0u) << res.error().Text();
    EXPECT_TRUE(log_.Has(res.error().Text() + " Response error")) << log_.Text();
    EXPECT_EQ(reload_.Size(), 0u);
    EXPECT_EQ(RuleCount(), 0u);
    EXPECT_EQ(ReadFile(path_), R"({"shutdownTimeout":"5s"})");
  }
}

// The table's names become part of the test names, where GoogleTest takes only letters, digits and
// underscores and wants each to be unique.
INSTANTIATE_TEST_SUITE_P(Listeners, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Both refusals must leave the file, the record and the queue as the first add left them. The
// queue is emptied after that add, so a size of 0 at the end means neither failure sent a signal.
TEST_F(ListenersTest, DuplicateAddAndMissingDeleteFailWithTheirTexts) {
  protocol::Request first = HeaderRequest(TaskInput(kRuleJSON));
  ExpectReply(NewAddRule(run_).Handle(first), "RULE ADDED");
  ASSERT_TRUE(reload_.TryPop());
  const std::string after_first = ReadFile(path_);

  // The same rule under another channel is still the same rule.
  protocol::Request again = HeaderRequest(TaskInput(
      R"({"ruleID":5,"collector":"syslog","eventDetails":{"source":"sshd","severity":[3],"channel":"System"},)"
      R"("filters":[{"field":"message","positiveMatch":"fail(ed)?"}]})"));
  auto dup = NewAddRule(run_).Handle(again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "rule already exist");
  EXPECT_TRUE(log_.Has("rule already exist Response error"));

  protocol::Request missing = HeaderRequest(TaskInput(R"({"ruleID":6})"));
  auto del = NewDeleteRule(run_).Handle(missing);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "rule does not exist");

  EXPECT_EQ(reload_.Size(), 0u);
  EXPECT_EQ(RuleCount(), 1u);
  EXPECT_EQ(ReadFile(path_), after_first);
}

// A good file replaces the record and signals once. Then three bad ones follow: text that is not
// JSON, a pattern that does not parse, and one whose large repeats are not accepted. None of them
// may touch the record or the queue.
TEST_F(ListenersTest, ReloadPublishesTheFileOrKeepsTheRecord) {
  WriteFile(path_, std::string(R"({"rules":[)") + kRuleJSON + "]}");
  protocol::Request r = protocol::NewRequest();
  ExpectReply(NewReload(run_).Handle(r), "RELOADED");
  EXPECT_EQ(RuleCount(), 1u);
  EXPECT_EQ(reload_.Size(), 1u);
  EXPECT_TRUE(log_.Has("received config reload call"));
  EXPECT_TRUE(log_.Has("send response after reload"));
  ASSERT_TRUE(reload_.TryPop());

  const auto before = store_.Load();
  for (const char* bad : {"{not json", R"({"rules":[{"filters":[{"positiveMatch":"("}]}]})",
                          R"({"rules":[{"filters":[{"positiveMatch":".{0,1000}x.{0,1000}y.{0,1000}z"}]}]})"}) {
    WriteFile(path_, bad);
    auto res = NewReload(run_).Handle(r);
    ASSERT_FALSE(res) << bad;
    EXPECT_TRUE(log_.Has(res.error().Text() + " Response error"));
    EXPECT_EQ(store_.Load(), before);
    EXPECT_EQ(reload_.Size(), 0u);
  }
}

// The queue holds one signal: a second reload waits until the event
// processor has taken the first.
TEST_F(ListenersTest, SecondReloadWaitsForTheFirstSignalToBeTaken) {
  protocol::Request r = protocol::NewRequest();
  ExpectReply(NewReload(run_).Handle(r), "RELOADED");
  ASSERT_EQ(reload_.Size(), 1u);

  std::atomic<bool> taken{false};
  std::atomic<bool> second_saw_taken{false};
  // This reload finds the slot full and has to block inside Handle. If it came back early, it
  // would read taken as still false.
  std::jthread second([&] {
    protocol::Request r2 = protocol::NewRequest();
    auto res = NewReload(run_).Handle(r2);
    second_saw_taken = taken.load() && res.ok();
  });
  // Has to be set before the Pop. The other way round, the second reload could be released and
  // read the flag before it was set, and the test would fail at random.
  taken = true;
  ASSERT_TRUE(reload_.Pop(std::stop_token{}));
  second.join();
  EXPECT_TRUE(second_saw_taken);
  EXPECT_EQ(reload_.Size(), 1u);
}

// ---------------------------------------------------------------- shutdown

struct ShutdownCase {
  const char* name;
  const char* timeout;
  bool task_ends_on_cancel;  // else it ends only after the reply
  const char* logged;        // nullptr: neither error record
};

// With a limit of zero or less the reply comes while the task still runs. 2562047h is the most
// whole hours that fit in signed 64-bit nanoseconds, leaving under an hour of room for a clock
// reading added to it. A text that is no duration means waiting without a limit, so in those rows
// the task must end on cancel or the test would hang.
const ShutdownCase kShutdownCases[] = {
    {"zero_with_task_running", "0s", false, "shutdown exceeded limit"},
    {"negative_with_task_running", "-5s", false, "shutdown exceeded limit"},
    {"bounded_task_ends", "1h", true, nullptr},
    {"longest_duration_task_ends", "2562047h", true, nullptr},
    {"empty_waits_for_tasks", "", true, "shutdownTimeout cannot be parsed"},
    {"not_a_duration_waits_for_tasks", "soon", true, "shutdownTimeout cannot be parsed"},
};

class ShutdownTest : public ListenersTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, CancelsWaitsAsConfiguredAndReplies) {
  const ShutdownCase& c = GetParam();
  auto cfg = std::make_shared<model::EventLogPluginConfig>();
  cfg->ShutdownTimeout = c.timeout;
  // The run and the wait group are local, so the cancellation does not touch the fixture's own
  // context.
  entity::RunContext run;
  sync::WaitGroup wait;
  std::stop_source release;
  // Counted before the thread starts. Otherwise the shutdown could find the group empty and reply
  // without waiting.
  wait.Add(1);
  std::jthread task([&] {
    if (c.task_ends_on_cancel) {
      sync::SleepFor(run.Token(), 3'600'000);
    } else {
      sync::SleepFor(release.get_token(), 3'600'000);
    }
    wait.Done();
  });

  protocol::Request r = protocol::NewRequest();
  r.TransactionID = "tx-shutdown";
  auto res = NewShutdown(
                 cfg, TestLog(), [&] { run.CancelRun(); }, wait)
                 .Handle(r);

  EXPECT_TRUE(run.Cancelled());
  ExpectReply(res, "STOP NOW");
  // A count of 1 proves that the reply did not wait for the task.
  EXPECT_EQ(wait.Count(), c.task_ends_on_cancel ? 0 : 1);
  for (const char* rec : {"shutdown exceeded limit", "shutdownTimeout cannot be parsed"}) {
    const bool want = c.logged && std::string_view(rec) == c.logged;
    EXPECT_EQ(log_.Has(rec), want) << rec << "\n" << log_.Text();
  }
  EXPECT_TRUE(log_.Has("tx-shutdown"));
  EXPECT_TRUE(log_.Has("send response after shutdown"));
  // Lets the task end in the rows where cancelling does not. The thread's destructor joins it, and
  // without this the join would last as long as the sleep.
  release.request_stop();
}

INSTANTIATE_TEST_SUITE_P(Listeners, ShutdownTest, ::testing::ValuesIn(kShutdownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CreateResponseBody, SetsBodyStatusAndContentType) {
  protocol::Response r = CreateResponseBody("x", 201);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, std::optional<std::string>("x"));
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(r.Headers.Size(), 1u);
}

}  // namespace
}  // namespace twk::listeners
