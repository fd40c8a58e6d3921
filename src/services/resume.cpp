/*
 * Turns a saved read position into a ResumePlan by testing candidates in a fixed order: the
 * position file itself, then the followed file, then its ".1" copy. A plan starts out as kFresh,
 * and only a candidate that passes HoldsPosition changes that, so each early return means reading
 * from the start. The checks run on an open descriptor, and that same descriptor is moved into the
 * plan, so a rename after the check cannot swap the file that gets read.
 */
#include "src/services/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "lib/utils/fileio.h"
#include "lib/utils/timeutil.h"

namespace twk::services {

namespace {

sync::UniqueFd OpenFile(const std::string& path, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the S_ISREG test below then turns both away.
  sync::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sync::UniqueFd();
  return fd;
}

// An inode number is unique only within its device and can be reused once a file is deleted, so
// callers pair this with HoldsPosition.
bool SameFile(const struct stat& st, const model::FilePosition& at) {
  return static_cast<uint64_t>(st.st_dev) == at.Device && static_cast<uint64_t>(st.st_ino) == at.Inode;
}

}  // namespace

bool HoldsPosition(int fd, const model::FilePosition& at) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < at.Offset) return false;
  std::array<char, model::kFingerprintBytes> head, tail;
  // The lengths come from the saved position, so they are bounded before they size reads into the
  // fixed buffers. A TailLength above Offset would make the unsigned subtraction below wrap.
  if (at.HeadLength > head.size() || at.TailLength > tail.size() || at.TailLength > at.Offset) return false;
  if (!utils::ReadAllAt(fd, head.data(), at.HeadLength, 0)) return false;
  // The tail ends right before Offset: with Offset 1000 and TailLength 10 it is bytes 990 to 999.
  if (!utils::ReadAllAt(fd, tail.data(), at.TailLength, static_cast<off_t>(at.Offset - at.TailLength))) return false;
  return model::Fingerprint(std::string_view(head.data(), at.HeadLength)) == at.HeadFingerprint &&
         model::Fingerprint(std::string_view(tail.data(), at.TailLength)) == at.TailFingerprint;
}

ResumePlan PlanResume(const std::string& position_file, const std::string& followed_path) {
  ResumePlan plan;
  const model::PositionFileRead read = model::ReadPositionFile(position_file);
  const std::string from_start = ": reading " + followed_path + " from its start";
  if (read.State == model::PositionFileState::kMissing) {
    plan.Case = "no position file";
    plan.Line = "no read position saved in " + position_file + from_start;
    return plan;
  }
  if (read.State == model::PositionFileState::kUnreadable) {
    plan.Case = "position file unreadable";
    plan.Line = "the read position in " + position_file + " cannot be used (" + read.Why + ")" + from_start;
    plan.Problem = true;
    return plan;
  }
  const model::SavedPosition& saved = read.Position;
  // The paths are compared as text, so another spelling of the same file counts as another file.
  if (saved.Path != followed_path) {
    plan.Case = "position for another file";
    plan.Line = "the read position in " + position_file + " is for " + saved.Path + from_start;
    plan.Problem = true;
    return plan;
  }
  const model::FilePosition& at = saved.At;
  const std::string where = "offset " + std::to_string(at.Offset) + " of inode " + std::to_string(at.Inode);

  struct stat st {};
  sync::UniqueFd file = OpenFile(followed_path, st);
  const bool same = file && SameFile(st, at);
  // Both tests are needed: a file truncated in place keeps its inode but no longer holds the
  // bytes.
  if (same && HoldsPosition(file.get(), at)) {
    plan.How = ResumePlan::Kind::kResume;
    plan.Case = "resumed";
    plan.Line = "going on reading " + followed_path + " at offset " + std::to_string(at.Offset) + " (saved at " +
                utils::FormatRFC3339Nano(saved.SavedAt) + ")";
    plan.File = std::move(file);
    plan.Offset = at.Offset;
    plan.StartTime = saved.StartTime;
    return plan;
  }

  // Rotated while the plugin was down: moved away (the copy is the very
  // file, found by its identity) or copied and truncated (found by its
  // bytes). Either way the copy holds the position's bytes.
  const std::string copy_path = followed_path + ".1";
  struct stat cst {};
  sync::UniqueFd copy = OpenFile(copy_path, cst);
  // Found by its bytes alone only where there are enough of them to tell
  // one file from another: with fewer, any copy would do.
  const bool copy_is_it = copy && (SameFile(cst, at) || at.Offset >= model::kFingerprintBytes);
  if (copy_is_it && HoldsPosition(copy.get(), at)) {
    plan.How = ResumePlan::Kind::kCatchUp;
    plan.Case = "caught up from rotated copy";
    // A copy of 5000 bytes with Offset 4200 gives 800. The size is the one taken when the copy was
    // opened.
    plan.CaughtUpBytes = static_cast<uint64_t>(cst.st_size) - at.Offset;
    plan.Line = followed_path + " was rotated while the plugin was stopped: reading " + copy_path + " from offset " +
                std::to_string(at.Offset) + " (" + std::to_string(plan.CaughtUpBytes) + " bytes), then " +
                followed_path + " from its start";
    plan.File = std::move(copy);
    plan.Offset = at.Offset;
    plan.StartTime = saved.StartTime;
    return plan;
  }

  // How, File and StartTime keep their defaults from here on, which makes this a fresh start.
  plan.Case = "position not found";
  plan.Problem = true;
  plan.BytesNotFound = saved.Length - at.Offset;
  std::string why;
  // st is meaningful only if the open succeeded, which `same` implies.
  if (same && static_cast<uint64_t>(st.st_size) < at.Offset) {
    why = followed_path + " is shorter than that (" + std::to_string(st.st_size) + " bytes)";
  } else if (same) {
    why = followed_path + " no longer holds what was read of it (truncated or rewritten)";
  } else if (file) {
    why = followed_path + " is another file now";
  } else {
    why = followed_path + " is missing";
  }
  plan.Line = "the read position (" + where + ") is neither in " + followed_path + " nor in " + copy_path + ": " + why +
              "; at least " + std::to_string(plan.BytesNotFound) + " bytes read before the stop could not be found" +
              from_start;
  return plan;
}

}  // namespace twk::services
