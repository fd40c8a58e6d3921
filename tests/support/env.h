// Process environment changes that last for one scope.
//
// Header-only. The environment is the whole process's: use this only where
// no other thread reads it meanwhile (a unit test before the code under test
// starts its threads, or a test that runs its code on its own thread).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace twk::testing {

// Sets and unsets environment variables, remembering what each name held
// before it first touched it; on destruction every such name is put back,
// set again to its old value or unset when it had none.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every variable whose name starts with `prefix`.
  void UnsetPrefix(const std::string& prefix) {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind(prefix, 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const std::string& name : names) Unset(name);
  }

 private:
  void Remember(const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace twk::testing
