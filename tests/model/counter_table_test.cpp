// The table that declares every counter: its own rules (families whole and
// named as Prometheus wants, keys unique), and the operator's guide and the
// man page held to it. What the two answers make of the table is pinned in
// counters_test.cpp.
#include "src/model/counter_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "src/model/counters.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

std::set<std::string> JSONKeys() {
  std::set<std::string> keys;
  for (const CounterRow& r : CounterRows()) {
    if (!r.json.empty()) keys.emplace(r.json);
  }
  return keys;
}

// Each family with the names of the labels its rows give it.
std::map<std::string, std::set<std::string>> Families() {
  std::map<std::string, std::set<std::string>> families;
  for (const CounterRow& r : CounterRows()) {
    if (r.metric.empty()) continue;
    auto& labels = families[std::string(r.metric)];
    if (!r.label.empty()) labels.emplace(r.label);
  }
  return families;
}

std::string SourceFile(const char* relative) {
  const char* src = std::getenv("TWK_SOURCE_DIR");
  return testing::ReadFile(std::filesystem::path(src ? src : ".") / relative);
}

TEST(CounterTable, FamiliesAreWholeAndNamedAsPrometheusWants) {
  const std::regex metric_name("[a-z_][a-z0-9_]*");
  const std::regex label_name("[a-z_][a-z0-9_]*");
  const std::span<const CounterRow> rows = CounterRows();
  std::set<std::string_view> done;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].metric == rows[i].metric) ++end;
    const std::span<const CounterRow> family = rows.subspan(i, end - i);
    i = end;
    const CounterRow& head = family.front();
    if (head.metric.empty()) {
      for (const CounterRow& r : family) EXPECT_EQ(r.type, MetricType::kNone) << r.field;
      continue;
    }
    SCOPED_TRACE(std::string(head.metric));
    EXPECT_TRUE(done.insert(head.metric).second) << "the family's rows are not next to each other";
    EXPECT_TRUE(std::regex_match(std::string(head.metric), metric_name));
    EXPECT_NE(head.type, MetricType::kNone);
    EXPECT_FALSE(head.help.empty()) << "the family's first row has no HELP text";
    EXPECT_EQ(head.help.find('\n'), std::string_view::npos);
    // Counters, and only counters, end in _total.
    EXPECT_EQ(head.metric.ends_with("_total"), head.type == MetricType::kCounter);

    std::size_t samples = 0, labels = 0, per_key = 0;
    std::set<std::string> fixed;
    for (const CounterRow& r : family) {
      EXPECT_EQ(r.type, head.type) << r.field;
      if (&r != &head) {
        EXPECT_TRUE(r.help.empty()) << r.field << ": HELP belongs on the family's first row";
      }
      if (!r.label.empty()) {
        EXPECT_TRUE(std::regex_match(std::string(r.label), label_name)) << r.label;
      }
      switch (r.part) {
        case MetricPart::kSample:
          ++samples;
          EXPECT_NE(r.form, CounterForm::kText) << r.field << ": a text is a label, not a sample";
          EXPECT_TRUE(fixed.insert(std::string(r.label) + "=" + std::string(r.label_value)).second)
              << r.field << ": two samples with the same labels";
          break;
        case MetricPart::kLabel:
          ++labels;
          break;
        case MetricPart::kPerKey:
          ++per_key;
          break;
      }
    }
    // Labels that rows give belong to the family's one sample.
    if (labels > 0) {
      EXPECT_LE(samples, 1u);
      EXPECT_EQ(per_key, 0u);
      for (const CounterRow& r : family) {
        if (r.part == MetricPart::kSample) {
          EXPECT_TRUE(r.label.empty()) << r.field;
        }
      }
    }
    if (per_key > 0) {
      EXPECT_EQ(family.size(), 1u);
    }
  }

  std::set<std::string_view> keys;
  const std::regex lower_camel("[a-z][A-Za-z0-9]*");
  for (const CounterRow& r : rows) {
    SCOPED_TRACE(std::string(r.field));
    EXPECT_FALSE(r.field.empty());
    EXPECT_NE(r.at, nullptr);
    if (r.json.empty()) continue;
    EXPECT_TRUE(keys.insert(r.json).second) << "the key " << r.json << " twice";
    EXPECT_TRUE(std::regex_match(std::string(r.json), lower_camel)) << r.json;
  }
}

// The guide's counter table: one line per group of keys, the JSON keys in
// its first column and the samples in its second, each in backquotes.
struct GuideLine {
  std::vector<std::string> keys;
  std::vector<std::string> samples;  // as written: a family, with its labels in braces
};

