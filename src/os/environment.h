// Our own environment, and the environments children get from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Our own environment with `set` ("NAME=value") replacing or adding entries
// and the names in `unset` removed.
std::vector<std::string> merged_environment(const std::vector<std::string>& set,
                                            const std::vector<std::string>& unset);

// The value of a variable of our own environment, if set.
std::optional<std::string> environment_value(const char* name);
