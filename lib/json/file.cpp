#include "lib/json/file.h"

#include "lib/exception/exception.h"
#include "lib/utils/fileio.h"

namespace twk::json {

Error Serialize(std::string& out, const Value& value) {
  EncodeOptions opts;
  opts.indent = "   ";
  opts.escape_html = true;
  Encode(out, value, opts);
  out += '\n';
  return {};
}

Error WriteFile(const std::string& path, const Value& value, utils::Durability durability) {
  if (path.empty()) return exception::New("JSONEmptyFilePath");

  std::string doc;
  RETURN_IF_ERROR(Serialize(doc, value));

  utils::WriteStage stage = utils::WriteStage::kCreate;
  Error err = utils::ReplaceFile(path, doc, utils::FileMode::Always(0644), &stage, durability);
  if (!err) return {};
  // A failed write, flush or close of the bytes keeps the name of a failed
  // serialisation, as the agent's family reports it; opening and renaming
  // are the file's own failures.
  return exception::New(stage == utils::WriteStage::kWrite ? "ErrJSONFailedToSerialize" : "ErrJSONFileCreateError",
                        err);
}

}  // namespace twk::json
