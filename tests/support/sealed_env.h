// A GoogleTest environment that seals the whole test binary before any test runs. Each case that
// CTest runs is a process of its own, so each gets a fresh namespace: its peers may take the real
// ports and nothing is left over from another case.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sealed_net.h"

namespace support {

class SealedNetworkEnv : public ::testing::Environment {
public:
    explicit SealedNetworkEnv(std::string who) : who_(std::move(who)) {}
    void SetUp() override {
        std::string why = sealNetwork();
        if (!why.empty()) {
            // Without the seal the tests would reach the real network: refuse to run at all.
            std::fprintf(stderr, "%s need a network namespace of their own: %s\n", who_.c_str(), why.c_str());
            std::fflush(stderr);
            std::_Exit(2);
        }
    }

private:
    std::string who_;
};

}  // namespace support
