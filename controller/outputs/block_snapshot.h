#pragma once
// The snapshot document of a unit's data block, built as the device builds
// the one it gives for code 801 from the same block: the status board keeps
// the block (558 bytes) rather than the text (tens of kilobytes) and the web
// page and the control socket make the document when they are asked.

#include <json/value.h>

#include <string_view>

namespace controller {

// A null value for anything but a whole block.
Json::Value snapshot_of_block(std::string_view block);

}  // namespace controller
