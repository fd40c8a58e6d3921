#include "lib/runtime/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "lib/runtime/logger/text_line.h"
#include "lib/runtime/util/util.h"
#include "lib/utils/timeutil.h"

namespace twk::logger {

namespace {

// Appends whole records to a file opened lazily at the first write.
class AppendFileWriter final : public Writer {
 public:
  explicit AppendFileWriter(std::string path) : path_(std::move(path)) {}
  ~AppendFileWriter() override { Close(); }
  bool Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }
  int Close() override {
    std::lock_guard lk(mu_);
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view b) override { return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

 private:
  int fd_;
};

class DiscardWriter final : public Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

class LoggerImpl final : public Log {
 public:
  explicit LoggerImpl(Config cfg) : cfg_(std::move(cfg)) {
    if (cfg_.Filler.empty()) cfg_.Filler = "-";
    host_ = util::Hostname(cfg_.Filler);
    Configure();
  }

  void Reconfigure(Config cfg) {
    cfg_ = std::move(cfg);
    Configure();
  }

  LogLevel Level() const override { return Effective(level_); }

  void Output(const LogLevel& level, std::string_view tx, std::string_view message,
              const std::source_location& where) override {
    std::string line;
    AppendTextLine(line, utils::Now(), host_, cfg_.ServiceName, tx, where.file_name(),
                   static_cast<int>(where.line()), level.name, message);
    Writer* w = override_.load(std::memory_order_acquire);
    if (!w) w = writer_.get();
    if (w) w->Write(line);
  }

  void SetWriter(Writer* w) override { override_.store(w, std::memory_order_release); }

  const Config& config() const { return cfg_; }

 private:
  void Configure() {
    if (cfg_.ServiceName.empty()) cfg_.ServiceName = util::ProcessName();
    if (cfg_.Dest.order < 1 || cfg_.Dest.order > 4) cfg_.Dest = FILE_DEST;
    level_ = cfg_.Level;
    if (writer_) writer_->Close();
    if (cfg_.Dest == STDOUT_DEST) {
      writer_ = std::make_unique<FdWriter>(1);
    } else if (cfg_.Dest == STDERR_DEST) {
      writer_ = std::make_unique<FdWriter>(2);
    } else if (cfg_.Dest == FILE_DEST) {
      writer_ = std::make_unique<AppendFileWriter>(cfg_.FileName);
    } else {
      writer_ = std::make_unique<DiscardWriter>();
    }
  }

  Config cfg_;
  std::string host_;
  LogLevel level_{};
  std::unique_ptr<Writer> writer_;
  std::atomic<Writer*> override_{nullptr};
};

std::mutex g_mu;
std::map<std::string, std::unique_ptr<LoggerImpl>>& Registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<LoggerImpl>>();
  return *r;
}

std::string DerivedFileName(const Config& c) {
  if (!c.FileName.empty()) return c.FileName;
  std::string stem = util::ProcessName();
  if (c.Name != stem) {
    stem += "-";
    for (char ch : c.Name)
      if (ch != ' ') stem.push_back(ch);
  }
  return util::InvocationPath() + "/" + stem + ".log";
}

}  // namespace

Result<Log*> Create(const Config& in) {
  std::lock_guard lk(g_mu);
  Config c = in;
  if (c.LogFormat.empty()) c.LogFormat = "Text";
  if (c.Name.empty()) c.Name = util::ProcessName();
  c.FileName = DerivedFileName(c);
  auto& reg = Registry();
  if (auto it = reg.find(c.Name); it != reg.end()) {
    return Error(MakeError("LoggerAlreadyInitialized for name :: " + c.Name + " and File :: " + c.FileName));
  }
  auto impl = std::make_unique<LoggerImpl>(c);
  Log* out = impl.get();
  reg.emplace(c.Name, std::move(impl));
  return out;
}

Result<Log*> Update(const Config& in) {
  Config c = in;
  if (c.Name.empty()) c.Name = util::ProcessName();
  {
    std::lock_guard lk(g_mu);
    auto& reg = Registry();
    if (auto it = reg.find(c.Name); it != reg.end()) {
      c.FileName = DerivedFileName(c);
      it->second->Reconfigure(c);
      return static_cast<Log*>(it->second.get());
    }
  }
  return Create(c);
}

Log& Get() {
  const std::string name = util::ProcessName();
  {
    std::lock_guard lk(g_mu);
    auto& reg = Registry();
    if (auto it = reg.find(name); it != reg.end()) return *it->second;
  }
  auto r = Create(Config{});
  if (r) return **r;
  std::lock_guard lk(g_mu);
  return *Registry().at(name);
}

}  // namespace twk::logger
