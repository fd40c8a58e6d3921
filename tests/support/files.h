// Files and waits for every test: a temporary folder removed with its
// contents, whole-file reads and in-place writes, and a bounded polling wait.
//
// Header-only. harness.h adds a WriteFile of its own that replaces a file
// through a rename; the one here writes in place, as a logger or rsyslogd
// appending to its file would.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace twk::testing {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The state letter (R, S, Z, ...) of a process or thread, read from its
// /proc stat file (/proc/PID/stat, /proc/self/task/TID/stat); 0 when the
// file cannot be read. The letter follows the command, which is in
// parentheses and may itself hold ") ".
inline char ProcState(const std::filesystem::path& stat_path) {
  const std::string stat = ReadFile(stat_path);
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The value of the line "Name:\tvalue" of a /proc status file
// (/proc/PID/status, /proc/PID/task/TID/status); empty when there is none.
inline std::string ProcStatusField(const std::filesystem::path& status_path, const std::string& name) {
  std::istringstream in(ReadFile(status_path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

// Replaces the file's bytes in place (or appends, with std::ios::app).
inline void WriteFile(const std::filesystem::path& path, const std::string& data,
                      std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << data;
}

// Polls `pred` every `every` until it holds or `limit` has passed; true
// when it held.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
                      std::chrono::steady_clock::duration every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// A fresh folder under `parent` (default $TMPDIR, else /tmp), removed with
// its contents at the end unless $TWK_KEEP_TMP is set. Keep names short:
// unix socket paths inside it are limited to 107 bytes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "twk-", const std::string& parent = {}) {
    const std::filesystem::path root =
        parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
    std::string tmpl = (root / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (std::getenv("TWK_KEEP_TMP") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Makes (with parents) and returns a sub-folder.
  std::string Dir(const std::string& name) const {
    std::string p = *this / name;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
  }

 private:
  std::string path_;
};

// A parent for folders in which a symbolic link is trusted by the plugin's
// file writes: every directory from "/" down to it is owned by root or this
// process's user and writable by neither group nor others. That is the
// build tree ($TWK_BIN_DIR's parent) on a normal checkout, while $TMPDIR and
// /tmp are writable by all. Empty when the build tree is not such a place
// (the caller skips).
inline std::string TrustedParent() {
  const char* bin = std::getenv("TWK_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return {};
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::canonical(std::filesystem::path(bin) / "..", ec);
  if (ec) return {};
  for (std::filesystem::path p = parent;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
    if (p == p.root_path()) break;
  }
  return parent.string();
}

}  // namespace twk::testing
