/*
 * Builds, at compile time, the one array that both counter answers walk. Json and Metric start a
 * row, builder steps refine it, and Row finishes it with the field's name, accessor and form, then
 * checks it. A row that breaks a rule stops the build, so code that reads the table can cast a
 * field by its form without a check of its own.
 */
#include "src/model/counter_table.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "src/model/counters.h"

namespace twk::model {

namespace {

// The first step of a row: its key in the stats answer, or none.
constexpr CounterRow Json(std::string_view key) {
  CounterRow r;
  r.json = key;
  return r;
}
constexpr CounterRow Metric() { return CounterRow{}; }

template <class T>
constexpr CounterForm NaturalForm() {
  // The final assertion depends on T, so it fires only for a field type that no branch lists.
  if constexpr (std::is_same_v<T, uint64_t>)
    return CounterForm::kCount;
  else if constexpr (std::is_same_v<T, double>)
    return CounterForm::kSeconds;
  else if constexpr (std::is_same_v<T, bool>)
    return CounterForm::kFlag;
  else if constexpr (std::is_same_v<T, std::string>)
    return CounterForm::kText;
  else if constexpr (std::is_same_v<T, utils::Time>)
    return CounterForm::kTime;
  else if constexpr (std::is_same_v<T, OriginCounts>)
    return CounterForm::kPerOrigin;
  else
    static_assert(!sizeof(T), "a counter field of a type the answers cannot write");
}

// Whether `form` reads a field of type T: the table's rows are checked as
// it is compiled.
template <class T>
constexpr bool Fits(CounterForm form) {
  switch (form) {
    case CounterForm::kFlagAsNumber:
      return std::is_same_v<T, bool>;
    case CounterForm::kTimeOrNone:
      return std::is_same_v<T, utils::Time>;
    case CounterForm::kTotal:
      return std::is_same_v<T, OriginCounts>;
    default:
      return form == NaturalForm<T>();
  }
}

template <auto M>
struct FieldOf;
// Deduces the field's type from the member pointer. At then drops that type, and the row's form is
// what later tells a reader how to cast.
template <class T, T CountersSnapshot::*M>
struct FieldOf<M> {
  using Type = T;
  static const void* At(const CountersSnapshot& s) { return &(s.*M); }
};

template <auto M>
constexpr CounterRow Row(std::string_view field, CounterRow r) {
  using T = typename FieldOf<M>::Type;
  r.field = field;
  r.at = &FieldOf<M>::At;
  if (!r.form_chosen) r.form = NaturalForm<T>();
  // A throw cannot be part of a constant expression, so in kRows these checks are compile errors,
  // not run-time exceptions.
  if (!Fits<T>(r.form)) throw std::logic_error("a counter row's form does not fit its field");
  if (r.part == MetricPart::kPerKey && r.form != CounterForm::kPerOrigin)
    throw std::logic_error("only a map has a sample per key");
  if (r.metric.empty() && r.json.empty()) throw std::logic_error("a counter row that neither answer shows");
  return r;
}

// The trailing comma belongs to the macro: each table entry expands to one array element.
#define TWK_ROW(Field, row) Row<&CountersSnapshot::Field>(#Field, row),
constexpr CounterRow kRows[] = {
#define TWK_READING(Class, Live, Field, row) TWK_ROW(Field, row)
#define TWK_DELIVERY(Class, Live, Field, row) TWK_ROW(Field, row)
#define TWK_CONTROL(Class, Live, Field, row) TWK_ROW(Field, row)
#define TWK_VALUE(Type, Field, row) TWK_ROW(Field, row)
#define TWK_AGAIN(Field, row) TWK_ROW(Field, row)
#include "src/model/counter_table.def"
};
#undef TWK_ROW

}  // namespace

std::span<const CounterRow> CounterRows() { return kRows; }

}  // namespace twk::model
