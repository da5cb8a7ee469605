// The process-wide X11 set-up on a real X server.
#include "src/core/x11.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/testkit/xvfb.hpp"

#include <X11/Xlib.h>  // last: its macros clash with other headers

namespace tarvonic {
namespace {

TEST(X11, TrappedErrorsAreReportedUntrappedOnesOnlyWritten) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  auto c = x11::ConexaoX::abrir();
  ASSERT_TRUE(c);
  {
    x11::Armadilha fora;
    {
      x11::Armadilha dentro;
      XFreePixmap(c.dpy(), 0x1234);  // no such pixmap
      EXPECT_EQ(dentro.erro(c.dpy()), "BadPixmap (invalid Pixmap parameter)");
    }
    EXPECT_EQ(fora.erro(c.dpy()), std::nullopt) << "the inner trap kept its error";
  }
  ::testing::internal::CaptureStderr();
  XFreePixmap(c.dpy(), 0x1234);
  XSync(c.dpy(), False);
  const std::string saida = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(saida.find("BadPixmap"), std::string::npos) << saida;
}

}  // namespace
}  // namespace tarvonic
