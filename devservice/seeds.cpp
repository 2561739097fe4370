/*
 * Turns a JSON seed into the starting contents of the account, device, label and key stores. The
 * seed comes from the built-in text or a file, withDemoPassword makes sure it has a shared
 * password, applySeed empties the stores and fills them, and seedTable lists the accounts with
 * their passwords. Strings and integers are read through small helpers that treat a missing and a
 * null member alike and throw on a wrong type. applySeed and seedTable need the same completed
 * seed, or the printed passwords may differ from those in force.
 */
#include "seeds.h"

#include "accounts.h"
#include "crypto.h"
#include "decryption.h"
#include "devices.h"
#include "labels.h"

#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace ondrel::dev {

namespace {

// Development data only. It carries no password: each start draws one (see withDemoPassword), so no fixed
// credential opens a running service.
constexpr const char *demoSeedJson = R"json({
  "minimum_version": "1.5.0",
  "organizations": [
    {"id": 1, "name": "演示采集组织", "open_registration": true},
    {"id": 2, "name": "合作采集组织", "open_registration": true},
    {"id": 3, "name": "内部测试组织", "open_registration": false}
  ],
  "accounts": [
    {"id": 1, "username": "collector", "phone": "13800000001", "display_name": "演示采集员", "role": "collector", "organization_id": 1},
    {"id": 2, "username": "collector2", "phone": "13800000002", "display_name": "另一位采集员", "role": "collector", "organization_id": 1},
    {"id": 3, "username": "orgadmin", "phone": "13800000003", "display_name": "组织管理员", "role": "org_admin", "organization_id": 1},
    {"id": 4, "username": "admin", "phone": "13800000004", "display_name": "平台管理员", "role": "admin", "organization_id": 1},
    {"id": 5, "username": "sysadmin", "phone": "13800000005", "display_name": "系统管理员", "role": "system_admin", "organization_id": null}
  ],
  "labels": [
    {"id": 1, "title": "室内场景", "name": "indoor", "level": 1, "parent_id": null},
    {"id": 2, "title": "室外场景", "name": "outdoor", "level": 1, "parent_id": null},
    {"id": 11, "title": "家居", "name": "home", "level": 2, "parent_id": 1},
    {"id": 12, "title": "办公", "name": "office", "level": 2, "parent_id": 1},
    {"id": 21, "title": "街道", "name": "street", "level": 2, "parent_id": 2},
    {"id": 111, "title": "厨房", "name": "kitchen", "level": 3, "parent_id": 11},
    {"id": 112, "title": "客厅", "name": "living_room", "level": 3, "parent_id": 11},
    {"id": 121, "title": "会议室", "name": "meeting_room", "level": 3, "parent_id": 12}
  ],
  "device_models": [
    {"name": "Duo S2", "client_model": "S2", "kit": "stereo", "vendor": "Orbic Labs"},
    {"name": "Vav 4", "client_model": "Vav4", "kit": "quad", "vendor": "Vavel"}
  ],
  "devices": [
    {"serial_number": "ST2A0001", "model": "Duo S2", "collector": "collector", "is_default": true},
    {"serial_number": "VSE4A0001", "model": "Vav 4", "collector": "collector",
     "data_format": {"template_id": 101, "name": "四路标准采集",
       "config": {"allow_extra_files": true, "rules": [
         {"role": "video_ch0", "patterns": ["*ch0_video*.mp4"], "required": true, "min_count": 1, "max_count": null},
         {"role": "video_ch1", "patterns": ["*ch1_video*.mp4"], "required": true, "min_count": 1, "max_count": null},
         {"role": "video_ch2", "patterns": ["*ch2_video*.mp4"], "required": true, "min_count": 1, "max_count": null},
         {"role": "video_ch3", "patterns": ["*ch3_video*.mp4"], "required": true, "min_count": 1, "max_count": null},
         {"role": "imu", "patterns": [], "required": true},
         {"role": "audio", "patterns": [], "required": true},
         {"role": "calibration", "patterns": [], "required": true},
         {"role": "meta", "patterns": [], "required": true}
       ]}}},
    {"serial_number": "ST2A0002", "model": "Duo S2", "collector": null},
    {"serial_number": "VSE4A0002", "model": "Vav 4", "collector": "collector2", "is_default": true}
  ],
  "decryption_permissions": [
    {"username": "collector", "serial": "ST2A0001", "preview_allowed": true, "allowed": false},
    {"username": "collector", "serial": "VSE4A0001", "preview_allowed": true, "allowed": false},
    {"username": "orgadmin", "serial": "*", "preview_allowed": true, "allowed": false},
    {"username": "admin", "serial": "*", "preview_allowed": true, "allowed": true},
    {"username": "sysadmin", "serial": "*", "preview_allowed": true, "allowed": true}
  ]
})json";

