// A stream buffer over a file descriptor that keeps the system's reason for
// a failed write, which std::ofstream and the standard streams lose.
#pragma once

#include <streambuf>
#include <vector>

namespace corvane {

// Writes what it is given to `fd`, 64 KiB at a time (larger pieces go
// straight through). The first failed write is kept, and everything after it
// is dropped, for the caller to report: error() is its errno, 0 while every
// write has succeeded. The descriptor is neither owned nor closed.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd);
  int error() const { return error_; }
  // Writes out what is buffered; false after any failure.
  bool drain();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  void send(const char* data, std::size_t size);

  int fd_;
  int error_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

}  // namespace corvane
