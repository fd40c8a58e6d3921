// SIGKILL while the agent edits rules through the plugin's pipe. The rule
// edits rewrite the configuration file; whenever the plugin dies, the file
// must still load, hold every edit the plugin acknowledged, and let the
// plugin start again and answer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/runtime/logger/logger.h"
#include "src/model/config.h"
#include "tests/soak/soak_support.h"

namespace twk::soak {
namespace {

constexpr int kRounds = 10;
constexpr int kMaxEditsPerRound = 200;

std::string RuleJson(const std::string& origin) {
  return "{\"collector\": \"syslog\", \"originID\": \"" + origin +
         "\", \"eventDetails\": {\"facility\": 3, \"severity\": [1, 2], \"fetchTime\": \"1h\"}}";
}

// The plugin answers a reload on its pipe.
void ExpectAnswersReload(const SoakRun& run) {
  RunResult r = RunCommand({AgentBin(), "send", "reload", "--pipe", run.layout.plugin_pipe}, run.tmp.Path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("RELOADED"), std::string::npos) << r.out;
}

TEST(KillDuringRuleEdits, ConfigurationAlwaysLoadsAndKeepsAcknowledgedEdits) {
  SoakRun run;
  std::mt19937 rng(4242);
  // originID -> should be in the file (edits the plugin answered 200 for).
  std::map<std::string, bool> model;
  int64_t acked = 0, reflected = 0, kills_mid_edit = 0, edits_sent = 0;

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
    ExpectAnswersReload(run);
    run.mem.Sample(run.pid);

    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::string in_flight;  // the edit under way when the plugin died
    std::string last_answer;
    std::vector<std::pair<std::string, bool>> acks;  // (origin, added?)
    std::thread editor([&] {
      std::vector<std::string> added;
      for (int i = 0; i < kMaxEditsPerRound && !stop.load(); ++i) {
        // Two adds, then a delete of the older one, and so on.
        const bool del = i % 3 == 2 && !added.empty();
        const std::string origin = del ? added.front() : "edit-" + std::to_string(round) + "-" + std::to_string(i);
        const std::string file = run.tmp / ("rule-" + std::to_string(round) + "-" + std::to_string(i) + ".json");
        WriteFile(file, RuleJson(origin));
        in_flight = origin;
        RunResult r = RunCommand({AgentBin(), "send", del ? "delete-rule" : "add-rule", "--pipe",
                                  run.layout.plugin_pipe, "--rule", file, "--timeout-ms", "200"},
                                 run.tmp.Path(), {}, seconds(30));
        last_answer = std::to_string(r.code) + " " + r.out + r.err;
        if (r.code != 0) break;  // no answer: the plugin is gone
        in_flight.clear();
        acks.emplace_back(origin, !del);
        if (del) {
          added.erase(added.begin());
        } else {
          added.push_back(origin);
        }
        done.fetch_add(1);
      }
    });
    // A random moment: after a random number of edits, plus a random few
    // milliseconds into the next one.
    const int target = 1 + static_cast<int>(rng() % 12);
    EXPECT_TRUE(WaitUntil([&] { return done.load() >= target; }, seconds(60)));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    run.plugin.Kill();
    // The killed plugin leaves its socket file; the next start replaces it,
    // but the readiness wait must not mistake it for the new one.
    ::unlink(run.layout.plugin_pipe.c_str());
    stop.store(true);
    editor.join();
    edits_sent += done.load() + (in_flight.empty() ? 0 : 1);
    kills_mid_edit += !in_flight.empty();

    for (const auto& [origin, add] : acks) model[origin] = add;
    acked += static_cast<int64_t>(acks.size());

    auto cfg = model::ReadConfigFromJSON(run.layout.config, logger::Get());
    ASSERT_TRUE(cfg.ok()) << "round " << round << ": " << cfg.error().Text() << "\n" << ReadFile(run.layout.config);
    std::set<std::string> in_file;
    for (const auto& r : cfg.value().Rules) in_file.insert(r.OriginID);
    ASSERT_TRUE(in_file.count(kOrigin)) << ReadFile(run.layout.config);
    // The edit under way may or may not have been made; every other one
    // the plugin acknowledged is in the file.
    if (!in_flight.empty()) model[in_flight] = in_file.count(in_flight) > 0;
    for (const auto& [origin, present] : model) {
      EXPECT_EQ(in_file.count(origin) > 0, present)
          << "round " << round << ": " << origin << " (in flight: " << in_flight << ", last answer: " << last_answer
          << ")";
    }
    for (const auto& o : in_file) EXPECT_TRUE(o == kOrigin || model.count(o)) << "unknown rule " << o;
    for (const auto& [origin, add] : acks) reflected += (in_file.count(origin) > 0) == model[origin];
  }

  // A last start on the file the kills left, then a clean stop.
  ASSERT_NO_FATAL_FAILURE(run.StartPlugin());
  ExpectAnswersReload(run);
  run.mem.Sample(run.pid);
  ASSERT_NO_FATAL_FAILURE(run.Stop());

  int64_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(run.tmp / "plugin"))
    leftovers += e.path().filename().string().find(".tmp") != std::string::npos;
  Report(TestName(), acked, reflected, acked - reflected, run.mem.hwm_kb,
         "(acknowledged rule edits) kills=" + std::to_string(kRounds) +
             " killed_mid_edit=" + std::to_string(kills_mid_edit) + " edits_sent=" + std::to_string(edits_sent) +
             " temp_files_left=" + std::to_string(leftovers));
}

}  // namespace
}  // namespace twk::soak
