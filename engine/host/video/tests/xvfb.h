#pragma once
// Xvfb for a test: under CI=true a missing Xvfb is a failure, elsewhere the test is skipped.
#include <gtest/gtest.h>

#include "xvfb_server.h"

// Starts the server or leaves the test: a failure under CI=true, a skip elsewhere.
#define QUIL_NEED_XVFB(var, ...)                                                           \
  quil::testing::Xvfb var{__VA_ARGS__};                                                    \
  if (!var.ok()) {                                                                         \
    if (quil::testing::Xvfb::in_ci()) FAIL() << "Xvfb could not be started";               \
    GTEST_SKIP() << "no Xvfb here";                                                        \
  }
