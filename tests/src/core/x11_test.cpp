// The process-wide X11 set-up on a real X server.
#include "src/core/x11.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/testkit/xvfb.hpp"

// last: their macros clash with other headers
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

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

// What the injector and the capture ask first on a fresh connection.
const std::vector<std::function<bool(Display*)>> primeiros_usos = {
    [](Display* d) {
      int a, b, c, e;
      return XTestQueryExtension(d, &a, &b, &c, &e) == True;
    },
    [](Display* d) {
      int a, b;
      return XRRQueryExtension(d, &a, &b) == True;
    },
    [](Display* d) {
      int a, b;
      return XFixesQueryExtension(d, &a, &b) == True;
    },
    [](Display* d) {
      int a, b;
      return XDamageQueryExtension(d, &a, &b) == True;
    },
    [](Display* d) { return XShmQueryExtension(d) == True; },
    [](Display* d) {
      int a = 2, b = 0;
      return XIQueryVersion(d, &a, &b) == Success;
    },
};

// Input, capture and other threads each own a connection, and sessions that end together close theirs
// while others start: the extension libraries keep process-wide records of the connections, freed as
// the last one in them closes, which two closes at once freed twice and a first use beside a close
// found freed.
TEST(X11, ConnectionsOpenedAndClosedTogetherOnManyThreadsLeaveTheExtensionsSound) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  {
    // Each extension's own record is made on its first use in the process, without a lock: made once
    // here, so that only opens and closes race below.
    auto c = x11::ConexaoX::abrir();
    ASSERT_TRUE(c);
    for (const auto& usar : primeiros_usos) ASSERT_TRUE(usar(c.dpy()));
  }
  constexpr int kThreads = 6;
  constexpr int kRodadas = 150;
  std::barrier juntos(kThreads);
  std::atomic<int> falhas{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // Each round half the threads close their connection together while the other half open one and
    // use its extensions for the first time.
    ts.emplace_back([&, t] {
      bool abre = t % 2 == 0;
      x11::ConexaoX c;
      for (int r = 0; r < kRodadas; ++r, abre = !abre) {
        juntos.arrive_and_wait();
        if (!abre) {
          c = x11::ConexaoX();
          continue;
        }
        c = x11::ConexaoX::abrir();
        if (!c) {
          ++falhas;
          continue;
        }
        for (const auto& usar : primeiros_usos) falhas += usar(c.dpy()) ? 0 : 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(falhas.load(), 0);
}

}  // namespace
}  // namespace tarvonic
