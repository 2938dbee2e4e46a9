/*
 * Builds failed outcomes and a lone run's standard-error text, which adds the error after the
 * messages only when status is nonzero.
 */
#include "job_outcome.h"

job_outcome failed_outcome(const failure& f, std::string messages) {
    job_outcome o;
    o.status = 1;
    o.kind = f.kind;
    o.error = f.message;
    o.messages = std::move(messages);
    return o;
}

std::string standard_error_text(const job_outcome& outcome) {
    return outcome.status == 0 ? outcome.messages : outcome.messages + outcome.error;
}
