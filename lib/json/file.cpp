#include "lib/json/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/exception/exception.h"

namespace twk::json {
namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return MakeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error Serialize(std::string& out, const Value& value) {
  EncodeOptions opts;
  opts.indent = "   ";
  opts.escape_html = true;
  Encode(out, value, opts);
  out += '\n';
  return {};
}

Error WriteFile(const std::string& path, const Value& value) {
  if (path.empty()) return exception::New("JSONEmptyFilePath");

  std::string doc;
  RETURN_IF_ERROR(Serialize(doc, value));

  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;

  // The temporary sits beside the target so that rename() stays within one
  // file system and is atomic. The name is unique per process and call.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return exception::New("ErrJSONFileCreateError", osError("open", path, errno));

  Error err;
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) err = osError("chmod", path, errno);
  if (!err) {
    if (Error w = writeAll(fd, doc, path)) err = exception::New("ErrJSONFailedToSerialize", w);
  }
  if (::close(fd) != 0 && !err) err = exception::New("ErrJSONFailedToSerialize", osError("close", path, errno));
  if (err && !exception::AsException(err)) err = exception::New("ErrJSONFileCreateError", err);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = exception::New("ErrJSONFileCreateError", osError("rename", path, errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace twk::json
