// libFuzzer target for configuration loading (the decode step of
// ReadConfigFromJSON, in memory). Every record that decodes must write a file
// that decodes again, and writing is a fixed point: the file of the re-read
// record is the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/model/config.h"
#include "src/model/rules.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A present expression with an empty pattern is written as null and reads
// back as absent, so only such records may change on their first trip.
bool HasEmptyPattern(const twk::model::EventLogPluginConfig& c) {
  for (const auto& r : c.Rules)
    for (const auto& f : r.Filters)
      if ((f.PositiveMatch && f.PositiveMatch->Pattern.empty()) ||
          (f.NegativeMatch && f.NegativeMatch->Pattern.empty()))
        return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  auto cfg = twk::model::DecodeConfigJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  const std::string first = twk::model::EncodeConfigFile(*cfg);
  auto again = twk::model::DecodeConfigJSON(first);
  Check(again.ok());
  Check(again->Rules.size() == cfg->Rules.size());
  const std::string second = twk::model::EncodeConfigFile(*again);
  if (!HasEmptyPattern(*cfg)) Check(second == first);
  auto third = twk::model::DecodeConfigJSON(second);
  Check(third.ok());
  Check(twk::model::EncodeConfigFile(*third) == second);
  return 0;
}
