/*
 * Writes status documents through SetLastSuccessEventInEvtStatusFile and checks the outcome on
 * disk: where the file lands, its exact bytes, its mode and owner, and what is left after a
 * refusal. A test typically forms a configuration path in a temporary folder, writes with the
 * fixed sampleTime(), then looks at the result through slurp() and modeOf(). Where the
 * configuration file itself is never created, the folder should hold a single entry after a write,
 * and that count is how leftover temporaries are noticed. Failure tests compare the outer error's
 * code and look for the cause in the inner error.
 */
#include "src/model/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/exception/exception.h"
#include "tests/protocol/subprocess.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

using testing::TempDir;

// A file that cannot be opened gives an empty string rather than a failure, so callers compare
// against expected bytes and never take an empty result as proof of an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// stat() follows symbolic links, so for a link this is the mode of the file it names. The mask
// keeps the set-id and sticky bits, so an unexpected one of those also fails a comparison with
// 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// 2024-03-05T09:07:02.0045Z
utils::Time sampleTime(int32_t offset = 0) {
  // The seconds are counted in UTC and the offset changes only how the instant is printed: 9 *
  // 3600 + 7 * 60 + 2 = 32822 seconds into the day, and 4'500'000 ns prints as .0045 with the
  // trailing zeros dropped.
  return utils::Time{utils::DaysFromCivil(2024, 3, 5) * 86400 + 9 * 3600 + 7 * 60 + 2, 4'500'000, offset};
}

// Each test gets its own fixture object and so its own empty folder; files from one test cannot
// change the entry counts of another.
class StatusFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string config_path_;
};

TEST(StatusFilePath, BesideTheConfiguration) {
  const std::pair<const char*, const char*> cases[] = {
      {"../tarnwick_cfg.json", "../tarnwick_status.json"},
      {"/opt/agent/tarnwick_cfg.json", "/opt/agent/tarnwick_status.json"},
      {"tarnwick_cfg.json", "tarnwick_status.json"},
      // Only the file name changes: a folder named like the configuration
      // stays the folder the status file goes in.
      {"/a/tarnwick_cfg.json.d/tarnwick_cfg.json", "/a/tarnwick_cfg.json.d/tarnwick_status.json"},
      {"WS/tarnwick_cfg.json.d/plugin.json", "WS/tarnwick_cfg.json.d/tarnwick_status.json"},
      {"/tarnwick_cfg.json/x/plugin.json", "/tarnwick_cfg.json/x/tarnwick_status.json"},
      {"/srv/tarnwick_cfg.json", "/srv/tarnwick_status.json"},
      // A file name that holds the name has its first occurrence replaced.
      {"/opt/agent/prod-tarnwick_cfg.json", "/opt/agent/prod-tarnwick_status.json"},
      {"/opt/agent/tarnwick_cfg.json.new", "/opt/agent/tarnwick_status.json.new"},
      {"/opt/tarnwick_cfg.json/tarnwick_cfg.json.tarnwick_cfg.json",
       "/opt/tarnwick_cfg.json/tarnwick_status.json.tarnwick_cfg.json"},
      // Any other name: "tarnwick_status.json" in the same folder.
      {"/opt/agent/config.json", "/opt/agent/tarnwick_status.json"},
      {"/opt/tarnwick_cfg.json.d/config.json", "/opt/tarnwick_cfg.json.d/tarnwick_status.json"},
      {"config.json", "tarnwick_status.json"},
      {"/config.json", "/tarnwick_status.json"},
      {"", "tarnwick_status.json"},
  };
  // The configuration path is the failure message, since it alone tells which row went wrong.
  for (const auto& [cfg, want] : cases) EXPECT_EQ(StatusFilePath(cfg), want) << cfg;
}

// A folder named like the configuration file, beside one named like the
// status file: the write goes into the configuration's own folder.
TEST_F(StatusFileTest, WrittenInTheConfigurationsFolder) {
  // Replacing the name in the whole path instead of in the file name would turn this folder into
  // the lookalike's path, and the write would succeed in the wrong place. Both folders exist so
  // that such a mistake shows up as a misplaced file, not as an error.
  const std::string folder = dir_.Dir("tarnwick_cfg.json.d");
  const std::string lookalike = dir_.Dir("tarnwick_status.json.d");
  config_path_ = folder + "/plugin.json";
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  EXPECT_EQ(slurp(folder + "/tarnwick_status.json").substr(0, 2), "{\n");
  EXPECT_TRUE(std::filesystem::is_empty(lookalike));
}

TEST_F(StatusFileTest, FourLinesWithNullList) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  // kNoRecordPositions must print the same null that std::nullopt gives in the other tests, not an
  // empty list.
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), kNoRecordPositions));
  EXPECT_EQ(slurp(dir_ / "tarnwick_status.json"),
            "{\n"
            "   \"lastSuccessEvent\": \"2024-03-05T09:07:02.0045Z\",\n"
            "   \"lastEvtRecordID\": null\n"
            "}\n");
  EXPECT_EQ(modeOf(dir_ / "tarnwick_status.json"), 0644u);
}

