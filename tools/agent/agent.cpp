#include "tools/agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <simdjson.h>
#include <utility>
#include <vector>

#include "lib/json/writer.h"
#include "lib/utils/utils.h"

namespace twk::agent {

namespace http = boost::beast::http;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool FillAddress(const std::string& path, sockaddr_un& addr, std::string& err) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    err = "socket path empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until `fd` is readable or a stop signal arrives on `sigfd` (-1: none).
// Returns false on the signal or a poll failure.
bool WaitReadable(int fd, int sigfd, int timeout_ms = -1) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    int n = ::poll(p, sigfd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (sigfd >= 0 && (p[1].revents & POLLIN)) return false;
    return n > 0 || timeout_ms >= 0;
  }
}

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // in order of first appearance
  std::string body;
};

// Reads one HTTP/1.1 request from `fd`. False with `err` set when the peer
// sent no complete request, or a stop signal came first.
bool ReadRequest(int fd, int sigfd, Received& out, std::string& err) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(1 << 20);
  parser.body_limit(256ull << 20);
  std::string pending;
  char buf[64 * 1024];
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (!WaitReadable(fd, sigfd)) {
      err = "stopped while reading a request";
      return false;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read");
      return false;
    }
    if (n == 0) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        err = pending.empty() && !parser.got_some() ? "connection closed without a request"
                                                    : "request cut short: " + ec.message();
        return false;
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        err = "bad request: " + ec.message();
        return false;
      }
      if (used == 0) break;
    }
  }
  const auto& req = parser.get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    auto it = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it == out.headers.end()) {
      out.headers.push_back({name, {}});
      it = std::prev(out.headers.end());
    }
    it->second.emplace_back(f.value());
  }
  out.body = req.body();
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(reason.data(), reason.size());
}

std::string JSONLine(const Received& r, const EventCount& count) {
  json::Value headers = json::Value::MakeObject();
  for (const auto& [name, values] : r.headers) {
    json::Value list = json::Value::MakeArray();
    for (const auto& v : values) list.Push(v);
    headers.Add(name, std::move(list));
  }
  json::Value line = json::Value::MakeObject();
  line.Add("method", r.method);
  line.Add("path", r.target);
  line.Add("headers", std::move(headers));
  line.Add("body", r.body);
  line.Add("events", count.Events);
  line.Add("records", count.Records);
  std::string out = json::Encode(line);
  out.push_back('\n');
  return out;
}

}  // namespace

EventCount CountEvents(std::string_view body) {
  EventCount c;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return c;
  auto countOne = [&](simdjson::dom::element e) {
    simdjson::dom::object obj;
    if (e.get(obj)) return;
    int64_t dup = 0;
    if (simdjson::dom::element d; !obj["duplications"].get(d)) {
      if (d.get(dup)) dup = 0;
    }
    ++c.Events;
    c.Records += dup + 1;
  };
  simdjson::dom::array arr;
  if (!doc.get(arr)) {
    for (auto e : arr) countOne(e);
  } else {
    countOne(doc);
  }
  return c;
}

std::string DefaultPath(std::string_view command) {
  if (command == "shutdown") return "/eventlog/shutdown";
  if (command == "reload") return "/eventlog/config/refresh";
  if (command == "add-rule") return "/eventlog/add_rule";
  if (command == "delete-rule") return "/eventlog/delete_rule";
  return "";
}

int Serve(const ServeOptions& opts) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  Fd sigfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sigfd) {
    std::cerr << Errno("signalfd") << "\n";
    return 2;
  }

  std::FILE* out = stdout;
  std::FILE* opened = nullptr;
  if (!opts.Out.empty()) {
    opened = std::fopen(opts.Out.c_str(), "a");
    if (!opened) {
      std::cerr << Errno(("open " + opts.Out).c_str()) << "\n";
      return 2;
    }
    out = opened;
  }

  sockaddr_un addr;
  std::string err;
  if (!FillAddress(opts.Pipe, addr, err)) {
    std::cerr << err << "\n";
    return 2;
  }
  ::unlink(opts.Pipe.c_str());
  Fd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lfd || ::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd.get(), 128) != 0) {
    std::cerr << Errno(("listen on " + opts.Pipe).c_str()) << "\n";
    return 2;
  }

  int64_t requests = 0, events = 0, records = 0;
  const std::string status_line = "HTTP/1.1 " + std::to_string(opts.Status) + " " + ReasonPhrase(opts.Status) + "\r\n";
  for (;;) {
    if (!WaitReadable(lfd.get(), sigfd.get())) break;
    Fd conn(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    Received r;
    if (!ReadRequest(conn.get(), sigfd.get(), r, err)) {
      std::cerr << "tarnwick-agent: " << err << "\n";
      if (err.rfind("stopped", 0) == 0) break;
      continue;
    }
    const EventCount count = CountEvents(r.body);
    ++requests;
    events += count.Events;
    records += count.Records;
    const std::string line = JSONLine(r, count);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    // A stop signal during the delay still gets the answer out first.
    bool stop = false;
    if (opts.DelayMs > 0) {
      pollfd p{sigfd.get(), POLLIN, 0};
      stop = ::poll(&p, 1, static_cast<int>(opts.DelayMs)) > 0;
    }
    WriteAll(conn.get(), status_line + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    if (stop) break;
  }
  ::unlink(opts.Pipe.c_str());
  if (opened) std::fclose(opened);
  std::printf("summary requests=%lld events=%lld records=%lld\n", static_cast<long long>(requests),
              static_cast<long long>(events), static_cast<long long>(records));
  std::fflush(stdout);
  return 0;
}

int Send(const SendOptions& opts) {
  const std::string target = opts.Path.empty() ? DefaultPath(opts.Command) : opts.Path;
  if (target.empty()) {
    std::cerr << "unknown command: " << opts.Command << "\n";
    return 2;
  }
  std::string task_input;
  if (!opts.Rule.empty()) {
    std::string rule;
    if (opts.Rule == "-") {
      rule.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(opts.Rule, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read rule file: " << opts.Rule << "\n";
        return 2;
      }
      rule.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    task_input = utils::Base64Encode(rule);
  }

  sockaddr_un addr;
  std::string err;
  if (!FillAddress(opts.Pipe, addr, err)) {
    std::cerr << err << "\n";
    return 2;
  }
  // The plugin may still be starting: retry a refused or missing socket
  // until the time-out.
  Fd fd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.TimeoutMs);
  for (;;) {
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << Errno(("connect to " + opts.Pipe).c_str()) << "\n";
      return 2;
    }
    ::poll(nullptr, 0, 50);
  }

  std::string req = "POST " + target + " HTTP/1.1\r\nHost: \r\nUser-Agent: tarnwick-agent\r\n";
  if (!task_input.empty()) req += "Brackwell-Plugin-Task-Input: " + task_input + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  if (!WriteAll(fd.get(), req)) {
    std::cerr << Errno("write") << "\n";
    return 2;
  }
  // The plugin marks the end of its answer by closing the connection.
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // Nothing at all is no answer: a parser given only an end of stream
  // would report its default "200 OK" (a plugin that died before replying).
  if (bytes.empty()) {
    std::cerr << "no answer from the plugin: connection closed\n";
    return 2;
  }
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(256ull << 20);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    std::cerr << "no valid answer from the plugin" << (ec ? ": " + ec.message() : std::string()) << "\n";
    return 2;
  }
  const auto& resp = parser.get();
  std::cout << resp.result_int() << " " << resp.reason() << "\n" << resp.body() << "\n";
  std::cout.flush();
  return resp.result_int() == 200 ? 0 : 1;
}

}  // namespace twk::agent
