// The build's version record and what the "Version" command prints.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/exception/result.h"
#include "lib/utils/timeutil.h"

namespace twk::app {

struct SymanticVersion {
  int32_t Major = 0;  // "major"
  int32_t Minor = 0;  // "minor"
  int32_t Patch = 0;  // "patch"
  int32_t Build = 0;  // "build"

  // "1.0.1133.0"
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;     // "FileVersion"
  SymanticVersion ProductVersion;  // "ProductVersion"
  std::string FileType;            // "FileType"
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

struct Metadata {
  ::twk::app::FixedFileInfo FixedFileInfo;
  ::twk::app::StringFileInfo StringFileInfo;
  utils::Time RunningSince;
  utils::Time CompiledOn;
  std::string BuildSHA;
};

// What the "Version" command prints, keys in this order.
struct Version {
  std::string Name;            // "name"
  std::string FileVersion;     // "file_version"
  std::string ProductVersion;  // "product_version"
  utils::Time LastModifiedOn;  // "lastModifiedOn": never set, the zero time
  std::string BuildSHA;        // "build_sha"
  utils::Time CompiledOn;      // "compiled_on"
  utils::Time RunningSince;    // "running_since"
};

// The build's own values.
extern const std::string_view kVersionRecordJSON;
extern const std::string_view kCompileTime;  // RFC 1123 with a numeric zone
// The build's commit identifier: the git commit the build was configured
// from (40 hexadecimal digits), or "unknown" for a source tree without git
// history.
extern std::string BuildSHA;

// The process's metadata, made on the first call; later calls return the same
// record. `err` receives the decoding error of the first call only.
Metadata GetMetadata(::twk::Error* err = nullptr);
Result<Version> CreateVersion();
// The version as compact JSON, in one write, without a line end.
::twk::Error WriteVersion(std::ostream& out);
// The JSON text WriteVersion writes.
std::string EncodeVersion(const Version& v);

// Decodes a version record (keys matched without regard to letter case, keys
// the record lacks ignored) into `into`.
::twk::Error DecodeVersionRecord(std::string_view json, Metadata& into);
// Parses "Fri, 10 Apr 2026 09:18:55 +0000".
Result<utils::Time> ParseRFC1123Z(std::string_view text);

}  // namespace twk::app
