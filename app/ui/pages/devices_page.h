#pragma once

#include "ui/ui_services.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ondrel {

class Spinner;

// The devices bound to the signed-in account, and the way to register one. Loads once its first frame is up.
class DevicesPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DevicesPage)

public:
    explicit DevicesPage(UiServices &ui, QWidget *parent = nullptr);

    bool isLoading() const { return loading; }
    const std::optional<QString> &error() const { return problem; }
    const std::vector<nlohmann::ordered_json> &devices() const { return deviceList; }
    const std::vector<nlohmann::ordered_json> &models() const { return modelList; }
    // What each card shows, as (title, subtitle), in order.
    std::vector<std::pair<QString, QString>> shownCards() const;
    // The text under the header when there is no list: the error or the empty message; "" otherwise.
    QString shownMessage() const;

public Q_SLOTS:
    // Reloads the devices and the model catalogue.
    void refresh();
    // Opens the registration sheet with the catalogue already loaded; a registration reloads the list.
    void registerDevice();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Ends quietly when the page is gone, or a newer load started, before the answers are in.
    QCoro::Task<void> _loadDevices();
    QCoro::Task<void> _onRegister();
    void retext();
    void showState();
    void rebuildCards();
    void repaintIcons();

    struct Card
    {
        QWidget *frame = nullptr;
        QLabel *title = nullptr;
        QLabel *subtitle = nullptr;
    };

    UiServices &ui;
    bool loading = true;
    bool loadScheduled = false;
    int loadGeneration = 0;
    bool messageIsError = false;
    std::vector<nlohmann::ordered_json> deviceList;
    std::vector<nlohmann::ordered_json> modelList;
    std::optional<QString> problem;
    std::optional<bool> textsZh;

    QLabel *title = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *registerButton = nullptr;
    QLabel *hint = nullptr;
    Spinner *spinner = nullptr;
    QLabel *message = nullptr;
    QWidget *cardBox = nullptr;
    QVBoxLayout *cardLayout = nullptr;
    std::vector<Card> cards;
};

} // namespace ondrel
