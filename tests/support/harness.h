// Whole-process test support: child processes stopped by their pid, a
// private rsyslogd with its own socket, work directory and pid file, a
// `service` shim, the reference agent with a reader for the JSON lines it
// writes, requests to a running plugin's control pipe (curl, and the
// agent's `send`), and waits for the plugin's counters. Every start waits
// until its process listens, not just until its socket file is there. The
// temporary folder, file reads and bounded waits of files.h are reachable
// under this namespace too.
//
// Header-only; link the test with simdjson::simdjson. Binaries are found in
// $TWK_BIN_DIR (set by twk_test), falling back to build/bin under
// $TWK_SOURCE_DIR.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/sockets.h"

extern char** environ;

namespace twk::harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------- files

using twk::testing::ReadFile;
using twk::testing::TempDir;
using twk::testing::WaitUntil;

// Writes through a temporary name and a rename, so a follower or a
// polling reader never sees half a file.
inline bool WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  const std::string tmp = path + ".tmp-harness";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out.flush()) return false;
  }
  ::chmod(tmp.c_str(), mode);
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

inline bool AppendFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << data;
  return static_cast<bool>(out.flush());
}

// The configuration file the plugin reads (any JSON text).
inline bool WriteConfig(const std::string& path, const std::string& json) { return WriteFile(path, json); }

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

using twk::testing::DialUnix;
using twk::testing::ListedAsListening;
using twk::testing::Listening;

inline size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

inline size_t CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// --------------------------------------------------------------- binaries

inline std::string BinDir() {
  if (const char* d = std::getenv("TWK_BIN_DIR"); d != nullptr && *d != '\0') return d;
  if (const char* s = std::getenv("TWK_SOURCE_DIR"); s != nullptr && *s != '\0') return std::string(s) + "/build/bin";
  return "build/bin";
}
inline std::string PluginBin() { return BinDir() + "/tarnwick"; }
inline std::string AgentBin() { return BinDir() + "/tarnwick-agent"; }

// A program found in PATH or in the sbin folders that a plain user's PATH
// may lack; empty when absent.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// ---------------------------------------------------------------- process

struct Exit {
  bool exited = false;  // false: still running when the wait gave up
  int code = -1;        // exit status, or 128 + signal number
  bool signaled = false;
};

struct SpawnOptions {
  std::vector<std::string> argv;
  // "NAME=value" entries added to (or replacing in) the test's environment;
  // "NAME" alone removes the variable.
  std::vector<std::string> env;
  std::string cwd;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;  // empty: /dev/null
  std::string stdin_path;   // empty: /dev/null
};

inline std::vector<std::string> MergeEnv(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& c : changes) {
    auto eq = c.find('=');
    std::string k = c.substr(0, eq);
    if (eq == std::string::npos) {
      vars.erase(k);
      continue;
    }
    if (!vars.count(k)) order.push_back(k);
    vars[k] = c.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    auto it = vars.find(k);
    if (it != vars.end()) out.push_back(k + "=" + it->second);
  }
  return out;
}

