// Headers nearly every test unit includes, parsed once per build into a
// precompiled header that every test binary reuses (see zuv_test in
// cmake/ZuvHelpers.cmake). Only the standard library and third-party
// headers belong here: a project header would make every test binary
// rebuild whenever it changes.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