// The agent may start us under any umask; the file is 0644 at every write,
// also when an older run left it world-writable.
TEST_F(StatusFileTest, Mode0644WhateverTheUmask) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  const std::string status = dir_ / "tarnwick_status.json";
  // Mask 0 would let a creation mode through unchanged, while 077 strips the group and other bits;
  // 0644 under both means the mode does not depend on the mask.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    // The second round must create the file anew as the first did. In the first round there is
    // nothing to remove, which remove() reports by returning false, not by throwing.
    std::filesystem::remove(status);
    const mode_t old_mask = ::umask(mask);
    // The umask belongs to the whole process, so the result is stored and the old mask restored
    // before an assertion can leave the test.
    Error first = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
    ::umask(old_mask);
    ASSERT_FALSE(first) << first.Text();
    EXPECT_EQ(modeOf(status), 0644u) << "new file, umask 0" << std::oct << mask;
    // chmod() is not subject to the umask, so the file really is 0666 before the second write.
    ASSERT_EQ(::chmod(status.c_str(), 0666), 0);
    ::umask(mask);
    Error again = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
    ::umask(old_mask);
    ASSERT_FALSE(again) << again.Text();
    EXPECT_EQ(modeOf(status), 0644u) << "rewrite, umask 0" << std::oct << mask;
  }
}

// The configuration's folder is open to another user (owned by it, or
// world-writable), who swaps the status file for a link to a file only root
// may write. The write is refused with the link named, the file the link
// names keeps its bytes, mode and owner, and no temporary is left anywhere.
TEST_F(StatusFileTest, PlantedLinkIsRefused) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
  };
  for (const Case& c : {Case{"world-writable", 0777, 0}, Case{"another user's", 0755, 65534}}) {
    // Giving a folder to another user takes root, so an ordinary user runs just the world-writable
    // case.
    if (c.folder_owner != 0 && ::geteuid() != 0) continue;
    TempDir top;
    const std::string secret = top / "shadow";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its mode is changed and its bytes are compared.
    std::ofstream(secret) << "root:$6$hash:19000::::::\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string folder = top.Dir("agent");
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.folder_owner != 0) {
      ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    }
    config_path_ = folder + "/tarnwick_cfg.json";
    // A first write, as after the first delivery; then the swap.
    ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt)) << c.name;
    const std::string status = folder + "/tarnwick_status.json";
    ASSERT_EQ(::unlink(status.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), status.c_str()), 0);

    // The same call that succeeded a moment ago must now fail; the link in place of the file is
    // the only difference.
    Error e = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
    ASSERT_TRUE(e) << c.name << ": the write went through the link";
    EXPECT_EQ(e.Text(), "ErrJSONFileCreateError");
    const auto* x = exception::AsException(e);
    ASSERT_NE(x, nullptr);
    // The outer error's text is just the code. The reason, with the full path of the link, is
    // carried by the inner error.
    EXPECT_NE(x->GetInnerError().Text().find("refusing to follow the symbolic link " + status), std::string::npos)
        << x->GetInnerError().Text();
    EXPECT_EQ(slurp(secret), "root:$6$hash:19000::::::\n") << c.name;
    EXPECT_EQ(modeOf(secret), 0600u) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The file was created by this process, so its owner must still be the effective user and not
    // the folder's owner.
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    // The iterator lists the link itself as one entry, and no configuration file was created, so a
    // count above one means a leftover.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1) << c.name << ": a temporary was left";
  }
}

TEST_F(StatusFileTest, ListAndLocalOffset) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  const std::optional<std::vector<LastEvtAccess>> list = std::vector<LastEvtAccess>{{"auth<&>", 42}};
  // An offset of 3600 seconds moves the printed clock from 09:07:02 to 10:07:02 and ends it with
  // +01:00; the instant stays the same.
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
  // This name does not contain "tarnwick_cfg.json", so there is nothing to replace in it. Using
  // the unchanged name would overwrite the configuration; the fixed status name beside it is used
  // instead.
  const std::string cfg = dir_ / "plugin-config.json";
  std::ofstream(cfg) << "{\"keep\":true}";
  config_path_ = cfg;
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  EXPECT_EQ(slurp(cfg), "{\"keep\":true}");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tarnwick_status.json"));

  // A configuration itself named like the status file is refused, not replaced.
  const std::string odd = dir_ / "tarnwick_status.json";
  // With no "tarnwick_cfg.json" in the name, the fallback gives "tarnwick_status.json" in the same
  // folder, which is the configuration's own path. The write has to stop before it touches the
  // file.
  config_path_ = odd;
  std::ofstream(odd) << "cfg";
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
  EXPECT_EQ(e.Text(), "ErrJSONFileCreateError");
  EXPECT_EQ(slurp(odd), "cfg");
}

