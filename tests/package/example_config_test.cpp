// The example configuration the package installs must be one the plugin
// loads as meant: a misspelt key would be ignored without a word, so every
// key of the example has to come back when the loaded record is written out.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "src/model/config.h"
#include "src/model/rules.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

std::string ExampleText() {
  // Without TWK_SOURCE_DIR the path is relative to the working directory, so the test then has to
  // be started from the top of the source tree.
  const char* src = std::getenv("TWK_SOURCE_DIR");
  return testing::ReadFile(std::string(src ? src : ".") + "/packaging/tarnwick_cfg.json");
}

// Every key path of a document ("rules[].eventDetails.facility"), lower-cased
// because the loader matches keys without regard to letter case.
void KeyPaths(simdjson::dom::element e, const std::string& prefix, std::set<std::string>& out) {
  simdjson::dom::object object;
  simdjson::dom::array array;
  // Objects add a path for each key and go deeper; arrays add only "[]" to the prefix, so all
  // items share their paths. {"Rules":[{"OriginID":"x"}]} gives "rules" and "rules[].originid".
  // Scalars match neither branch and end the recursion.
  if (e.get(object) == simdjson::SUCCESS) {
    for (auto field : object) {
      std::string key(field.key);
      // The cast to unsigned char is required because tolower() is undefined for negative values
      // other than EOF.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      out.insert(path);
      KeyPaths(field.value, path, out);
    }
  } else if (e.get(array) == simdjson::SUCCESS) {
    for (auto item : array) KeyPaths(item, prefix + "[]", out);
  }
}

std::set<std::string> KeyPathsOf(const std::string& text) {
  // The parser owns the parsed document and root only points into it, so the parser must live
  // until the walk is over.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << text;
  std::set<std::string> out;
  KeyPaths(root, "", out);
  return out;
}

TEST(ExampleConfigTest, LoadsWithEveryRuleCompiled) {
  const std::string text = ExampleText();
  ASSERT_FALSE(text.empty()) << "packaging/tarnwick_cfg.json not found";
  auto cfg = DecodeConfigJSON(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();

  EXPECT_EQ(cfg->PluginPath.Shutdown, "/eventlog/shutdown");
  EXPECT_EQ(cfg->PluginPath.Reload, "/eventlog/config/refresh");
  EXPECT_EQ(cfg->PluginPath.AddRule, "/eventlog/add_rule");
  EXPECT_EQ(cfg->PluginPath.DeleteRule, "/eventlog/delete_rule");
  EXPECT_EQ(cfg->AgentPath.Data, "/eventlog/data");
  EXPECT_EQ(cfg->RSyslogFilePath.front(), '/');
  ASSERT_TRUE(cfg->LogLevel.has_value());
  EXPECT_EQ(*cfg->LogLevel, logger::INFO);
  EXPECT_EQ(cfg->ShutdownTimeout, "30s");
  EXPECT_TRUE(cfg->EnableSecDescOnNamedPipe);

  ASSERT_EQ(cfg->Rules.size(), 3u);
  // Every pattern is checked, because one that does not compile is visible only through its ok()
  // flag.
  for (const Rule& r : cfg->Rules) {
    EXPECT_EQ(r.Collector, "syslog") << r.OriginID;
    EXPECT_FALSE(r.OriginID.empty());
    EXPECT_FALSE(r.EventDetails.Severity.empty()) << r.OriginID << " would select nothing";
    for (const Filter& f : r.Filters) {
      if (f.PositiveMatch) {
        EXPECT_TRUE(f.PositiveMatch->Compiled->ok()) << f.PositiveMatch->Pattern;
      }
      if (f.NegativeMatch) {
        EXPECT_TRUE(f.NegativeMatch->Compiled->ok()) << f.NegativeMatch->Pattern;
      }
    }
  }
  // The sizes and optionals are asserted before they are used, so a changed example ends the test
  // with a message instead of an invalid access.
  ASSERT_EQ(cfg->Rules[0].Filters.size(), 1u);
  ASSERT_TRUE(cfg->Rules[0].Filters[0].PositiveMatch.has_value());
  EXPECT_TRUE(re2::RE2::PartialMatch("Failed password for alice from 192.0.2.1 port 22 ssh2",
                                     *cfg->Rules[0].Filters[0].PositiveMatch->Compiled));
}

TEST(ExampleConfigTest, EveryKeyIsOneTheRecordKnows) {
  const std::string text = ExampleText();
  auto cfg = DecodeConfigJSON(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Keys the loader does not know are lost in decoding and so are missing here. The comparison
  // runs one way: the record may write keys that the example leaves out.
  const std::set<std::string> written = KeyPathsOf(EncodeConfigFile(*cfg));
  for (const std::string& key : KeyPathsOf(text)) {
    EXPECT_TRUE(written.count(key)) << key << " is not a key of the configuration record";
  }
}

}  // namespace
}  // namespace twk::model
