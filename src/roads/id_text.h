// A job's "id", echoed as written: numbers keep every digit the caller gave.
#pragma once

#include <optional>
#include <string>

// The compact JSON text of the value of the last top-level "id" member of
// `line` (valid JSON), numbers as written, strings as JSON writes them
// (invalid UTF-8 replaced); none without one.
std::optional<std::string> id_text(const std::string& line);
