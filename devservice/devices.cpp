/*
 * Keeps device models, devices, their bindings and the default device per collector in memory, and
 * renders them as JSON. Devices enter through addDevice, which takes ready-made records and throws
 * std::invalid_argument, or through registerDevice, which handles a request body and throws
 * HttpError. A device refers to its model by name, so models must be added first. One mutex guards
 * all the state; helpers ending in Locked expect the caller to hold it. Each binding gets its own
 * number, which is how registerDevice tells a current transfer confirmation from an outdated one.
 */
#include "devices.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ondrel::dev {

namespace {

// A missing value goes out as JSON null, so the key is still present in the reply.
Json optionalText(const std::optional<std::string> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Accepts 1 to 64 letters, digits, hyphens and underscores. The cast matters: std::isalnum is
// undefined for a negative char, which a byte of UTF-8 text may be.
bool validSerial(const std::string &serial)
{
    return !serial.empty() && serial.size() <= 64 && std::all_of(serial.begin(), serial.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

DeviceRegistry::DeviceRegistry(NameLookup lookup) : collectorName(std::move(lookup)) {}

// Restarts both counters as well, so loading the same devices again after a clear gives the same
// ids.
void DeviceRegistry::clear()
{
    const std::lock_guard lock(mutex);
    models.clear();
    deviceList.clear();
    defaultDevice.clear();
    nextDeviceId = 1;
    nextBindingId = 1;
}

void DeviceRegistry::addModel(const DeviceModel &model)
{
    const std::lock_guard lock(mutex);
    if (modelLocked(model.name)) throw std::invalid_argument("duplicate device model " + model.name);
    models.push_back(model);
}

std::int64_t DeviceRegistry::addDevice(Device device, bool isDefault)
{
    const std::lock_guard lock(mutex);
    if (!modelLocked(device.modelName)) throw std::invalid_argument("unknown device model " + device.modelName);
    if (!validSerial(device.serial) || deviceLocked(device.serial))
        throw std::invalid_argument("invalid or duplicate serial " + device.serial);
    // A positive id from the caller is kept and the counter moves past it: with the counter at 3,
    // a device with id 10 leaves it at 11, which the next device without an id receives.
    if (device.id <= 0) device.id = nextDeviceId;
    nextDeviceId = std::max(nextDeviceId, device.id + 1);
    // A device with a collector must also have a binding id; registerDevice dereferences it
    // without a check.
    if (device.collectorId && !device.bindingId) device.bindingId = nextBindingId++;
    if (device.bindingId) nextBindingId = std::max(nextBindingId, *device.bindingId + 1);
    // A later default for the same collector replaces the earlier one. Without a collector the
    // flag has no effect.
    if (isDefault && device.collectorId) defaultDevice[*device.collectorId] = device.id;
    deviceList.push_back(device);
    return device.id;
}

// The result points into the vector, so it is good only until models grows or is cleared.
const DeviceModel *DeviceRegistry::modelLocked(const std::string &name) const
{
    for (const DeviceModel &m : models)
        if (m.name == name) return &m;
    return nullptr;
}

Device *DeviceRegistry::deviceLocked(const std::string &serial)
{
    for (Device &d : deviceList)
        if (d.serial == serial) return &d;
    return nullptr;
}

Json DeviceRegistry::modelsJson() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const DeviceModel &m : models)
        list.push_back(Json{{"name", m.name},
                            {"client_model", optionalText(m.clientModel)},
                            {"kit", m.kit},
                            {"vendor", optionalText(m.vendor)}});
    return list;
}

// Calls collectorName with the mutex held, so that lookup must not call back into the registry:
// one thread cannot lock a std::mutex twice.
Json DeviceRegistry::deviceJsonLocked(const Device &d) const
{
    const DeviceModel *model = modelLocked(d.modelName);
    Json j{{"id", d.id},
           {"serial_number", d.serial},
           {"name", d.modelName},
           {"kit", model ? Json(model->kit) : Json(nullptr)},
           {"vendor", model ? optionalText(model->vendor) : Json(nullptr)},
           {"device_type", d.deviceType},
           {"required_roles", d.requiredRoles},
           {"data_format", d.dataFormat},
           {"binding_id", d.bindingId ? Json(*d.bindingId) : Json(nullptr)},
           {"collector_id", d.collectorId ? Json(*d.collectorId) : Json(nullptr)},
           {"collector_name", d.collectorId ? Json(collectorName(*d.collectorId)) : Json(nullptr)}};
    return j;
}

Json DeviceRegistry::myDevicesJson(std::int64_t collectorId) const
{
    const std::lock_guard lock(mutex);
    const auto def = defaultDevice.find(collectorId);
    Json list = Json::array();
    for (const Device &d : deviceList) {
        // An unbound device has an empty optional, which differs from any id, so it is skipped
        // here too.
        if (d.collectorId != collectorId) continue;
        const DeviceModel *model = modelLocked(d.modelName);
        list.push_back(Json{{"id", d.id},
                            {"name", d.modelName},
                            {"serial_number", d.serial},
                            {"kit", model ? Json(model->kit) : Json(nullptr)},
                            {"vendor", model ? optionalText(model->vendor) : Json(nullptr)},
                            {"is_default", def != defaultDevice.end() && def->second == d.id},
                            {"binding_id", d.bindingId ? Json(*d.bindingId) : Json(nullptr)}});
    }
    return Json{{"devices", list}};
}

Json DeviceRegistry::allDevicesJson() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const Device &d : deviceList)
        list.push_back(deviceJsonLocked(d));
    return list;
}

