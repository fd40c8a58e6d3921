#include "src/services/rsyslog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/runtime/sync/unique_fd.h"
#include "lib/utils/fileio.h"
#include "src/model/config.h"

extern char** environ;

namespace twk::services {

namespace {

using sync::UniqueFd;

// The stored forms: every percent sign of the output doubled, "%s" where the
// path goes. Tabs and the backslash-n inside the rsyslog template are literal.
constexpr std::string_view kRSyslogTemplate =
    "$template my-rfc5424,\"<%%PRI%%>1 %%TIMESTAMP:::date-rfc3339%% %%HOSTNAME%% %%APP-NAME%% %%PROCID%% "
    "%%MSGID%% %%STRUCTURED-DATA%% %%msg%%\\n\"\n"
    "\t\t\taction(template=\"my-rfc5424\" type=\"omfile\" dirCreateMode=\"0700\" FileCreateMode=\"0644\" "
    "File=\"%s\")";

constexpr std::string_view kLogrotateTemplate =
    "%s {\n"
    "\t\t\tweekly\n"
    "\t\t\trotate 1\n"
    "\t\t\tsize 50M\n"
    "\t\t\tcopytruncate\n"
    "\t\t}";

std::string ErrnoText(int err) { return std::strerror(err); }

constexpr auto PathError = &utils::SysError;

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

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

void WriteStderrLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text).push_back('\n');
  // One write per line, so concurrent diagnostics never interleave mid-line.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

Result<std::string> CMD::Exec(const std::string& name, const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return MakeError("exec: " + name + ": pipe: " + ErrnoText(errno));
  UniqueFd rd(p[0]), wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), STDERR_FILENO);

  // The plugin blocks SIGINT in every thread and ignores SIGPIPE; the child
  // starts with the ordinary dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) return MakeError("exec: \"" + name + "\": executable file not found in $PATH");
    return MakeError("exec: \"" + name + "\": " + ErrnoText(rc));
  }
  wr.reset();

  // Read until the child has ended, not until the pipe closes: a daemon the
  // command starts may inherit the pipe and hold it open for its lifetime.
  UniqueFd pidfd(PidfdOpen(pid));
  std::string out;
  char buf[4096];
  bool exited = false;
  ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);
  for (;;) {
    pollfd fds[2] = {{rd.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int nfds = pidfd ? 2 : 1;
    if (!exited) {
      if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (nfds == 2 && (fds[1].revents & POLLIN)) exited = true;
    }
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;                    // every writer closed
    if (exited) break;                    // drained what the child left behind
    if (n < 0 && errno != EAGAIN) break;  // unreadable pipe: fall back to waiting
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError("wait: " + name + ": " + ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return MakeError(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return out;
}

std::string EtcDir() {
  const char* v = std::getenv("TARNWICK_ETC_DIR");
  return (v && *v) ? std::string(v) : std::string("/etc");
}

std::vector<DropIn> DropInTable() {
  const std::string root = EtcDir();
  return {
      {root + "/rsyslog.d/100-agent.conf", kRSyslogTemplate},
      {root + "/logrotate.d/agent", kLogrotateTemplate},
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

Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd) {
  auto cfg = model::InForce().Load();
  return configureRSyslog(table, cmd, cfg ? std::string_view(cfg->RSyslogFilePath) : std::string_view());
}

Error configureRSyslog(const std::vector<DropIn>& table, CMDer& cmd, std::string_view output_path) {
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
    UniqueFd created(::open(entry.Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!created) {
      result = PathError("open", entry.Path, errno);
      break;
    }
    int fd = created.get();
    opened.emplace_back(std::move(created), entry.Path);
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
