#pragma once
// The pages: an overview of every unit and a page per unit, plain HTML
// readable on a phone, rendered from the templates of controller/web/files/
// with their style and script inline. The unit page asks for its live parts
// (unit_live_parts) every 2 s and puts them in place: the server renders
// each part, the first time and every time after.

#include <string>
#include <vector>

#include "controller/outputs/status_board.h"

namespace controller::web {

std::string overview_page(const std::vector<UnitStatus>& units);

// `plots`: the plots' SVG, or empty when the controller keeps no history.
std::string unit_page(const UnitStatus& unit, const std::string& span, const std::string& plots);

// The unit page's parts that change, each an element with data-live and
// its id, the summary's with data-cycle, the count of completed cycles.
std::string unit_live_parts(const UnitStatus& unit);

std::string not_found_page(const std::string& what);

}  // namespace controller::web
