#include "lib/runtime/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/runtime/logger/caller.h"
#include "lib/runtime/logger/json_core.h"
#include "lib/runtime/logger/repeat_limit.h"
#include "lib/runtime/logger/rotating_writer.h"
#include "lib/runtime/logger/text_line.h"
#include "lib/runtime/util/util.h"

namespace twk::logger {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// One line buffer per thread, kept between lines: a line that carries a
// report of hundreds of kilobytes would otherwise land in fresh pages each
// time. Past kKeptLineMax it is let go after the line.
constexpr size_t kKeptLineMax = 256 * 1024;
thread_local std::string keptLine;
thread_local bool keptLineInUse = false;

class DiscardWriter final : public Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

// Passes writes through and ignores Close: the wrapped writer belongs to
// someone else.
class nopCloser final : public Writer {
 public:
  explicit nopCloser(Writer* w) : w_(w) {}
  bool Write(std::string_view b) override { return w_->Write(b); }
  ::twk::Error WriteRecord(std::string_view b) override { return w_->WriteRecord(b); }
  int Close() override { return 0; }

 private:
  Writer* w_;
};

// The outputs every nopCloser of this module wraps; they live as long as the process.
Writer& Stdout() {
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}
Writer& Discard() {
  static DiscardWriter w;
  return w;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "dir/file.cpp:88" for JSON records: the last directory and the file name.
std::string JsonCaller(std::string_view file, int line) {
  if (file.empty()) return {};
  std::string_view p = file;
  if (auto i = file.rfind('/'); i != std::string_view::npos) {
    if (auto j = file.substr(0, i).rfind('/'); j != std::string_view::npos) p = file.substr(j + 1);
  }
  std::string out(p);
  out.push_back(':');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, line);
  out.append(buf, r.ptr);
  return out;
}

// Everything a record reads, published as one immutable snapshot so that
// Update and With never race a record being written.
struct State {
  Config config;
  LogLevel level = INFO;
  bool json = false;
  std::string hostName;
  Host host;
  Service service;
  std::shared_ptr<JsonCore> core;  // null when it cannot be built
  std::optional<std::pair<std::string, json::Value>> data;
  std::optional<contextutil::Context> ctx;
  Clock clock = &utils::Now;
};

class StateTarget final : public OptionTarget {
 public:
  explicit StateTarget(State& s) : s_(s) {}
  void SetData(std::string key, json::Value data) override { s_.data.emplace(std::move(key), std::move(data)); }
  void SetContext(contextutil::Context ctx) override { s_.ctx = std::move(ctx); }
  void SetHostName(std::string name) override {
    s_.hostName = name;
    s_.host.Name = std::move(name);
  }
  void SetClock(Clock clock) override { s_.clock = clock ? clock : &utils::Now; }

 private:
  State& s_;
};

template <class F>
class FnOption final : public Option {
 public:
  explicit FnOption(F f) : f_(std::move(f)) {}
  void apply(OptionTarget& t) const override { f_(t); }

 private:
  F f_;
};
template <class F>
std::shared_ptr<const Option> MakeOption(F f) {
  return std::make_shared<FnOption<F>>(std::move(f));
}

Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view tx) {
  Resource r;
  if (ctx == nullptr) {
    r.CorrelationID = tx;
    return r;
  }
  contextutil::ContextData d;
  if (const auto* v = std::any_cast<contextutil::ContextData>(&ctx->Value(contextutil::correlationIDType{}))) d = *v;
  if (d.TransactionID.empty()) d.TransactionID = tx;
  r.ClientID = d.ClientID;
  r.PartnerID = d.PartnerID;
  r.CorrelationID = d.TransactionID;
  r.RequestID = d.RequestID;
  r.ClientAddress = d.ClientAddress;
  r.UserID = d.UserID;
  r.CompanyID = d.CompanyID;
  r.SiteID = d.SiteID;
  r.AgentID = d.AgentID;
  r.EndpointID = d.EndpointID;
  return r;
}

class loggerImpl final : public Log {
 public:
  // A logger made by Create: the state is completed by Configure.
  loggerImpl() = default;

  // With: a copy sharing the output and the record core.
  loggerImpl(const loggerImpl& from, const std::vector<std::shared_ptr<const Option>>& options) {
    State s = *from.state();
    s.config = from.state()->config.Clone();
    StateTarget target(s);
    for (const auto& o : options) {
      if (o) o->apply(target);
    }
    std::lock_guard lk(from.mu_);
    configured_ = from.configured_;
    installed_ = from.installed_;
    writers_.push_back(installed_);
    writer_.store(installed_.get(), std::memory_order_release);
    Publish(std::move(s));
  }

