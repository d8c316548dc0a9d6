/*
 * Builds the Zerv API client, and holds the helpers that its send template uses to turn failures
 * into client errors and to trace traffic. create hooks the resolver's rule and its logging into
 * the HTTP agent's resolution callbacks, then builds the signed HTTP client on that agent.
 */
#include "src/client/zerv/client.h"

#include "src/client/zerv/resolver.h"

namespace client::zerv {
namespace detail {

// Built once on first use, then reused by every trace call.
const std::string& log_target() {
  static const std::string target = logging::target("client::zerv");
  return target;
}

error::Error network_error(const std::string& request, http::TransportError error) {
  return error::Error::network(request, std::move(error));
}

// An I/O failure while reading the body becomes a Read error; any other decode failure becomes
// InvalidResponse.
error::Error decode_error(const std::string& request, protocol::error::Error error) {
  if (const auto* read = error.as_read()) return error::Error::read(request, read->io);
  return error::Error::invalid_response(request, std::move(error));
}

error::Error undelimited_body_error(const std::string& request) {
  return error::Error::invalid_response(
      request, protocol::error::Error::decode(
                   "Reply body has neither a Content-Length nor chunked framing: its "
                   "end cannot be told from a cut connection"));
}

bool trace_enabled() { return logging::enabled(logging::Level::Trace, log_target()); }

void trace(std::string message) {
  logging::emit(logging::Level::Trace, log_target(), message);
}

}  // namespace detail

error::Result<Client> Client::create(const ClientSettings& settings) {
  // A failure here or in agent creation is wrapped as Internal, while the HTTP client's own error
  // below passes through unchanged.
  auto roots = http::TrustedRoots::load_platform();
  if (!roots.ok()) return util::Err{error::Error::internal(std::move(roots).error())};

  http::AgentOptions options;
  options.roots = std::move(*roots);
  const ZervResolver resolver(settings.try_zerv_domain_resolution);
  // Each hook captures its own copy of the resolver, so the hook stays valid after create returns;
  // only the address text is handed over, not the port.
  options.resolution.fixed_address = [resolver](std::string_view netloc) {
    auto address = resolver.zerv_address(netloc);
    return address ? std::optional<std::string>(address->ip()) : std::nullopt;
  };
  options.resolution.on_new_connection = [resolver](std::string_view netloc) {
    resolver.log_resolution(netloc);
  };
  // A failed resolution opens no connection: its attempt is logged here.
  options.resolution.on_resolve_failed = [resolver](std::string_view netloc,
                                                    std::string_view error) {
    resolver.log_resolution(netloc);
    resolver.log_system_failure(error);
  };
  auto agent = http::Agent::create(std::move(options));
  if (!agent.ok()) return util::Err{error::Error::internal(std::move(agent).error())};

  UTIL_ASSIGN_OR_RETURN(
      http::Client http,
      http::Client::create(std::move(*agent), settings.auth, {settings.endpoint},
                           settings.driver_version));
  return Client(std::move(http), settings.retry_config);
}

}  // namespace client::zerv
