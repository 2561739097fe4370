#pragma once

#include "ui/ui_services.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;

namespace ondrel {

class BrandTitle;
class RegistrationOrganizationPicker;

// In the order the forms are offered.
enum class LoginMode { phone, password, reset, registration };

// The screen shown while no account is signed in: sign-in by password or by SMS code, registration and password
// reset on one card, the session notice with a retry of a kept session, and the language and theme switches.
class LoginPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginPage)

public:
    static constexpr int otpWaitSeconds = 60;

    explicit LoginPage(UiServices &ui, QWidget *parent = nullptr);
    ~LoginPage() override;

    LoginMode mode() const { return currentMode; }
    bool isBusy() const { return busy; }
    int otpCountdown() const { return countdown; }
    std::optional<QString> devCode() const { return developmentCode; }
    // The message under the fields, as shown.
    QString errorText() const;
    std::optional<qint64> organizationId() const { return chosenOrganization; }
    // Present in registration mode only.
    RegistrationOrganizationPicker *organizationPicker() const { return picker; }

public Q_SLOTS:
    void setMode(LoginMode mode);
    // The main button, or Enter in the form's last field.
    void submit();
    void sendCode();
    void retrySavedSession();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // A text of this screen is kept as its pair, so a language switch re-renders it; a message from the state
    // arrives already in the language of the moment.
    struct Message
    {
        const char *zh = nullptr;
        const char *en = nullptr;
        QString given;
    };

    // Applies the service address before a request: false once the page is gone, or after showing why the
    // address was refused (the page is then no longer busy).
    QCoro::Task<bool> applyAddress();
    QCoro::Task<> runSubmit();
    QCoro::Task<> runSendCode();
    QCoro::Task<> runRetry();
    void countdownTick();
    void setBusy(bool value);
    void showError(std::optional<Message> message);
    void onOrganizationChosen(std::optional<qint64> organizationId, std::optional<QString> newOrganizationName);
    void onReturnPressed(QLineEdit *field);
    void placePicker();
    void refresh();
    void restyle();
    void fitCard();

    UiServices &ui;
    // Copied once; later changes of the state do not overwrite what this screen holds.
    QString addressText;

    LoginMode currentMode = LoginMode::password;
    std::optional<Message> error;
    std::optional<QString> developmentCode;
    bool busy = false;
    int countdown = 0;
    QTimer *countdownTimer = nullptr;
    std::optional<qint64> chosenOrganization;
    std::optional<QString> newOrganizationName;
    QPointer<QWidget> focusBeforeBusy;

    QScrollArea *scroll = nullptr;
    QFrame *card = nullptr;
    BrandTitle *title = nullptr;
    QLabel *notice = nullptr;
    QPushButton *retryButton = nullptr;
    QWidget *pickerSlot = nullptr;
    RegistrationOrganizationPicker *picker = nullptr;
    QLabel *displayNameLabel = nullptr;
    QLineEdit *displayNameField = nullptr;
    QLabel *accountLabel = nullptr;
    QLineEdit *accountField = nullptr;
    QLabel *phoneLabel = nullptr;
    QLineEdit *phoneField = nullptr;
    QWidget *codeRow = nullptr;
    QLabel *codeLabel = nullptr;
    QLineEdit *codeField = nullptr;
    QPushButton *sendCodeButton = nullptr;
    QLabel *devCodeLabel = nullptr;
    QLabel *passwordLabel = nullptr;
    QLineEdit *passwordField = nullptr;
    QPushButton *forgotButton = nullptr;
    QLabel *confirmLabel = nullptr;
    QLineEdit *confirmField = nullptr;
    QLabel *errorLabel = nullptr;
    QPushButton *mainButton = nullptr;
    QPushButton *registerModeButton = nullptr;
    QPushButton *phoneModeButton = nullptr;
    QPushButton *passwordModeButton = nullptr;
    QPushButton *languageButton = nullptr;
    QPushButton *themeButton = nullptr;
};

} // namespace ondrel
