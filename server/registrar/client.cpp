#include "server/registrar/client.h"

#include <microhttpd.h>
#include <strings.h>

#include <string>

#include "server/http/connection_limits.h"
#include "server/http/common.h"

namespace regserver {
namespace {

// Every X-Forwarded-For header of the request, in the order received,
// joined by commas (as HTTP joins a list's headers).
std::string forwarded_for(MHD_Connection* c) {
  std::string joined;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, enum MHD_ValueKind, const char* key, const char* value) -> enum MHD_Result {
        auto& out = *static_cast<std::string*>(cls);
        if (key && value && strcasecmp(key, "X-Forwarded-For") == 0) {
          if (!out.empty()) out += ',';
          out += value;
        }
        return MHD_YES;
      },
      &joined);
  return joined;
}

}  // namespace

std::optional<IpAddress> request_client(MHD_Connection* c, const std::vector<AddressBlock>& trusted) {
  const std::optional<PeerAddress> peer = peer_address(peer_of(c));
  if (!peer) return std::nullopt;
  IpAddress client{peer->bytes, peer->v4};
  if (!trusted.empty()) client = forwarded_client(client, forwarded_for(c), trusted);
  return rate_client(client);
}

}  // namespace regserver
