// FileInputStream: the platform's input stream on a file, as the HTTP
// client's streamed upload reads a file in pieces. The file is opened for
// reading when the stream is made (a path that cannot be opened gives no
// stream); open() and close() mark the stream's use, a closed stream reads
// nothing more. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream/socket_stream.h"

namespace krv::platform {

class FileInputStream {
 public:
  // Null when the path cannot be opened for reading (or is a folder).
  static std::unique_ptr<FileInputStream> make(const std::string& path);
  ~FileInputStream();
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  void open();
  void close();
  // True while open and no read has met the end yet.
  bool hasBytesAvailable() const { return status_ == StreamStatus::kOpen; }
  // At most maxLength bytes: their count, 0 at the end, -1 on failure (or
  // when not open).
  int64_t read(uint8_t* buffer, size_t maxLength);
  StreamStatus streamStatus() const { return status_; }

 private:
  explicit FileInputStream(int fd) : fd_(fd) {}
  int fd_;
  StreamStatus status_ = StreamStatus::kNotOpen;
};

}  // namespace krv::platform
