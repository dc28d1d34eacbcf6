/*
 * Opens the path, checks the type of what was opened, then reads it in chunks while holding the
 * total to the limit; a small owner class closes the descriptor on every return.
 */
#include "ini/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvar::ini {

namespace {

Status ErrnoError(const char* what, int err) {
  return Status::Error(std::string(what) + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status ReadFile(const std::string& path, size_t max_size, std::string* out) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; the file type
  // check below then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ErrnoError("cannot open file", errno);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("cannot stat file", errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("not a regular file");
  out->clear();
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("cannot read file", errno);
    }
    if (n == 0) break;
    // out never exceeds max_size, so the subtraction cannot wrap. With a limit of 10000 and 8192
    // bytes held, a chunk may bring at most 1808.
    if (static_cast<size_t>(n) > max_size - out->size()) {
      return Status::Error("file is larger than " + std::to_string(max_size) + " bytes");
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace zelvar::ini
