// Must not build: the tex layer cannot see the pipeline above it.
#include "job.h"
