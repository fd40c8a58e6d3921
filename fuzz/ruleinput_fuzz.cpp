// libFuzzer target for the add/delete-rule task input: base64, then the
// rule's JSON form. Besides "no crash", every rule that decodes must be the
// same rule as itself and must survive the configuration file: written in
// the file's layout and read back, it is the same rule again (an empty
// expression included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/utils/utils.h"
#include "src/model/config.h"
#include "src/model/rules.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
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
  return 0;
}
