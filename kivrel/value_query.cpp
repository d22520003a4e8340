// Single-value queries: this device offers none, and says why.

#include <stdexcept>

#include "kivrel/kivrel.h"

float Kivrel::Get_Value(unsigned int, const std::string&) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  constexpr long long kFreshSeconds = 60;
  const long long age = (LocalTime() - last_update_).total_seconds();
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
