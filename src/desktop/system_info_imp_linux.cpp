// Stand-in until the /proc and /sys reader is built: the connection only creates its monitor.
#include "src/desktop/system_info.hpp"

namespace tarvonic::system_info {

Monitor Monitor::novo() { return Monitor(); }

}  // namespace tarvonic::system_info
