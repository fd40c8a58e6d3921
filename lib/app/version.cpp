/*
 * Builds the process's version metadata once from values compiled into the program and writes it
 * as a line of JSON. WriteVersion asks CreateVersion for a Version, which is copied out of the
 * record GetMetadata keeps, and EncodeVersion lays out the text. Setup first stores the start
 * time, commit and compile time, then decodes the embedded JSON record over them through Decoder,
 * so whatever the JSON lacks keeps its earlier value.
 */
#include "lib/app/version.h"

#include <simdjson.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "lib/json/writer.h"
#include "lib/utils/utils.h"

namespace twk::app {

// The printed file_version comes from the FixedFileInfo numbers (1.0.1133.0), while
// product_version is the StringFileInfo text (1.0.1133), so a version change has to touch both. A
// top-level BuildSHA key here would replace the compiled-in commit.
const std::string_view kVersionRecordJSON = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 1133, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 1133, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "",
    "LegalCopyright": "Copyright (c) 2026 The Tarnwick Authors",
    "OriginalFilename": "tarnwick",
    "ProductVersion": "1.0.1133",
    "ProductName": "Tarnwick Syslog Plugin"
  },
  "VarFileInfo": {
    "Translation": {"LangID": "0409"}
  }
})";

// Must keep the exact 31-character layout ParseRFC1123Z checks; otherwise GetMetadata prints the
// parse error and uses the current time instead.
const std::string_view kCompileTime = "Fri, 10 Apr 2026 09:18:55 +0000";

// Copied into the metadata on the first GetMetadata call; assigning to it later does not change
// what is reported.
std::string BuildSHA = TWK_BUILD_COMMIT;

std::string SymanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
         std::to_string(Build);
}

namespace {

bool KeyIs(std::string_view key, std::string_view want) { return utils::EqualFoldASCII(key, want); }

// Decoding goes on after a mismatched field; the first mismatch is reported.
struct Decoder {
  ::twk::Error first;

  void Fail(std::string_view what, std::string_view field) {
    if (!first) first = MakeError("json: cannot unmarshal " + std::string(what) + " into field " + std::string(field));
  }
  void Text(simdjson::dom::element e, std::string& out, std::string_view field) {
    // A JSON null is no error and leaves the field as it was; Int and Object treat it the same
    // way.
    if (e.is_null()) return;
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return Fail("non-string", field);
    // Copies the characters, since the view points into memory owned by the parser, which ends
    // with DecodeVersionRecord.
    out = s;
  }
  void Int(simdjson::dom::element e, int32_t& out, std::string_view field) {
    if (e.is_null()) return;
    int64_t v;
    // The range test runs only after a successful read, so v is never used unset. 2147483648 fits
    // int64_t but not the field, so it is reported rather than narrowed.
    if (e.get(v) != simdjson::SUCCESS || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
      return Fail("value", field);
    }
    out = static_cast<int32_t>(v);
  }
  template <class F>
  void Object(simdjson::dom::element e, std::string_view field, F each) {
    if (e.is_null()) return;
    simdjson::dom::object o;
    if (e.get(o) != simdjson::SUCCESS) return Fail("non-object", field);
    // Members are visited in document order, so when a key appears twice the later value wins.
    for (auto [k, v] : o) each(k, v);
  }
  void Semver(simdjson::dom::element e, SymanticVersion& out, std::string_view field) {
    Object(e, field, [&](std::string_view k, simdjson::dom::element v) {
      if (KeyIs(k, "major")) Int(v, out.Major, "Major");
      if (KeyIs(k, "minor")) Int(v, out.Minor, "Minor");
      if (KeyIs(k, "patch")) Int(v, out.Patch, "Patch");
      if (KeyIs(k, "build")) Int(v, out.Build, "Build");
    });
  }
};

void AppendTime(std::string& out, const utils::Time& t) {
  std::string s;
  // A time that cannot be formatted becomes an empty string, dropping any partial text.
  if (!utils::AppendRFC3339Nano(s, t)) s.clear();
  json::AppendString(out, s);
}

}  // namespace

