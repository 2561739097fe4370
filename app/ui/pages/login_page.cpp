/*
 * Draws the sign-in screen, a single card that serves four modes: password, phone code, password
 * reset and registration. All the widgets but the organization picker exist from the start, and
 * refresh shows, words and enables them from the mode, the busy flag, the countdown, the error and
 * the app state. Actions run as detached coroutines that raise busy, apply the server address,
 * make their call and lower busy again. Each of them holds a guarded pointer to the page, because
 * the page can be destroyed while it waits. Handlers change the fields and then call refresh,
 * instead of touching widgets one by one.
 */
#include "ui/pages/login_page.h"

#include "api/ondrel_api.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/state.h"
#include "ui/components/brand_title.h"
#include "ui/components/organization_picker.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

namespace ondrel {
namespace {

// Widest the card gets, in pixels.
constexpr int cardMaxWidth = 400;
// Page width from which fitCard uses the larger margin.
constexpr int wideWindow = 720;

QLabel *fieldLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    setTextLook(*label, TextLook::label);
    return label;
}

// Making the label the field's buddy ties the two together for keyboard mnemonics and
// accessibility, so the label has to exist before its field.
QLineEdit *field(QWidget *parent, const char *objectName, QLabel *label)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    label->setBuddy(edit);
    return edit;
}

QPushButton *button(QWidget *parent, const char *objectName, ButtonLook look)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(objectName));
    setButtonLook(*b, look);
    return b;
}

// Keeps the accessible name equal to the visible text. Setting the text directly would leave
// screen readers with the earlier wording after a language or mode change.
void setText(QPushButton *b, const QString &text)
{
    b->setText(text);
    b->setAccessibleName(text);
}

// Gives the field its label's words as accessible name, so both change together with the language.
void setLabelled(QLabel *label, QLineEdit *edit, const QString &text)
{
    label->setText(text);
    edit->setAccessibleName(text);
}

} // namespace

