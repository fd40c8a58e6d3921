// libFuzzer target for configuration loading (the decode step of
// ReadConfigFromJSON, in memory). Every record that decodes must write a file
// that decodes again, and writing is a fixed point: the file of the re-read
// record is the same file (empty expressions included).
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
  Check(second == first);
  auto third = twk::model::DecodeConfigJSON(second);
  Check(third.ok());
  Check(twk::model::EncodeConfigFile(*third) == second);
  return 0;
}
