// A table's CTest lines name each row by its own `name`, which holds only letters, digits and
// '_': INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(Suite::Rows()), borvtest::RowName).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace borvtest {

struct TRowName {
  template <class Row> std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};
inline constexpr TRowName RowName{};

} // namespace borvtest