LoginPage::LoginPage(UiServices &services, QWidget *parent)
    : QWidget(parent), ui(services), addressText(services.state.server()), countdownTimer(new QTimer(this))
{
    // One tick a second. The timer is started by runSendCode and stops itself when the wait is
    // over.
    countdownTimer->setInterval(1000);
    connect(countdownTimer, &QTimer::timeout, this, &LoginPage::countdownTick);

    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // There is no sideways scrolling, so fitCard has to keep the card within the width of the
    // page.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    auto *content = new QWidget(scroll);
    scroll->setWidget(content);

    card = new QFrame(content);
    card->setObjectName(QStringLiteral("login-card"));
    markCard(*card);

    // Widgets are made in reading order, which is also their tab order.
    QFont titleFont = font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    title = new BrandTitle(QString(), titleFont, card);

    notice = new QLabel(card);
    notice->setObjectName(QStringLiteral("login-notice"));
    notice->setWordWrap(true);
    setTextLook(*notice, TextLook::label);
    retryButton = button(card, "login-retry-session", ButtonLook::text);

    // An empty holder that keeps the picker's place in the card, since the picker itself is
    // created and deleted as the mode changes.
    pickerSlot = new QWidget(card);
    auto *pickerLayout = new QVBoxLayout(pickerSlot);
    pickerLayout->setContentsMargins(0, 0, 0, 0);

    displayNameLabel = fieldLabel(card);
    displayNameField = field(card, "login-display-name", displayNameLabel);
    accountLabel = fieldLabel(card);
    accountField = field(card, "login-account", accountLabel);
    // Starts with the user name held by the app state, so a returning user need not type it again.
    accountField->setText(ui.state.username());
    phoneLabel = fieldLabel(card);
    phoneField = field(card, "login-phone", phoneLabel);
    phoneField->setInputMethodHints(Qt::ImhDialableCharactersOnly);

    codeRow = new QWidget(card);
    codeLabel = fieldLabel(codeRow);
    codeField = field(codeRow, "login-code", codeLabel);
    codeField->setInputMethodHints(Qt::ImhDigitsOnly);
    sendCodeButton = button(codeRow, "login-send-code", ButtonLook::outlined);
    // As tall as the field beside it.
    sendCodeButton->setStyleSheet(QStringLiteral("padding-top: 0px; padding-bottom: 0px;"));
    sendCodeButton->setFixedHeight(codeField->sizeHint().height());
    auto *codeLayout = new QGridLayout(codeRow);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setHorizontalSpacing(8);
    codeLayout->setVerticalSpacing(4);
    codeLayout->addWidget(codeLabel, 0, 0);
    codeLayout->addWidget(codeField, 1, 0);
    codeLayout->addWidget(sendCodeButton, 1, 1);
    codeLayout->setColumnStretch(0, 1);

    devCodeLabel = new QLabel(card);
    devCodeLabel->setObjectName(QStringLiteral("login-dev-code"));
    devCodeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    passwordLabel = fieldLabel(card);
    passwordField = field(card, "login-password", passwordLabel);
    passwordField->setEchoMode(QLineEdit::Password);
    forgotButton = button(card, "login-forgot", ButtonLook::text);
    confirmLabel = fieldLabel(card);
    confirmField = field(card, "login-confirm", confirmLabel);
    confirmField->setEchoMode(QLineEdit::Password);

    errorLabel = new QLabel(card);
    errorLabel->setObjectName(QStringLiteral("login-error"));
    errorLabel->setWordWrap(true);
    errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextLook(*errorLabel, TextLook::error);
    // Sets just the size; the error look applied above provides the rest.
    errorLabel->setStyleSheet(QStringLiteral("font-size: 12px;"));

    mainButton = button(card, "login-submit", ButtonLook::filled);
    registerModeButton = button(card, "login-mode-registration", ButtonLook::text);
    phoneModeButton = button(card, "login-mode-phone", ButtonLook::text);
    passwordModeButton = button(card, "login-mode-password", ButtonLook::text);
    languageButton = button(card, "login-language", ButtonLook::text);
    themeButton = button(card, "login-theme", ButtonLook::text);

    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 24, 24, 20);
    cardLayout->setSpacing(4);
    cardLayout->addWidget(title);
    cardLayout->addSpacing(12);
    cardLayout->addWidget(notice);
    cardLayout->addWidget(retryButton, 0, Qt::AlignLeft);
    cardLayout->addWidget(pickerSlot);
    const auto addField = [cardLayout](QLabel *label, QLineEdit *edit) {
        cardLayout->addWidget(label);
        cardLayout->addWidget(edit);
    };
    addField(displayNameLabel, displayNameField);
    addField(accountLabel, accountField);
    addField(phoneLabel, phoneField);
    cardLayout->addWidget(codeRow);
    cardLayout->addWidget(devCodeLabel);
    addField(passwordLabel, passwordField);
    cardLayout->addWidget(forgotButton, 0, Qt::AlignLeft);
    addField(confirmLabel, confirmField);
    cardLayout->addSpacing(8);
    cardLayout->addWidget(errorLabel);
    cardLayout->addWidget(mainButton);
    auto *modes = new QHBoxLayout;
    modes->setSpacing(4);
    modes->addStretch();
    modes->addWidget(registerModeButton);
    modes->addWidget(phoneModeButton);
    modes->addWidget(passwordModeButton);
    modes->addStretch();
    cardLayout->addSpacing(4);
    cardLayout->addLayout(modes);
    auto *appearance = new QHBoxLayout;
    appearance->addWidget(languageButton);
    appearance->addStretch();
    appearance->addWidget(themeButton);
    cardLayout->addLayout(appearance);

    // Equal stretches on both sides centre the card, and the layout below does the same from top
    // to bottom.
    auto *centring = new QHBoxLayout;
    centring->addStretch();
    centring->addWidget(card);
    centring->addStretch();
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->addStretch();
    contentLayout->addLayout(centring);
    contentLayout->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // The lambda captures the field itself, so that onReturnPressed knows where Enter was pressed.
    for (QLineEdit *edit : {displayNameField, accountField, phoneField, codeField, passwordField, confirmField})
        connect(edit, &QLineEdit::returnPressed, this, [this, edit] { onReturnPressed(edit); });
    connect(retryButton, &QPushButton::clicked, this, &LoginPage::retrySavedSession);
    connect(sendCodeButton, &QPushButton::clicked, this, &LoginPage::sendCode);
    connect(forgotButton, &QPushButton::clicked, this, [this] { setMode(LoginMode::reset); });
    connect(mainButton, &QPushButton::clicked, this, &LoginPage::submit);
    connect(registerModeButton, &QPushButton::clicked, this, [this] { setMode(LoginMode::registration); });
    connect(phoneModeButton, &QPushButton::clicked, this, [this] { setMode(LoginMode::phone); });
    connect(passwordModeButton, &QPushButton::clicked, this, [this] { setMode(LoginMode::password); });
    connect(languageButton, &QPushButton::clicked, this, [this] { ui.state.setZh(!ui.state.zh()); });
    connect(themeButton, &QPushButton::clicked, this, [this] {
        ui.state.setTheme(ui.state.themeMode() == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark);
    });
    // Language, theme and session notice belong to the app state, so the page redraws whenever
    // that reports a change.
    connect(&ui.state, &AppState::changed, this, &LoginPage::refresh);

    refresh();
    restyle();
    // Needs the layout of the scrolled content, whose margins it sets, so it comes after all
    // layouts are in place.
    fitCard();
}

