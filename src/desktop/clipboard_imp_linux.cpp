// Stand-in until the X11 CLIPBOARD owner is built: a pasteboard that holds nothing.
#include "src/desktop/clipboard.hpp"

namespace tarvonic {

Clipboard Clipboard::novo() { return Clipboard(); }

}  // namespace tarvonic
