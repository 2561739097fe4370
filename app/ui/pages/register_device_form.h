#pragma once

#include "ui/ui_services.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace ondrel {

// "双目" / "Stereo", "四目" / "Quad"; any other kit as it stands.
QString kitLabel(bool zh, const QString &kit);

// The registration form: model (picked, added or inferred from a Vav 4 serial), serial, and the service's
// transfer confirmation. It asks its owner to close through `finished`.
class RegisterDeviceForm final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RegisterDeviceForm)

public:
    static constexpr const char *pickValue = "__pick__";
    static constexpr const char *addValue = "__add__";

    RegisterDeviceForm(UiServices &ui, std::vector<nlohmann::ordered_json> models, const QString &initialSerial,
                       std::optional<QString> suggestedKit, QWidget *parent = nullptr);

    const QString &selection() const { return picked; }
    const std::optional<QString> &kit() const { return kitChoice; }
    const std::optional<QString> &error() const { return problem; }
    bool isSubmitting() const { return submitting; }
    // True while the model is shown as inferred from the serial rather than picked.
    bool showsInferredModel() const;
    // The picker's entries as (value, label), in order.
    std::vector<std::pair<QString, QString>> modelEntries() const;

public Q_SLOTS:
    void submit();

Q_SIGNALS:
    // A device was registered (true); the form has nothing more to do.
    void finished(bool registered);

private:
    bool adding() const;
    bool hasPick() const;
    void retext();
    void fillModelPicker();
    void fillKitPicker();
    void showState();
    void setError(std::optional<QString> text);
    void onSerialEdited(const QString &serial);
    void onModelChosen(int index);
    void onKitChosen(int index);
    QCoro::Task<void> _submit();
    // The first failing check's text, or none when the form may be sent; may replace the selection.
    std::optional<QString> check();
    nlohmann::ordered_json body(const QString &name) const;
    QString transferText(const nlohmann::ordered_json &detail) const;

    UiServices &ui;
    std::vector<nlohmann::ordered_json> models;
    QString picked = QString::fromLatin1(pickValue);
    std::optional<QString> kitChoice;
    std::optional<QString> problem;
    bool submitting = false;
    std::optional<bool> textsZh;
    std::optional<QString> textsRole;

    QLabel *title = nullptr;
    QPushButton *closeButton = nullptr;
    QLabel *hint = nullptr;
    QLabel *modelLabel = nullptr;
    QComboBox *modelPicker = nullptr;
    QLineEdit *modelDisplay = nullptr;
    QLabel *modelHelper = nullptr;
    QWidget *addingBox = nullptr;
    QLabel *newNameLabel = nullptr;
    QLineEdit *newName = nullptr;
    QLabel *vendorLabel = nullptr;
    QLineEdit *vendor = nullptr;
    QLabel *kitLabelText = nullptr;
    QComboBox *kitPicker = nullptr;
    QLabel *serialLabel = nullptr;
    QLineEdit *serial = nullptr;
    QLabel *errorText = nullptr;
    QPushButton *submitButton = nullptr;
};

// The bottom sheet that hosts the form: window-modal over the anchor's window, full width with margins, at its
// bottom edge, above a dimmed window. Escape or the close button answer false. Deletes itself when closed.
class RegisterDeviceSheet final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RegisterDeviceSheet)

public:
    RegisterDeviceSheet(UiServices &ui, std::vector<nlohmann::ordered_json> models, const QString &initialSerial,
                        std::optional<QString> suggestedKit, QWidget *window);
    ~RegisterDeviceSheet() override;

    RegisterDeviceForm *form() const { return body; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void place();

    QPointer<QWidget> host;
    QPointer<QWidget> scrim;
    QScrollArea *scroller = nullptr;
    RegisterDeviceForm *body = nullptr;
};

} // namespace ondrel
