#pragma once

#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "ui/system_color_scheme.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>

namespace ondrel::testing {

// The desktop's dark/light preference, switched by the test.
class SwitchableColorScheme final : public ColorSchemeSource
{
public:
    bool prefersDark() const override { return dark; }
    void set(bool value)
    {
        dark = value;
        Q_EMIT changed();
    }

private:
    bool dark = false;
};

// A preference store whose first read waits until the test opens the gate, so the loading state can be seen.
class GatedPreferenceStore final : public PreferenceStore
{
public:
    GatedPreferenceStore() { gate.start(); }
    void release() { gate.finish(); }

    PreferenceValues stored;

protected:
    QCoro::Task<PreferenceValues> loadValues() override
    {
        const QFuture<void> opened = gate.future();
        co_await opened;
        co_return stored;
    }
    QCoro::Task<void> saveValues(PreferenceValues snapshot) override
    {
        stored = std::move(snapshot);
        co_return;
    }

private:
    QPromise<void> gate;
};

// Stores of a state that never leaves the loopback: the service address is a closed local port.
inline std::unique_ptr<AppState> makeState(std::shared_ptr<PreferenceStore> prefs)
{
    return std::make_unique<AppState>(std::move(prefs), std::make_shared<MemorySecretStore>(),
                                      QStringLiteral("http://127.0.0.1:9/ondrel"));
}

} // namespace ondrel::testing
