#pragma once

#include "api/ondrel_api.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace ondrel {

// The organization dropdown of the registration form: the organizations open for registration on the given
// service, loaded after the address has been still for a moment. It offers only existing organizations.
class RegistrationOrganizationPicker final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RegistrationOrganizationPicker)

public:
    static constexpr int debounceMs = 300;

    // `settings` names the address the run accepts besides loopback hosts.
    RegistrationOrganizationPicker(QString address, bool zh, ApiSettings settings = {}, QWidget *parent = nullptr);
    ~RegistrationOrganizationPicker() override;

    // A different address clears the list and the choice and loads again.
    void setAddress(const QString &address);
    void setZh(bool zh);
    // The owner's say; the controls are also held off while a load is pending.
    void setPickerEnabled(bool enabled);

    const QString &address() const { return serviceAddress; }
    std::optional<qint64> selected() const { return selectedId; }
    const std::vector<OrganizationEntry> &organizations() const { return entries; }
    bool isLoading() const { return loading; }
    bool hasFailed() const { return failed; }
    int loadGeneration() const { return generation; }
    bool loadScheduled() const;

    QComboBox *dropdown() const { return combo; }
    QPushButton *refreshButton() const { return refresh; }

Q_SIGNALS:
    // The choice changed: an organization (id, none), or nothing at all (none, none).
    void chosen(std::optional<qint64> organizationId, std::optional<QString> newOrganizationName);

private:
    void scheduleLoad();
    QCoro::Task<> load();
    void onActivated(int index);
    void onRefresh();
    void fillDropdown();
    void render();

    QString serviceAddress;
    bool zhFlag;
    ApiSettings apiSettings;
    bool ownerEnabled = true;
    std::vector<OrganizationEntry> entries;
    std::optional<qint64> selectedId;
    bool loading = true;
    bool failed = false;
    int generation = 0;
    QTimer *debounce = nullptr;

    QLabel *caption = nullptr;
    QComboBox *combo = nullptr;
    QLabel *failure = nullptr;
    QPushButton *refresh = nullptr;
};

} // namespace ondrel
