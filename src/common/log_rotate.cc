#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/log_writer.h"

namespace logger {
namespace {

// Interim file writer: appends without rotation.
class AppendWriter : public Writer {
 public:
  explicit AppendWriter(const std::string& path) { fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }
  ~AppendWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view rec) override {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) (void)!::write(fd_, rec.data(), rec.size());
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Writer> NewRotatingFileWriter(const Config& cfg) { return std::make_shared<AppendWriter>(cfg.outputFile); }

}  // namespace logger
