#include "interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstring>

namespace {

volatile sig_atomic_t received_signal = 0;

// 0: free; -1: taken, no group yet; else the running child's group.
// Lock-free, so that the signal handler may read them.
std::atomic<pid_t> running_groups[max_running_children];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_interrupt(int signo) {
    received_signal = signo;
    for (auto& slot : running_groups) {
        const pid_t group = slot.load();
        if (group > 0)
            kill(-group, SIGKILL);
    }
}

}  // namespace

void prepare_process_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read must see EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A closed pipe on stdout must be a write error, not death.
    signal(SIGPIPE, SIG_IGN);
    // A caller may have left SIGCHLD ignored, which would reap our children
    // before we can read their status.
    signal(SIGCHLD, SIG_DFL);
}

int interrupt_signal() {
    return received_signal;
}

std::string interrupted_message() {
    return "\nInterrupted by signal " + std::to_string(interrupt_signal()) +
           "; the run was stopped and its work files removed\n";
}

void take_child_slot(child_slot& slot) {
    for (unsigned i = 0; i < max_running_children; ++i) {
        pid_t free = 0;
        if (running_groups[i].compare_exchange_strong(free, -1)) {
            slot.index = static_cast<int>(i);
            return;
        }
    }
}

void enter_child_group(const child_slot& slot, pid_t group) {
    running_groups[slot.index].store(group);
    // The handler may have run between the fork and the store.
    if (interrupt_signal())
        kill(-group, SIGKILL);
}

child_slot::~child_slot() {
    if (index >= 0)
        running_groups[index].store(0);
}
