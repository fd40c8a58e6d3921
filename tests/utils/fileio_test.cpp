// Which symbolic links the file writes follow, and that a refused one leaves
// everything as it was. The folders are made in the build tree, where every
// directory from "/" is root's and closed to others, so that each case's one
// weakness (a world-writable folder, a link of another user, ...) is the
// only reason for a refusal.
#include "lib/utils/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace twk {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// The expected texts in the table spell this out as "uid 65534", so the number and those texts
// have to change together.
constexpr uid_t kNobody = 65534;
constexpr const char* kSecret = "root only\n";

// Every name under `dir`, as paths relative to it, sorted; links are listed
// and not followed.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // The + 1 drops the slash after `dir`: with "/t/x" as `dir`, "/t/x/d/cfg" becomes "d/cfg".
    // `dir` must therefore come without a trailing slash.
    out.push_back(it->path().string().substr(dir.size() + 1));
  }
  // Directory order is unspecified; only sorted lists can be compared before and after a write.
  std::sort(out.begin(), out.end());
  return out;
}

// mkdir's mode is cut by the umask and chmod's is not: under umask 022, a 0777 folder made by
// mkdir alone would come out as 0755 and the world-writable cases would test nothing. An `owner`
// of 0 leaves the folder with the user who runs the test. A failed ASSERT returns from this helper
// only, and its caller goes on.
void MakeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (owner != 0) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  }
}

// `target` is stored as given and need not exist; a relative one is resolved from the folder that
// holds the link, not from the working directory. lchown changes the link itself, where chown
// would change the file it names.
void Link(const std::string& target, const std::string& at, uid_t owner = 0) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  if (owner != 0) {
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
  }
}

// One row of the table. A row sets either `refusal` or `written` and leaves the other nullptr, and
// the test takes its branch by `refusal` alone.
struct LinkCase {
  const char* name;
  // Builds the case under `base` (which holds "secret", root's, 0600).
  void (*setup)(const std::string& base);
  const char* path;     // written, relative to `base`
  bool relative;        // passed as a relative path from `base` as working directory
  const char* refusal;  // a part of the error; nullptr: the write succeeds
  const char* written;  // the file that then holds the bytes
  bool needs_root;      // chown to another user
};

class LinkCaseTest : public ::testing::TestWithParam<LinkCase> {};

