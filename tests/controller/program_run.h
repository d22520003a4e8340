#pragma once
// Runs kivrel-host in a fresh temporary working directory, bounded in time,
// and collects what it left behind.

#include <chrono>
#include <string>
#include <vector>

namespace controller_test {

struct Finished {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string At(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  bool Has(const std::string& name) const;
  // The names in the directory, apart from the program's captured output.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// A program started in a directory, with stdout and stderr captured to files
// there.
class Running {
 public:
  Running(const WorkDir& dir, const std::vector<std::string>& args);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void Signal(int number) const;
  // Waits until stderr holds the text, or the time is up.
  bool WaitForError(const std::string& text, std::chrono::milliseconds limit) const;
  Finished Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  const WorkDir& dir_;
  int pid_ = -1;
};

Finished run_program(const WorkDir& dir, const std::vector<std::string>& args);

std::vector<std::string> lines_of(const std::string& text);
// How many of the text's lines hold the part.
std::size_t lines_with(const std::string& text, const std::string& part);

}  // namespace controller_test
