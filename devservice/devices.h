#pragma once

#include "http_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

struct DeviceModel
{
    std::string name;
    std::optional<std::string> clientModel;
    std::string kit; // "stereo" or "quad"
    std::optional<std::string> vendor;
};

struct Device
{
    std::int64_t id = 0;
    std::string serial;
    std::string modelName;
    std::string deviceType = "orbbec_ego";
    Json dataFormat = nullptr;    // server format template or null
    Json requiredRoles = nullptr; // list of roles or null
    std::optional<std::int64_t> bindingId;
    std::optional<std::int64_t> collectorId;
};

// Device models, devices, their binding to one collector each, and each collector's default device.
// Thread-safe. Collector names come from the account store through the given lookup.
class DeviceRegistry final
{
public:
    using NameLookup = std::function<std::string(std::int64_t collectorId)>;
    explicit DeviceRegistry(NameLookup collectorName);

    void clear();
    void addModel(const DeviceModel &model);
    // Throws std::invalid_argument for an unknown model or a duplicate serial.
    std::int64_t addDevice(Device device, bool isDefault);

    Json modelsJson() const;
    Json myDevicesJson(std::int64_t collectorId) const;
    Json allDevicesJson() const;
    Json lookupJson(const std::string &serial) const; // HttpError 404 "设备未登记" when unknown
    // The registration of POST /api/collect/devices, including the confirmed transfer.
    std::pair<int, Json> registerDevice(std::int64_t collectorId, const Json &body);

    std::optional<Device> find(const std::string &serial) const;
    // Matches the serial ignoring surrounding blanks and letter case.
    std::optional<Device> findLoosely(const std::string &serial) const;
    std::vector<Device> devices() const;

private:
    Json deviceJsonLocked(const Device &device) const;
    const DeviceModel *modelLocked(const std::string &name) const;
    Device *deviceLocked(const std::string &serial);

    mutable std::mutex mutex;
    NameLookup collectorName;
    std::vector<DeviceModel> models;
    std::vector<Device> deviceList;
    std::map<std::int64_t, std::int64_t> defaultDevice; // collector → device id
    std::int64_t nextDeviceId = 1;
    std::int64_t nextBindingId = 1;
};

} // namespace ondrel::dev
