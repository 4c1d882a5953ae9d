/*
 * Out-of-line parts of the configuration record: a balancer mode's debug name and the metrics
 * listener's default address.
 */
#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>

namespace fw::config {

const char* debug_name(BalancerMode m) {
  switch (m) {
    case BalancerMode::Default: return "Default";
    case BalancerMode::LastDay: return "LastDay";
    case BalancerMode::Off: return "Off";
  }
  // Reached only for a value outside the three enumerators.
  return "Default";
}

SocketAddr MetricsConfig::default_listen_addr() {
  auto a = SocketAddr::parse("0.0.0.0:9847");
  if (!a) {
    std::fprintf(stderr, "hardcoded addr is valid: %s\n", a.error().c_str());
    std::abort();
  }
  return *a;
}

}  // namespace fw::config
