#include "ice/log.hpp"

#include <gtest/gtest.h>

namespace ice {
namespace {

struct Named {
  std::string to_string() const { return "named"; }
};

TEST(IceLog, SilentByDefaultAndCapturable) {
  EXPECT_FALSE(log::enabled(log::Level::Error));
  log::error("nobody hears this");
  {
    log::Capture cap(log::Level::Debug);
    EXPECT_TRUE(log::enabled(log::Level::Debug));
    EXPECT_FALSE(log::enabled(log::Level::Trace));
    log::warning("[controlling]: Failed to close duplicate candidate: the agent is closed");
    log::trace("too detailed");
    EXPECT_TRUE(cap.contains(log::Level::Warning,
                             "[controlling]: Failed to close duplicate candidate: the agent is closed"));
    EXPECT_EQ(cap.lines().size(), 1u);
    {
      log::Capture inner;
      log::info("inner");
      EXPECT_TRUE(inner.contains("inner"));
    }
    log::info("outer again");
    EXPECT_TRUE(cap.contains(log::Level::Info, "outer again"));
  }
  EXPECT_FALSE(log::enabled(log::Level::Error));
}

TEST(IceLog, Format) {
  EXPECT_EQ(log::fmt("[{}]: Setting new connection state: {}", "controlled", std::string("Checking")),
            "[controlled]: Setting new connection state: Checking");
  EXPECT_EQ(log::fmt("{} {} {} {}", uint16_t(7), uint64_t(1) << 40, Named{}, true), "7 1099511627776 named true");
  EXPECT_EQ(log::fmt("no args {}"), "no args {}");
  EXPECT_EQ(log::fmt("{}", uint8_t(200)), "200");
}

}  // namespace
}  // namespace ice