Json DeviceRegistry::lookupJson(const std::string &serial) const
{
    const std::lock_guard lock(mutex);
    // Surrounding blanks are dropped but letter case counts, unlike in findLoosely.
    const std::string wanted = trimmed(serial);
    for (const Device &d : deviceList)
        if (d.serial == wanted) return deviceJsonLocked(d);
    throw HttpError(404, "设备未登记");
}

// Finds or creates the device, settles a conflict with another holder, then binds it. The lock is
// held from the search to the reply, so two requests for one serial cannot both create it. For a
// known serial the name in the body must be filled in but does not change the stored model.
std::pair<int, Json> DeviceRegistry::registerDevice(std::int64_t collectorId, const Json &body)
{
    const std::string name = trimmed(requireString(body, "name"));
    const std::string serial = trimmed(requireString(body, "serial_number"));
    const auto deviceType = optionalString(body, "device_type");
    const auto vendor = optionalString(body, "vendor");
    const auto kit = optionalString(body, "kit");
    const auto confirm = body.find("confirm_transfer");
    // Only a JSON true confirms; the string "true" or the number 1 does not.
    const bool confirmTransfer = confirm != body.end() && confirm->is_boolean() && confirm->get<bool>();
    const auto expectedBinding = optionalInteger(body, "expected_binding_id");
    const auto expectedCollector = optionalInteger(body, "expected_collector_id");
    if (name.empty()) throw HttpError(422, "请填写设备型号");
    if (!validSerial(serial)) throw HttpError(422, "设备序列号格式不正确");

    const std::lock_guard lock(mutex);
    Device *device = deviceLocked(serial);
    bool created = false;
    if (!device) {
        if (!modelLocked(name)) {
            // An unknown model is added along with the device, but only if the body gives both
            // vendor and kit.
            if (!vendor || !kit) throw HttpError(400, "设备型号不存在");
            if (*kit != "stereo" && *kit != "quad") throw HttpError(422, "套件类型须为 stereo 或 quad");
            if (trimmed(*vendor).empty()) throw HttpError(422, "请填写厂商");
            models.push_back(DeviceModel{name, std::nullopt, *kit, trimmed(*vendor)});
        }
        Device fresh;
        fresh.id = nextDeviceId++;
        fresh.serial = serial;
        fresh.modelName = name;
        if (deviceType) fresh.deviceType = *deviceType;
        deviceList.push_back(std::move(fresh));
        // Taken after push_back, which may move the elements. Nothing below adds to the list, so
        // the pointer holds to the end.
        device = &deviceList.back();
        created = true;
    }

    bool transferred = false;
    if (device->collectorId && *device->collectorId != collectorId) {
        // The caller must name the binding it saw. If collector 7 holds the device under binding
        // 3, the request needs 3 and 7; a value left out is an empty optional and equals neither.
        // A change of holder draws a new binding id, so an old confirmation fails even when 7 has
        // the device again.
        const bool confirmedCurrent =
            confirmTransfer && expectedBinding == device->bindingId && expectedCollector == device->collectorId;
        if (!confirmedCurrent) {
            Json detail{{"code", "device_bound_to_other"},
                        {"message", "设备已绑定其他采集员，确认后可转移到当前账号"},
                        {"binding_id", *device->bindingId},
                        {"collector_id", *device->collectorId}};
            const std::string holder = collectorName(*device->collectorId);
            if (!holder.empty()) detail["collector_name"] = holder;
            detail["serial_number"] = device->serial;
            detail["device_name"] = device->modelName;
            throw HttpError(409, detail);
        }
        // The old holder's default is dropped only if it was this device, as it would otherwise
        // refer to a device they no longer hold.
        const auto previous = defaultDevice.find(*device->collectorId);
        if (previous != defaultDevice.end() && previous->second == device->id) defaultDevice.erase(previous);
        transferred = true;
    }
    // Registering one's own device again keeps its binding id and gives 200. An unbound device
    // gets a new binding, but transferred stays false.
    if (device->collectorId != collectorId) {
        device->collectorId = collectorId;
        device->bindingId = nextBindingId++;
    }
    // Fills in a default only for a collector who has none.
    if (!defaultDevice.contains(collectorId)) defaultDevice[collectorId] = device->id;

    const DeviceModel *model = modelLocked(device->modelName);
    Json reply{{"id", device->id},
               {"name", device->modelName},
               {"serial_number", device->serial},
               {"kit", model ? Json(model->kit) : Json(nullptr)},
               {"vendor", model ? optionalText(model->vendor) : Json(nullptr)},
               {"binding_id", *device->bindingId},
               {"collector_id", collectorId},
               {"transferred", transferred}};
    return {created ? 201 : 200, reply};
}

// Returns a copy, so the result stays valid once the lock is released.
std::optional<Device> DeviceRegistry::find(const std::string &serial) const
{
    const std::lock_guard lock(mutex);
    for (const Device &d : deviceList)
        if (d.serial == serial) return d;
    return std::nullopt;
}

std::optional<Device> DeviceRegistry::findLoosely(const std::string &serial) const
{
    const std::string wanted = upper(trimmed(serial));
    const std::lock_guard lock(mutex);
    // Serials that differ only in case are separate devices to registerDevice; here the one added
    // first wins.
    for (const Device &d : deviceList)
        if (upper(d.serial) == wanted) return d;
    return std::nullopt;
}

std::vector<Device> DeviceRegistry::devices() const
{
    const std::lock_guard lock(mutex);
    return deviceList;
}

} // namespace ondrel::dev
