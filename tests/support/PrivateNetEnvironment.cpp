// Every test in this binary runs in a network namespace of its own, so that
// nothing it sends or changes reaches the host's network.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/NetNamespace.h"

namespace {

class PrivateNetEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string why;
        if (!zuvtest::EnterPrivateNetNamespace(why)) {
            fprintf(stderr, "These tests need a private network namespace (run as root): %s\n", why.c_str());
            std::exit(1);
        }
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetEnvironment);

} // namespace