// A child process owned by the test: spawned with a clean signal mask and
// default dispositions, waited for with a deadline, killed (SIGKILL, by its
// pid) and reaped on destruction if still running.
class Process {
 public:
  Process() = default;
  explicit Process(const SpawnOptions& o) { Start(o); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept { *this = std::move(other); }
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      Kill();
      pid_ = std::exchange(other.pid_, -1);
      exit_ = other.exit_;
      error_ = std::move(other.error_);
    }
    return *this;
  }
  ~Process() { Kill(); }

  bool Start(const SpawnOptions& o) {
    Kill();
    exit_ = {};
    error_.clear();
    if (o.argv.empty()) {
      error_ = "empty argv";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto redirect = [&](int fd, const std::string& path, int flags) {
      posix_spawn_file_actions_addopen(&fa, fd, path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    };
    redirect(0, o.stdin_path, O_RDONLY);
    redirect(1, o.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
    redirect(2, o.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs = MergeEnv(o.env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      error_ = "spawn " + o.argv[0] + ": " + std::strerror(rc);
      return false;
    }
    pid_ = pid;
    return true;
  }

  pid_t Pid() const { return pid_; }
  bool Running() {
    Poll();
    return pid_ > 0;
  }
  const std::string& Error() const { return error_; }
  const Exit& Result() const { return exit_; }

  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Waits at most `limit` for the child to end; `exited` is false when it
  // is still running.
  Exit Wait(Clock::duration limit = seconds(30)) {
    WaitUntil([&] { return !Running(); }, limit, milliseconds(5));
    return exit_;
  }

  // Ends the child with SIGKILL unless it has ended, and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    Poll();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Record(status);
  }

 private:
  void Poll() {
    if (pid_ <= 0) return;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) Record(status);
    if (r < 0 && errno == ECHILD) pid_ = -1;
  }
  void Record(int status) {
    exit_.exited = true;
    exit_.signaled = WIFSIGNALED(status);
    exit_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  Exit exit_;
  std::string error_;
};

struct RunResult {
  int code = -1;  // -1: did not finish in time (then killed)
  std::string out;
  std::string err;
};

// Runs a command to completion (bounded), capturing its output in files
// under `scratch` (a folder of the test).
inline RunResult RunCommand(const std::vector<std::string>& argv, const std::string& scratch,
                            const std::vector<std::string>& env = {}, Clock::duration limit = seconds(30),
                            const std::string& stdin_path = {}) {
  static int seq = 0;
  const std::string base = scratch + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  SpawnOptions o{argv, env, "", base + ".out", base + ".err", stdin_path};
  Process p;
  RunResult r;
  if (!p.Start(o)) {
    r.err = p.Error();
    return r;
  }
  Exit e = p.Wait(limit);
  p.Kill();
  r.code = e.exited ? e.code : -1;
  r.out = ReadFile(base + ".out");
  r.err = ReadFile(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

// ------------------------------------------------------------ syslog lines

// The present time (less `ago`) as rsyslog's date-rfc3339 writes it: local
// time with microseconds and a numeric offset.
inline std::string Rfc3339Now(std::chrono::seconds ago = std::chrono::seconds(0)) {
  auto now = std::chrono::system_clock::now() - ago;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char head[32], frac[16], off[8];
  std::strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(frac, sizeof(frac), ".%06lld", static_cast<long long>(us % 1000000));
  long o = tm.tm_gmtoff;
  char sign = o < 0 ? '-' : '+';
  if (o < 0) o = -o;
  std::snprintf(off, sizeof(off), "%c%02ld:%02ld", sign, (o / 3600) % 100, (o / 60) % 60);
  return std::string(head) + frac + off;
}

// One line as the plugin's rsyslog template writes it (without its line
// feed): "<PRI>1 TIMESTAMP HOST APP PROCID MSGID SD MSG". rsyslog keeps the
// blank that leads a message, hence the two blanks before it.
inline std::string Rfc5424Line(int facility, int severity, const std::string& app, const std::string& msg,
                               const std::string& timestamp = Rfc3339Now(), const std::string& host = "e2e-host") {
  return "<" + std::to_string(facility * 8 + severity) + ">1 " + timestamp + " " + host + " " + app + " - - -  " + msg;
}

// ------------------------------------------------------------- /proc info

// A process still exists and is not a zombie.
inline bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  return twk::testing::ProcState("/proc/" + std::to_string(pid) + "/stat") != 'Z';
}

// A "Vm...:" field of /proc/PID/status in kB, or -1.
inline long ProcStatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// utime + stime of a process in clock ticks, or -1.
inline long ProcCpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(stat.substr(rp + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // After the command: state is field 3, utime 14, stime 15.
  if (f.size() < 13) return -1;
  return std::stol(f[11]) + std::stol(f[12]);
}

inline pid_t ReadPidFile(const std::string& path) {
  return static_cast<pid_t>(std::strtol(ReadFile(path).c_str(), nullptr, 10));
}

// Sends `sig` to the process named in a pid file and waits (bounded) until
// it is gone; SIGKILL if it outlives the wait.
inline void StopPidFromFile(const std::string& pidfile, int sig = SIGTERM, Clock::duration limit = seconds(10)) {
  pid_t pid = ReadPidFile(pidfile);
  if (pid <= 1) return;
  ::kill(pid, sig);
  if (!WaitUntil([&] { return !Alive(pid); }, limit)) {
    ::kill(pid, SIGKILL);
    WaitUntil([&] { return !Alive(pid); }, seconds(5));
  }
}

// ------------------------------------------------------- private rsyslogd

// An rsyslogd of the test's own: imuxsock on a socket in the folder (not
// /dev/log), its own work directory and pid file, and the drop-ins the
// plugin writes under <etc>/rsyslog.d. Daemonised, so that the `service`
// shim can restart it the same way; stopped by the pid in its pid file.
class PrivateRsyslogd {
 public:
  explicit PrivateRsyslogd(const std::string& dir, const std::string& etc) : dir_(dir), etc_(etc) {
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/work", ec);
    std::filesystem::create_directories(etc_ + "/rsyslog.d", ec);
    std::filesystem::create_directories(etc_ + "/logrotate.d", ec);
    WriteFile(Conf(), "global(workDirectory=\"" + dir_ +
                          "/work\")\n"
                          "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                          "input(type=\"imuxsock\" Socket=\"" +
                          Socket() +
                          "\" CreatePath=\"on\")\n"
                          "*.* action(type=\"omfile\" file=\"" +
                          dir_ +
                          "/all.log\")\n"
                          "$IncludeConfig " +
                          etc_ + "/rsyslog.d/*.conf\n");
  }
  PrivateRsyslogd(const PrivateRsyslogd&) = delete;
  PrivateRsyslogd& operator=(const PrivateRsyslogd&) = delete;
  ~PrivateRsyslogd() { Stop(); }

  static std::string Binary() { return FindProgram("rsyslogd"); }
  std::string Conf() const { return dir_ + "/rsyslog.conf"; }
  std::string PidFile() const { return dir_ + "/rsyslogd.pid"; }
  std::string Socket() const { return dir_ + "/log.sock"; }
  std::string AllLog() const { return dir_ + "/all.log"; }
  const std::string& Etc() const { return etc_; }
  // The command line the shim uses to start it again.
  std::vector<std::string> Command() const { return {Binary(), "-f", Conf(), "-i", PidFile()}; }

  // Starts the daemon and waits until its socket is there.
  bool Start(Clock::duration limit = seconds(20)) {
    RunResult r = RunCommand(Command(), dir_, {}, limit);
    if (r.code != 0) return false;
    return WaitUntil([&] { return IsSocket(Socket()) && Alive(ReadPidFile(PidFile())); }, limit);
  }
  pid_t Pid() const { return ReadPidFile(PidFile()); }
  void Stop() { StopPidFromFile(PidFile()); }

  // Sends one record through `logger -u`; true when logger succeeded.
  bool Log(const std::string& tag, const std::string& priority, const std::string& message) const {
    RunResult r = RunCommand({FindProgram("logger"), "-u", Socket(), "-t", tag, "-p", priority, "--", message}, dir_);
    return r.code == 0;
  }

 private:
  std::string dir_, etc_;
};

// -------------------------------------------------------------- the shim

enum class ShimAction {
  kRecord,   // only note the call
  kRestart,  // "rsyslog restart": stop the private rsyslogd and start it again
  kHup,      // "rsyslog restart": send SIGHUP to the private rsyslogd
};

// Writes an executable `service` into `bin_dir` that appends its
// arguments as one line to `calls_file`, performs `action` on `rsyslogd`
// (may be null for kRecord), appends the same line to `calls_file`.done
// once the action is complete (restart or HUP actions only), and exits with
// `exit_code`. Put `bin_dir` first in the plugin's PATH.
inline std::string WriteServiceShim(const std::string& bin_dir, const std::string& calls_file,
                                    ShimAction action = ShimAction::kRecord, const PrivateRsyslogd* rsyslogd = nullptr,
                                    int exit_code = 0) {
  std::error_code ec;
  std::filesystem::create_directories(bin_dir, ec);
  std::string s = "#!/bin/bash\necho \"$*\" >>'" + calls_file + "'\n";
  if (rsyslogd != nullptr && action != ShimAction::kRecord) {
    const std::string pidfile = rsyslogd->PidFile();
    s += "if [[ \"$*\" == \"rsyslog restart\" && -s '" + pidfile + "' ]]; then\n";
    s += "  pid=$(cat '" + pidfile + "')\n";
    if (action == ShimAction::kHup) {
      s += "  kill -HUP \"$pid\" 2>/dev/null\n";
    } else {
      s += "  kill \"$pid\" 2>/dev/null\n";
      s += "  for _ in $(seq 200); do kill -0 \"$pid\" 2>/dev/null || break; "
           "[[ $(awk '{print $3}' /proc/$pid/stat 2>/dev/null) == Z ]] && break; sleep 0.05; done\n";
      // The daemon must not inherit the plugin's descriptors (its sockets,
      // inotify and event descriptors).
      s += "  for fd in /proc/$$/fd/*; do n=${fd##*/}; [[ $n -gt 2 ]] && eval \"exec $n>&-\"; done\n";
      s += "  ";
      for (const auto& a : rsyslogd->Command()) s += "'" + a + "' ";
      s += "</dev/null >/dev/null 2>&1\n";
    }
    s += "fi\n";
    // The calls file notes the start of a call; this one its end, so a
    // test can wait until the daemon is back before it sends records.
    s += "echo \"$*\" >>'" + calls_file + ".done'\n";
  }
  s += "exit " + std::to_string(exit_code) + "\n";
  const std::string path = bin_dir + "/service";
  WriteFile(path, s, 0755);
  return path;
}

// Writes an executable `hup-rsyslogd` into `bin_dir` that sends SIGHUP to
// the private rsyslogd named by its pid file, and returns its path: the
// postrotate command of the plugin's logrotate file when the plugin runs
// with TARNWICK_RSYSLOG_ROTATE=<path> (instead of Debian's rsyslog-rotate,
// which would HUP the host's rsyslog.service). Like that script it only
// sends the signal; rsyslogd reopens its files in its own time.
inline std::string WriteRsyslogRotateHook(const std::string& bin_dir, const PrivateRsyslogd& rsyslogd) {
  std::error_code ec;
  std::filesystem::create_directories(bin_dir, ec);
  const std::string path = bin_dir + "/hup-rsyslogd";
  WriteFile(path, "#!/bin/sh\nkill -HUP \"$(cat '" + rsyslogd.PidFile() + "')\"\n", 0755);
  return path;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> v;
  std::istringstream in(ReadFile(path));
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// -------------------------------------------------------------- the agent

// Starts `tarnwick-agent serve` on `pipe`, answering `status` after
// `delay_ms`, writing one JSON line per request to `out` and its summary
// to `out`.summary; waits until it listens (or has ended).
inline Process StartAgent(const std::string& pipe, int status = 200, int delay_ms = 0, const std::string& out = {}) {
  SpawnOptions o;
  o.argv = {AgentBin(), "serve", "--pipe", pipe, "--status", std::to_string(status)};
  if (delay_ms > 0) {
    o.argv.push_back("--delay-ms");
    o.argv.push_back(std::to_string(delay_ms));
  }
  if (!out.empty()) {
    o.argv.push_back("--out");
    o.argv.push_back(out);
    o.stdout_path = out + ".summary";
    o.stderr_path = out + ".stderr";
  }
  Process p(o);
  WaitUntil([&] { return Listening(pipe) || !p.Running(); }, seconds(20));
  return p;
}

struct AgentRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  int64_t events = 0;
  int64_t records = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
  std::vector<std::string> Values(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::vector<std::string>{} : it->second;
  }
};

// The requests the agent wrote to `out` so far; a last line still being
// written is left out.
inline std::vector<AgentRequest> ReadAgentLines(const std::string& out) {
  std::vector<AgentRequest> v;
  std::string text = ReadFile(out);
  simdjson::dom::parser parser;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS) continue;
    AgentRequest r;
    std::string_view sv;
    if (doc["method"].get_string().get(sv) == simdjson::SUCCESS) r.method = sv;
    if (doc["path"].get_string().get(sv) == simdjson::SUCCESS) r.path = sv;
    if (doc["body"].get_string().get(sv) == simdjson::SUCCESS) r.body = sv;
    int64_t n = 0;
    if (doc["events"].get_int64().get(n) == simdjson::SUCCESS) r.events = n;
    if (doc["records"].get_int64().get(n) == simdjson::SUCCESS) r.records = n;
    simdjson::dom::object hs;
    if (doc["headers"].get_object().get(hs) == simdjson::SUCCESS) {
      for (auto field : hs) {
        auto& vals = r.headers[std::string(field.key)];
        simdjson::dom::array arr;
        if (field.value.get_array().get(arr) == simdjson::SUCCESS) {
          for (auto e : arr) {
            if (e.get_string().get(sv) == simdjson::SUCCESS) vals.emplace_back(sv);
          }
        } else if (field.value.get_string().get(sv) == simdjson::SUCCESS) {
          vals.emplace_back(sv);
        }
      }
    }
    v.push_back(std::move(r));
  }
  return v;
}

inline int64_t SumRecords(const std::vector<AgentRequest>& reqs) {
  int64_t n = 0;
  for (const auto& r : reqs) n += r.records;
  return n;
}

// -------------------------------------------------------------- the plugin

// The folder layout of one plugin run: configuration (and status file)
// under plugin/, the two pipes, the log, the RFC 5424 output file, and an
// etc/ for the drop-ins (TARNWICK_ETC_DIR).
struct PluginLayout {
  explicit PluginLayout(const TempDir& t)
      : root(t.Path()),
        config(t.Dir("plugin") + "/tarnwick_cfg.json"),
        status(t / "plugin/tarnwick_status.json"),
        log(t / "plugin/tarnwick.log"),
        plugin_pipe(t / "p.sock"),
        agent_pipe(t / "a.sock"),
        logger_pipe(t / "l.sock"),
        syslog_file(t / "syslog-rfc5424.log"),
        etc(t.Dir("etc")),
        shim_bin(t.Dir("shim")),
        service_calls(t / "service.calls"),
        agent_out(t / "agent.jsonl"),
        plugin_stdout(t / "plugin.stdout"),
        plugin_stderr(t / "plugin.stderr") {
    t.Dir("etc/rsyslog.d");
    t.Dir("etc/logrotate.d");
  }

  std::string root, config, status, log, plugin_pipe, agent_pipe, logger_pipe, syslog_file, etc, shim_bin,
      service_calls, agent_out, plugin_stdout, plugin_stderr;

  std::vector<std::string> Args() const { return {PluginBin(), config, log, plugin_pipe, agent_pipe, logger_pipe}; }
  // PATH with the shim first and the drop-in root inside the folder.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + shim_bin + ":" + (path ? path : "/usr/bin:/bin"), "TARNWICK_ETC_DIR=" + etc};
  }
};

// Starts the plugin on `l` (the shim must exist if the drop-ins are
// missing) and waits until its pipe is listening, or it has ended.
inline Process StartPlugin(const PluginLayout& l, const std::vector<std::string>& extra_env = {},
                           Clock::duration limit = seconds(20)) {
  SpawnOptions o;
  o.argv = l.Args();
  o.env = l.Env();
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.cwd = l.root;
  o.stdout_path = l.plugin_stdout;
  o.stderr_path = l.plugin_stderr;
  Process p(o);
  WaitUntil([&] { return Listening(l.plugin_pipe) || !p.Running(); }, limit);
  return p;
}

// `tarnwick-agent send <command>` to the plugin's control pipe; a rule, when
// given, goes in a file of the run's folder.
inline RunResult AgentSend(const PluginLayout& l, const std::string& command, const std::string& rule_json = {}) {
  std::vector<std::string> argv = {AgentBin(), "send", command, "--pipe", l.plugin_pipe};
  if (!rule_json.empty()) {
    const std::string f = l.root + "/rule.json";
    WriteFile(f, rule_json);
    argv.insert(argv.end(), {"--rule", f});
  }
  return RunCommand(argv, l.root);
}

// curl over the plugin's control pipe to `path`, with `extra` arguments
// (-i for the status line and headers, a method, a body).
inline RunResult CurlPlugin(const PluginLayout& l, const std::string& path,
                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", "--unix-socket", l.plugin_pipe};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://localhost" + path);
  return RunCommand(argv, l.root);
}

// ------------------------------------------------------------ the counters

// GET `target` on the plugin's control pipe, in this process (a poll every
// few milliseconds would otherwise start a curl each time): the body of a
// 200 answer, or nothing when there is no such answer within `limit`.
inline std::optional<std::string> PluginGet(const std::string& pipe, const std::string& target,
                                            Clock::duration limit = seconds(10)) {
  const int fd = DialUnix(pipe);
  if (fd < 0) return std::nullopt;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string got;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  const auto end = Clock::now() + limit;
  // The plugin answers once and closes.
  while (ok) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[8192];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  ::close(fd);
  const size_t head_end = got.find("\r\n\r\n");
  if (!ok || got.rfind("HTTP/1.1 200 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  return got.substr(head_end + 4);
}

// One number of GET /eventlog/stats now; -1 when the plugin does not answer
// or has no such counter.
inline int64_t StatsCounter(const PluginLayout& l, const std::string& key) {
  const std::optional<std::string> body = PluginGet(l.plugin_pipe, "/eventlog/stats");
  if (!body) return -1;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  int64_t v = -1;
  if (parser.parse(*body).get(doc) != simdjson::SUCCESS || doc[key].get_int64().get(v) != simdjson::SUCCESS) return -1;
  return v;
}

// Waits (bounded) until counter `key` of the plugin holds `want`.
inline bool WaitCounter(const PluginLayout& l, const std::string& key, int64_t want,
                        Clock::duration limit = seconds(60)) {
  return WaitUntil([&] { return StatsCounter(l, key) == want; }, limit, milliseconds(5));
}

// Waits (bounded) until the plugin has read `n` lines of the followed file.
// A line counts as read when its matching begins, so with `n` counted the
// lines before the nth are matched, and the ones selected are on the event
// queue (which the final flush of an interrupt or a shutdown still
// delivers); the nth itself may still be under way. A test that needs its
// last line matched ends with one more that no rule selects, and waits for
// that one.
inline bool WaitLinesRead(const PluginLayout& l, int64_t n, Clock::duration limit = seconds(60)) {
  return WaitUntil([&] { return StatsCounter(l, "linesRead") >= n; }, limit, milliseconds(5));
}

}  // namespace twk::harness
