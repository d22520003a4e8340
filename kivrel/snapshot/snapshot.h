#pragma once
// The snapshot document built from the data block: one member per catalogue
// row, the alarm flags under "AlertArray" and the cycle time under "更新时间".

#include <json/value.h>

#include <cstddef>
#include <string_view>

#include "kivrel/link/data_block.h"

namespace kivrel::snapshot {

inline constexpr const char* kAlertArrayKey = "AlertArray";
inline constexpr const char* kUpdateTimeKey = "更新时间";

// Writes every catalogue row, and the flag of every alarm row, from the block.
void write_rows(const Kivrel_Data_t& data, Json::Value& document);

// The time stamp as year-month-day hour:minute:second, without leading zeros.
struct TimeText {
  char chars[32];
  std::size_t size;
  std::string_view view() const { return {chars, size}; }
};
TimeText update_time_text(const TTime& stamp);

}  // namespace kivrel::snapshot
