/*
 * Plays the agent's side of the plugin's HTTP/1.1 exchanges over Unix sockets, in both directions.
 * Serve listens and takes one connection at a time: ReadRequest parses it, CountEvents counts its
 * body, JSONLine logs it, and then comes the configured answer, delay or hang-up. Send and Stats
 * are the clients; both go through RoundTrip, and Stats hands each body, with the one before it,
 * to FormatStats for totals and rates. The exit codes are 2 when the setup or the exchange fails,
 * 1 for an answer that is not 200 or not usable, and 0 otherwise.
 */
#include "tools/agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "lib/json/writer.h"
#include "lib/utils/utils.h"

namespace twk::agent {

namespace http = boost::beast::http;

namespace {

// Owns one descriptor and closes it once. It can be moved but not copied; the object moved from is
// left with -1, which reset() and the destructor pass over.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check, moving an object onto itself would close its descriptor and leave it
    // empty.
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
  // >= keeps one byte for the terminating zero, which the memset has already put there: where
  // sun_path has 108 bytes, a path may have 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    err = "socket path empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Reads the global errno, so it has to be called before anything else that could change it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until `fd` is readable or a stop signal arrives on `sigfd` (-1: none).
// Returns false on the signal or a poll failure.
bool WaitReadable(int fd, int sigfd, int timeout_ms = -1) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    int n = ::poll(p, sigfd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Looked at before `fd`, so a stop wins over data that is ready at the same moment. The signal
    // is not read from `sigfd`, which therefore stays readable for later polls too.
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
  // Lets one put() go on from the header into the body instead of stopping between them.
  parser.eager(true);
  // 1 MiB of header and 256 MiB of body; beyond either, put() sets an error and the request ends
  // as "bad request".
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
      // A parser that has taken nothing must not be told of the end (Beast
      // asserts on it): a peer that dials and goes away, such as a plugin
      // killed between its connect and its request, is no request at all.
      if (!parser.got_some()) {
        err = pending.empty() ? "connection closed without a request" : "request cut short in its first line";
        return false;
      }
      // The end of the stream either completes the message or sets an error, as for a body shorter
      // than its Content-Length.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        err = "request cut short: " + ec.message();
        return false;
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    // put() may use less than it is given. The rest stays in `pending` and is offered again with
    // the next read joined to it, so a header split as "POST /a HT" and "TP/1.1" is still parsed
    // as one piece.
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      // Not a failure: the error is cleared and the outer loop reads more.
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        err = "bad request: " + ec.message();
        return false;
      }
      // No progress and no error: without this, the loop would offer the same bytes for ever.
      if (used == 0) break;
    }
  }
  const auto& req = parser.get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Names are compared exactly, upper and lower case included. A repeated header adds its value
    // to the first entry: A: 1, B: 2, A: 3 become A with 1 and 3, then B with 2.
    auto it = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it == out.headers.end()) {
      out.headers.push_back({name, {}});
      it = std::prev(out.headers.end());
    }
    it->second.emplace_back(f.value());
  }
  out.body = std::move(parser.get().body());
  return true;
}

// MSG_NOSIGNAL turns a peer that has closed its end into a failed send; otherwise SIGPIPE would
// end the process. send may take part of the bytes, hence the loop over what is left.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A number Beast does not list becomes status::unknown, so the status line gets a phrase for any
// configured number.
std::string ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(reason.data(), reason.size());
}

// Written field by field into `out` (cleared first) rather than through a
// json::Value: the body, often hundreds of kilobytes, is then escaped once
// into a buffer that keeps its size from request to request.
void JSONLine(const Received& r, const EventCount& count, int status, std::string& out) {
  json::Value headers = json::Value::MakeObject();
  for (const auto& [name, values] : r.headers) {
    json::Value list = json::Value::MakeArray();
    for (const auto& v : values) list.Push(v);
    headers.Add(name, std::move(list));
  }
  out.clear();
  out.append("{\"method\":");
  json::AppendString(out, r.method);
  out.append(",\"path\":");
  json::AppendString(out, r.target);
  out.append(",\"headers\":");
  json::Encode(out, headers);
  out.append(",\"body\":");
  json::AppendString(out, r.body);
  out.append(",\"events\":").append(std::to_string(count.Events));
  out.append(",\"records\":").append(std::to_string(count.Records));
  out.append(",\"status\":").append(std::to_string(status));
  out.append("}\n");
}