::twk::Error DecodeVersionRecord(std::string_view text, Metadata& into) {
  // Owns the parsed document, so it has to outlive every element the lambdas below receive.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // Text that is not valid JSON returns here, before `into` is touched; a mismatched field, by
  // contrast, leaves the other fields decoded.
  if (auto err = parser.parse(text.data(), text.size()).get(root); err != simdjson::SUCCESS) {
    return MakeError(std::string("invalid version record: ") + simdjson::error_message(err));
  }
  Decoder d;
  d.Object(root, "Metadata", [&](std::string_view k, simdjson::dom::element v) {
    if (KeyIs(k, "FixedFileInfo")) {
      FixedFileInfo& f = into.FixedFileInfo;
      d.Object(v, "FixedFileInfo", [&](std::string_view k2, simdjson::dom::element v2) {
        if (KeyIs(k2, "FileVersion")) d.Semver(v2, f.FileVersion, "FileVersion");
        if (KeyIs(k2, "ProductVersion")) d.Semver(v2, f.ProductVersion, "ProductVersion");
        if (KeyIs(k2, "FileType")) d.Text(v2, f.FileType, "FileType");
      });
    } else if (KeyIs(k, "StringFileInfo")) {
      StringFileInfo& s = into.StringFileInfo;
      d.Object(v, "StringFileInfo", [&](std::string_view k2, simdjson::dom::element v2) {
        if (KeyIs(k2, "FileDescription")) d.Text(v2, s.Description, "FileDescription");
        if (KeyIs(k2, "LegalCopyright")) d.Text(v2, s.Copyright, "LegalCopyright");
        if (KeyIs(k2, "OriginalFilename")) d.Text(v2, s.Filename, "OriginalFilename");
        if (KeyIs(k2, "ProductVersion")) d.Text(v2, s.ProductVersion, "ProductVersion");
        if (KeyIs(k2, "ProductName")) d.Text(v2, s.ProductName, "ProductName");
      });
    } else if (KeyIs(k, "BuildSHA")) {
      d.Text(v, into.BuildSHA, "BuildSHA");
    }
  });
  return d.first;
}

// Checks length and separators first, which makes every fixed position read below in bounds. The
// weekday has to be one of the seven names but is not compared with the date.
Result<utils::Time> ParseRFC1123Z(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto fail = [&] {
    return MakeError("parsing time \"" + std::string(s) + "\" as \"Mon, 02 Jan 2006 15:04:05 -0700\"");
  };
  // "Fri, 10 Apr 2026 09:18:55 +0000"
  if (s.size() != 31 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || (s[26] != '+' && s[26] != '-')) {
    return fail();
  }
  bool day_ok = false;
  for (auto d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // Reads exactly n digits at a fixed position; a sign or space among them fails.
  auto num = [&](size_t at, size_t n, int64_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[at + i] < '0' || s[at + i] > '9') return false;
      v = v * 10 + (s[at + i] - '0');
    }
    return true;
  };
  int64_t day, year, h, mi, se, zh, zm;
  if (!day_ok || month == 0 || !num(5, 2, day) || !num(12, 4, year) || !num(17, 2, h) || !num(20, 2, mi) ||
      !num(23, 2, se) || !num(27, 2, zh) || !num(29, 2, zm) || day < 1 || day > 31 || h > 23 || mi > 59 || se > 59 ||
      zm > 59) {
    return fail();
  }
  // Seconds east of UTC: "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-0530" gives -19800.
  const int32_t offset = static_cast<int32_t>((s[26] == '-' ? -1 : 1) * (zh * 3600 + zm * 60));
  utils::Time t;
  // Subtracting the offset turns local time into UTC: 09:18:55 is second 33535 of the day, and
  // with "+0530" it becomes 13735, or 03:48:55. The offset is kept beside it in t.offset.
  t.sec = utils::DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = 0;
  t.offset = offset;
  return t;
}

Metadata GetMetadata(::twk::Error* err) {
  static std::once_flag once;
  static Metadata* record = nullptr;
  static ::twk::Error first_error;
  bool first_call = false;
  // Concurrent first callers wait here until the record is complete; only the thread that ran the
  // lambda sees first_call true.
  std::call_once(once, [&] {
    first_call = true;
    static Metadata m;
    auto compiled = ParseRFC1123Z(kCompileTime);
    if (!compiled) {
      const std::string line = compiled.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    m.RunningSince = utils::NowLocal();
    m.BuildSHA = BuildSHA;
    m.CompiledOn = compiled ? *compiled : utils::NowLocal();
    first_error = DecodeVersionRecord(kVersionRecordJSON, m);
    // Set even when decoding failed, so the dereference at the end always has a record.
    record = &m;
  });
  // Later callers get their error cleared, not left alone.
  if (err) *err = first_call ? first_error : ::twk::Error();
  return *record;
}

Result<Version> CreateVersion() {
  ::twk::Error err;
  Metadata m = GetMetadata(&err);
  if (err) return err;
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

// Keys and punctuation are written literally, so only the values pass through the JSON string
// writer.
std::string EncodeVersion(const Version& v) {
  std::string out = "{\"name\":";
  json::AppendString(out, v.Name);
  out.append(",\"file_version\":");
  json::AppendString(out, v.FileVersion);
  out.append(",\"product_version\":");
  json::AppendString(out, v.ProductVersion);
  out.append(",\"lastModifiedOn\":");
  AppendTime(out, v.LastModifiedOn);
  out.append(",\"build_sha\":");
  json::AppendString(out, v.BuildSHA);
  out.append(",\"compiled_on\":");
  AppendTime(out, v.CompiledOn);
  out.append(",\"running_since\":");
  AppendTime(out, v.RunningSince);
  out.push_back('}');
  return out;
}

::twk::Error WriteVersion(std::ostream& out) {
  auto v = CreateVersion();
  if (!v) return v.error();
  const std::string text = EncodeVersion(*v);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test matters: a buffered stream may report a failed write only once its
  // data is pushed out.
  out.flush();
  if (!out) return MakeError("write /dev/stdout: the version could not be written");
  return {};
}

}  // namespace twk::app
