// Logging: statements, line layout, channels and the async writer.
#include <gtest/gtest.h>

#include "base/log_inner/logger_inner.h"

namespace {

TEST(LogStatement, MacrosCompileAndWrite) {
  LOG_INFO << "smoke " << 42;
  LOG_ERROR;
}

}  // namespace