// Gives nullopt for a missing or null member, so callers choose a default with value_or; an empty
// string is a value and gets no default. On an entry that is not an object, find returns end(), so
// its members count as missing.
std::optional<std::string> text(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("seed: ") + key + " must be a string");
    return it->get<std::string>();
}

// Same rule for missing and null as in text. A number written as 1.0 is held as floating point and
// refused.
std::optional<std::int64_t> integer(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("seed: ") + key + " must be an integer");
    return it->get<std::int64_t>();
}

// Returns a reference into the seed, so the seed must outlive the result; the static array gives a
// missing key something lasting to refer to. Unlike in text, an explicit null is refused.
const Json &list(const Json &seed, const char *key)
{
    static const Json empty = Json::array();
    const auto it = seed.find(key);
    if (it == seed.end()) return empty;
    if (!it->is_array()) throw std::invalid_argument(std::string("seed: ") + key + " must be a list");
    return *it;
}

// The account's own password wins over the shared demo_password. applySeed and seedTable both ask
// here, so the table shows what the account was created with.
std::string passwordOf(const Json &seed, const Json &account)
{
    if (auto own = text(account, "password")) return *own;
    if (auto shared = text(seed, "demo_password")) return *shared;
    throw std::invalid_argument("seed: an account needs a password or the seed a demo_password");
}

} // namespace

// The built-in accounts have no passwords, so the result must go through withDemoPassword before
// applySeed accepts it.
Json defaultSeed()
{
    return Json::parse(demoSeedJson);
}

// A seed with a non-null demo_password is returned as it is, even when password is given.
// Otherwise password is used, or a fresh random one if there is none. Accounts with their own
// password are not affected.
Json withDemoPassword(Json seed, const std::optional<std::string> &password)
{
    if (!seed.is_object()) throw std::invalid_argument("seed must be a JSON object");
    const auto given = seed.find("demo_password");
    if (given != seed.end() && !given->is_null()) return seed;
    // Ten characters from an unambiguous alphabet: easy to type from the printed table, about 50 bits.
    static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string fresh;
    // The alphabet has 31 characters, so byte 40 picks index 9, which is "k".
    for (const unsigned char b : randomBytes(10))
        fresh.push_back(alphabet[b % alphabet.size()]);
    seed["demo_password"] = password.value_or(fresh);
    return seed;
}

Json loadSeedFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read seed file " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Only the outer shape is checked here; wrong members come to light in applySeed.
    Json seed = Json::parse(buffer.str(), nullptr, false);
    if (seed.is_discarded() || !seed.is_object()) throw std::runtime_error("seed file is not a JSON object");
    return seed;
}