  // Steps shared by Create and Update: service record, core settings, output,
  // destination and record core, in that order.
  void Configure(State s) {
    s.config.serviceName();
    const Config& c = s.config;
    s.service = Service{c.ServiceName, c.ServiceVersion, c.ServiceOwner,      c.BuildNumber,
                        c.CommitSHA,   c.BuildVersion,   c.CurrentEnvironment};
    const CoreSettings settings = GetCoreConfig(s.config);
    std::shared_ptr<Writer> out = setOutput(s.config);
    if (s.config.destination() == FILE_DEST) {
      s.core = buildLoggerSyncWriter(out, settings);
    } else {
      auto core = BuildCore(settings);
      s.core = core ? *core : nullptr;
    }
    s.level = s.config.logLevel();
    s.json = s.config.LogFormat == kJSONFormat;
    Publish(std::move(s));
  }

  const State* state() const { return state_.load(std::memory_order_acquire); }

  ::twk::logger::LogLevel Level() const override { return state()->level; }

  void Output(const ::twk::logger::LogLevel& level, std::string_view tx, std::string_view message,
              const SourceLocation& where) override {
    OutputDepth(level, tx, message, where, 0);
  }

  void OutputDepth(const ::twk::logger::LogLevel& level, std::string_view tx, std::string_view message,
                   const SourceLocation& where, int extra_depth) override {
    const State* s = state();
    Where w = Locate(*s, where, extra_depth);
    if (s->json) {
      jsonFormat(*s, level.name, CoreLevelOf(level), structureLogData(*s, message, s->ctx ? &*s->ctx : nullptr, tx), w);
    } else {
      textFormat(*s, tx, w, level.name, message);
    }
  }

  void OutputFormat(const ::twk::logger::LogLevel& level, std::string_view tx, std::string_view format,
                    std::span<const FmtArg> args, const SourceLocation& where) override {
    const State* s = state();
    if (s->json) {
      Output(level, tx, Sprintf(format, args), where);
      return;
    }
    Where w = Locate(*s, where, 0);
    writeTextLine(*s, tx, w, level.name, [&](std::string& line) {
      const size_t at = line.size();
      AppendFormatted(line, format, args);
      EscapeTail(line, at, true);
    });
  }

  void OutputC(const contextutil::Context& ctx, const ::twk::logger::LogLevel& level, std::string_view message,
               const SourceLocation& where) override {
    const State* s = state();
    Where w = Locate(*s, where, 0);
    if (s->json) {
      const std::string tx = contextutil::TransactionID(ctx);
      jsonFormat(*s, level.name, CoreLevelOf(level), structureLogData(*s, message, &ctx, tx), w);
    } else {
      textFormat(*s, "", w, level.name, message);
    }
  }

  void LogEvent(const contextutil::Context* ctx, const Event& event, SourceLocation where) override {
    const State* s = state();
    LogContent content{event, getResourceFromContext(ctx, "")};
    const Where w{where.file_name(), static_cast<int>(where.line()), {}};
    if (s->json) {
      // A level record of order 0 maps to the core's info level.
      jsonFormat(*s, event.LogLevel, CoreLevel::kInfo, std::move(content), w);
      return;
    }
    auto declared = DeclaredForm(content);
    const std::string message = declared ? std::move(*declared) : PlainDump(content);
    textFormat(*s, "", w, event.LogLevel, message);
  }

  bool AdmitError(const ::twk::logger::LogLevel& level, std::string_view tx, const SourceLocation& where) override {
    return repeats_.Admit(where, tx, level == FATAL);
  }

  void SetWriter(Writer* w) override {
    repeats_.Reset();  // the limit counts what reached one output
    std::lock_guard lk(mu_);
    if (installed_) installed_->Close();
    installed_ = w ? std::make_shared<nopCloser>(w) : configured_;
    writers_.push_back(installed_);
    writer_.store(installed_.get(), std::memory_order_release);
  }

  Writer* GetWriter() const override { return writer_.load(std::memory_order_acquire); }

  ::twk::Error Sync() override {
    const State* s = state();
    return s->core ? s->core->Sync() : ::twk::Error();
  }

  std::unique_ptr<Log> With(const std::vector<std::shared_ptr<const Option>>& options) const override {
    return std::make_unique<loggerImpl>(*this, options);
  }

 private:
  struct Where {
    std::string_view file;  // empty: unknown
    int line = 0;
    std::string storage;
  };

