/*
 * Reads a descriptor in 64 KiB pieces into the caller's string until end, failure or the limit.
 */
#include "text_input.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "interrupt.h"

read_status read_up_to(int fd, std::string& text, std::size_t limit, int& error) {
    std::vector<char> buffer(65536);
    // Checked only between reads, so text may pass limit by up to 65535 bytes.
    while (text.size() < limit) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got == 0)
            return read_status::whole;
        if (got < 0) {
            if (errno == EINTR && !interrupt_signal())
                continue;
            error = errno;
            return read_status::failed;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return read_status::more;
}
