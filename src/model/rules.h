// Rule set editing: what counts as the same rule, adding and deleting rules
// of the record in force, and writing the whole record back to the
// configuration file in its indented JSON layout.
//
// Edits are ConfigStore::Edit's copy-change-publish: a reader's snapshot is
// always a whole rule list from before or after an edit, never a list in the
// middle of one. The copy is written to the file first and published only
// once it is there, so the rules in force are always the ones on disk (or
// the ones a reload read) and a failed write can simply be retried.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/exception/result.h"
#include "lib/json/writer.h"
#include "src/model/config.h"

namespace twk::model {

inline constexpr std::string_view kRuleAlreadyExist = "rule already exist";
inline constexpr std::string_view kRuleDoesNotExist = "rule does not exist";

// Rule identity: RuleID, Collector, Description, OriginID, then the event
// details' Facility, Source, FetchTime, EventIDs and Severity (lists in
// order), then the filters. Channel and CaptureXMLView take no part.
bool findFull(const Rule& a, const Rule& b);
// A hash of what findFull compares: rules it takes for the same rule hash
// alike, so a search for repeated rules compares only rules that share a
// hash. For tables inside the process only, as utils::HashText.
uint64_t IdentityHash(const Rule& r);
// Same length and, index by index, equal Field and, for each expression,
// both absent or both present with the same pattern text.
bool findFilters(const std::vector<Filter>& a, const std::vector<Filter>& b);

// The index of the first rule of `cfg` that is the same rule as `rule`:
// {true, index}, or {false, -1}.
std::pair<bool, int> FindRule(const EventLogPluginConfig& cfg, const Rule& rule);

// The record as a JSON value: keys in record order, empty-valued optional
// keys left out, the level as its quoted name or null, each expression as its
// pattern or null.
json::Value ConfigToJSON(const EventLogPluginConfig& value);
// The file's text: first line a lone brace, members indented by two blanks
// plus one per level, no line end after the final brace.
std::string EncodeConfigFile(const EventLogPluginConfig& value);

// Writes `value` to `path` through utils::ReplaceFile: the file is either the
// old one or the new one whole; an existing file keeps its permission bits
// and owner, a new one gets 0644 whatever the umask; a symbolic link at
// `path` is followed only where no other user could have planted it (it then
// stays a link and the file it names is replaced), and is otherwise refused
// with nothing written; a file bind-mounted over `path` is rewritten in
// place.
Error writeToFile(const EventLogPluginConfig& value, const std::string& path);

// The edits over a store and its configuration file (the commands pass the
// run's store and configuration path). A duplicate add or a delete of
// a missing rule changes nothing. Otherwise the edited record is written and,
// once the write succeeded, published; a failed write changes nothing.
Error AddRule(ConfigStore& store, const std::string& path, Rule rule);
Error DeleteRule(ConfigStore& store, const std::string& path, const Rule& rule);

}  // namespace twk::model
