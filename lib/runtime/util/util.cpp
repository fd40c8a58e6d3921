/*
 * Derives the process name and its directory from the recorded argument 0, and keeps them and the
 * host name once obtained. SetInvocation has to run before the two getters for them to reflect the
 * real path. An empty cache string means "not computed yet", so the next getter call fills it
 * while holding the lock.
 */
#include "lib/runtime/util/util.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace twk::util {

namespace {
std::string g_invocation;
std::string g_process_name, g_invocation_path;
std::mutex g_mu;  // the caches are filled at start-up; the lock keeps late fills safe
}  // namespace

std::function<std::string(std::string_view)> BaseName = [](std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
};

std::function<std::string(std::string_view)> DirName = [](std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return std::string(".");
  // The slash stays in the prefix so that "/x" gives "/"; without it the prefix would be empty and
  // come out as ".".
  return CleanPath(p.substr(0, pos + 1));
};

static bool QueryNodeName(std::string& out) {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so a truncated name still ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return false;
  out = buf;
  return true;
}

void SetInvocation(std::string_view argv0) {
  std::lock_guard lk(g_mu);
  g_invocation = argv0;
  // Both derived values depend on argument 0; clearing them makes the next getter recompute.
  g_process_name.clear();
  g_invocation_path.clear();
}

std::string_view Invocation() { return g_invocation; }

std::string ProcessName() {
  std::lock_guard lk(g_mu);
  if (g_process_name.empty()) g_process_name = BaseName(g_invocation);
  return g_process_name;
}

std::string InvocationPath() {
  std::lock_guard lk(g_mu);
  if (g_invocation_path.empty()) g_invocation_path = DirName(g_invocation);
  return g_invocation_path;
}

std::string HostnameSource::Get(std::string_view fallback) {
  std::lock_guard lk(mu_);
  if (!cached_.empty()) return cached_;
  std::string name;
  // A failure leaves the cache empty, so the next call queries again.
  if (!query_(name)) return std::string(fallback);
  cached_ = name;
  return cached_;
}

std::string Hostname(std::string_view fallback) {
  static HostnameSource node(QueryNodeName);
  return node.Get(fallback);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." cancels a preceding real name; with none left it is dropped under a root but kept
      // otherwise: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

}  // namespace twk::util