// Builds the row's folder, lists it, writes once through ReplaceFile and then compares. The checks
// on "secret" come before the branch, so they hold for writes that succeed as well as for refused
// ones.
TEST_P(LinkCaseTest, FollowsOnlyTrustedLinks) {
  const LinkCase& c = GetParam();
  // Giving a file to another uid needs root; without the skip, the chown in the row's setup would
  // fail the test instead of showing that it could not run here.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string parent = testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  TempDir tmp("twk-links-", parent);
  const std::string base = tmp.Path();
  testing::WriteFile(base + "/secret", kSecret);
  // Set by chmod so that the umask has no part in the 0600 that is checked after the write.
  ASSERT_EQ(::chmod((base + "/secret").c_str(), 0600), 0);
  c.setup(base);
  // Taken after the setup and before the write. A refused write must give this same list again, so
  // a leftover temporary or a newly made target would show up as an extra name.
  const std::vector<std::string> before = Tree(base);
  // Kept for the success branch, where each name that was a link before the write must still be
  // one.
  std::vector<std::string> links;
  for (const auto& name : before) {
    if (fs::is_symlink(base + "/" + name)) links.push_back(name);
  }

  std::string path = base + "/" + c.path;
  std::string cwd;
  if (c.relative) {
    cwd = fs::current_path().string();
    fs::current_path(base);
    path = c.path;
  }
  const Error err = utils::ReplaceFile(path, "new bytes\n", utils::FileMode::KeepOr(0644));
  // The working directory belongs to the whole process, so it is put back at once, before an
  // ASSERT can leave the test and hand the wrong directory to the tests that follow.
  if (c.relative) fs::current_path(cwd);

  EXPECT_EQ(ReadFile(base + "/secret"), kSecret);
  struct stat st {};
  ASSERT_EQ(::stat((base + "/secret").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits besides the nine permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // WriteFile made the file as the current user, so this uid is 0 only when the test runs as root.
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (c.refusal != nullptr) {
    ASSERT_TRUE(err) << "the write went through";
    EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find('\n'), std::string::npos) << err.Text();
    // This compares names, not contents; of the contents, a refused row checks those of "secret"
    // above.
    EXPECT_EQ(Tree(base), before) << "a refused write changed the folder";
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(base + "/" + c.written), "new bytes\n");
  for (const auto& name : Tree(base)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  // A rename onto the link's own name would also put the new bytes at `path`, but would turn the
  // link into a plain file. This check tells the two apart.
  for (const auto& name : links) EXPECT_TRUE(fs::is_symlink(base + "/" + name)) << name << " is no longer a link";
}

// The start of the complete message, for the exact comparison further down; the rows of the table
// look for a shorter part of the text.
constexpr const char* kRefused = "refusing to follow the symbolic link ";

// The first six rows succeed and the others are refused. A row's name becomes the end of its
// test's name, for which GoogleTest wants unique names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FileIO, LinkCaseTest,
    ::testing::Values(LinkCase{"LinkInTrustedFolders",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 testing::WriteFile(b + "/d/real", "old");
                                 // The relative target is looked up in "d", so the bytes land in
                                 // "d/real".
                                 Link("real", b + "/d/cfg");
                               },
                               "d/cfg", false, nullptr, "d/real", false},
                      LinkCase{"AbsoluteLinkIntoAnotherTrustedFolder",
                               [](const std::string& b) {
                                 MakeDir(b + "/a", 0755);
                                 MakeDir(b + "/b", 0755);
                                 testing::WriteFile(b + "/b/real", "old");
                                 Link(b + "/b/real", b + "/a/cfg");
                               },
                               "a/cfg", false, nullptr, "b/real", false},
                      LinkCase{"ChainOfTrustedLinksToAFileStillToBeMade",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 MakeDir(b + "/d/state", 0755);
                                 Link("hop", b + "/d/cfg");
                                 // The chain runs cfg, hop, state/new.json, with both steps
                                 // resolved in "d". The last file does not exist yet: the write
                                 // has to make "d/state/new.json" and leave both links as they
                                 // are.
                                 Link("state/new.json", b + "/d/hop");
                               },
                               "d/cfg", false, nullptr, "d/state/new.json", false},
                      LinkCase{"TrustedLinkedFolderOnTheWay",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 MakeDir(b + "/real", 0755);
                                 // Here the link is a folder in the middle of the path, not its
                                 // last name: "d/sub" leads to "real", so "d/sub/cfg" is made as
                                 // "real/cfg".
                                 Link("../real", b + "/d/sub");
                               },
                               "d/sub/cfg", false, nullptr, "real/cfg", false},
                      LinkCase{"RelativePathThroughATrustedLink",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 // "real" does not exist before the write. The path "d/../d/cfg"
                                 // starts from the working directory and goes back over ".."
                                 // before it meets the link.
                                 Link("real", b + "/d/cfg");
                               },
                               "d/../d/cfg", true, nullptr, "d/real", false},
                      // Without a link the name itself is replaced, whoever may write the folder.
                      LinkCase{"PlainFileInAWorldWritableFolder",
                               [](const std::string& b) {
                                 // The same 0777 folder as in the next row, which is refused; the
                                 // difference is that "cfg" is a plain file here and a link there.
                                 MakeDir(b + "/open", 0777);
                                 testing::WriteFile(b + "/open/cfg", "old");
                               },
                               "open/cfg", false, nullptr, "open/cfg", false},
                      LinkCase{"LinkInAWorldWritableFolder",
                               [](const std::string& b) {
                                 MakeDir(b + "/open", 0777);
                                 // From "open", "../secret" is the root-only file of the base
                                 // folder. If the link were followed, the new bytes would land
                                 // there and the check of its contents would fail.
                                 Link("../secret", b + "/open/cfg");
                               },
                               "open/cfg", false, "/open is writable by group or others", nullptr, false},
                      LinkCase{"LinkInAStickyWorldWritableFolder",
                               [](const std::string& b) {
                                 // The sticky bit keeps users from renaming or removing each
                                 // other's files, but anyone can still put a new link into the
                                 // folder, so it is refused like a plain 0777 one.
                                 MakeDir(b + "/tmp", 01777);
                                 Link("../secret", b + "/tmp/cfg");
                               },
                               "tmp/cfg", false, "/tmp is writable by group or others", nullptr, false},
                      LinkCase{"LinkInAGroupWritableFolder",
                               [](const std::string& b) {
                                 // 0775 is closed to others and open to the group; the group's
                                 // write bit is enough for a refusal.
                                 MakeDir(b + "/grp", 0775);
                                 Link("../secret", b + "/grp/cfg");
                               },
                               "grp/cfg", false, "/grp is writable by group or others", nullptr, false},
                      LinkCase{"LinkBelowAWorldWritableFolder",
                               [](const std::string& b) {
                                 MakeDir(b + "/open", 0777);
                                 // "d" itself is closed, but whoever may write "open" can rename
                                 // "d" away and put another folder in its place. The refusal
                                 // therefore names "open", one level above the folder that holds
                                 // the link.
                                 MakeDir(b + "/open/d", 0755);
                                 Link("../../secret", b + "/open/d/cfg");
                               },
                               "open/d/cfg", false, "/open is writable by group or others", nullptr, false},
                      LinkCase{"LinkInAFolderOfAnotherUser",
                               [](const std::string& b) {
                                 // With 0755 no one but the owner may write the folder, so its
                                 // owner is the one reason left for the refusal.
                                 MakeDir(b + "/user", 0755, kNobody);
                                 Link("../secret", b + "/user/cfg");
                               },
                               "user/cfg", false, "/user is owned by uid 65534", nullptr, true},
                      LinkCase{"LinkOfAnotherUser",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 // The folder passes, so the refusal rests on the owner of the
                                 // link itself.
                                 Link("../secret", b + "/d/cfg", kNobody);
                               },
                               "d/cfg", false, "the link is owned by uid 65534", nullptr, true},
                      LinkCase{"TrustedLinkIntoAWorldWritableFolder",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 MakeDir(b + "/open", 0777);
                                 // The link and its folder pass; the refusal comes from the folder
                                 // its target leads through, and the message says so with "on the
                                 // way to its target". "open/real" does not exist, and the
                                 // unchanged list of names shows that it was not made.
                                 Link("../open/real", b + "/d/cfg");
                               },
                               "d/cfg", false, "/open on the way to its target is writable by group or others", nullptr,
                               false},
                      LinkCase{"TrustedLinkIntoAFolderOfAnotherUser",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 // As in the row before, with the folder's owner instead of its
                                 // mode as the reason.
                                 MakeDir(b + "/user", 0755, kNobody);
                                 Link("../user/real", b + "/d/cfg");
                               },
                               "d/cfg", false, "/user on the way to its target is owned by uid 65534", nullptr, true},
                      LinkCase{"LinkedFolderInAWorldWritableFolder",
                               [](const std::string& b) {
                                 MakeDir(b + "/open", 0777);
                                 MakeDir(b + "/private", 0755);
                                 // The refused link is a folder on the way and "cfg" below it is a
                                 // plain name, so checking just the last name of the path would
                                 // miss this case.
                                 Link("../private", b + "/open/d");
                               },
                               "open/d/cfg", false, "/open is writable by group or others", nullptr, false},
                      LinkCase{"RelativePathThroughAnUntrustedLink",
                               [](const std::string& b) {
                                 MakeDir(b + "/open", 0777);
                                 // The path is passed as "open/cfg", yet the expected text has a
                                 // slash before "open": the message names the folder by a longer
                                 // path than the caller gave.
                                 Link("../secret", b + "/open/cfg");
                               },
                               "open/cfg", true, "/open is writable by group or others", nullptr, false},
                      LinkCase{"LinkLoop",
                               [](const std::string& b) {
                                 MakeDir(b + "/d", 0755);
                                 // cfg leads to two and two back to cfg. Both links and their
                                 // folder pass the other checks, so the loop is the reason; the
                                 // expected text is the system's own for ELOOP.
                                 Link("two", b + "/d/cfg");
                                 Link("cfg", b + "/d/two");
                               },
                               "d/cfg", false, "Too many levels of symbolic links", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the entire message, where the table looks for a part of it. The link and the path asked
// for are the same here because the last name is itself the link. "secret" is never made in this
// folder: the refusal does not depend on the target being there.
TEST(FileIO, RefusalNamesTheLinkAndThePath) {
  const std::string parent = testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  TempDir tmp("twk-links-", parent);
  MakeDir(tmp / "open", 0777);
  Link("../secret", tmp / "open/cfg");
  const Error err = utils::ReplaceFile(tmp / "open/cfg", "x", utils::FileMode::KeepOr(0644));
  EXPECT_EQ(err.Text(), kRefused + (tmp / "open/cfg") + " for " + (tmp / "open/cfg") + ": directory " + (tmp / "open") +
                            " is writable by group or others");
}

// The bits do not come from the umask: a new file gets the asked bits, an
// existing one keeps its own or gets the asked ones, as the rule says.
TEST(FileIO, ModesIgnoreTheUmask) {
  struct Case {
    const char* name;
    utils::FileMode mode;
    int old_bits;  // -1: no old file
    mode_t want;
  };
  const Case cases[] = {
      {"new file, keep", utils::FileMode::KeepOr(0644), -1, 0644},
      {"new file, always", utils::FileMode::Always(0644), -1, 0644},
      {"old file keeps its bits", utils::FileMode::KeepOr(0644), 0600, 0600},
      {"old world-writable file keeps its bits", utils::FileMode::KeepOr(0644), 0666, 0666},
      {"old file gets the fixed bits", utils::FileMode::Always(0644), 0666, 0644},
  };
  // Mask 0 would let through bits nobody asked for, and 077 would take asked ones away: 0644
  // created under 077 comes out as 0600. Agreement under all three masks shows that the bits are
  // set apart from the file's creation.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (const Case& c : cases) {
      // A new folder for each case, so that the cases without an old file really start with none.
      TempDir tmp("twk-modes-");
      const std::string path = tmp / "f";
      if (c.old_bits >= 0) {
        testing::WriteFile(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.old_bits)), 0);
      }
      // The umask is the whole process's. It is changed for this one call and put back before an
      // ASSERT can leave the test.
      const mode_t old_mask = ::umask(mask);
      const Error err = utils::ReplaceFile(path, "new", c.mode);
      ::umask(old_mask);
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.want) << c.name << " under umask 0" << std::oct << mask;
    }
  }
}

