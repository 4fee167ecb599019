/*
 * Pins down how run::parse_privilege reads text: leading white space and one sign are skipped,
 * digits count up to the first other character, and no digits gives 0.
 */
#include <gtest/gtest.h>

#include <climits>

#include "run/run.h"

namespace {

TEST(PrivilegeArgument, ParsesLikeADecimalInteger) {
  struct Case {
    const char* text;
    int value;
  };
  // Out-of-range values clamp instead of wrapping: 2147483648 gives INT_MAX, -2147483649 INT_MIN.
  // A sign must touch its digits, so "- 5" gives 0.
  for (const Case& c :
       {Case{"20", 20}, Case{"  20", 20}, Case{"\t\n\v\f\r 7", 7}, Case{"+5", 5}, Case{"-5", -5},
        Case{"  -5", -5}, Case{"abc", 0}, Case{"", 0}, Case{"12abc", 12}, Case{"- 5", 0},
        Case{"+-5", 0}, Case{"007", 7}, Case{"2147483647", INT_MAX}, Case{"2147483648", INT_MAX},
        Case{"99999999999999999999999", INT_MAX}, Case{"-2147483648", INT_MIN},
        Case{"-2147483649", INT_MIN}, Case{"-99999999999999999999", INT_MIN}}) {
    EXPECT_EQ(run::parse_privilege(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
