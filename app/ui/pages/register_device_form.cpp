/*
 * Collects a serial number and a device model, sends the registration, and offers a transfer when
 * the device is bound to someone else. The inputs feed a few members (picked, kitChoice, problem,
 * submitting), and showState draws the form from them, so handlers change a member first and
 * redraw after. The serial can decide the model by itself, in which case the picker is hidden.
 * submit starts the _submit coroutine, which runs check, builds the request once and repeats it
 * only after a confirmed transfer. The finished signal reports true after a registration and false
 * when the form is closed.
 */
#include "ui/pages/register_device_form.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "capture/capture_identity.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/phone.h"
#include "core/state.h"
#include "core/text.h"
#include "ui/components/confirm_dialog.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

constexpr int sideMargin = 16;

QFont monospaced(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A font sized in points reports a pixel size of -1, so it gets 14 here; a base of 12 pixels
    // stays 12.
    font.setPixelSize(base.pixelSize() > 0 ? base.pixelSize() : 14);
    return font;
}

QLabel *fieldLabel(QWidget *parent, const char *objectName)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    setTextLook(*label, TextLook::label);
    return label;
}

// The service's "bound to another collector" answer, with the identifiers the confirmed request must repeat.
bool isTransferConflict(const ApiException &e)
{
    // The object test comes before any member is read, since the detail may be absent or of
    // another JSON type.
    if (e.statusCode != 409 || !e.detail || !e.detail->is_object()) return false;
    const Json &detail = *e.detail;
    if (stringMember(detail, "code") != QStringLiteral("device_bound_to_other")) return false;
    // Both identifiers must be integers, because _submit later reads them with at(), which throws
    // on a missing key. A 409 without them is shown as an ordinary error.
    const auto binding = detail.find("binding_id");
    const auto collector = detail.find("collector_id");
    return binding != detail.end() && binding->is_number_integer() && collector != detail.end() &&
           collector->is_number_integer();
}

} // namespace

QString kitLabel(bool zh, const QString &kit)
{
    if (kit == QLatin1String("stereo")) return tr2(zh, "双目", "Stereo");
    if (kit == QLatin1String("quad")) return tr2(zh, "四目", "Quad");
    // An unknown kit code is shown as it is.
    return kit;
}

