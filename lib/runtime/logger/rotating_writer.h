// A size-rotated log file. The file is opened at the first write; a write
// that would take the file past its limit first renames it to a backup named
// by the UTC time ("tarnwick-2024-03-05T09-07-02.004.log") and starts a new
// one. Old backups are counted, aged and gzip-compressed by one background
// task per writer, so a write never waits for clean-up.
//
// The log's directory may be writable by a user other than the one the
// writer runs as (root). Every file is therefore opened relative to a
// descriptor of that directory, without following a symbolic link, and new
// files are created exclusively. A name already taken by something that is
// not a regular file of ours (a symbolic link, a fifo, a directory, a file
// with a second hard link, a file of a user other than us or the
// directory's owner that we did not make) is reported and left as it is:
// never opened for writing, truncated, chmodded or chowned. Modes and owners
// are copied only onto files the writer has just created, through their
// descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/logger/log.h"
#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/timeutil.h"

namespace twk::logger {

class RotatingFileWriter final : public Writer {
 public:
  struct Options {
    std::string FileName;
    int64_t MaxSizeBytes = 0;
    int MaxBackups = 0;  // backup names kept (a backup and its .gz count once); 0: no limit
    int MaxAgeDays = 0;  // 0: no age limit
    bool Compress = true;
    // The time of rotations (backup names) and of the age rule.
    utils::Time (*Clock)() = &utils::Now;
    // Receives what the writer refused to touch; null: standard error.
    // Called without the writer's lock held, from the writing task or the
    // clean-up task; `live` notices concern the log file itself, which
    // then cannot take a record.
    struct Notice {
      std::string text;
      bool live = false;
      SourceLocation where;
    };
    std::function<void(const Notice&)> OnNotice = nullptr;
  };

  explicit RotatingFileWriter(Options opts);
  ~RotatingFileWriter() override;  // stops the clean-up task, closes the file

  bool Write(std::string_view bytes) override { return !WriteRecord(bytes); }
  // Errors: "write length %d exceeds maximum file size %d", "can't make
  // directories for new logfile: %s", "can't rename log file: %s", "can't
  // open new logfile: %s", "error getting log file info: %s".
  ::twk::Error WriteRecord(std::string_view bytes) override;
  // Closes the file; a later write opens it again.
  int Close() override;

  const Options& options() const { return opts_; }

  // The backup name for a rotation at `t` (UTC).
  static std::string BackupName(std::string_view file_name, const utils::Time& t);

 private:
  struct Dir {
    sync::UniqueFd fd;
    uid_t owner = 0;
  };
  ::twk::Error writeLocked(std::string_view bytes);
  ::twk::Error openDir(Dir& d, bool make);
  ::twk::Error openExistingOrNew(size_t write_len);
  ::twk::Error createLive(const Dir& d, mode_t mode, const struct stat* owner_of);
  ::twk::Error rotate();
  ::twk::Error refuseLive(std::string why);
  void notify(Options::Notice n);
  void requestCleanup();
  void cleanupPass();

  const Options opts_;
  const std::string dir_;   // the log's directory ("." when the name has none)
  const std::string base_;  // the log file's name in it
  std::mutex mu_;           // guards fd_, size_ and the notices below: one whole record per write
  sync::UniqueFd fd_;
  int64_t size_ = 0;
  // The owner of the open log file, whose backups clean-up may compress;
  // -1 while none is open.
  std::atomic<int64_t> live_uid_{-1};
  std::string refused_live_;              // the last refusal of the log file's name, told once
  std::vector<Options::Notice> pending_;  // told once the lock is released

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  bool cleanup_pending_ = false;
  std::jthread cleanup_;  // last: stopped and joined before the members above go
};

}  // namespace twk::logger
