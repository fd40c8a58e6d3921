// The reference agent: the peer the plugin talks to. `serve` listens on the
// agent's pipe and answers the plugin's reports; `send` sends one control
// request to the plugin's pipe. It parses HTTP with its own Beast parser
// rather than the plugin's protocol code, so it checks the plugin's bytes
// as an independent peer would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twk::agent {

struct ServeOptions {
  std::string Pipe;
  int Status = 200;
  int64_t DelayMs = 0;
  std::string Out;  // "" = standard output
  // The first Hangup requests are read whole and their connections closed
  // without an answer, as an agent that fails mid-exchange would.
  int64_t Hangup = 0;
  // The next FirstCount requests (after the hang-ups) are answered
  // FirstStatus instead of Status: an agent that refuses for a while, then
  // takes the reports again.
  int64_t FirstCount = 0;
  int FirstStatus = 200;
};

// "N:S" of `serve --status-first`: N requests (0 or more) answered with
// status S (100 to 999). False, with `n` and `status` untouched, for any
// other text.
bool ParseCountStatus(std::string_view text, int64_t& n, int& status);

struct SendOptions {
  std::string Command;  // shutdown, reload, add-rule, delete-rule
  std::string Pipe;
  std::string Rule;           // file name, "-" for standard input, "" for none
  std::string Path;           // request target; "" = the command's default path
  int64_t TimeoutMs = 10000;  // connect time-out
};

struct StatsOptions {
  std::string Pipe;
  double WatchSeconds = 0;    // > 0: report every this many seconds
  int64_t Count = 0;          // with WatchSeconds: stop after this many reports (0: until interrupted)
  bool Json = false;          // print the plugin's JSON object as it came
  int64_t TimeoutMs = 10000;  // connect time-out
};

// Events in a report body: one JSON object or an array of objects, each
// counting its "duplications" + 1 records. Anything else counts nothing.
struct EventCount {
  int64_t Events = 0;
  int64_t Records = 0;
};
EventCount CountEvents(std::string_view body);

// The default request target of a control command; "" for an unknown one.
std::string DefaultPath(std::string_view command);

// Serves until SIGINT or SIGTERM, then prints the summary line
// "summary requests=N events=N records=N" on standard output. Each request
// is written as one JSON line whose "status" is the status answered, 0 for
// a connection closed without an answer; the line is out before the
// answer. Returns the process's exit status.
int Serve(const ServeOptions& opts);

// Sends one control request; prints the status line's code and reason, then
// the body. Returns 0 for a 200 answer, 1 for any other status, 2 when no
// answer could be had.
int Send(const SendOptions& opts);

// The plugin's counters (GET /eventlog/stats) as a table on standard output:
// once, or every WatchSeconds with the rate per second of each counter since
// the report before (like vmstat), until SIGINT/SIGTERM or Count reports.
// With Json, the plugin's object instead, one line per report. Returns 0,
// 1 for an answer other than 200 (printed on standard error), 2 when no
// answer could be had.
int Stats(const StatsOptions& opts);

// The table of one report: `now` is the plugin's JSON object, `before` the
// previous report's ("" for none: no rates). Rates are taken over the
// plugin's own uptime between the two. "" when `now` is not a JSON object.
std::string FormatStats(std::string_view now, std::string_view before);

}  // namespace twk::agent
