#include "controller/control/main_values.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/snapshot.h"
#include "kivrel/snapshot/value_kinds.h"

namespace controller {

namespace {

namespace link = kivrel::link;
namespace snapshot = kivrel::snapshot;

// The JSON key is not stored but found through source, so a key renamed in the catalogue needs no
// change here.
struct ValueRow {
  std::string_view label;
  link::Point source;  // the catalogue row published from this point
  std::string_view unit;
};

// The "Operating mode" row goes after the first.
constexpr ValueRow kValueRows[] = {
    {"On/off", link::bit(8001), ""},
    {"Return-air temperature", link::reg(8005), "°C"},
    {"Return-air humidity", link::reg(8006), "%RH"},
    {"Supply-air temperature", link::reg(8003), "°C"},
    {"Supply-air humidity", link::reg(8015), "%RH"},
    {"Supply-air temperature set point", link::reg(3502), "°C"},
    {"Humidity set point", link::reg(3504), "%RH"},
    {"Return-air temperature set point", link::reg(3501), "°C"},
    {"Compressor 1", link::reg(8118), ""},
    {"Compressor 1 control", link::bit(8131), ""},
    {"Compressor 2", link::reg(8150), ""},
    {"Compressor 2 control", link::bit(8163), ""},
};

// The space counts as well as the offset, since a bit and a register with the same number are
// different points.
constexpr bool same_point(const link::Point& a, const link::Point& b) {
  return a.space == b.space && a.offset == b.offset;
}

constexpr std::size_t rows_at(const link::Point& point) {
  std::size_t count = 0;
  snapshot::for_each_row([&](const snapshot::Row& row) { count += same_point(row.source, point); });
  return count;
}

// With no row for a point catalogue_row would throw, and with two it would return the later one,
// so exactly one is demanded.
constexpr bool one_row_each() {
  for (const auto& value : kValueRows)
    if (rows_at(value.source) != 1) return false;
  return true;
}
static_assert(one_row_each());

const char* key_at(const link::Point& point) { return catalogue_row(point).key; }

// A double is rounded to one decimal, so 24.56 reads 24.6. A list or an object has no short form
// and shows the same dash as a missing value.
std::string text_of(const Json::Value& value) {
  if (value.isNull()) return "-";
  if (value.isString()) return value.asString();
  if (value.isDouble()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value.asDouble());
    return text;
  }
  if (value.isNumeric() || value.isBool()) return value.asString();
  return "-";
}

std::string operating_mode(const Json::Value& document) {
  // Several mode rows can match at once; their names are then joined by commas in catalogue order.
  // A row matches when the document holds its second text. The document must be an object or null
  // for the lookup, which main_values sees to.
  std::string modes;
  snapshot::for_each_row([&](const snapshot::Row& row) {
    if (!names_a_mode(row)) return;
    if (document.get(row.key, Json::Value()).asString() != row.texts.second) return;
    modes += (modes.empty() ? "" : ", ") + mode_of(row);
  });
  return modes.empty() ? "-" : modes;
}

std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes start with the bits 10 and are not counted, so °C is three bytes long
  // but has width 2.
  for (const unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

}  // namespace

const snapshot::Row& catalogue_row(link::Point point) {
  const snapshot::Row* found = nullptr;
  snapshot::for_each_row([&](const snapshot::Row& row) {
    // The address is used after the walk has ended, so for_each_row must hand out rows that
    // outlive it, not temporaries.
    if (same_point(row.source, point)) found = &row;
  });
  if (found == nullptr) throw std::logic_error("no catalogue row for the point");
  return *found;
}

bool names_a_mode(const snapshot::Row& row) {
  return row.kind == snapshot::Kind::RegisterTest &&
         (row.texts.test.whole_zero || row.texts.test.bit <= 4);
}

std::string mode_of(const snapshot::Row& row) {
  const std::string_view key = row.key;
  // A key without a dash comes back whole, because npos + 1 wraps to 0.
  return std::string(key.substr(key.find('-') + 1));
}

std::vector<MainValue> main_values(const Json::Value& document) {
  std::vector<MainValue> values;
  const bool object = document.isObject();
  for (const auto& row : kValueRows) {
    const Json::Value& value = object ? document[key_at(row.source)] : Json::Value::nullSingleton();
    const bool shown = !value.isNull();
    values.push_back(
        {std::string(row.label), text_of(value), shown ? std::string(row.unit) : "", value});
    if (values.size() == 1) {
      const std::string mode = object ? operating_mode(document) : "-";
      values.push_back(
          {"Operating mode", mode, "", mode == "-" ? Json::Value() : Json::Value(mode)});
    }
  }
  return values;
}

std::vector<MainValue> main_values(const Kivrel_Data_t& data) {
  Json::Value document(Json::objectValue);
  const auto take = [&](const snapshot::Row& row) {
    document[row.key] = snapshot::value_of_kind(row, link::value_of(data, row.source));
  };
  for (const auto& row : kValueRows) take(catalogue_row(row.source));
  snapshot::for_each_row([&](const snapshot::Row& row) {
    if (names_a_mode(row)) take(row);
  });
  return main_values(document);
}

std::string value_slug(std::string_view label) {
  std::string slug;
  bool dash = false;
  for (const char c : label) {
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (kept && dash && !slug.empty()) slug += '-';
    dash = !kept;
    if (kept) slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return slug;
}

Json::Value main_value_of(const Kivrel_Data_t& data, std::string_view label) {
  for (const auto& row : kValueRows) {
    if (row.label != label) continue;
    // Goes through the same catalogue row as main_values, so both read the same point for a label.
    const snapshot::Row& source = catalogue_row(row.source);
    return snapshot::value_of_kind(source, link::value_of(data, source.source));
  }
  return Json::Value();
}

boost::posix_time::ptime snapshot_time(const Json::Value& document) {
  if (!document.isObject()) return {};
  const Json::Value& time = document[snapshot::kUpdateTimeKey];
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char end = 0;
  if (!time.isString() || std::sscanf(time.asCString(), "%d-%d-%d %d:%d:%d%c", &year, &month, &day,
                                      &hour, &minute, &second, &end) != 6)
    return {};
  try {
    return {boost::gregorian::date(static_cast<unsigned short>(year),
                                   static_cast<unsigned short>(month),
                                   static_cast<unsigned short>(day)),
            boost::posix_time::time_duration(hour, minute, second)};
  } catch (const std::exception&) {
    return {};  // no such day
  }
}

std::string values_table(const std::vector<MainValue>& values) {
  std::size_t width = 0;
  for (const auto& value : values) width = std::max(width, display_width(value.label));
  std::string table;
  for (const auto& value : values) {
    table +=
        "  " + value.label + std::string(width - display_width(value.label) + 2, ' ') + value.value;
    if (!value.unit.empty()) table += " " + value.unit;
    table += "\n";
  }
  return table;
}

Json::Value values_json(const std::vector<MainValue>& values) {
  Json::Value list(Json::arrayValue);
  for (const auto& value : values) {
    Json::Value item;
    item["label"] = value.label;
    item["value"] = value.raw;
    item["text"] = value.value;
    item["unit"] = value.unit;
    list.append(item);
  }
  return list;
}

}  // namespace controller