// A link named like a stale temporary is not removed, nor is the file it
// names; and a path through a refused link removes nothing where it points.
TEST(FileIO, StaleTemporaryRemovalStaysInTheTrustedFolder) {
  // A child that exits at once and is waited for gives a pid with no process behind it. Until
  // waitpid has run, the child is a zombie and its pid still counts as existing.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit() would
  // run and flush a second time.
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name is a dot, the file's name, ".tmp-", the writer's pid and a number: for "cfg" and pid
  // 4242, ".cfg.tmp-4242-1".
  const std::string stale = ".cfg.tmp-" + std::to_string(gone) + "-1";

  TempDir tmp("twk-stale-");
  MakeDir(tmp / "elsewhere", 0755);
  testing::WriteFile(tmp / "elsewhere/precious", "keep");
  // Name and pid both fit a temporary of "cfg" whose writer is gone; being a link is what must
  // spare it.
  Link("elsewhere/precious", tmp / stale);
  EXPECT_EQ(utils::RemoveStaleTemporaries(tmp / "cfg"), 0);
  EXPECT_TRUE(fs::is_symlink(tmp / stale));
  EXPECT_EQ(ReadFile(tmp / "elsewhere/precious"), "keep");

  // "open" is writable by all: the link in it is not followed, so the stale
  // temporary beside its target stays.
  MakeDir(tmp / "open", 0777);
  testing::WriteFile(tmp / ("elsewhere/" + stale), "half");
  Link("../elsewhere/cfg", tmp / "open/cfg");
  EXPECT_EQ(utils::RemoveStaleTemporaries(tmp / "open/cfg"), 0);
  EXPECT_EQ(ReadFile(tmp / ("elsewhere/" + stale)), "half");
}

