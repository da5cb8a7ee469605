// The choice of road from what the session tells about itself.
#include "src/core/portal.hpp"

#include <gtest/gtest.h>

namespace tarvonic {
namespace {

using portal::Ambiente;
using portal::Estrada;

TEST(Portal, TheRoadFollowsTheSessionType) {
  struct Caso {
    Ambiente ambiente;
    Estrada esperada;
  };
  const Caso casos[] = {
      {{"x11", "", ":0", false}, Estrada::x11},
      // A nested or leftover Wayland socket does not make an X11 session Wayland.
      {{"x11", "wayland-0", ":0", true}, Estrada::x11},
      {{"wayland", "wayland-0", ":0", true}, Estrada::portal},
      {{"wayland", "wayland-0", "", true}, Estrada::portal},
      // On Wayland, XWayland's DISPLAY shows only XWayland's windows: no road without the portal.
      {{"wayland", "wayland-0", ":0", false}, Estrada::nenhuma},
      {{"", "wayland-0", ":0", false}, Estrada::nenhuma},
      {{"", "wayland-1", "", true}, Estrada::portal},
      // No session type (a service, ssh -X, a test's Xvfb): the display decides.
      {{"", "", ":5", false}, Estrada::x11},
      {{"tty", "", ":5", false}, Estrada::x11},
      {{"tty", "", "", false}, Estrada::nenhuma},
      {{"", "", "", true}, Estrada::nenhuma},
  };
  for (const Caso& c : casos) {
    const Ambiente& a = c.ambiente;
    EXPECT_EQ(portal::escolher(a), c.esperada)
        << "XDG_SESSION_TYPE=" << a.tipo_sessao << " WAYLAND_DISPLAY=" << a.wayland << " DISPLAY=" << a.display
        << " portal=" << a.tem_portal;
  }
}

// Until the road is decided at start-up, the process keeps the X11 road it always had.
TEST(Portal, WithoutStartUpTheRoadIsX11) { EXPECT_EQ(portal::estrada(), Estrada::x11); }

}  // namespace
}  // namespace tarvonic
