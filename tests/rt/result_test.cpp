#include "rt/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

rt::Result<int> half(int v) {
  if (v % 2) return rt::fail("ímpar: " + std::to_string(v));
  return v / 2;
}

TEST(Result, CarriesValueOrErrorText) {
  auto a = half(8);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 4);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "ímpar: 3");
  EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Result, StringValueAndStringErrorStayApart) {
  rt::Result<std::string> v = std::string("valor");
  rt::Result<std::string> e = rt::fail("erro");
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, "valor");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "erro");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  rt::Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  ASSERT_TRUE(p);
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);

  rt::Result<void> fine = rt::ok();
  rt::Result<void> bad = rt::fail("não deu");
  EXPECT_TRUE(fine);
  EXPECT_EQ(bad.error(), "não deu");
  rt::Result<int> passed = bad.failure();
  EXPECT_EQ(passed.error(), "não deu");
}

}  // namespace
