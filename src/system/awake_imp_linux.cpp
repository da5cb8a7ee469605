// Stand-in until the /sys/class/power_supply reader is built: the power source is unknown.
#include "src/system/awake.hpp"

namespace tarvonic::awake {

PowerSource power_source() { return PowerSource::Unknown; }

}  // namespace tarvonic::awake
