#pragma once
// A test suite sharing one quil-rendezvous program on loopback (with the engine's keep-alive at 100 ms,
// so hosts register quickly); each test checks that it started.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "rendezvous_program.h"

namespace quil_e2e {

class RendezvousSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::setenv("KORVEX_RV_KA_MS", "100", 1);
    server = new RendezvousProgram();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_NE(server->port(), 0) << "quil-rendezvous did not start"; }
  static inline RendezvousProgram* server = nullptr;
};

}  // namespace quil_e2e