// An empty path drops the space before it as well, which gives "poll: " and not "poll : ". The
// error number is an argument, so a later change of errno does not matter.
TEST(FileIO, SysErrorNamesTheOperationAndThePath) {
  EXPECT_EQ(utils::SysError("open", "/x/y", ENOENT).Text(), "open /x/y: No such file or directory");
  EXPECT_EQ(utils::SysError("poll", "", EINTR).Text(), "poll: Interrupted system call");
}

class FileIOTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary object that is closed at the end of the statement, so the file is
  // complete when Touch returns.
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before `dir_`, which is initialised from it; members are initialised in the order of
  // their declaration, so the two must not be swapped.
  testing::TempDir tmp_{"twk-fileio-"};
  std::filesystem::path dir_{tmp_.Path()};
};

// Only this file's temporaries, of the writer's own name pattern, whose
// writer is gone (or is this process, which has not begun a write).
TEST_F(FileIOTest, StaleTemporariesOfTheFileAreRemoved) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  Touch("cfg.json");
  Touch(".cfg.json.tmp-" + dead + "-3");    // removed: its writer is gone
  Touch(".cfg.json.tmp-" + self + "-0");    // removed: ours, from before this start
  Touch(".cfg.json.tmp-1-2");               // kept: process 1 is alive
  Touch(".cfg.json.tmp-" + dead + "-x");    // kept: not the pattern
  Touch(".cfg.json.tmp-" + dead);           // kept: not the pattern
  Touch("cfg.json.tmp-" + dead + "-1");     // kept: not the pattern
  Touch(".other.json.tmp-" + dead + "-1");  // kept: another file's
  EXPECT_EQ(utils::RemoveStaleTemporaries(Path("cfg.json")), 2);
  std::vector<std::string> kept = {".cfg.json.tmp-" + dead,
                                   ".cfg.json.tmp-" + dead + "-x",
                                   ".cfg.json.tmp-1-2",
                                   ".other.json.tmp-" + dead + "-1",
                                   "cfg.json",
                                   "cfg.json.tmp-" + dead + "-1"};
  // The list above is not in byte order ("tmp-1-2" sorts before the names with the dead pid),
  // while Names() returns a sorted one.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(), kept);
}

