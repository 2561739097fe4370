#pragma once

#include "ui/ui_services.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace ondrel {

class ProfileEditor;

// The settings tab: the account, the history of a previous service, what the program is (name, version, commit),
// appearance, language and sign-out.
class SettingsPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsPage)

public:
    explicit SettingsPage(UiServices &ui, QWidget *parent = nullptr);

    // The open profile dialog, if any.
    ProfileEditor *profileEditor() const { return editor.data(); }
    // The previous-service rows as (title, subtitle), in order; empty when the section is absent.
    std::vector<std::pair<QString, QString>> historyRows() const;

public Q_SLOTS:
    void editProfile();
    void signOut();

private:
    // One line of the list: a title over a value, both selectable.
    struct Row
    {
        QWidget *box = nullptr;
        QLabel *title = nullptr;
        QLabel *value = nullptr;
    };

    Row addRow(QBoxLayout *layout, const char *objectName);
    void refresh();
    void retext();
    void refreshHistory();

    UiServices &ui;
    std::optional<bool> textsZh;
    QStringList historyKey;

    QLabel *heading = nullptr;
    QWidget *history = nullptr;
    QToolButton *historyToggle = nullptr;
    QLabel *historySubtitle = nullptr;
    QWidget *historyList = nullptr;
    QVBoxLayout *historyLayout = nullptr;
    std::vector<Row> historyEntries;
    Row account;
    Row phone;
    Row role;
    Row organization;
    QPushButton *editButton = nullptr;
    QLabel *transferNote = nullptr;
    QLabel *aboutHeading = nullptr;
    Row product;
    Row version;
    Row commit;
    QLabel *appearanceLabel = nullptr;
    QComboBox *appearance = nullptr;
    QLabel *languageLabel = nullptr;
    QComboBox *language = nullptr;
    QPushButton *signOutButton = nullptr;
    QPointer<ProfileEditor> editor;
};

} // namespace ondrel