  // The location a record is attributed to: the caller of the public
  // operation, moved outwards by RelativeCallDepth and the extra depth.
  static Where Locate(const State& s, const SourceLocation& where, int extra_depth) {
    const int extra = s.config.calldepth(0) + (extra_depth > 0 ? extra_depth : 0);
    Where w;
    if (extra == 0) {
      w.file = where.file_name();
      w.line = static_cast<int>(where.line());
      return w;
    }
    int line = 0;
    if (CallerOutwards(extra, w.storage, line)) {
      w.file = w.storage;
      w.line = line;
    }
    return w;
  }

  static LogContent structureLogData(const State& s, std::string_view message, const contextutil::Context* ctx,
                                     std::string_view tx) {
    LogContent c;
    c.Event.Message = message;
    if (s.data) c.Event.Data.emplace(s.data->first, s.data->second);
    c.Resource = getResourceFromContext(ctx, tx);
    return c;
  }

  void textFormat(const State& s, std::string_view tx, const Where& w, std::string_view level_name,
                  std::string_view message) const {
    writeTextLine(s, tx, w, level_name, [&](std::string& line) {
      line.reserve(line.size() + message.size() + 1);
      AppendEscaped(line, message, true);
    });
  }

  // Builds one text line, its message appended by `message` (escaped, as
  // AppendEscaped does), and writes it in one piece.
  template <class AppendMessage>
  void writeTextLine(const State& s, std::string_view tx, const Where& w, std::string_view level_name,
                     const AppendMessage& message) const {
    // A line logged while one is being written (a writer that logs) gets a
    // buffer of its own.
    std::string own;
    std::string& line = keptLineInUse ? own : keptLine;
    const bool took = !keptLineInUse;
    keptLineInUse = true;
    line.clear();
    AppendTextLineHead(line, s.clock(), s.hostName, s.config.ServiceName, tx, w.file, w.line, level_name);
    const size_t message_at = line.size();
    message(line);
    EndTextLine(line, message_at);
    GetWriter()->Write(line);  // a refused line is lost; logging goes on
    if (took) {
      // One large line must not pin its size in every thread that logged it.
      if (line.capacity() > kKeptLineMax) std::string().swap(line);
      keptLineInUse = false;
    }
  }

  static void jsonFormat(const State& s, std::string_view level_name, CoreLevel core_level, LogContent content,
                         const Where& w) {
    if (!s.core || !s.core->Enabled(core_level)) return;
    content.Event.Date = s.clock();
    content.Event.LogLevel = Trim(level_name);
    s.core->Write(core_level, JsonCaller(w.file, w.line), content.Event, s.host, s.service, content.Resource);
  }

  // The record that says how many repeated records were left out, at their
  // call site and level.
  void writeSummary(const RepeatLimit::Summary& sum) {
    const State* s = state();
    const ::twk::logger::LogLevel& level = sum.fatal ? FATAL : ERROR;
    const Where w{sum.file, static_cast<int>(sum.line), {}};
    const std::string message = RepeatLimit::Text(sum.left_out);
    if (s->json) {
      jsonFormat(*s, level.name, CoreLevelOf(level),
                 structureLogData(*s, message, s->ctx ? &*s->ctx : nullptr, sum.Tx()), w);
    } else {
      textFormat(*s, sum.Tx(), w, level.name, message);
    }
  }

  // Output selection: closes the old writer and installs the new one.
  std::shared_ptr<Writer> setOutput(Config& c) {
    std::lock_guard lk(mu_);
    if (installed_) installed_->Close();
    const Destination d = c.destination();
    std::shared_ptr<Writer> w;
    if (d == STDOUT_DEST) {
      w = std::make_shared<nopCloser>(&Stdout());
    } else if (d == STDERR_DEST) {
      w = std::make_shared<nopCloser>(&Stderr());
    } else if (d == FILE_DEST) {
      RotatingFileWriter::Options o;
      o.FileName = c.fileName();
      o.MaxSizeBytes = int64_t{c.maxSize()} * kMegabyte;
      const int32_t backups = c.maxBackups();
      const int32_t age = c.maxAge();
      // 0: the writer deletes no backup (it still compresses them).
      o.MaxBackups = c.KeepAllBackups ? 0 : backups;
      o.MaxAgeDays = c.KeepAllBackups ? 0 : age;
      o.Compress = true;
      // What the writer refused goes into the log, except a refusal of the
      // log file itself, which cannot take it.
      o.OnNotice = [this](const RotatingFileWriter::Options::Notice& n) {
        if (n.live) {
          std::string msg;
          utils::AppendRFC3339Nano(msg, utils::Now());
          msg.append(" log file: ").append(n.text).push_back('\n');
          Stderr().Write(msg);
          return;
        }
        if (AdmitError(ERROR, "", n.where)) Output(ERROR, "", n.text, n.where);
      };
      w = std::make_shared<RotatingFileWriter>(std::move(o));
    } else {
      w = std::make_shared<nopCloser>(&Discard());
    }
    configured_ = w;
    installed_ = w;
    writers_.push_back(w);
    writer_.store(w.get(), std::memory_order_release);
    return w;
  }