TEST_F(StatusFileTest, RewriteSets0644AndLeavesNoTemporaries) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  const std::string status = dir_ / "tarnwick_status.json";
  // The old text is well over 300 bytes and the new document far shorter, so writing over it in
  // place without truncating would leave a run of x at the end.
  std::ofstream(status) << "old contents that are longer than the new document, to catch truncation "
                        << std::string(300, 'x');
  // A mode other than 0644 shows whether the rewrite sets the mode or carries over the old one.
  ASSERT_EQ(::chmod(status.c_str(), 0640), 0);
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  EXPECT_EQ(modeOf(status), 0644u);
  EXPECT_EQ(slurp(status).substr(0, 2), "{\n");
  // The last byte would be an x if part of the old contents had survived.
  EXPECT_EQ(slurp(status).back(), '\n');
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A status file that is a symbolic link (to keep it on another volume, say)
// stays a link when only root could have made it: the file it names is
// replaced, keeping its owner, with mode 0644. The folders are in the build
// tree, which no other user can change (/tmp can be).
TEST_F(StatusFileTest, SymlinkedStatusFileStaysALink) {
  const std::string parent = testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  TempDir trusted("twk-status-", parent);
  // This reference hides the fixture's dir_, so the lines below work in the build tree although
  // they read like those of the other tests.
  const TempDir& dir_ = trusted;
  config_path_ = dir_ / "tarnwick_cfg.json";
  std::filesystem::create_directory(dir_ / "state");
  const std::string real = dir_ / "state/status.json";
  const std::string link = dir_ / "tarnwick_status.json";
  std::ofstream(real) << "old";
  // Starting from 0604 makes a carried-over mode visible, since the file must end as 0644.
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  // A relative target is resolved from the link's own folder, not from the working directory, so
  // it names the file in "state" beside the link.
  ASSERT_EQ(::symlink("state/status.json", link.c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // These ids differ from root's, so a replacement file that simply kept its creator's ownership
    // would be noticed. Only root can set this up, hence the matching condition on the checks
    // below.
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }

  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));
  // The second write starts from the file the first one put in place, so link, owner and mode have
  // to survive a repeated replacement too.
  ASSERT_FALSE(SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt));

  struct stat st {};
  // lstat() describes the link itself, which is what must still exist. The later stat() follows it
  // to the real file for the owner and group.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(real).substr(0, 2), "{\n");
  EXPECT_EQ(modeOf(real), 0644u);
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

// The path is built by a function because the temporary folder does not exist until the fixture is
// constructed, long after the parameter list is evaluated. The lambdas capture nothing and
// therefore convert to a plain function pointer.
struct FailureCase {
  const char* name;
  std::string (*config_path)(const TempDir&);
  const char* code;
};

class StatusFailureTest : public StatusFileTest, public ::testing::WithParamInterface<FailureCase> {};

// The case's function runs first and may create obstacles in the folder. Both layers of the error
// are checked: the code outside, and the presence of a cause inside.
TEST_P(StatusFailureTest, ReturnsTheCodedError) {
  config_path_ = GetParam().config_path(dir_);
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, sampleTime(), std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), GetParam().code);
  const auto* x = exception::AsException(e);
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->GetInnerError());
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StatusFailureTest,
                         ::testing::Values(FailureCase{"MissingDirectory",
                                                       [](const TempDir& d) { return d / "missing/tarnwick_cfg.json"; },
                                                       "ErrJSONFileCreateError"},
                                           FailureCase{"DirectoryIsAFile",
                                                       [](const TempDir& d) {
                                                         // A regular file stands where a folder is needed, so
                                                         // the path cannot be resolved beyond it.
                                                         std::ofstream(d / "file") << "x";
                                                         return d / "file/tarnwick_cfg.json";
                                                       },
                                                       "ErrJSONFileCreateError"},
                                           FailureCase{"StatusPathIsADirectory",
                                                       [](const TempDir& d) {
                                                         // The status path is taken by a directory, and the
                                                         // entry inside keeps it from being empty, so it
                                                         // cannot just be removed to make room for a file.
                                                         std::filesystem::create_directory(d / "tarnwick_status.json");
                                                         std::ofstream(d / "tarnwick_status.json/x") << "x";
                                                         return d / "tarnwick_cfg.json";
                                                       },
                                                       "ErrJSONFileCreateError"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusFileTest, TimeWithoutRFC3339FormFailsToSerialize) {
  config_path_ = dir_ / "tarnwick_cfg.json";
  // RFC 3339 has four digits for the year, so the first second of year 10000 has no valid form.
  utils::Time far{utils::DaysFromCivil(10000, 1, 1) * 86400, 0, 0};
  Error e = SetLastSuccessEventInEvtStatusFile(config_path_, far, std::nullopt);
  EXPECT_EQ(e.Text(), "ErrJSONFailedToSerialize");
  // Serializing must fail before the status file is created, so that no empty or partial file
  // appears.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tarnwick_status.json"));
}

}  // namespace
}  // namespace twk::model
