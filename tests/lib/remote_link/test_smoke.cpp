/*
 * Connects once to the shared sshd fixture with a password and its ed25519 host key fingerprint,
 * runs several commands over that one link and prints events and timings; it compares no result
 * with an expected one, so a bad link shows up as an exception.
 */
#include <gtest/gtest.h>
#include <iostream>
#include "sshd_fixture.hpp"
#include "quorvane/remote_link/remote_link.hpp"
using namespace quorvane::remote_link;
using quorvane::testing::SshdFixture;
TEST(Smoke, Connect) {
  QUORVANE_REQUIRE_SSHD();
  auto& f = SshdFixture::shared();
  auto link = RemoteLink::create();
  ConnectOptions o; o.password = f.password(); o.hostkey_fingerprint = f.host_key_fingerprint(quorvane::testing::HostKeyKind::ed25519);
  try {
  auto r = link->connect(f.host(), f.port(), f.user(), o);
  std::cout << r.dump() << std::endl;
  auto t0 = std::chrono::steady_clock::now();
  for (auto& ev : link->execute("echo hello; echo err >&2; exit 3")) std::cout << ev.dump() << std::endl;
  std::cout << "took " << std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count() << std::endl;
  t0 = std::chrono::steady_clock::now();
  for (int i=0;i<20;i++) for (auto& ev : link->execute("true", false)) (void)ev;
  std::cout << "20x took " << std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count() << std::endl;
  // sudo -k drops sudo's cached credentials first, so sudo id cannot pass on an earlier
  // authentication.
  for (auto& ev : link->execute("sudo -k; sudo id", false)) std::cout << ev.dump() << std::endl;
  std::cout << link->get_status().dump() << std::endl;
  } catch (const SSHError& e) { std::cout << e.repr() << "\n" << f.sshd_log() << std::endl; throw; }
}
