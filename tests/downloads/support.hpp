#pragma once
// Small helpers shared by the download tests: a temporary folder that is removed afterwards.

#include "../support/temp_dir.hpp"

namespace downloads_test {

using test_support::TempDir;

}  // namespace downloads_test