// Sends `request` to the plugin's pipe and reads its whole answer. The
// plugin may still be starting: a refused or missing socket is retried
// until `timeout_ms`. False, with the reason on standard error, when no
// answer could be had.
bool RoundTrip(const std::string& pipe, int64_t timeout_ms, const std::string& request,
               http::response<http::string_body>& out) {
  sockaddr_un addr;
  std::string err;
  if (!FillAddress(pipe, addr, err)) {
    std::cerr << err << "\n";
    return false;
  }
  Fd fd;
  // Limits the connecting only; the reads further down wait without a limit. The steady clock does
  // not move when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Each try takes a new socket, since the state of one whose connect failed is unspecified; the
    // assignment closes the old one.
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // Checked after the try, so that a timeout of 0 still makes one attempt. Any failure of
    // socket() or connect() is retried until then.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << Errno(("connect to " + pipe).c_str()) << "\n";
      return false;
    }
    ::poll(nullptr, 0, 50);
  }
  if (!WriteAll(fd.get(), request)) {
    std::cerr << Errno("write") << "\n";
    return false;
  }
  // The plugin marks the end of its answer by closing the connection.
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just like the end of the stream; the parser below decides whether
    // the bytes form a whole answer.
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // Nothing at all is no answer: a parser given only an end of stream
  // would report its default "200 OK" (a plugin that died before replying).
  if (bytes.empty()) {
    std::cerr << "no answer from the plugin: connection closed\n";
    return false;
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
  // Here it just means that the bytes ran out. It is cleared so that put_eof can give the verdict:
  // an answer without a Content-Length is complete when the connection closes.
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    std::cerr << "no valid answer from the plugin" << (ec ? ": " + ec.message() : std::string()) << "\n";
    return false;
  }
  out = parser.release();
  return true;
}

// The rows of the stats table, in order: the JSON key, its label, and
// whether it is a counter (shown with a rate) or a level.
struct StatsRow {
  const char* key;
  const char* label;
  bool counter;
};
// FormatStats looks for the key "recordsSelected" by name to put the origin rows under it, so
// renaming that key here loses them.
constexpr StatsRow kStatsRows[] = {
    {"linesRead", "lines read", true},
    {"bytesRead", "bytes read", true},
    {"headerFailures", "header failures", true},
    {"structuredDataFailures", "structured-data failures", true},
    {"outsideFetchWindow", "outside fetch window", true},
    {"recordsSelected", "records selected", true},
    {"recordsFolded", "records folded", true},
    {"foldingEntries", "folding entries", false},
    {"foldingEntriesMax", "folding entries (most)", false},
    {"eventQueueDepth", "event queue depth", false},
    {"eventQueueDepthMax", "event queue depth (most)", false},
    {"requestsSent", "requests sent", true},
    {"answers200", "answers 200", true},
    {"answersOther", "answers other", true},
    {"exchangeFailures", "exchange failures", true},
    {"dialFailures", "dial failures", true},
    {"reportsSentAgain", "reports sent again", true},
    {"statusFileWrites", "status file writes", true},
    {"truncations", "truncations", true},
    {"replacements", "replacements", true},
    {"linesCut", "lines cut", true},
    {"reloadsAccepted", "reloads accepted", true},
    {"reloadsRefused", "reloads refused", true},
    {"ruleEditsAccepted", "rule edits accepted", true},
    {"ruleEditsRefused", "rule edits refused", true},
    {"controlConnectionsTimedOut", "control connections timed out", true},
    {"controlConnectionsEvicted", "control connections evicted", true},
    {"recordsDelivered", "records delivered", true},
    {"recordsDroppedRefused", "records dropped: refused answer", true},
    {"recordsDroppedUnencodable", "records dropped: unencodable", true},
    {"recordsDroppedNoAnswer", "records dropped: no answer", true},
    {"recordsDroppedNoRule", "records dropped: no rule", true},
    {"positionOffset", "position: offset saved", false},
    {"positionCaughtUpBytes", "position: caught up from copy", false},
    {"positionBytesNotFound", "position: bytes not found", false},
};

