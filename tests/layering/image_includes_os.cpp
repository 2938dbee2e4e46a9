// Must not build: the image layer cannot see the os layer beside it.
#include "process.h"
