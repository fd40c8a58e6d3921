#include "src/services/rsyslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/fileio.h"
#include "src/services/stderr_line.h"

namespace twk::services {

namespace {

using sync::UniqueFd;

// The stored forms: every percent sign of the output doubled, "%s" where the
// path goes. Tabs and the backslash-n inside the rsyslog template are literal.
// The copy holds every record of the host, auth records included, which
// /var/log/auth.log keeps from other users: rsyslog creates it 0640.
constexpr std::string_view kRSyslogTemplate =
    "$template my-rfc5424,\"<%%PRI%%>1 %%TIMESTAMP:::date-rfc3339%% %%HOSTNAME%% %%APP-NAME%% %%PROCID%% "
    "%%MSGID%% %%STRUCTURED-DATA%% %%msg%%\\n\"\n"
    "\t\t\taction(template=\"my-rfc5424\" type=\"omfile\" dirCreateMode=\"0700\" FileCreateMode=\"0640\" "
    "File=\"%s\")";

// Renamed, then rsyslog reopens its output by name: every record is in the
// old file or the new one, and the follower drains the old one before it
// turns to the new. (copytruncate loses what rsyslog writes between the copy
// and the truncation, and whatever the follower had not read yet.)
// "nocreate": rsyslog makes the new file with its first record after the
// HUP. A new file made by logrotate (Debian's logrotate.conf says "create"
// for every file) would appear before the HUP, and the follower would turn
// to it while rsyslog still writes to the renamed one.
// "maxsize" leaves "weekly" in force; "size" would override it. Split around
// the command, which goes between the two halves.
constexpr std::string_view kLogrotateHead =
    "%s {\n"
    "\t\t\tweekly\n"
    "\t\t\trotate 1\n"
    "\t\t\tmaxsize 50M\n"
    "\t\t\tnocreate\n"
    "\t\t\tpostrotate\n"
    "\t\t\t\t";
constexpr std::string_view kLogrotateTail =
    "\n"
    "\t\t\tendscript\n"
    "\t\t}";

constexpr auto PathError = &utils::SysError;

constexpr mode_t kDropInMode = 0644;

// A byte as it may appear in an error text: printable ASCII as is, the rest
// as \xHH, so that a hostile path cannot forge log lines.
void AppendVisible(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

using utils::WriteAll;

// A failed close of a set-up file leaves its content in doubt; the process
// stops rather than run on a half-installed set-up.
[[noreturn]] void ExitOnCloseFailure(const Error& e) {
  WriteStderrLine(e.Text());
  std::_Exit(1);
}

}  // namespace

std::string EtcDir() {
  const char* v = std::getenv("TARNWICK_ETC_DIR");
  return (v && *v) ? std::string(v) : std::string("/etc");
}

Error CheckRotateCommand(std::string_view command) {
  auto refuse = [&](std::string_view why) {
    std::string t = "refusing TARNWICK_RSYSLOG_ROTATE \"";
    AppendVisible(t, command);
    t.append("\" (").append(why).append("), the logrotate file runs ").append(kDefaultRotateCommand);
    return MakeError(std::move(t));
  };
  if (command.empty() || command.front() != '/') return refuse("not an absolute path");
  for (unsigned char c : command) {
    if (c <= 0x20 || c >= 0x7f) return refuse("holds white space, a control character or a non-ASCII byte");
  }
  return {};
}

std::string RotateCommand(Error* refused) {
  const char* v = std::getenv("TARNWICK_RSYSLOG_ROTATE");
  if (v == nullptr || *v == '\0') return std::string(kDefaultRotateCommand);
  if (Error e = CheckRotateCommand(v)) {
    if (refused != nullptr) *refused = e;
    return std::string(kDefaultRotateCommand);
  }
  return v;
}

std::vector<DropIn> DropInTable(std::string_view etc_dir, std::string_view rotate_command) {
  const std::string root(etc_dir);
  if (rotate_command.empty()) rotate_command = kDefaultRotateCommand;
  // The command is text of the template's own: its percent signs doubled.
  std::string logrotate(kLogrotateHead);
  for (char c : rotate_command) {
    logrotate.push_back(c);
    if (c == '%') logrotate.push_back('%');
  }
  logrotate.append(kLogrotateTail);
  return {
      {root + "/rsyslog.d/100-agent.conf", std::string(kRSyslogTemplate)},
      {root + "/logrotate.d/agent", std::move(logrotate)},
  };
}

std::string FormatDropIn(std::string_view tmpl, std::string_view path) {
  std::string out;
  out.reserve(tmpl.size() + path.size());
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (tmpl[i + 1] == 's') {
        out.append(path);
        ++i;
        continue;
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

Error CheckOutputPath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    std::string t = "refusing to write rsyslog and logrotate configs: RSyslogFilePath \"";
    AppendVisible(t, path);
    t.append("\" ").append(why);
    return MakeError(std::move(t));
  };
  if (path.empty() || path.front() != '/') return refuse("is not an absolute path");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
    if (c == ' ') return refuse("holds white space");
    if (c == '"' || c == '\\' || c == '{' || c == '}') return refuse("holds a quote, backslash or brace");
    // logrotate expands the path of its file as a glob: "/var/log/*.log"
    // would have it truncate and rotate every matching file.
    if (c == '*' || c == '?' || c == '[') return refuse("holds a glob character (*, ? or [)");
  }
  return {};
}

Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd, std::string_view output_path,
                       std::string* missing_dir) {
  std::vector<std::pair<UniqueFd, std::string>> opened;
  Error result;
  for (const auto& entry : table) {
    UniqueFd existing(::open(entry.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (existing) {
      opened.emplace_back(std::move(existing), entry.Path);
      continue;
    }
    // Only a missing file is installed; a file that is there but unreadable
    // is someone else's decision and is left alone.
    if (errno != ENOENT) continue;
    if (Error e = CheckOutputPath(output_path)) {
      result = e;
      break;
    }
    // A new file of our own, never one reached through a link (a dangling
    // link also reads as missing). rsyslogd and logrotate run as root and
    // read it: 0644 whatever umask we were started with, set after the
    // create because the umask masks open's mode.
    UniqueFd created(::open(entry.Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDropInMode));
    if (!created) {
      const int err = errno;
      result = PathError("open", entry.Path, err);
      if (const std::string dir = std::filesystem::path(entry.Path).parent_path().string();
          err == ENOENT && missing_dir != nullptr && !std::filesystem::exists(dir)) {
        *missing_dir = dir;
      }
      break;
    }
    int fd = created.get();
    opened.emplace_back(std::move(created), entry.Path);
    if (::fchmod(fd, kDropInMode) != 0) {
      result = PathError("chmod", entry.Path, errno);
      break;
    }
    if (Error e = WriteAll(fd, FormatDropIn(entry.Template, output_path), entry.Path)) {
      result = e;
      break;
    }
    auto restarted = cmd.Exec("service", {"rsyslog", "restart"});
    if (!restarted) {
      result = restarted.error();
      break;
    }
  }
  for (auto& [fd, path] : opened) {
    if (fd.reset() != 0) ExitOnCloseFailure(PathError("close", path, errno));
  }
  return result;
}

}  // namespace twk::services
