// The rsyslog and logrotate set-up: the two drop-in files that make the
// host's rsyslog write an RFC 5424 copy of every record to the file the
// plugin follows, installed when missing, with rsyslog restarted after each.
// The logrotate file rotates by renaming and then has rsyslog reopen its
// output, so no record is written where nobody reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/exception/result.h"
#include "src/services/command.h"

namespace twk::services {

// One drop-in file: where it goes and its template, in which "%s" stands for
// the output file path and "%%" for a percent sign.
struct DropIn {
  std::string Path;
  std::string Template;
};

// What the logrotate file's postrotate script runs to make rsyslog reopen
// its output: the script Debian's own /etc/logrotate.d/rsyslog runs (it
// sends SIGHUP to rsyslog.service).
inline constexpr std::string_view kDefaultRotateCommand = "/usr/lib/rsyslog/rsyslog-rotate";

// The command start-up puts in force: $TARNWICK_RSYSLOG_ROTATE when set,
// non-empty and accepted by CheckRotateCommand, else kDefaultRotateCommand.
// A value that is refused leaves the default in force and its error in
// `refused`, when given; an unset or empty variable is no error. Reads the
// environment: start-up's to call, once.
std::string RotateCommand(Error* refused = nullptr);

// Empty when `command` may stand as the postrotate script of a file root's
// logrotate runs: an absolute path of printable ASCII without white space.
// A line feed would end the script and let the value add directives of its
// own, such as another file to rotate.
Error CheckRotateCommand(std::string_view command);

// The root under which the drop-in directories live: $TARNWICK_ETC_DIR, or
// "/etc" when that is unset or empty. Reads the environment: start-up's to
// call, once.
std::string EtcDir();

// The fixed table under `etc_dir`: the rsyslog drop-in first, the logrotate
// file second, whose postrotate script runs `rotate_command`
// (kDefaultRotateCommand when empty).
std::vector<DropIn> DropInTable(std::string_view etc_dir, std::string_view rotate_command);

// The template with "%s" replaced by `path` and "%%" by "%"; nothing else.
std::string FormatDropIn(std::string_view tmpl, std::string_view path);

// Empty when `path` may be written into files that root daemons act on: an
// absolute path free of control characters, white space, double quotes,
// backslashes and braces (each would let the value break out of its quoted
// string or block and inject directives), and of the glob characters "*",
// "?" and "[" (logrotate would act on every file the pattern matches).
Error CheckOutputPath(std::string_view path);

// Creates every missing file of the table (never rewrites an existing one)
// and runs "service rsyslog restart" after each one created, with
// `output_path` (the RSyslogFilePath of the record in force) as the file
// rsyslog writes. A file is created with mode 0644 whatever the umask, and
// only as a new file: a link in its place (even a dangling one) is neither
// followed nor replaced, and is an error. Stops at the first failure and
// returns it. When a file could not be created because its directory is
// missing (rsyslog or logrotate not installed), that directory is put in
// `missing_dir` when given.
Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd, std::string_view output_path,
                       std::string* missing_dir = nullptr);

}  // namespace twk::services
