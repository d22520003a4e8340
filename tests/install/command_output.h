// What a shell command printed on standard output, and how it ended.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct CommandOutput {
  int status = -1;  // the exit status; -1 when the command did not end by itself
  std::string text;
};

inline CommandOutput output_of(const std::string& command) {
  CommandOutput output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.text.append(buffer, got);
  const int status = pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}
