#include <QObject>
#include <memory>
std::unique_ptr<QObject> makeFaultTests()
{
    return std::make_unique<QObject>();
}