// Accounts must be added before devices and permissions, which look up usernames. The stores are
// cleared first and nothing is rolled back, so an exception midway leaves them partly filled.
void applySeed(const Json &seed, SeedTargets t)
{
    if (!seed.is_object()) throw std::invalid_argument("seed must be a JSON object");
    t.accounts.clear();
    t.devices.clear();
    t.labels.clear();
    t.keys.clear();

    for (const Json &org : list(seed, "organizations")) {
        const auto name = text(org, "name");
        if (!name) throw std::invalid_argument("seed: organization without name");
        // A missing flag means open; a value that is not a boolean, null included, makes get<bool>
        // throw.
        const auto open = org.find("open_registration");
        t.accounts.addOrganization(*name, open == org.end() || open->get<bool>(), integer(org, "id").value_or(0));
    }
    for (const Json &a : list(seed, "accounts")) {
        Account account;
        account.id = integer(a, "id").value_or(0);
        account.username = text(a, "username").value_or("");
        account.phone = text(a, "phone").value_or("");
        // The display name falls back to the username. A null organization_id stays unset, as for
        // sysadmin in the built-in seed.
        account.displayName = text(a, "display_name").value_or(account.username);
        account.role = text(a, "role").value_or("collector");
        account.organizationId = integer(a, "organization_id");
        if (account.username.empty()) throw std::invalid_argument("seed: account without username");
        t.accounts.addAccount(account, passwordOf(seed, a));
    }
    // LabelCatalogue::add sees one label at a time, so the seed must list parents first: kitchen
    // (111, level 3) needs 11 (level 2), which needs 1. Two labels without an id would both get 0,
    // and the second is refused as a duplicate.
    for (const Json &l : list(seed, "labels")) {
        Label label;
        label.id = integer(l, "id").value_or(0);
        label.title = text(l, "title").value_or("");
        label.name = text(l, "name").value_or(label.title);
        label.level = static_cast<int>(integer(l, "level").value_or(1));
        label.parentId = integer(l, "parent_id");
        t.labels.add(label);
    }
    for (const Json &m : list(seed, "device_models")) {
        DeviceModel model;
        model.name = text(m, "name").value_or("");
        model.clientModel = text(m, "client_model");
        model.kit = text(m, "kit").value_or("");
        model.vendor = text(m, "vendor");
        if (model.name.empty()) throw std::invalid_argument("seed: device model without name");
        t.devices.addModel(model);
    }
    // Maps a username to the account's id; an unknown name stops the seeding. It works only once
    // the accounts above have been added.
    const auto accountId = [&t](const std::string &username) {
        const auto account = t.accounts.findByUsername(username);
        if (!account) throw std::invalid_argument("seed: unknown account " + username);
        return account->id;
    };
    for (const Json &d : list(seed, "devices")) {
        Device device;
        device.id = integer(d, "id").value_or(0);
        device.serial = text(d, "serial_number").value_or("");
        device.modelName = text(d, "model").value_or("");
        if (auto type = text(d, "device_type")) device.deviceType = *type;
        // Both members are passed on as raw JSON, with null for a missing one; their contents are
        // not checked here.
        device.dataFormat = d.value("data_format", Json(nullptr));
        device.requiredRoles = d.value("required_roles", Json(nullptr));
        if (auto collector = text(d, "collector")) device.collectorId = accountId(*collector);
        // value() supplies false only for a missing member; an explicit null throws.
        t.devices.addDevice(device, d.value("is_default", false));
        if (auto pem = text(d, "private_key_pem")) t.keys.setDeviceKey(device.serial, *pem);
    }
    for (const Json &p : list(seed, "decryption_permissions")) {
        const auto username = text(p, "username");
        if (!username) throw std::invalid_argument("seed: permission without username");
        // Without a serial the grant is made for "*", and a missing flag counts as false.
        t.keys.grant(accountId(*username), text(p, "serial").value_or("*"),
                     DecryptionPermission{p.value("preview_allowed", false), p.value("allowed", false)});
    }
}

// Needs the seed after withDemoPassword, since passwordOf throws when an account has no password
// to show.
std::string seedTable(const Json &seed)
{
    std::ostringstream out;
    out << std::left << std::setw(14) << "role" << std::setw(14) << "username" << std::setw(14) << "phone"
        << "password\n";
    // setw holds for one item only, so it is repeated, while std::left stays set. The password
    // comes last and needs no padding.
    for (const Json &a : list(seed, "accounts")) {
        out << std::setw(14) << text(a, "role").value_or("collector") << std::setw(14)
            << text(a, "username").value_or("") << std::setw(14) << text(a, "phone").value_or("") << passwordOf(seed, a)
            << "\n";
    }
    return out.str();
}

} // namespace ondrel::dev