LoginPage::~LoginPage()
{
    countdownTimer->stop();
}

// The label keeps its last wording while it is hidden, so the error field, not the label, decides
// whether there is anything to report.
QString LoginPage::errorText() const
{
    return error ? errorLabel->text() : QString();
}

// Switches the form and drops what belonged to the previous mode. Phone, account and display name
// are kept, and so is a running countdown: changing mode does not unlock the send button early.
void LoginPage::setMode(LoginMode next)
{
    currentMode = next;
    chosenOrganization.reset();
    newOrganizationName.reset();
    error.reset();
    developmentCode.reset();
    // A code is requested for one purpose, which depends on the mode, so it is not carried over
    // into another.
    codeField->clear();
    // These two modes ask for a new password with a confirmation, so both fields start empty.
    // Going to password mode keeps what was typed.
    if (next == LoginMode::reset || next == LoginMode::registration) {
        passwordField->clear();
        confirmField->clear();
    }
    // Comes before refresh, which sets the language of the picker and whether it is enabled.
    placePicker();
    refresh();
}

// The picker lives only while registration is shown: entering the mode loads the organizations afresh.
void LoginPage::placePicker()
{
    const bool wanted = currentMode == LoginMode::registration;
    // Returns when the picker's presence already matches the mode, as when moving between the
    // password and phone modes.
    if (wanted == (picker != nullptr)) return;
    if (!wanted) {
        delete picker;
        // refresh tests this pointer before using the picker, so it must not keep pointing at the
        // deleted widget.
        picker = nullptr;
        return;
    }
    picker = new RegistrationOrganizationPicker(addressText, ui.state.zh(),
                                                ApiSettings{.defaultServer = ui.state.defaultServer()}, pickerSlot);
    picker->setObjectName(QStringLiteral("login-organization-picker"));
    // A new picker starts in the page's current busy state, as the other controls do.
    picker->setPickerEnabled(!busy);
    pickerSlot->layout()->addWidget(picker);
    connect(picker, &RegistrationOrganizationPicker::chosen, this, &LoginPage::onOrganizationChosen);
    // Made after the rest of the form; put it back where it is read.
    setTabOrder(retryButton, picker->dropdown());
    setTabOrder(picker->dropdown(), picker->refreshButton());
    setTabOrder(picker->refreshButton(), displayNameField);
}

// Stores the choice until registration is submitted. An earlier error is cleared, since the input
// it spoke of may just have been changed.
void LoginPage::onOrganizationChosen(std::optional<qint64> organizationId, std::optional<QString> newName)
{
    chosenOrganization = organizationId;
    newOrganizationName = std::move(newName);
    error.reset();
    refresh();
}

// Reached from the main button and from Enter in the last field. The password comparison is done
// here, so a mismatch costs no request.
void LoginPage::submit()
{
    if (busy) return;
    if ((currentMode == LoginMode::reset || currentMode == LoginMode::registration) &&
        passwordField->text() != confirmField->text()) {
        showError(Message{"两次密码不一致", "Passwords do not match", {}});
        return;
    }
    startDetached(runSubmit(), QStringLiteral("signing in"));
}

// Applies the server address before any request is made. Returns false if the caller must stop,
// either because the page is gone or because the address was refused; in the second case the error
// is already shown and busy is already lowered.
QCoro::Task<bool> LoginPage::applyAddress()
{
    const QPointer<LoginPage> self(this);
    QCoro::Task<std::optional<QString>> applying = ui.state.changeServer(addressText);
    const std::optional<QString> refused = co_await std::move(applying);
    if (!self) co_return false;
    if (refused) {
        // Null in both languages marks a text that is shown as given, without translation.
        showError(Message{nullptr, nullptr, *refused});
        setBusy(false);
        co_return false;
    }
    co_return true;
}