// The attribute lets the compiler check the arguments against the format; GCC does not take it on
// the definition, hence the separate declaration.
std::string Cell(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Cell(const char* fmt, ...) {
  // vsnprintf cuts anything longer than 511 bytes.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// simdjson passes an error along the chain, so a missing key, a negative number or another type
// ends up as 0 here without a throw.
uint64_t U64(simdjson::dom::element e, std::string_view key) {
  uint64_t v = 0;
  if (e[key].get_uint64().get(v) != simdjson::SUCCESS) v = 0;
  return v;
}
double F64(simdjson::dom::element e, std::string_view key) {
  double v = 0;
  if (e[key].get_double().get(v) != simdjson::SUCCESS) v = 0;
  return v;
}
std::string Str(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  if (e[key].get_string().get(v) != simdjson::SUCCESS) return {};
  return std::string(v);
}

}  // namespace

// An array gives one event per object in it and skips other elements; a lone object counts as one
// event; text that does not parse gives zeros. An event stands for its duplications plus one:
// [{"duplications":2},{}] gives 2 events and 4 records.
EventCount CountEvents(std::string_view body) {
  EventCount c;
  // One parser for the process: a new one per request would allocate (and
  // page in) its buffers for every request the agent takes.
  static simdjson::dom::parser parser;
  // simdjson reads in blocks that may run past the end of the text, so it needs this copy with
  // spare bytes behind it.
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return c;
  auto countOne = [&](simdjson::dom::element e) {
    simdjson::dom::object obj;
    if (e.get(obj)) return;
    int64_t dup = 0;
    // get() returns an error code, and 0 is success: the ! means that the field was found.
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

// Reads "count:status": "3:503" gives 3 and 503, while "3:", ":503", "3:99" and "3:1000" are
// refused. `n` and `status` are written only when both parts are valid, so a refusal leaves the
// caller's values alone.
bool ParseCountStatus(std::string_view text, int64_t& n, int& status) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  auto number = [](std::string_view digits, int64_t max, int64_t& v) {
    // 18 digits stay below 10^18 and so fit an int64_t: the multiplication cannot overflow before
    // the result is compared with `max`.
    if (digits.empty() || digits.size() > 18) return false;
    v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v <= max;
  };
  int64_t count = 0, code = 0;
  if (!number(text.substr(0, colon), INT64_MAX / 10, count) || !number(text.substr(colon + 1), 999, code) ||
      code < 100) {
    return false;
  }
  n = count;
  status = static_cast<int>(code);
  return true;
}

// An empty result means an unknown command, which Send reports before it opens a connection.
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
  // Blocked, the two signals no longer end the process but wait on `sigfd`, where poll sees them
  // next to the sockets. This lets Serve remove its socket file and print the summary on a stop.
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
  // bind() makes the socket file and fails if the path already exists, which is why a file from an
  // earlier run is unlinked first.
  if (!lfd || ::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd.get(), 128) != 0) {
    std::cerr << Errno(("listen on " + opts.Pipe).c_str()) << "\n";
    return 2;
  }

  int64_t requests = 0, events = 0, records = 0;
  auto answer = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const std::string normal_answer = answer(opts.Status);
  const std::string first_answer = answer(opts.FirstStatus);
  std::string line;
  for (;;) {
    if (!WaitReadable(lfd.get(), sigfd.get())) break;
    Fd conn(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept costs that one connection and not the server.
    if (!conn) continue;
    Received r;
    if (!ReadRequest(conn.get(), sigfd.get(), r, err)) {
      std::cerr << "tarnwick-agent: " << err << "\n";
      // ReadRequest reports a stop by its text alone, so its message must keep "stopped" as the
      // first word; otherwise Serve would go on to the next request.
      if (err.rfind("stopped", 0) == 0) break;
      continue;
    }
    const EventCount count = CountEvents(r.body);
    const int64_t seq = requests++;
    events += count.Events;
    records += count.Records;
    // The hang-ups come first, then the first answers, then the normal ones. With Hangup 2 and
    // FirstCount 3, requests 0 and 1 are hung up on, 2 to 4 get FirstStatus, and from 5 on Status
    // is sent.
    const bool hang_up = seq < opts.Hangup;
    const bool first = !hang_up && seq - opts.Hangup < opts.FirstCount;
    // Status 0 in the line marks a request that got no answer.
    JSONLine(r, count, hang_up ? 0 : first ? opts.FirstStatus : opts.Status, line);
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed before the answer goes out, so a client that has its answer can already find its
    // line in the output.
    std::fflush(out);
    // The whole request was read; closing now, without a byte of answer,
    // is what the plugin sees of an agent that fails mid-exchange.
    if (hang_up) continue;
    // A stop signal during the delay still gets the answer out first.
    bool stop = false;
    if (opts.DelayMs > 0) {
      pollfd p{sigfd.get(), POLLIN, 0};
      // Waits for the delay or the signal, whichever comes first.
      stop = ::poll(&p, 1, static_cast<int>(opts.DelayMs)) > 0;
    }
    // The result is not looked at: the request is already logged, and a peer that has gone does
    // not stop the server.
    WriteAll(conn.get(), first ? first_answer : normal_answer);
    if (stop) break;
  }
  ::unlink(opts.Pipe.c_str());
  if (opened) std::fclose(opened);
  std::printf("summary requests=%lld events=%lld records=%lld\n", static_cast<long long>(requests),
              static_cast<long long>(events), static_cast<long long>(records));
  std::fflush(stdout);
  return 0;
}

std::string FormatStats(std::string_view now_text, std::string_view before_text) {
  // A parsed document lives in its parser and is lost at the next parse, so two reports held at
  // once need two parsers.
  simdjson::dom::parser now_parser, before_parser;
  simdjson::padded_string now_padded(now_text);
  simdjson::dom::element now;
  if (now_parser.parse(now_padded).get(now) != simdjson::SUCCESS || !now.is_object()) return {};
  simdjson::padded_string before_padded(before_text);
  simdjson::dom::element before;
  bool rates =
      !before_text.empty() && before_parser.parse(before_padded).get(before) == simdjson::SUCCESS && before.is_object();
  // The rates rest on the plugin's own uptime, not on the time between two calls here. Equal
  // uptimes also turn the rates off below, which rules out a division by zero.
  const double seconds = rates ? F64(now, "uptimeSeconds") - F64(before, "uptimeSeconds") : 0;
  // A plugin that was restarted in between has counters that started again.
  if (seconds <= 0) rates = false;

  std::string out;
  out += Cell("tarnwick %s, up %.1f s (since %s), configuration generation %llu\n", Str(now, "version").c_str(),
              F64(now, "uptimeSeconds"), Str(now, "startTime").c_str(),
              static_cast<unsigned long long>(U64(now, "configGeneration")));
  out += Cell("file %s: inode %llu, size %llu, read to %llu, unread %llu\n", Str(now, "followedPath").c_str(),
              static_cast<unsigned long long>(U64(now, "followedInode")),
              static_cast<unsigned long long>(U64(now, "followedSize")),
              static_cast<unsigned long long>(U64(now, "readOffset")),
              static_cast<unsigned long long>(U64(now, "unreadBytes")));
  // The read position: how this start began and the last save; a plugin
  // without one says nothing of it.
  if (const std::string start = Str(now, "positionStart"); !start.empty()) {
    const std::string saved = Str(now, "positionSavedTime");
    out += Cell("position: %s at start, offset %llu saved %s\n", start.c_str(),
                static_cast<unsigned long long>(U64(now, "positionOffset")),
                saved.empty() ? "never" : ("at " + saved).c_str());
  }
  {
    bool no_new_privs = false;
    if (now["noNewPrivs"].get_bool().get(no_new_privs) != simdjson::SUCCESS) no_new_privs = false;
    const std::string kept = Str(now, "capabilitiesKept");
    out += Cell("confinement: Landlock ABI %llu, %s, capabilities kept: %s\n",
                static_cast<unsigned long long>(U64(now, "landlockAbi")),
                no_new_privs ? "no_new_privs" : "no_new_privs not set", kept.empty() ? "none" : kept.c_str());
  }
  out += rates ? Cell("%-32s %14s %12s\n", "", "total", "per second") : Cell("%-32s %14s\n", "", "total");
  auto row = [&](const std::string& label, uint64_t value, std::optional<uint64_t> previous) {
    std::string rate;
    if (rates && previous) {
      // A value that fell gives a rate of 0; the unsigned subtraction would otherwise wrap to a
      // huge number. From 100 to 150 in 5 s is shown as 10.0.
      const double delta = value >= *previous ? static_cast<double>(value - *previous) : 0;
      rate = Cell("%.1f", delta / seconds);
    }
    out += Cell("%-32s %14llu", label.c_str(), static_cast<unsigned long long>(value));
    if (!rate.empty()) out += Cell(" %12s", rate.c_str());
    out += "\n";
  };
  for (const StatsRow& r : kStatsRows) {
    std::optional<uint64_t> previous;
    // Levels get no previous value, and with that row() leaves their rate column out.
    if (r.counter && rates) previous = U64(before, r.key);
    row(r.label, U64(now, r.key), previous);
    if (std::string_view(r.key) != "recordsSelected") continue;
    // One row per origin id, under the total.
    simdjson::dom::object by_origin;
    if (now["recordsSelectedByOrigin"].get_object().get(by_origin) != simdjson::SUCCESS) continue;
    for (auto field : by_origin) {
      uint64_t v = 0;
      if (field.value.get_uint64().get(v) != simdjson::SUCCESS) continue;
      std::optional<uint64_t> was;
      if (rates) {
        uint64_t b = 0;
        // An origin the earlier report did not have counts from 0, so its first records already
        // show in the rate.
        was = before["recordsSelectedByOrigin"][field.key].get_uint64().get(b) == simdjson::SUCCESS ? b : 0;
      }
      row("  origin " + std::string(field.key), v, was);
    }
  }
  return out;
}

int Stats(const StatsOptions& opts) {
  // SIGINT and SIGTERM end a watch between two reports.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const bool watch = opts.WatchSeconds > 0;
  Fd sigfd;
  if (watch) {
    // Done for a watch alone: a single report keeps the default action, and Ctrl-C ends it at
    // once, even while it waits for the plugin.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigfd = Fd(::signalfd(-1, &set, SFD_CLOEXEC));
  }
  const std::string req = "GET /eventlog/stats HTTP/1.1\r\nHost: \r\nUser-Agent: tarnwick-agent\r\n\r\n";
  std::string before;
  for (int64_t reports = 0;;) {
    http::response<http::string_body> resp;
    if (!RoundTrip(opts.Pipe, opts.TimeoutMs, req, resp)) return 2;
    if (resp.result_int() != 200) {
      std::cerr << resp.result_int() << " " << resp.reason() << "\n" << resp.body() << "\n";
      return 1;
    }
    std::string body = resp.body();
    if (opts.Json) {
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      std::cout << body << "\n";
    } else {
      std::string table = FormatStats(body, before);
      if (table.empty()) {
        std::cerr << "the plugin's answer is not a JSON object: " << body << "\n";
        return 1;
      }
      if (reports > 0) std::cout << "\n";
      std::cout << table;
    }
    std::cout.flush();
    // Moved last, after the table and the messages have used it; the next round takes its rates
    // against this body.
    before = std::move(body);
    ++reports;
    // A Count of 0 sets no limit to a watch.
    if (!watch || (opts.Count > 0 && reports >= opts.Count)) return 0;
    pollfd p{sigfd.get(), POLLIN, 0};
    const double ms = opts.WatchSeconds * 1000.0;
    // Converting a double beyond int's range is undefined, so the wait is capped at 2e9 ms, about
    // 23 days.
    const int wait_ms = ms >= 2e9 ? 2'000'000'000 : static_cast<int>(ms);
    if (::poll(&p, sigfd ? 1 : 0, wait_ms) > 0) return 0;
  }
}

int Send(const SendOptions& opts) {
  // A path that is given wins over the command, which is then not looked at.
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
    // Base64 lets a rule with line breaks or other raw bytes travel inside one header value, where
    // a line break would end the header.
    task_input = utils::Base64Encode(rule);
  }

  std::string req = "POST " + target + " HTTP/1.1\r\nHost: \r\nUser-Agent: tarnwick-agent\r\n";
  // An empty rule file encodes to nothing, and the request then goes out without this header, just
  // as if no rule had been named.
  if (!task_input.empty()) req += "Brackwell-Plugin-Task-Input: " + task_input + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  http::response<http::string_body> resp;
  if (!RoundTrip(opts.Pipe, opts.TimeoutMs, req, resp)) return 2;
  std::cout << resp.result_int() << " " << resp.reason() << "\n" << resp.body() << "\n";
  std::cout.flush();
  return resp.result_int() == 200 ? 0 : 1;
}

}  // namespace twk::agent
