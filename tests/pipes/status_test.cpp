/*
 * Exercises the JSON status file that records the last successful event and the last record id per
 * channel. A configuration path goes in, StatusFilePath derives the status path from it, and
 * SetLastSuccessEventInEvtStatusFile serializes a time plus an optional list to that path; the
 * tests then read back bytes, mode and directory contents. The list comes from a process-wide
 * store, which the fixture clears around each of its tests. An Error that tests true means
 * failure, so ASSERT_FALSE around a call asserts success.
 */
#include "src/model/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/exception/exception.h"
#include "lib/json/file.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

using testing::TempDir;

// Binary mode keeps the bytes as written for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Follows symbolic links and drops the file type bits, so the result compares directly with a
// value such as 0640.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// 2024-03-05T09:07:02.0045Z
utils::Time sampleTime(int32_t offset = 0) {
  // The third field shifts only the printed clock, not the instant: an offset of 3600 prints
  // 10:07:02 with +01:00 instead of 09:07:02Z. The 4'500'000 nanoseconds print as .0045, without
  // trailing zeros.
  return utils::Time{utils::DaysFromCivil(2024, 3, 5) * 86400 + 9 * 3600 + 7 * 60 + 2, 4'500'000, offset};
}

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearGlobalEvtStatus(); }
  void TearDown() override { ClearGlobalEvtStatus(); }
  TempDir dir_;
  // Only its text matters in most tests: the status path is derived from it, and the configuration
  // file need not exist.
  std::string config_path_;
};

// Two rules show here. Where the path contains tarnwick_cfg.json, its first occurrence is
// replaced, even inside a directory name as in the third case. Otherwise the last path component
// gives way to tarnwick_status.json, and an empty path yields the bare name.
TEST(StatusFilePath, BesideTheConfiguration) {
  const std::pair<const char*, const char*> cases[] = {
      {"../tarnwick_cfg.json", "../tarnwick_status.json"},
      {"/opt/agent/tarnwick_cfg.json", "/opt/agent/tarnwick_status.json"},
      {"/a/tarnwick_cfg.json.d/tarnwick_cfg.json", "/a/tarnwick_status.json.d/tarnwick_cfg.json"},
      {"/opt/agent/config.json", "/opt/agent/tarnwick_status.json"},
      {"config.json", "tarnwick_status.json"},
      {"", "tarnwick_status.json"},
  };
  for (const auto& [cfg, want] : cases) EXPECT_EQ(StatusFilePath(cfg), want) << cfg;
}

TEST_F(StatusFileTest, FourLinesWithNullList) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), ReadMapForAllGlobalEvtStatus()));
  EXPECT_EQ(slurp(dir_ / "tarnwick_status.json"),
            "{\n"
            "   \"lastSuccessEvent\": \"2024-03-05T09:07:02.0045Z\",\n"
            "   \"lastEvtRecordID\": null\n"
            "}\n");
  EXPECT_EQ(
      modeOf(dir_ / "tarnwick_status.json"), 0666 & ~[] {
        mode_t m = ::umask(022);
        ::umask(m);
        return m;
      }());
}

TEST_F(StatusFileTest, ListAndLocalOffset) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  SetGlobalEvtStatus({"auth<&>", 42});
  auto list = ReadMapForAllGlobalEvtStatus();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(3600), list));
  EXPECT_EQ(slurp(dir_ / "tarnwick_status.json"),
            "{\n"
            "   \"lastSuccessEvent\": \"2024-03-05T10:07:02.0045+01:00\",\n"
            "   \"lastEvtRecordID\": [\n"
            "      {\n"
            "         \"channelName\": \"auth\\u003c\\u0026\\u003e\",\n"
            "         \"recordId\": 42\n"
            "      }\n"
            "   ]\n"
            "}\n");
}

TEST_F(StatusFileTest, ConfigurationWithAnotherNameIsNeverOverwritten) {
  const std::string cfg = dir_ / "plugin-config.json";
  std::ofstream(cfg) << "{\"keep\":true}";
  config_path_ = cfg;
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  EXPECT_EQ(slurp(cfg), "{\"keep\":true}");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tarnwick_status.json"));

  // A configuration itself named like the status file is refused, not replaced.
  const std::string odd = dir_ / "tarnwick_status.json";
  // This name lacks tarnwick_cfg.json, so the derived status path is the configuration path
  // itself, and writing would destroy the configuration.
  config_path_ = odd;
  std::ofstream(odd) << "cfg";
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
  EXPECT_EQ(e.Text(), "ErrJSONFileCreateError");
  EXPECT_EQ(slurp(odd), "cfg");
}

TEST_F(StatusFileTest, RewriteKeepsPermissionBitsAndLeavesNoTemporaries) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  const std::string status = dir_ / "tarnwick_status.json";
  // The old text ends in x, so a rewrite that left its tail behind would fail the check for a
  // final line end.
  std::ofstream(status) << "old contents that are longer than the new document, to catch truncation "
                        << std::string(300, 'x');
  ASSERT_EQ(::chmod(status.c_str(), 0640), 0);
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  EXPECT_EQ(modeOf(status), 0640u);
  EXPECT_EQ(slurp(status).substr(0, 2), "{\n");
  EXPECT_EQ(slurp(status).back(), '\n');
  // The configuration was never created, so the status file must be the only entry.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A status file that is a symbolic link (to keep it on another volume, say)
