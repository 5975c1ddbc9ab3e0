#pragma once

// Standard error of this process, caught at its descriptor while a capture lives: every
// line any code writes there (the journal under a service manager), whatever it calls.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace trvx::test {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/trvx-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture (standard error is itself again) and returns what was written.
  const std::string& Stop() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }
  // What was written so far, the capture going on.
  std::string Peek() const {
    std::fflush(stderr);
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  std::vector<std::string> Lines() {
    Stop();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t end = text_.find('\n', pos);
      if (end == std::string::npos) end = text_.size();
      out.push_back(text_.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace trvx::test
