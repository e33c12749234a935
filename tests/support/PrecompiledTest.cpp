// The unit the tests' precompiled header is built for.
#include "support/PrecompiledTest.h"
