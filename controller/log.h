#pragma once
// The controller's own messages: single lines on standard error, never mixed
// with what the devices print on standard output, and never interleaved
// between the threads of several lines.
//
// On a terminal or in a file each line reads "TIME LEVEL TEXT", TIME in local
// ISO 8601 with its offset. When standard error is the journal's stream (the
// JOURNAL_STREAM variable names its device and inode) a line is "<N>TEXT",
// N the syslog priority of the level, and the journal adds the time.

#include <string>

namespace controller::log {

enum class Level { Error, Warning, Info, Debug };

// Lines above the threshold are dropped; the default keeps info.
void set_threshold(Level most_detailed);
bool enabled(Level level);

void write(Level level, const std::string& text);
inline void error(const std::string& text) { write(Level::Error, text); }
inline void warning(const std::string& text) { write(Level::Warning, text); }
inline void info(const std::string& text) { write(Level::Info, text); }
inline void debug(const std::string& text) { write(Level::Debug, text); }

}  // namespace controller::log
