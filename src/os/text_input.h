// Reading text from a descriptor as it comes, for a formula on standard input.
#pragma once

#include <cstddef>
#include <string>

enum class read_status { whole, more, failed };

// Appends what the descriptor gives until its end (`whole`) or until `text`
// holds at least `limit` bytes (`more`). On `failed`, `error` is the errno;
// EINTR only when an interrupting signal broke the read.
read_status read_up_to(int fd, std::string& text, std::size_t limit, int& error);
