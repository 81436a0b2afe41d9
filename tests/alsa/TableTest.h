// The old way to a table whose CTest lines name the row, left only until its last suites are
// TEST_P tables (tests/README.md, "Names"): each case is registered once per row of its
// fixture's table as "<Suite>.<Case>/<row name>", before main.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace borvtest {

// Fixture: a ::testing::Test with `static const std::vector<TRow>& Rows()` (each row has a
// `name`) and a member `const TRow* row`, set before SetUp.
template <class Fixture, class Case>
bool RegisterRows(const char* suite, const char* test, const char* file, int line) {
  for (const auto& each : Fixture::Rows())
    ::testing::RegisterTest(suite, (std::string(test) + "/" + each.name).c_str(), nullptr, nullptr,
                            file, line, [row = &each]() -> Fixture* {
                              auto* test = new Case;
                              test->row = row;
                              return test;
                            });
  return true;
}

} // namespace borvtest

// TABLE_TEST(Fixture, Case) { body }: the body runs once for each row, as TEST_F's does.
#define TABLE_TEST(Fixture, Case)                                                                  \
  class Fixture##_##Case##_Row final : public Fixture {                                            \
  public:                                                                                          \
    void TestBody() override;                                                                      \
  };                                                                                               \
  [[maybe_unused]] const bool Fixture##_##Case##_Registered =                                      \
      ::borvtest::RegisterRows<Fixture, Fixture##_##Case##_Row>(#Fixture, #Case, __FILE__,         \
                                                                __LINE__);                         \
  void Fixture##_##Case##_Row::TestBody()
