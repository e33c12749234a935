// The unit the product's precompiled header is built for.
#include "PrecompiledHeaders.h"
