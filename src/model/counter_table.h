// The table the two counter answers are written from: one row for each value
// of GET /eventlog/stats and each sample (or label) of GET /eventlog/metrics,
// in the answers' order. The rows are declared in counter_table.def, which
// also makes the live counters and the snapshot's fields, so the members, the
// reading, both answers and the docs checks cannot disagree on a counter.
//
// A family of the metrics answer is the run of rows with the same metric
// name; its HELP and TYPE are those of its first row. A row adds to its family
// either a sample (its value, with at most one fixed label) or a label of the
// family's one sample (whose value is that of the family's sample row, or 1
// when it has none: an "info" metric).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace twk::model {

struct CountersSnapshot;

enum class MetricType : uint8_t {
  kNone,  // not in the metrics answer
  kCounter,
  kGauge,
};

// How a row's value is written, by the C++ type of its field.
enum class CounterForm : uint8_t {
  kCount,         // uint64_t: a number (as a label: empty when 0, which means none)
  kSeconds,       // double: a number with three decimals
  kFlag,          // bool: true or false in the JSON, 1 or 0 in the metrics
  kFlagAsNumber,  // bool: 1 or 0 in both
  kText,          // std::string: a JSON string, or a label value
  kTime,          // utils::Time: RFC 3339 in the JSON, seconds since the epoch with milliseconds in the metrics
  kTimeOrNone,    // utils::Time whose zero means none yet: "" in the JSON, 0 in the metrics
  kPerOrigin,     // OriginCounts: a JSON object, one sample per origin
  kTotal,         // OriginCounts summed: a number in the JSON
};

// What a row adds to its metric family.
enum class MetricPart : uint8_t {
  kSample,  // a sample of its value; `label` and `label_value` give its one fixed label, if any
  kLabel,   // the label `label` of the family's one sample, with the row's value
  kPerKey,  // a sample for each key of its map, labelled `label` with the key
};

struct CounterRow {
  std::string_view field;                                // the member of CountersSnapshot
  const void* (*at)(const CountersSnapshot&) = nullptr;  // that member, of the form's type
  CounterForm form = CounterForm::kCount;                // set from the member's type unless a step chose it
  bool form_chosen = false;
  std::string_view json;    // the key in the stats answer; empty: not in it
  std::string_view metric;  // the family in the metrics answer; empty: not in it
  MetricType type = MetricType::kNone;
  std::string_view help;  // the family's HELP text, on its first row only
  MetricPart part = MetricPart::kSample;
  std::string_view label;
  std::string_view label_value;

  // Builder steps, so that a row reads as one expression.
  constexpr CounterRow Counter(std::string_view name, std::string_view family_help = {}) const {
    return InFamily(name, MetricType::kCounter, family_help);
  }
  constexpr CounterRow Gauge(std::string_view name, std::string_view family_help = {}) const {
    return InFamily(name, MetricType::kGauge, family_help);
  }
  constexpr CounterRow With(std::string_view name, std::string_view value) const {
    CounterRow r = *this;
    r.label = name;
    r.label_value = value;
    return r;
  }
  constexpr CounterRow AsLabel(std::string_view name) const {
    CounterRow r = *this;
    r.part = MetricPart::kLabel;
    r.label = name;
    return r;
  }
  constexpr CounterRow PerKey(std::string_view name) const {
    CounterRow r = *this;
    r.part = MetricPart::kPerKey;
    r.label = name;
    return r;
  }
  constexpr CounterRow AsNumber() const { return Form(CounterForm::kFlagAsNumber); }
  constexpr CounterRow NoneWhenZero() const { return Form(CounterForm::kTimeOrNone); }
  constexpr CounterRow Total() const { return Form(CounterForm::kTotal); }

 private:
  constexpr CounterRow InFamily(std::string_view name, MetricType t, std::string_view family_help) const {
    CounterRow r = *this;
    r.metric = name;
    r.type = t;
    r.help = family_help;
    return r;
  }
  constexpr CounterRow Form(CounterForm f) const {
    CounterRow r = *this;
    r.form = f;
    r.form_chosen = true;
    return r;
  }
};

// Every row, in the answers' order.
std::span<const CounterRow> CounterRows();

}  // namespace twk::model
