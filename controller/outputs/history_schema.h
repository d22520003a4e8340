#pragma once
// The history file's layout, how a file of an older layout is brought to
// it, and how the writer and the readers open the file.

#include <string>

#include "controller/outputs/sink.h"
#include "controller/sqlite/database.h"

namespace controller::history {

// The version of the layout, in PRAGMA user_version. Version 0 is a file
// from before it: its blocks whole, one row each, in "blocks".
inline constexpr int kSchemaVersion = 5;

// Times in the cycles table: local time in seconds since 1970-01-01,
// counted as if it were UTC.
long long seconds_of(const LocalTime& time);
LocalTime time_of(long long seconds);
// ISO 8601, as the history prints a time, and back; seconds_of_text
// throws std::runtime_error for a text that is not a time.
std::string time_text(const LocalTime& time);
long long seconds_of_text(const std::string& text);

// The cycles table of this layout, and its indexes of each unit's keyframes
// by row (for finding the units and where a unit's block is rebuilt from)
// and by time (for finding a unit's blocks at a time), under the name
// given: "cycles", or kRecodedCycles while a file of layout 4 is recoded.
inline constexpr const char* kRecodedCycles = "recoded_cycles";
void create_cycles(sqlite::Database& db, const char* table);

// Opens the file for the writer: creates it and its tables when needed, or
// brings a file of an older layout to this one. Throws StartupError naming
// the file.
sqlite::Database open_for_writing(const std::string& path, long long keyframe_seconds);

// Opens a history for reading; `version` is its layout's. Its reads are one
// read transaction, held while it is open: they all see the file as it was
// at its opening, its layout and its rows alike, whatever a writer commits
// meanwhile (a layout 4 file's table switched for its recoded copy). Throws
// StartupError naming the file for a file that is not a history of a
// layout read here.
sqlite::Database open_for_reading(const std::string& path, int& version);

}  // namespace controller::history