// stays a link: the file it names is replaced, with its mode and owner.
TEST_F(StatusFileTest, SymlinkedStatusFileStaysALink) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  std::filesystem::create_directory(dir_ / "state");
  const std::string real = dir_ / "state/status.json";
  const std::string link = dir_ / "tarnwick_status.json";
  std::ofstream(real) << "old";
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  // The target is relative and resolves against the directory holding the link, not the working
  // directory.
  ASSERT_EQ(::symlink("state/status.json", link.c_str()), 0);
  // Giving a file to arbitrary ids needs root, so ownership is checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }

  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  // The second save starts from the result of the first, so the link, mode and owner must survive
  // repeated replacement.
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));

  struct stat st {};
  // lstat examines the link itself; the later stat examines the file it names.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(real).substr(0, 2), "{\n");
  EXPECT_EQ(modeOf(real), 0604u);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "state")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "a temporary was left beside the status file";
}

struct FailureCase {
  const char* name;
  // A plain function pointer, which the captureless lambdas below convert to. It may also create
  // the obstacle in the directory before returning the path.
  std::string (*config_path)(const TempDir&);
  const char* code;
};

class StatusFailureTest : public StatusFileTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StatusFailureTest, ReturnsTheCodedError) {
  config_path_ = GetParam().config_path(dir_);
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), GetParam().code);
  const auto* x = exception::AsException(e);
  ASSERT_NE(x, nullptr);
  // The coded error must wrap the underlying cause.
  EXPECT_TRUE(x->GetInnerError());
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusFailureTest,
                         ::testing::Values(FailureCase{"MissingDirectory",
                                                       [](const TempDir& d) { return d / "missing/tarnwick_cfg.json"; },
                                                       "ErrJSONFileCreateError"},
                                           FailureCase{"DirectoryIsAFile",
                                                       [](const TempDir& d) {
                                                         // A regular file stands where the path needs a
                                                         // directory.
                                                         std::ofstream(d / "file") << "x";
                                                         return d / "file/tarnwick_cfg.json";
                                                       },
                                                       "ErrJSONFileCreateError"},
                                           FailureCase{"StatusPathIsADirectory",
                                                       [](const TempDir& d) {
                                                         std::filesystem::create_directory(d / "tarnwick_status.json");
                                                         // The entry keeps the directory non-empty, so
                                                         // neither a rename over it nor a simple rmdir can
                                                         // clear the way.
                                                         std::ofstream(d / "tarnwick_status.json/x") << "x";
                                                         return d / "tarnwick_cfg.json";
                                                       },
                                                       "ErrJSONFileCreateError"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusFileTest, TimeWithoutRFC3339FormFailsToSerialize) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  // RFC 3339 years have four digits, so the first second of year 10000 is just out of range. The
  // failure must leave no status file.
  utils::Time far{utils::DaysFromCivil(10000, 1, 1) * 86400, 0, 0};
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, far, std::nullopt);
  EXPECT_EQ(e.Text(), "ErrJSONFailedToSerialize");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tarnwick_status.json"));
}

TEST(WriteFile, EmptyPath) {
  Error e = json::WriteFile("", json::Value());
  EXPECT_EQ(e.Text(), "JSONEmptyFilePath");
  ASSERT_NE(exception::AsException(e), nullptr);
  // Nothing failed underneath, so unlike the file errors above this one carries no inner error.
  EXPECT_FALSE(exception::AsException(e)->GetInnerError());
}

// Nesting indents by three spaces, an empty array stays on one line as [], and the document ends
// with a line end.
TEST(Serialize, IndentedWithLineEnd) {
  json::Value::Object o;
  o.emplace_back("a", json::Value::Array{});
  o.emplace_back("b", "<x>");
  std::string out;
  ASSERT_FALSE(json::Serialize(out, json::Value(std::move(o))));
  EXPECT_EQ(out, "{\n   \"a\": [],\n   \"b\": \"\\u003cx\\u003e\"\n}\n");
}

TEST(GlobalEvtStatus, EmptyGivesNoList) {
  // No fixture clears the store for this test, so it does so itself at both ends.
  ClearGlobalEvtStatus();
  EXPECT_FALSE(ReadMapForAllGlobalEvtStatus().has_value());
  SetGlobalEvtStatus({"a", 1});
  SetGlobalEvtStatus({"b", 2});
  // A repeated channel name updates its entry instead of adding one: three calls leave two
  // entries, a and b.
  SetGlobalEvtStatus({"a", 3});
  auto l = ReadMapForAllGlobalEvtStatus();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  ClearGlobalEvtStatus();
}

}  // namespace
}  // namespace twk::model
