/*
 * Writes a run's LaTeX document into its private directory, from text in hand or from a
 * descriptor. A formula read from the descriptor within formula_read_limit bytes goes in whole
 * through document_text. A longer one is written as the head, then the formula chunk by chunk,
 * then the tail. Failures come back as a step_failure whose text begins with a newline; an
 * interrupted read gives an interrupted failure with no text.
 */
#include "latex_document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "document.h"
#include "file_ptr.h"
#include "interrupt.h"
#include "text_input.h"
#include "work_directory.h"

namespace {

failure cannot_write() {
    // When the failing call left errno at 0, EIO's text is used so that the message still names an
    // error.
    return failure{std::string("\nCannot write the LaTeX document: ") +
                   std::strerror(errno ? errno : EIO) + "\n"};
}

failure read_failure(int error) {
    // A read cut off by a signal yields the interrupted kind with empty text rather than an error
    // message.
    if (interrupt_signal())
        return failure{{}, failure_kind::interrupted};
    return failure{std::string("\nCannot read the formula from standard input: ") +
                   std::strerror(error) + "\n"};
}

bool write_all(std::FILE* f, const std::string& s) {
    return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

// Copies the rest of a formula too long to judge, as it comes; `formula`
// holds what was read so far.
step_failure copy_long_formula(std::FILE* doc, int in, std::string& formula, bool& ok) {
    // Starting at more makes the first pass write the bytes the caller already read. Each later
    // pass writes one read's chunk. The loop ends after writing a chunk whose status was not more,
    // or after the first failed write, when no more is read.
    read_status got = read_status::more;
    for (;;) {
        ok = ok && write_all(doc, formula);
        if (!ok || got != read_status::more)
            return std::nullopt;
        formula.clear();
        int error = 0;
        got = read_up_to(in, formula, formula_read_limit, error);
        if (got == read_status::failed)
            return read_failure(error);
    }
}

}  // namespace

step_failure write_text_file(int dir_fd, const std::string& name, const std::string& text) {
    file_ptr file = open_stream_in(dir_fd, name, "wb");
    if (!file)
        return failure{std::string("\nCannot create the LaTeX document: ") + std::strerror(errno) +
                       "\n"};
    // The flush comes before the close so that a buffered write error is caught in ok; the close's
    // own result is checked separately.
    const bool ok = write_all(file.get(), text) && std::fflush(file.get()) == 0;
    if (std::fclose(file.release()) != 0 || !ok)
        return cannot_write();
    return std::nullopt;
}

step_failure write_document(int dir_fd, const std::string& name, const std::string& preamble,
                            const std::string& environment, formula_source source) {
    if (source.text)
        return write_text_file(dir_fd, name, document_text(preamble, environment, *source.text));
    file_ptr doc = open_stream_in(dir_fd, name, "wb");
    if (!doc)
        return failure{std::string("\nCannot create the LaTeX document: ") +
                       std::strerror(errno) + "\n"};
    // Whole, because whether the formula goes in braces depends on all of it.
    std::string formula;
    int error = 0;
    const read_status got = read_up_to(source.descriptor, formula, formula_read_limit, error);
    if (got == read_status::failed)
        return read_failure(error);
    // Cleared so that cannot_write reports an errno set by the writes below, not one left from
    // earlier calls.
    errno = 0;
    bool ok = true;
    if (got == read_status::whole) {
        ok = write_all(doc.get(), document_text(preamble, environment, formula));
    } else {
        ok = write_all(doc.get(), document_head(preamble, environment));
        // A read failure mid-copy is returned as it is. A failed write only clears ok, so the tail
        // is skipped and cannot_write reports it after the close.
        if (step_failure f = copy_long_formula(doc.get(), source.descriptor, formula, ok))
            return f;
        ok = ok && write_all(doc.get(), document_tail(environment));
    }
    ok = ok && std::fflush(doc.get()) == 0;
    // Closed even when writing failed; a failing close counts as a write failure as well.
    const int closed = std::fclose(doc.release());
    if (!ok || closed != 0)
        return cannot_write();
    return std::nullopt;
}
