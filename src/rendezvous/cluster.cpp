#include "rendezvous/cluster.h"

#include <algorithm>

namespace kalondra::rendezvous {

bool is_node_name(std::string_view name) {
  return !name.empty() && name.size() <= 40 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

#ifndef KALONDRA_WITH_POSTGRES
Result<std::unique_ptr<Cluster>> join_postgres_cluster(const std::string&, const ClusterSettings&) {
  return fail(
      "este kalondra-server se compiló sin PostgreSQL: no puede formar parte de un clúster");
}
#endif

}  // namespace kalondra::rendezvous
