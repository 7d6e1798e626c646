// Test helper: what a piece of code writes to standard output (file descriptor 1), such as
// the plot scripts of effects.
#pragma once

#include <functional>
#include <string>

namespace tultest {

// Runs fn with standard output sent to a temporary file and returns what it wrote.
std::string capture_stdout(const std::function<void()> &fn);

}  // namespace tultest
