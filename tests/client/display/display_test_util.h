#pragma once

#include <gtest/gtest.h>

#include "common/string_table.h"
#include "platform/file_util.h"

namespace trvx::test {

// The client's English module, built beside the test binaries; the tests quote its texts.
inline void LoadClientEnglish() {
  Strings().Clear();
  ASSERT_TRUE(Strings().LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en"));
}

}  // namespace trvx::test
