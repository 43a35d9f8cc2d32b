#include "sql/select/road_switches.hpp"

namespace dz::sql {

SelectRoadSwitches& select_road_switches() {
  static SelectRoadSwitches switches;
  return switches;
}

}  // namespace dz::sql
