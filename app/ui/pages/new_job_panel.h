#pragma once

#include "ui/ui_services.h"
#include "upload/queue_types.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ondrel {

class ClientDecryptionPanel;
class DropZone;
class Spinner;
class StepIndicator;

// The new-job wizard: Source (the session folder and serial), Device (the service's view of the device and the
// folder's completeness), Label (where the job is filed, its session id and the validation option). Adding a job
// emits jobCreated(); the owner then replaces the panel, which never resets itself.
class NewJobPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NewJobPanel)

public:
    // A non-empty initial folder is identified and looked up as soon as the panel has been drawn.
    NewJobPanel(UiServices &ui, QString initialFolder, QWidget *parent = nullptr);
    ~NewJobPanel() override;

    // Drops are taken only while the panel's tab is the one shown.
    void setTabShown(bool shown);
    bool isTabShown() const { return tabShown; }

    // 0 Source, 1 Device, 2 Label.
    int step() const { return stepIndex; }
    bool isLookingUp() const { return lookingUp; }
    bool isLoadingLabels() const { return loadingLabels; }
    bool isDragging() const { return dragging; }
    // The error line as shown, empty when there is none.
    QString errorText() const;
    const std::optional<DevicePreview> &preview() const { return devicePreview; }
    const std::vector<SelectableLabel> &labels() const { return loadedLabels; }
    std::optional<qint64> level1Choice() const { return level1; }
    std::optional<qint64> level2Choice() const { return level2; }
    std::optional<qint64> finalLabel() const { return chosenLabel; }

Q_SIGNALS:
    void jobCreated();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // A text in both languages, so a switch of language re-renders it.
    struct Bilingual
    {
        QString zh;
        QString en;
    };

    void buildSourceStep(QVBoxLayout *into);
    void buildDeviceStep(QVBoxLayout *into);
    void buildLabelStep(QVBoxLayout *into);

    void _applyFolder(const QString &folder);
    void _acceptDroppedPaths(const QStringList &paths);
    void _pickFolder();
    static bool _needsRegister(const QString &message);
    QCoro::Task<> _offerRegister(DevicePreview preview);
    QCoro::Task<> _reresolveDevice();
    void _onPrimary();
    void goBack();
    // The client decryption panel's busy and idle reports.
    void setDecrypting(bool busy);
    // Hands the decryption panel the fields' texts and whether it may act now.
    void feedDecryptionPanel();

    QCoro::Task<> scanForSerial(QString folder, int generation);
    QCoro::Task<> lookUpDevice();
    // Looks the folder's device up and shows the answer; the preview while this lookup is still the newest. A
    // failure shows its text and, when given, returns to that step.
    QCoro::Task<std::optional<DevicePreview>> resolveDevice(std::optional<int> stepOnFailure);
    QCoro::Task<> enterLabelStep();
    QCoro::Task<> addToQueue();
    void openWithInitialFolder();

    void onLevel1Chosen(int index);
    void onLevel2Chosen(int index);
    void onLevel3Chosen(int index);
    void rebuildLevel1();
    void rebuildLevel2();
    void rebuildLevel3();

    bool acceptsDrops() const;
    bool primaryEnabled() const;
    QString trimmedSerialOrEmpty() const;
    void fillEmptySerialFrom(const DevicePreview &preview);
    void setError(Bilingual text);
    void setError(const QString &sameInBothLanguages);
    void clearError();

    // Texts, enabled states and visibility from the current state; cheap, run on every change of the application.
    void refresh();
    void refreshDeviceStep(bool zh);
    void refreshLabelStep(bool zh);
    // Colours that style sheets carry (status box, guidance box, warning line, icons), when theme or tone changed.
    void restyle(bool force);

    UiServices &ui;

    int stepIndex = 0;
    std::optional<DevicePreview> devicePreview;
    std::vector<SelectableLabel> loadedLabels;
    std::optional<qint64> level1;
    std::optional<qint64> level2;
    std::optional<qint64> chosenLabel;
    bool lookingUp = false;
    bool decrypting = false; // reported by the client decryption panel
    bool loadingLabels = false;
    bool adding = false;
    bool offeringRegistration = false;
    bool dragging = false;
    bool tabShown = false;
    std::optional<Bilingual> error;
    // Later edits and lookups make the answers of earlier ones stale.
    int scanGeneration = 0;
    int lookupGeneration = 0;
    int labelsGeneration = 0;
    // What restyle() last applied: dark theme, status tone.
    std::optional<std::pair<bool, bool>> styledFor;

    StepIndicator *steps = nullptr;
    QWidget *sourceStep = nullptr;
    QWidget *deviceStep = nullptr;
    QWidget *labelStep = nullptr;
    // Under the step body on the first two steps.
    ClientDecryptionPanel *decryptionPanel = nullptr;

    DropZone *dropZone = nullptr;
    QLabel *folderLabel = nullptr;
    QLineEdit *folderEdit = nullptr;
    QLabel *serialLabel = nullptr;
    QLineEdit *serialEdit = nullptr;
    QPushButton *chooseButton = nullptr;

    QWidget *lookupRow = nullptr;
    Spinner *lookupSpinner = nullptr;
    QLabel *lookupText = nullptr;
    QWidget *deviceDetails = nullptr;
    QFrame *statusBox = nullptr;
    QLabel *statusText = nullptr;
    QPushButton *registerButton = nullptr;
    QLabel *serialCaption = nullptr;
    QLabel *serialValue = nullptr;
    QLabel *modelCaption = nullptr;
    QLabel *modelValue = nullptr;
    QLabel *collectorCaption = nullptr;
    QLabel *collectorValue = nullptr;
    QLabel *filesHeading = nullptr;
    QLabel *filesList = nullptr;
    QLabel *missingLine = nullptr;

    Spinner *labelsSpinner = nullptr;
    QLabel *noLabelsText = nullptr;
    QWidget *labelForm = nullptr;
    QFrame *guidanceBox = nullptr;
    QLabel *guidanceIcon = nullptr;
    QLabel *guidanceText = nullptr;
    QLabel *level1Label = nullptr;
    QComboBox *level1Menu = nullptr;
    QLabel *level2Label = nullptr;
    QComboBox *level2Menu = nullptr;
    QLabel *level3Label = nullptr;
    QComboBox *level3Menu = nullptr;
    QLabel *sessionLabel = nullptr;
    QLineEdit *sessionEdit = nullptr;
    QCheckBox *validateCheck = nullptr;
    QLabel *validateNote = nullptr;

    QLabel *errorLine = nullptr;
    QPushButton *backButton = nullptr;
    QPushButton *primaryButton = nullptr;
};

} // namespace ondrel
