#pragma once

#include "http_types.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::dev {

class AccountStore;
class DecryptionKeys;
class DeviceRegistry;
class LabelCatalogue;

// The demo data: an organization, one account of each role (and a second collector), stereo and quad devices
// (one with a format template, one unbound, one bound to the second collector), three levels of labels and
// decryption permissions. A seed file in the same JSON form replaces it whole.
Json defaultSeed();
// The seed with "demo_password" filled in when it has none: `password` when given, else a random one.
Json withDemoPassword(Json seed, const std::optional<std::string> &password);
// Throws std::runtime_error when the file cannot be read or is not a JSON object.
Json loadSeedFile(const std::filesystem::path &file);

struct SeedTargets
{
    AccountStore &accounts;
    DeviceRegistry &devices;
    LabelCatalogue &labels;
    DecryptionKeys &keys;
};

// Clears the stores and fills them from the seed; throws std::invalid_argument on an inconsistent seed.
void applySeed(const Json &seed, SeedTargets targets);

// A short table of the seeded accounts with their password, printed at start.
std::string seedTable(const Json &seed);

} // namespace ondrel::dev