RegisterDeviceForm::RegisterDeviceForm(UiServices &services, std::vector<Json> modelList, const QString &initialSerial,
                                       std::optional<QString> suggestedKit, QWidget *parent)
    : QWidget(parent), ui(services), models(std::move(modelList))
{
    setObjectName(QStringLiteral("RegisterDeviceForm"));
    // Other suggestions are ignored, so kitChoice never takes a code from here that check would
    // refuse. An empty optional equals neither string.
    if (suggestedKit == QLatin1String("quad") || suggestedKit == QLatin1String("stereo")) kitChoice = suggestedKit;
    // The serial field is filled before its signal is connected, so onSerialEdited does not run
    // for the initial serial and the model is inferred here.
    if (const auto inferred = modelForSerial(initialSerial, models)) picked = *inferred;

    title = new QLabel(this);
    setTextLook(*title, TextLook::heading);
    closeButton = new QPushButton(this);
    closeButton->setObjectName(QStringLiteral("closeRegisterSheet"));
    setButtonLook(*closeButton, ButtonLook::text);
    // Inside a dialog an auto-default button would react to Enter, which the line edits already
    // turn into submit.
    closeButton->setAutoDefault(false);
    hint = new QLabel(this);
    hint->setWordWrap(true);
    setTextLook(*hint, TextLook::label);

    modelLabel = fieldLabel(this, "modelLabel");
    modelPicker = new QComboBox(this);
    modelPicker->setObjectName(QStringLiteral("modelPicker"));
    // Takes the picker's place when the serial decides the model; showState shows one or the
    // other.
    modelDisplay = new QLineEdit(this);
    modelDisplay->setObjectName(QStringLiteral("modelDisplay"));
    modelDisplay->setReadOnly(true);
    modelHelper = fieldLabel(this, "modelHelper");

    // The fields for a new model share one container, so showState hides or shows them together.
    addingBox = new QWidget(this);
    addingBox->setObjectName(QStringLiteral("addingModel"));
    newNameLabel = fieldLabel(addingBox, "newModelNameLabel");
    newName = new QLineEdit(addingBox);
    newName->setObjectName(QStringLiteral("newModelName"));
    vendorLabel = fieldLabel(addingBox, "vendorLabel");
    vendor = new QLineEdit(addingBox);
    vendor->setObjectName(QStringLiteral("vendorInput"));
    kitLabelText = fieldLabel(addingBox, "kitLabel");
    kitPicker = new QComboBox(addingBox);
    kitPicker->setObjectName(QStringLiteral("kitPicker"));
    auto *addingLayout = new QVBoxLayout(addingBox);
    addingLayout->setContentsMargins(0, 0, 0, 0);
    addingLayout->setSpacing(4);
    addingLayout->addWidget(newNameLabel);
    addingLayout->addWidget(newName);
    addingLayout->addSpacing(8);
    addingLayout->addWidget(vendorLabel);
    addingLayout->addWidget(vendor);
    addingLayout->addSpacing(8);
    addingLayout->addWidget(kitLabelText);
    addingLayout->addWidget(kitPicker);

    serialLabel = fieldLabel(this, "serialLabel");
    serial = new QLineEdit(initialSerial, this);
    serial->setObjectName(QStringLiteral("serialInput"));
    serial->setFont(monospaced(font()));
    errorText = new QLabel(this);
    errorText->setObjectName(QStringLiteral("registerError"));
    errorText->setWordWrap(true);
    errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextLook(*errorText, TextLook::error);
    submitButton = new QPushButton(this);
    submitButton->setObjectName(QStringLiteral("submitRegister"));
    submitButton->setAutoDefault(false);

    auto *header = new QHBoxLayout;
    header->addWidget(title, 1);
    header->addWidget(closeButton, 0, Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(sideMargin, 16, sideMargin, 16);
    layout->setSpacing(4);
    layout->addLayout(header);
    layout->addWidget(hint);
    layout->addSpacing(12);
    layout->addWidget(modelLabel);
    layout->addWidget(modelPicker);
    layout->addWidget(modelDisplay);
    layout->addWidget(modelHelper);
    layout->addSpacing(8);
    layout->addWidget(addingBox);
    layout->addSpacing(8);
    layout->addWidget(serialLabel);
    layout->addWidget(serial);
    layout->addWidget(errorText);
    layout->addSpacing(12);
    layout->addWidget(submitButton);

    // Tab follows the fields from top to bottom, and Close comes last although it sits in the
    // header.
    setTabOrder(modelPicker, newName);
    setTabOrder(newName, vendor);
    setTabOrder(vendor, kitPicker);
    setTabOrder(kitPicker, serial);
    setTabOrder(serial, submitButton);
    setTabOrder(submitButton, closeButton);

    connect(closeButton, &QPushButton::clicked, this, [this] { Q_EMIT finished(false); });
    connect(submitButton, &QPushButton::clicked, this, &RegisterDeviceForm::submit);
    for (QLineEdit *edit : {serial, newName, vendor})
        connect(edit, &QLineEdit::returnPressed, this, &RegisterDeviceForm::submit);
    connect(serial, &QLineEdit::textChanged, this, &RegisterDeviceForm::onSerialEdited);
    // activated fires for a choice by the user, not when showState sets the index from code.
    connect(modelPicker, &QComboBox::activated, this, &RegisterDeviceForm::onModelChosen);
    connect(kitPicker, &QComboBox::activated, this, &RegisterDeviceForm::onKitChosen);
    connect(&ui.state, &AppState::changed, this, &RegisterDeviceForm::retext);
    retext();
    // Giving focus to the form puts the cursor in the serial field.
    setFocusProxy(serial);
}

bool RegisterDeviceForm::adding() const
{
    // picked holds either a model name or one of two markers: addValue for a new model, pickValue
    // for no choice yet.
    return picked == QLatin1String(addValue);
}

bool RegisterDeviceForm::hasPick() const
{
    // The add marker counts as a pick here; check then asks for the new model's own fields.
    return !picked.isEmpty() && picked != QLatin1String(pickValue);
}

bool RegisterDeviceForm::showsInferredModel() const
{
    return isVav4Serial(serial->text());
}

// Returns pairs of stored value and visible text in picker order, including the prompt and, for
// administrators, the add entry.
std::vector<std::pair<QString, QString>> RegisterDeviceForm::modelEntries() const
{
    std::vector<std::pair<QString, QString>> entries;
    for (int i = 0; i < modelPicker->count(); ++i)
        entries.emplace_back(modelPicker->itemData(i).toString(), modelPicker->itemText(i));
    return entries;
}

void RegisterDeviceForm::retext()
{
    // Follows every change of the state, so only a new language (or role) rewrites the texts.
    const bool zh = ui.state.zh();
    // The role matters because fillModelPicker offers the add entry to administrators only.
    const QString role = ui.state.role();
    if (textsZh == zh && textsRole == role) return;
    textsZh = zh;
    textsRole = role;

    title->setText(tr2(zh, "登记设备", "Register device"));
    closeButton->setText(tr2(zh, "关闭", "Close"));
    closeButton->setAccessibleName(closeButton->text());
    hint->setText(tr2(
        zh,
        "绑定到当前登录账号（管理员也可作为采集员上传）。未分配组织的设备归属当前账号所在组织；已分配组织保持不变。",
        "Bind to the signed-in account, including administrators. Unassigned devices join your "
        "organization; existing organization assignments are retained."));
    modelLabel->setText(tr2(zh, "设备型号", "Device model"));
    modelPicker->setAccessibleName(modelLabel->text());
    modelDisplay->setAccessibleName(modelLabel->text());
    modelHelper->setText(tr2(zh, "已根据 SN 中的 SE4 自动识别", "Detected from SE4 in the serial"));
    newNameLabel->setText(tr2(zh, "新型号名称", "New model name"));
    newName->setAccessibleName(newNameLabel->text());
    vendorLabel->setText(tr2(zh, "厂商", "Vendor"));
    vendor->setAccessibleName(vendorLabel->text());
    kitLabelText->setText(tr2(zh, "套件", "Kit"));
    kitPicker->setAccessibleName(kitLabelText->text());
    kitPicker->setPlaceholderText(tr2(zh, "请选择套件", "Select kit"));
    serialLabel->setText(tr2(zh, "设备序列号", "Device serial"));
    serial->setAccessibleName(serialLabel->text());
    // Refilling the pickers loses their selection, so showState has to follow and restore it from
    // picked and kitChoice.
    fillModelPicker();
    fillKitPicker();
    showState();
}

void RegisterDeviceForm::fillModelPicker()
{
    const bool zh = ui.state.zh();
    const QSignalBlocker quiet(modelPicker);
    modelPicker->clear();
    // The prompt must be the first entry, as showState falls back to index 0 when it finds no
    // match.
    modelPicker->addItem(tr2(zh, "请选择设备型号", "Select device model"), QString::fromLatin1(pickValue));
    for (const Json &model : models) {
        const QString name = stringMember(model, "name").value_or(QString());
        // The visible text prefers client_model, while the stored data stays the name that is sent
        // to the service. A model named A with client_model B and kit quad appears as B（Quad） and
        // yields A.
        const QString shown = stringMember(model, "client_model").value_or(name);
        // Whatever is not quad, a missing kit included, is labelled stereo.
        const bool quad = stringMember(model, "kit") == QStringLiteral("quad");
        modelPicker->addItem(shown + QStringLiteral("（") +
                                 kitLabel(zh, quad ? QStringLiteral("quad") : QStringLiteral("stereo")) +
                                 QStringLiteral("）"),
                             name);
    }
    const QString role = ui.state.role();
    if (role == QLatin1String("admin") || role == QLatin1String("system_admin"))
        modelPicker->addItem(tr2(zh, "＋ 新增型号", "+ Add model"), QString::fromLatin1(addValue));
}

void RegisterDeviceForm::fillKitPicker()
{
    const bool zh = ui.state.zh();
    const QSignalBlocker quiet(kitPicker);
    kitPicker->clear();
    // The stored codes do not depend on the language, so kitChoice survives a switch.
    kitPicker->addItem(kitLabel(zh, QStringLiteral("stereo")), QStringLiteral("stereo"));
    kitPicker->addItem(kitLabel(zh, QStringLiteral("quad")), QStringLiteral("quad"));
}

void RegisterDeviceForm::showState()
{
    const bool zh = ui.state.zh();
    const bool inferred = showsInferredModel();
    modelPicker->setVisible(!inferred);
    modelDisplay->setVisible(inferred);
    modelHelper->setVisible(inferred);
    // With no matching model the field reads just Vav 4; a match named X gives Vav 4 (X).
    modelDisplay->setText(picked == QLatin1String(pickValue)
                              ? QStringLiteral("Vav 4")
                              : QStringLiteral("Vav 4 (") + picked + QStringLiteral(")"));
    {
        const QSignalBlocker quiet(modelPicker);
        // findData gives -1 for a value that is not listed, and max turns that into the prompt at
        // index 0.
        modelPicker->setCurrentIndex(std::max(0, modelPicker->findData(picked)));
    }
    {
        const QSignalBlocker quiet(kitPicker);
        // Index -1 leaves the picker without a choice, which shows its placeholder instead of
        // silently preselecting a kit.
        kitPicker->setCurrentIndex(kitChoice ? kitPicker->findData(*kitChoice) : -1);
    }
    addingBox->setVisible(adding());
    errorText->setText(problem.value_or(QString()));
    errorText->setVisible(problem.has_value());
    submitButton->setText(submitting ? tr2(zh, "登记中…", "Registering…") : tr2(zh, "登记", "Register"));
    submitButton->setAccessibleName(submitButton->text());
    submitButton->setEnabled(!submitting);
}

void RegisterDeviceForm::setError(std::optional<QString> text)
{
    // An empty optional clears the message and hides its label.
    problem = std::move(text);
    showState();
}

void RegisterDeviceForm::onSerialEdited(const QString &text)
{
    // A model picked by hand gives way to what the serial says.
    picked = modelForSerial(text, models).value_or(QString::fromLatin1(pickValue));
    // An error from an earlier attempt no longer fits the edited input.
    setError(std::nullopt);
}

void RegisterDeviceForm::onModelChosen(int index)
{
    picked = modelPicker->itemData(index).toString();
    setError(std::nullopt);
}

void RegisterDeviceForm::onKitChosen(int index)
{
    kitChoice = kitPicker->itemData(index).toString();
    showState();
}

void RegisterDeviceForm::submit()
{
    // The button and Enter in three fields all lead here, so Enter can arrive while a request is
    // under way even though the button is disabled.
    if (submitting) return;
    startDetached(_submit(), QStringLiteral("device registration"));
}

// Returns the first problem in the order the rules are tested, or nothing when the input can be
// sent. It may also set picked, so callers read the model name after it.
std::optional<QString> RegisterDeviceForm::check()
{
    const bool zh = ui.state.zh();
    const QString serialText = serial->text().trimmed();
    if (isVav4Serial(serialText)) {
        // No result means the configured models give no single match, and the user cannot repair
        // that by picking another.
        const std::optional<QString> model = modelForSerial(serialText, models);
        if (!model)
            return tr2(zh, "SN 对应 Vav 4，但系统型号配置缺失或重复，请联系管理员",
                       "Vav 4 model configuration is missing or ambiguous. Contact an administrator.");
        // The serial has the last word over whatever was picked before.
        picked = *model;
    }
    // Tested before the name is taken from picked, so the prompt marker can't be sent as a model
    // name.
    if (!hasPick()) return tr2(zh, "请选择设备型号", "Select a device model");
    if (serialText.isEmpty()) return tr2(zh, "请填写序列号", "Enter serial number");
    const QString name = adding() ? newName->text().trimmed() : picked;
    if (name.isEmpty()) return tr2(zh, "请填写设备型号", "Enter device model");
    if (adding() && vendor->text().trimmed().isEmpty())
        return tr2(zh, "新增型号需填写厂商", "Vendor required for a new model");
    // A kit that was never chosen is an empty optional, differs from both codes and is refused
    // too.
    if (adding() && kitChoice != QLatin1String("stereo") && kitChoice != QLatin1String("quad"))
        return tr2(zh, "请选择套件（双目/四目）", "Select kit (stereo/quad)");
    return std::nullopt;
}

Json RegisterDeviceForm::body(const QString &name) const
{
    Json request = Json::object();
    request["name"] = toStd(name);
    request["serial_number"] = toStd(serial->text().trimmed());
    request["device_type"] = "orbbec_ego";
    // Vendor and kit accompany a new model only; for a listed one the name is enough. check has
    // already made sure both are filled in.
    if (adding()) {
        request["vendor"] = toStd(vendor->text().trimmed());
        request["kit"] = toStd(kitChoice.value_or(QString()));
    }
    return request;
}

QString RegisterDeviceForm::transferText(const Json &detail) const
{
    const bool zh = ui.state.zh();
    const QString s = stringMember(detail, "serial_number").value_or(QString());
    const QString d = stringMember(detail, "device_name").value_or(QString());
    const std::optional<QString> holder = stringMember(detail, "collector_name");
    // A missing or blank holder name becomes a general phrase, and a real one passes through
    // maskPhoneLike before it is shown.
    const QString c =
        holder && !holder->trimmed().isEmpty() ? maskPhoneLike(*holder) : tr2(zh, "其他采集员", "another collector");
    const QString a = maskPhoneLike(ui.state.displayName().trimmed());
    if (zh)
        return QStringLiteral("设备 ") + s + QStringLiteral("（") + d + QStringLiteral("）当前绑定给「") + c +
               QStringLiteral("」。是否转移到当前账号「") + a + QStringLiteral("」？\n\n") +
               QStringLiteral("转移后，原采集员将不再绑定此设备，历史采集记录归属保持不变。");
    return QStringLiteral("Device ") + s + QStringLiteral(" (") + d + QStringLiteral(") is bound to ") + c +
           QStringLiteral(". Transfer it to ") + a + QStringLiteral("?\n\n") +
           QStringLiteral("The previous collector will no longer be bound. Historical recordings keep their existing "
                          "ownership.");
}

QCoro::Task<void> RegisterDeviceForm::_submit()
{
    if (submitting) co_return;
    const std::optional<QString> refusal = check();
    if (refusal) {
        setError(refusal);
        co_return;
    }
    const QString name = adding() ? newName->text().trimmed() : picked;
    // The shared pointer is held for the whole coroutine, so the client outlives a change of the
    // state during a wait.
    const std::shared_ptr<const OndrelApi> api = ui.state.api();
    if (!api) {
        setError(tr2(ui.state.zh(), "请先登录", "Sign in first"));
        co_return;
    }
    // Set before setError, whose redraw then disables the button and changes its text.
    submitting = true;
    setError(std::nullopt);
    // Built once before the first wait, so edits made while the request runs do not alter it, and
    // a retry adds only the transfer members.
    Json request = body(name);
    const QPointer<RegisterDeviceForm> self(this);
    for (;;) {
        Json reply;
        std::optional<ApiException> refused;
        std::optional<QString> broken;
        // The handlers just record the failure, because co_await is not allowed inside a catch
        // block and a conflict has to wait for the user's answer.
        try {
            QCoro::Task<Json> call = api->createDevice(request);
            reply = co_await std::move(call);
        } catch (const ApiException &e) {
            refused = e;
        } catch (...) {
            broken = describe(std::current_exception());
        }
        // The form may be gone after the wait, so nothing of it is touched before this check.
        if (!self) co_return;

        if (!refused && !broken) {
            const std::optional<QString> used = stringMember(reply, "name");
            // The service may answer with a model name other than the one sent; the user is then
            // told which one applies.
            if (used && *used != name)
                ui.notices.show(tr2(ui.state.zh(), "已绑定，使用系统登记型号：", "Bound using registered model: ") +
                                *used);
            submitting = false;
            // Emitted last, as the receiver may close or delete the form.
            Q_EMIT finished(true);
            co_return;
        }
        if (refused && isTransferConflict(*refused)) {
            // Refers into refused, which lives until this round of the loop ends, so the
            // identifiers are still valid after the dialog.
            const Json &detail = *refused->detail;
            const bool zh = ui.state.zh();
            ConfirmTexts texts{.title = tr2(zh, "确认转移设备", "Transfer device?"),
                               .text = transferText(detail),
                               .cancel = tr2(zh, "取消", "Cancel"),
                               .confirm = tr2(zh, "确认转移", "Confirm transfer"),
                               .confirmFilled = true};
            QCoro::Task<bool> ask = askToConfirm(this, std::move(texts));
            // submitting stays true while the question is open, which blocks a second
            // registration.
            const bool confirmed = co_await std::move(ask);
            if (!self) co_return;
            if (!confirmed) {
                submitting = false;
                // Declining is no error: the inputs stay and the button becomes usable again.
                showState();
                co_return;
            }
            // The identifiers go back exactly as the service sent them, so it can tell the binding did not move.
            request["confirm_transfer"] = true;
            // If the conflict named binding 7 and collector 3, the next request carries exactly 7
            // and 3. Should the service report another conflict, the loop asks again with the new
            // holder.
            request["expected_binding_id"] = detail.at("binding_id");
            request["expected_collector_id"] = detail.at("collector_id");
            continue;
        }
        submitting = false;
        // Either refused or broken is set at this point. submitting is cleared first, so the
        // redraw in setError also enables the button for another try.
        setError(refused ? refused->message() : broken.value_or(QString()));
        co_return;
    }
}

} // namespace ondrel
