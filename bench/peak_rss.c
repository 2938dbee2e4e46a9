/* Preloaded into mathrast by the benchmark: at exit, appends the process's
 * own peak resident set (VmHWM, in KiB), then its own user and system CPU
 * time (all its threads, none of its children's; in microseconds), to the
 * file named by BENCH_PEAK_RSS_FILE. The children do not inherit it. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static char target[4096];

__attribute__((constructor)) static void start(void) {
    const char *file = getenv("BENCH_PEAK_RSS_FILE");
    if (file)
        snprintf(target, sizeof target, "%s", file);
    unsetenv("BENCH_PEAK_RSS_FILE");
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void finish(void) {
    if (!target[0])
        return;
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = strtol(line + 6, NULL, 10);
    }
    if (status)
        fclose(status);
    struct rusage self;
    long long user_us = -1, system_us = -1;
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        user_us = self.ru_utime.tv_sec * 1000000LL + self.ru_utime.tv_usec;
        system_us = self.ru_stime.tv_sec * 1000000LL + self.ru_stime.tv_usec;
    }
    FILE *out = fopen(target, "a");
    if (out) {
        fprintf(out, "%ld %lld %lld\n", kib, user_us, system_us);
        fclose(out);
    }
}
