#include <QObject>
#include <memory>
std::unique_ptr<QObject> makeDecryptionTests()
{
    return std::make_unique<QObject>();
}
