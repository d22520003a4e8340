#pragma once
// Keeps the device's diagnostic lines on standard output out of a benchmark's
// report while it lives.

#include <iostream>
#include <streambuf>

namespace bench {

class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(&discard_)) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } discard_;
  std::streambuf* saved_;
};

}  // namespace bench
