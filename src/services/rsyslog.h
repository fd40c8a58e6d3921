// The rsyslog and logrotate set-up: the two drop-in files that make the
// host's rsyslog write an RFC 5424 copy of every record to the file the
// plugin follows, and the child-process runner used to restart rsyslog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"

namespace twk::services {

// Runs a command to completion. Implementations may be replaced in tests.
class CMDer {
 public:
  virtual ~CMDer() = default;
  // The combined standard output and standard error of the finished command;
  // an error when it cannot be started or exits with a non-zero status.
  virtual Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) = 0;
};

// Runs the command as a child process, looked up in PATH, without a shell.
class CMD final : public CMDer {
 public:
  Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) override;
};

// One drop-in file: where it goes and its template, in which "%s" stands for
// the output file path and "%%" for a percent sign.
struct DropIn {
  std::string Path;
  std::string_view Template;
};

// The root under which the drop-in directories live: $TARNWICK_ETC_DIR, or
// "/etc" when that is unset or empty.
std::string EtcDir();

// The fixed table: the rsyslog drop-in first, the logrotate file second.
std::vector<DropIn> DropInTable();

// The template with "%s" replaced by `path` and "%%" by "%"; nothing else.
std::string FormatDropIn(std::string_view tmpl, std::string_view path);

// Empty when `path` may be written into files that root daemons act on: an
// absolute path free of control characters, white space, double quotes,
// backslashes and braces (each would let the value break out of its quoted
// string or block and inject directives), and of the glob characters "*",
// "?" and "[" (logrotate would act on every file the pattern matches).
Error CheckOutputPath(std::string_view path);

// Creates every missing file of the table (never rewrites an existing one)
// and runs "service rsyslog restart" after each one created. Stops at the
// first failure and returns it. The output path is the RSyslogFilePath of
// the record in force.
Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd);
// As above with an explicit output path.
Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd, std::string_view output_path);

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" to standard error: the set-up's and
// the follower's own diagnostics, which stay out of the plugin's log.
void WriteStderrLine(std::string_view text);

}  // namespace twk::services
