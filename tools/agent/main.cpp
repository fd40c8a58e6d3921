// tarnwick-agent: the reference agent for integrating and testing the plugin.
#include <CLI/CLI.hpp>

#include "lib/app/version.h"
#include "tools/agent/agent.h"

// Binds each option directly to a field of a ServeOptions, SendOptions or StatsOptions local,
// parses once, then hands the filled struct to Serve, Stats or Send, whose return value becomes
// the exit status. Parsing writes through references to these locals, so they have to be declared
// before their options and stay alive until the parse is done.
int main(int argc, char** argv) {
  CLI::App app{"tarnwick-agent: the reference agent of the Tarnwick syslog plugin"};
  // Exactly one subcommand must be given; the dispatch at the end relies on this.
  app.require_subcommand(1);
  // The plugin's own form ("tarnwick version X"): the agent is built and
  // shipped with the plugin and carries its product version.
  app.set_version_flag("-v,--version",
                       "tarnwick-agent version " + twk::app::GetMetadata().StringFileInfo.ProductVersion,
                       "print the version and exit");

  twk::agent::ServeOptions serve;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve", "Listen on the agent's pipe and answer every report of the plugin; one JSON line per request");
  serve_cmd->add_option("--pipe", serve.Pipe, "agent's pipe (the plugin's 4th argument)")->required();
  // The lower bound of 100 also keeps a real answer distinct from the 0 that the JSON line reports
  // for a hung-up connection.
  serve_cmd->add_option("--status", serve.Status, "status code of every answer")
      ->default_val(200)
      ->check(CLI::Range(100, 999));
  serve_cmd->add_option("--delay-ms", serve.DelayMs, "wait this long before answering")
      ->default_val(0)
      ->check(CLI::NonNegativeNumber);
  serve_cmd->add_option("--out", serve.Out, "append the JSON lines to FILE instead of standard output");
  serve_cmd
      ->add_option("--hangup", serve.Hangup,
                   "read the first N requests whole, then close their connections without an answer")
      ->default_val(0)
      ->check(CLI::NonNegativeNumber);
  // One option fills two fields, so its text is held here and split after parsing. With --hangup 2
  // --status-first 3:503, requests 1 and 2 are closed unanswered, 3 to 5 get 503, and from 6 on
  // --status applies.
  std::string status_first;
  serve_cmd
      ->add_option("--status-first", status_first,
                   "N:S: answer status S to the first N requests (after the hang-ups), then --status")
      ->check([](const std::string& v) {
        // The parsed values are thrown away, since only validity matters here: an empty string
        // tells CLI11 the value is good, any other text is the error shown.
        int64_t n = 0;
        int s = 0;
        return twk::agent::ParseCountStatus(v, n, s) ? std::string()
                                                     : "expected N:S (a count, a colon, a status from 100 to 999)";
      });

  twk::agent::SendOptions send;
  CLI::App* send_cmd = app.add_subcommand("send", "Send one control request to the plugin's pipe");
  send_cmd->add_option("command", send.Command, "shutdown, reload, add-rule or delete-rule")
      ->required()
      ->check(CLI::IsMember({"shutdown", "reload", "add-rule", "delete-rule"}));
  send_cmd->add_option("--pipe", send.Pipe, "plugin's pipe (the plugin's 3rd argument)")
      ->default_val("\\\\.\\pipe\\CoreToEventlog");
  send_cmd->add_option("--rule", send.Rule, "rule JSON for add-rule/delete-rule: a FILE, or - for standard input");
  send_cmd->add_option("--path", send.Path, "request target instead of the command's default path");
  send_cmd->add_option("--timeout-ms", send.TimeoutMs, "how long to keep trying to connect")
      ->default_val(10000)
      ->check(CLI::NonNegativeNumber);

  twk::agent::StatsOptions stats;
  CLI::App* stats_cmd =
      app.add_subcommand("stats", "Print the plugin's counters (GET /eventlog/stats on the plugin's pipe) as a table");
  stats_cmd->add_option("--pipe", stats.Pipe, "plugin's pipe (the plugin's 3rd argument)")
      ->default_val("\\\\.\\pipe\\CoreToEventlog");
  // Zero is rejected, so WatchSeconds stays 0 only when the option is left out, which means a
  // single report.
  stats_cmd->add_option("--watch", stats.WatchSeconds, "report again every SECONDS, with rates per second")
      ->check(CLI::PositiveNumber);
  stats_cmd->add_option("--count", stats.Count, "with --watch: stop after this many reports")
      ->check(CLI::NonNegativeNumber);
  stats_cmd->add_flag("--json", stats.Json, "print the plugin's JSON object instead, one line per report");
  stats_cmd->add_option("--timeout-ms", stats.TimeoutMs, "how long to keep trying to connect")
      ->default_val(10000)
      ->check(CLI::NonNegativeNumber);

  // Returns from main on a parse error, and also after --help or --version, so nothing below runs
  // in those cases.
  CLI11_PARSE(app, argc, argv);
  // The result can be ignored because the option's check has already accepted this same text.
  // Without the option, FirstCount keeps its 0 and every answered request gets Status.
  if (!status_first.empty()) twk::agent::ParseCountStatus(status_first, serve.FirstCount, serve.FirstStatus);
  if (serve_cmd->parsed()) return twk::agent::Serve(serve);
  if (stats_cmd->parsed()) return twk::agent::Stats(stats);
  // Reached only for send, as one subcommand is certain and the other two have returned. A new
  // subcommand needs its own test above this line, or it would run Send with default options.
  return twk::agent::Send(send);
}
