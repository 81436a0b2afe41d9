// Rows of the one table `make bench` prints (scripts/bench-table collects them): each
// measure beside the reference it is divided by, both taken in the same run.
#pragma once

#include <cstdio>
#include <string>

// One line "@row<TAB>measure<TAB>value<TAB>unit<TAB>reference<TAB>reference value". The
// table shows value / reference value as the ratio.
inline void TableRow(const std::string& measure, double value, const std::string& unit,
                     const std::string& reference, double referenceValue) {
  std::printf("@row\t%s\t%.6g\t%s\t%s\t%.6g\n", measure.c_str(), value, unit.c_str(),
              reference.c_str(), referenceValue);
  std::fflush(stdout);
}

// A line for the table's notes, under the rows.
inline void TableNote(const std::string& note) {
  std::printf("@note\t%s\n", note.c_str());
  std::fflush(stdout);
}
