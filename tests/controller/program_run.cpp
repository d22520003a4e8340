#include "tests/controller/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace controller_test {

namespace {

constexpr const char* kOut = ".stdout";
constexpr const char* kErr = ".stderr";
constexpr auto kStep = std::chrono::milliseconds(10);

}  // namespace

WorkDir::WorkDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kivrel-host-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

WorkDir::~WorkDir() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WorkDir::Write(const std::string& name, const std::string& content) const {
  const std::filesystem::path file = At(name);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string WorkDir::Read(const std::string& name) const {
  // A missing file reads as an empty string; Has tells the two apart.
  std::ifstream in(At(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WorkDir::Has(const std::string& name) const { return std::filesystem::exists(At(name)); }

std::vector<std::string> WorkDir::Names() const {
  std::vector<std::string> names;
  // The order of the entries is unspecified, and subdirectories are named but not entered.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    if (name != kOut && name != kErr) names.push_back(name);
  }
  return names;
}

Running::Running(const WorkDir& dir, const std::vector<std::string>& args) : dir_(dir) {
  // Built before the fork, so the child allocates nothing; the pointers refer to the strings in
  // args.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Emptied before the fork: a program killed before it gets to run must not
  // leave the previous program's output to be read as its own.
  const int out_fd = open(dir.At(kOut).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(dir.At(kErr).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    for (const int fd : {out_fd, err_fd})
      if (fd >= 0) close(fd);
    throw std::runtime_error("cannot make the output files in " + dir.path());
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Relative file names in the arguments then land in the work directory, and so does a relative
    // program path, as execv searches no PATH.
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    // The copies on 1 and 2 don't inherit close-on-exec, so they survive execv while the originals
    // close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // Closed before the fork's result is checked, so a failed fork leaves no descriptor open.
  close(out_fd);
  close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Running::Signal(int number) const { kill(pid_, number); }

bool Running::WaitForError(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads the whole file anew each time, so text that arrived in several writes is still found.
    // A child that has ended doesn't cut the wait short.
    if (dir_.Read(kErr).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

Finished Running::Wait(std::chrono::milliseconds limit) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // Reaps the killed child; the -1 then replaces its real status.
      waitpid(pid_, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(kStep);
  }
  // Tells the destructor that the child is already reaped, so it signals nothing.
  pid_ = -1;
  // An exit with 3 gives 3; death by a signal or running past the limit gives -1.
  finished.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  finished.out = dir_.Read(kOut);
  finished.err = dir_.Read(kErr);
  return finished;
}

Finished run_program(const WorkDir& dir, const std::vector<std::string>& args) {
  return Running(dir, args).Wait();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  const std::vector<std::string> lines = lines_of(text);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

}  // namespace controller_test
