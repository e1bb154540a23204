#include "corvane/base/fd_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace corvane {

FdBuffer::FdBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

bool FdBuffer::drain() {
  send(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return error_ == 0;
}

FdBuffer::int_type FdBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FdBuffer::xsputn(const char* data, std::streamsize size) {
  // Large pieces skip the buffer.
  if (size >= static_cast<std::streamsize>(buffer_.size())) {
    if (!drain()) return 0;
    send(data, static_cast<std::size_t>(size));
    return error_ == 0 ? size : 0;
  }
  return std::streambuf::xsputn(data, size);
}

int FdBuffer::sync() { return drain() ? 0 : -1; }

void FdBuffer::send(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace corvane
