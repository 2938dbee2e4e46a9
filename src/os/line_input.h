// Standard input read as lines as they come, for a batch that starts work
// while its input is still arriving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct line_input {
    std::size_t max_line_bytes = 0;  // a longer line keeps only its first max_line_bytes + 1
    std::string partial;             // bytes of a line not yet complete
    bool overlong = false;           // the partial line passed the limit; the rest is dropped
    bool ended = false;              // end of input reached
    bool held = false;               // not read for now: enough lines wait
    int64_t next_line = 1;
};

// A line and its number (from 1; every line counts).
using numbered_line = std::pair<int64_t, std::string>;

enum class input_status { came, quiet, woken, interrupted };

// Waits up to `timeout_ms` (-1: for ever) for input and reads what is there,
// appending the lines it completes (and at the end a last line without its
// line feed). `quiet` when nothing came in time; `interrupted` when an
// interrupting signal has arrived, before or during the wait. Input that
// has ended or is held is not waited for. With a wake-up descriptor (an
// eventfd), `woken` when it was signalled (and it is reset) before input came.
input_status read_lines(line_input& in, int timeout_ms, std::vector<numbered_line>& lines,
                        int wake_fd = -1);
