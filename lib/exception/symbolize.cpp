#include "lib/exception/symbolize.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lib/process/plain_spawn.h"

extern char** environ;

namespace twk::exception {
namespace {

// Separates the fields of one answer line; no name or path holds it.
constexpr char kFieldSep = '\x1f';
// The main program has no name among the loaded objects.
constexpr std::string_view kMainProgram = "-";
// Resolved frames kept; more are rare (the stacks of a few error sites).
constexpr size_t kCacheLimit = 1024;

std::string frameText(std::string name, std::string file, size_t line) {
  if (name.empty()) name = "unknown";
  if (file.empty()) {
    file = "unknown";
    line = 0;
  }
  std::string out;
  out.reserve(name.size() + file.size() + 16);
  out += "\t\t";
  out += name;
  out += "\n\t";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += '\n';
  return out;
}

std::string addressText(void* address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
  return frameText(buf, "", 0);
}

// The loaded object that holds `address`: its name (kMainProgram for the
// program itself) and the address's offset from the object's load bias.
struct ModuleOffset {
  std::string module;
  uintptr_t offset = 0;
};

std::optional<ModuleOffset> locate(void* address) {
  struct Search {
    uintptr_t addr;
    std::optional<ModuleOffset> found;
  } search{reinterpret_cast<uintptr_t>(address), std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // A return address may sit just past the last instruction.
          if (s->addr > start && s->addr <= start + ph.p_memsz) {
            const char* name = info->dlpi_name;
            s->found = ModuleOffset{(name == nullptr || *name == '\0') ? std::string(kMainProgram) : std::string(name),
                                    s->addr - info->dlpi_addr};
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.found;
}

// The load bias of `module` in this process, if it is loaded.
std::optional<uintptr_t> loadBias(const std::string& module) {
  struct Search {
    const std::string* module;
    std::optional<uintptr_t> bias;
  } search{&module, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        const bool main = *name == '\0';
        if ((main && *s->module == kMainProgram) || (!main && *s->module == name)) {
          s->bias = info->dlpi_addr;
          return 1;
        }
        return 0;
      },
      &search);
  return search.bias;
}

struct State {
  std::mutex mu;
  SymbolizerSettings settings;
  std::unordered_map<void*, std::string> cache;
};

State& state() {
  static State* s = new State();  // never destroyed: errors may be formatted during exit
  return *s;
}

// Runs the helper over `args` and returns its output lines, or nothing when
// it cannot be started, fails, or overruns `limit`.
std::optional<std::vector<std::string>> runHelper(const SymbolizerSettings& settings,
                                                  const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  int rd = p[0], wr = p[1];

  process::PlainSpawn spawn;
  posix_spawn_file_actions_adddup2(spawn.Actions(), wr, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(spawn.Actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  const std::string mode(kSymbolizeMode);
  argv.push_back(const_cast<char*>(settings.Executable.c_str()));
  argv.push_back(const_cast<char*>(mode.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings.Executable.c_str(), spawn.Actions(), spawn.Attr(), argv.data(), environ);
  ::close(wr);
  if (rc != 0) {
    ::close(rd);
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + settings.Limit;
  std::string out;
  bool complete = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pf{rd, POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(rd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    complete = r == 0;
    break;
  }
  ::close(rd);
  // Closing its output is the helper's last act; one that overran is killed.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) return std::nullopt;  // cut short
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() != args.size()) return std::nullopt;
  return lines;
}

// "name<US>file<US>line" -> the frame's text; nothing when malformed.
std::optional<std::string> parseAnswer(const std::string& line) {
  size_t a = line.find(kFieldSep);
  if (a == std::string::npos) return std::nullopt;
  size_t b = line.find(kFieldSep, a + 1);
  if (b == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(line.c_str() + b + 1, &end, 10);
  if (end == line.c_str() + b + 1 || *end != '\0') return std::nullopt;
  return frameText(line.substr(0, a), line.substr(a + 1, b - a - 1), static_cast<size_t>(n));
}

// The helper's side: resolves each "module<TAB>offset" argument in this
// process, where the same executable and libraries are loaded.
[[noreturn]] void serveHelper(int argc, char** argv) {
  std::string out;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name, file;
    size_t line = 0;
    size_t tab = arg.rfind('\t');
    if (tab != std::string::npos) {
      const std::string module = arg.substr(0, tab);
      const uintptr_t offset = std::strtoull(arg.c_str() + tab + 1, nullptr, 16);
      if (auto bias = loadBias(module); bias && offset > 0) {
        // A return address points after the call; one byte back lies inside
        // it, which is the line the caller sees.
        boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(*bias + offset - 1));
        name = f.name();
        file = f.source_file();
        line = f.source_line();
      }
    }
    // Keep each answer on one line whatever the names hold.
    for (std::string* s : {&name, &file}) {
      for (char& c : *s) {
        if (c == '\n' || c == kFieldSep) c = ' ';
      }
    }
    out += name;
    out += kFieldSep;
    out += file;
    out += kFieldSep;
    out += std::to_string(line);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs before main (glibc hands the arguments to .init_array functions), so
// every executable that links this library can serve as the helper, the
// plugin and test binaries alike, without starting anything of its own.
void helperModeHook(int argc, char** argv, char**) {
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr && kSymbolizeMode == argv[1]) serveHelper(argc, argv);
}

[[gnu::used, gnu::section(".init_array")]] void (*helperModeHookEntry)(int, char**, char**) = &helperModeHook;

}  // namespace

void SetSymbolizer(SymbolizerSettings settings) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.settings = std::move(settings);
  s.cache.clear();
}

std::vector<std::string> FormatFrames(std::span<void* const> addresses) {
  State& s = state();
  std::vector<std::string> out(addresses.size());
  std::vector<size_t> missing;
  std::vector<std::string> args;
  SymbolizerSettings settings;
  {
    std::lock_guard lk(s.mu);
    settings = s.settings;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i] == nullptr) {
        out[i] = frameText("", "", 0);
      } else if (auto it = s.cache.find(addresses[i]); it != s.cache.end()) {
        out[i] = it->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) return out;

  std::vector<size_t> asked;
  for (size_t i : missing) {
    auto where = locate(addresses[i]);
    if (!where) {
      out[i] = frameText("", "", 0);  // in no loaded object: nothing can name it
      continue;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%" PRIxPTR, where->offset);
    args.push_back(where->module + "\t" + hex);
    asked.push_back(i);
  }
  if (asked.empty()) return out;

  auto lines = runHelper(settings, args);
  std::lock_guard lk(s.mu);
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t i = asked[k];
    std::optional<std::string> text = lines ? parseAnswer((*lines)[k]) : std::nullopt;
    if (!text) {
      out[i] = addressText(addresses[i]);
      continue;
    }
    out[i] = *text;
    if (s.cache.size() >= kCacheLimit) s.cache.clear();
    s.cache.emplace(addresses[i], *text);
  }
  return out;
}

}  // namespace twk::exception
