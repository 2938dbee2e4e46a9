// Builds: roads use the pipeline below them (the probes' control case).
#include "job.h"
