// libFuzzer target for the add/delete-rule task input: base64, then the
// rule's JSON form. Besides "no crash", every rule that decodes must be the
// same rule as itself and must survive the configuration file: written in
// the file's layout and read back, it is the same rule again (an empty
// expression included). The rule, and copies of it at every facility and
// with its filters' fields swapped, then match lines made from the input's
// own texts (and texts holding its expressions, so that the literals the
// indexed walk looks for are both found and missed) through the indexed
// walk and through the walk over every rule: both must queue the line for
// the same rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "lib/utils/utils.h"
#include "src/model/config.h"
#include "src/model/rules.h"
#include "src/services/matcher.h"
#include "tests/support/run_parts.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The origin id `line` is queued for, or the empty text.
std::string QueuedFor(const twk::entity::Run& run, const std::string& line, bool indexing) {
  twk::services::SetRuleIndexing(indexing);
  const twk::utils::Time start{0, 0, 0};
  twk::services::tailing(run, line, start);
  auto m = run.Channels.EventCh.TryPop();
  return m ? m->OriginID : std::string();
}

void MatchBothWays(const twk::model::Rule& rule, std::string_view input) {
  twk::model::EventLogPluginConfig cfg;
  for (int32_t facility = 0; facility < 24; ++facility) {
    for (int variant = 0; variant < 3; ++variant) {
      twk::model::Rule r = rule;
      r.Collector = "syslog";
      r.OriginID = std::to_string(facility) + "-" + std::to_string(variant);
      if (variant != 0) r.EventDetails.Facility = facility;
      if (variant == 2) {
        for (auto& f : r.Filters) f.Field = f.Field == "source" ? "description" : "source";
      }
      cfg.Rules.push_back(std::move(r));
    }
  }
  static twk::entity::RunContext ctx("fuzz");
  twk::model::ConfigStore store;
  store.Store(std::move(cfg));
  twk::testing::RunParts parts;
  const twk::entity::Run run{
      .Ctx = ctx, .Log = twk::logger::Get(), .Config = store, .Stats = parts.Stats, .Channels = parts.Channels()};
  // Texts from the input: its rule's own source, and the input cut to a line.
  std::string text(input.substr(0, 200));
  for (char& ch : text)
    if (ch == '\n' || ch == '\r' || ch == ' ') ch = '_';
  const std::string& source = rule.EventDetails.Source.empty() ? text : rule.EventDetails.Source;
  // Messages that hold each expression's own text, so that the literals
  // the indexed walk looks for are found as well as missed.
  std::vector<std::string> messages = {text, source, std::string()};
  for (const auto& f : rule.Filters) {
    for (const auto* re : {&f.PositiveMatch, &f.NegativeMatch}) {
      if (*re) messages.push_back("x " + (*re)->Pattern.substr(0, 200) + " y");
    }
  }
  for (int pri : {rule.EventDetails.Facility * 8 + 5, 13, 0}) {
    if (pri < 0 || pri > 999) continue;
    for (const std::string& msg : messages) {
      const std::string line =
          "<" + std::to_string(pri) + ">1 2026-04-10T06:00:00Z h " +
          (source.empty() || source.size() > 48 || source.find(' ') != std::string::npos ? "app" : source) + " - - - " +
          msg;
      Check(QueuedFor(run, line, true) == QueuedFor(run, line, false));
    }
  }
  twk::services::SetRuleIndexing(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = twk::utils::Base64Decode(input);
  if (!decoded) return 0;
  auto rule = twk::model::DecodeRuleJSON(*decoded);
  if (!rule) return 0;
  Check(twk::model::findFull(*rule, *rule));

  twk::model::EventLogPluginConfig cfg;
  cfg.Rules.push_back(*rule);
  const std::string text = twk::model::EncodeConfigFile(cfg);
  auto back = twk::model::DecodeConfigJSON(text);
  Check(back.ok());
  Check(back->Rules.size() == 1);
  Check(twk::model::findFull(back->Rules[0], *rule));
  Check(back->Rules[0].EventDetails.Channel == rule->EventDetails.Channel);
  Check(back->Rules[0].EventDetails.CaptureXMLView == rule->EventDetails.CaptureXMLView);
  MatchBothWays(*rule, input);
  return 0;
}
