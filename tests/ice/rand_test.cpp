#include "ice/rand.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace ice {
namespace {

TEST(IceRand, CredentialsUseLettersOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto ufrag = rand::generate_ufrag();
    auto pwd = rand::generate_pwd();
    ASSERT_EQ(ufrag.size(), 16u);
    ASSERT_EQ(pwd.size(), 32u);
    for (char c : ufrag + pwd) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << ufrag << pwd;
    seen.insert(ufrag);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(rand::generate_crypto_random_string(0, rand::RUNES_ALPHA), "");
  EXPECT_EQ(rand::generate_crypto_random_string(5, "x"), "xxxxx");
}

// Every character of a small alphabet turns up, and none of them far more often than the others
// (a modulo bias or a stuck index would show here).
TEST(IceRand, UniformIndex) {
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; ++i) ++counts[rand::uniform_index(3)];
  for (int c : counts) {
    EXPECT_GT(c, 9000);
    EXPECT_LT(c, 11000);
  }
  EXPECT_EQ(rand::uniform_index(1), 0u);
}

TEST(IceRand, UuidV4) {
  auto a = rand::generate_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-') << a;
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, rand::generate_uuid_v4());
}

}  // namespace
}  // namespace ice