// Runs the request of the current mode. The state answers with a message on failure and with
// nothing on success.
QCoro::Task<> LoginPage::runSubmit()
{
    const QPointer<LoginPage> self(this);
    AppState &state = ui.state;
    setBusy(true);
    showError(std::nullopt);

    QCoro::Task<bool> applying = applyAddress();
    // The order matters: the wait comes first, and self is then tested before any member is used.
    // No clean-up is needed here, as applyAddress has done it.
    if (!co_await std::move(applying) || !self) co_return;

    // Read after the address has been applied. The fields are disabled while busy, so these are
    // still the values the user submitted.
    const QString phone = phoneField->text();
    const QString code = codeField->text();
    const QString password = passwordField->text();
    // An optional lets each case start its own call while the wait and the handling of the answer
    // are written once below. Each mode must fill it, because it is dereferenced without a test.
    std::optional<QCoro::Task<std::optional<QString>>> call;
    switch (currentMode) {
    case LoginMode::registration:
        call.emplace(state.registerAccount(phone, code, displayNameField->text(), password, chosenOrganization,
                                           newOrganizationName));
        break;
    case LoginMode::reset:
        call.emplace(state.resetPassword(phone, code, password));
        break;
    case LoginMode::password:
        call.emplace(state.login(accountField->text(), password));
        break;
    case LoginMode::phone:
        call.emplace(state.loginPhone(phone, code));
        break;
    }
    // The local message outlives the page if necessary, so self can be tested before anything is
    // shown.
    const std::optional<QString> message = co_await std::move(*call);
    // Signed in: the frame is already replacing this screen.
    if (!self) co_return;
    if (message) showError(Message{nullptr, nullptr, *message});
    setBusy(false);
}

// The button is disabled while busy or counting down. The number is trimmed for this test and
// again when it is sent, so spaces alone count as empty.
void LoginPage::sendCode()
{
    if (busy) return;
    if (phoneField->text().trimmed().isEmpty()) {
        showError(Message{"请填写手机号", "Enter a phone number", {}});
        return;
    }
    startDetached(runSendCode(), QStringLiteral("requesting a verification code"));
}

