// The configuration's keys, declared once. Each record type of the
// configuration (the record itself, its control and agent paths, a rule, its
// event details, a filter) has one table of keys: JSON key, member, type,
// environment variable and default, and whether the key is left out of the
// file when empty. The environment step, the JSON decode and the write-back
// all walk these tables, so a key added here is read, defaulted and written
// back everywhere at once (docs/guide.md must name it too; a test checks).
//
// The tables are enumerable (records nest through `record`), so a tool can
// list every key path, suggest a known key for an unknown one, or name the
// path of a value of the wrong type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "src/model/config.h"

namespace twk::model {

enum class KeyType {
  kText,    // std::string
  kInt32,   // int32_t
  kInt64,   // int64_t
  kBool,    // bool
  kLevel,   // std::optional<logger::LogLevel>: the level word, or null
  kRegexp,  // std::optional<Regexp>: read from the raw token, see Regexp
  kRecord,  // a nested record, described by `record`
  kList,    // a std::vector of one of the above, described by `list`
};

struct KeyRecord;

// How the elements of a list member are reached without knowing their type.
struct KeyList {
  KeyType element;
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
  void* (*append)(void* list);  // a new default element at the end
  void (*clear)(void* list);
};

struct ConfigKey {
  std::string_view json;    // the key in the file (matched without regard to case)
  std::string_view member;  // the record's member
  KeyType type = KeyType::kText;
  void* (*at)(void* record) = nullptr;  // the member inside a record of the table's type
  std::string_view env;                 // "TWK_...", or empty: nothing from the environment
  const char* env_default = nullptr;    // stored when the variable is not set
  const char* blank_default = nullptr;  // a text still blank after loading becomes this
  bool omit_empty = false;              // left out of the file when 0, false, "", [] or absent
  const KeyRecord* record = nullptr;    // kRecord, and kList of records: the nested table
  const KeyList* list = nullptr;        // kList

  const void* In(const void* record_value) const { return at(const_cast<void*>(record_value)); }
  void* In(void* record_value) const { return at(record_value); }

  // Builder steps, so a table row reads as one line.
  constexpr ConfigKey Env(std::string_view var, const char* def = nullptr) const {
    ConfigKey k = *this;
    k.env = var;
    k.env_default = def;
    return k;
  }
  constexpr ConfigKey OmitEmpty() const {
    ConfigKey k = *this;
    k.omit_empty = true;
    return k;
  }
  constexpr ConfigKey WhenBlank(const char* text) const {
    ConfigKey k = *this;
    k.blank_default = text;
    return k;
  }
  constexpr ConfigKey Of(const KeyRecord& nested) const {
    ConfigKey k = *this;
    k.record = &nested;
    return k;
  }
};

struct KeyRecord {
  std::string_view name;  // the record's type name, as type errors show it ("Rule")
  std::span<const ConfigKey> keys;

  // The key `json_key` names, compared without regard to letter case.
  const ConfigKey* Find(std::string_view json_key) const;
};

// The tables: the configuration record (which reaches every other one) and
// a rule on its own (the add-rule and delete-rule commands' input).
const KeyRecord& ConfigKeys();
const KeyRecord& RuleKeys();

// The environment step over `cfg`: for each key with a variable, in record
// order (nested records in their place), the variable's value or else the
// default is converted and stored. The first value that does not convert
// ends the step: "TWK_NAME: <conversion error>".
Error ApplyEnvironment(EventLogPluginConfig& cfg);
// Every variable of the table whose value does not convert, in record
// order, each as ApplyEnvironment words it; stores nothing anywhere.
std::vector<Error> EnvironmentErrors();
// Texts that are blank after loading and have a blank default get it.
void ApplyBlankDefaults(EventLogPluginConfig& cfg);

// The JSON value of a record of the table's type, keys in table order.
json::Value RecordToJSON(const KeyRecord& table, const void* record);

// What a decode saw besides the record, for tools that check a file.
// Offsets count bytes from the start of the text given to the decode (after
// the decode's own repair of bytes that are not UTF-8, see DecodeJSON).
// Paths name known keys as the table spells them and unknown keys as the
// file does.
struct DecodeReport {
  struct Place {
    std::string path;  // with list indexes: rules[2].eventDetails.severity[0]
    std::size_t offset = 0;
  };
  struct UnknownKey : Place {
    std::string key;                   // as written in the file
    std::size_t key_offset = 0;        // of the key's opening quote (`offset` is the value's)
    const KeyRecord* table = nullptr;  // the record it was looked up in
  };
  struct Problem : Place {
    std::string message;  // the decode's error text for this value
  };

  // Set by the caller: instead of stopping at the first value that fails,
  // note it in `problems` and go on with the next one (the decode still
  // fails), and note in `values` every key and list element that was mapped.
  bool every_problem = false;

  std::vector<UnknownKey> unknown_keys;  // keys no table knows; the path ends in the key
  std::optional<Place> error;            // where the decode failed, when it failed on a value
  std::vector<Problem> problems;         // every_problem: each value that failed, in file order
  std::vector<Place> values;             // every_problem: each non-null value mapped, in file order
};

// Decodes a JSON document onto `record` (of the table's type): keys present
// replace members, absent keys keep them, unknown keys are ignored, a later
// duplicate wins, null empties a list or an optional and keeps anything
// else. Text that is not valid UTF-8 is read with U+FFFD in place of each
// byte (or half surrogate escape) that cannot be decoded.
Error DecodeJSON(std::string_view text, const KeyRecord& table, void* record, DecodeReport* report = nullptr);

}  // namespace twk::model