  void Publish(State s) {
    auto owned = std::make_unique<const State>(std::move(s));
    std::lock_guard lk(mu_);
    state_.store(owned.get(), std::memory_order_release);
    states_.push_back(std::move(owned));
  }

  std::atomic<const State*> state_{nullptr};
  std::atomic<Writer*> writer_{nullptr};
  mutable std::mutex mu_;  // held while a writer or a state is replaced
  // Replaced writers and states stay alive: a record that read the old
  // pointer may still be using it. Both change only at start-up.
  std::vector<std::unique_ptr<const State>> states_;
  std::vector<std::shared_ptr<Writer>> writers_;
  std::shared_ptr<Writer> configured_;  // the output of the configuration
  std::shared_ptr<Writer> installed_;   // the output text lines go to now
  // Last: its task, which writes through this logger, stops first.
  RepeatLimit repeats_{[this](const RepeatLimit::Summary& s) { writeSummary(s); }};
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<loggerImpl>, std::less<>> loggers;
};

void AddLocked(Registry& reg, Config c, Log*& out);

// Never destroyed: tasks may still log while the process exits.
Registry& Reg() {
  static Registry* reg = [] {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    auto* r = ::new (storage) Registry();
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Dest = DISCARD_DEST;
    Log* unused = nullptr;
    AddLocked(*r, discard, unused);
    return r;
  }();
  return *reg;
}

// Create's steps after the name check.
void AddLocked(Registry& reg, Config c, Log*& out) {
  auto impl = std::make_unique<loggerImpl>();
  State s;
  s.config = std::move(c);
  s.hostName = util::Hostname(s.config.filler());
  s.host.Name = s.hostName;
  impl->Configure(std::move(s));
  out = impl.get();
  std::string name = impl->state()->config.Name;
  reg.loggers.emplace(std::move(name), std::move(impl));
}

::twk::Error CreateLocked(Registry& reg, const Config& in, Log*& out) {
  Config c = in;
  c.setLogFormat();
  c.name();
  if (auto it = reg.loggers.find(c.Name); it != reg.loggers.end()) {
    out = it->second.get();
    return MakeError("LoggerAlreadyInitialized for name :: " + c.Name + " and File :: " + c.fileName());
  }
  AddLocked(reg, std::move(c), out);
  return {};
}

}  // namespace

bool FdWriter::Write(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::shared_ptr<const Option> WithData(std::string key, json::Value data) {
  return MakeOption([key = std::move(key), data = std::move(data)](OptionTarget& t) { t.SetData(key, data); });
}
std::shared_ptr<const Option> WithContext(contextutil::Context ctx) {
  return MakeOption([ctx = std::move(ctx)](OptionTarget& t) { t.SetContext(ctx); });
}
std::shared_ptr<const Option> WithHostName(std::string name) {
  return MakeOption([name = std::move(name)](OptionTarget& t) { t.SetHostName(name); });
}
std::shared_ptr<const Option> WithClock(Clock clock) {
  return MakeOption([clock](OptionTarget& t) { t.SetClock(clock); });
}

::twk::Error Create(const Config& cfg, Log*& out) {
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  return CreateLocked(reg, cfg, out);
}

Result<Log*> Create(const Config& cfg) {
  Log* out = nullptr;
  if (::twk::Error e = Create(cfg, out)) return e;
  return out;
}

Result<Log*> Update(const Config& in) {
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  Config c = in;
  c.name();
  auto it = reg.loggers.find(c.Name);
  if (it == reg.loggers.end()) {
    Log* out = nullptr;
    if (::twk::Error e = CreateLocked(reg, c, out)) return e;
    return out;
  }
  loggerImpl& l = *it->second;
  State s = *l.state();
  s.config = std::move(c);
  s.core.reset();
  l.Configure(std::move(s));
  return static_cast<Log*>(&l);
}

Log& GetViaName(std::string_view name) {
  const std::string process = util::ProcessName();
  if (name.empty()) name = process;
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  if (name != process) throw std::logic_error("logger with Name: " + std::string(name) + " does not exist");
  Log* out = nullptr;
  [[maybe_unused]] ::twk::Error ignored = CreateLocked(reg, Config{}, out);
  return *out;
}

Log& Get() { return GetViaName(""); }

size_t KeptLineCapacity() { return keptLine.capacity(); }

Config GetConfig(const Log& log) {
  if (const auto* l = dynamic_cast<const loggerImpl*>(&log)) return l->state()->config;
  return {};
}

}  // namespace twk::logger