// Requests a verification code and starts the wait for the next one. A refused address ends it
// before the countdown begins, so the user can try again at once.
QCoro::Task<> LoginPage::runSendCode()
{
    const QPointer<LoginPage> self(this);
    AppState &state = ui.state;
    setBusy(true);

    QCoro::Task<bool> applying = applyAddress();
    if (!co_await std::move(applying) || !self) co_return;

    // The wait starts now, not when the service answers, so a slow answer cannot invite a second request.
    error.reset();
    countdown = otpWaitSeconds;
    countdownTimer->start();
    refresh();

    // Tells the service what the code is for. Phone sign-in uses the last value; password mode
    // does not show the send button.
    const char *purpose = currentMode == LoginMode::registration ? "register"
                          : currentMode == LoginMode::reset      ? "reset"
                                                                 : "login";
    std::optional<QString> failure;
    std::optional<QString> issued;
    // A thrown error is turned into text here, so the lines below still run and busy is lowered
    // whether the request worked or not.
    try {
        QCoro::Task<std::optional<QString>> requesting =
            OndrelApi::requestOtp(state.server(), phoneField->text().trimmed(), QString::fromLatin1(purpose),
                                  ApiSettings{.defaultServer = state.defaultServer()});
        issued = co_await std::move(requesting);
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (!self) co_return;
    // When the answer contains the code itself, it is filled in for the user and also shown in its
    // own label.
    if (issued) {
        codeField->setText(*issued);
        developmentCode = issued;
    }
    // No code is on its way after a failure, so the wait is cancelled and the button is offered
    // again.
    if (failure) {
        countdownTimer->stop();
        countdown = 0;
        showError(Message{nullptr, nullptr, *failure});
    }
    setBusy(false);
}

// Counts down to zero and stops. From 3, successive ticks give 2, 1 and 0, so a wait of n seconds
// takes n ticks, and the send button comes back on the last one.
void LoginPage::countdownTick()
{
    if (countdown > 1) {
        --countdown;
    } else {
        countdownTimer->stop();
        countdown = 0;
    }
    refresh();
}

void LoginPage::retrySavedSession()
{
    if (busy) return;
    startDetached(runRetry(), QStringLiteral("retrying the saved session"));
}

// The call returns no result. Whatever remains to be said appears through the session notice in
// the app state, which refresh reads.
QCoro::Task<> LoginPage::runRetry()
{
    const QPointer<LoginPage> self(this);
    setBusy(true);
    QCoro::Task<> retrying = ui.state.retrySession();
    co_await std::move(retrying);
    if (!self) co_return;
    setBusy(false);
}

void LoginPage::setBusy(bool value)
{
    // A repeated call with the same value must not go further, or it would replace the remembered
    // focus with whatever has it now.
    if (busy == value) return;
    // Remembered before refresh disables the fields, because disabling the focused one makes it
    // lose the focus.
    if (value) focusBeforeBusy = focusWidget();
    busy = value;
    // On the way back this enables the controls first, and the test below depends on that. After a
    // code request the send button is still counting down and disabled, so it does not get the
    // focus back.
    refresh();
    // Disabling the fields took the focus away; give it back to where the user was.
    if (!busy && focusBeforeBusy && focusBeforeBusy->isEnabled() && focusBeforeBusy->isVisibleTo(this))
        focusBeforeBusy->setFocus(Qt::OtherFocusReason);
}

// An empty message clears the error and hides its label.
void LoginPage::showError(std::optional<Message> message)
{
    error = std::move(message);
    refresh();
}

// Enter submits from the last field of the current mode and otherwise moves forward. In phone mode
// it goes from the phone number to the code and then submits.
void LoginPage::onReturnPressed(QLineEdit *edit)
{
    // Same order as on the card. A new field has to be added here too, or Enter in it will do
    // nothing.
    const std::array<QLineEdit *, 6> order{displayNameField, accountField,  phoneField,
                                           codeField,        passwordField, confirmField};
    // Reset and registration both end with the confirmation field.
    QLineEdit *last = currentMode == LoginMode::password ? passwordField
                      : currentMode == LoginMode::phone  ? codeField
                                                         : confirmField;
    if (edit == last) {
        submit();
        return;
    }
    // Enter in an earlier field moves on to the next one of this form.
    bool after = false;
    for (QLineEdit *candidate : order) {
        // Fields of other modes are hidden and passed over: in registration, Enter in the display
        // name skips the account and lands on the phone number.
        if (after && candidate->isVisibleTo(this)) {
            candidate->setFocus(Qt::TabFocusReason);
            return;
        }
        if (candidate == edit) after = true;
    }
}

// Brings every text, visibility and enabled state in line with the fields and the app state. It
// depends on no previous call, so it can be run after any change.
void LoginPage::refresh()
{
    const AppState &state = ui.state;
    const bool zh = state.zh();
    const bool registration = currentMode == LoginMode::registration;
    const bool reset = currentMode == LoginMode::reset;
    const bool passwordMode = currentMode == LoginMode::password;
    const bool idle = !busy;

    title->setTitle(tr2(zh, "Ondrel 上传", "Ondrel Upload"));

    const std::optional<QString> &sessionNotice = state.sessionNotice();
    notice->setText(sessionNotice.value_or(QString()));
    notice->setVisible(sessionNotice.has_value());
    setText(retryButton, tr2(zh, "重试登录连接", "Retry saved session"));
    // Retrying makes sense only with a saved token, so a notice without one is shown without the
    // button.
    retryButton->setVisible(sessionNotice.has_value() && !state.token().isEmpty());
    retryButton->setEnabled(idle);

    pickerSlot->setVisible(registration);
    if (picker) {
        picker->setZh(zh);
        picker->setPickerEnabled(idle);
    }
    setLabelled(displayNameLabel, displayNameField, tr2(zh, "显示名", "Display name"));
    displayNameLabel->setVisible(registration);
    displayNameField->setVisible(registration);

    setLabelled(accountLabel, accountField, tr2(zh, "手机号或用户名", "Phone or username"));
    accountLabel->setVisible(passwordMode);
    accountField->setVisible(passwordMode);
    setLabelled(phoneLabel, phoneField, tr2(zh, "手机号", "Phone"));
    phoneLabel->setVisible(!passwordMode);
    phoneField->setVisible(!passwordMode);
    codeRow->setVisible(!passwordMode);
    setLabelled(codeLabel, codeField, tr2(zh, "验证码", "Code"));
    // During the wait the button shows the remaining seconds instead of its usual words, and the
    // line below keeps it disabled even when the page is idle.
    setText(sendCodeButton, countdown == 0 ? tr2(zh, "获取验证码", "Send code") : state.t().retryOtp(countdown));
    sendCodeButton->setEnabled(idle && countdown == 0);
    devCodeLabel->setText(tr2(zh, "开发验证码", "Dev code") + QLatin1Char(' ') + developmentCode.value_or(QString()));
    devCodeLabel->setVisible(!passwordMode && developmentCode.has_value());

    setLabelled(passwordLabel, passwordField, reset ? tr2(zh, "新密码", "New password") : tr2(zh, "密码", "Password"));
    const bool withPassword = currentMode != LoginMode::phone;
    passwordLabel->setVisible(withPassword);
    passwordField->setVisible(withPassword);
    setText(forgotButton, tr2(zh, "忘记密码", "Forgot password"));
    forgotButton->setVisible(passwordMode);
    setLabelled(confirmLabel, confirmField, tr2(zh, "确认密码", "Confirm password"));
    confirmLabel->setVisible(reset || registration);
    confirmField->setVisible(reset || registration);

    // Messages are kept in both languages and chosen here, so an error on screen follows a
    // language switch. One without a Chinese text is shown as given.
    if (error) errorLabel->setText(error->zh ? tr2(zh, error->zh, error->en) : error->given);
    errorLabel->setVisible(error.has_value());

    if (busy) {
        setText(mainButton, registration ? tr2(zh, "注册中…", "Creating account…") : tr2(zh, "登录中…", "Signing in…"));
    } else {
        setText(mainButton, registration ? tr2(zh, "注册并登录", "Create account and sign in")
                            : reset      ? tr2(zh, "重置并登录", "Reset and sign in")
                                         : tr2(zh, "登录", "Sign in"));
    }
    mainButton->setEnabled(idle);

    setText(registerModeButton, tr2(zh, "注册账号", "Create account"));
    setText(phoneModeButton, tr2(zh, "验证码", "SMS"));
    setText(passwordModeButton, tr2(zh, "密码", "Password"));
    // This button and the theme button name what a click switches to, not what is in use now.
    setText(languageButton, zh ? QStringLiteral("English") : QStringLiteral("中文"));
    setText(themeButton, state.themeMode() == ThemeMode::dark ? tr2(zh, "浅色", "Light") : tr2(zh, "深色", "Dark"));
    // The send, retry and main buttons are left out because they are handled above; the send
    // button also depends on the countdown, which this loop would override.
    for (QWidget *w : std::initializer_list<QWidget *>{
             displayNameField, accountField, phoneField, codeField, passwordField, confirmField, forgotButton,
             registerModeButton, phoneModeButton, passwordModeButton, languageButton, themeButton})
        w->setEnabled(idle);
    restyle();
}

void LoginPage::restyle()
{
    // The development code is the one text drawn in the primary colour, which differs between the themes.
    const QString sheet =
        QStringLiteral("color: %1; font-size: 12px;").arg(colourRolesOf(*this).primary.name(QColor::HexRgb));
    // refresh runs every second during a countdown, so the sheet is set only if it differs,
    // sparing Qt a needless restyle.
    if (devCodeLabel->styleSheet() != sheet) devCodeLabel->setStyleSheet(sheet);
}

void LoginPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

void LoginPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitCard();
}

// Sets the margins and the card's width from the page's width. At 1000 the margin is 32 and the
// card gets its full 400; at 380 the margin is 16 and the card gets 380 - 32 = 348.
void LoginPage::fitCard()
{
    const int margin = width() >= wideWindow ? 32 : 16;
    scroll->widget()->layout()->setContentsMargins(margin, margin, margin, margin);
    // The lower bound matters on a very narrow page: at a width of 20 the sum gives -12, which is
    // not a valid width, so 0 is used.
    card->setFixedWidth(qMax(0, qMin(cardMaxWidth, width() - 2 * margin)));
}

} // namespace ondrel
