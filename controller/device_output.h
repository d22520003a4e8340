#pragma once
// What the devices print on standard output, taken by the controller for as
// long as a DeviceOutput lives: each line a debug message of the unit whose
// call printed it (--verbose shows them), so that nothing a device prints
// reaches standard output or the journal outside the controller's levels.

#include <streambuf>
#include <string>

namespace controller {

class DeviceOutput {
 public:
  DeviceOutput();
  ~DeviceOutput();
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;

  // While one lives, what the calling thread's device prints is the unit's:
  // prefix is its log prefix ("unit 3: "), kept by the caller.
  class Speaking {
   public:
    explicit Speaking(const std::string& prefix);
    ~Speaking();
    Speaking(const Speaking&) = delete;
    Speaking& operator=(const Speaking&) = delete;

   private:
    const std::string* before_;
  };

 private:
  class Lines : public std::streambuf {
   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
  };

  Lines lines_;
  std::streambuf* kept_;
};

}  // namespace controller
