#include "agent/registration.h"

#include <fmt/format.h>

#include "core/client.h"
#include "core/records.h"

namespace pelorix::agent {

Status RegisterDevice(const peripheral::Peripheral& p, const config::Config& config) {
  auto client = core::NewClient(config.CoreApiUrl, {core::WithRequestEditorFn(core::BearerTokenEditor(config.Token))});
  if (!client) return Fail(client.error());
  const peripheral::PeripheralRegistration body = p.RegistrationBody();
  auto response =
      client->PostPelorixesPeripherals(core::CallContext{}, config.PelorixId,
                                       core::PostPelorixesPeripheralsJSONRequestBody{
                                           .Identifier = body.Identifier, .Name = body.Name, .Type = body.Type});
  if (!response) return Fail(response.error());
  core::PelorixPeripheralResponse answer;
  return core::DecodeJSON(response->body, answer);
}

Status AddPeripheralToConfig(const std::filesystem::path& dir, const peripheral::Peripheral& p,
                             const config::Config& config) {
  std::vector<std::string> peripherals = config.Peripherals;
  peripherals.push_back(p.ConfigEntry());
  return config::WriteConfig(dir, config.Identifier, config.ActivationCode, fmt::format("{}", config.PelorixId),
                             config.ConnectionString, peripherals, config.Token);
}

}  // namespace pelorix::agent
