/*
 * Splits standard input into numbered lines as it arrives; line_input carries the unfinished line
 * and its flags from one read_lines call to the next.
 */
#include "line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "interrupt.h"

namespace {

// Numbers the line and clears the partial state, so the next byte starts a fresh line; an overlong
// line is handed out cut short.
void take_line(line_input& in, std::vector<numbered_line>& lines) {
    lines.emplace_back(in.next_line++, std::move(in.partial));
    in.partial.clear();
    in.overlong = false;
}

}  // namespace

input_status read_lines(line_input& in, int timeout_ms, std::vector<numbered_line>& lines,
                        int wake_fd) {
    if (interrupt_signal())
        return input_status::interrupted;
    // A negative fd makes poll skip that entry, so ended or held input and a missing wake fd are
    // not watched.
    pollfd p[2] = {{in.ended || in.held ? -1 : 0, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(p, 2, timeout_ms);
    // Checked again because a signal may have broken the wait or arrived during it.
    if (interrupt_signal())
        return input_status::interrupted;
    if (ready > 0 && p[1].revents) {
        uint64_t count = 0;
        // Reading the eventfd's counter resets it, so the next poll does not wake at once again.
        ssize_t ignored = read(wake_fd, &count, sizeof count);
        (void)ignored;
        if (!p[0].revents)
            return input_status::woken;
    }
    if (ready == 0 || (ready < 0 && errno == EINTR) || !p[0].revents)
        return input_status::quiet;
    char buffer[65536];
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
        return interrupt_signal() ? input_status::interrupted : input_status::quiet;
    if (got <= 0) {
        in.ended = true;
        if (!in.partial.empty() || in.overlong)
            take_line(in, lines);
        return input_status::came;
    }
    for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
            take_line(in, lines);
        } else if (in.partial.size() <= in.max_line_bytes) {
            in.partial += buffer[i];
        } else {
            in.overlong = true;
        }
    }
    return input_status::came;
}
