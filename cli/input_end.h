#pragma once

#include <QObject>

#include <memory>

namespace ondrel::cli {

// Whether there is a standard input to watch for its end. Asked before anything opens a descriptor: with input
// closed the next one opened would take number 0.
bool standardInputIsOpen();

// Emits `ended` once standard input reaches its end (the other side closed the pipe, or Ctrl-D at a terminal). What
// arrives before is read and dropped. POSIX: reads only when the input is readable, so a terminal is never switched
// to non-blocking mode. Windows: see the source.
class InputEndWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InputEndWatcher)

public:
    explicit InputEndWatcher(QObject *parent = nullptr);
    ~InputEndWatcher() override;

Q_SIGNALS:
    void ended();

private:
    struct Reader;
    std::unique_ptr<Reader> reader;
};

} // namespace ondrel::cli
