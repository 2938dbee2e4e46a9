// Interrupting signals: SIGINT, SIGTERM and SIGHUP stop the running
// children and let every layer above wind down with its clean-up.
#pragma once

#include <string>
#include <sys/types.h>

// Installs the SIGINT/SIGTERM/SIGHUP handlers (which stop the running
// children), ignores SIGPIPE for mathrast itself and restores default SIGCHLD
// handling.
void prepare_process_signals();

// The interrupting signal received so far, or 0.
int interrupt_signal();

// What a run that a signal stopped says, for the signal received so far.
std::string interrupted_message();

// How many children may run at once: one per worker thread of a batch, and
// the tools a batch keeps warm; each holds a slot that the signal handler
// reads.
constexpr unsigned max_running_children = 16;

// A slot for one child's process group, held from before its fork until it
// has been reaped, so that a signal stops the group. Empty when every slot
// is taken (the child must then not start).
struct child_slot {
    int index = -1;
    child_slot() = default;
    child_slot(const child_slot&) = delete;
    child_slot& operator=(const child_slot&) = delete;
    ~child_slot();
    explicit operator bool() const { return index >= 0; }
};

// Takes a free slot; `slot` stays empty when there is none.
void take_child_slot(child_slot& slot);

// Records the running child's process group in its slot; kills the group at
// once when a signal has already arrived.
void enter_child_group(const child_slot& slot, pid_t group);
