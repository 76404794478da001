#include "platform/stream/file_input_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace krv::platform {

std::unique_ptr<FileInputStream> FileInputStream::make(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileInputStream>(new FileInputStream(fd));
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileInputStream::open() {
  if (status_ == StreamStatus::kNotOpen) status_ = StreamStatus::kOpen;
}

void FileInputStream::close() {
  status_ = StreamStatus::kClosed;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t FileInputStream::read(uint8_t* buffer, size_t maxLength) {
  if (status_ == StreamStatus::kAtEnd) return 0;
  if (status_ != StreamStatus::kOpen) return -1;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, maxLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    status_ = StreamStatus::kError;
    return -1;
  }
  if (n == 0 && maxLength > 0) status_ = StreamStatus::kAtEnd;
  return n;
}

}  // namespace krv::platform
