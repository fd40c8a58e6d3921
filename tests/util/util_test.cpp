// Paths and the host name of lib/runtime/util.
#include "lib/runtime/util/util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace twk {
namespace {

TEST(Paths, CleanAndSplit) {
  EXPECT_EQ(util::CleanPath("a//b/./c/../d"), "a/b/d");
  // A ".." at the root has nothing above it and is dropped, while the leading ".." of the relative
  // path below has to stay.
  EXPECT_EQ(util::CleanPath("/../x"), "/x");
  EXPECT_EQ(util::CleanPath("../x"), "../x");
  EXPECT_EQ(util::CleanPath(""), ".");
  EXPECT_EQ(util::DirName("/opt/agent/agentd"), "/opt/agent");
  EXPECT_EQ(util::DirName("agentd"), ".");
  EXPECT_EQ(util::BaseName("/opt/agent/agentd"), "agentd");
}

TEST(Hostname, FallbackIsNotCached) {
  std::function<bool(std::string&)> query = [](std::string&) { return false; };
  // The lambda captures `query` by reference, so each reassignment changes what `host` asks next.
  // Once a query succeeds, its name outlives later failures.
  util::HostnameSource host([&](std::string& out) { return query(out); });
  EXPECT_EQ(host.Get("-"), "-");
  query = [](std::string& out) {
    out = "web01";
    return true;
  };
  EXPECT_EQ(host.Get("-"), "web01");
  query = [](std::string&) { return false; };
  EXPECT_EQ(host.Get("-"), "web01");
}

}  // namespace
}  // namespace twk
