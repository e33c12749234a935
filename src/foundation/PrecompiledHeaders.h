// The standard and jsoncpp headers most product files include, parsed once
// per build into a precompiled header that every library of src/ reuses
// (see the end of src/CMakeLists.txt). Only headers from outside the project
// belong here: a project header would rebuild everything when it changes.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
