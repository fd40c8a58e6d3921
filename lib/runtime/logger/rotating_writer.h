// A size-rotated log file. The file is opened at the first write; a write
// that would take the file past its limit first renames it to a backup named
// by the UTC time ("tarnwick-2024-03-05T09-07-02.004.log") and starts a new
// one. Old backups are counted, aged and gzip-compressed by one background
// task per writer, so a write never waits for clean-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  ::twk::Error openExistingOrNew(size_t write_len);
  ::twk::Error openNew();
  ::twk::Error rotate();
  void requestCleanup();
  void cleanupPass();

  const Options opts_;
  std::mutex mu_;  // guards fd_ and size_: one whole record per write
  sync::UniqueFd fd_;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  bool cleanup_pending_ = false;
  std::jthread cleanup_;  // last: stopped and joined before the members above go
};

}  // namespace twk::logger
