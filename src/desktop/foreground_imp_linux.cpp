// Stand-in until the EWMH watcher is built: a watcher that sees no application.
#include "src/desktop/foreground.hpp"

namespace tarvonic::foreground {

Watcher Watcher::novo() { return Watcher(); }

}  // namespace tarvonic::foreground
