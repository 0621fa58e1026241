/*
 * Checks the complete variable set produced for a fixed home directory, and which inherited names
 * the filter drops or keeps. Comparing whole environments also catches a variable too many.
 */
#include "agent/host/mise/mise_environment.hpp"

#include <gtest/gtest.h>

namespace cairnfield::mise {
namespace {

TEST(MiseEnvironment, PointsTheToolManagerAtTheStateDirectory) {
  // The blank in the home directory shows that the values are plain paths, neither quoted nor
  // escaped.
  const StatePaths paths("/home/a b");
  EXPECT_EQ(miseEnvironment(paths), (processes::Environment{
                                        {"MISE_CACHE_DIR", "/home/a b/.config/cairnfield/mise/cache"},
                                        {"MISE_CONFIG_DIR", "/home/a b/.config/cairnfield/mise/config"},
                                        {"MISE_DATA_DIR", "/home/a b/.config/cairnfield/mise/data"},
                                        {"MISE_STATE_DIR", "/home/a b/.config/cairnfield/mise/state"},
                                        {"MISE_TRUSTED_CONFIG_PATHS", "/home/a b/.config/cairnfield/projects"},
                                        {"MISE_YES", "1"},
                                    }));
}

TEST(MiseEnvironment, DropsEveryVariableThatStartsWithMiseAfterUnderscores) {
  // Entries with the value "x" must go and those with "kept" must stay. "MISE" is one character
  // short of the prefix, "X_MISE_Y" does not begin with underscores, and "_MIS_E" leaves "MIS_E",
  // which differs from "MISE_".
  const processes::Environment inherited{
      {"MISE_ENV", "x"}, {"mise_env", "x"}, {"_MISE_X", "x"},     {"__MISE_DIFF", "x"}, {"Mise_Data_Dir", "x"},
      {"MISE", "kept"},  {"MISEX", "kept"}, {"X_MISE_Y", "kept"}, {"_MIS_E", "kept"},   {"PATH", "kept"},
  };
  EXPECT_EQ(withoutMiseVariables(inherited),
            (processes::Environment{
                {"MISE", "kept"}, {"MISEX", "kept"}, {"PATH", "kept"}, {"X_MISE_Y", "kept"}, {"_MIS_E", "kept"}}));
}

}  // namespace
}  // namespace cairnfield::mise
