// Writes the input of the end-to-end run: a file of rsyslog-style RFC 5424
// lines (the plugin's template layout, ~200 bytes each, timestamps in the
// last minutes) and the ten collection rules they are matched against, and
// prints how many lines the rules select, so the run can check that every
// one of them reached the agent.
//
// Usage: twk-linegen LINES OUT_FILE RULES_FILE
// Output: "lines=N matching=M bytes=B"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Each rule selects one source at one facility with a list of severities.
// The last one also needs "status=5xx" in the message.
struct RuleSpec {
  const char* source;
  int facility;
  int severities[3];
  int n_severities;
  const char* pattern;  // RE2 syntax, JSON-escaped
};

constexpr RuleSpec kRules[10] = {
    {"sshd", 4, {3, 4, 5}, 3, nullptr},      {"kernel", 0, {0, 1, 2}, 3, nullptr}, {"cron", 9, {6}, 1, nullptr},
    {"postfix", 2, {3, 4}, 2, nullptr},      {"nginx", 1, {5}, 1, nullptr},        {"dbus", 3, {4}, 1, nullptr},
    {"sudo", 10, {5, 6}, 2, nullptr},        {"ntpd", 12, {6}, 1, nullptr},        {"app", 16, {2, 3}, 2, nullptr},
    {"web", 18, {3}, 1, "status=5[0-9]{2}"},
};

uint64_t state = 0x9E3779B97F4A7C15ull;
uint32_t Next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 16);
}

const char* const kWords[] = {"connection", "from", "accepted", "closed", "request", "timeout", "session",
                              "opened",     "user", "service",  "device", "queue",   "retry",   "handler"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LINES OUT_FILE RULES_FILE\n", argv[0]);
    return 2;
  }
  const long lines = std::strtol(argv[1], nullptr, 10);
  FILE* out = std::fopen(argv[2], "w");
  FILE* rules = std::fopen(argv[3], "w");
  if (out == nullptr || rules == nullptr || lines <= 0) {
    std::perror("twk-linegen");
    return 1;
  }
  std::fputs("[", rules);
  for (int i = 0; i < 10; ++i) {
    const RuleSpec& r = kRules[i];
    std::fprintf(rules,
                 "%s\n  {\"collector\": \"syslog\", \"originID\": \"bench-%d\", \"eventDetails\": {\"facility\": %d, "
                 "\"source\": \"%s\", \"severity\": [",
                 i ? "," : "", i, r.facility, r.source);
    for (int s = 0; s < r.n_severities; ++s) std::fprintf(rules, "%s%d", s ? ", " : "", r.severities[s]);
    std::fputs("], \"fetchTime\": \"1h\"}", rules);
    if (r.pattern)
      std::fprintf(rules, ", \"filters\": [{\"field\": \"description\", \"positiveMatch\": \"%s\"}]", r.pattern);
    std::fputs("}", rules);
  }
  std::fputs("\n]\n", rules);
  std::fclose(rules);

  // Timestamps from ten minutes ago, 0.5 ms apart: all inside the rules'
  // one-hour window, none in the future for up to a million lines.
  const time_t base = std::time(nullptr) - 600;
  struct tm tm {};
  ::localtime_r(&base, &tm);
  long off = tm.tm_gmtoff;
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (labs(off) / 3600) % 100,
                (labs(off) / 60) % 60);

  long matching = 0;
  unsigned long long bytes = 0;
  char line[512], stamp[40];
  for (long i = 0; i < lines; ++i) {
    const long us = i * 500;
    time_t t = base + us / 1000000;
    ::localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

    const uint32_t r = Next();
    int facility, severity;
    const char* source;
    bool selected = false;
    char detail[64];
    const uint32_t pick = r % 100;
    const RuleSpec& rule = kRules[(r >> 8) % 10];
    if (pick < 10) {
      // Selected by `rule`; one in five repeats an earlier text.
      facility = rule.facility;
      severity = rule.severities[(r >> 12) % rule.n_severities];
      source = rule.source;
      selected = true;
      long id = (r >> 16) % 5 == 0 ? (i / 1000) : i;
      std::snprintf(detail, sizeof detail, "%s id=%ld", rule.pattern ? "status=503" : "event", id);
    } else if (pick < 14) {
      // A rule's source and facility with a severity it does not list, or
      // the filtered rule with a message its expression does not match.
      facility = rule.facility;
      source = rule.source;
      severity = rule.pattern ? rule.severities[0] : 7;
      std::snprintf(detail, sizeof detail, "%s id=%ld", rule.pattern ? "status=200" : "event", i);
    } else {
      facility = static_cast<int>((r >> 12) % 24);
      severity = static_cast<int>((r >> 17) % 8);
      source = "noise";
      std::snprintf(detail, sizeof detail, "noise id=%ld", i);
    }
    int n = std::snprintf(line, sizeof line, "<%d>1 %s.%06ld%s bench-host %s %u - -  %s %s %s %s %s %s %s %s %s %s\n",
                          facility * 8 + severity, stamp, us % 1000000, zone, source, 1000 + (r >> 20) % 30000, detail,
                          kWords[r % 14], kWords[(r >> 3) % 14], kWords[(r >> 6) % 14], kWords[(r >> 9) % 14],
                          kWords[(r >> 11) % 14], kWords[(r >> 14) % 14], kWords[(r >> 18) % 14],
                          "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor", "incididunt");
    std::fwrite(line, 1, static_cast<size_t>(n), out);
    bytes += static_cast<unsigned long long>(n);
    matching += selected;
  }
  if (std::fclose(out) != 0) {
    std::perror("twk-linegen");
    return 1;
  }
  std::printf("lines=%ld matching=%ld bytes=%llu\n", lines, matching, bytes);
  return 0;
}