// Through a symbolic link, the temporaries sit beside the link's target.
// The link lives in the build tree: only there is every directory on its
// way one that no other user can change, which a followed link needs.
TEST(FileIO, ReplaceThroughALinkAndItsTemporaries) {
  const std::string parent = testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  testing::TempDir tmp("twk-fileio-", parent);
  const std::filesystem::path dir_ = tmp.Path();
  auto Path = [&](const std::string& name) { return (dir_ / name).string(); };
  std::filesystem::create_directory(dir_ / "real");
  ASSERT_EQ(::symlink("real/target.json", Path("link.json").c_str()), 0);  // dangling until written
  ASSERT_FALSE(utils::ReplaceFile(Path("link.json"), "one", utils::FileMode::KeepOr(0640)));
  struct stat st {};
  // lstat looks at the link itself, to see that the write kept it; the stat below looks at the
  // file that the write made.
  ASSERT_EQ(::lstat(Path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(Path("real/target.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The temporary is named after "target.json" and not after the link, because that is the file
  // being replaced. With our own pid in the name, no dead child is needed.
  std::ofstream(dir_ / "real" / (".target.json.tmp-" + std::to_string(::getpid()) + "-9")) << "half";
  EXPECT_EQ(utils::RemoveStaleTemporaries(Path("link.json")), 1);
  ASSERT_FALSE(utils::ReplaceFile(Path("link.json"), "two", utils::FileMode::KeepOr(0640)));
  std::ifstream in(dir_ / "real" / "target.json");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "two");
  // One entry is left, "target.json": neither the planted temporary nor one from the second write
  // remains. The {} is a default-made iterator, which marks the end.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
}

}  // namespace
}  // namespace twk