std::vector<GuideLine> GuideCounterTable(const std::string& guide) {
  std::vector<GuideLine> lines;
  const std::size_t start = guide.find("\n| JSON key | Prometheus sample |");
  if (start == std::string::npos) return lines;
  std::istringstream in(guide.substr(start + 1));
  std::string line;
  std::getline(in, line);  // the heading
  std::getline(in, line);  // |---|
  const std::regex quoted("`([^`]*)`");
  while (std::getline(in, line) && line.rfind("|", 0) == 0) {
    // The cells, split at each | that is not written \|.
    std::vector<std::string> cells(1);
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|' && line[i - 1] != '\\') {
        cells.emplace_back();
      } else {
        cells.back().push_back(line[i]);
      }
    }
    if (cells.size() < 2) continue;
    GuideLine g;
    for (std::sregex_iterator m(cells[0].begin(), cells[0].end(), quoted), e; m != e; ++m) g.keys.push_back((*m)[1]);
    for (std::sregex_iterator m(cells[1].begin(), cells[1].end(), quoted), e; m != e; ++m) g.samples.push_back((*m)[1]);
    lines.push_back(std::move(g));
  }
  return lines;
}

std::string FamilyOf(const std::string& sample) { return sample.substr(0, sample.find('{')); }

// The guide names every key and every family, with each label a family's
// rows give it, and nothing the answers do not have; a key and the family of
// its own row are on one line.
TEST(CounterTable, GuideTableNamesEveryKeyFamilyAndLabel) {
  const std::string guide = SourceFile("docs/guide.md");
  ASSERT_FALSE(guide.empty()) << "docs/guide.md";
  const std::vector<GuideLine> lines = GuideCounterTable(guide);
  ASSERT_FALSE(lines.empty()) << "docs/guide.md has no counter table";

  const std::set<std::string> keys = JSONKeys();
  const auto families = Families();
  std::set<std::string> guide_keys, guide_families;
  std::map<std::string, std::set<std::string>> guide_labels;  // family -> label names written in its braces
  std::map<std::string, const GuideLine*> line_of_key;
  for (const GuideLine& g : lines) {
    for (const std::string& k : g.keys) {
      guide_keys.insert(k);
      line_of_key[k] = &g;
      EXPECT_TRUE(keys.count(k)) << "docs/guide.md names `" << k << "`, which the stats answer does not have";
    }
    for (const std::string& sample : g.samples) {
      const std::string family = FamilyOf(sample);
      guide_families.insert(family);
      EXPECT_TRUE(families.count(family))
          << "docs/guide.md names `" << family << "`, which the metrics answer does not have";
      if (const std::size_t brace = sample.find('{'); brace != std::string::npos) {
        static const std::regex label("[{,]([a-z_]+)");
        const std::string inside = sample.substr(brace);
        for (std::sregex_iterator it(inside.begin(), inside.end(), label), e; it != e; ++it)
          guide_labels[family].insert((*it)[1]);
      }
    }
  }
  for (const std::string& k : keys) EXPECT_TRUE(guide_keys.count(k)) << "docs/guide.md does not name `" << k << "`";
  for (const auto& [family, labels] : families) {
    EXPECT_TRUE(guide_families.count(family)) << "docs/guide.md does not name `" << family << "`";
    for (const std::string& label : labels) {
      EXPECT_TRUE(guide_labels[family].count(label))
          << "docs/guide.md does not name the label " << label << " of `" << family << "`";
    }
  }
  for (const CounterRow& r : CounterRows()) {
    if (r.json.empty() || r.metric.empty()) continue;
    const auto it = line_of_key.find(std::string(r.json));
    if (it == line_of_key.end()) continue;  // said above
    bool named = false;
    for (const std::string& sample : it->second->samples) named = named || FamilyOf(sample) == r.metric;
    EXPECT_TRUE(named) << "docs/guide.md: the line of `" << r.json << "` does not name `" << r.metric << "`";
  }
}

// The man page's entry for the stats request names every key (as .Ic), and
// only those.
TEST(CounterTable, ManPageNamesEveryKey) {
  const std::string page = SourceFile("docs/man/tarnwick.8");
  ASSERT_FALSE(page.empty()) << "docs/man/tarnwick.8";
  const std::size_t start = page.find("\n.It Pa /eventlog/stats\n");
  ASSERT_NE(start, std::string::npos) << "docs/man/tarnwick.8 has no entry for /eventlog/stats";
  const std::size_t end = page.find("\n.It ", start + 1);
  const std::string entry = page.substr(start, end == std::string::npos ? std::string::npos : end - start);

  std::set<std::string> named;
  const std::regex ic("\n\\.Ic ([A-Za-z0-9]+)");
  for (std::sregex_iterator m(entry.begin(), entry.end(), ic), e; m != e; ++m) named.insert((*m)[1]);
  const std::set<std::string> keys = JSONKeys();
  for (const std::string& k : keys) EXPECT_TRUE(named.count(k)) << "docs/man/tarnwick.8 does not name " << k;
  for (const std::string& n : named) {
    EXPECT_TRUE(keys.count(n)) << "docs/man/tarnwick.8 names " << n << ", which the stats answer does not have";
  }
}

}  // namespace
}  // namespace twk::model
