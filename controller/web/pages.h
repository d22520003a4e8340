#pragma once
// The pages: an overview of every unit and a page per unit, plain HTML with
// their style and a small script inline, readable on a phone. The unit page
// asks /api/units/ID after every cycle and updates itself in place.

#include <string>
#include <vector>

#include "controller/outputs/status_board.h"

namespace controller::web {

std::string overview_page(const std::vector<UnitStatus>& units);

// `plots`: the plots' SVG, or empty when the controller keeps no history.
std::string unit_page(const UnitStatus& unit, const std::string& span, const std::string& plots);

std::string not_found_page(const std::string& what);

}  // namespace controller::web
