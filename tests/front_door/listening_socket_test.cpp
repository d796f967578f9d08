/*
 * Checks that a port in use is reported as such, and that two servers prepared by
 * refuse_port_sharing cannot both bind it.
 */
#include "front_door/listening_socket.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "support/daemon.h"
#include "support/program.h"

namespace {

using vesk::Http::bind_failure;

TEST(ListeningSocket, BindFailureSaysWhyInTheSystemsWords) {
  const orv_test::OccupiedPort taken;
  EXPECT_EQ(bind_failure("127.0.0.1", taken.port()), "Address already in use");
  EXPECT_EQ(bind_failure("127.0.0.1", orv_test::free_port()), "");

  const std::string no_address = bind_failure("999.1.1.1", orv_test::free_port());
  // The text for an errno of 0 is "Success", which would hide the failure from whoever reads it.
  EXPECT_FALSE(no_address.empty());
  EXPECT_NE(no_address, "Success");
}

TEST(ListeningSocket, SecondServerCannotShareThePort) {
  httplib::Server first;
  httplib::Server second;
  // Set before binding, since sharing is decided at bind.
  vesk::Http::refuse_port_sharing(first);
  vesk::Http::refuse_port_sharing(second);
  const int port = first.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);

  EXPECT_FALSE(second.bind_to_port("127.0.0.1", port));
  EXPECT_EQ(bind_failure("127.0.0.1", port), "Address already in use");
}

}  // namespace
