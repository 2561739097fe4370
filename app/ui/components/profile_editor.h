#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ondrel {

class AppState;

// Edits the display name. Open it with open(): window-modal, no nested event loop. While a save runs it cannot be
// cancelled or closed; it accepts once the service took the new name.
class ProfileEditor final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProfileEditor)

public:
    static constexpr int nameLimit = 64;

    explicit ProfileEditor(AppState &state, QWidget *parent = nullptr);

    bool isSaving() const { return saving; }
    const std::optional<QString> &error() const { return problem; }

public Q_SLOTS:
    void save();
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QCoro::Task<void> _save();
    void retext();
    void showState();

    AppState &state;
    bool saving = false;
    std::optional<QString> problem;

    QLabel *title = nullptr;
    QLabel *nameLabel = nullptr;
    QLineEdit *name = nullptr;
    QLabel *counter = nullptr;
    QLabel *organizationLabel = nullptr;
    QLineEdit *organization = nullptr;
    QLabel *organizationNote = nullptr;
    QLabel *errorText = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *saveButton = nullptr;
};

} // namespace ondrel
