// The configuration's key table drives the environment step, the decode and
// the write-back: every key of it must survive a write and a read, take its
// variable and default, and be named in the operator's guide.
#include "src/model/config_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/model/rules.h"
#include "tests/support/env.h"

namespace twk::model {
namespace {

// One key of the table reached from the configuration record: the keys on
// the way, a list of records standing for its first element.
struct KeyPath {
  std::vector<const ConfigKey*> steps;
  bool in_list = false;  // below a list of records (a rule's keys)

  std::string Dotted() const {
    std::string out;
    for (const ConfigKey* k : steps) out.append(out.empty() ? "" : ".").append(k->json);
    return out;
  }
  const ConfigKey& Leaf() const { return *steps.back(); }
};

void Collect(const KeyRecord& table, KeyPath at, std::vector<KeyPath>& out) {
  for (const ConfigKey& k : table.keys) {
    KeyPath p = at;
    p.steps.push_back(&k);
    out.push_back(p);
    if (k.record) {
      p.in_list = p.in_list || k.type == KeyType::kList;
      Collect(*k.record, p, out);
    }
  }
}

std::vector<KeyPath> AllKeys() {
  std::vector<KeyPath> out;
  Collect(ConfigKeys(), {}, out);
  return out;
}

// The member a path names inside `cfg`, making list elements on the way.
void* Reach(EventLogPluginConfig& cfg, const KeyPath& p) {
  void* at = &cfg;
  for (size_t i = 0; i + 1 < p.steps.size(); ++i) {
    const ConfigKey& k = *p.steps[i];
    void* m = k.In(at);
    if (k.type == KeyType::kList) {
      if (k.list->size(m) == 0) k.list->append(m);
      m = const_cast<void*>(k.list->at(m, 0));
    }
    at = m;
  }
  return p.Leaf().In(at);
}

// Gives a member a value that is neither empty nor a default.
void SetSample(const ConfigKey& k, void* m) {
  switch (k.type) {
    case KeyType::kText:
      *static_cast<std::string*>(m) = "v-" + std::string(k.json) + " <&>";
      break;
    case KeyType::kInt32:
      *static_cast<int32_t*>(m) = -7;
      break;
    case KeyType::kInt64:
      *static_cast<int64_t*>(m) = int64_t{1} << 40;
      break;
    case KeyType::kBool:
      *static_cast<bool*>(m) = true;
      break;
    case KeyType::kLevel:
      *static_cast<std::optional<logger::LogLevel>*>(m) = logger::TRACE;
      break;
    case KeyType::kRegexp: {
      auto re = Regexp::Compile(R"(fail(ed)?\s\"x\")");
      ASSERT_TRUE(re) << re.error().Text();
      *static_cast<std::optional<Regexp>*>(m) = *re;
      break;
    }
    case KeyType::kRecord:
      break;  // its keys have their own cases
    case KeyType::kList:
      for (int i = 0; i < 2; ++i) {
        void* e = k.list->append(m);
        if (k.list->element == KeyType::kText) *static_cast<std::string*>(e) = "id-" + std::to_string(i);
        if (k.list->element == KeyType::kInt32) *static_cast<int32_t*>(e) = 3 + i;
      }
      break;
  }
}

TEST(ConfigTable, EveryKeySurvivesWriteAndRead) {
  const std::vector<KeyPath> keys = AllKeys();
  ASSERT_GT(keys.size(), 30u);
  for (const KeyPath& p : keys) {
    SCOPED_TRACE(p.Dotted());
    EventLogPluginConfig cfg;
    SetSample(p.Leaf(), Reach(cfg, p));
    const std::string text = EncodeConfigFile(cfg);
    EXPECT_NE(text.find("\"" + std::string(p.Leaf().json) + "\": "), std::string::npos) << text;
    auto back = DecodeConfigJSON(text);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
    EXPECT_EQ(EncodeConfigFile(*back), text);
  }
}

TEST(ConfigTable, WholeRecordSurvivesWriteAndReadWithNoUnknownKey) {
  EventLogPluginConfig cfg;
  for (const KeyPath& p : AllKeys()) {
    if (p.Leaf().type == KeyType::kList && p.Leaf().record) continue;  // reached through its keys
    SetSample(p.Leaf(), Reach(cfg, p));
  }
  ASSERT_EQ(cfg.Rules.size(), 1u);
  ASSERT_EQ(cfg.Rules[0].Filters.size(), 1u);
  const std::string text = EncodeConfigFile(cfg);
  EventLogPluginConfig back;
  DecodeReport report;
  ASSERT_FALSE(DecodeJSON(text, ConfigKeys(), &back, &report));
  EXPECT_TRUE(report.unknown_keys.empty()) << report.unknown_keys.front().path;
  EXPECT_EQ(EncodeConfigFile(back), text);
  EXPECT_TRUE(findFull(back.Rules[0], cfg.Rules[0]));
  EXPECT_EQ(back.Rules[0].Filters[0].NegativeMatch->Pattern, cfg.Rules[0].Filters[0].NegativeMatch->Pattern);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.UnsetPrefix("TWK_"); }
  testing::ScopedEnv env_;
};

// Each variable reaches its member, and an unset one leaves the table's
// default (or nothing) there.
TEST_F(EnvironmentTest, EveryVariableReachesItsMember) {
  int variables = 0;
  for (const KeyPath& p : AllKeys()) {
    const ConfigKey& k = p.Leaf();
    if (k.env.empty()) continue;
    ++variables;
    SCOPED_TRACE(std::string(k.env));
    EXPECT_FALSE(p.in_list) << "a rule's key cannot come from the environment";
    const std::string name(k.env);
    EXPECT_EQ(name.rfind("TWK_", 0), 0u);

    EventLogPluginConfig unset;
    ASSERT_FALSE(ApplyEnvironment(unset));
    const void* m = Reach(unset, p);
    const char* text = nullptr;
    std::string want_text;
    switch (k.type) {
      case KeyType::kText:
        EXPECT_EQ(*static_cast<const std::string*>(m), k.env_default ? k.env_default : "");
        text = "from the environment";
        want_text = text;
        break;
      case KeyType::kInt32:
        EXPECT_EQ(*static_cast<const int32_t*>(m), 0);
        text = "0x10";
        break;
      case KeyType::kInt64:
        EXPECT_EQ(*static_cast<const int64_t*>(m), 0);
        text = "-0b11";
        break;
      case KeyType::kBool:
        EXPECT_FALSE(*static_cast<const bool*>(m));
        text = "T";
        break;
      default:
        FAIL() << "no environment form for this type";
    }

    testing::ScopedEnv one;
    one.Set(name, text);
    EventLogPluginConfig set;
    ASSERT_FALSE(ApplyEnvironment(set));
    m = Reach(set, p);
    switch (k.type) {
      case KeyType::kText:
        EXPECT_EQ(*static_cast<const std::string*>(m), want_text);
        break;
      case KeyType::kInt32:
        EXPECT_EQ(*static_cast<const int32_t*>(m), 16);
        break;
      case KeyType::kInt64:
        EXPECT_EQ(*static_cast<const int64_t*>(m), -3);
        break;
      case KeyType::kBool:
        EXPECT_TRUE(*static_cast<const bool*>(m));
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(variables, 20);
}

// Tools that check a file get the indexed path and the offset of a value of
// the wrong type, and the keys no table knows.
TEST(ConfigTable, DecodeReportsPathsWithIndexesAndOffsets) {
  const std::string text =
      R"({"rules": [{}, {}, {"sevrity": [1], "eventDetails": {"severity": [2, "3"]}}], "maxtime": 1, "x": {}})";
  EventLogPluginConfig cfg;
  DecodeReport report;
  Error e = DecodeJSON(text, ConfigKeys(), &cfg, &report);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into field rules.eventDetails.severity of type int32");
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->path, "rules[2].eventDetails.severity[1]");
  EXPECT_EQ(report.error->offset, text.find("\"3\""));
  ASSERT_EQ(report.unknown_keys.size(), 1u);
  EXPECT_EQ(report.unknown_keys[0].path, "rules[2].sevrity");
  EXPECT_EQ(report.unknown_keys[0].offset, text.find("[1]"));

  report = {};
  ASSERT_FALSE(DecodeJSON(R"({"maxtime": 1, "x": {}, "pluginPath": {"shutdwn": "/s"}})", ConfigKeys(), &cfg, &report));
  ASSERT_EQ(report.unknown_keys.size(), 2u);
  EXPECT_EQ(report.unknown_keys[0].path, "x");
  EXPECT_EQ(report.unknown_keys[1].path, "pluginPath.shutdwn");
  EXPECT_EQ(cfg.MaxTime, 1);
}

// The operator's guide names every key (its dotted path outside the rule
// list, its own name inside it) and every variable.
TEST(ConfigTable, GuideNamesEveryKeyAndVariable) {
  const char* src = std::getenv("TWK_SOURCE_DIR");
  const std::filesystem::path guide = std::filesystem::path(src ? src : ".") / "docs" / "guide.md";
  std::ifstream in(guide);
  ASSERT_TRUE(in) << guide;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  for (const KeyPath& p : AllKeys()) {
    const std::string name = p.in_list ? std::string(p.Leaf().json) : p.Dotted();
    if (p.Leaf().type == KeyType::kRecord && !p.in_list) continue;  // its keys are named with its path
    EXPECT_NE(text.find("`" + name + "`"), std::string::npos) << "docs/guide.md does not name `" << name << "`";
    if (!p.Leaf().env.empty()) {
      EXPECT_NE(text.find("`" + std::string(p.Leaf().env) + "`"), std::string::npos)
          << "docs/guide.md does not name `" << p.Leaf().env << "`";
    }
  }
}

}  // namespace
}  // namespace twk::model
